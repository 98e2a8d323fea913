// The network task end to end on loopback TCP: publish-to-event latency of
// a 250-byte vote and of 1 MiB and 4 MiB parts across 4 and 10 nodes (each
// iteration is one publication, timed until every other node has it as a
// network event; p50 and p99 as counters), and start to Listening and to
// the first PeerConnected.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "tessaril/log.hpp"
#include "tessaril/network/network.hpp"
#include "tessaril/network/task.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace {

namespace net = qor_rarodadezuva_network;
namespace lp = tessaril::libp2p;
namespace rt = tessaril::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

lp::Keypair keypair(std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = seed;
    secret[31] = 0x6b;
    return lp::Keypair::ed25519_from_secret(secret);
}

/// Receipts of numbered publications: which node has seen which number.
struct Receipts {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::uint64_t, std::size_t> seen;
    std::size_t connected = 0;
    std::vector<std::string> addrs;

    void note(std::uint64_t n) {
        {
            std::lock_guard l(mu);
            ++seen[n];
        }
        cv.notify_all();
    }
};

rt::Task<void> collect(net::RecvHandle recv, Receipts* r, std::size_t index, lp::PeerId self) {
    for (;;) {
        auto e = co_await recv.recv();
        if (!e) co_return;
        if (auto* m = std::get_if<net::Event::ConsensusMessage>(&e->event)) {
            std::uint64_t n = 0;
            std::memcpy(&n, m->data.view().data(), sizeof n);
            r->note(n);
        } else if (std::holds_alternative<net::Event::PeerConnected>(e->event)) {
            std::lock_guard l(r->mu);
            ++r->connected;
            r->cv.notify_all();
        } else if (auto* l = std::get_if<net::Event::Listening>(&e->event)) {
            std::lock_guard g(r->mu);
            r->addrs[index] = l->address.to_string() + "/p2p/" + self.to_base58();
            r->cv.notify_all();
        }
    }
}

struct Net {
    rt::Runtime runtime{{.worker_threads = 4}};
    Receipts receipts;
    std::vector<net::CtrlHandle> ctrls;
    std::vector<rt::JoinHandle<void>> collectors;

    explicit Net(std::size_t n) {
        receipts.addrs.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            net::Config config;
            config.listen_addr = *lp::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
            auto kp = keypair(static_cast<std::uint8_t>(i + 1));
            const auto self = kp.public_key().to_peer_id();
            auto s = net::spawn(runtime.handle(), net::NetworkIdentity{kp, std::to_string(i), {}}, config,
                                tessaril::metrics::SharedRegistry{});
            ctrls.push_back(std::move(s.value().first));
            collectors.push_back(runtime.handle().spawn(collect(std::move(s->second), &receipts, i, self)));
        }
        {
            std::unique_lock l(receipts.mu);
            receipts.cv.wait(l, [&] {
                return std::all_of(receipts.addrs.begin(), receipts.addrs.end(), [](auto& a) { return !a.empty(); });
            });
        }
        for (std::size_t i = 1; i < n; ++i)
            for (std::size_t j = 0; j < i; ++j) {
                auto a = *lp::Multiaddr::parse(receipts.addrs[j]);
                (void)runtime.block_on(ctrls[i].add_persistent_peer(a));
            }
        std::unique_lock l(receipts.mu);
        receipts.cv.wait(l, [&] { return receipts.connected >= n * (n - 1); });
        l.unlock();
        std::this_thread::sleep_for(2s);  // gossipsub's meshes
    }
    ~Net() {
        for (auto& c : ctrls) (void)runtime.block_on(c.wait_shutdown());
    }
};

void BM_PublishToEvent(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto nodes = static_cast<std::size_t>(state.range(1));
    Net n(nodes);
    std::vector<double> us;
    std::uint64_t number = 0;
    for (auto _ : state) {
        ++number;
        tessaril::Bytes data(size, 0x5a);
        std::memcpy(data.data(), &number, sizeof number);
        const auto start = Clock::now();
        (void)n.runtime.block_on(n.ctrls[0].publish(net::Channel::ProposalParts, net::SharedBytes(std::move(data))));
        std::unique_lock l(n.receipts.mu);
        n.receipts.cv.wait(l, [&] { return n.receipts.seen[number] >= nodes - 1; });
        const auto took = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(took);
        us.push_back(took * 1e6);
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size * (nodes - 1)));
}
BENCHMARK(BM_PublishToEvent)
    ->ArgNames({"bytes", "nodes"})
    ->Args({250, 4})->Args({1 << 20, 4})->Args({4 << 20, 4})
    ->Args({250, 10})->Args({1 << 20, 10})->Args({4 << 20, 10})
    ->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_StartToListeningAndFirstPeer(benchmark::State& state) {
    Net base(1);
    std::vector<double> listening_us, connected_us;
    std::uint8_t seed = 100;
    for (auto _ : state) {
        Receipts r;
        r.addrs.resize(1);
        net::Config config;
        config.listen_addr = *lp::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
        config.persistent_peers.push_back(*lp::Multiaddr::parse(base.receipts.addrs[0]));
        auto kp = keypair(seed++);
        const auto self = kp.public_key().to_peer_id();
        const auto start = Clock::now();
        auto s = net::spawn(base.runtime.handle(), net::NetworkIdentity{kp, "s", {}}, config, tessaril::metrics::SharedRegistry{});
        auto ctrl = std::move(s.value().first);
        auto c = base.runtime.handle().spawn(collect(std::move(s->second), &r, 0, self));
        std::unique_lock l(r.mu);
        r.cv.wait(l, [&] { return !r.addrs[0].empty(); });
        listening_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        r.cv.wait(l, [&] { return r.connected >= 1; });
        const auto took = Clock::now() - start;
        connected_us.push_back(std::chrono::duration<double, std::micro>(took).count());
        l.unlock();
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        (void)base.runtime.block_on(ctrl.wait_shutdown());
        (void)base.runtime.block_on(c.join());
    }
    std::sort(listening_us.begin(), listening_us.end());
    std::sort(connected_us.begin(), connected_us.end());
    state.counters["listening_p50_us"] = listening_us[listening_us.size() / 2];
    state.counters["first_peer_p50_us"] = connected_us[connected_us.size() / 2];
}
BENCHMARK(BM_StartToListeningAndFirstPeer)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace
