/*
 * Checks the discovery state, its controller and its helpers without a swarm. The tests write
 * connections and roles straight into Discovery's maps, call one operation and compare the maps,
 * gauges or captured log messages. Peers come from small numbers, so a test can name the same peer
 * again wherever it needs it.
 */
#include "tessaril/discovery/discovery.hpp"

#include <gtest/gtest.h>

#include "tessaril/log.hpp"

namespace {

using namespace qor_rarodadezuva_discovery;
namespace lp = tessaril::libp2p;
namespace m = tessaril::metrics;
using tessaril::log::CaptureSubscriber;
using tessaril::log::ScopedSubscriber;

// The number is the first byte of the secret key, so equal numbers give equal peer ids and
// different ones different keys.
PeerId peer(std::uint8_t n) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = n;
    return lp::Keypair::ed25519_from_secret(secret).public_key().to_peer_id();
}

// Dereferences the parse result, so the text must be a valid multiaddr.
Multiaddr addr(const std::string& text) { return *Multiaddr::parse(text); }

// The registry comes before d because the initialiser of d registers its metrics there. The single
// bootstrap address is one that later tests add again and remove.
struct Fixture {
    m::Registry registry;
    Discovery d = *Discovery::make({}, {addr("/ip4/10.0.0.1/tcp/27000")}, registry);
};

// Keeps the text of each record in logging order and drops the level and target.
std::vector<std::string> messages(const CaptureSubscriber& c) {
    std::vector<std::string> out;
    for (const auto& r : c.records()) out.push_back(r.message);
    return out;
}

TEST(Discovery, DisabledRecordHoldsTheBootstrapNodesAndLogsOnlyItsState) {
    auto capture = std::make_shared<CaptureSubscriber>();
    // Must be in place before make, which logs the message checked below.
    ScopedSubscriber guard(capture);
    m::Registry registry;
    auto d = Discovery::make({}, {addr("/ip4/10.0.0.1/tcp/1"), addr("/ip4/10.0.0.2/tcp/2")}, registry);
    ASSERT_TRUE(d);
    // Comparing the whole list also shows that the two bootstrap nodes are taken in without a
    // message.
    EXPECT_EQ(messages(*capture), std::vector<std::string>{"Discovery is disabled"});
    EXPECT_EQ(d->state, DiscoveryState::idle());
    ASSERT_EQ(d->bootstrap_nodes.size(), 2u);
    // The address has no p2p part, so the entry has no peer id.
    EXPECT_FALSE(d->bootstrap_nodes[0].peer_id);
    EXPECT_EQ(d->bootstrap_nodes[1].addrs, std::vector<Multiaddr>{addr("/ip4/10.0.0.2/tcp/2")});
    // With discovery disabled there is no initial round to wait for, so it counts as finished from
    // the start.
    EXPECT_TRUE(d->metrics.initial_discovery_finished);
    EXPECT_EQ(d->selector_name(), "RandomSelector");
}

TEST(Discovery, BootstrapNodesAddedOnceAndRemovedFirstMatch) {
    // Built before the capture begins, so its own start message is not in the list compared below.
    Fixture f;
    auto capture = std::make_shared<CaptureSubscriber>();
    ScopedSubscriber guard(capture);
    const auto with_id = addr("/ip4/10.0.0.3/tcp/3/p2p/" + peer(3).to_base58());
    f.d.add_bootstrap_node(with_id);
    f.d.add_bootstrap_node(addr("/ip4/10.0.0.1/tcp/27000"));
    // Entry 1 is the node added first above. Its second address shows that the duplicate check
    // looks at all addresses of an entry, not just the first.
    f.d.bootstrap_nodes[1].addrs.push_back(addr("/ip4/10.0.0.9/tcp/9"));
    f.d.add_bootstrap_node(addr("/ip4/10.0.0.9/tcp/9"));  // the second address of an entry
    f.d.remove_bootstrap_node(addr("/ip4/10.0.0.7/tcp/7"));
    f.d.remove_bootstrap_node(addr("/ip4/10.0.0.1/tcp/27000"));
    // The fixture starts with one node, so the first add makes 2. The two duplicates and the
    // unknown removal leave that unchanged, and the last removal brings it to 1.
    EXPECT_EQ(messages(*capture),
              (std::vector<std::string>{"Added bootstrap node, total: 2",
                                        "Bootstrap node already exists: /ip4/10.0.0.1/tcp/27000",
                                        "Bootstrap node already exists: /ip4/10.0.0.9/tcp/9",
                                        "Bootstrap node not found for removal: /ip4/10.0.0.7/tcp/7",
                                        "Removed bootstrap node, remaining: 1"}));
    ASSERT_EQ(f.d.bootstrap_nodes.size(), 1u);
    // The node left over is the one added with a p2p part, whose id was taken from its address.
    EXPECT_EQ(f.d.bootstrap_nodes[0].peer_id, peer(3));
}

TEST(Discovery, EphemeralPeers) {
    Fixture f;
    // An ephemeral peer is one with a connection but no role, so of these three only the first
    // qualifies.
    f.d.active_connections[peer(1)] = {lp::ConnectionId{1}};
    f.d.active_connections[peer(2)] = {lp::ConnectionId{2}};
    f.d.active_connections[peer(3)] = {lp::ConnectionId{3}};
    // A pending outbound peer already counts as having a role.
    f.d.outbound_peers[peer(2)] = OutboundState::Pending;
    f.d.inbound_peers.insert(peer(3));
    f.d.inbound_peers.insert(peer(4));
    EXPECT_TRUE(f.d.is_ephemeral_peer(peer(1)));
    EXPECT_FALSE(f.d.is_ephemeral_peer(peer(2)));
    EXPECT_FALSE(f.d.is_ephemeral_peer(peer(3)));
    EXPECT_FALSE(f.d.is_ephemeral_peer(peer(4)));  // no connection
    EXPECT_FALSE(f.d.is_ephemeral_peer(peer(5)));
}

TEST(Discovery, UpdateDiscoveryMetricsCounts) {
    struct Conn {
        std::uint8_t peer;
        std::uint64_t id;
        std::optional<bool> inbound;  // none: no connection_info entry
    };
    struct Case {
        const char* name;
        std::vector<Conn> conns;
        std::vector<std::uint8_t> outbound, inbound;
        std::string line;
        std::array<std::int64_t, 8> gauges;  // active peers, conns, out peers, conns, in peers, conns, eph peers, conns
    };
    // In the expected gauges the ephemeral numbers are active minus outbound minus inbound, with
    // zero as the floor. The peer dialled both ways has 2 - 1 - 1 = 0 ephemeral connections while
    // it is itself 1 ephemeral peer, and the last case gives 0 where 0 - 2 - 1 would be negative.
    const Case cases[] = {
        {"nothing", {}, {}, {}, "Active connections: 0 (peers: 0), Outbound connections: 0 (peers: 0), Inbound connections: 0 (peers: 0)",
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"one ephemeral peer dialled both ways", {{1, 1, false}, {1, 2, true}}, {}, {},
         "Active connections: 2 (peers: 1), Outbound connections: 1 (peers: 0), Inbound connections: 1 (peers: 0)",
         {1, 2, 0, 1, 0, 1, 1, 0}},
        {"outbound and inbound at once counts outbound", {{1, 1, false}}, {1}, {1},
         "Active connections: 1 (peers: 1), Outbound connections: 1 (peers: 1), Inbound connections: 0 (peers: 0)",
         {1, 1, 1, 1, 0, 0, 0, 0}},
        {"connection without info", {{1, 1, std::nullopt}}, {}, {},
         "Active connections: 1 (peers: 1), Outbound connections: 0 (peers: 0), Inbound connections: 0 (peers: 0)",
         {1, 1, 0, 0, 0, 0, 1, 1}},
        {"classes beyond the active peers give no negative", {}, {1, 2}, {3},
         "Active connections: 0 (peers: 0), Outbound connections: 0 (peers: 2), Inbound connections: 0 (peers: 1)",
         {0, 0, 2, 0, 1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case keeps gauges and maps from carrying over.
        Fixture f;
        for (const auto& conn : c.conns) {
            // Connections of the same peer share one entry, which is how two connections come to
            // count as one peer.
            f.d.active_connections[peer(conn.peer)].push_back(lp::ConnectionId{conn.id});
            if (conn.inbound) f.d.connection_info[lp::ConnectionId{conn.id}] = {addr("/ip4/1.2.3.4/tcp/1"), *conn.inbound};
        }
        for (auto p : c.outbound) f.d.outbound_peers[peer(p)] = OutboundState::Confirmed;
        for (auto p : c.inbound) f.d.inbound_peers.insert(peer(p));
        auto capture = std::make_shared<CaptureSubscriber>();
        {
            // The inner block ends the capture right after the call, so the single record expected
            // below can only come from it.
            ScopedSubscriber guard(capture);
            f.d.update_discovery_metrics();
        }
        ASSERT_EQ(capture->records().size(), 1u);
        EXPECT_EQ(capture->records()[0].message, c.line);
        EXPECT_EQ(capture->records()[0].target, "qor_rarodadezuva_discovery::handlers::helpers");
        const auto& mt = f.d.metrics;
        // Must follow the order of Case::gauges, since the arrays are compared place by place.
        const std::array<std::int64_t, 8> got{mt.num_active_peers.get(),      mt.num_active_connections.get(),
                                              mt.num_outbound_peers.get(),    mt.num_outbound_connections.get(),
                                              mt.num_inbound_peers.get(),     mt.num_inbound_connections.get(),
                                              mt.num_ephemeral_peers.get(),   mt.num_ephemeral_connections.get()};
        EXPECT_EQ(got, c.gauges);
    }
}

TEST(Discovery, MetricsRegisteredInOrderAtZero) {
    m::SharedRegistry shared;
    shared.with_prefix("rarodadezuva_discovery", [](m::Registry& r) { (void)Metrics::make(r, true); });
    const auto text = shared.encode();
    // The names that end in _total are counters, which carry that suffix in the text output; the
    // num_ names are gauges.
    const std::vector<std::string> names{
        "total_discovered_total", "num_active_peers", "num_active_connections", "num_outbound_peers",
        "num_outbound_connections", "num_inbound_peers", "num_inbound_connections", "num_ephemeral_peers",
        "num_ephemeral_connections", "total_dials_total", "total_failed_dials_total", "total_peer_requests_total",
        "total_failed_peer_requests_total", "total_connect_requests_total", "total_failed_connect_requests_total",
        "total_rejected_connect_requests_total"};
    std::size_t at = 0;
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        // The newlines on both sides make this match a whole sample line with the value 0, not a
        // help or type line that mentions the name.
        const auto sample = "\nrarodadezuva_discovery_" + n + " 0\n";
        const auto pos = text.find(sample);
        ASSERT_NE(pos, std::string::npos) << text;
        // Each sample must lie after the one before it, so the text order has to equal the order
        // of names.
        EXPECT_GT(pos, at);
        at = pos;
    }
}

TEST(DialData, BuildDialOpts) {
    const auto a1 = addr("/ip4/10.0.0.1/tcp/1"), a2 = addr("/ip4/10.0.0.2/tcp/2"), a3 = addr("/ip4/10.0.0.3/tcp/3");
    // With no address there is nothing to dial, so no options are built.
    EXPECT_FALSE((DialData{peer(1), {}, {}, false}.build_dial_opts()));
    auto no_peer = DialData{std::nullopt, {a1, a2, a3}, {}, true}.build_dial_opts();
    ASSERT_TRUE(no_peer);
    EXPECT_FALSE(no_peer->peer);
    // Without a peer id only the first address is dialled; with one, all addresses are passed on.
    EXPECT_EQ(no_peer->addresses, std::vector<Multiaddr>{a1});
    auto with_peer = DialData{peer(1), {a1, a2}, {}, false}.build_dial_opts();
    ASSERT_TRUE(with_peer);
    EXPECT_EQ(with_peer->peer, peer(1));
    EXPECT_EQ(with_peer->addresses, (std::vector<Multiaddr>{a1, a2}));
    EXPECT_EQ(with_peer->condition, lp::PeerCondition::DisconnectedAndNotDialing);
    // Each build draws a new connection id, which the controller needs to tell dials in progress
    // apart.
    EXPECT_NE(no_peer->connection_id, with_peer->connection_id);
}

TEST(Controller, DialDoneSet) {
    Controller c;
    const auto a1 = addr("/ip4/10.0.0.1/tcp/1");
    const DialData item{std::nullopt, {a1}, {}, false};
    EXPECT_FALSE(c.dial_is_done_on(item));
    // Registered with a peer id and the flag false, the address alone does not count as done.
    c.dial_register_done_on(DialData{peer(1), {a1}, {}, false}, false);
    EXPECT_FALSE(c.dial_is_done_on(item));
    c.dial_register_done_on(item, true);
    EXPECT_TRUE(c.dial_is_done_on(item));
    // Clearing takes both the peer and its addresses, so the entry made for the address alone goes
    // as well.
    c.dial_clear_done_for_peer(peer(1), {a1});
    EXPECT_TRUE(c.dial.done_on.empty());
    c.dial_add_peer_id_to_dial_data(lp::ConnectionId{77}, peer(2));  // no dial under that id
    EXPECT_TRUE(c.dial.in_progress.empty());
    EXPECT_EQ(c.dial.limit(), 20u);
    EXPECT_EQ(c.connect_request.limit(), 100u);
}

TEST(Controller, CloseQueueSendFailsOnceClosed) {
    Controller c;
    ASSERT_TRUE(c.close.add_to_queue(CloseItem{peer(1), lp::ConnectionId{1}}));
    // Shows that the queue delivers while it is open, so the refusal after close is due to the
    // closing.
    EXPECT_TRUE(c.close.queue().try_recv());
    c.close.close();
    EXPECT_FALSE(c.close.add_to_queue(CloseItem{peer(1), lp::ConnectionId{2}}));
}

TEST(Controller, DelayedItemArrivesAfterItsDelay) {
    tessaril::runtime::Runtime rt({.worker_threads = 1});
    Controller c;
    // Declared after the controller and the runtime, so the group is destroyed first, while the
    // queue its task sends to and the runtime it runs on still exist.
    tessaril::runtime::TaskGroup group(rt.handle());
    // Read before the item is scheduled, so the time measured at the end cannot come out shorter
    // than the delay.
    const auto start = tessaril::runtime::Clock::now();
    c.dial.add_to_queue_after(DialData{peer(1), {}, {}, false}, std::chrono::milliseconds(30), group);
    EXPECT_FALSE(c.dial.queue().try_recv());
    // The closure is a temporary, but it lives until the whole expression ends, and so until
    // block_on has finished the coroutine that uses its captures.
    auto got = rt.block_on([&]() -> tessaril::runtime::Task<std::optional<DialData>> {
        co_return co_await c.dial.queue().recv();
    }());
    ASSERT_TRUE(got);
    // The outer layer is the outcome of block_on, the inner one the item itself, which is empty
    // when the queue yields nothing.
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->peer_id, peer(1));
    EXPECT_GE(tessaril::runtime::Clock::now() - start, std::chrono::milliseconds(30));
}

TEST(Discovery, SignedRecordsAndExcludedPeers) {
    Fixture f;
    // With four records stored and peer 1 left out, three remain for two places, so the limit
    // takes effect.
    f.d.config.max_peer_records = 2;
    for (std::uint8_t i = 1; i <= 4; ++i) {
        std::array<std::uint8_t, 32> secret{};
        secret[0] = i;
        auto key = lp::Keypair::ed25519_from_secret(secret);
        const tessaril::Bytes payload{i};
        // The payload is the peer's number, so the envelopes differ and peer 1's own can be
        // recognised in the results.
        f.d.signed_peer_records.emplace(peer(i), *lp::SignedEnvelope::seal(key, "libp2p-routing-state", payload, payload));
    }
    // Asked several times, because the choice of records may differ from call to call and none may
    // include the peer's own.
    for (int round = 0; round < 4; ++round) {
        const auto records = f.d.get_signed_peer_records_as_bytes(peer(1));
        EXPECT_EQ(records.size(), 2u);
        const auto own = f.d.signed_peer_records.at(peer(1)).bytes();
        for (const auto& r : records) EXPECT_NE(r, tessaril::Bytes(own.begin(), own.end()));
    }
    const auto key = lp::Keypair::ed25519_from_secret(std::array<std::uint8_t, 32>{}).public_key();
    for (std::uint8_t i = 1; i <= 3; ++i) f.d.discovered_peers.emplace(peer(i), lp::identify::Info{key, "", "", {}, {}, std::nullopt, std::nullopt});
    // Peer 1 has an outbound role and peer 2 has already been sent a connect request, so both are
    // excluded. Peer 3 is inbound only and stays eligible.
    f.d.outbound_peers[peer(1)] = OutboundState::Pending;
    f.d.controller.connect_request.done_on.insert(peer(2));
    f.d.inbound_peers.insert(peer(3));
    auto excluded = f.d.get_excluded_peers();
    // Both lists are sorted, so the check does not depend on the order in which the peers are
    // returned.
    std::sort(excluded.begin(), excluded.end());
    auto expect = std::vector<PeerId>{peer(1), peer(2)};
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(excluded, expect);
}

TEST(Util, StripPeerId) {
    const auto id = peer(1).to_base58();
    EXPECT_EQ(util::strip_peer_id_from_multiaddr(addr("/ip4/1.2.3.4/tcp/5/p2p/" + id)), addr("/ip4/1.2.3.4/tcp/5"));
    // The id stands at both ends here, which shows that each p2p part is removed and not just a
    // trailing one.
    EXPECT_EQ(util::strip_peer_id_from_multiaddr(addr("/p2p/" + id + "/ip4/1.2.3.4/tcp/5/p2p/" + id)),
              addr("/ip4/1.2.3.4/tcp/5"));
}

}  // namespace
