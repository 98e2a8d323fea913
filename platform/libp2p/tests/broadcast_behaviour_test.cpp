// The broadcast protocol between two swarms: the subscription life cycle
// over two connections of one peer, messages over the remaining
// connection, and a frame over the receiver's limit refused there.

#include <gtest/gtest.h>

#include <algorithm>

#include "swarm_harness.hpp"
#include "tessaril/libp2p/broadcast_behaviour.hpp"

namespace tessaril::libp2p::testing {
namespace {

using runtime::Task;
using BSwarm = Swarm<broadcast::Behaviour>;
using BEvent = BSwarm::Event;
using broadcast::Topic;

// Unwraps the result at once, so it suits only names that Topic::make accepts, which are at most
// 63 bytes long.
Topic topic(std::string_view name) { return Topic::make(name).value(); }

// The two nodes of a test take different seeds, since they must be different peers. The registry
// is held by the caller; the tests declare it before the node, so it is destroyed after it. The
// 30-second idle timeout leaves room for the quiet stretches between steps, so that connections
// end when a test closes them.
std::unique_ptr<BSwarm> make_node(runtime::Handle rt, std::uint8_t seed, metrics::Registry& registry,
                                  std::size_t max_message_size = 1 << 20) {
    SwarmConfig config;
    config.idle_connection_timeout = std::chrono::seconds(30);
    return std::make_unique<BSwarm>(
        rt, test_identity(seed), broadcast::Behaviour({.max_message_size = max_message_size}, registry), config);
}

/// The broadcast events each side saw, in order, as text.
struct Seen {
    // Index 0 is the listener a and index 1 the dialler b, the order in which drive gets the two
    // swarms. A line under 0 is therefore something b sent and a saw.
    std::vector<std::string> lines[2];
    std::vector<ConnectionId> connections;  ///< established on side 1 (the dialler)
    std::size_t established[2] = {0, 0};
    std::size_t closed[2] = {0, 0};

    // Records one event and always returns false, so that it can also serve as a drive predicate
    // that never ends the wait itself. Tests with a goal call it first and then return their own
    // condition on the totals.
    bool take(int side, const BEvent& e) {
        if (auto* b = std::get_if<0>(&e)) {
            std::visit(
                [&](const auto& ev) {
                    using T = std::decay_t<decltype(ev)>;
                    std::string name = std::string(reinterpret_cast<const char*>(ev.topic.name().data()), ev.topic.length());
                    if constexpr (std::is_same_v<T, broadcast::Subscribed>) lines[side].push_back("sub " + name);
                    else if constexpr (std::is_same_v<T, broadcast::Unsubscribed>) lines[side].push_back("unsub " + name);
                    else lines[side].push_back("msg " + name + " " + std::string(ev.message.begin(), ev.message.end()));
                },
                *b);
        }
        // Only b's ids are kept, because b is the side that closes connections. They stand in
        // order of establishment: index 0 is the first connection, index 1 the second.
        if (auto* c = std::get_if<swarm_event::ConnectionEstablished>(&e); c && side == 1)
            connections.push_back(c->connection_id);
        if (std::holds_alternative<swarm_event::ConnectionEstablished>(e)) ++established[side];
        if (std::holds_alternative<swarm_event::ConnectionClosed>(e)) ++closed[side];
        return false;
    }
};

TEST(BroadcastBehaviour, SubscriptionLifeCycleOverTwoConnectionsOfOnePeer) {
    runtime::Runtime rt({.worker_threads = 4});
    // The coroutine reaches its captures through the closure, which is a temporary. It lives until
    // the end of this full expression, so block_on must finish the task here; storing the task and
    // running it later would leave the references dangling.
    auto outcome = rt.block_on([&]() -> Task<void> {
        metrics::Registry ra, rb;
        auto a = make_node(rt.handle(), 1, ra);
        auto b = make_node(rt.handle(), 2, rb);
        CO_ASSERT(a->listen(ma("/ip4/127.0.0.1/tcp/0")));
        const Multiaddr addr_a = first_listen_addr(*a);
        const PeerId pa = a->local_peer_id(), pb = b->local_peer_id();
        EXPECT_TRUE(a->behaviour().subscribe(topic("/sync")));
        // A repeated subscription reports false. The expectations on b's lines below also show
        // that it adds no second announcement.
        EXPECT_FALSE(a->behaviour().subscribe(topic("/sync")));
        EXPECT_TRUE(b->behaviour().subscribe(topic("/b")));

        Seen seen;
        // Builds fresh options for each of the three dials. The Always condition lets the second
        // dial go ahead although the peer is already connected.
        auto opts = [&] {
            auto o = DialOpts::to_peer(pa, {addr_a});
            o.condition = PeerCondition::Always;
            return o;
        };
        // Two connections: each side announces its topics once, on the first.
        CO_ASSERT(b->dial(opts()));
        // Waits until each side has seen the other's announcement. Without this, the later
        // broadcast could run before b knows that a is on /sync, and it would reach nobody.
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const BEvent& e) {
            seen.take(side, e);
            return seen.lines[0].size() == 1 && seen.lines[1].size() == 1;
        }));
        CO_ASSERT(b->dial(opts()));
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const BEvent& e) {
            seen.take(side, e);
            // Totals in seen carry over from one drive call to the next, so each condition names
            // the running total, here two per side, and not the number of new events.
            return seen.established[0] == 2 && seen.established[1] == 2;
        }));
        b->behaviour().broadcast(topic("/sync"), bytes_of("one"));
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const BEvent& e) {
            seen.take(side, e);
            return seen.lines[0].size() == 2;
        }));
        // Comparing the whole list, not just its last entry, also shows that the second connection
        // brought no repeated "sub /b" ahead of the message.
        EXPECT_EQ(seen.lines[0], (std::vector<std::string>{"sub /b", "msg /sync one"}));
        EXPECT_EQ(seen.lines[1], (std::vector<std::string>{"sub /sync"}));

        // The first connection closes: the topics stay, messages take the other.
        CO_ASSERT(b->close_connection(seen.connections[0]));
        // Both sides must have seen the close before a broadcasts, or a could still pick the
        // connection that is going away.
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const BEvent& e) {
            seen.take(side, e);
            return seen.closed[0] == 1 && seen.closed[1] == 1;
        }));
        EXPECT_EQ(a->behaviour().state().peer_topics(pb), std::vector<Topic>{topic("/b")});
        a->behaviour().broadcast(topic("/b"), bytes_of("two"));
        // No peer is on /other, so this message has no receiver. Were it sent to b anyway, it
        // could show up among b's lines and upset the counts checked below.
        a->behaviour().broadcast(topic("/other"), bytes_of("nobody"));
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const BEvent& e) {
            seen.take(side, e);
            return seen.lines[1].size() == 2;
        }));
        EXPECT_EQ(seen.lines[1].back(), "msg /b two");

        // Unsubscribe goes to the peers on the topic (a joins it first) and
        // updates their set.
        EXPECT_TRUE(a->behaviour().subscribe(topic("/b")));
        // b has to learn that a is on /b before it unsubscribes: an unsubscription is sent only to
        // peers known to be on the topic, so an early one would never reach a.
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const BEvent& e) {
            seen.take(side, e);
            return seen.lines[1].size() == 3;
        }));
        EXPECT_EQ(seen.lines[1].back(), "sub /b");
        EXPECT_TRUE(b->behaviour().unsubscribe(topic("/b")));
        EXPECT_FALSE(b->behaviour().unsubscribe(topic("/b")));
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const BEvent& e) {
            seen.take(side, e);
            return seen.lines[0].size() == 3;
        }));
        EXPECT_EQ(seen.lines[0].back(), "unsub /b");
        // /b was the only topic a held for b, so the set is now empty although the connection is
        // still open.
        EXPECT_TRUE(a->behaviour().state().peer_topics(pb).empty());

        // The last connection's close forgets the peer's topics.
        EXPECT_EQ(b->behaviour().state().peer_topics(pa), (std::vector<Topic>{topic("/sync"), topic("/b")}));
        CO_ASSERT(b->close_connection(seen.connections[1]));
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const BEvent& e) {
            seen.take(side, e);
            return seen.closed[0] == 2 && seen.closed[1] == 2;
        }));
        EXPECT_FALSE(b->behaviour().state().is_connected(pa));
        EXPECT_TRUE(b->behaviour().state().peer_topics(pa).empty());
        EXPECT_TRUE(a->behaviour().state().peer_topics(pb).empty());

        // A new connection announces again.
        CO_ASSERT(b->dial(opts()));
        // b had three lines before the reconnect, and a announces its two topics /sync and /b on
        // the new connection, which makes five.
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const BEvent& e) {
            seen.take(side, e);
            return seen.lines[1].size() == 5;
        }));
        // Each frame has its own stream: they may arrive in any order.
        std::vector<std::string> again(seen.lines[1].begin() + 3, seen.lines[1].end());
        std::sort(again.begin(), again.end());
        EXPECT_EQ(again, (std::vector<std::string>{"sub /b", "sub /sync"}));
        EXPECT_EQ(seen.lines[0].size(), 3U);  // b has no topic left to announce
    }());
    EXPECT_TRUE(outcome);
}

// Only a has the small limit; b keeps the default of 1 << 20 bytes, so b sends both frames and the
// refusal has to come from the receiver.
TEST(BroadcastBehaviour, ReceiverRefusesAFrameOverItsLimit) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        metrics::Registry ra, rb;
        auto a = make_node(rt.handle(), 1, ra, 16);  // 16-byte bodies at most
        auto b = make_node(rt.handle(), 2, rb);
        CO_ASSERT(a->listen(ma("/ip4/127.0.0.1/tcp/0")));
        const Multiaddr addr_a = first_listen_addr(*a);
        EXPECT_TRUE(a->behaviour().subscribe(topic("/t")));
        Seen seen;
        CO_ASSERT(b->dial(DialOpts::to_peer(a->local_peer_id(), {addr_a})));
        // b must know that a is on /t before it broadcasts, otherwise neither frame would be sent.
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const BEvent& e) {
            seen.take(side, e);
            return seen.lines[1].size() == 1;
        }));
        // 1 + 2 + 13 = 16 bytes pass; one more is refused by a.
        b->behaviour().broadcast(topic("/t"), Bytes(14, 'x'));
        // The body is one header byte, two bytes of "/t" and the text; the length in front of it
        // is not counted. The 14-byte message makes 1 + 2 + 14 = 17 and is over the limit of 16.
        b->behaviour().broadcast(topic("/t"), bytes_of("thirteen byte"));
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const BEvent& e) {
            seen.take(side, e);
            return seen.lines[0].size() == 1;
        }));
        // A refusal makes no event: drive on until it is counted.
        for (int i = 0; i < 100 && a->behaviour().state().metrics().invalid_frames.get() == 0; ++i)
            (void)co_await drive(*a, *b, [&](int side, const BEvent& e) { return seen.take(side, e); },
                                 std::chrono::milliseconds(50));
        EXPECT_EQ(seen.lines[0], std::vector<std::string>{"msg /t thirteen byte"});
        // The sender counts both frames, since it learns nothing of the refusal here; the receiver
        // counts as received only the one it accepted.
        EXPECT_EQ(b->behaviour().state().metrics().frames_sent.get(), 2U);
        EXPECT_EQ(a->behaviour().state().metrics().frames_received.get(), 1U);
        // Reads the same count through the registry's text, which also pins the exported metric
        // name.
        const std::string text = metrics::encode_text(ra);
        EXPECT_NE(text.find("broadcast_invalid_frames_total 1"), std::string::npos) << text;
    }());
    EXPECT_TRUE(outcome);
}

}  // namespace
}  // namespace tessaril::libp2p::testing
