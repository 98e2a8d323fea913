/*
 * Drives State, which ties discovery's connection records, the peer table, persistent peers,
 * validator proofs and the metrics together. A typical test connects a peer through
 * Fixture::identify, which plants the discovery records before calling update_peer, then changes
 * one input such as the validator set, the meshes or the persistent list and checks record, score
 * and series side by side. Calls that alter a score return it or the affected peers, or take the
 * gossipsub member to act on, and fakes stand in for the swarm and gossipsub. Direction is read
 * from discovery's inbound and outbound sets at identify time, so tests fill those first.
 */
#include "tessaril/network/state.hpp"

#include <gtest/gtest.h>

#include "tessaril/network/network.hpp"
#include "test_support.hpp"

namespace {

using namespace qor_rarodadezuva_network;
using nettest::addr;
using nettest::Capture;
using nettest::FakeGossipSub;
using nettest::peer;
namespace lp = tessaril::libp2p;
namespace m = tessaril::metrics;
namespace disc = qor_rarodadezuva_discovery;

// Keeps its connections in a plain set that tests fill by hand; a successful dial does not add to
// it.
class FakeSwarm final : public SwarmControl {
public:
    tessaril::Result<void, lp::DialError> dial(lp::DialOpts opts) override {
        // Stored before the refusal check, so a refused dial is counted as an attempt as well.
        dials.push_back(opts);
        if (refuse) return lp::DialError{lp::DialError::Kind::NoAddresses, {}, {}};
        return {};
    }
    bool disconnect_peer_id(const lp::PeerId& p) override {
        disconnected.push_back(p);
        // The result is true just when the peer was connected, while the request itself is logged
        // in either case.
        return connected.erase(p) != 0;
    }
    bool is_connected(const lp::PeerId& p) const override { return connected.contains(p); }

    bool refuse = false;
    std::set<lp::PeerId> connected;
    std::vector<lp::DialOpts> dials;
    std::vector<lp::PeerId> disconnected;
};

// Owns a full State with its two registries. The node's own consensus address is "0xme" and it
// starts as a non-validator in open mode, which the validator and removal tests build on.
struct Fixture {
    explicit Fixture(std::vector<lp::Multiaddr> persistent = {}, disc::DiscoveryConfig config = {}) {
        // Discovery and State receive the same persistent list: discovery turns the addresses into
        // bootstrap nodes, State keeps them together with the peer ids they name.
        auto d = disc::Discovery::make(config, persistent, disc_registry);
        state.emplace(std::move(*d), persistent,
                      LocalNodeInfo{"me", "0xme", addr("/ip4/0.0.0.0/tcp/27000"), {"/consensus"}, peer(99),
                                    std::nullopt, false, false},
                      Metrics(net_registry));
    }
    // Declared ahead of the state so that they are built first and destroyed last. The state is
    // optional because it needs the discovery object made in the constructor body.
    m::Registry disc_registry, net_registry;
    std::optional<State> state;
    State& s() { return *state; }

    // A connection of `p` recorded by discovery, then its identify record.
    double identify(const lp::PeerId& p, std::uint64_t conn, const std::string& remote, const std::string& agent,
                    bool inbound = true) {
        // update_peer looks up the remote address by connection id, so this entry has to exist
        // before the call. Without it the address falls back to what the peer says about itself.
        s().discovery.connection_info[lp::ConnectionId{conn}] = {addr(remote), inbound};
        s().discovery.active_connections[p].push_back(lp::ConnectionId{conn});
        // The key comes from a fixed secret and is the same for all peers; the peer is told apart
        // by the id passed to update_peer, not by this key. The listen addresses stay empty, so a
        // recorded address can only come from the connection.
        lp::identify::Info info{lp::Keypair::ed25519_from_secret(std::array<std::uint8_t, 32>{}).public_key(),
                                "/rarodadezuva-core-consensus/v1beta1", agent, {}, {}, std::nullopt, std::nullopt};
        return s().update_peer(p, lp::ConnectionId{conn}, info);
    }
};

// The second address carries no peer id. It counts as an address but adds nothing to the id set
// until a peer is identified behind it.
TEST(State, NewTakesIdsOfPersistentAddresses) {
    Fixture f({addr("/ip4/10.0.0.1/tcp/1/p2p/" + peer(1).to_base58()), addr("/ip4/10.0.0.2/tcp/2")});
    EXPECT_EQ(f.s().persistent_peer_ids, (std::unordered_set<lp::PeerId>{peer(1)}));
    EXPECT_EQ(f.s().persistent_peer_addrs.size(), 2u);
}

TEST(State, IdentifyRecordsAddressMonikerAndDirection) {
    Fixture f({addr("/ip4/10.0.0.2/tcp/2")});
    // A persistent address without /p2p/: the peer behind it is persistent and known by id.
    EXPECT_EQ(f.identify(peer(2), 1, "/ip4/10.0.0.2/tcp/2/p2p/" + peer(2).to_base58(), "moniker=two"), 100.0);
    // The remote address matched a configured one once its /p2p/ part was set aside, which both
    // gives the score 100 and stores the id for later lookups.
    EXPECT_TRUE(f.s().persistent_peer_ids.contains(peer(2)));
    EXPECT_EQ(f.s().peers.at(peer(2)).peer_type.as_str(), "persistent_peer");

    // Outbound first, then inbound: the outbound address and direction stay.
    f.s().discovery.outbound_peers[peer(3)] = disc::OutboundState::Confirmed;
    EXPECT_EQ(f.identify(peer(3), 2, "/ip4/10.0.0.3/tcp/3", "moniker=three"), 4.0);
    // Moves the peer from outbound to inbound by hand, then identifies it on a second connection
    // from another address. The record must keep the address that was dialled.
    f.s().discovery.outbound_peers.erase(peer(3));
    f.s().discovery.inbound_peers.insert(peer(3));
    f.identify(peer(3), 3, "/ip4/10.0.0.30/tcp/30", "moniker=three");
    EXPECT_EQ(f.s().peers.at(peer(3)).direction, PeerDirection::Outbound);
    EXPECT_EQ(f.s().peers.at(peer(3)).address, addr("/ip4/10.0.0.3/tcp/3"));

    // Inbound first, then outbound: replaced.
    f.s().discovery.inbound_peers.insert(peer(4));
    f.identify(peer(4), 4, "/ip4/10.0.0.4/tcp/4", "x");
    // The agent string "x" holds no moniker. The placeholder is not sticky: the next identify
    // replaces it with "four".
    EXPECT_EQ(f.s().peers.at(peer(4)).moniker, "unknown");
    f.s().discovery.inbound_peers.erase(peer(4));
    f.s().discovery.outbound_peers[peer(4)] = disc::OutboundState::Pending;
    f.identify(peer(4), 5, "/ip4/10.0.0.40/tcp/40", "moniker=four");
    EXPECT_EQ(f.s().peers.at(peer(4)).direction, PeerDirection::Outbound);
    EXPECT_EQ(f.s().peers.at(peer(4)).address, addr("/ip4/10.0.0.40/tcp/40"));
    EXPECT_EQ(f.s().peers.at(peer(4)).moniker, "four");

    // No connection record: the first listen address, else 0.0.0.0.
    lp::identify::Info info{lp::Keypair::ed25519_from_secret(std::array<std::uint8_t, 32>{}).public_key(), "", "", {},
                            {}, std::nullopt, std::nullopt};
    // Connection 99 was not planted and the listen list is empty, so the last fallback applies.
    // The peer is in neither direction set, which leaves its direction unset.
    f.s().update_peer(peer(5), lp::ConnectionId{99}, info);
    EXPECT_EQ(f.s().peers.at(peer(5)).address, addr("/ip4/0.0.0.0/tcp/0"));
    EXPECT_EQ(f.s().peers.at(peer(5)).direction, std::nullopt);
}

// A proof links a peer to a consensus key, and the validator set links that key to an address.
// Both are needed for validator standing, and they may arrive in either order around identify.
TEST(State, ProofsBeforeAndAfterIdentify) {
    Fixture f;
    f.s().validators.insert({"0xv1", {0xaa}, 10});
    // With no record yet there is no score to return. The proof waits in pending_proofs, and the
    // identify call below consumes it and gives 200 at once, without passing through 4.
    EXPECT_EQ(f.s().record_verified_proof(peer(1), {0xaa}), std::nullopt);  // not identified yet
    EXPECT_EQ(f.identify(peer(1), 1, "/ip4/10.0.0.1/tcp/1", "moniker=one"), 200.0);
    EXPECT_TRUE(f.s().pending_proofs.empty());
    EXPECT_EQ(f.s().peers.at(peer(1)).consensus_address, "0xv1");

    f.identify(peer(2), 2, "/ip4/10.0.0.2/tcp/2", "moniker=two");
    // No validator has the key 0xbb, so nothing visible changes and nullopt says so, yet the key
    // is stored for a later validator set.
    EXPECT_EQ(f.s().record_verified_proof(peer(2), {0xbb}), std::nullopt);  // labels unchanged: still full_node, none
    EXPECT_EQ(f.s().peers.at(peer(2)).consensus_public_key, tessaril::Bytes{0xbb});
    EXPECT_EQ(f.s().peers.at(peer(2)).score, 4.0);
    // A newer proof replaces the stored key. 0xaa belongs to "0xv1", so the peer rises from 4 to
    // 200 and the new score is returned for the caller to apply.
    EXPECT_EQ(f.s().record_verified_proof(peer(2), {0xaa}), 200.0);
}

// Each update is a complete new set. Peer 1 has proven its key and peer 2 has not, so peer 2 must
// stay out of every result.
TEST(State, ValidatorSetUpdates) {
    Fixture f;
    f.identify(peer(1), 1, "/ip4/10.0.0.1/tcp/1", "moniker=one");
    f.identify(peer(2), 2, "/ip4/10.0.0.2/tcp/2", "moniker=two");
    (void)f.s().record_verified_proof(peer(1), {0xaa});
    {
        Capture capture;
        // The key 0xaa proven earlier now matches "0xv1", which lifts peer 1 to 200. The local
        // node is found by its own address "0xme" and needs no proof.
        auto changed = f.s().process_validator_set_update({{"0xme", {0x01}, 1}, {"0xv1", {0xaa}, 5}});
        EXPECT_EQ(changed, (std::vector<std::pair<lp::PeerId, double>>{{peer(1), 200.0}}));
        EXPECT_EQ(capture.messages("qor_rarodadezuva_network::state"),
                  std::vector<std::string>{"Local node validator status changed"});
        EXPECT_TRUE(f.s().local_node.is_validator);
    }
    {
        Capture capture;
        // Only the local node's voting power differs, 1 against 2. Nobody gains or loses standing,
        // so no score is reported and no line is logged.
        EXPECT_TRUE(f.s().process_validator_set_update({{"0xme", {0x01}, 2}, {"0xv1", {0xaa}, 5}}).empty());
        EXPECT_TRUE(capture.messages("qor_rarodadezuva_network::state").empty());
    }
    Capture capture;
    // An empty set demotes everyone: peer 1 drops to 4 and loses its address. The proven key stays
    // in the record, so a later set containing 0xaa can restore the peer without a new proof.
    auto changed = f.s().process_validator_set_update({});
    EXPECT_EQ(changed, (std::vector<std::pair<lp::PeerId, double>>{{peer(1), 4.0}}));
    EXPECT_FALSE(f.s().local_node.is_validator);
    EXPECT_EQ(f.s().peers.at(peer(1)).consensus_address, std::nullopt);
    EXPECT_EQ(f.s().peers.at(peer(1)).consensus_public_key, tessaril::Bytes{0xaa});
    // The local node left the set too, and that flip accounts for the single line.
    EXPECT_EQ(capture.messages("qor_rarodadezuva_network::state").size(), 1u);
}

// Without peers the table is a header and the local row, with no line feed at the end.
TEST(State, PeerTable) {
    Fixture f;
    const auto me = peer(99).to_base58();
    EXPECT_EQ(f.s().format_peer_info(),
              "Address, Moniker, Type, PeerId, ConsensusAddr, Mesh, Dir, Score\n"
              "/ip4/0.0.0.0/tcp/27000, me, full_node, " + me + ", 0xme, [/consensus], open, me");
    f.identify(peer(1), 1, "/ip4/10.0.0.1/tcp/1", "moniker=zed");
    // If this moniker were printed raw, it would add a row of its own. Escaped, it stays inside
    // the row of peer 2.
    f.identify(peer(2), 2, "/ip4/10.0.0.2/tcp/2", "moniker=Alpha\nForged, row");
    f.identify(peer(3), 3, "/ip4/10.0.0.3/tcp/3", "moniker=beta");
    const auto table = f.s().format_peer_info();
    // Five lines, the header, the local node and three peers, need four separators.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 4);
    const auto rows_at = [&](const std::string& s) { return table.find(s); };
    // The peers were identified as zed, Alpha, beta but appear as Alpha, beta, zed, so the rows
    // follow the moniker and not the order of arrival.
    EXPECT_LT(rows_at("Alpha\\nForged"), rows_at(", beta,"));
    EXPECT_LT(rows_at(", beta,"), rows_at(", zed,"));
}

TEST(State, MeshRefreshScoresAndSlotsAtTheTick) {
    Fixture f;
    FakeGossipSub gs;
    // One peer more than there are slots: peers 0 to 99 take slots 0 to 99 and peer 100 is left
    // without. Connection ids start at 1 and differ for each peer.
    for (int i = 0; i < 101; ++i) f.identify(peer(static_cast<std::uint8_t>(i)), i + 1, "/ip4/10.0.0.1/tcp/1", "moniker=p");
    const auto slotless = peer(100);
    EXPECT_FALSE(f.s().metrics.slots().get(slotless));
    gs.meshes["/consensus"] = {peer(1), slotless};
    gs.meshes["/liveness"] = {peer(1)};
    // One tick: mesh membership is read from gossipsub for each channel, the series are refreshed,
    // and the topics are stored in the peer records. The record of the slotless peer is updated
    // although it gets no series.
    f.s().update_peer_info(gs, CONSENSUS_CHANNELS, ChannelNames{});
    EXPECT_EQ(f.s().peers.at(peer(1)).mesh_topics, (std::set<std::string>{"/consensus", "/liveness"}));
    EXPECT_EQ(f.s().peers.at(slotless).mesh_topics, std::set<std::string>{"/consensus"});
    EXPECT_EQ(f.s().metrics.peer_mesh_membership().size(), 2u);  // the slotless peer has no series

    // A freed slot goes to the slotless peer at the next tick.
    f.s().metrics.free_slot(peer(5), f.s().peers.at(peer(5)));
    // The record goes after its slot is freed, since the freeing call needs the labels it holds.
    f.s().peers.erase(peer(5));
    f.s().update_peer_info(gs, CONSENSUS_CHANNELS, ChannelNames{});
    // Peer 5 owned slot 5, and the refresh passes it on to the one peer still waiting.
    EXPECT_EQ(f.s().metrics.slots().get(slotless), 5u);
    // The slotless peer had "/consensus" recorded at the first tick, so the refresh sees no newly
    // joined topic. Both remaining series belong to peer 1.
    EXPECT_EQ(f.s().metrics.peer_mesh_membership().size(), 2u);  // recorded topics are not created again

    // With scoring on, the score report's total is shown.
    gs.scoring = true;
    gs.stats.insert(peer(1));
    // The application score given here is 200, while the record shows 20000 after the next tick:
    // the total reported by gossipsub is not the bare application score.
    set_peer_score(&gs, peer(1), 200.0);
    f.s().update_peer_info(gs, CONSENSUS_CHANNELS, ChannelNames{});
    EXPECT_EQ(f.s().peers.at(peer(1)).score, 20000.0);
}

// A moniker is part of the series labels, so each rename has to carry the mesh and explicit series
// along. A single rename that left one behind would show as an extra series at the end.
TEST(State, MonikerChangeMovesMeshAndExplicitSeries) {
    Fixture f({addr("/ip4/10.0.0.1/tcp/1/p2p/" + peer(1).to_base58())});
    FakeGossipSub gs;
    f.identify(peer(1), 1, "/ip4/10.0.0.1/tcp/1", "moniker=first");
    add_explicit_peer_to_gossipsub(&gs, f.s(), peer(1));
    gs.meshes["/consensus"] = {peer(1)};
    // Each round refreshes under the current name and then identifies the peer under a new one,
    // name0 to name4. The series are thus renamed five times, with the topic already recorded from
    // the second round on.
    for (int round = 0; round < 5; ++round) {
        f.s().update_peer_info(gs, CONSENSUS_CHANNELS, ChannelNames{});
        f.identify(peer(1), 1, "/ip4/10.0.0.1/tcp/1", "moniker=name" + std::to_string(round));
    }
    gs.meshes.clear();
    // The mesh is empty now, so this tick has to find and drop the series under its latest name,
    // name4.
    f.s().update_peer_info(gs, CONSENSUS_CHANNELS, ChannelNames{});
    EXPECT_EQ(f.s().metrics.peer_mesh_membership().size(), 0u);
    ASSERT_EQ(f.s().metrics.explicit_peers().size(), 1u);
    // Index 1 of the explicit labels is the peer moniker, after the peer id.
    EXPECT_EQ(f.s().metrics.explicit_peers().series()[0].first[1].second, "name4");
    // Removal looks the series up by the record's current moniker, so it works only if the renames
    // kept both in step. The discovered series is unaffected and still single.
    remove_explicit_peer_from_gossipsub(&gs, f.s(), peer(1));
    EXPECT_EQ(f.s().metrics.explicit_peers().size(), 0u);
    EXPECT_EQ(f.s().metrics.discovered_peers().size(), 1u);
}

// Persistent peers are told apart by the full address: the bare form and the one with a peer id
// count as two entries, while the exact repeat is refused and not dialled.
TEST(State, AddAndRemovePersistentPeers) {
    Fixture f;
    FakeSwarm swarm;
    const auto bare = addr("/ip4/10.0.0.1/tcp/1");
    const auto named = addr("/ip4/10.0.0.1/tcp/1/p2p/" + peer(1).to_base58());
    ASSERT_TRUE(f.s().add_persistent_peer(bare, swarm, nullptr));
    ASSERT_TRUE(f.s().add_persistent_peer(named, swarm, nullptr));
    auto again = f.s().add_persistent_peer(bare, swarm, nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Persistent peer already exists");
    EXPECT_EQ(f.s().persistent_peer_addrs, (std::vector<lp::Multiaddr>{bare, named}));
    ASSERT_EQ(swarm.dials.size(), 2u);
    // Neither dial names a peer, not even for the address that contains an id.
    EXPECT_FALSE(swarm.dials[0].peer);
    EXPECT_FALSE(swarm.dials[1].peer);  // the address alone
    EXPECT_FALSE(swarm.dials[1].extend_addresses_through_behaviour);
    // Each accepted address also becomes a bootstrap node, which lets discovery try it again
    // later.
    EXPECT_EQ(f.s().discovery.bootstrap_nodes.size(), 2u);

    swarm.refuse = true;
    Capture capture;
    // A refused dial is not an error to the caller. The address stays configured and the failure
    // is merely logged.
    ASSERT_TRUE(f.s().add_persistent_peer(addr("/ip4/10.0.0.9/tcp/9"), swarm, nullptr));
    EXPECT_EQ(capture.messages("qor_rarodadezuva_network::state"),
              std::vector<std::string>{"Failed to dial newly added persistent peer, will retry via discovery"});

    auto missing = f.s().remove_persistent_peer(addr("/ip4/10.0.0.8/tcp/8"), swarm, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Persistent peer not found");
}

TEST(State, RemovingAPersistentPeerUsesTheAddressIdWhenTheNodeHasNone) {
    // The bootstrap node of a configured address holds no peer id; its peer
    // still loses its persistent standing when the address is removed.
    const auto named = addr("/ip4/10.0.0.1/tcp/1/p2p/" + peer(1).to_base58());
    Fixture f({named});
    FakeSwarm swarm;
    f.identify(peer(1), 1, "/ip4/10.0.0.1/tcp/1", "moniker=one");
    ASSERT_EQ(f.s().peers.at(peer(1)).score, 100.0);
    ASSERT_FALSE(f.s().discovery.bootstrap_nodes[0].peer_id);
    // The peer has to count as connected for the removal to have something to close.
    swarm.connected.insert(peer(1));
    ASSERT_TRUE(f.s().remove_persistent_peer(named, swarm, nullptr));
    EXPECT_FALSE(f.s().persistent_peer_ids.contains(peer(1)));
    // The peer's record outlives the removal; it is demoted from 100 to 4 as a full node.
    EXPECT_EQ(f.s().peers.at(peer(1)).score, 4.0);
    EXPECT_EQ(swarm.disconnected, std::vector<lp::PeerId>{peer(1)});
    EXPECT_TRUE(f.s().discovery.bootstrap_nodes.empty());
    // Its series moved to the new type label; no series is left under the old one.
    ASSERT_EQ(f.s().metrics.discovered_peers().size(), 1u);
    // Index 3 is peer_type, after slot, peer moniker and peer id.
    EXPECT_EQ(f.s().metrics.discovered_peers().series()[0].first[3].second, "full_node");

    // An address without any peer id leaves the peer alone.
    const auto bare = addr("/ip4/10.0.0.2/tcp/2");
    Fixture g({bare});
    g.identify(peer(2), 2, "/ip4/10.0.0.2/tcp/2", "moniker=two");
    swarm.connected.insert(peer(2));
    ASSERT_TRUE(g.s().remove_persistent_peer(bare, swarm, nullptr));
    // The id learnt from identify is not traced back from the address. The peer keeps its
    // persistent standing and its connection, and just the configured address is gone.
    EXPECT_TRUE(g.s().persistent_peer_ids.contains(peer(2)));
    EXPECT_TRUE(swarm.connected.contains(peer(2)));
    EXPECT_TRUE(g.s().persistent_peer_addrs.empty());
}

// The peer is inbound here, which is what spares it in open mode. In persistent-only mode an
// inbound peer that is no longer persistent is disconnected as well.
TEST(State, RemovedPersistentInboundPeerStaysConnectedOnlyInOpenMode) {
    for (bool persistent_only : {false, true}) {
        SCOPED_TRACE(persistent_only);
        const auto named = addr("/ip4/10.0.0.1/tcp/1/p2p/" + peer(1).to_base58());
        Fixture f({named});
        f.s().local_node.persistent_peers_only = persistent_only;
        FakeSwarm swarm;
        swarm.connected.insert(peer(1));
        // Without this entry the peer would be disconnected in open mode too, as the preceding
        // test shows.
        f.s().discovery.inbound_peers.insert(peer(1));
        ASSERT_TRUE(f.s().remove_persistent_peer(named, swarm, nullptr));
        EXPECT_EQ(swarm.connected.contains(peer(1)), !persistent_only);
    }
}

TEST(State, ExplicitPeerThatStopsBeingPersistentIsRemovedFirst) {
    const auto named = addr("/ip4/10.0.0.1/tcp/1/p2p/" + peer(1).to_base58());
    Fixture f({named});
    FakeGossipSub gs;
    FakeSwarm swarm;
    f.identify(peer(1), 1, "/ip4/10.0.0.1/tcp/1", "moniker=one");
    add_explicit_peer_to_gossipsub(&gs, f.s(), peer(1));
    add_explicit_peer_to_gossipsub(&gs, f.s(), peer(1));  // identified twice: the series stays at 1
    EXPECT_EQ(f.s().metrics.explicit_peers().series()[0].second.get(), 1);
    // The gossipsub member is passed in, unlike in the tests above, so the removal can also undo
    // the explicit entry. The flag in the record, the gossipsub list and the series must all be
    // cleared together.
    ASSERT_TRUE(f.s().remove_persistent_peer(named, swarm, &gs));
    EXPECT_TRUE(gs.explicit_peers.empty());
    EXPECT_FALSE(f.s().peers.at(peer(1)).is_explicit);
    EXPECT_EQ(f.s().metrics.explicit_peers().size(), 0u);
}

// Status may be set for a peer that was not identified. There is no record to score or relabel, so
// the call has to return quietly.
TEST(State, UpdatePersistentStatusWithoutRecordLogsNothing) {
    Fixture f;
    Capture capture;
    f.s().update_peer_persistent_status(peer(1), true, nullptr);
    EXPECT_TRUE(capture.messages().empty());
}

// A persistent peer asks for an inbound place. With room it is simply added; when the limit of 3
// is reached, the lowest-scored full node has to give way, and with none to displace the request
// fails.
TEST(State, Prioritisation) {
    disc::DiscoveryConfig config;
    config.num_inbound_peers = 3;
    struct Case {
        const char* name;
        std::vector<std::pair<PeerType, double>> inbound;  // peers 10, 11, ...
        bool expect_eviction;
        // An index into the inbound list, so index 2 means peer 12.
        std::optional<std::size_t> evicted_index;
        bool promoted;
    };
    // In the first case the scores 4, 4 and 1 make index 2 the victim. In the second all three
    // places are held by protected peers, so peer 1 stays out. In the third one place of three is
    // taken and no one has to leave.
    const Case cases[] = {
        {"lowest full node goes", {{{}, 4.0}, {{}, 4.0}, {{}, 1.0}}, true, 2, true},
        {"only validators and persistent peers", {{{false, true}, 200.0}, {{true, false}, 100.0}, {{true, false}, 100.0}}, false, std::nullopt, false},
        {"room left", {{{}, 4.0}}, false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto named = addr("/ip4/10.0.0.1/tcp/1/p2p/" + peer(1).to_base58());
        Fixture f({named}, config);
        for (std::size_t i = 0; i < c.inbound.size(); ++i) {
            const auto p = peer(static_cast<std::uint8_t>(10 + i));
            f.identify(p, 10 + i, "/ip4/10.0.1.1/tcp/1", "moniker=in");
            // Overrides what identify computed, so it has to come after it; a further identify of
            // this peer would work out type and score anew.
            f.s().peers.at(p).peer_type = c.inbound[i].first;
            f.s().peers.at(p).score = c.inbound[i].second;
            f.s().discovery.inbound_peers.insert(p);
        }
        // Its address is the configured one, which makes peer 1 persistent and so entitled to a
        // place.
        f.identify(peer(1), 1, "/ip4/10.0.0.1/tcp/1", "moniker=one");
        const auto evicted = f.s().try_prioritize_peer(peer(1));
        EXPECT_EQ(evicted.has_value(), c.expect_eviction);
        if (c.evicted_index) {
            const auto victim = peer(static_cast<std::uint8_t>(10 + *c.evicted_index));
            EXPECT_EQ(evicted, victim);
            // Eviction does not close the connection itself. It queues the victim for the
            // discovery controller and takes it out of the inbound set at once, so the place is
            // free before the close happens.
            auto item = f.s().discovery.controller.close.queue().try_recv();
            ASSERT_TRUE(item);
            EXPECT_EQ(item->peer, victim);
            EXPECT_FALSE(f.s().discovery.inbound_peers.contains(victim));
        }
        EXPECT_EQ(f.s().discovery.inbound_peers.contains(peer(1)), c.promoted);
        if (c.promoted) {
            // Promotion also sets the direction in the record, which was unset because peer 1 was
            // in neither set when it was identified.
            EXPECT_EQ(f.s().peers.at(peer(1)).direction, PeerDirection::Inbound);
        }
    }
}

TEST(State, PrioritisationEqualScoresTakeTheFirstMetAndZeroLimitNeverPromotes) {
    disc::DiscoveryConfig config;
    config.num_inbound_peers = 2;
    const auto named = addr("/ip4/10.0.0.1/tcp/1/p2p/" + peer(1).to_base58());
    Fixture f({named}, config);
    for (std::uint8_t i = 10; i < 12; ++i) {
        f.identify(peer(i), i, "/ip4/10.0.1.1/tcp/1", "moniker=in");
        f.s().discovery.inbound_peers.insert(peer(i));
    }
    // The set's iteration order is not fixed by the test, so the expected victim is read from the
    // set itself, before the promotion alters it. Both peers score 4, and a tie goes to the one
    // met first.
    const auto first_met = *f.s().discovery.inbound_peers.begin();
    f.identify(peer(1), 1, "/ip4/10.0.0.1/tcp/1", "moniker=one");
    EXPECT_EQ(f.s().try_prioritize_peer(peer(1)), first_met);

    // With a limit of 0 there is neither a free place nor anyone to evict. The peer must not slip
    // in, and the refusal leaves no log line.
    config.num_inbound_peers = 0;
    Fixture g({named}, config);
    g.identify(peer(1), 1, "/ip4/10.0.0.1/tcp/1", "moniker=one");
    Capture capture;
    EXPECT_EQ(g.s().try_prioritize_peer(peer(1)), std::nullopt);
    EXPECT_FALSE(g.s().discovery.inbound_peers.contains(peer(1)));
    EXPECT_TRUE(capture.messages().empty());

    // A full node, an unknown peer and a peer already inbound: nothing.
    g.identify(peer(2), 2, "/ip4/10.0.0.2/tcp/2", "moniker=two");
    // Peer 2 has a record but is a plain full node, and peer 3 has no record. Both end before any
    // place is considered.
    EXPECT_EQ(g.s().try_prioritize_peer(peer(2)), std::nullopt);
    EXPECT_EQ(g.s().try_prioritize_peer(peer(3)), std::nullopt);
    EXPECT_TRUE(capture.messages().empty());
}

// Covers the score calls with no gossipsub, with scoring off and with scoring on. The captures sit
// in separate scopes so that each sees its own lines only.
TEST(Scores, GossipSubOperations) {
    FakeGossipSub gs;
    const auto p = peer(1);
    {
        Capture capture;
        set_peer_score(nullptr, p, 200.0);
        set_default_peer_score(nullptr, p);
        EXPECT_TRUE(capture.messages().empty());
    }
    {
        Capture capture;  // scoring off: nothing from set_peer_score, the TRACE line still
        set_peer_score(&gs, p, 200.0);
        set_default_peer_score(&gs, p);
        EXPECT_EQ(capture.messages(),
                  std::vector<std::string>{"Set default application score 0 for peer " + p.to_base58() + " before Identify"});
    }
    gs.scoring = true;
    gs.stats.insert(p);
    Capture capture;
    // Each change is logged with the same wording, also when the score goes down, and the number
    // is printed in its shortest form: 4 but 4.5.
    for (double s : {200.0, 100.0, 4.0, 4.5}) set_peer_score(&gs, p, s);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"Upgraded application score to 200 for peer " + p.to_base58(),
                                        "Upgraded application score to 100 for peer " + p.to_base58(),
                                        "Upgraded application score to 4 for peer " + p.to_base58(),
                                        "Upgraded application score to 4.5 for peer " + p.to_base58()}));
}

// Peer 1 is identified but a plain full node, and so is left out. Both refusals are silent and
// leave gossipsub untouched.
TEST(Scores, OnlyPersistentPeersBecomeExplicit) {
    Fixture f;
    FakeGossipSub gs;
    f.identify(peer(1), 1, "/ip4/10.0.0.1/tcp/1", "moniker=one");
    Capture capture;
    add_explicit_peer_to_gossipsub(&gs, f.s(), peer(1));
    add_explicit_peer_to_gossipsub(&gs, f.s(), peer(2));  // no record
    EXPECT_TRUE(gs.explicit_peers.empty());
    EXPECT_TRUE(capture.messages().empty());
}

}  // namespace
