// The transport's decoders of remote bytes (multistream messages, the Noise
// handshake, Yamux frames), fed mutations of valid transcripts: each ends
// with a value or an error, never a crash, and the Yamux listener never
// holds more streams than its limit.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <random>

#include "hostile_peer.hpp"
#include "socket_pair.hpp"
#include "tessaril/libp2p/multistream.hpp"
#include "tessaril/libp2p/noise.hpp"
#include "tessaril/libp2p/yamux.hpp"
#include "tessaril/testing/seed.hpp"

namespace tessaril::libp2p::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using runtime::Task;

constexpr int ROUNDS = 150;

Bytes mutate(Bytes in, std::mt19937_64& rng) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 4) {
        case 0:  // flip a byte
            if (!in.empty()) in[rng() % in.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            break;
        case 1:  // cut the tail
            if (!in.empty()) in.resize(rng() % in.size());
            break;
        case 2:  // insert random bytes
            for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i)
                in.insert(in.begin() + static_cast<std::ptrdiff_t>(in.empty() ? 0 : rng() % in.size()),
                          static_cast<std::uint8_t>(rng()));
            break;
        default:  // duplicate a slice
            if (in.size() > 2) {
                const std::size_t at = rng() % (in.size() - 1), len = 1 + rng() % (in.size() - at - 1);
                Bytes slice(in.begin() + static_cast<std::ptrdiff_t>(at),
                            in.begin() + static_cast<std::ptrdiff_t>(at + len));
                in.insert(in.end(), slice.begin(), slice.end());
            }
        }
    }
    return in;
}

/// Writes `input` from one end, closes it, and runs `reader` on the other.
template <class F>
void feed(const Bytes& input, F reader) {
    runtime::Runtime rt({.worker_threads = 2});
    auto out = rt.block_on([&]() -> Task<void> {
        auto [a, b] = co_await socket_pair();
        auto writer = [](TcpStream& s, const Bytes& data) -> Task<void> {
            (void)co_await s.write(data);  // the reader may hang up first
            (void)co_await s.close_write();
            (void)co_await read_to_end(s, 64u << 20);
        };
        co_await (writer(*a, input) && reader(std::move(b)));
    }());
    ASSERT_TRUE(out) << out.error().message();
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(TransportRobustness, MultistreamListenerSurvivesMutatedProposals) {
    std::mt19937_64 rng(tessaril::testing::test_seed("multistream"));
    const Bytes valid = concat({multistream::encode_message(multistream::PROTOCOL_ID),
                                multistream::encode_message("/other/1"), multistream::encode_message("/echo/1")});
    for (int i = 0; i < ROUNDS; ++i) {
        feed(mutate(valid, rng), [](std::unique_ptr<TcpStream> s) -> Task<void> {
            std::vector<std::string> supported = {"/echo/1"};
            auto r = co_await multistream::listener_select(*s, supported);
            if (r) {
                EXPECT_EQ(*r, "/echo/1");
            }
        });
    }
}

TEST(TransportRobustness, NoiseResponderSurvivesMutatedHandshakes) {
    std::mt19937_64 rng(tessaril::testing::test_seed("noise"));
    Bytes first = {0, 32};
    const auto key = pattern_bytes(32, 5);
    first.insert(first.end(), key.begin(), key.end());
    const Bytes valid = concat({first, Bytes{0, 200}, pattern_bytes(200, 6)});
    for (int i = 0; i < ROUNDS; ++i) {
        feed(mutate(valid, rng), [](std::unique_ptr<TcpStream> s) -> Task<void> {
            auto r = co_await noise::handshake_responder(std::move(s), test_identity(2));
            EXPECT_FALSE(r);  // nobody here holds a key to finish it
        });
    }
}

TEST(TransportRobustness, YamuxListenerSurvivesMutatedFrames) {
    std::mt19937_64 rng(tessaril::testing::test_seed("yamux"));
    const Bytes valid = concat({yamux_frame(1, 1, 1, 0), yamux_frame(0, 0, 1, 5, bytes_of("hello")),
                                yamux_frame(0, 1, 3, 3, bytes_of("abc")), yamux_frame(1, 0, 1, 1000),
                                yamux_frame(2, 1, 0, 42), yamux_frame(1, 4, 1, 0), yamux_frame(1, 8, 3, 0),
                                yamux_frame(3, 0, 0, 0)});
    for (int i = 0; i < ROUNDS; ++i) {
        feed(mutate(valid, rng), [](std::unique_ptr<TcpStream> s) -> Task<void> {
            yamux::Config config;
            config.close_linger = std::chrono::milliseconds(20);
            auto conn = yamux::Connection::make(std::move(s), yamux::Role::Listener, config);
            co_await conn->run();  // ends at the remote's end of stream, or at a fault
            EXPECT_TRUE(conn->is_closed());
            EXPECT_LE(conn->num_streams(), config.max_streams);
        });
    }
}

}  // namespace
}  // namespace tessaril::libp2p::testing
