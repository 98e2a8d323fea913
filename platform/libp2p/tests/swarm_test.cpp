// Swarms on the loopback: dialling and its refusals, connection counts in
// events, closing one connection or a whole peer, the idle timeout, and
// handlers exchanging streams.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "swarm_harness.hpp"
#include "tessaril/libp2p/limits.hpp"

namespace tessaril::libp2p::testing {
namespace {

using runtime::Task;
using Limits = connection_limits::Behaviour;
using LSwarm = Swarm<Limits>;
using LEvent = LSwarm::Event;

// Longer than the 20 second limit that drive and drive_one use by default, so a connection in
// these tests does not end by idling unless a test passes a shorter timeout.
constexpr auto LONG_IDLE = std::chrono::seconds(60);

// The limits behaviour doubles as a counter: tests read its pending and established numbers to see
// that the swarm reported each start and end to it.
std::unique_ptr<LSwarm> make_swarm(runtime::Handle rt, std::uint8_t seed, connection_limits::ConnectionLimits limits = {},
                                   runtime::Duration idle = LONG_IDLE) {
    SwarmConfig config;
    config.idle_connection_timeout = idle;
    return std::make_unique<LSwarm>(rt, test_identity(seed), Limits(limits), config);
}

// Gives null when the event holds another alternative, so callers can test and use it in one if.
// The pointer refers into the event and must not outlive it; tests copy what they need later.
template <class T>
const T* as(const LEvent& e) {
    return std::get_if<T>(&e);
}

// DialOpts takes its id when it is constructed, not when it is dialled. That is why other tests
// can compare opts.connection_id with the ids in later events.
TEST(Swarm, ConnectionIdsComeFromOneCounter) {
    const auto a = ConnectionId::next();
    const DialOpts opts;
    const auto b = ConnectionId::next();
    EXPECT_LT(a, opts.connection_id);
    EXPECT_LT(opts.connection_id, b);
}

// Refusals that need no network come back from dial itself.
TEST(Swarm, RefusesDialsAtOnce) {
    runtime::Runtime rt({.worker_threads = 2});
    auto outcome = rt.block_on([&]() -> Task<void> {
        // One pending place is enough to show both a denial by the limit and the return of the
        // place after a failure.
        auto s = make_swarm(rt.handle(), 1, {.max_pending_outgoing = 1});
        auto other = test_identity(2).public_key().to_peer_id();
        // The test counts on nothing listening on this port, so that a dial to it fails in the
        // transport.
        auto unused = ma("/ip4/127.0.0.1/tcp/1");
        struct Case {
            std::string name;
            DialOpts opts;
            DialError::Kind kind;
            std::string message;
        };
        DialOpts to_self = DialOpts::to_peer(s->local_peer_id(), {unused});
        DialOpts no_addresses = DialOpts::to_peer(other);
        // The address ends in the peer id of identity 3 while the dial asks for identity 2, so it
        // is dropped and the dial is left with no address, giving the same error as an empty list.
        DialOpts only_other_peer = DialOpts::to_peer(other, {ma("/ip4/127.0.0.1/tcp/1/p2p/" +
                                                                 test_identity(3).public_key().to_peer_id().to_base58())});
        std::vector<Case> cases = {
            {"own peer id", to_self, DialError::Kind::LocalPeerId, "dial refused: the peer id is our own"},
            {"no addresses", no_addresses, DialError::Kind::NoAddresses, "dial refused: no addresses to dial"},
            {"every address names another peer", only_other_peer, DialError::Kind::NoAddresses,
             "dial refused: no addresses to dial"},
        };
        // These refusals must not use up the single pending place, or the dial after the loop
        // would be denied.
        for (auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto r = s->dial(c.opts);
            CO_ASSERT(!r);
            EXPECT_EQ(r.error().kind, c.kind);
            EXPECT_EQ(r.error().message(), c.message);
        }
        // Pending-outgoing limit 1: the first dial goes ahead (to a closed
        // port), a second to another peer is denied by the behaviour, a
        // second to the same peer fails its condition.
        CO_ASSERT(s->dial(DialOpts::to_peer(other, {unused})));
        // The swarm is not driven between these dials, so the first one is still pending and the
        // default condition, which wants no dial in progress, fails.
        auto cond = s->dial(DialOpts::to_peer(other, {unused}));
        CO_ASSERT(!cond);
        EXPECT_EQ(cond.error().message(), "dial refused: condition disconnected and not dialing is false");
        // PeerCondition::Always passes the condition that stopped the previous dial, so the
        // request reaches the behaviour, whose limit of 1 is already used.
        auto always = DialOpts::to_peer(other, {unused});
        always.condition = PeerCondition::Always;
        auto denied = s->dial(always);
        CO_ASSERT(!denied);
        EXPECT_EQ(denied.error().kind, DialError::Kind::Denied);
        EXPECT_EQ(denied.error().message(),
                  "connection denied: connection limit exceeded: at most 1 pending outgoing connections are allowed");
        // The dial that went ahead fails in the transport and gives back its place.
        const bool failed = co_await drive_one(*s, [&](const LEvent& e) {
            if (auto* o = as<swarm_event::OutgoingConnectionError>(e)) {
                EXPECT_EQ(o->error.kind, DialError::Kind::Transport);
                EXPECT_EQ(o->peer, other);
                return true;
            }
            return false;
        });
        EXPECT_TRUE(failed);
        EXPECT_EQ(s->behaviour().pending_outgoing(), 0u);
        // The same options that were denied above are accepted now, which shows that the failed
        // dial freed its place.
        EXPECT_TRUE(s->dial(always));
    }());
    EXPECT_TRUE(outcome);
}

TEST(Swarm, ConnectsCountsAndCloses) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto a = make_swarm(rt.handle(), 1);
        auto b = make_swarm(rt.handle(), 2);
        CO_ASSERT(b->listen(ma("/ip4/127.0.0.1/tcp/0")));
        const Multiaddr addr = first_listen_addr(*b);
        EXPECT_EQ(b->listeners(), std::vector<Multiaddr>{addr});
        const PeerId pb = b->local_peer_id();
        const PeerId pa = a->local_peer_id();

        // Two connections to one peer: the second dial must ask for it.
        auto first = DialOpts::to_peer(pb, {addr});
        // Each DialOpts carries its own connection id, so the test can later close the first
        // connection by id and leave the second open.
        auto second = DialOpts::to_peer(pb, {addr});
        second.condition = PeerCondition::Always;
        CO_ASSERT(a->dial(first));
        CO_ASSERT(a->dial(second));
        std::vector<std::uint32_t> counts_a, counts_b;
        bool dialing_seen = false;
        // Events of the two swarms arrive in no fixed order, so the counts are collected per side
        // and the drive ends when each side has two.
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const LEvent& e) {
            if (auto* d = as<swarm_event::Dialing>(e)) dialing_seen = d->peer == pb;
            if (auto* c = as<swarm_event::ConnectionEstablished>(e)) {
                if (side == 0) {
                    EXPECT_EQ(c->peer, pb);
                    EXPECT_TRUE(c->endpoint.is_dialer());
                    // The peer id part is stripped before comparing because the listen address
                    // does not carry one.
                    EXPECT_EQ(c->endpoint.address.without_peer_id(), addr);
                    counts_a.push_back(c->num_established);
                } else {
                    EXPECT_EQ(c->peer, pa);
                    EXPECT_FALSE(c->endpoint.is_dialer());
                    EXPECT_EQ(c->endpoint.local_addr, addr);
                    counts_b.push_back(c->num_established);
                }
            }
            return counts_a.size() == 2 && counts_b.size() == 2;
        }));
        EXPECT_TRUE(dialing_seen);
        // num_established includes the connection being reported, so two connections to one peer
        // read 1 and then 2.
        EXPECT_EQ(counts_a, (std::vector<std::uint32_t>{1, 2}));
        EXPECT_EQ(counts_b, (std::vector<std::uint32_t>{1, 2}));
        EXPECT_TRUE(a->is_connected(pb));
        EXPECT_EQ(a->connected_peers(), std::vector<PeerId>{pb});
        EXPECT_EQ(a->behaviour().established_outgoing(), 2u);
        EXPECT_EQ(b->behaviour().established_incoming(), 2u);

        // Closing one: both ends see it with the count left; a gone id is ignored.
        CO_ASSERT(a->close_connection(first.connection_id));
        // The first call already takes the id out of use, before the closed event has been polled.
        EXPECT_FALSE(a->close_connection(first.connection_id));
        std::optional<swarm_event::ConnectionClosed> closed_a, closed_b;
        // Both sides have to be driven here: the remote learns of the close only through its own
        // connection, and reports it as a separate event.
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const LEvent& e) {
            if (auto* c = as<swarm_event::ConnectionClosed>(e)) (side == 0 ? closed_a : closed_b) = *c;
            return closed_a && closed_b;
        }));
        EXPECT_EQ(closed_a->connection_id, first.connection_id);
        EXPECT_EQ(closed_a->num_established, 1u);
        // The cause tells who ended the connection: it is empty on the side that asked for the
        // close and set on the side that saw it happen.
        EXPECT_FALSE(closed_a->cause) << "closed on our side";
        EXPECT_EQ(closed_b->num_established, 1u);
        EXPECT_TRUE(closed_b->cause) << "closed by the remote";
        // An id rebuilt from its raw value is refused as well, now that the closed event has been
        // delivered.
        EXPECT_FALSE(a->close_connection(ConnectionId{first.connection_id.value}));

        // Disconnecting the peer closes the rest.
        EXPECT_TRUE(b->disconnect_peer_id(pa));
        bool a_done = false, b_done = false;
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const LEvent& e) {
            if (auto* c = as<swarm_event::ConnectionClosed>(e)) {
                EXPECT_EQ(c->num_established, 0u);
                (side == 0 ? a_done : b_done) = true;
            }
            return a_done && b_done;
        }));
        EXPECT_FALSE(a->is_connected(pb));
        EXPECT_FALSE(b->is_connected(pa));
        EXPECT_EQ(a->behaviour().established_outgoing(), 0u);
        EXPECT_EQ(b->behaviour().established_incoming(), 0u);
    }());
    EXPECT_TRUE(outcome);
}

// Of several addresses, the one that answers wins, whether they are tried
// all at once or one after another.
TEST(Swarm, DialsSeveralAddresses) {
    // Six addresses are dialled. With factor 1 they are tried one at a time, with factor 8 all six
    // fit in one round.
    for (std::size_t factor : {std::size_t{1}, std::size_t{8}}) {
        SCOPED_TRACE(factor);
        runtime::Runtime rt({.worker_threads = 4});
        auto outcome = rt.block_on([&]() -> Task<void> {
            SwarmConfig config;
            config.idle_connection_timeout = LONG_IDLE;
            config.dial_concurrency_factor = factor;
            // Built by hand because make_swarm has no parameter for the dial concurrency.
            LSwarm a(rt.handle(), test_identity(1), Limits({}), config);
            auto b = make_swarm(rt.handle(), 2);
            CO_ASSERT(b->listen(ma("/ip4/127.0.0.1/tcp/0")));
            std::vector<Multiaddr> addrs;
            for (int port = 1; port <= 5; ++port) addrs.push_back(ma("/ip4/127.0.0.1/tcp/" + std::to_string(port)));
            const Multiaddr good = first_listen_addr(*b);
            // The working address goes last, so with factor 1 the five failing ones are tried
            // before it.
            addrs.push_back(good);
            CO_ASSERT(a.dial(DialOpts::to_peer(b->local_peer_id(), addrs)));
            std::optional<swarm_event::ConnectionEstablished> up;
            CO_ASSERT(co_await drive(a, *b, [&](int side, const LEvent& e) {
                if (side == 0) {
                    // Single addresses that fail must not surface as a failed dial while another
                    // address can still succeed.
                    EXPECT_FALSE(as<swarm_event::OutgoingConnectionError>(e));
                }
                if (auto* c = as<swarm_event::ConnectionEstablished>(e); c && side == 0) up = *c;
                return up.has_value();
            }));
            EXPECT_EQ(up->endpoint.address.without_peer_id(), good);
        }());
        EXPECT_TRUE(outcome);
    }
}

TEST(Swarm, WrongPeerIdFailsTheDial) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto a = make_swarm(rt.handle(), 1);
        auto b = make_swarm(rt.handle(), 2);
        CO_ASSERT(b->listen(ma("/ip4/127.0.0.1/tcp/0")));
        const Multiaddr addr = first_listen_addr(*b);
        // The address is answered by identity 2, but the dial demands identity 9, so TCP connects
        // and the mismatch shows only once the remote has proved its key.
        const PeerId someone_else = test_identity(9).public_key().to_peer_id();
        auto opts = DialOpts::to_peer(someone_else, {addr});
        CO_ASSERT(a->dial(opts));
        std::optional<DialError> error;
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const LEvent& e) {
            // Only the dialling side is of interest; whatever the listener reports about the
            // broken attempt is ignored.
            if (auto* o = as<swarm_event::OutgoingConnectionError>(e); o && side == 0) {
                EXPECT_EQ(o->connection_id, opts.connection_id);
                error = o->error;
            }
            return error.has_value();
        }));
        EXPECT_EQ(error->kind, DialError::Kind::WrongPeerId);
        EXPECT_EQ(error->message(), "wrong peer id");
        EXPECT_FALSE(a->is_connected(someone_else));
        EXPECT_EQ(a->behaviour().pending_outgoing(), 0u);
    }());
    EXPECT_TRUE(outcome);
}

// A dial to a peer that accepts TCP but never answers is still pending
// when the peer is disconnected: it ends Aborted.
TEST(Swarm, DisconnectAbortsDials) {
    runtime::Runtime rt({.worker_threads = 2});
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Nothing ever accepts from this socket. The kernel still completes the TCP handshake, so
        // the dial connects and then waits for an answer that does not come.
        boost::asio::ip::tcp::acceptor silent(ex, {boost::asio::ip::address_v4::loopback(), 0});
        auto a = make_swarm(rt.handle(), 1);
        const PeerId peer = test_identity(2).public_key().to_peer_id();
        auto opts = DialOpts::to_peer(peer, {tcp::to_multiaddr(silent.local_endpoint())});
        CO_ASSERT(a->dial(opts));
        // Takes the Dialing event first, which confirms that the dial is under way before it is
        // aborted.
        CO_ASSERT(co_await drive_one(*a, [&](const LEvent& e) { return as<swarm_event::Dialing>(e) != nullptr; }));
        // Returns true although no connection exists: a pending dial counts as something to
        // disconnect. Once the abort has been reported, the same call returns false.
        EXPECT_TRUE(a->disconnect_peer_id(peer));
        std::optional<DialError> error;
        CO_ASSERT(co_await drive_one(*a, [&](const LEvent& e) {
            if (auto* o = as<swarm_event::OutgoingConnectionError>(e)) error = o->error;
            return error.has_value();
        }));
        EXPECT_EQ(error->kind, DialError::Kind::Aborted);
        EXPECT_EQ(error->message(), "dial aborted");
        EXPECT_EQ(a->behaviour().pending_outgoing(), 0u);
        EXPECT_FALSE(a->disconnect_peer_id(peer));
    }());
    EXPECT_TRUE(outcome);
}

/// A behaviour whose handlers keep their connection while `keep` is set.
struct KeepAlive final : NetworkBehaviour<NoEvent> {
    // The behaviour moves into the swarm and its handlers belong to the connections, so the flag
    // is shared through a pointer. Clearing it once changes the answer of every handler made from
    // this behaviour.
    std::shared_ptr<bool> keep = std::make_shared<bool>(true);
    struct Handler final : ConnectionHandler {
        std::shared_ptr<bool> keep;
        explicit Handler(std::shared_ptr<bool> k) : keep(std::move(k)) {}
        // Reads the flag at each call instead of a copy from construction, so a live connection
        // notices the change.
        [[nodiscard]] bool keep_alive() const override { return *keep; }
    };
    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_inbound_connection(
        ConnectionId, const PeerId&, const Multiaddr&, const Multiaddr&) override {
        return std::unique_ptr<ConnectionHandler>(std::make_unique<Handler>(keep));
    }
    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_outbound_connection(
        ConnectionId, const PeerId&, const Multiaddr&) override {
        return std::unique_ptr<ConnectionHandler>(std::make_unique<Handler>(keep));
    }
    // Has no events or commands of its own; it acts on the swarm only through what its handlers
    // answer.
    std::optional<ToSwarm<NoEvent>> poll(PollContext&) override { return std::nullopt; }
};

TEST(Swarm, IdleTimeoutRunsOnceNoHandlerKeepsTheConnection) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        SwarmConfig idle;
        idle.idle_connection_timeout = std::chrono::milliseconds(200);
        // Only this side has the short timeout of 200 ms, so a close in this test can be traced to
        // it.
        Swarm<KeepAlive> a(rt.handle(), test_identity(1), KeepAlive{}, idle);
        auto b = make_swarm(rt.handle(), 2);  // its own timeout is long
        CO_ASSERT(b->listen(ma("/ip4/127.0.0.1/tcp/0")));
        const Multiaddr addr = first_listen_addr(*b);
        CO_ASSERT(a.dial(DialOpts::to_peer(b->local_peer_id(), {addr})));
        bool established = false;
        // The two swarms have different event types, so the callback is generic and tells events
        // apart by variant index: 1 for an established connection, 2 for a closed one.
        CO_ASSERT(co_await drive(a, *b, [&](int side, const auto& e) {
            using E = std::decay_t<decltype(e)>;
            (void)sizeof(E);
            if (side == 0 && e.index() == 1) established = true;
            return established;
        }));
        // Kept alive: nothing closes for well past the timeout.
        bool closed = false;
        (void)co_await drive(a, *b, [&](int, const auto& e) {
            // The drive is expected to run into its 600 ms limit, three times the idle timeout, so
            // its result is dropped and this flag is checked instead.
            closed = closed || e.index() == 2;
            return closed;
        }, std::chrono::milliseconds(600));
        EXPECT_FALSE(closed);
        // Let go: the connection closes after the timeout, by our side.
        *a.behaviour().keep = false;
        const auto let_go = runtime::Clock::now();
        std::optional<swarm_event::ConnectionClosed> ours;
        CO_ASSERT(co_await drive(a, *b, [&](int side, const auto& e) {
            if (side == 0 && e.index() == 2) ours = std::get<2>(e);
            return ours.has_value();
        }));
        EXPECT_FALSE(ours->cause);
        // The clock is read after the flag is cleared, so the measured wait may fall slightly
        // short of 200 ms. The bound of 150 allows for that and still fails if the connection
        // closes at once.
        EXPECT_GE(runtime::Clock::now() - let_go, std::chrono::milliseconds(150));
    }());
    EXPECT_TRUE(outcome);
}

TEST(Swarm, DefaultIdleTimeoutClosesAtOnce) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        // An idle timeout of zero leaves no grace period; the other side keeps the long one, so
        // the close comes from here.
        auto a = make_swarm(rt.handle(), 1, {}, runtime::Duration{});
        auto b = make_swarm(rt.handle(), 2);
        CO_ASSERT(b->listen(ma("/ip4/127.0.0.1/tcp/0")));
        CO_ASSERT(a->dial(DialOpts::to_peer(b->local_peer_id(), {first_listen_addr(*b)})));
        // Moves from 0 to 1 on established and from 1 to 2 on closed. A close reported first would
        // leave it short of 2, and the drive would run into its time limit.
        int step = 0;
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const LEvent& e) {
            if (side != 0) return false;
            if (as<swarm_event::ConnectionEstablished>(e)) step = 1;
            if (as<swarm_event::ConnectionClosed>(e) && step == 1) step = 2;
            return step == 2;
        }));
    }());
    EXPECT_TRUE(outcome);
}

TEST(Swarm, ListenerLifecycle) {
    runtime::Runtime rt({.worker_threads = 2});
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto s = make_swarm(rt.handle(), 1);
        // An address the transport cannot handle is refused by listen itself, without waiting for
        // an event.
        auto bad = s->listen(ma("/ip4/127.0.0.1/udp/1"));
        CO_ASSERT(!bad);
        EXPECT_EQ(bad.error().message(), "Multiaddr is not supported: /ip4/127.0.0.1/udp/1");
        auto id = s->listen(ma("/ip4/127.0.0.1/tcp/0"));
        CO_ASSERT(id);
        const Multiaddr addr = first_listen_addr(*s);
        // The first removal succeeds at once, while its events are still to be polled; a second
        // one finds nothing to remove.
        EXPECT_TRUE(s->remove_listener(*id));
        EXPECT_FALSE(s->remove_listener(*id));
        bool expired = false, closed = false;
        CO_ASSERT(co_await drive_one(*s, [&](const LEvent& e) {
            if (auto* x = as<swarm_event::ExpiredListenAddr>(e)) expired = x->address == addr;
            if (auto* c = as<swarm_event::ListenerClosed>(e)) {
                // An empty reason marks a listener that was removed on request and did not fail.
                closed = c->listener_id == *id && !c->reason;
                EXPECT_EQ(c->addresses, std::vector<Multiaddr>{addr});
            }
            return closed;
        }));
        // The drive stops at ListenerClosed, so this holds only if the address was reported as
        // expired before that.
        EXPECT_TRUE(expired);
        EXPECT_TRUE(s->listeners().empty());

        s->add_external_address(ma("/ip4/1.2.3.4/tcp/9"));
        // The address is listed right after the call; the confirming event follows when the swarm
        // is next driven.
        EXPECT_EQ(s->external_addresses(), std::vector<Multiaddr>{ma("/ip4/1.2.3.4/tcp/9")});
        CO_ASSERT(co_await drive_one(*s, [&](const LEvent& e) { return as<swarm_event::ExternalAddrConfirmed>(e); }));
    }());
    EXPECT_TRUE(outcome);
}

}  // namespace
}  // namespace tessaril::libp2p::testing
