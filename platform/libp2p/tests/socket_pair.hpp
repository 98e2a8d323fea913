/*
 * Supplies what the transport and swarm tests build on: a connected pair of TCP streams,
 * repeatable bytes and identities, and hand-written Yamux frames. The byte and identity helpers
 * depend only on their arguments, so a failing test sees the same input when it is run again.
 */
#pragma once
// Two ends of one loopback TCP connection, made inside a task so both
// sockets live on that task's strand.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

#include "tessaril/libp2p/stream.hpp"

// gtest's ASSERT_* return, which a coroutine cannot; this co_returns.
#define CO_ASSERT(cond)                              \
    do {                                             \
        if (!(cond)) {                               \
            ADD_FAILURE() << "failed: " #cond;       \
            co_return;                               \
        }                                            \
    } while (0)

namespace tessaril::libp2p::testing {

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

namespace asio = boost::asio;

inline runtime::Task<std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>>> socket_pair() {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which local_endpoint then reports to the connecting
    // side.
    asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket a(ex);
    // Connecting before accepting does not deadlock: the acceptor already listens, so the kernel
    // completes the handshake and queues the connection.
    co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    asio::ip::tcp::socket b = co_await acceptor.async_accept(asio::use_awaitable);
    a.set_option(asio::ip::tcp::no_delay(true));
    b.set_option(asio::ip::tcp::no_delay(true));
    co_return std::pair{std::make_unique<TcpStream>(std::move(a)), std::make_unique<TcpStream>(std::move(b))};
}

inline Bytes pattern_bytes(std::size_t n, std::uint32_t seed = 1) {
    Bytes out(n);
    // The added 1 makes seed 0 start from 1, since a xorshift state of zero would stay zero.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

}  // namespace tessaril::libp2p::testing

#include "tessaril/libp2p/keys.hpp"

namespace tessaril::libp2p::testing {

/// A fixed Ed25519 identity per seed byte.
inline Keypair test_identity(std::uint8_t seed) {
    std::array<std::uint8_t, Keypair::ED25519_SECRET_SIZE> secret{};
    secret.fill(seed);
    return Keypair::ed25519_from_secret(secret);
}

/// One Yamux frame as a hostile peer would write it.
inline Bytes yamux_frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                         ByteView payload = {}) {
    // The 12-byte header is big-endian: an id of 0x01020304 goes out as 01 02 03 04. The length
    // field is written as given and not taken from the payload, so a frame can announce more or
    // less than it carries.
    Bytes f = {0, type, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(id >> (24 - 8 * i)));
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(length >> (24 - 8 * i)));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

}  // namespace tessaril::libp2p::testing
