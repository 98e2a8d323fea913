// Connection limits: the denial texts, counting at each stage, and counts
// given back when a connection fails or is refused elsewhere.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "swarm_harness.hpp"
#include "tessaril/libp2p/limits.hpp"

namespace tessaril::libp2p::testing {
namespace {

using namespace connection_limits;
using runtime::Task;

const Multiaddr LOCAL = *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
const Multiaddr REMOTE = *Multiaddr::parse("/ip4/10.0.0.1/tcp/5555");

// The seed is one byte, and equal seeds give equal peers; tests that need distinct peers must use
// distinct seeds.
PeerId peer(std::uint8_t seed) { return test_identity(seed).public_key().to_peer_id(); }

// The wording is compared in full because it reaches callers as the cause of a denial. The
// per-peer text has its own word order, so it cannot be made by putting a kind name into the
// pattern of the other four.
TEST(ConnectionLimits, DenialTexts) {
    struct Case {
        Kind kind;
        std::uint32_t limit;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Kind::PendingIncoming, 200, "connection limit exceeded: at most 200 pending incoming connections are allowed"},
        {Kind::PendingOutgoing, 200, "connection limit exceeded: at most 200 pending outgoing connections are allowed"},
        {Kind::EstablishedIncoming, 200,
         "connection limit exceeded: at most 200 established incoming connections are allowed"},
        {Kind::EstablishedOutgoing, 200,
         "connection limit exceeded: at most 200 established outgoing connections are allowed"},
        {Kind::EstablishedPerPeer, 20, "connection limit exceeded: at most 20 established connections per peer are allowed"},
    };
    // Exceeded takes the limit first and the kind second, the reverse of Case. The extra
    // parentheses stop the macro from splitting its argument at the comma inside the braces.
    for (const auto& c : cases) EXPECT_EQ((Exceeded{c.limit, c.kind}.message()), c.text);
}

/// Admits `n` pending inbound connections; returns their ids.
std::vector<ConnectionId> admit_inbound(Behaviour& b, std::size_t n) {
    std::vector<ConnectionId> ids;
    for (std::size_t i = 0; i < n; ++i) {
        const auto id = ConnectionId::next();
        // EXPECT and not ASSERT: a fatal assertion can be used only in a function returning void.
        EXPECT_TRUE(b.handle_pending_inbound_connection(id, LOCAL, REMOTE));
        ids.push_back(id);
    }
    return ids;
}

// Takes a connection through both steps of being established: first the limits are asked and may
// refuse, then the event reports it as established. An id that was pending gives up its pending
// place along the way, while a fresh id simply adds to the established counts.
void establish(Behaviour& b, ConnectionId id, const PeerId& p, bool inbound) {
    auto h = inbound ? b.handle_established_inbound_connection(id, p, LOCAL, REMOTE)
                     : b.handle_established_outbound_connection(id, p, REMOTE);
    // On failure this leaves the helper, not the calling test, which goes on with one connection
    // fewer.
    ASSERT_TRUE(h);
    const auto endpoint = inbound ? ConnectedPoint::listener(LOCAL, REMOTE) : ConnectedPoint::dialer(REMOTE);
    b.on_swarm_event(from_swarm::ConnectionEstablished{p, id, endpoint, 0});
}

// Follows the pending count through the whole run: 200 after admission, still 200 after the
// refusal, 199 after the failure, 198 after one is established, 199 after a new admission, and 199
// again after an unknown id fails.
TEST(ConnectionLimits, PendingIncomingRefusesThe201stAndReleasesOnFailure) {
    // Limits that are not named stay unset, so they refuse nothing.
    Behaviour b({.max_pending_incoming = 200});
    auto ids = admit_inbound(b, 200);
    auto refused = b.handle_pending_inbound_connection(ConnectionId::next(), LOCAL, REMOTE);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause,
              "connection limit exceeded: at most 200 pending incoming connections are allowed");
    // A refused attempt takes no place, so nothing has to be given back for it.
    EXPECT_EQ(b.pending_incoming(), 200u);
    // A failed handshake gives the place back; so does establishment.
    b.on_swarm_event(from_swarm::ListenFailure{LOCAL, REMOTE, ListenError{}, ids[0], std::nullopt});
    establish(b, ids[1], peer(1), true);
    EXPECT_EQ(b.pending_incoming(), 198u);
    EXPECT_TRUE(b.handle_pending_inbound_connection(ConnectionId::next(), LOCAL, REMOTE));
    // A failure of a connection we never admitted changes nothing.
    b.on_swarm_event(from_swarm::ListenFailure{LOCAL, REMOTE, ListenError{}, ConnectionId::next(), std::nullopt});
    EXPECT_EQ(b.pending_incoming(), 199u);
}

// Each case fills a new Behaviour to a given state and then tries one more connection with
// peer(100), which is either let in or denied with the exact text.
TEST(ConnectionLimits, EstablishedLimitsPerDirectionAndPeer) {
    struct Case {
        std::string name;
        ConnectionLimits limits;
        int inbound_before, outbound_before;  // established to distinct peers
        int same_peer_before;                 // established to peer(100), inbound
        bool try_inbound;
        std::optional<std::string> denial;
    };
    // Each limit is tried at its edge and next to something it must ignore: five outgoing
    // connections do not use up the incoming limit. In "per peer at its limit" the two held
    // connections are inbound and the attempt is outbound, so that count covers both directions.
    const std::vector<Case> cases = {
        {"incoming at its limit", {.max_established_incoming = 2}, 2, 0, 0, true,
         "connection limit exceeded: at most 2 established incoming connections are allowed"},
        {"incoming limit does not count outgoing", {.max_established_incoming = 2}, 1, 5, 0, true, std::nullopt},
        {"outgoing at its limit", {.max_established_outgoing = 3}, 0, 3, 0, false,
         "connection limit exceeded: at most 3 established outgoing connections are allowed"},
        {"per peer at its limit", {.max_established_per_peer = 2}, 0, 0, 2, false,
         "connection limit exceeded: at most 2 established connections per peer are allowed"},
        {"per peer counts one peer only", {.max_established_per_peer = 2}, 10, 10, 1, true, std::nullopt},
        {"no limits, no total", {}, 50, 50, 50, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Behaviour b(c.limits);
        // Each connection gets the next seed. In the case that needs peer(100) to have a single
        // connection, 10 + 10 others use seeds 1 to 20 and stay clear of it.
        std::uint8_t seed = 1;
        for (int i = 0; i < c.inbound_before; ++i) establish(b, ConnectionId::next(), peer(seed++), true);
        for (int i = 0; i < c.outbound_before; ++i) establish(b, ConnectionId::next(), peer(seed++), false);
        for (int i = 0; i < c.same_peer_before; ++i) establish(b, ConnectionId::next(), peer(100), true);
        // Goes straight to the established check without a pending step, since no case here sets a
        // pending limit.
        const auto id = ConnectionId::next();
        auto r = c.try_inbound ? b.handle_established_inbound_connection(id, peer(100), LOCAL, REMOTE)
                               : b.handle_established_outbound_connection(id, peer(100), REMOTE);
        if (c.denial) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().cause, *c.denial);
        } else {
            EXPECT_TRUE(r);
        }
    }
}

TEST(ConnectionLimits, ClosedConnectionsFreeTheirPlace) {
    Behaviour b({.max_established_incoming = 1, .max_established_per_peer = 1});
    const auto id = ConnectionId::next();
    establish(b, id, peer(1), true);
    // A different peer, so the per-peer limit cannot be the cause; the refusal comes from the
    // incoming limit.
    EXPECT_FALSE(b.handle_established_inbound_connection(ConnectionId::next(), peer(2), LOCAL, REMOTE));
    b.on_swarm_event(from_swarm::ConnectionClosed{peer(1), id, ConnectedPoint::listener(LOCAL, REMOTE), 0, {}});
    EXPECT_EQ(b.established_incoming(), 0u);
    // The same peer as before: this passes only if closing has freed the per-peer place as well as
    // the incoming one.
    EXPECT_TRUE(b.handle_established_inbound_connection(ConnectionId::next(), peer(1), LOCAL, REMOTE));
}

// Through a real swarm: an inbound connection that fails its handshake
// releases its pending place, and an established-incoming limit refuses
// the next peer with the denial text.
TEST(ConnectionLimits, SwarmReleasesFailedHandshakesAndRefusesOverLimit) {
    runtime::Runtime rt({.worker_threads = 4});
    // The coroutine reaches `rt` through the closure, not through its own frame, so the closure
    // has to outlive it. It does, because the temporary lasts until the end of this statement,
    // after block_on has returned.
    auto outcome = rt.block_on([&]() -> Task<void> {
        using LSwarm = Swarm<Behaviour>;
        SwarmConfig config;
        // Long enough that an idle connection is not closed during the test, which would lower the
        // established count or look like the refusal being waited for.
        config.idle_connection_timeout = std::chrono::seconds(60);
        // Both server limits are 1, so one leaked pending place would be enough to block the next
        // client. The clients have no limits, so any denial comes from the server.
        LSwarm server(rt.handle(), test_identity(1),
                      Behaviour({.max_pending_incoming = 1, .max_established_incoming = 1}), config);
        LSwarm c1(rt.handle(), test_identity(2), Behaviour({}), config);
        LSwarm c2(rt.handle(), test_identity(3), Behaviour({}), config);
        // Port 0 lets the system choose a free port; the real address is read back on the next
        // line.
        CO_ASSERT(server.listen(ma("/ip4/127.0.0.1/tcp/0")));
        const Multiaddr addr = first_listen_addr(server);

        // A client that speaks garbage: its handshake fails.
        {
            auto ex = co_await boost::asio::this_coro::executor;
            boost::asio::ip::tcp::socket raw(ex);
            co_await raw.async_connect(*tcp::to_endpoint(addr), boost::asio::use_awaitable);
            const std::string junk = "\x05hello\nnot multistream at all\n";
            co_await boost::asio::async_write(raw, boost::asio::buffer(junk), boost::asio::use_awaitable);
            raw.close();
            bool failed = false;
            // Waits for the server to report the failed handshake, since the count is meaningful
            // only once that event has been handled.
            CO_ASSERT(co_await drive_one(server, [&](const LSwarm::Event& e) {
                failed = std::holds_alternative<swarm_event::IncomingConnectionError>(e);
                return failed;
            }));
            EXPECT_EQ(server.behaviour().pending_incoming(), 0u);
        }

        // With a pending limit of 1, this dial can succeed only because the failed handshake gave
        // its place back.
        CO_ASSERT(c1.dial(DialOpts::to_peer(server.local_peer_id(), {addr})));
        bool up = false;
        CO_ASSERT(co_await drive(server, c1, [&](int side, const LSwarm::Event& e) {
            // Side 0 is the server. Its own event is awaited, because the client may consider the
            // connection established before the server has counted it.
            up = up || (side == 0 && std::holds_alternative<swarm_event::ConnectionEstablished>(e));
            return up;
        }));
        EXPECT_EQ(server.behaviour().established_incoming(), 1u);
        EXPECT_EQ(server.behaviour().pending_incoming(), 0u);

        // No connection is pending now, so this one passes the first limit and is refused only
        // after its handshake, by the established limit.
        CO_ASSERT(c2.dial(DialOpts::to_peer(server.local_peer_id(), {addr})));
        std::optional<ListenError> refused;
        bool c2_closed = false;
        CO_ASSERT(co_await drive(server, c2, [&](int side, const LSwarm::Event& e) {
            if (side == 0)
                if (auto* x = std::get_if<swarm_event::IncomingConnectionError>(&e)) refused = x->error;
            // The dialler got through its handshake before the refusal, so it
            // sees an established connection that the server then closes.
            if (side == 1) c2_closed = c2_closed || std::holds_alternative<swarm_event::ConnectionClosed>(e) ||
                                       std::holds_alternative<swarm_event::OutgoingConnectionError>(e);
            // The two ends report in no fixed order, so each result is remembered and the wait
            // goes on until both have arrived.
            return refused && c2_closed;
        }));
        EXPECT_EQ(refused->kind, ListenError::Kind::Denied);
        EXPECT_EQ(refused->message(),
                  "connection denied: connection limit exceeded: at most 1 established incoming connections are allowed");
        // The refused connection has given back its pending place, and the count of 1 is still the
        // first client's.
        EXPECT_EQ(server.behaviour().pending_incoming(), 0u);
        EXPECT_EQ(server.behaviour().established_incoming(), 1u);
    }());
    EXPECT_TRUE(outcome);
}

}  // namespace
}  // namespace tessaril::libp2p::testing
