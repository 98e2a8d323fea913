// The QUIC transport on the loopback: one-stream throughput (16 MiB one way
// in 256 KiB writes on one connection), dial to authenticated connection,
// and the round trip of a 1-byte request and answer on its own stream of
// an open connection (p50 and p99 as counters), beside TCP + Noise + Yamux
// for the dial.

#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "stream_bench.hpp"
#include "tessaril/libp2p/quic.hpp"
#include "tessaril/libp2p/upgrade.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::libp2p;
using namespace tessaril::libp2p::bench;
using namespace boost::asio::experimental::awaitable_operators;
using runtime::Task;

/// Answers every stream with the one byte it carried.
Task<void> answer(runtime::Handle rt, std::shared_ptr<quic::Connection> conn) {
    // Runs until accept_stream fails. Each stream gets its own task, so a slow request does not
    // hold up the next accept.
    for (;;) {
        auto s = co_await conn->accept_stream();
        if (!s) co_return;
        // The stream is a parameter, not a capture: parameters move into the coroutine frame,
        // while the closure dies at the end of this loop pass, possibly before the spawned task
        // has finished.
        auto one = [](std::unique_ptr<quic::QuicStream> s) -> Task<void> {
            // Returns only once the client has closed its writing side, so the answer starts after
            // the whole request is in.
            auto req = co_await read_to_end(*s, 16);
            if (!req) co_return;
            if (!co_await s->write(*req)) co_return;
            (void)co_await s->close_write();
            // The request was already read to its end, so no data is expected here. The read keeps
            // the coroutine, and the stream it owns, in place after the answer is written.
            std::array<std::uint8_t, 1> b{};
            (void)co_await s->read_some(b);
        };
        auto task = one(std::move(*s));
        (void)rt.spawn(std::move(task));
    }
}

// Both ends of one connection, out on the dialing side and in on the accepting side, kept with
// their endpoints so that the benchmark can close those when it is done.
struct Pair {
    std::shared_ptr<quic::Endpoint> server, client;
    quic::Connected out;
    quic::Accepted in;
};

// Port 0 lets the system pick a free port, and the dial uses the address the listener reports
// back. A failed endpoint, dial, accept or block_on all give nullopt.
std::optional<Pair> connect_pair(runtime::Runtime& rt) {
    auto server = quic::Endpoint::listen(rt.handle(), identity(2), *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    auto client = quic::Endpoint::dialer(rt.handle(), identity(1), false);
    if (!server || !client) return std::nullopt;
    const Multiaddr address = (*server)->listen_addresses().front();
    // The closure is a temporary, but it lives until the end of this full expression, so its
    // reference captures hold for as long as block_on runs the coroutine.
    auto conns = rt.block_on([&]() -> Task<std::optional<std::pair<quic::Connected, quic::Accepted>>> {
        auto [out, in] = co_await ((*client)->dial(address) && (*server)->accept());
        if (!out || !in) co_return std::nullopt;
        co_return std::pair{std::move(*out), std::move(*in)};
    }());
    if (!conns || !*conns) return std::nullopt;
    return Pair{*server, *client, std::move((*conns)->first), std::move((*conns)->second)};
}

void BM_QuicThroughput(benchmark::State& state) {
    runtime::Runtime rt({.worker_threads = 4});
    auto pair = connect_pair(rt);
    if (!pair) return state.SkipWithError("connect failed");
    auto streams = rt.block_on([&]() -> Task<std::optional<std::pair<std::unique_ptr<quic::QuicStream>,
                                                                     std::unique_ptr<quic::QuicStream>>>> {
        auto out = co_await pair->out.connection->open_stream();
        // A QUIC stream has no opening message of its own: the peer learns of it from the first
        // frame that carries its id. Without this byte accept_stream would keep waiting.
        const Bytes first(1, 1);
        if (!out || !co_await (*out)->write(first)) co_return std::nullopt;
        auto in = co_await pair->in.conn.connection->accept_stream();
        if (!in) co_return std::nullopt;
        // Takes the opening byte out before timing. Left in, it would count toward the first 16
        // MiB in receive_all, which would then return with one byte still unread.
        std::array<std::uint8_t, 1> b{};
        (void)co_await (*in)->read_some(b);
        co_return std::pair{std::move(*out), std::move(*in)};
    }());
    if (!streams || !*streams) return state.SkipWithError("stream failed");
    auto& [out, in] = **streams;
    measure_transfer(state, rt, *out, *in);
    out.reset();
    in.reset();
    pair->server->close();
    pair->client->close();
}
BENCHMARK(BM_QuicThroughput)->Name("stream_throughput/quic")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuicDial(benchmark::State& state) {
    runtime::Runtime rt({.worker_threads = 4});
    auto server = quic::Endpoint::listen(rt.handle(), identity(2), *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    auto client = quic::Endpoint::dialer(rt.handle(), identity(1), false);
    if (!server || !client) return state.SkipWithError("listen failed");
    // The peer id comes from identity(2), the key the server listens with, so the two must change
    // together.
    const Multiaddr address =
        (*server)->listen_addresses().front().with(Component::p2p(identity(2).public_key().to_peer_id()));
    for (auto _ : state) {
        auto ok = rt.block_on([&]() -> Task<bool> {
            // The endpoints are reused, but each pass makes a new connection. Both results are
            // local to the coroutine, so they are released before block_on returns, within the
            // timed pass.
            auto [out, in] = co_await ((*client)->dial(address) && (*server)->accept());
            co_return out && in;
        }());
        if (!ok || !*ok) state.SkipWithError("dial failed");
    }
    (*server)->close();
    (*client)->close();
}
BENCHMARK(BM_QuicDial)->Name("dial_to_authenticated/quic")->Unit(benchmark::kMicrosecond)->UseRealTime();

// Uses the same identities and the same form of address as the QUIC dial so the two compare.
// Timing stops when both upgrades have returned; no muxer run task is started.
void BM_TcpDial(benchmark::State& state) {
    runtime::Runtime rt({.worker_threads = 4});
    auto listener = tcp::Listener::listen(rt.handle(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    if (!listener) return state.SkipWithError("listen failed");
    const Multiaddr address =
        listener->listen_addresses().front().with(Component::p2p(identity(2).public_key().to_peer_id()));
    for (auto _ : state) {
        auto ok = rt.block_on([&]() -> Task<bool> {
            auto accept_one = [&]() -> Task<Result<Upgraded, TransportError>> {
                auto accepted = co_await listener->accept();
                if (!accepted) co_return accepted.error();
                co_return co_await upgrade_inbound(std::move(accepted->stream), identity(2));
            };
            auto [out, in] = co_await (dial_and_upgrade(address, identity(1)) && accept_one());
            co_return out && in;
        }());
        if (!ok || !*ok) state.SkipWithError("dial failed");
    }
}
BENCHMARK(BM_TcpDial)->Name("dial_to_authenticated/tcp_noise_yamux")->Unit(benchmark::kMicrosecond)->UseRealTime();

// One connection serves the whole run and each pass opens a new stream on it, so the handshake is
// not in the figures. Passes are also timed by hand, because percentiles need the single samples.
void BM_QuicRoundTrip(benchmark::State& state) {
    runtime::Runtime rt({.worker_threads = 4});
    auto pair = connect_pair(rt);
    if (!pair) return state.SkipWithError("connect failed");
    auto server_loop = rt.spawn(answer(rt.handle(), pair->in.conn.connection));
    std::vector<double> micros;
    for (auto _ : state) {
        const auto t0 = runtime::Clock::now();
        auto ok = rt.block_on([&]() -> Task<bool> {
            auto s = co_await pair->out.connection->open_stream();
            const Bytes request(1, 7);
            // The close is part of the request: the server reads to the end of the stream before
            // it answers, so without it both sides would wait on each other.
            if (!s || !co_await (*s)->write(request) || !co_await (*s)->close_write()) co_return false;
            auto back = co_await read_to_end(**s, 16);
            co_return back && back->size() == 1;
        }());
        micros.push_back(std::chrono::duration<double, std::micro>(runtime::Clock::now() - t0).count());
        if (!ok || !*ok) state.SkipWithError("round trip failed");
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        // With 200 samples, p50 is at index 100 and p99 at index 198; a single sample gives index
        // 0 for both.
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
    pair->server->close();
    pair->client->close();
    // Ends the accept loop if it is still waiting once the endpoints are closed.
    server_loop.abort();
}
BENCHMARK(BM_QuicRoundTrip)->Name("request_round_trip/quic_1_byte")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
