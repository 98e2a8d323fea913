/*
 * Pins the configuration defaults, the enum numbering and the exact debug text, so that a change
 * to one of them shows up as a failing test. Most checks are table driven: a local struct
 * describes a row, the table is filled from a default-constructed config, and a loop compares
 * actual with expected. The tests share no state and can run in any order. The debug test compares
 * whole strings, so adding, renaming or reordering a printed field means editing its expected text
 * as well.
 */
#include "tessaril/config/config.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qor_rarodadezuva_config;

TEST(ProtocolNames, DefaultsAndLengths) {
    const ProtocolNames names;
    struct Case {
        const char* field;
        // A reference, so the row reads the member of names directly; names is declared first and
        // outlives the table.
        const std::string& value;
        const char* text;
        std::size_t length;
    };
    const Case cases[] = {
        {"consensus", names.consensus, "/rarodadezuva-core-consensus/v1beta1", 36},
        {"discovery_kad", names.discovery_kad, "/rarodadezuva-discovery/kad/v1beta1", 35},
        {"discovery_reqres", names.discovery_reqres, "/rarodadezuva-discovery/reqres/v1beta1", 38},
        {"sync", names.sync, "/rarodadezuva-sync/v1beta1", 26},
        {"validator_proof", names.validator_proof, "/rarodadezuva-validator-proof/v1", 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // Compares characters, not pointers, because one side is a std::string. The separate
        // length check then catches a slip made in both the default and the expected literal,
        // unless it keeps the length: the sync name is 13 characters of prefix, 5 for -sync and 8
        // for the version, 26 in all.
        EXPECT_EQ(c.value, c.text);
        EXPECT_EQ(c.value.size(), c.length);
    }
}

TEST(P2pConfig, Defaults) {
    const P2pConfig p2p;
    EXPECT_TRUE(p2p.listen_addr.empty());
    EXPECT_TRUE(p2p.persistent_peers.empty());
    EXPECT_EQ(p2p.protocol_names, ProtocolNames{});
    EXPECT_FALSE(p2p.discovery_enabled);
    EXPECT_FALSE(p2p.persistent_peers_only);
    EXPECT_EQ(p2p.bootstrap_protocol, BootstrapProtocol::Kademlia);
    EXPECT_EQ(p2p.selector, Selector::Kademlia);
    // The parentheses around the Duration are needed: the preprocessor does not treat braces as
    // grouping, so the comma inside them would split the macro argument.
    EXPECT_EQ(p2p.ephemeral_connection_timeout, (Duration{60, 0}));

    struct Count {
        const char* field;
        // A 64-bit type wide enough for the different count fields, so that they fit into one
        // table without narrowing.
        std::uint64_t value;
        std::uint64_t expected;
    };
    const Count counts[] = {
        {"target_outbound_peers", p2p.target_outbound_peers, 50},
        {"max_inbound_peers", p2p.max_inbound_peers, 50},
        {"max_connections_per_ip", p2p.max_connections_per_ip, 50},
        {"max_connections_per_peer", p2p.max_connections_per_peer, 5},
        {"dial_max_retries", p2p.dial_max_retries, 5},
        {"peers_request_max_retries", p2p.peers_request_max_retries, 5},
        {"connect_request_max_retries", p2p.connect_request_max_retries, 3},
        {"max_peer_records", p2p.max_peer_records, 100},
        {"pubsub_max_size", p2p.pubsub_max_size, 4'194'304},
        {"rpc_max_size", p2p.rpc_max_size, 10'485'760},
        // The connection caps the network derives: four times each limit.
        {"outgoing connection cap", 4 * p2p.target_outbound_peers, 200},
        {"incoming connection cap", 4 * p2p.max_inbound_peers, 200},
        {"established per peer cap", 4 * p2p.max_connections_per_peer, 20},
    };
    for (const auto& c : counts) {
        // Adds the field name to a failure message; without it a failing row would show just two
        // numbers and the shared line of the loop.
        SCOPED_TRACE(c.field);
        EXPECT_EQ(c.value, c.expected);
    }

    // ASSERT and not EXPECT, because the next line dereferences the settings pointer, which is
    // null for broadcast. A wrong default must end the test here instead of crashing it.
    ASSERT_TRUE(p2p.pubsub_protocol.is_gossipsub());
    const GossipSubSettings& gs = *p2p.pubsub_protocol.gossipsub_settings();
    EXPECT_EQ(gs.mesh_n, 6u);
    EXPECT_EQ(gs.mesh_n_high, 12u);
    EXPECT_EQ(gs.mesh_n_low, 4u);
    EXPECT_EQ(gs.mesh_outbound_min, 2u);
    EXPECT_FALSE(gs.enable_peer_scoring);
    EXPECT_FALSE(gs.enable_explicit_peering);
    EXPECT_TRUE(gs.enable_flood_publish);
}

TEST(ConsensusConfig, Defaults) {
    const ConsensusConfig c;
    EXPECT_EQ(c.p2p, P2pConfig{});
    EXPECT_EQ(c.wal_replay_delay, Duration::from_secs(5));
    EXPECT_EQ(c.input_queue_capacity, 10u);
    EXPECT_EQ(c.input_queue_per_height_capacity, 500u);
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.value_payload, ValuePayload::BlockPartsOnly);
}

// Later layers carry these enums as numbers: the first variant is 0.
TEST(ConfigEnums, OrderAndNames) {
    struct Case {
        int ordinal;
        int expected;
        std::string_view name;
        std::string_view expected_name;
    };
    // The enum rows pair a number with a name. The last two rows are there for the number: they
    // pin the position of each alternative inside the PubSubProtocol variant, gossipsub at 0 and
    // broadcast at 1, so swapping the alternatives fails here.
    const Case cases[] = {
        {int(BootstrapProtocol::Kademlia), 0, variant_name(BootstrapProtocol::Kademlia), "Kademlia"},
        {int(BootstrapProtocol::Full), 1, variant_name(BootstrapProtocol::Full), "Full"},
        {int(Selector::Kademlia), 0, variant_name(Selector::Kademlia), "Kademlia"},
        {int(Selector::Random), 1, variant_name(Selector::Random), "Random"},
        {int(ValuePayload::BlockPartsOnly), 0, variant_name(ValuePayload::BlockPartsOnly), "BlockPartsOnly"},
        {int(ValuePayload::ProposalMessageOnly), 1, variant_name(ValuePayload::ProposalMessageOnly),
         "ProposalMessageOnly"},
        {int(ValuePayload::ProposalAndBlockParts), 2, variant_name(ValuePayload::ProposalAndBlockParts),
         "ProposalAndBlockParts"},
        {int(PubSubProtocol::gossipsub().value.index()), 0, "", ""},
        {int(PubSubProtocol::broadcast().value.index()), 1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_name);
        EXPECT_EQ(c.ordinal, c.expected);
        EXPECT_EQ(c.name, c.expected_name);
    }
}

TEST(PubSubProtocol, BroadcastCarriesNoSettings) {
    const auto b = PubSubProtocol::broadcast();
    EXPECT_TRUE(b.is_broadcast());
    EXPECT_EQ(b.gossipsub_settings(), nullptr);
    // A default-constructed PubSubProtocol is gossipsub with default settings, as the last check
    // of this test confirms, so broadcast must differ from it.
    EXPECT_NE(b, PubSubProtocol{});
    GossipSubSettings custom;
    // Moves one setting away from its default of 6. Both sides are then gossipsub, so the
    // inequality below shows that comparison looks into the settings and not just at which variant
    // is held.
    custom.mesh_n = 8;
    EXPECT_NE(PubSubProtocol::gossipsub(custom), PubSubProtocol{});
    EXPECT_EQ(PubSubProtocol::gossipsub(), PubSubProtocol{});
}

TEST(ConfigDebug, Forms) {
    P2pConfig p2p;
    p2p.listen_addr = tessaril::libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/27000").value();
    p2p.persistent_peers = {tessaril::libp2p::Multiaddr::parse("/ip4/10.0.0.2/tcp/27000").value(),
                            tessaril::libp2p::Multiaddr::parse("/dns4/node-3/tcp/27000").value()};
    // Replaces the gossipsub default so that the nested text shows the short Broadcast form; the
    // long gossipsub form has a row of its own in the table.
    p2p.pubsub_protocol = PubSubProtocol::broadcast();
    ConsensusConfig c;
    c.p2p = p2p;
    c.value_payload = ValuePayload::ProposalAndBlockParts;
    // Not a whole number of seconds on purpose of the expected text: 1500 ms must print as 1.5s,
    // while the untouched 60-second timeout prints as 60s.
    c.wal_replay_delay = Duration::from_millis(1500);

    struct Case {
        // Owns the text, since debug_string returns a temporary that would be gone by the time the
        // loop runs.
        std::string actual;
        const char* expected;
    };
    const Case cases[] = {
        {debug_string(ProtocolNames{}),
         "ProtocolNames { consensus: \"/rarodadezuva-core-consensus/v1beta1\", discovery_kad: "
         "\"/rarodadezuva-discovery/kad/v1beta1\", discovery_reqres: \"/rarodadezuva-discovery/reqres/v1beta1\", "
         "sync: \"/rarodadezuva-sync/v1beta1\", validator_proof: \"/rarodadezuva-validator-proof/v1\" }"},
        {debug_string(PubSubProtocol{}),
         "GossipSub(GossipSubSettings { mesh_n: 6, mesh_n_high: 12, mesh_n_low: 4, mesh_outbound_min: 2, "
         "enable_peer_scoring: false, enable_explicit_peering: false, enable_flood_publish: true })"},
        {debug_string(PubSubProtocol::broadcast()), "Broadcast"},
        {debug_string(tessaril::libp2p::Multiaddr{}), "\"\""},
        {debug_string(c),
         "ConsensusConfig { p2p: P2pConfig { listen_addr: \"/ip4/127.0.0.1/tcp/27000\", persistent_peers: "
         "[\"/ip4/10.0.0.2/tcp/27000\", \"/dns4/node-3/tcp/27000\"], protocol_names: ProtocolNames { consensus: "
         "\"/rarodadezuva-core-consensus/v1beta1\", discovery_kad: \"/rarodadezuva-discovery/kad/v1beta1\", "
         "discovery_reqres: \"/rarodadezuva-discovery/reqres/v1beta1\", sync: \"/rarodadezuva-sync/v1beta1\", "
         "validator_proof: \"/rarodadezuva-validator-proof/v1\" }, discovery_enabled: false, "
         "persistent_peers_only: false, bootstrap_protocol: Kademlia, selector: Kademlia, "
         "ephemeral_connection_timeout: 60s, target_outbound_peers: 50, max_inbound_peers: 50, "
         "max_connections_per_ip: 50, max_connections_per_peer: 5, dial_max_retries: 5, "
         "peers_request_max_retries: 5, connect_request_max_retries: 3, max_peer_records: 100, "
         "pubsub_protocol: Broadcast, pubsub_max_size: 4194304, rpc_max_size: 10485760 }, "
         "wal_replay_delay: 1.5s, input_queue_capacity: 10, input_queue_per_height_capacity: 500, "
         "enabled: true, value_payload: ProposalAndBlockParts }"},
    };
    // The loop's c hides the ConsensusConfig c above; that config was already turned into text
    // when the table was built.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
