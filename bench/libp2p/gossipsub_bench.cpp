// Gossipsub router costs: one received message checked, named and
// forwarded to a mesh of D, and a 20-node mesh on a simulated network
// (copies received per message, by mesh degree).

#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <set>

#include "tessaril/libp2p/gossipsub.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::libp2p;
using namespace std::chrono_literals;

const std::string TOPIC = "/consensus";

Keypair key(std::uint32_t n) {
    std::array<std::uint8_t, Keypair::ED25519_SECRET_SIZE> secret{};
    secret[0] = static_cast<std::uint8_t>(n);
    secret[1] = static_cast<std::uint8_t>(n >> 8);
    secret[2] = 0x77;
    return Keypair::ed25519_from_secret(secret);
}

gossipsub::Options options(std::size_t d) {
    gossipsub::Options o;
    o.config.mesh_n = d;
    o.config.mesh_n_low = d > 2 ? d - 2 : d;
    o.config.mesh_n_high = 2 * d;
    o.config.mesh_outbound_min = d / 4;
    o.config.heartbeat_initial_delay = 0ms;
    o.seed = 1;
    return o;
}

// A message from one mesh peer: strict check, id, duplicate cache, message
// cache, and a frame queued for each of the other D - 1.
void BM_GossipsubReceiveCheckForward(benchmark::State& state) {
    constexpr std::size_t D = 6;
    const auto now = gossipsub::Instant{} + 1h;
    gossipsub::Router r(key(1), options(D), now);
    r.subscribe(TOPIC, now);
    std::vector<PeerId> peers;
    for (std::uint32_t i = 0; i < D; ++i) {
        PeerId p = key(100 + i).public_key().to_peer_id();
        (void)r.connection_established(p, ConnectionId::next(), true, "10.0.0." + std::to_string(i + 1));
        r.set_peer_kind(p, gossipsub::PeerKind::V1_1);
        gossipsub::Rpc sub;
        sub.subscriptions.push_back({true, TOPIC});
        r.handle_rpc(p, std::move(sub), now);
        peers.push_back(p);
    }
    r.heartbeat(now);  // the mesh filled to D
    const Keypair author = key(999);
    std::vector<gossipsub::Message> msgs;
    for (std::uint64_t k = 0; k < 4096; ++k)
        msgs.push_back(gossipsub::sign_message(author, TOPIC, Bytes(1024, static_cast<std::uint8_t>(k)), k + 1).value());
    std::size_t i = 0;
    auto t = now;
    for (auto _ : state) {
        gossipsub::Rpc rpc;
        rpc.publish.push_back(msgs[i % msgs.size()]);
        // Each lap through the set runs past the duplicate window.
        if (++i % msgs.size() == 0) t += 61s;
        r.handle_rpc(peers[0], std::move(rpc), t);
        for (const auto& p : peers)
            while (auto f = r.queue(p)->pop()) benchmark::DoNotOptimize(f);
        while (auto e = r.next_event()) benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GossipsubReceiveCheckForward);

// 20 routers, each dialling 4 others, meshes of degree D formed; 200
// messages of 1 KiB from random nodes. Reports the copies each node
// received per message beyond the first. Deliveries are instantaneous
// here, so this measures the protocol's redundancy, not latency.
void BM_GossipsubMesh20(benchmark::State& state) {
    const std::size_t d = static_cast<std::size_t>(state.range(0));
    const auto kind = state.range(1) == 12 ? gossipsub::PeerKind::V1_2 : gossipsub::PeerKind::V1_1;
    constexpr std::size_t N = 20;
    double duplicates = 0, messages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::mt19937_64 rng(7);
        auto now = gossipsub::Instant{} + 1h;
        std::vector<std::unique_ptr<gossipsub::Router>> nodes;
        std::vector<PeerId> ids;
        for (std::uint32_t i = 0; i < N; ++i) {
            auto o = options(d);
            o.seed = i;
            nodes.push_back(std::make_unique<gossipsub::Router>(key(i), o, now));
            ids.push_back(key(i).public_key().to_peer_id());
            nodes.back()->subscribe(TOPIC, now);
        }
        std::set<std::pair<std::size_t, std::size_t>> links;
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t made = 0; made < 4;) {
                const std::size_t j = rng() % N;
                if (j == i || links.contains({i, j})) continue;
                const ConnectionId c = ConnectionId::next();
                (void)nodes[i]->connection_established(ids[j], c, true, "10.0.0." + std::to_string(j + 1));
                (void)nodes[j]->connection_established(ids[i], c, false, "10.0.0." + std::to_string(i + 1));
                nodes[i]->set_peer_kind(ids[j], kind);
                nodes[j]->set_peer_kind(ids[i], kind);
                links.insert({i, j});
                links.insert({j, i});
                ++made;
            }
        std::size_t copies = 0;
        // One frame per link per round: a link's control frames overtake
        // the forwards queued behind them, as on a busy connection.
        auto deliver = [&] {
            for (bool any = true; any;) {
                any = false;
                for (auto [a, b] : links)
                    if (auto f = nodes[a]->queue(ids[b])->pop()) {
                        any = true;
                        auto rpc = gossipsub::decode_rpc_frame(*f, 1 << 24);
                        copies += rpc->rpc.publish.size();
                        nodes[b]->handle_rpc(ids[a], std::move(rpc->rpc), now);
                    }
            }
        };
        deliver();
        for (int t = 0; t < 30; ++t) {
            now += 100ms;
            for (auto& n : nodes) (void)n->tick(now);
            deliver();
        }
        copies = 0;
        std::size_t delivered = 0;
        state.ResumeTiming();
        for (std::uint64_t k = 0; k < 200; ++k) {
            (void)nodes[rng() % N]->publish(TOPIC, Bytes(1024, static_cast<std::uint8_t>(k)), now);
            deliver();
        }
        for (auto& n : nodes)
            while (auto e = n->next_event()) delivered += std::holds_alternative<gossipsub::event::Message>(*e);
        duplicates += static_cast<double>(copies - delivered);
        messages += static_cast<double>(delivered);
    }
    state.counters["duplicates_per_delivery"] = messages > 0 ? duplicates / messages : 0;
}
// Arguments: D, and the protocol (11: meshsub 1.1, 12: 1.2 with IDONTWANT).
BENCHMARK(BM_GossipsubMesh20)->Args({6, 11})->Args({8, 11})->Args({8, 12})->Unit(benchmark::kMillisecond);

}  // namespace
