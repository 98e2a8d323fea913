// One-stream throughput on the loopback: a Yamux stream inside Noise over
// TCP, beside the same bytes over a bare TCP socket. Each iteration moves
// 16 MiB one way in 256 KiB writes (stream_bench.hpp); the connection is
// set up once.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <optional>

#include "stream_bench.hpp"
#include "tessaril/libp2p/upgrade.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::libp2p;
using namespace tessaril::libp2p::bench;
using namespace boost::asio::experimental::awaitable_operators;
using runtime::Task;

// Two benchmarks build a connected pair of streams in one runtime and pass both ends to
// measure_transfer, so the timed loop is the same and only the layers under the stream differ. The
// raw case wraps two connected sockets as TcpStream. The other dials and accepts through the
// upgrade, starts the run task of both muxers, and opens a single stream before timing begins. Its
// teardown goes from the streams to the muxers to the run tasks.
void BM_RawTcp(benchmark::State& state) {
    runtime::Runtime rt({.worker_threads = 4});
    auto ex = rt.handle().make_strand();
    boost::asio::ip::tcp::acceptor acceptor(ex, {boost::asio::ip::address_v4::loopback(), 0});
    auto pair = rt.block_on([&]() -> Task<std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>>> {
        auto my_ex = co_await boost::asio::this_coro::executor;
        boost::asio::ip::tcp::socket a(my_ex);
        // Connecting before accepting does not deadlock: the acceptor already listens, so the
        // kernel completes the connection into its backlog and async_accept picks it up
        // afterwards.
        co_await a.async_connect(acceptor.local_endpoint(), boost::asio::use_awaitable);
        boost::asio::ip::tcp::socket b(my_ex);
        co_await acceptor.async_accept(b, boost::asio::use_awaitable);
        a.set_option(boost::asio::ip::tcp::no_delay(true));
        b.set_option(boost::asio::ip::tcp::no_delay(true));
        co_return std::pair{std::make_unique<TcpStream>(std::move(a)), std::make_unique<TcpStream>(std::move(b))};
    }());
    auto& [a, b] = *pair;
    measure_transfer(state, rt, *a, *b);
}
// Wall time is used because the transfer runs on the runtime's workers while the benchmark thread
// waits in block_on; that thread's CPU time would miss most of the work.
BENCHMARK(BM_RawTcp)->Name("stream_throughput/raw_tcp")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Libp2p(benchmark::State& state) {
    runtime::Runtime rt({.worker_threads = 4});
    auto listener = tcp::Listener::listen(rt.handle(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    if (!listener) return state.SkipWithError("listen failed");
    const Multiaddr address = listener->listen_addresses().front();
    auto accept_one = [&]() -> Task<Result<Upgraded, TransportError>> {
        auto accepted = co_await listener->accept();
        if (!accepted) co_return accepted.error();
        co_return co_await upgrade_inbound(std::move(accepted->stream), identity(2));
    };
    auto conns = rt.block_on([&]() -> Task<std::optional<std::pair<Upgraded, Upgraded>>> {
        // Both sides must progress together, since each waits for the other's handshake messages;
        // awaiting the dial alone would never finish.
        auto [dialed, inbound] = co_await (dial_and_upgrade(address, identity(1)) && accept_one());
        if (!dialed || !inbound) co_return std::nullopt;
        co_return std::pair{std::move(*dialed), std::move(*inbound)};
    }());
    if (!conns || !*conns) return state.SkipWithError("upgrade failed");
    auto& [d, l] = **conns;
    auto d_run = rt.spawn(d.muxer->run());
    auto l_run = rt.spawn(l.muxer->run());
    auto streams = rt.block_on([&]() -> Task<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> {
        auto out = co_await d.muxer->open_stream();
        // Nothing is written before this accept, so opening the stream must by itself reach the
        // listener's side.
        auto in = co_await l.muxer->accept_stream();
        co_return std::pair{std::move(*out), std::move(*in)};
    }());
    auto& [out, in] = *streams;
    measure_transfer(state, rt, *out, *in);
    out.reset();
    in.reset();
    // Both muxers are closed before either wait. The run tasks use muxers owned by conns, so they
    // have to finish before this function returns and destroys it.
    d.muxer->close();
    l.muxer->close();
    (void)d_run.wait();
    (void)l_run.wait();
}
BENCHMARK(BM_Libp2p)->Name("stream_throughput/tcp_noise_yamux")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
