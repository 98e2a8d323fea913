// The composed behaviour with the stack's gossipsub and broadcast on real
// loopback swarms: the channels carried by either pub/sub protocol, the
// publication limits and refusals, and the application scores as the
// gossipsub score report shows them.

#include <gtest/gtest.h>

#include "tessaril/network/behaviour.hpp"
#include "tessaril/network/network.hpp"
#include "tessaril/runtime/select.hpp"
#include "test_support.hpp"

namespace {

using namespace qor_rarodadezuva_network;
namespace nb = qor_rarodadezuva_network::behaviour;
namespace lp = tessaril::libp2p;
namespace rt = tessaril::runtime;
namespace gs = tessaril::libp2p::gossipsub;
using tessaril::Bytes;
using tessaril::proto::SharedBytes;
using rt::Task;

// GoogleTest's ASSERT macros leave with a plain return, which a coroutine body may not contain, so
// this one records the failure and uses co_return. It fits coroutines that return no value. The
// do/while wrapper makes it a single statement, so it can stand under an unbraced if or for.
#define CO_ASSERT(cond)                        \
    do {                                       \
        if (!(cond)) {                         \
            ADD_FAILURE() << "failed: " #cond; \
            co_return;                         \
        }                                      \
    } while (0)

using NodeSwarm = lp::Swarm<nb::Behaviour>;

// The same seed gives the same key and so the same peer id, which node() relies on when it calls
// this twice. Nodes that talk to each other need different seeds.
lp::Keypair identity(std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = seed;
    secret[31] = 0x3c;
    return lp::Keypair::ed25519_from_secret(secret);
}

/// What one node reported, as the tests read it.
struct Seen {
    // Holds the fields the tests compare often, plus the complete message, from which the message
    // id is computed again and checked against the reported one.
    struct Message {
        lp::PeerId from;
        std::string topic;
        std::size_t size = 0;
        Bytes id;
        gs::GossipMessage message;
    };
    std::vector<Message> gossip;
    std::vector<std::pair<lp::PeerId, std::string>> gossip_subscribed;
    // The channel is empty when the topic matches none of the node's names, so an unknown topic is
    // still recorded rather than dropped.
    std::vector<std::pair<lp::PeerId, std::optional<Channel>>> broadcast_subscribed;
    std::vector<std::pair<std::optional<Channel>, Bytes>> broadcast_received;
};

// The registry is declared before the swarm, so it is destroyed after it; the behaviour inside the
// swarm was built with a reference to this registry. Nodes are handed out by unique_ptr, which
// keeps their address fixed while the tests hold raw pointers to them.
struct Node {
    tessaril::metrics::Registry registry;
    std::unique_ptr<NodeSwarm> swarm;
    Seen seen;
    ChannelNames names;
    lp::Multiaddr addr;

    // Looks the members up afresh in the swarm's behaviour on each call. The gossipsub pointer is
    // null when the configuration selects broadcast, so callers check before using it.
    PubSubMembers members() { return nb::pubsub_members(swarm->behaviour()); }

    // Sorts one swarm event into `seen`. The event is a variant whose alternative 0 is the
    // behaviour's own output, and that output is again a variant indexed by nb::GOSSIPSUB and
    // nb::BROADCAST. Swarm events other than an established connection are ignored.
    void note(const NodeSwarm::Event& e) {
        // Takes over the count carried by the event instead of adding one, and nothing lowers it
        // when a connection closes.
        if (auto* c = std::get_if<lp::swarm_event::ConnectionEstablished>(&e)) connected = c->num_established;
        auto* out = std::get_if<0>(&e);
        if (!out) return;
        if (auto* g = std::get_if<nb::GOSSIPSUB>(out)) {
            if (auto* m = std::get_if<gs::event::Message>(g))
                seen.gossip.push_back({m->propagation_source, m->message.topic, m->message.data.size(), m->message_id,
                                       m->message});
            if (auto* s = std::get_if<gs::event::Subscribed>(g)) seen.gossip_subscribed.emplace_back(s->peer, s->topic);
        }
        if (auto* b = std::get_if<nb::BROADCAST>(out)) {
            if (auto* s = std::get_if<lp::broadcast::Subscribed>(b))
                seen.broadcast_subscribed.emplace_back(s->peer, channel::from_broadcast_topic(s->topic, names));
            if (auto* r = std::get_if<lp::broadcast::Received>(b))
                seen.broadcast_received.emplace_back(channel::from_broadcast_topic(r->topic, names), r->message);
        }
    }
    std::uint32_t connected = 0;
};

// Builds a node and returns once it has a real listen address, so a test can dial it at once. It
// is a plain function, not a coroutine: it polls the swarm itself, and events that arrive before
// the address are discarded without reaching note().
std::unique_ptr<Node> node(rt::Handle h, std::uint8_t seed, const Config& config) {
    auto n = std::make_unique<Node>();
    auto b = nb::make(config, identity(seed), "node" + std::to_string(seed), n->registry, h);
    // There is no coroutine to leave here and no error in the return type, so a failed
    // construction is reported by an exception.
    if (!b) throw std::runtime_error(b.error().message());
    lp::SwarmConfig sc;
    // Longer than the 10 s that one drive() call may take, so an idle connection is not closed
    // during a single wait.
    sc.idle_connection_timeout = std::chrono::seconds(30);
    // The swarm must get the same identity as the behaviour above, hence the second call with the
    // same seed.
    n->swarm = std::make_unique<NodeSwarm>(h, identity(seed), std::move(*b), sc);
    n->names = config.channel_names;
    (void)n->swarm->listen(*lp::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    // The node listens on port 0, which lets the system pick a free port. The usable port is known
    // only from the NewListenAddr event, so the loop waits for it.
    for (;;) {
        auto e = n->swarm->poll_next();
        if (!e) continue;
        if (auto* l = std::get_if<lp::swarm_event::NewListenAddr>(&*e)) {
            n->addr = l->address;
            return n;
        }
    }
}

/// Drives the nodes (two or three) until `done` holds (true) or 10 s pass (false).
Task<bool> drive(std::vector<Node*> nodes, std::function<bool()> done) {
    // Fixed once before the loop, so the 10 s cover the whole call and a steady stream of events
    // cannot extend them.
    const auto until = rt::Clock::now() + std::chrono::seconds(10);
    // The condition is tested before the first wait and again after each event. If it already
    // holds, the call returns true without polling a swarm.
    while (!done()) {
        if (nodes.size() == 2) {
            // select takes its arms as arguments, so their number is fixed in the source and each
            // node count needs its own branch. The index of the result tells which arm finished: 0
            // and 1 are the nodes, and the last one is the deadline.
            auto r = co_await rt::select(lp::on_swarm(*nodes[0]->swarm), lp::on_swarm(*nodes[1]->swarm),
                                         rt::on_deadline(until));
            // A failed select ends the wait in the same way as the deadline, so callers see false
            // for both.
            if (!r || r->index() == 2) co_return false;
            if (r->index() == 0) nodes[0]->note(std::get<0>(*r));
            if (r->index() == 1) nodes[1]->note(std::get<1>(*r));
        } else {
            auto r = co_await rt::select(lp::on_swarm(*nodes[0]->swarm), lp::on_swarm(*nodes[1]->swarm),
                                         lp::on_swarm(*nodes[2]->swarm), rt::on_deadline(until));
            // With three swarms the deadline moves to index 3, and index 2 is now a node.
            if (!r || r->index() == 3) co_return false;
            if (r->index() == 0) nodes[0]->note(std::get<0>(*r));
            if (r->index() == 1) nodes[1]->note(std::get<1>(*r));
            if (r->index() == 2) nodes[2]->note(std::get<2>(*r));
        }
    }
    co_return true;
}

// Looks through the recorded events, which are kept for the life of the node, so an answer of true
// stays true.
bool gossip_subscribed(const Seen& s, const lp::PeerId& peer, const std::string& topic) {
    return std::any_of(s.gossip_subscribed.begin(), s.gossip_subscribed.end(),
                       [&](const auto& x) { return x.first == peer && x.second == topic; });
}

// Counts events, not distinct peers. A result of 2 stands for both neighbours as long as each
// reports its subscription to the channel once.
std::size_t broadcast_subscriptions(const Seen& s, Channel ch) {
    return static_cast<std::size_t>(std::count_if(s.broadcast_subscribed.begin(), s.broadcast_subscribed.end(),
                                                  [&](const auto& x) { return x.second == ch; }));
}

std::size_t gossip_on(const Seen& s, const std::string& topic) {
    return static_cast<std::size_t>(
        std::count_if(s.gossip.begin(), s.gossip.end(), [&](const auto& m) { return m.topic == topic; }));
}

// subscribe takes a list of channels, so the single sync channel is wrapped in an array.
const Channel SYNC[] = {Channel::Sync};

// Follows one publisher through the default setup: subscribe, a refused publication with nobody
// connected, dial, wait for the subscriptions, publish, then check what both receivers recorded.
// The order matters, because a publication before the subscriptions arrive is refused.
TEST(ComposedPubSub, GossipSubCarriesTheConsensusChannelsAndBroadcastTheSyncChannel) {
    rt::Runtime runtime({.worker_threads = 2});
    auto outcome = runtime.block_on([&]() -> Task<void> {
        const Config config;  // gossipsub, with value sync: both pub/sub members
        auto a = node(runtime.handle(), 1, config);
        auto b = node(runtime.handle(), 2, config);
        auto c = node(runtime.handle(), 3, config);
        const auto& names = config.channel_names;
        for (auto* n : {a.get(), b.get(), c.get()}) {
            CO_ASSERT(n->members().gossipsub && n->members().broadcast);
            CO_ASSERT(pubsub::subscribe(n->members(), PubSubProtocol::GossipSub, CONSENSUS_CHANNELS, names));
            CO_ASSERT(pubsub::subscribe(n->members(), PubSubProtocol::Broadcast, SYNC, names));
        }

        // Nobody to send to yet.
        auto lonely = pubsub::publish(a->members(), PubSubProtocol::GossipSub, Channel::Consensus, names,
                                      SharedBytes(Bytes{1}));
        // This has to run before the dials below; afterwards the same call could find a
        // subscriber.
        CO_ASSERT(!lonely);
        EXPECT_EQ(lonely.error().message(), "no peer subscribed to the topic");

        const auto pb = b->swarm->local_peer_id(), pc = c->swarm->local_peer_id();
        // Node a dials both others and nothing here links b with c, so the receivers are expected
        // to name a as the peer that passed the message on.
        CO_ASSERT(a->swarm->dial(lp::DialOpts::to_peer(pb, {b->addr})));
        CO_ASSERT(a->swarm->dial(lp::DialOpts::to_peer(pc, {c->addr})));
        std::vector<Node*> all{a.get(), b.get(), c.get()};
        // Waits until a has heard of three gossipsub topics from each of two peers, six pairs in
        // all, and of two sync subscriptions over broadcast. A connection alone is not enough for
        // publish to succeed.
        CO_ASSERT(co_await drive(all, [&] {
            for (const auto* t : {"/consensus", "/proposal_parts", "/liveness"})
                if (!gossip_subscribed(a->seen, pb, t) || !gossip_subscribed(a->seen, pc, t)) return false;
            return broadcast_subscriptions(a->seen, Channel::Sync) == 2;
        }));

        // The largest message passes; one byte more is refused before anything is sent.
        auto big = pubsub::publish(a->members(), PubSubProtocol::GossipSub, Channel::ProposalParts, names,
                                   SharedBytes(Bytes(4194304, 0x5e)));
        // The streamed text is evaluated only if the expectation fails, so error() is not touched
        // on success.
        EXPECT_TRUE(big) << big.error().message();
        auto over = pubsub::publish(a->members(), PubSubProtocol::GossipSub, Channel::ProposalParts, names,
                                    SharedBytes(Bytes(4194305, 0x5e)));
        CO_ASSERT(!over);
        EXPECT_EQ(over.error().kind, pubsub::Error::Kind::Publish);
        EXPECT_EQ(over.error().message(), "message too large: 4194305 bytes, the limit is 4194304");
        // ProposalParts was already sent as the large message. Skipping it leaves one message for
        // each consensus channel, three in total. The filler byte is the channel's value, 0 or 1,
        // so the two small payloads differ.
        for (auto ch : CONSENSUS_CHANNELS) {
            if (ch == Channel::ProposalParts) continue;
            CO_ASSERT(pubsub::publish(a->members(), PubSubProtocol::GossipSub, ch, names,
                                      SharedBytes(Bytes(250, static_cast<std::uint8_t>(ch)))));
        }
        pubsub::publish(a->members(), PubSubProtocol::Broadcast, Channel::Sync, names, SharedBytes(Bytes(100, 0x33)))
            .value();

        // Waits for at least three gossip messages and one broadcast message on both receivers;
        // the exact counts are checked afterwards, where a duplicate recorded by then shows up.
        CO_ASSERT(co_await drive(all, [&] {
            for (const auto* n : {b.get(), c.get()})
                if (n->seen.gossip.size() < 3 || n->seen.broadcast_received.empty()) return false;
            return true;
        }));
        for (const auto* n : {b.get(), c.get()}) {
            EXPECT_EQ(n->seen.gossip.size(), 3u);
            EXPECT_EQ(gossip_on(n->seen, "/consensus"), 1u);
            EXPECT_EQ(gossip_on(n->seen, "/liveness"), 1u);
            EXPECT_EQ(gossip_on(n->seen, "/proposal_parts"), 1u);
            for (const auto& m : n->seen.gossip) {
                EXPECT_EQ(m.from, a->swarm->local_peer_id());
                EXPECT_EQ(m.message.source, a->swarm->local_peer_id());  // signed by its author
                EXPECT_EQ(m.size, m.topic == "/proposal_parts" ? 4194304u : 250u);
                // The network's id function, not the stack's default.
                const auto id = nb::message_id({m.message.source, m.message.data, m.message.sequence_number, m.topic});
                // The expected id is computed from the received source, data, sequence number and
                // topic, so it matches only if all of them arrived as they were signed and the
                // configured function was used.
                EXPECT_EQ(m.id, Bytes(id.begin(), id.end()));
            }
            // Guards the index 0 accesses that follow.
            CO_ASSERT(n->seen.broadcast_received.size() == 1u);
            EXPECT_EQ(n->seen.broadcast_received[0].first, Channel::Sync);
            EXPECT_EQ(n->seen.broadcast_received[0].second, Bytes(100, 0x33));
        }

        // The members' metrics sit in the network's "gossipsub" and "broadcast" sub-registries.
        const auto& children = a->registry.children();
        CO_ASSERT(children.size() == 2);
        EXPECT_EQ(children[0].prefix, "gossipsub");
        EXPECT_EQ(children[1].prefix, "broadcast");
        // Neither sub-registry may hold another one. Together with the searches below for a
        // doubled prefix such as "gossipsub_gossipsub_", this catches a member registering itself
        // under its own name a second time.
        for (const auto& ch : children) EXPECT_TRUE(ch.registry->children().empty()) << ch.prefix;
        const auto text = tessaril::metrics::encode_text(a->registry);
        EXPECT_NE(text.find("gossipsub_messages_published"), std::string::npos);
        EXPECT_EQ(text.find("gossipsub_gossipsub_"), std::string::npos);
        EXPECT_NE(text.find("broadcast_frames_sent"), std::string::npos);
        EXPECT_EQ(text.find("broadcast_broadcast_"), std::string::npos);
    }());
    // Reports an error that ended the coroutine itself; failed expectations inside it are recorded
    // separately.
    EXPECT_TRUE(outcome) << outcome.error().message();
}

// The same three-node layout with broadcast selected for consensus. No gossipsub member exists
// then, and the three channels travel as broadcast topics.
TEST(ComposedPubSub, BroadcastCarriesTheConsensusChannelsWhenSelected) {
    rt::Runtime runtime({.worker_threads = 2});
    auto outcome = runtime.block_on([&]() -> Task<void> {
        Config config;
        config.pubsub_protocol = PubSubProtocol::Broadcast;
        auto a = node(runtime.handle(), 4, config);
        auto b = node(runtime.handle(), 5, config);
        auto c = node(runtime.handle(), 6, config);
        const auto& names = config.channel_names;
        for (auto* n : {a.get(), b.get(), c.get()}) {
            CO_ASSERT(n->members().gossipsub == nullptr && n->members().broadcast);
            CO_ASSERT(pubsub::subscribe(n->members(), PubSubProtocol::Broadcast, CONSENSUS_CHANNELS, names));
        }
        auto no_gossip = pubsub::publish(a->members(), PubSubProtocol::GossipSub, Channel::Consensus, names,
                                         SharedBytes(Bytes{1}));
        // Publishing through the absent member has to come back as an error, although the pointer
        // in members() is null.
        CO_ASSERT(!no_gossip);
        EXPECT_EQ(no_gossip.error().message(), "GossipSub not enabled");

        // The dials run the other way here, from b and c to a, so a publishes over connections it
        // accepted.
        CO_ASSERT(b->swarm->dial(lp::DialOpts::to_peer(a->swarm->local_peer_id(), {a->addr})));
        CO_ASSERT(c->swarm->dial(lp::DialOpts::to_peer(a->swarm->local_peer_id(), {a->addr})));
        std::vector<Node*> all{a.get(), b.get(), c.get()};
        CO_ASSERT(co_await drive(all, [&] {
            // Needs both peers on each of the three channels, six subscriptions, before a
            // publishes.
            for (auto ch : CONSENSUS_CHANNELS)
                if (broadcast_subscriptions(a->seen, ch) != 2) return false;
            return true;
        }));
        for (auto ch : CONSENSUS_CHANNELS)
            CO_ASSERT(pubsub::publish(a->members(), PubSubProtocol::Broadcast, ch, names,
                                      SharedBytes(Bytes(64, static_cast<std::uint8_t>(ch)))));
        CO_ASSERT(co_await drive(all, [&] {
            return b->seen.broadcast_received.size() == 3 && c->seen.broadcast_received.size() == 3;
        }));
        for (const auto* n : {b.get(), c.get()}) {
            for (auto ch : CONSENSUS_CHANNELS) {
                const auto& got = n->seen.broadcast_received;
                // Each payload is 64 bytes of the channel's own value, so a message filed under
                // the wrong channel would not match. One match for each channel, with a total of
                // three, means each arrived once, and the order is left open.
                EXPECT_EQ(std::count(got.begin(), got.end(),
                                     std::pair{std::optional(ch), Bytes(64, static_cast<std::uint8_t>(ch))}),
                          1)
                    << to_string(ch);
            }
            EXPECT_TRUE(n->seen.gossip.empty());
        }
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

// Runs the same steps with peer scoring on and off. The score functions must work in both cases,
// but a score and the "Upgraded" messages appear only when scoring is on.
TEST(ComposedPubSub, ApplicationScoresInTheGossipSubScoreReport) {
    for (const bool scoring : {true, false}) {
        SCOPED_TRACE(scoring ? "scoring on" : "scoring off");
        rt::Runtime runtime({.worker_threads = 2});
        auto outcome = runtime.block_on([&]() -> Task<void> {
            Config config;
            config.gossipsub.enable_peer_scoring = scoring;
            auto a = node(runtime.handle(), 7, config);
            auto b = node(runtime.handle(), 8, config);
            const auto pb = b->swarm->local_peer_id();
            CO_ASSERT(a->swarm->dial(lp::DialOpts::to_peer(pb, {b->addr})));
            std::vector<Node*> both{a.get(), b.get()};
            // Waits for both ends to report the connection, so that scores are set for a peer that
            // is connected.
            CO_ASSERT(co_await drive(both, [&] { return a->connected == 1 && b->connected == 1; }));

            auto* gossipsub = a->members().gossipsub;
            // Created right before the first score call, because the captured messages are later
            // compared as a complete list.
            nettest::Capture capture;
            set_default_peer_score(gossipsub, pb);
            if (scoring) {
                EXPECT_EQ(gossipsub->peer_score(pb), 0.0);
                // The report shows 100 times the application score: 4 becomes 400. A new score
                // replaces the old one, since 100 after 200 gives 10000 and not 30000.
                for (auto [app, total] : {std::pair{200.0, 20000.0}, {100.0, 10000.0}, {4.0, 400.0}}) {
                    set_peer_score(gossipsub, pb, app);
                    EXPECT_EQ(gossipsub->peer_score(pb), total) << app;
                }
            } else {
                set_peer_score(gossipsub, pb, 200.0);
                // With scoring off there is no score to report, which is different from a score of
                // 0.
                EXPECT_EQ(gossipsub->peer_score(pb), std::nullopt);
            }
            const auto b58 = pb.to_base58();
            // The message about the default score is expected in both runs, even when scoring is
            // off.
            std::vector<std::string> expected{"Set default application score 0 for peer " + b58 + " before Identify"};
            if (scoring) {
                for (const auto* s : {"200", "100", "4"})
                    expected.push_back(std::string("Upgraded application score to ") + s + " for peer " + b58);
            }
            // Compares content and order, so an extra message from the network code fails too.
            EXPECT_EQ(capture.messages("qor_rarodadezuva_network"), expected);
        }());
        EXPECT_TRUE(outcome) << outcome.error().message();
    }
}

}  // namespace
