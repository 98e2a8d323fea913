// The Noise handshake between our two ends, the channel after it, and a
// remote whose frames break the rules.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "socket_pair.hpp"
#include "tessaril/libp2p/noise.hpp"
#include "tessaril/libp2p/peer_id.hpp"

namespace tessaril::libp2p::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using runtime::Task;

// The ASSERT_ macros of gtest use a plain return, which a coroutine may not contain. They work
// here, in an ordinary function, while the coroutine bodies use CO_ASSERT.
template <class F>
void run(F body) {
    runtime::Runtime rt({.worker_threads = 2});
    auto out = rt.block_on(body());
    ASSERT_TRUE(out) << out.error().message();
}

TEST(Noise, BothSidesLearnTheOthersPeerIdAndTalk) {
    run([]() -> Task<void> {
        auto [a, b] = co_await socket_pair();
        const Keypair ka = test_identity(1), kb = test_identity(2);
        // The initiator names the peer it expects, while the responder takes no such argument and
        // learns the remote's id from the handshake alone.
        auto [i, r] = co_await (noise::handshake_initiator(std::move(a), ka, kb.public_key().to_peer_id()) &&
                                noise::handshake_responder(std::move(b), kb));
        CO_ASSERT(i);
        CO_ASSERT(r);
        EXPECT_EQ(i->remote, kb.public_key().to_peer_id());
        EXPECT_EQ(r->remote, ka.public_key().to_peer_id());
        // More than one frame each way, in both directions at once.
        const Bytes ab = pattern_bytes(300 * 1000, 1), ba = pattern_bytes(200 * 1000 + 3, 2);
        Bytes got_ab(ab.size()), got_ba(ba.size());
        // All four operations run together. These writes can exceed what the sockets buffer, so a
        // write awaited before its reader started could block for good. A frame's two-byte length
        // allows at most 65535 bytes, so 300000 bytes need at least five frames and 200003 at
        // least four.
        auto [w1, w2, r1, r2] = co_await (i->stream->write(ab) && r->stream->write(ba) &&
                                          read_exact(*r->stream, got_ab) && read_exact(*i->stream, got_ba));
        EXPECT_TRUE(w1 && w2 && r1 && r2);
        EXPECT_TRUE(got_ab == ab);
        EXPECT_TRUE(got_ba == ba);
    });
}

TEST(Noise, DialFailsAgainstAnotherPeerThanExpected) {
    run([]() -> Task<void> {
        auto [a, b] = co_await socket_pair();
        const Keypair ka = test_identity(1), kb = test_identity(2), other = test_identity(3);
        // The responder really holds the second identity, but the initiator was told to expect the
        // third. The initiator must be the side that ends the pair, so that its own error is the
        // one examined.
        auto either = co_await (noise::handshake_initiator(std::move(a), ka, other.public_key().to_peer_id()) ||
                                noise::handshake_responder(std::move(b), kb));
        CO_ASSERT(either.index() == 0);
        auto& i = std::get<0>(either);
        CO_ASSERT(!i);
        EXPECT_EQ(i.error().message(), "wrong peer id");
        EXPECT_EQ(i.error().kind, TransportError::Kind::WrongPeerId);
    });
}

// The frame is what goes on the wire, including the two-byte big-endian length in front.
struct FrameCase {
    const char* name;
    Bytes frame;
    std::string error;
};

TEST(Noise, ResponderRefusesBadFirstMessages) {
    // The first message is one 32-byte key, so 33 is a byte too long and 4 is too short. The ff ff
    // case sends a length of 65535 and no body. Because the sending end stays open, the responder
    // has to refuse on the length alone; waiting for the body would hang the test.
    const std::vector<FrameCase> cases = {
        {"first message longer than an ephemeral key", [] {
             Bytes f = {0, 33};
             f.resize(2 + 33, 9);
             return f;
         }(),
         "noise: frame too long for its stage"},
        {"first message of the largest length", Bytes{0xff, 0xff}, "noise: frame too long for its stage"},
        {"first message shorter than a key", Bytes{0, 4, 1, 2, 3, 4}, "noise: message too short"},
        {"a low-order ephemeral key", [] {
             Bytes f = {0, 32};
             f.resize(2 + 32, 0);  // the point at zero
             return f;
         }(),
         "noise: invalid ephemeral key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&]() -> Task<void> {
            auto [a, b] = co_await socket_pair();
            CO_ASSERT(co_await a->write(c.frame));
            auto r = co_await noise::handshake_responder(std::move(b), test_identity(2));
            CO_ASSERT(!r);
            EXPECT_EQ(r.error().message(), c.error);
        });
    }
}

TEST(Noise, ChannelRefusesFramesThatCannotHoldATag) {
    // The tag takes 16 bytes, so 15 is the largest length that cannot hold one. The 20-byte frame
    // has room for a tag and 4 bytes of ciphertext, which gets it past the length check and on to
    // decryption.
    const std::vector<FrameCase> cases = {
        {"frame shorter than its tag", Bytes{0, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         "noise: frame shorter than its tag"},
        {"empty frame", Bytes{0, 0}, "noise: frame shorter than its tag"},
        {"frame that does not authenticate", [] {
             Bytes f = {0, 20};
             f.resize(22, 7);
             return f;
         }(),
         "noise: cannot decrypt a frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&]() -> Task<void> {
            auto [a, b] = co_await socket_pair();
            // Taken before the move below. Moving the owning pointer leaves the stream at the same
            // address, so raw stays valid as long as the initiator's channel exists.
            TcpStream* raw = a.get();  // the bytes under the initiator's channel
            // With nullopt the initiator accepts whichever peer answers.
            auto [i, r] = co_await (noise::handshake_initiator(std::move(a), test_identity(1), std::nullopt) &&
                                    noise::handshake_responder(std::move(b), test_identity(2)));
            CO_ASSERT(i && r);
            // Written past the encryption, so the responder's channel takes these bytes for the
            // first frame after the handshake.
            CO_ASSERT(co_await raw->write(c.frame));
            std::uint8_t buf[8];
            auto got = co_await r->stream->read_some(buf);
            CO_ASSERT(!got);
            EXPECT_EQ(got.error().message(), c.error);
            // The channel stays failed.
            auto again = co_await r->stream->read_some(buf);
            EXPECT_FALSE(again);
        });
    }
}

}  // namespace
}  // namespace tessaril::libp2p::testing
