// Every decoder of outside bytes, fed mutations of valid inputs: each
// either refuses with an error or reads something that writes back to
// what it read. Nothing may abort.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/libp2p/record.hpp"
#include "tessaril/testing/seed.hpp"

namespace tessaril::libp2p {
namespace {

using testing::fixture;
using testing::from_hex;

// Gathers valid encodings of several kinds: keys, peer ids, multiaddrs and signed envelopes.
// Starting from valid bytes lets a small edit get past a decoder's outer checks and reach deeper
// ones, which random bytes would seldom do.
std::vector<Bytes> corpus() {
    std::vector<Bytes> out;
    const auto& f = fixture();
    for (const auto& e : f.at("ed25519")) {
        out.push_back(from_hex(e.at("private_protobuf")));
        out.push_back(from_hex(e.at("public_protobuf")));
        out.push_back(from_hex(e.at("peer_id_bytes")));
    }
    for (const auto& e : f.at("secp256k1")) out.push_back(from_hex(e.at("public_protobuf")));
    for (const char* k : {"ecdsa_private", "ecdsa_public", "ed25519_private", "secp256k1_public"}) {
        out.push_back(from_hex(f.at("spec").at(k)));
    }
    for (const auto& m : f.at("multiaddrs")) out.push_back(from_hex(m.at("bytes")));
    out.push_back(from_hex(f.at("js_peer_record").at("envelope")));
    out.push_back(from_hex(f.at("js_peer_record").at("routing_state_envelope")));
    return out;
}

// Works on its own copy and applies one to four edits: flip a bit, overwrite a byte, cut the end,
// insert a byte or erase one. An overwrite can draw the value already there, so the result may
// equal the input.
Bytes mutate(Bytes b, std::mt19937_64& rng) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
        switch (rng() % 5) {
            case 0:
                // The check for an empty buffer, here and in the other cases, also guards the
                // modulo: an earlier cut can leave no bytes, and a remainder by zero is undefined.
                if (!b.empty()) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
                break;
            case 2:
                if (!b.empty()) b.resize(rng() % b.size());
                break;
            // Drawing from size + 1 positions allows an insert at the very end and also works on
            // an empty buffer.
            case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), static_cast<std::uint8_t>(rng())); break;
            case 4:
                if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()));
                break;
        }
    }
    return b;
}

// Offers the input to every decoder, whatever kind it began as. A refusal is fine; an accepted
// value must survive being written and read again. Calls whose result is discarded are there only
// to show that they do not abort.
void exercise(ByteView b) {
    if (auto a = Multiaddr::from_bytes(b)) {
        // The bytes must come back exactly, so an input with a second spelling of the same address
        // has to be refused, not normalised.
        EXPECT_EQ(a->to_bytes(), Bytes(b.begin(), b.end()));
        auto again = Multiaddr::parse(a->to_string());
        ASSERT_TRUE(again) << a->to_string() << ": " << again.error().message();
        EXPECT_EQ(*again, *a);
        (void)a->without_peer_id();
    }
    if (auto id = PeerId::from_bytes(b)) {
        EXPECT_EQ(id->to_bytes(), Bytes(b.begin(), b.end()));
        EXPECT_EQ(PeerId::parse(id->to_base58()), *id);
        (void)id->inline_public_key();
    }
    if (auto k = PublicKey::decode_protobuf(b)) {
        // Keys are compared as values and not as bytes, because protobuf allows more than one
        // encoding of the same message.
        auto again = PublicKey::decode_protobuf(k->encode_protobuf());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *k);
        (void)k->verify(b, b);
    }
    if (auto kp = Keypair::decode_protobuf(b)) {
        auto again = Keypair::decode_protobuf(kp->encode_protobuf());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->public_key(), kp->public_key());
    }
    if (auto env = SignedEnvelope::decode(b)) {
        EXPECT_EQ(Bytes(env->bytes().begin(), env->bytes().end()), Bytes(b.begin(), b.end()));
        (void)PeerRecord::from_envelope(*env);
    }
    (void)Multiaddr::parse(as_chars(b));
    (void)PeerId::parse(as_chars(b));
}

TEST(Libp2pDecoders, MutatedInputIsRefusedOrReadsBack) {
    // One generator picks both the inputs and the edits, so the seed fixes the whole run. Adding
    // or removing a draw changes every case after it.
    std::mt19937_64 rng(tessaril::testing::test_seed("Libp2pDecoders.MutatedInputIsRefusedOrReadsBack"));
    const auto seeds = corpus();
    // The unedited inputs go first, so a failure there points at the round trip itself and not at
    // a mutation.
    for (const auto& s : seeds) exercise(s);
    for (int i = 0; i < 20000; ++i) {
        const Bytes b = mutate(seeds[rng() % seeds.size()], rng);
        exercise(b);
        // An ASSERT inside exercise returns only from that function, so the loop has to ask
        // whether it failed.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace tessaril::libp2p
