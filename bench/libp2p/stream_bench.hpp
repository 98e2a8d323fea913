#pragma once
// What the stream benchmarks share: fixed identities, and the transfer they
// time (16 MiB one way in 256 KiB writes, reported as bytes per second).

#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <cstdint>

#include "tessaril/libp2p/upgrade.hpp"

namespace tessaril::libp2p::bench {

inline constexpr std::size_t TRANSFER = 16u << 20;
inline constexpr std::size_t CHUNK = 256u << 10;

inline Keypair identity(std::uint8_t seed) {
    std::array<std::uint8_t, Keypair::ED25519_SECRET_SIZE> secret{};
    secret.fill(seed);
    return Keypair::ed25519_from_secret(secret);
}

inline runtime::Task<bool> send_all(Stream& s) {
    const Bytes chunk(CHUNK, 0xa5);
    for (std::size_t sent = 0; sent < TRANSFER; sent += CHUNK)
        if (!co_await s.write(chunk)) co_return false;
    co_return true;
}

inline runtime::Task<bool> receive_all(Stream& s) {
    Bytes buf(CHUNK);
    for (std::size_t got = 0; got < TRANSFER;) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) co_return false;
        got += *n;
    }
    co_return true;
}

/// Times one transfer from `out` to `in` per iteration.
inline void measure_transfer(benchmark::State& state, runtime::Runtime& rt, Stream& out, Stream& in) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (auto _ : state) {
        auto ok = rt.block_on([&]() -> runtime::Task<bool> {
            auto [s, r] = co_await (send_all(out) && receive_all(in));
            co_return s && r;
        }());
        if (!ok || !*ok) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TRANSFER));
}

}  // namespace tessaril::libp2p::bench
