// The discovery work of the network task with discovery off, over a fake
// swarm: dial retries and their Fibonacci waits, the persistent-peer
// re-dial after 120 s on an advanced clock, the dial guards, connection
// classification and clean-up, and queued closes.

#include <gtest/gtest.h>

#include "tessaril/network/discovery_ops.hpp"
#include "test_support.hpp"

namespace {

namespace ops = qor_rarodadezuva_network::discovery_ops;
namespace d = qor_rarodadezuva_discovery;
namespace lp = tessaril::libp2p;
namespace rt = tessaril::runtime;
using nettest::addr;
using nettest::peer;
using namespace std::chrono_literals;

// Stands in for the real swarm and records what the discovery code asks of it. Its state changes
// only when a test sets it: a successful dial does not add the peer to `connected`, and a close
// does not remove it, so tests report connections themselves through the handlers.
class FakeSwarm final : public ops::DiscoverySwarm {
public:
    lp::PeerId local = peer(0);
    std::set<lp::PeerId> connected;
    std::vector<lp::Multiaddr> listening;
    // While set, each dial fails with this error; when empty, dials succeed.
    std::optional<lp::DialError> refuse;
    std::vector<lp::DialOpts> dials;
    std::vector<lp::ConnectionId> closed;

    const lp::PeerId& local_peer_id() const override { return local; }
    bool is_connected(const lp::PeerId& p) const override { return connected.contains(p); }
    std::vector<lp::Multiaddr> listen_addresses() const override { return listening; }
    tessaril::Result<void, lp::DialError> dial(lp::DialOpts opts) override {
        // Recorded before the refusal is looked at, so `dials` counts attempts and not successes.
        dials.push_back(opts);
        if (refuse) return *refuse;
        return {};
    }
    bool close_connection(lp::ConnectionId id) override {
        closed.push_back(id);
        return true;
    }
};

// Joins a Discovery with the fake swarm and collects retries. The registry comes first because the
// discovery is built from it, and members are initialised in declaration order. The requeue
// callback captures `this`, so a Fixture has to stay where it was created.
struct Fixture {
    tessaril::metrics::Registry registry;
    d::Discovery discovery;
    FakeSwarm swarm;
    std::vector<std::pair<d::DialData, rt::Duration>> requeued;
    // Keeps the item and its wait instead of sleeping, so the tests check delays of several
    // seconds without spending them.
    ops::Requeue requeue = [this](d::DialData item, rt::Duration delay) { requeued.emplace_back(std::move(item), delay); };

    explicit Fixture(std::vector<lp::Multiaddr> bootstrap = {})
        : discovery(d::Discovery::make(d::DiscoveryConfig{}, bootstrap, registry).value()) {}

    // Empties the queue without blocking. Because the items are taken out, each call returns just
    // what was queued since the last one.
    std::vector<d::DialData> drain_dial_queue() {
        std::vector<d::DialData> out;
        while (auto r = discovery.controller.dial.queue().try_recv()) out.push_back(std::move(*r));
        return out;
    }
};

lp::PublicKey nettest_key() {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = 9;
    return lp::Keypair::ed25519_from_secret(secret).public_key();
}

// The kind matters: a transport failure is retried, whereas the LocalPeerId error used further
// down is not.
lp::DialError transport_error() { return lp::DialError{lp::DialError::Kind::Transport, "refused", {}}; }

TEST(DiscoveryOps, FailedDialsRetryAfterFibonacciWaitsThenGiveUp) {
    nettest::Capture capture;
    const auto a = addr("/ip4/127.0.0.1/tcp/4001/p2p/" + peer(1).to_base58());
    Fixture f({a});
    f.swarm.refuse = transport_error();
    d::DialData item{peer(1), {a}, d::Retry{}, true};
    // Marks the target as done in advance, so that its release after the last failure can be seen.
    f.discovery.controller.dial_register_done_on(item, true);

    // Each refused dial is put back after the next wait; the table of states after each failure.
    struct Step { std::size_t count; std::uint64_t prev, next; rt::Duration wait; };
    // Columns are the retry count, the previous and next delay in milliseconds, and the wait. The
    // wait equals the previous delay, and the next delay is the sum of the last two: after the
    // third failure 3000 + 2000 = 5000, so the item waits 3 s now and 5 s the next time.
    const Step steps[] = {{1, 1000, 2000, 1s}, {2, 2000, 3000, 2s}, {3, 3000, 5000, 3s},
                          {4, 5000, 8000, 5s}, {5, 8000, 13000, 8s}};
    for (const auto& s : steps) {
        ops::dial_peer(f.discovery, f.swarm, item, f.requeue);
        ASSERT_EQ(f.requeued.size(), 1u) << s.count;
        // Copies the entry out before the list is cleared, so the size check in the next round
        // again expects exactly one.
        auto [next, wait] = f.requeued.front();
        f.requeued.clear();
        EXPECT_EQ(wait, s.wait);
        EXPECT_EQ(next.retry.count, s.count);
        EXPECT_EQ(next.retry.prev_delay_ms, s.prev);
        EXPECT_EQ(next.retry.delay_ms, s.next);
        // A refused dial must not stay in progress while its retry is waiting.
        EXPECT_TRUE(f.discovery.controller.dial.in_progress.empty());
        // Hands the updated item to the next dial, as the real queue would; the retry state
        // travels inside the item.
        item = next;
    }
    // The sixth failure gives up and frees the node for the next tick.
    ops::dial_peer(f.discovery, f.swarm, item, f.requeue);
    EXPECT_TRUE(f.requeued.empty());
    // One first attempt and five retries.
    EXPECT_EQ(f.swarm.dials.size(), 6u);
    EXPECT_EQ(f.discovery.metrics.total_dials.get(), 1u);  // one item, one dial counted
    EXPECT_EQ(f.discovery.metrics.total_failed_dials.get(), 1u);
    // A target left in this set would count as done, and a later first dial would be turned away
    // by the check in should_dial.
    EXPECT_FALSE(f.discovery.controller.dial.done_on.contains(d::PeerData(a)));
    const auto m = capture.messages("qor_rarodadezuva_discovery::handlers::dial");
    const auto given_up = "Failed to dial peer Some(" + peer(1).to_base58() + ") at [" + a.to_string() + "] after 5 trials";
    EXPECT_EQ(std::count(m.begin(), m.end(), given_up), 1);

    // A permanent error is not retried.
    f.swarm.refuse = lp::DialError{lp::DialError::Kind::LocalPeerId, {}, {}};
    ops::dial_peer(f.discovery, f.swarm, d::DialData{peer(2), {a}, d::Retry{}, false}, f.requeue);
    EXPECT_TRUE(f.requeued.empty());
}

// The tick time is passed in as an argument, so two minutes are simulated by adding to t0. The
// limit is strict: nothing is queued at exactly 120 s, one dial at 121 s, and none at 122 s, since
// a repeated dial is not followed by another straight away.
TEST(DiscoveryOps, UnconnectedPersistentPeersAreQueuedAgainOnlyAfterMoreThan120s) {
    nettest::Capture capture;
    const auto a = addr("/ip4/127.0.0.1/tcp/4001");
    const auto b = addr("/ip4/127.0.0.1/tcp/4002");
    Fixture f({a, b});
    const auto t0 = rt::Clock::now();
    ops::dial_bootstrap_nodes(f.discovery, f.swarm, t0);
    EXPECT_EQ(f.drain_dial_queue().size(), 2u);  // the first tick queues both

    // b has been identified and is connected; a is not.
    f.discovery.bootstrap_nodes[1].peer_id = peer(2);
    f.swarm.connected.insert(peer(2));
    struct Tick { rt::Duration after; std::size_t queued; };
    for (const auto& t : {Tick{1s, 0}, Tick{60s, 0}, Tick{120s, 0}, Tick{121s, 1}, Tick{122s, 0}}) {
        ops::dial_bootstrap_nodes(f.discovery, f.swarm, t0 + t.after);
        const auto q = f.drain_dial_queue();
        EXPECT_EQ(q.size(), t.queued) << t.after.count();
        if (!q.empty()) {
            // The one item queued is for a; b is left alone because its peer is connected.
            EXPECT_EQ(q.front().listen_addrs, std::vector<lp::Multiaddr>{a});
        }
    }
    const auto m = capture.messages("qor_rarodadezuva_discovery::handlers::dial");
    // A count of one also shows that the first tick, which queued both nodes, did not log this
    // message.
    EXPECT_EQ(std::count(m.begin(), m.end(), "Persistent peer at [" + a.to_string() + "] still not connected; dialing it again"), 1);
}

// Checks the reasons for not dialling one by one. The done check applies only if the caller asks
// for it, and an item with a retry count above zero passes it, because its first attempt is what
// marked the target as done.
TEST(DiscoveryOps, DialGuards) {
    Fixture f;
    const auto own = addr("/ip4/127.0.0.1/tcp/5000");
    f.swarm.listening = {own};
    f.swarm.connected.insert(peer(3));
    d::DialData done{peer(4), {addr("/ip4/127.0.0.1/tcp/5004")}, d::Retry{}, false};
    f.discovery.controller.dial_register_done_on(done, true);
    d::DialData retried = done;
    retried.retry.count = 1;
    struct Case { const char* name; d::DialData item; bool check_done; bool expected; };
    const Case cases[] = {
        {"local peer", {peer(0), {addr("/ip4/127.0.0.1/tcp/5001")}, {}, false}, false, false},
        {"connected", {peer(3), {addr("/ip4/127.0.0.1/tcp/5003")}, {}, false}, false, false},
        {"own listen address", {std::nullopt, {own}, {}, false}, false, false},
        {"done, not checked", done, false, true},
        {"done, checked", done, true, false},
        {"a retry passes when done", retried, true, true},
        {"fresh", {peer(5), {addr("/ip4/127.0.0.1/tcp/5005")}, {}, false}, true, true},
    };
    for (const auto& c : cases) EXPECT_EQ(ops::should_dial(f.discovery, f.swarm, c.item, c.check_done), c.expected) << c.name;

    nettest::Capture capture;
    // With no address the attempt ends before it reaches the swarm, leaving only the log message.
    ops::dial_peer(f.discovery, f.swarm, d::DialData{peer(6), {}, {}, false}, f.requeue);
    EXPECT_TRUE(f.swarm.dials.empty());
    EXPECT_EQ(capture.messages("qor_rarodadezuva_discovery"),
              std::vector<std::string>{"No addresses to dial for peer Some(" + peer(6).to_base58() + "), skipping dial attempt"});
}

// Walks connections through open, identify and close on one shared Discovery. The steps build on
// each other, so their order cannot be changed freely.
TEST(DiscoveryOps, ConnectionsAreClassifiedAndCleanedUp) {
    const auto persistent = addr("/ip4/127.0.0.1/tcp/6001");
    Fixture f({persistent});
    lp::identify::Info info{nettest_key(), "/rarodadezuva-core-consensus/v1beta1", "moniker=x", {persistent}, {}, {}, {}};

    // We dialled peer 1 at the persistent address: outbound, bound to its node.
    ops::dial_bootstrap_nodes(f.discovery, f.swarm, rt::Clock::now());
    auto queued = f.drain_dial_queue();
    ASSERT_EQ(queued.size(), 1u);
    ops::dial_peer(f.discovery, f.swarm, queued.front(), f.requeue);
    ASSERT_EQ(f.swarm.dials.size(), 1u);
    // The id is taken from the recorded dial options, because the handlers tie a connection to the
    // dial that started it through this id.
    const auto c1 = f.swarm.dials.front().connection_id;
    ops::handle_connection(f.discovery, peer(1), c1, lp::ConnectedPoint::dialer(persistent));
    // The result tells whether the peer was already known: false for its first identified
    // connection, true for a repeat or an additional one.
    EXPECT_FALSE(ops::handle_new_peer(f.discovery, c1, peer(1), info));
    EXPECT_TRUE(ops::handle_new_peer(f.discovery, c1, peer(1), info));  // the same connection again
    EXPECT_TRUE(f.discovery.outbound_peers.contains(peer(1)));
    EXPECT_EQ(f.discovery.bootstrap_nodes[0].peer_id, peer(1));
    EXPECT_TRUE(f.discovery.controller.dial.in_progress.empty());

    // A second identified connection is an additional one.
    const lp::ConnectionId c2{900001};
    ops::handle_connection(f.discovery, peer(1), c2, lp::ConnectedPoint::listener(persistent, addr("/ip4/127.0.0.1/tcp/7000")));
    EXPECT_TRUE(ops::handle_new_peer(f.discovery, c2, peer(1), info));
    // Two entries, c1 and c2; identifying c1 twice did not add it twice.
    EXPECT_EQ(f.discovery.active_connections.at(peer(1)).size(), 2u);

    // A peer that dialled us is inbound; one closing before identify leaves nothing.
    const lp::ConnectionId c3{900002}, c4{900003};
    ops::handle_connection(f.discovery, peer(2), c3, lp::ConnectedPoint::listener(persistent, addr("/ip4/127.0.0.1/tcp/7001")));
    EXPECT_FALSE(ops::handle_new_peer(f.discovery, c3, peer(2), info));
    EXPECT_TRUE(f.discovery.inbound_peers.contains(peer(2)));
    ops::handle_connection(f.discovery, peer(3), c4, lp::ConnectedPoint::listener(persistent, addr("/ip4/127.0.0.1/tcp/7002")));
    ops::handle_closed_connection(f.discovery, peer(3), c4);
    EXPECT_FALSE(f.discovery.connection_info.contains(c4));

    // A close queued for an inbound peer's own connection is dropped; another goes ahead.
    ops::close_connection(f.discovery, f.swarm, {peer(2), c3});
    ops::close_connection(f.discovery, f.swarm, {peer(2), lp::ConnectionId{900009}});
    EXPECT_EQ(f.swarm.closed, std::vector<lp::ConnectionId>{lp::ConnectionId{900009}});

    // The last connection of the persistent peer: unbound and dialled again on the next tick.
    ops::handle_closed_connection(f.discovery, peer(1), c2);
    EXPECT_TRUE(f.discovery.outbound_peers.contains(peer(1)));
    ops::handle_closed_connection(f.discovery, peer(1), c1);
    EXPECT_FALSE(f.discovery.outbound_peers.contains(peer(1)));
    EXPECT_FALSE(f.discovery.bootstrap_nodes[0].peer_id);
    // c1, c2 and c4 have been closed. The dropped request for c3 left its entry in place.
    EXPECT_TRUE(f.discovery.connection_info.size() == 1u);  // c3 only
    // The node is queued at once although far less than 120 s have passed since the first tick:
    // losing the last connection makes it due again.
    ops::dial_bootstrap_nodes(f.discovery, f.swarm, rt::Clock::now());
    EXPECT_EQ(f.drain_dial_queue().size(), 1u);
}

}  // namespace
