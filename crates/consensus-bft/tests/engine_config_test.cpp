// The engine settings derived from the `bft` table, and their mapping onto
// the network task's configuration.

#include "tessaril/consensus_bft/engine_config.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tessaril_bft::node;
using namespace std::chrono_literals;

cfg::Multiaddr addr(std::string_view text) { return *cfg::Multiaddr::parse(text); }

TEST(EngineConfigFromBft, DefaultsAndWhatTheTableSets) {
    auto e = EngineConfig::from_bft(BftConfig{}, "");
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->moniker, "") << "an empty moniker stays empty";
    // Starts from the default ConsensusConfig, so the comparison below also demands that every
    // setting other than these three keeps its default.
    cfg::ConsensusConfig expected;
    expected.p2p.listen_addr = addr("/ip4/0.0.0.0/tcp/27000");
    expected.input_queue_capacity = 100;
    expected.value_payload = cfg::ValuePayload::ProposalAndBlockParts;
    EXPECT_EQ(e->consensus, expected);
    // expected takes its remaining fields from the defaults, so a default that moved could move on
    // both sides and pass; these literals catch that.
    EXPECT_EQ(e->consensus.wal_replay_delay, qor_rarodadezuva_core_types::Duration::from_secs(5));
    EXPECT_EQ(e->consensus.input_queue_per_height_capacity, 500u);
    EXPECT_TRUE(e->consensus.enabled);
    EXPECT_EQ(static_cast<int>(e->consensus.value_payload), 2);
    const ValueSyncConfig vs = e->value_sync;
    EXPECT_TRUE(vs.enabled);
    EXPECT_EQ(vs.status_update_interval, 10s);
    EXPECT_EQ(vs.request_timeout, 10s);
    EXPECT_EQ(vs.inactive_threshold, 60s);
    EXPECT_EQ(vs.max_request_size, 1'048'576u);
    EXPECT_EQ(vs.max_response_size, 10'485'760u);
    EXPECT_EQ(vs.parallel_requests, 5u);
    EXPECT_EQ(vs.batch_size, 5u);

    // Changes settings that must not reach the engine together with two that must, the peers and
    // the moniker.
    BftConfig other;
    other.max_idle_secs = 1;
    other.key_file = "/k";
    other.validator = false;
    other.finalize_wait_ms = 0;
    other.persistent_peers = {"/ip4/10.0.0.1/tcp/27000", "/dns/node.example/tcp/27001"};
    auto o = EngineConfig::from_bft(other, "node-1");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->moniker, "node-1");
    EXPECT_EQ(o->consensus.p2p.persistent_peers,
              (std::vector<cfg::Multiaddr>{addr("/ip4/10.0.0.1/tcp/27000"), addr("/dns/node.example/tcp/27001")}));
    // Resets the only two parts that are meant to differ, so the comparison covers everything else
    // in both configs.
    o->consensus.p2p.persistent_peers.clear();
    o->moniker.clear();
    EXPECT_EQ(*o, *e) << "idle pacing, key file, signing and the finalization wait do not reach the engine";
}

TEST(EngineConfigFromBft, TheFirstBadAddressIsTheError) {
    struct Case {
        std::string listen;
        std::vector<std::string> peers;
        std::string error_prefix;
    };
    // In the second case the first peer is good and two bad ones follow; the error names nonsense,
    // the earlier of the two.
    const std::vector<Case> cases = {
        {"ip4/0.0.0.0", {}, "bft.listen_addr ip4/0.0.0.0: "},
        {"/ip4/0.0.0.0/tcp/27000", {"/ip4/1.2.3.4/tcp/1", "nonsense", "/also/bad"}, "bft peer nonsense: "},
    };
    for (const auto& c : cases) {
        BftConfig b;
        b.listen_addr = c.listen;
        b.persistent_peers = c.peers;
        auto e = EngineConfig::from_bft(b, "m");
        ASSERT_FALSE(e) << c.listen;
        const std::string bad = c.peers.empty() ? c.listen : "nonsense";
        // The tail is taken from the parser itself, so the test fixes the prefix and not the
        // parser's wording.
        EXPECT_EQ(e.error().message(), c.error_prefix + cfg::Multiaddr::parse(bad).error().message());
    }
    BftConfig udp;
    udp.listen_addr = "/ip4/0.0.0.0/udp/27000";
    EXPECT_TRUE(EngineConfig::from_bft(udp, "m")) << "parses; the transport is checked later";
}

TEST(MakeNetworkConfig, TransportFromTheListenAddress) {
    struct Case {
        std::string listen;
        std::optional<net::TransportProtocol> transport;
    };
    // Plain udp has neither tcp nor quic-v1 and so gives no transport, which is an error and not a
    // fallback.
    for (const Case& c : {Case{"/ip4/0.0.0.0/tcp/27000", net::TransportProtocol::Tcp},
                          Case{"/ip4/0.0.0.0/udp/27000/quic-v1", net::TransportProtocol::Quic},
                          Case{"/ip4/0.0.0.0/udp/27000", std::nullopt}}) {
        cfg::ConsensusConfig cc;
        cc.p2p.listen_addr = addr(c.listen);
        auto n = make_network_config(cc, ValueSyncConfig{});
        // Compares success with expectation first, so that each branch below may read the value or
        // the error.
        ASSERT_EQ(n.has_value(), c.transport.has_value()) << c.listen;
        if (n) {
            EXPECT_EQ(n->transport, *c.transport);
        } else {
            EXPECT_EQ(n.error().message(), "No valid transport protocol found in listen address: " + c.listen);
        }
    }
}

TEST(MakeNetworkConfig, EverySettingCarriedOver) {
    cfg::ConsensusConfig cc;
    cc.enabled = false;
    // A reference into cc, so writes through p, the later switch to broadcast included, reach
    // make_network_config.
    auto& p = cc.p2p;
    p.listen_addr = addr("/ip4/127.0.0.1/tcp/9");
    p.persistent_peers = {addr("/ip4/10.0.0.2/tcp/27000")};
    p.protocol_names.sync = "/other-sync/v1";
    p.discovery_enabled = true;
    p.persistent_peers_only = true;
    p.bootstrap_protocol = cfg::BootstrapProtocol::Full;
    p.selector = cfg::Selector::Random;
    p.ephemeral_connection_timeout = qor_rarodadezuva_core_types::Duration::from_millis(1500);
    // The counts run from 7 to 14 without a repeat, so two settings swapped in the mapping would
    // show.
    p.target_outbound_peers = 7;
    p.max_inbound_peers = 8;
    p.max_connections_per_ip = 9;
    p.max_connections_per_peer = 10;
    p.dial_max_retries = 11;
    p.peers_request_max_retries = 12;
    p.connect_request_max_retries = 13;
    p.max_peer_records = 14;
    p.pubsub_max_size = 1000;
    p.rpc_max_size = 2000;
    // All seven values differ from the gossipsub defaults spelled out at the end of this test, so
    // a setting left behind would show.
    p.pubsub_protocol = cfg::PubSubProtocol::gossipsub({8, 16, 5, 3, true, true, false});
    ValueSyncConfig vs;
    vs.enabled = false;
    auto n = make_network_config(cc, vs);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->listen_addr, p.listen_addr);
    EXPECT_EQ(n->persistent_peers, p.persistent_peers);
    EXPECT_EQ(n->protocol_names, p.protocol_names);
    // Field names differ on this side: target_outbound_peers becomes num_outbound_peers and the
    // max_retries settings become max_trials. The numbers are copied as they are, so 11 retries
    // arrive as 11 trials, not 12.
    qor_rarodadezuva_discovery::DiscoveryConfig d;
    d.enabled = true;
    d.persistent_peers_only = true;
    d.bootstrap_protocol = cfg::BootstrapProtocol::Full;
    d.selector = cfg::Selector::Random;
    d.num_outbound_peers = 7;
    d.num_inbound_peers = 8;
    d.max_connections_per_ip = 9;
    d.max_connections_per_peer = 10;
    d.ephemeral_connection_timeout = 1500ms;
    d.dial_max_trials = 11;
    d.peers_request_max_trials = 12;
    d.connect_request_max_trials = 13;
    d.max_peer_records = 14;
    EXPECT_EQ(n->discovery, d);
    // Neither this timeout nor the channel names below are set in the test, so they are pinned as
    // what a caller gets without asking.
    EXPECT_EQ(n->idle_connection_timeout, 900s);
    EXPECT_EQ(n->gossipsub, (net::GossipSubConfig{8, 16, 5, 3, true, true, false}));
    EXPECT_EQ(n->pubsub_protocol, net::PubSubProtocol::GossipSub);
    EXPECT_EQ(n->channel_names, (net::ChannelNames{"/consensus", "/proposal_parts", "/sync", "/liveness"}));
    EXPECT_EQ(n->pubsub_max_message_size, 1000u);
    EXPECT_EQ(n->sync_max_response_size, 2000u);
    EXPECT_TRUE(n->persistent_peers_only);
    // The two enabled flags come from different inputs, this one from cc and the next from vs.
    EXPECT_FALSE(n->consensus_enabled);
    EXPECT_FALSE(n->sync_enabled);

    p.pubsub_protocol = cfg::PubSubProtocol::broadcast();
    auto b = make_network_config(cc, vs);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pubsub_protocol, net::PubSubProtocol::Broadcast);
    EXPECT_EQ(b->gossipsub, net::GossipSubConfig{}) << "broadcast still carries complete gossipsub settings";
    // The literal repeats the comparison above with fixed numbers, so a changed default is
    // noticed.
    EXPECT_EQ(b->gossipsub, (net::GossipSubConfig{6, 12, 4, 2, false, false, true}));
}

}  // namespace
