// Block propagation on the gossip network, in-process networks of 5 nodes
// on the loopback, each a full network task as the node runs it: a line
// (each node dials the next) and a full mesh. One block at a time is
// published by the first node; the time from the publish command to each
// other node's Event::Gossip, divided by that node's hop count, is one
// sample of the per-hop delay. Beside it, the same bytes moved once over a
// bare loopback TCP socket (TCP_NODELAY), so a hop's cost over the transfer
// itself shows. Counters: p50_us / p99_us per hop (raw: per transfer).
//
// The payload is the block's GossipMessage JSON, 1 KiB, 100 KiB or 1 MiB
// (the extra data carries the bulk as hex).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tessaril/p2p/network.hpp"
#include "tessaril/runtime/select.hpp"

namespace {

namespace network = tessaril_p2p::network;
namespace message = tessaril_p2p::message;
namespace runtime = tessaril::runtime;
using runtime::Task;
using Clock = std::chrono::steady_clock;

constexpr std::size_t NODES = 5;
constexpr int MESSAGES = 40;

network::GossipMessage block_of(std::uint64_t number, std::size_t json_bytes) {
    message::Block b;
    b.header.number = number;
    const std::size_t base = network::GossipMessage{network::GossipMessage::NewBlock{b}}.encode().size();
    const std::size_t extra = json_bytes > base ? (json_bytes - base) / 2 : 0;
    b.header.extra_data = tessaril_types::ByteString(tessaril::Bytes(extra, 0x5a));
    return network::GossipMessage{network::GossipMessage::NewBlock{std::move(b)}};
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

Task<std::optional<network::Event>> next(runtime::mpsc::Receiver<network::Event>& rx, std::chrono::milliseconds limit) {
    auto r = co_await runtime::select(runtime::on_recv(rx), runtime::on_sleep(limit));
    if (!r || r->index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(*r));
}

// Each node's arrivals, by block number.
struct Arrivals {
    std::mutex mutex;
    std::vector<std::vector<Clock::time_point>> at;  // [node][message]
    std::atomic<int> count{0};
};

Task<void> record(runtime::mpsc::Receiver<network::Event> events, std::shared_ptr<Arrivals> arrivals, std::size_t node) {
    while (auto e = co_await events.recv()) {
        const auto* g = std::get_if<network::event::Gossip>(&*e);
        if (!g) continue;
        const auto now = Clock::now();
        const auto n = std::get<network::GossipMessage::NewBlock>(g->message.value).block.header.number;
        std::lock_guard lock(arrivals->mutex);
        if (n < arrivals->at[node].size()) arrivals->at[node][n] = now;
        ++arrivals->count;
    }
}

// Runs one network shape: a line, or a full mesh.
void propagate(benchmark::State& state, bool line) {
    const auto size = static_cast<std::size_t>(state.range(0));
    runtime::Runtime rt({.worker_threads = 4});
    const auto dir = std::filesystem::temp_directory_path() / ("tessaril-p2p-bench-" + std::to_string(::getpid()));
    std::vector<double> per_hop;
    auto arrivals = std::make_shared<Arrivals>();
    arrivals->at.assign(NODES, std::vector<Clock::time_point>(MESSAGES + 1));  // numbers from 1
    std::vector<network::Started> nodes;
    std::vector<tessaril::libp2p::Multiaddr> addresses;
    std::vector<std::size_t> hops(NODES, 1);
    auto setup = rt.block_on([&]() -> Task<bool> {
        for (std::size_t i = 0; i < NODES; ++i) {
            auto s = network::start(rt.handle(), *tessaril::libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"),
                                    dir / std::to_string(i) / "node.key");
            if (!s) co_return false;
            std::optional<tessaril::libp2p::Multiaddr> at;
            while (!at) {
                auto e = co_await next(s->events, std::chrono::seconds(5));
                if (!e) co_return false;
                if (auto* l = std::get_if<network::event::Listening>(&*e)) at = l->address;
            }
            addresses.push_back(at->with(tessaril::libp2p::Component::p2p(s->peer_id)));
            nodes.push_back(std::move(*s));
        }
        for (std::size_t i = 0; i < NODES; ++i)
            for (std::size_t j = i + 1; j < NODES; ++j) {
                if (line && j != i + 1) continue;
                network::Command dial = network::command::Dial{addresses[j]};
                if (!co_await nodes[i].commands.send(std::move(dial))) co_return false;
            }
        if (line)
            for (std::size_t i = 0; i < NODES; ++i) hops[i] = i;
        for (std::size_t i = 0; i < NODES; ++i) (void)rt.handle().spawn(record(std::move(nodes[i].events), arrivals, i));
        // Meshes form at the first heartbeat, 6 s after start.
        co_await runtime::sleep_for(std::chrono::milliseconds(7500));
        co_return true;
    }());
    if (!setup || !*setup) {
        state.SkipWithError("network setup failed");
        return;
    }
    std::uint64_t number = 0;
    for (auto _ : state) {
        for (int m = 0; m < MESSAGES; ++m) {
            ++number;
            network::GossipMessage block = block_of(number, size);
            const int before = arrivals->count.load();
            const auto sent = Clock::now();
            (void)nodes[0].commands.try_send(network::command::Publish{std::move(block)});
            const auto until = sent + std::chrono::seconds(10);
            while (arrivals->count.load() < before + static_cast<int>(NODES - 1) && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(50));  // no core taken from the nodes
            std::lock_guard lock(arrivals->mutex);
            for (std::size_t i = 1; i < NODES; ++i) {
                const auto at = arrivals->at[i][number];
                if (at.time_since_epoch().count() == 0) continue;
                per_hop.push_back(std::chrono::duration<double, std::micro>(at - sent).count() /
                                  static_cast<double>(hops[i]));
            }
        }
    }
    state.counters["p50_us"] = percentile(per_hop, 0.50);
    state.counters["p99_us"] = percentile(per_hop, 0.99);
    state.counters["samples"] = static_cast<double>(per_hop.size());
    state.counters["payload_bytes"] = static_cast<double>(block_of(1, size).encode().size());
    nodes.clear();
    std::filesystem::remove_all(dir);
}

void BM_GossipLine5(benchmark::State& state) { propagate(state, true); }
void BM_GossipMesh5(benchmark::State& state) { propagate(state, false); }

// The same bytes once over a bare loopback socket: write all, the reader
// thread stamps the last byte, then acknowledges with one byte.
void BM_RawTcpTransfer(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    (void)::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    (void)::listen(listener, 1);
    const int out = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    (void)::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int in = ::accept(listener, nullptr, nullptr);
    (void)::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::atomic<long> done_at{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        while (!stop) {
            std::size_t got = 0;
            while (got < size) {
                const ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
            done_at = Clock::now().time_since_epoch().count();
            const char ack = 1;
            (void)::send(in, &ack, 1, MSG_NOSIGNAL);
        }
    });
    const std::vector<char> payload(size, 0x5a);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto sent = Clock::now();
        for (std::size_t off = 0; off < size;) {
            const ssize_t n = ::send(out, payload.data() + off, size - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        char ack = 0;
        (void)::recv(out, &ack, 1, 0);
        samples.push_back(std::chrono::duration<double, std::micro>(
                              Clock::duration(done_at.load()) - sent.time_since_epoch())
                              .count());
    }
    stop = true;
    ::shutdown(out, SHUT_RDWR);
    ::close(out);
    reader.join();
    ::close(in);
    ::close(listener);
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
}

// What a receiving node does to a payload before its event: the decode.
void BM_DecodeBlockMessage(benchmark::State& state) {
    const tessaril::Bytes payload = block_of(1, static_cast<std::size_t>(state.range(0))).encode();
    for (auto _ : state) {
        auto m = network::GossipMessage::decode(tessaril::ByteView(payload));
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

}  // namespace

BENCHMARK(BM_DecodeBlockMessage)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GossipLine5)->Arg(1024)->Arg(100 * 1024)->Arg(1024 * 1024)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GossipMesh5)->Arg(1024)->Arg(100 * 1024)->Arg(1024 * 1024)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawTcpTransfer)->Arg(1024)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
