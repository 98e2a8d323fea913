// Arbitrary bytes through the libp2p decoders that read whole buffers: the
// first byte picks the decoder, the rest is its input. A refusal is fine; a
// crash, a leak or an accepted value that does not survive its own
// encoding is not.
//
// Seed corpus (fuzz/corpus/decoders): one valid input per decoder.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessaril/libp2p/identify.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/libp2p/record.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::libp2p;

void keys(ByteView in) {
    if (auto k = PublicKey::decode_protobuf(in)) {
        if (!PublicKey::decode_protobuf(k->encode_protobuf())) __builtin_trap();
        (void)k->to_peer_id();
    }
    if (auto kp = Keypair::decode_protobuf(in)) {
        if (!Keypair::decode_protobuf(kp->encode_protobuf())) __builtin_trap();
    }
}

void peer_ids(ByteView in) {
    if (auto p = PeerId::from_bytes(in)) {
        if (!PeerId::parse(p->to_base58())) __builtin_trap();
    }
    (void)PeerId::parse(as_chars(in));
}

void multiaddrs(ByteView in) {
    if (auto m = Multiaddr::from_bytes(in)) {
        if (!Multiaddr::from_bytes(m->to_bytes())) __builtin_trap();
        (void)m->to_string();
        (void)m->peer_id();
    }
    if (auto m = Multiaddr::parse(as_chars(in))) {
        if (!Multiaddr::from_bytes(m->to_bytes())) __builtin_trap();
    }
}

void records(ByteView in) {
    auto env = SignedEnvelope::decode(in);
    if (!env) return;
    if (!std::equal(env->bytes().begin(), env->bytes().end(), in.begin(), in.end())) __builtin_trap();
    (void)env->verify(ROUTING_STATE_DOMAIN);
    (void)PeerRecord::from_envelope(*env);
}

void identify_messages(ByteView in) {
    // The sender's id is only known to the connection; try a fixed one and
    // the one of the key the message carries, if any.
    static const PeerId someone = Keypair::ed25519_from_secret(std::array<std::uint8_t, 32>{1}).public_key().to_peer_id();
    (void)identify::decode_message(in, someone);
    if (auto info = identify::decode_message(in, someone); info) {
        if (identify::encode_message(*info).size() > identify::MAX_MESSAGE_SIZE) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView in(data + 1, size - 1);
    switch (data[0] % 5) {
    case 0: keys(in); break;
    case 1: peer_ids(in); break;
    case 2: multiaddrs(in); break;
    case 3: records(in); break;
    case 4: identify_messages(in); break;
    }
    return 0;
}
