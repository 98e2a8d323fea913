// A 20-node gossipsub mesh on the loopback, each node dialling 4 others:
// messages of 1 KiB published from random nodes at a fixed rate; reports
// delivery latency p50 and p99 and the duplicate copies per delivery.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "tessaril/libp2p/gossipsub.hpp"
#include "tessaril/runtime/mpsc.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::libp2p;
using namespace std::chrono_literals;
using GSwarm = Swarm<gossipsub::Behaviour>;

const std::string TOPIC = "/consensus";
constexpr std::size_t N = 20;

Keypair key(std::uint32_t n) {
    std::array<std::uint8_t, Keypair::ED25519_SECRET_SIZE> secret{};
    secret[0] = static_cast<std::uint8_t>(n);
    secret[1] = 0x42;
    return Keypair::ed25519_from_secret(secret);
}

// splitmix64: the links and publishers are drawn the same way by the js
// side of the comparison (tests/interop/bench_gossipsub.mjs).
struct SplitMix64 {
    std::uint64_t x;
    std::uint64_t operator()() {
        std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

struct Shared {
    std::mutex mutex;
    std::vector<double> latencies_ms;
    std::size_t delivered = 0;
};

runtime::Task<void> node_task(GSwarm& s, runtime::mpsc::Receiver<Bytes>& publish, Shared& shared) {
    for (;;) {
        auto r = co_await runtime::select(on_swarm(s), runtime::on_recv(publish));
        if (!r) co_return;
        if (r->index() == 1) {
            Bytes data = std::move(std::get<1>(*r));
            if (data.empty()) co_return;  // stop
            (void)s.behaviour().publish(TOPIC, std::move(data));
            continue;
        }
        auto& e = std::get<0>(*r);
        auto* g = std::get_if<0>(&e);
        if (!g) continue;
        auto* m = std::get_if<gossipsub::event::Message>(g);
        if (!m || m->message.data.size() < 8) continue;
        std::int64_t sent = 0;
        for (int i = 0; i < 8; ++i) sent = sent << 8 | m->message.data[static_cast<std::size_t>(i)];
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             runtime::Clock::now().time_since_epoch())
                             .count();
        std::lock_guard lock(shared.mutex);
        shared.latencies_ms.push_back(static_cast<double>(now - sent) / 1e6);
        ++shared.delivered;
    }
}

double sum_metric(const std::string& text, const std::string& name) {
    double total = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) != 0) continue;
        total += std::stod(line.substr(line.rfind(' ') + 1));
    }
    return total;
}

// What the duplicates per delivery would be if every link had the same
// delay, from the meshes the nodes formed, averaged over publishers: a
// message reaches the nodes one hop further each step; a node forwards to
// every mesh peer but its source and the author, except to those whose
// IDONTWANT came a step earlier (the mesh peers of a node one hop nearer).
// Copies between nodes of the same step cross both ways. This is what the
// protocol gives on these meshes when copies race over equal delays, as on
// the loopback; only staggered arrivals (or a wait before forwarding) let
// IDONTWANT save more.
double equal_delay_duplicates(const std::vector<std::set<std::size_t>>& mesh) {
    double total = 0;
    for (std::size_t src = 0; src < N; ++src) {
        std::vector<int> level(N, -1);
        std::vector<std::size_t> order{src};
        level[src] = 0;
        for (std::size_t k = 0; k < order.size(); ++k)
            for (std::size_t v : mesh[order[k]])
                if (level[v] < 0) {
                    level[v] = level[order[k]] + 1;
                    order.push_back(v);
                }
        std::size_t sends = 0;
        for (std::size_t u = 0; u < N; ++u) {
            if (level[u] < 0) continue;
            for (std::size_t v : mesh[u]) {
                if (u != src && v == src) continue;  // the author
                const bool told = level[v] >= 0 && level[v] < level[u] && mesh[v].contains(u);
                if (!told) ++sends;
            }
        }
        const std::size_t reached = order.size() - 1;
        if (reached > 0) total += static_cast<double>(sends - reached) / static_cast<double>(reached);
    }
    return total / static_cast<double>(N);
}

// The floor: one copy over every mesh link, none crossing another.
double one_copy_per_link_duplicates(const std::vector<std::set<std::size_t>>& mesh) {
    std::size_t links = 0;
    for (std::size_t u = 0; u < N; ++u)
        for (std::size_t v : mesh[u])
            if (u < v || !mesh[v].contains(u)) ++links;
    return static_cast<double>(links - (N - 1)) / static_cast<double>(N - 1);
}

// Argument: messages per second; 1,000 messages at D 8 over meshsub 1.2.
void BM_GossipsubLoopback20(benchmark::State& state) {
    const auto rate = static_cast<double>(state.range(0));
    constexpr std::size_t MESSAGES = 1000;
    double p50 = 0, p99 = 0, dup = 0, model = 0, floor = 0;
    for (auto _ : state) {
        runtime::Runtime rt({.worker_threads = 4});
        metrics::Registry registry;
        Shared shared;
        std::vector<std::unique_ptr<GSwarm>> swarms;
        std::vector<runtime::mpsc::UnboundedSender<Bytes>> senders;
        std::vector<runtime::mpsc::Receiver<Bytes>> receivers;
        std::vector<Multiaddr> addrs;
        for (std::uint32_t i = 0; i < N; ++i) {
            gossipsub::Options o;
            o.config.mesh_n = 8;
            o.config.mesh_n_low = 6;
            o.config.mesh_n_high = 12;
            o.config.mesh_outbound_min = 3;
            o.config.heartbeat_initial_delay = 100ms;
            o.config.heartbeat_interval = 500ms;
            o.registry = &registry.sub_registry_with_label("node", std::to_string(i));
            auto b = gossipsub::Behaviour::make(key(i), std::move(o));
            SwarmConfig sc;
            sc.idle_connection_timeout = 60s;
            swarms.push_back(std::make_unique<GSwarm>(rt.handle(), key(i), std::move(*b), sc));
            (void)swarms.back()->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
            swarms.back()->behaviour().subscribe(TOPIC);
            auto [tx, rx] = runtime::mpsc::unbounded_channel<Bytes>();
            senders.push_back(std::move(tx));
            receivers.push_back(std::move(rx));
        }
        for (auto& s : swarms)
            for (;;) {
                auto e = s->poll_next();
                if (!e) continue;
                if (auto* l = std::get_if<swarm_event::NewListenAddr>(&*e)) {
                    addrs.push_back(l->address);
                    break;
                }
            }
        SplitMix64 rng{7};
        std::set<std::pair<std::size_t, std::size_t>> links;
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t made = 0; made < 4;) {
                const std::size_t j = rng() % N;
                if (j == i || links.contains({i, j}) || links.contains({j, i})) continue;
                (void)swarms[i]->dial(DialOpts::to_peer(swarms[j]->local_peer_id(), {addrs[j]}));
                links.insert({i, j});
                ++made;
            }
        std::vector<runtime::JoinHandle<void>> tasks;
        for (std::size_t i = 0; i < N; ++i) tasks.push_back(rt.handle().spawn(node_task(*swarms[i], receivers[i], shared)));
        (void)rt.block_on([&]() -> runtime::Task<void> {
            co_await runtime::sleep_for(3s);  // meshes form
            const auto gap = std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(1.0 / rate));
            auto next = runtime::Clock::now();
            for (std::size_t k = 0; k < MESSAGES; ++k) {
                Bytes data(1024, static_cast<std::uint8_t>(k));
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    runtime::Clock::now().time_since_epoch())
                                    .count();
                for (int b = 0; b < 8; ++b) data[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(ns >> (56 - 8 * b));
                data[8] = static_cast<std::uint8_t>(k >> 8);
                data[9] = static_cast<std::uint8_t>(k);
                (void)senders[rng() % N].send(std::move(data));
                next += gap;
                co_await runtime::sleep_until(next);
            }
            co_await runtime::sleep_for(2s);
            for (auto& tx : senders) (void)tx.send(Bytes{});
            for (auto& t : tasks) (void)co_await t.join();
        }());
        std::map<PeerId, std::size_t> index;
        for (std::size_t i = 0; i < N; ++i) index[swarms[i]->local_peer_id()] = i;
        std::vector<std::set<std::size_t>> mesh(N);
        for (std::size_t i = 0; i < N; ++i)
            for (const auto& p : swarms[i]->behaviour().mesh_peers(TOPIC))
                if (auto it = index.find(p); it != index.end()) mesh[i].insert(it->second);
        model = equal_delay_duplicates(mesh);
        floor = one_copy_per_link_duplicates(mesh);
        std::sort(shared.latencies_ms.begin(), shared.latencies_ms.end());
        if (!shared.latencies_ms.empty()) {
            p50 = shared.latencies_ms[shared.latencies_ms.size() / 2];
            p99 = shared.latencies_ms[shared.latencies_ms.size() * 99 / 100];
        }
        const std::string text = metrics::encode_text(registry);
        const double received = sum_metric(text, "gossipsub_messages_received_total");
        dup = received > 0 ? sum_metric(text, "gossipsub_messages_duplicate_total") / received : 0;
        state.counters["delivered_share"] =
            static_cast<double>(shared.delivered) / static_cast<double>(MESSAGES * (N - 1));
    }
    state.counters["latency_p50_ms"] = p50;
    state.counters["latency_p99_ms"] = p99;
    state.counters["duplicates_per_delivery"] = dup;
    state.counters["equal_delay_duplicates"] = model;
    state.counters["one_copy_per_link_duplicates"] = floor;
}
BENCHMARK(BM_GossipsubLoopback20)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
