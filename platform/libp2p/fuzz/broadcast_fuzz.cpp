// Arbitrary stream contents through the broadcast frame reader and the
// subscription state. An accepted frame writes a frame that reads back as
// the same frame; a refused one leaves the peer's topics as they were.
//
// Seed corpus (fuzz/corpus/broadcast): the worked frames of the tests.

#include <array>
#include <cstddef>
#include <cstdint>

#include "tessaril/libp2p/broadcast.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::libp2p::broadcast;

const libp2p::PeerId& fuzz_peer() {
    static const libp2p::PeerId id = [] {
        std::array<std::uint8_t, libp2p::Keypair::ED25519_SECRET_SIZE> secret{};
        return libp2p::Keypair::ed25519_from_secret(secret).public_key().to_peer_id();
    }();
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    constexpr std::size_t MAX = 4096;
    auto frame = decode_frame(input, MAX);
    if (frame) {
        auto again = decode_frame(encode_frame(*frame), MAX);
        if (!again || !(*again == *frame)) __builtin_trap();
    }

    BroadcastState state(Config{MAX});
    (void)state.on_connection_established(fuzz_peer(), 1);
    const auto before = state.peer_topics(fuzz_peer());
    auto event = state.on_stream(fuzz_peer(), input);
    if (!event && state.peer_topics(fuzz_peer()) != before) __builtin_trap();
    if (static_cast<bool>(event) != static_cast<bool>(frame)) __builtin_trap();
    return 0;
}
