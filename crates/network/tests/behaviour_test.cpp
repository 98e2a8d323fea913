/*
 * Checks the network behaviour from its settings up to the assembled composition. Message ids are
 * compared with a hash over separately built input, and derived settings with literal values. The
 * construction tests edit a default Config, build the members with a fresh metrics registry, and
 * compare the members, sub-registries and log messages, or the error. assemble then takes the
 * members over, and the last test reaches the composed discovery member through DiscoveryClient.
 */
#include "tessaril/network/behaviour.hpp"

#include <gtest/gtest.h>

#include "tessaril/hashes/seahash.hpp"
#include "test_support.hpp"

namespace {

using namespace qor_rarodadezuva_network;
using namespace qor_rarodadezuva_network::behaviour;
namespace lp = tessaril::libp2p;
namespace m = tessaril::metrics;
using tessaril::Bytes;

// Appends v as eight bytes, lowest first, whatever the host's byte order: 250 becomes fa followed
// by seven zero bytes.
void le(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The fed bytes written out by hand, hashed in one piece.
std::uint64_t expected(const GossipMessage& msg) {
    // Optional fields start with a word of 1 or 0, so a missing value and a present one give
    // different input. A message with nothing set comes to 25 bytes: three zero words for source,
    // data length and sequence number, then the closing ff.
    Bytes b;
    if (msg.source) {
        le(b, 1);
        le(b, msg.source->multihash().code);
        le(b, msg.source->multihash().size);
        const auto d = msg.source->multihash().digest_bytes();
        b.insert(b.end(), d.begin(), d.end());
    } else {
        le(b, 0);
    }
    // Without the length in front, bytes could move between data and the fields behind it and
    // still give the same input.
    le(b, msg.data.size());
    b.insert(b.end(), msg.data.begin(), msg.data.end());
    if (msg.sequence_number) {
        le(b, 1);
        le(b, *msg.sequence_number);
    } else {
        le(b, 0);
    }
    b.insert(b.end(), msg.topic.begin(), msg.topic.end());
    // The topic is closed by a marker instead of being preceded by a length; ff doesn't occur in
    // UTF-8 text, so it can't be mistaken for part of the name.
    b.push_back(0xff);
    return tessaril::hashes::seahash(b);
}

// Takes the first byte as the highest: six zero bytes followed by 01 02 give 258. An id written in
// the other byte order would fail the comparison.
std::uint64_t big_endian(const std::array<std::uint8_t, 8>& id) {
    std::uint64_t v = 0;
    for (auto x : id) v = (v << 8) | x;
    return v;
}

TEST(MessageId, LayoutAndDistinctness) {
    const Bytes vote(250, 0x11);
    const auto source = nettest::peer(1);
    // The second row is the reference. Each row after it changes one field: another sequence
    // number, another topic, no source, no sequence number.
    const GossipMessage cases[] = {
        {std::nullopt, {}, std::nullopt, ""},
        {source, vote, 7, "/consensus"},
        {source, vote, 8, "/consensus"},
        {source, vote, 7, "/liveness"},
        {std::nullopt, vote, 7, "/consensus"},
        {source, vote, std::nullopt, "/consensus"},
    };
    std::set<std::uint64_t> ids;
    for (const auto& c : cases) {
        const auto id = message_id(c);
        EXPECT_EQ(big_endian(id), expected(c));
        ids.insert(big_endian(id));
    }
    EXPECT_EQ(ids.size(), std::size(cases));  // sequence number, topic and source all count
}

// Compares with literals, so a changed default shows up here even if the code stays consistent
// with itself.
TEST(BehaviourSettings, GossipSubScoreAndLimits) {
    Config config;
    const auto g = gossipsub_config(config);
    EXPECT_EQ(g.mesh_n, 6u);
    EXPECT_EQ(g.mesh_n_low, 4u);
    EXPECT_EQ(g.mesh_n_high, 12u);
    EXPECT_EQ(g.mesh_outbound_min, 2u);
    // 4 * 1024 * 1024 bytes; the sync response limit further down is 10 * 1024 * 1024.
    EXPECT_EQ(g.max_transmit_size, 4194304u);
    EXPECT_TRUE(g.flood_publish);
    EXPECT_EQ(g.history_length, 5u);
    EXPECT_EQ(g.history_gossip, 3u);
    EXPECT_EQ(g.opportunistic_graft_ticks, 3u);
    EXPECT_EQ(g.opportunistic_graft_peers, 2u);
    const auto p = score_params();
    EXPECT_EQ(p.app_specific_weight, 100.0);
    EXPECT_EQ(p.retain_score, std::chrono::seconds(3600));
    const auto t = score_thresholds();
    EXPECT_EQ(t.gossip, -500.0);
    EXPECT_EQ(t.opportunistic_graft, 100000.0);
    const auto l = connection_limits(config);
    EXPECT_EQ(l.max_pending_incoming, 200u);
    EXPECT_EQ(l.max_established_outgoing, 200u);
    EXPECT_EQ(l.max_established_per_peer, 20u);
    const auto i = identify_config(config, "alpha");
    EXPECT_EQ(i.protocol_version, "/rarodadezuva-core-consensus/v1beta1");
    EXPECT_EQ(i.agent_version, "moniker=alpha");
    EXPECT_EQ(ping_config().interval, std::chrono::seconds(5));
    EXPECT_EQ(sync_config(config).max_response_size, 10485760u);

    // A validator's application score reaches gossipsub's total as 20000.
    lp::gossipsub::PeerScore score(p);
    const auto peer = nettest::peer(1);
    score.connection_opened(peer, "127.0.0.1");
    // The weight of 100 does the scaling, so 4 gives 400. Each round replaces the score before it;
    // if they added up, the second would read 30000 instead of 10000.
    for (auto [app, total] : {std::pair{200.0, 20000.0}, {100.0, 10000.0}, {4.0, 400.0}}) {
        ASSERT_TRUE(score.set_application_score(peer, app));
        EXPECT_EQ(score.score(peer), total);
    }
}

// Keeps the registry's own order, so the comparisons below also check the order in which the
// children are listed.
std::vector<std::string> child_prefixes(const m::Registry& r) {
    std::vector<std::string> out;
    for (const auto& c : r.children()) out.push_back(c.prefix);
    return out;
}

TEST(BehaviourConstruction, MembersBySettings) {
    struct Case {
        const char* name;
        std::function<void(Config&)> edit;
        bool gossipsub, broadcast, sync, proof;
        std::vector<std::string> registries;
        // The exact list for one log target: an extra message fails the case just as a missing one
        // does.
        std::vector<std::string> logged;
    };
    // Turning consensus off removes gossipsub and the proof member but leaves broadcast for sync;
    // with both off, none of the four is built. The last row is the edge of the mesh rule: twice
    // an outbound minimum of 3 is 6, which doesn't exceed the degree of 6.
    const Case cases[] = {
        {"this system's configuration", [](Config&) {}, true, true, true, true, {"gossipsub", "broadcast"},
         {"Peer scoring is disabled for GossipSub"}},
        {"scoring on", [](Config& c) { c.gossipsub.enable_peer_scoring = true; }, true, true, true, true,
         {"gossipsub", "broadcast"}, {"Enabling peer scoring for GossipSub"}},
        {"broadcast without sync",
         [](Config& c) {
             c.pubsub_protocol = PubSubProtocol::Broadcast;
             c.sync_enabled = false;
         },
         false, true, false, true, {"broadcast"}, {}},
        {"consensus off, sync on", [](Config& c) { c.consensus_enabled = false; }, false, true, true, false,
         {"broadcast"}, {}},
        {"both off",
         [](Config& c) {
             c.consensus_enabled = false;
             c.sync_enabled = false;
         },
         false, false, false, false, {}, {}},
        {"mesh 6/12/4/3", [](Config& c) { c.gossipsub.mesh_outbound_min = 3; }, true, true, true, true,
         {"gossipsub", "broadcast"}, {"Peer scoring is disabled for GossipSub"}},
    };
    // Declared outside the loop so that it outlives the members built on its handle.
    tessaril::runtime::Runtime rt({.worker_threads = 1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        c.edit(config);
        m::Registry registry;
        // Has to exist before the members are built, since the messages compared below are logged
        // during construction.
        nettest::Capture capture;
        auto members = new_with_metrics(config, lp::Keypair::ed25519_from_secret(std::array<std::uint8_t, 32>{}),
                                        "alpha", registry, rt.handle());
        ASSERT_TRUE(members) << members.error().message();
        // The checks on the separate members come before assemble, which receives them by move.
        EXPECT_EQ(members->gossipsub.has_value(), c.gossipsub);
        EXPECT_EQ(members->broadcast.has_value(), c.broadcast);
        EXPECT_EQ(members->sync.has_value(), c.sync);
        EXPECT_EQ(members->validator_proof.has_value(), c.proof);
        EXPECT_EQ(child_prefixes(registry), c.registries);
        EXPECT_EQ(capture.messages("qor_rarodadezuva_network::behaviour"), c.logged);
        if (members->gossipsub) {
            EXPECT_EQ(members->gossipsub->scoring.has_value(), config.gossipsub.enable_peer_scoring);
        }
        // The composition holds exactly the members built, the pub/sub ones as the stack's behaviours.
        auto composed = assemble(std::move(*members));
        ASSERT_TRUE(composed) << composed.error().message();
        const auto pubsub = pubsub_members(*composed);
        EXPECT_EQ(pubsub.gossipsub != nullptr, c.gossipsub);
        EXPECT_EQ(pubsub.broadcast != nullptr, c.broadcast);
        EXPECT_EQ(composed->get<SYNC>() != nullptr, c.sync);
        EXPECT_EQ(composed->get<VALIDATOR_PROOF>() != nullptr, c.proof);
        EXPECT_EQ(child_prefixes(registry), c.registries);  // the members made no sub-registry of their own
    }
}

TEST(BehaviourConstruction, Refusals) {
    struct Case {
        const char* name;
        std::function<void(Config&)> edit;
        std::string error;
        // What a refused construction leaves in the registry, which shows how far it got before
        // the error.
        std::vector<std::string> registries;
    };
    // The consensus name and the mesh are refused before a sub-registry exists, the channel name
    // after gossipsub's, and the proof, sync and discovery names after both. The mesh row doubles
    // 4 to 8, above the degree of 6; the channel row is a slash plus 64 letters, 65 bytes against
    // a limit of 63.
    const Case cases[] = {
        {"consensus protocol without a slash", [](Config& c) { c.protocol_names.consensus = "core/1"; },
         "invalid protocol: string does not start with a forward slash", {}},
        {"mesh 6/12/4/4", [](Config& c) { c.gossipsub.mesh_outbound_min = 4; },
         "twice the outbound minimum 4 exceeds the mesh degree 6", {}},
        {"validator-proof protocol without a slash", [](Config& c) { c.protocol_names.validator_proof = "vp"; },
         "invalid protocol: string does not start with a forward slash", {"gossipsub", "broadcast"}},
        {"sync protocol without a slash", [](Config& c) { c.protocol_names.sync = "sync"; },
         "invalid protocol: string does not start with a forward slash", {"gossipsub", "broadcast"}},
        {"a channel name too long for broadcast", [](Config& c) { c.channel_names.sync = "/" + std::string(64, 's'); },
         "channel Sync: topic name of 65 bytes is longer than 63 bytes", {"gossipsub"}},
        {"discovery's Kademlia protocol without a slash",
         [](Config& c) {
             c.discovery.enabled = true;
             c.protocol_names.discovery_kad = "kad";
             // Both discovery names are invalid here and a single error still comes back; the next
             // case breaks this name alone.
             c.protocol_names.discovery_reqres = "also wrong";
         },
         "invalid protocol: string does not start with a forward slash", {"gossipsub", "broadcast"}},
        {"discovery's request-response protocol without a slash",
         [](Config& c) {
             c.discovery.enabled = true;
             c.protocol_names.discovery_reqres = "reqres";
         },
         "invalid protocol: string does not start with a forward slash", {"gossipsub", "broadcast"}},
    };
    tessaril::runtime::Runtime rt({.worker_threads = 1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        c.edit(config);
        m::Registry registry;
        auto members = new_with_metrics(config, lp::Keypair::ed25519_from_secret(std::array<std::uint8_t, 32>{}),
                                        "alpha", registry, rt.handle());
        ASSERT_FALSE(members);
        EXPECT_EQ(members.error().message(), c.error);
        EXPECT_EQ(child_prefixes(registry), c.registries);
    }
}

}  // namespace

namespace {

// With the switch off, the bootstrap protocol is set but has no effect. With it on, the member
// exists for both protocols, while its Kademlia part is there for the Kademlia protocol and null
// for the full bootstrap.
TEST(BehaviourConstruction, DiscoveryMemberOnlyWithTheSwitchOn) {
    struct Case {
        const char* name;
        bool enabled;
        qor_rarodadezuva_config::BootstrapProtocol protocol;
        bool member, kademlia;
    };
    using P = qor_rarodadezuva_config::BootstrapProtocol;
    const Case cases[] = {
        {"off", false, P::Kademlia, false, false},
        {"on with Kademlia", true, P::Kademlia, true, true},
        {"on with the full bootstrap", true, P::Full, true, false},
    };
    tessaril::runtime::Runtime rt({.worker_threads = 1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.discovery.enabled = c.enabled;
        config.discovery.bootstrap_protocol = c.protocol;
        m::Registry registry;
        auto members = new_with_metrics(config, lp::Keypair::ed25519_from_secret(std::array<std::uint8_t, 32>{}),
                                        "alpha", registry, rt.handle());
        ASSERT_TRUE(members) << members.error().message();
        auto composed = assemble(std::move(*members));
        ASSERT_TRUE(composed);
        auto* d = composed->get<DISCOVERY>();
        ASSERT_EQ(d != nullptr, c.member);
        if (d) {
            EXPECT_EQ(d->kademlia() != nullptr, c.kademlia);
        }
        // The proof member doesn't depend on discovery and is there in all three cases.
        EXPECT_NE(composed->get<VALIDATOR_PROOF>(), nullptr);
    }
}

}  // namespace

#include "tessaril/network/discovery_client.hpp"

namespace {

// With discovery off, the client still answers each call, using a failure value: Failed for an
// added address, an empty bucket list, and 0 as the request id.
TEST(DiscoveryClientAdapter, ReachesTheDiscoveryMember) {
    namespace disc = qor_rarodadezuva_discovery;
    tessaril::runtime::Runtime rt({.worker_threads = 1});
    const auto other = lp::Keypair::ed25519_from_secret(std::array<std::uint8_t, 32>{9}).public_key().to_peer_id();
    const auto where = *lp::Multiaddr::parse("/ip4/10.0.0.9/tcp/27000");
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        Config config;
        config.discovery.enabled = enabled;
        m::Registry registry;
        auto members = new_with_metrics(config, lp::Keypair::ed25519_from_secret(std::array<std::uint8_t, 32>{}),
                                        "alpha", registry, rt.handle());
        ASSERT_TRUE(members);
        auto composed = assemble(std::move(*members));
        ASSERT_TRUE(composed);
        DiscoveryClient client(*composed);
        const auto added = client.add_address(other, where);
        EXPECT_EQ(added.outcome, enabled ? lp::kad::AddOutcome::Success : lp::kad::AddOutcome::Failed);
        const auto buckets = client.kbuckets();
        EXPECT_EQ(buckets.size(), enabled ? 1u : 0u);
        // The bucket list is empty in the other round, so reading its first element has to stay
        // behind this check.
        if (enabled) {
            EXPECT_EQ(buckets[0].peers, std::vector<lp::PeerId>{other});
        }
        EXPECT_EQ(client.send_request(other, disc::Request::connect()) != 0, enabled);
        // An answer without a live channel comes back.
        auto back = client.send_response(disc::ResponseChannel{other, 1, std::nullopt}, disc::Response::connect(true));
        ASSERT_FALSE(back);
        // The error is the response itself, so the caller gets it back intact, in the round with
        // the member and in the one without.
        EXPECT_EQ(back.error(), disc::Response::connect(true));
    }
}

}  // namespace
