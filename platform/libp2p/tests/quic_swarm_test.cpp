// Swarms over QUIC (quic::make_transport): identify and ping with the
// endpoints and byte counts of both ends, request-response, gossipsub
// between three nodes, and what a QUIC-only swarm refuses to listen on or
// dial.

#include <gtest/gtest.h>

#include <map>

#include "swarm_harness.hpp"
#include "tessaril/libp2p/compose.hpp"
#include "tessaril/libp2p/gossipsub.hpp"
#include "tessaril/libp2p/identify.hpp"
#include "tessaril/libp2p/limits.hpp"
#include "tessaril/libp2p/ping.hpp"
#include "tessaril/libp2p/quic.hpp"
#include "tessaril/libp2p/request_response.hpp"
#include "tessaril/libp2p/swarm_metrics.hpp"

namespace tessaril::libp2p::testing {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
namespace quic = libp2p::quic;

// Builds swarms whose only transport is QUIC and runs them against each other on the loopback,
// checking both the events they emit and the state left behind. The make_ helpers pair a behaviour
// with the shared configuration. A test then listens on port 0, reads the bound address back,
// dials it and keeps taking events until a condition holds or time runs out. Results are gathered
// in locals of the test coroutine and mostly compared once the event loop has stopped. A dial is
// accepted at once and its failure arrives later as an event, so failures are matched by
// connection id.
constexpr std::string_view LOOPBACK_QUIC = "/ip4/127.0.0.1/udp/0/quic-v1";

// The seed must be the one the swarm's own key is made from: the transport proves this identity in
// the handshake, and remotes compare it with the swarm's local_peer_id(). An empty bandwidth
// pointer is passed on as it is, for nodes whose bytes the test does not look at.
SwarmConfig quic_config(runtime::Handle rt, std::uint8_t seed, runtime::Duration idle,
                        std::shared_ptr<const Bandwidth> bandwidth = {}) {
    quic::Config qc;
    qc.bandwidth = std::move(bandwidth);
    SwarmConfig sc;
    sc.idle_connection_timeout = idle;
    sc.transport = quic::make_transport(rt, test_identity(seed), qc);
    return sc;
}

// ---------------------------------------------------------------- identify and ping

using Node = Composed<connection_limits::Behaviour, identify::Behaviour, ping::Behaviour>;
using NodeSwarm = Swarm<Node>;
using NodeEvent = NodeSwarm::Event;
// Positions in Node's list of behaviours, counting from 0 for connection_limits. They pick the
// alternative in the composed event, so reordering Node means changing them too.
constexpr std::size_t IDENTIFY = 1, PING = 2;

// The same seed gives the key for the swarm, for identify and for the QUIC transport, so the key
// that identify reports is the one the connection was authenticated with.
std::unique_ptr<NodeSwarm> make_node(runtime::Handle rt, std::uint8_t seed,
                                     std::shared_ptr<const Bandwidth> bandwidth = {}) {
    auto key = test_identity(seed);
    std::optional<identify::Behaviour> id;
    id.emplace(key, identify::Config{.protocol_version = "/tessaril/1.0.0", .agent_version = "agent"});
    std::optional<ping::Behaviour> p;
    // The short interval lets a ping complete soon after connecting; the 5 s time-out leaves room
    // for a slow machine.
    p.emplace(ping::Config{.interval = 100ms, .timeout = 5s});
    return std::make_unique<NodeSwarm>(rt, key, Node(connection_limits::Behaviour({}), std::move(id), std::move(p)),
                                       quic_config(rt, seed, 60s, std::move(bandwidth)));
}

template <std::size_t I>
const auto* member_event(const NodeEvent& e) {
    const auto* b = std::get_if<0>(&e);
    return b ? std::get_if<I>(b) : nullptr;
}

// The dialler sends from its listening socket, so the listener's send-back
// address is the dialler's listen address; identify, ping and the byte
// counts work as over TCP.
TEST(QuicSwarm, IdentifyAndPingWithEndpointsAndByteCounts) {
    runtime::Runtime rt({.worker_threads = 4});
    metrics::Registry registry;
    auto& net = registry.sub_registry_with_prefix("net");
    // Only node a is given these counters, so the series checked at the end come from the dialling
    // side alone.
    auto bandwidth = std::make_shared<const Bandwidth>(net);
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto a = make_node(rt.handle(), 1, bandwidth);
        auto b = make_node(rt.handle(), 2);
        // The dialler listens as well, and before it dials: that gives it a known address to
        // compare with what b sees.
        CO_ASSERT(a->listen(ma(LOOPBACK_QUIC)));
        CO_ASSERT(b->listen(ma(LOOPBACK_QUIC)));
        const Multiaddr addr_a = first_listen_addr(*a);
        const Multiaddr addr_b = first_listen_addr(*b);
        EXPECT_TRUE(quic::to_endpoint(addr_a).has_value()) << addr_a.to_string();
        // The address is given without /p2p/; the expected peer goes in separately, and the
        // endpoint reported later has the id appended.
        CO_ASSERT(a->dial(DialOpts::to_peer(b->local_peer_id(), {addr_b})));
        std::optional<ConnectedPoint> a_end, b_end;
        std::optional<identify::Info> a_learned, b_learned;
        bool pinged = false;
        // Side 0 is a and side 1 is b. The callback returns true to stop, here once both ends have
        // reported a connection and an identify result and a has had a successful ping. These
        // arrive in no fixed order, so each is stored as it comes.
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const NodeEvent& e) {
            if (auto* c = std::get_if<swarm_event::ConnectionEstablished>(&e)) (side == 0 ? a_end : b_end) = c->endpoint;
            if (const auto* id = member_event<IDENTIFY>(e)) {
                if (auto* r = std::get_if<identify::event::Received>(id)) (side == 0 ? a_learned : b_learned) = r->info;
                if (auto* f = std::get_if<identify::event::Failed>(id)) ADD_FAILURE() << f->error.message();
            }
            // Once set, the flag stays set: a ping that fails later does not clear it.
            if (const auto* p = member_event<PING>(e); p && side == 0) pinged = pinged || p->result.has_value();
            return a_learned && b_learned && pinged && a_end && b_end;
        }));
        EXPECT_EQ(*a_end, ConnectedPoint::dialer(addr_b.with(Component::p2p(b->local_peer_id()))));
        EXPECT_FALSE(b_end->is_dialer());
        EXPECT_EQ(b_end->local_addr, addr_b);
        EXPECT_EQ(b_end->send_back_addr, addr_a);
        EXPECT_EQ(a_learned->public_key, test_identity(2).public_key());
        EXPECT_EQ(a_learned->listen_addrs, std::vector<Multiaddr>{addr_b});
        // The observed address is optional, so it is checked before it is dereferenced. It is a's
        // address as b saw it, which has to be a's listening address and not some other port.
        CO_ASSERT(a_learned->observed_addr);
        EXPECT_EQ(*a_learned->observed_addr, addr_a);
        EXPECT_EQ(b_learned->listen_addrs, std::vector<Multiaddr>{addr_a});
    }());
    EXPECT_TRUE(outcome);
    // The text is taken from the parent registry, so the sub-registry's prefix shows up as the
    // leading "net_". Only the presence of the two series is checked here, not their values.
    const std::string text = metrics::encode_text(registry);
    for (const char* needle : {"net_libp2p_bandwidth_total{protocols=\"/ip4/udp/quic-v1\",direction=\"inbound\"}",
                               "net_libp2p_bandwidth_total{protocols=\"/ip4/udp/quic-v1\",direction=\"outbound\"}"})
        EXPECT_NE(text.find(needle), std::string::npos) << needle << "\n" << text;
}

// ---------------------------------------------------------------- request-response

using RSwarm = Swarm<request_response::Behaviour>;
constexpr std::string_view PROTO = "/tessaril/echo/1";

std::unique_ptr<RSwarm> make_rr(runtime::Handle rt, std::uint8_t seed) {
    // Both size limits are 1 << 24, or 16777216 bytes, which leaves room for the 10485760-byte
    // response below.
    auto codec = std::make_shared<request_response::LengthPrefixedCodec>(1 << 24, 1 << 24);
    return std::make_unique<RSwarm>(
        rt, test_identity(seed),
        request_response::Behaviour({{std::string(PROTO), request_response::ProtocolSupport::Full}}, codec, {}),
        quic_config(rt, seed, 60s));
}

// A dial on demand, then a small and a 10 MiB exchange on QUIC streams.
TEST(QuicSwarm, RequestResponseDialsOnDemandAndCarriesLargeResponses) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto a = make_rr(rt.handle(), 1);
        auto b = make_rr(rt.handle(), 2);
        CO_ASSERT(b->listen(ma(LOOPBACK_QUIC)));
        const Multiaddr addr_b = first_listen_addr(*b);
        const PeerId pb = b->local_peer_id();
        // Both requests are queued before any connection exists, and no dial is made by hand: the
        // address passed along is what the behaviour can dial. Node a does not listen at all.
        const auto small = a->behaviour().send_request(pb, bytes_of("hi"), {addr_b});
        const auto large = a->behaviour().send_request(pb, bytes_of("large"), {addr_b});
        // Keyed by request id because the small and the large answer may come back in either order
        // on their separate streams.
        std::map<std::uint64_t, Bytes> answers;
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const RSwarm::Event& e) {
            const auto* be = std::get_if<0>(&e);
            if (!be) return false;
            if (auto* m = std::get_if<request_response::event::Message>(be)) {
                if (side == 1) {
                    // The event comes in as const, but answering consumes the request's channel,
                    // which has to be moved out. The cast gives access to it; after the move the
                    // event's channel must not be used again.
                    auto& req = std::get<request_response::event::Request>(
                        const_cast<request_response::event::Message*>(m)->message);
                    Bytes reply = req.request == bytes_of("large") ? Bytes(10u << 20, 0x5a) : bytes_of("hi!");
                    EXPECT_TRUE(b->behaviour().send_response(std::move(req.channel), std::move(reply)));
                } else {
                    // Node b sends no requests, so a message on a's side has to be a response;
                    // std::get would throw on anything else.
                    const auto& resp = std::get<request_response::event::Response>(m->message);
                    answers[resp.request_id.value] = resp.response;
                }
            }
            if (auto* f = std::get_if<request_response::event::OutboundFailure>(be)) ADD_FAILURE() << f->error.message();
            return answers.size() == 2;
        }));
        // Both ids are present by now if the loop ended well. A missing one would be inserted as
        // empty bytes and fail the comparison.
        EXPECT_EQ(answers[small.value], bytes_of("hi!"));
        EXPECT_EQ(answers[large.value], Bytes(10u << 20, 0x5a));
    }());
    EXPECT_TRUE(outcome);
}

// ---------------------------------------------------------------- gossipsub

using GSwarm = Swarm<gossipsub::Behaviour>;
const std::string TOPIC = "/tessaril/blocks/1";

// Overwrites the two heartbeat times whatever the caller passed. Gossipsub grafts mesh peers in
// its heartbeat, so short ones let the mesh form within the test's time.
std::unique_ptr<GSwarm> make_gossip(runtime::Handle rt, std::uint8_t seed, gossipsub::Options o = {}) {
    o.config.heartbeat_initial_delay = 100ms;
    o.config.heartbeat_interval = 200ms;
    auto b = gossipsub::Behaviour::make(test_identity(seed), std::move(o));
    TESSARIL_CHECK(b.has_value());
    return std::make_unique<GSwarm>(rt, test_identity(seed), std::move(*b), quic_config(rt, seed, 5s));
}

// Three nodes in a line (a - b - c): a message published at a reaches c
// through b.
TEST(QuicSwarm, GossipsubMessageCrossesTwoHops) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto a = make_gossip(rt.handle(), 1);
        auto b = make_gossip(rt.handle(), 2);
        auto c = make_gossip(rt.handle(), 3);
        CO_ASSERT(b->listen(ma(LOOPBACK_QUIC)));
        const Multiaddr addr_b = first_listen_addr(*b);
        // Every node subscribes before the dials, b included, since only a subscribed node joins
        // the topic's mesh and passes messages on.
        for (auto* s : {a.get(), b.get(), c.get()}) s->behaviour().subscribe(TOPIC);
        // Both outer nodes dial b and are told of no other address, so a and c have no direct link
        // for the message to take.
        CO_ASSERT(a->dial(DialOpts::to_peer(b->local_peer_id(), {addr_b})));
        CO_ASSERT(c->dial(DialOpts::to_peer(b->local_peer_id(), {addr_b})));
        std::optional<Bytes> at_c;
        bool published = false;
        const auto until = runtime::Clock::now() + 20s;
        while (!at_c && runtime::Clock::now() < until) {
            // Waits for the full line, two mesh peers at b and one at each end, so the message is
            // not published before there is a path to c. If publish fails, the flag stays false
            // and the next round tries again.
            if (!published && b->behaviour().mesh_peers(TOPIC).size() == 2 &&
                a->behaviour().mesh_peers(TOPIC).size() == 1 && c->behaviour().mesh_peers(TOPIC).size() == 1)
                published = a->behaviour().publish(TOPIC, bytes_of("over quic")).has_value();
            // Ends a round after 50 ms even when no swarm has an event, so the mesh sizes and the
            // 20 s limit are looked at again.
            const auto tick = runtime::Clock::now() + 50ms;
            auto r = co_await runtime::select(on_swarm(*a), on_swarm(*b), on_swarm(*c), runtime::on_deadline(tick));
            // Index 2 is c, the third argument of select. Events from a and b are taken and
            // dropped.
            if (r && r->index() == 2)
                if (auto* g = std::get_if<0>(&std::get<2>(*r)))
                    if (auto* m = std::get_if<gossipsub::event::Message>(g)) at_c = m->message.data;
        }
        CO_ASSERT(at_c);
        EXPECT_EQ(*at_c, bytes_of("over quic"));
    }());
    EXPECT_TRUE(outcome);
}

// ---------------------------------------------------------------- what it does not speak

// "/quic" (draft-29) and TCP are not listened on; a TCP address fails to
// dial with a transport error; a dialled /p2p/ id that differs is
// "wrong peer id".
TEST(QuicSwarm, RefusesOtherTransportsAndAWrongPeerId) {
    runtime::Runtime rt({.worker_threads = 2});
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto a = make_node(rt.handle(), 1);
        auto b = make_node(rt.handle(), 2);
        // The same text is parsed and then expected at the end of the error, so the refusal has to
        // name the address exactly. Listening fails straight away, with no event to wait for.
        for (const char* text : {"/ip4/127.0.0.1/udp/0/quic", "/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0"}) {
            auto l = a->listen(ma(text));
            CO_ASSERT(!l);
            EXPECT_EQ(l.error().message(), std::string("Multiaddr is not supported: ") + text);
        }
        CO_ASSERT(b->listen(ma(LOOPBACK_QUIC)));
        const Multiaddr addr_b = first_listen_addr(*b);
        const Multiaddr tcp_addr = ma("/ip4/127.0.0.1/tcp/1");
        auto to_tcp = DialOpts::to_peer(b->local_peer_id(), {tcp_addr});
        // The id is copied before the options are moved into dial, as it is the only link to the
        // failure event that follows.
        const auto tcp_id = to_tcp.connection_id;
        CO_ASSERT(a->dial(std::move(to_tcp)));
        // The address really is b's, but the id appended belongs to seed 9, so the failure has to
        // come from the peer check and not from the network.
        auto wrong = DialOpts::to_address(addr_b.with(Component::p2p(test_identity(9).public_key().to_peer_id())));
        const auto wrong_id = wrong.connection_id;
        CO_ASSERT(a->dial(std::move(wrong)));
        // The two failures can arrive in either order, hence the lookup by connection id. Once
        // both are in, the loop stops.
        std::map<std::uint64_t, DialError> failed;
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const NodeEvent& e) {
            if (auto* f = std::get_if<swarm_event::OutgoingConnectionError>(&e); f && side == 0)
                failed.emplace(f->connection_id.value, f->error);
            return failed.size() == 2;
        }));
        const auto& t = failed.at(tcp_id.value);
        EXPECT_EQ(t.kind, DialError::Kind::Transport);
        // One address was tried, so one address error is expected, and the size is checked before
        // the entry is read.
        CO_ASSERT(t.errors.size() == 1);
        EXPECT_EQ(t.errors[0].second.kind, TransportError::Kind::MultiaddrNotSupported);
        EXPECT_EQ(failed.at(wrong_id.value).kind, DialError::Kind::WrongPeerId);
        EXPECT_FALSE(a->is_connected(b->local_peer_id()));
    }());
    EXPECT_TRUE(outcome);
}

}  // namespace
}  // namespace tessaril::libp2p::testing
