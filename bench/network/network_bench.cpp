#include <benchmark/benchmark.h>

#include <map>

#include "tessaril/hashes/seahash.hpp"
#include "tessaril/network/behaviour.hpp"
#include "tessaril/network/network.hpp"

namespace {

using namespace qor_rarodadezuva_network;
namespace lp = tessaril::libp2p;
namespace m = tessaril::metrics;
namespace disc = qor_rarodadezuva_discovery;

// Both bytes of n go into the secret, so each 16-bit number has its own id: 999 is 0x03e7 and
// gives bytes e7 03.
lp::PeerId peer(std::uint16_t n) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = static_cast<std::uint8_t>(n);
    secret[1] = static_cast<std::uint8_t>(n >> 8);
    secret[2] = 0x44;
    return lp::Keypair::ed25519_from_secret(secret).public_key().to_peer_id();
}

void BM_MessageId(benchmark::State& state) {
    const tessaril::Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
    const behaviour::GossipMessage msg{peer(1), data, 42, "/proposal_parts"};
    for (auto _ : state) benchmark::DoNotOptimize(behaviour::message_id(msg));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MessageId)->Arg(250)->Arg(4 << 20);

// Uses the same sizes and fill byte as BM_MessageId, so the two throughputs can be set side by
// side.
void BM_SeaHashPayload(benchmark::State& state) {
    const tessaril::Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(tessaril::hashes::seahash(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SeaHashPayload)->Arg(250)->Arg(4 << 20);

// Answers mesh_peers from a map the benchmark fills, with an empty list for an unknown topic. The
// other calls do nothing, and no peer has a score.
class MeshGossip final : public GossipSubMember {
public:
    void subscribe(const TopicHash&) override {}
    tessaril::Result<void, std::string> publish(const TopicHash&, tessaril::Bytes) override { return {}; }
    bool set_application_score(const lp::PeerId&, double) override { return false; }
    void add_explicit_peer(const lp::PeerId&) override {}
    void remove_explicit_peer(const lp::PeerId&) override {}
    std::vector<lp::PeerId> mesh_peers(const TopicHash& t) const override {
        auto it = meshes.find(t);
        return it == meshes.end() ? std::vector<lp::PeerId>{} : it->second;
    }
    std::optional<double> peer_score(const lp::PeerId&) const override { return std::nullopt; }
    std::map<TopicHash, std::vector<lp::PeerId>> meshes;
};

struct World {
    // Declared before state, so the registries exist when its metrics are made and outlive it on
    // destruction.
    m::Registry disc_registry, net_registry;
    std::optional<State> state;
    std::vector<lp::PeerId> peers;
    World() {
        state.emplace(std::move(*disc::Discovery::make({}, {}, disc_registry)), std::vector<lp::Multiaddr>{},
                      LocalNodeInfo{"me", std::nullopt, *lp::Multiaddr::parse("/ip4/0.0.0.0/tcp/27000"), {}, peer(999),
                                    std::nullopt, false, false},
                      Metrics(net_registry));
        // All 100 infos carry this one key; the peers differ by peer id, connection id (1 to 100)
        // and moniker.
        const auto key = lp::Keypair::ed25519_from_secret(std::array<std::uint8_t, 32>{}).public_key();
        for (std::uint16_t i = 0; i < 100; ++i) {
            peers.push_back(peer(i));
            lp::identify::Info info{key, "", "moniker=peer" + std::to_string(i),
                                    {*lp::Multiaddr::parse("/ip4/10.0.0.1/tcp/27000")}, {}, std::nullopt, std::nullopt};
            (void)state->update_peer(peers.back(), lp::ConnectionId{i + 1u}, info);
        }
    }
};

void BM_UpdatePeerInfoNoChange(benchmark::State& bs) {
    World w;
    MeshGossip gs;
    for (const auto* t : {"/consensus", "/proposal_parts", "/liveness"}) gs.meshes[t] = w.peers;
    // The first refresh takes in the meshes outside the timing, so each timed call meets the same
    // memberships again.
    w.state->update_peer_info(gs, CONSENSUS_CHANNELS, ChannelNames{});
    for (auto _ : bs) w.state->update_peer_info(gs, CONSENSUS_CHANNELS, ChannelNames{});
}
BENCHMARK(BM_UpdatePeerInfoNoChange)->Unit(benchmark::kMicrosecond);

// Alternates between two mesh maps that differ only in "/liveness", so from the second call on
// each of the 100 peers gains or loses exactly one topic. The first timed call, with fewer, starts
// from a state that has seen no mesh yet.
void BM_UpdatePeerInfoOneTopicChangePerPeer(benchmark::State& bs) {
    World w;
    MeshGossip all, fewer;
    for (const auto* t : {"/consensus", "/proposal_parts", "/liveness"}) all.meshes[t] = w.peers;
    // Copies the full map before erasing, so the other two topics stay identical in both.
    fewer.meshes = all.meshes;
    fewer.meshes.erase("/liveness");
    bool flip = false;
    for (auto _ : bs) {
        w.state->update_peer_info(flip ? all : fewer, CONSENSUS_CHANNELS, ChannelNames{});
        flip = !flip;
    }
}
BENCHMARK(BM_UpdatePeerInfoOneTopicChangePerPeer)->Unit(benchmark::kMicrosecond);

// Formats the 100 peers as identify left them; no mesh refresh has run on this state.
void BM_FormatPeerInfo(benchmark::State& bs) {
    World w;
    for (auto _ : bs) benchmark::DoNotOptimize(w.state->format_peer_info());
}
BENCHMARK(BM_FormatPeerInfo)->Unit(benchmark::kMicrosecond);

}  // namespace
