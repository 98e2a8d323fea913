// Composed behaviours over real connections: identify in both directions,
// with and without a signed record, ping round trips and failures, and
// members left out of a composition.

#include <gtest/gtest.h>

#include "swarm_harness.hpp"
#include "tessaril/libp2p/compose.hpp"
#include "tessaril/libp2p/identify.hpp"
#include "tessaril/libp2p/limits.hpp"
#include "tessaril/libp2p/ping.hpp"
#include "tessaril/libp2p/swarm_metrics.hpp"
#include "tessaril/proto/wire.hpp"

namespace tessaril::libp2p::testing {
namespace {

using runtime::Task;
using Node = Composed<connection_limits::Behaviour, identify::Behaviour, ping::Behaviour>;
using NodeSwarm = Swarm<Node>;
using NodeEvent = NodeSwarm::Event;

// Positions in Node's template argument list, where the connection limits come first at 0. They
// have to change along with that list, because both member events and behaviours are looked up by
// them.
constexpr std::size_t IDENTIFY = 1, PING = 2;

// Builds a swarm whose identity follows from seed, so a test can work out a node's keys and peer
// id again with test_identity(seed). A member that is switched off is passed as an empty optional,
// which leaves the type Node the same for every combination.
std::unique_ptr<NodeSwarm> make_node(runtime::Handle rt, std::uint8_t seed, bool with_identify, bool with_ping,
                                     bool signed_record = false, std::shared_ptr<const Bandwidth> bandwidth = {}) {
    auto key = test_identity(seed);
    std::optional<identify::Behaviour> id;
    if (with_identify)
        id.emplace(key, identify::Config{.protocol_version = "/tessaril/1.0.0",
                                         .agent_version = "agent-" + std::to_string(seed),
                                         .include_signed_record = signed_record});
    std::optional<ping::Behaviour> p;
    // The short interval lets a test see several pings quickly, while the timeout leaves ample
    // room on a slow machine.
    if (with_ping) p.emplace(ping::Config{.interval = std::chrono::milliseconds(100), .timeout = std::chrono::seconds(5)});
    SwarmConfig config;
    // Longer than these tests should need, so that a connection they expect to stay open is not
    // closed for being idle.
    config.idle_connection_timeout = std::chrono::seconds(60);
    config.bandwidth = std::move(bandwidth);
    return std::make_unique<NodeSwarm>(rt, key, Node(connection_limits::Behaviour({}), std::move(id), std::move(p)),
                                       config);
}

/// The member event of `e`, if it is one of member I.
template <std::size_t I>
const auto* member_event(const NodeEvent& e) {
    // Alternative 0 of a swarm event carries the behaviour's own event, which is in turn a variant
    // with one alternative per member. Other swarm events give null here.
    const auto* b = std::get_if<0>(&e);
    return b ? std::get_if<I>(b) : nullptr;
}

// Only a sends a signed record, so one connection covers both forms: b must receive a record and a
// must receive none.
TEST(Identify, BothSidesLearnEachOther) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto a = make_node(rt.handle(), 1, true, true, /*signed_record=*/true);
        auto b = make_node(rt.handle(), 2, true, true);
        // Port 0 lets the system choose a free port, so the real address has to be read back with
        // first_listen_addr before it can be dialled or compared.
        CO_ASSERT(a->listen(ma("/ip4/127.0.0.1/tcp/0")));
        CO_ASSERT(b->listen(ma("/ip4/127.0.0.1/tcp/0")));
        const Multiaddr addr_a = first_listen_addr(*a);
        const Multiaddr addr_b = first_listen_addr(*b);
        CO_ASSERT(a->dial(DialOpts::to_peer(b->local_peer_id(), {addr_b})));
        std::optional<identify::Info> a_learned, b_learned;
        bool a_sent = false, b_sent = false;
        // The callback sees the events of both swarms, with side 0 for the first argument, and
        // ends the drive when it returns true. Sent and Received are separate events on each side,
        // so all four are awaited before anything is checked.
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const NodeEvent& e) {
            if (const auto* id = member_event<IDENTIFY>(e)) {
                if (auto* r = std::get_if<identify::event::Received>(id)) (side == 0 ? a_learned : b_learned) = r->info;
                if (std::get_if<identify::event::Sent>(id)) (side == 0 ? a_sent : b_sent) = true;
                if (auto* f = std::get_if<identify::event::Failed>(id)) ADD_FAILURE() << f->error.message();
            }
            return a_learned && b_learned && a_sent && b_sent;
        }));
        // What a learned of b: no record.
        EXPECT_EQ(a_learned->public_key, test_identity(2).public_key());
        EXPECT_EQ(a_learned->protocol_version, "/tessaril/1.0.0");
        EXPECT_EQ(a_learned->agent_version, "agent-2");
        EXPECT_EQ(a_learned->listen_addrs, std::vector<Multiaddr>{addr_b});
        EXPECT_FALSE(a_learned->signed_peer_record);
        // The list covers the whole composition: identify also reports the protocol that ping
        // brings in.
        for (auto p : {identify::PROTOCOL, identify::PUSH_PROTOCOL, ping::PROTOCOL})
            EXPECT_NE(std::find(a_learned->protocols.begin(), a_learned->protocols.end(), p), a_learned->protocols.end())
                << p;
        CO_ASSERT(a_learned->observed_addr);
        // This is a's address as b saw it. Only the host is compared, since the test does not fix
        // the port an outgoing connection leaves from.
        EXPECT_EQ(tcp::to_endpoint(*a_learned->observed_addr)->address().to_string(), "127.0.0.1");
        // What b learned of a: a record that verifies, in the routing-state form.
        EXPECT_EQ(b_learned->agent_version, "agent-1");
        CO_ASSERT(b_learned->signed_peer_record);
        // The envelope is decoded into a record first, and its peer id and addresses must match
        // a's own. The signature is then checked once more under the routing-state domain.
        auto rec = PeerRecord::from_envelope(*b_learned->signed_peer_record);
        CO_ASSERT(rec);
        EXPECT_EQ(rec->peer_id(), a->local_peer_id());
        EXPECT_EQ(rec->addresses(), std::vector<Multiaddr>{addr_a});
        EXPECT_TRUE(b_learned->signed_peer_record->verify(ROUTING_STATE_DOMAIN));
        // The cache offers what was learned for later dials.
        EXPECT_EQ(a->behaviour().get<IDENTIFY>()->cached_addresses(b->local_peer_id()), std::vector<Multiaddr>{addr_b});
    }());
    EXPECT_TRUE(outcome);
}

TEST(Ping, MeasuresRoundTripsAndReportsAbsentPeersWithoutClosing) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        // This node only dials, so it needs no listen address.
        auto a = make_node(rt.handle(), 1, false, true);
        auto b = make_node(rt.handle(), 2, false, true);
        auto c = make_node(rt.handle(), 3, false, false);  // no ping at all
        CO_ASSERT(b->listen(ma("/ip4/127.0.0.1/tcp/0")));
        CO_ASSERT(c->listen(ma("/ip4/127.0.0.1/tcp/0")));
        CO_ASSERT(a->dial(DialOpts::to_peer(b->local_peer_id(), {first_listen_addr(*b)})));
        int pongs_a = 0, pongs_b = 0;
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const NodeEvent& e) {
            if (const auto* p = member_event<PING>(e)) {
                EXPECT_TRUE(p->result) << p->result.error().message();
                if (p->result) {
                    EXPECT_GT(p->result.value(), runtime::Duration::zero());
                    ++(side == 0 ? pongs_a : pongs_b);
                }
            }
            // Holds for both sides during the whole exchange: successful pings must not cost the
            // connection.
            EXPECT_FALSE(std::holds_alternative<swarm_event::ConnectionClosed>(e));
            // Three on each side show that pings repeat and that each end sends its own, not just
            // the dialer.
            return pongs_a >= 3 && pongs_b >= 3;  // repeated at the interval, both ways
        }));

        CO_ASSERT(a->dial(DialOpts::to_peer(c->local_peer_id(), {first_listen_addr(*c)})));
        std::optional<ping::Failure> failure;
        CO_ASSERT(co_await drive(*a, *c, [&](int side, const NodeEvent& e) {
            // The connection to b still exists, so a can report pings about b here as well. The
            // peer check keeps those out, and c offers no ping, so a result about c is a failure.
            if (const auto* p = member_event<PING>(e); p && side == 0 && p->peer == c->local_peer_id())
                failure = p->result.error();
            return failure.has_value();
        }));
        EXPECT_EQ(failure->kind, ping::Failure::Kind::Unsupported);
        EXPECT_EQ(failure->message(), "ping is not supported by the peer");
        // The failure closed nothing.
        bool closed = false;
        (void)co_await drive(*a, *c, [&](int, const NodeEvent& e) {
            // Returning true on a close ends the wait early. In the good case the 300 ms, three
            // ping intervals, simply run out, which is why the result of drive is thrown away.
            closed = closed || std::holds_alternative<swarm_event::ConnectionClosed>(e);
            return closed;
        }, std::chrono::milliseconds(300));
        EXPECT_FALSE(closed);
        EXPECT_TRUE(a->is_connected(c->local_peer_id()));
    }());
    EXPECT_TRUE(outcome);
}

// An absent member offers no protocol: identify towards it fails, and the
// connection stays.
TEST(Compose, AbsentMemberOffersNothing) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto a = make_node(rt.handle(), 1, true, false);
        auto b = make_node(rt.handle(), 2, false, false);
        // A lookup by index gives a null pointer for an absent member, so callers have to test it
        // before use.
        EXPECT_EQ(b->behaviour().get<IDENTIFY>(), nullptr);
        CO_ASSERT(b->listen(ma("/ip4/127.0.0.1/tcp/0")));
        CO_ASSERT(a->dial(DialOpts::to_peer(b->local_peer_id(), {first_listen_addr(*b)})));
        std::optional<identify::Error> error;
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const NodeEvent& e) {
            if (side == 1) {
                // Neither optional member is present in b, so its swarm may report connections but
                // no behaviour event.
                EXPECT_FALSE(std::holds_alternative<Node::OutEvent>(e)) << "b has no member that emits";
            }
            if (const auto* id = member_event<IDENTIFY>(e))
                if (auto* f = std::get_if<identify::event::Failed>(id)) error = f->error;
            return error.has_value();
        }));
        // The failure reaches a as an identify event with an error, not as a closed connection,
        // which the next line confirms.
        EXPECT_EQ(error->message(), "identify: protocol not supported");
        EXPECT_TRUE(a->is_connected(b->local_peer_id()));
    }());
    EXPECT_TRUE(outcome);
}

TEST(SwarmMetrics, RecordsEventsAndCountsBytes) {
    runtime::Runtime rt({.worker_threads = 4});
    metrics::Registry registry;
    // The byte counters and the event recorder register under the same prefix, which is where the
    // "net_" in the expected names comes from.
    auto& net = registry.sub_registry_with_prefix("net");
    auto bandwidth = std::make_shared<const Bandwidth>(net);
    Metrics recorder(net);
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto a = make_node(rt.handle(), 1, true, true, false, bandwidth);
        auto b = make_node(rt.handle(), 2, true, true, false, bandwidth);
        CO_ASSERT(b->listen(ma("/ip4/127.0.0.1/tcp/0")));
        CO_ASSERT(a->dial(DialOpts::to_peer(b->local_peer_id(), {first_listen_addr(*b)})));
        bool identified = false, pinged = false;
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const NodeEvent& e) {
            // The recorder stands for one node, so only a's events go in. Recording b as well
            // would add its received identify message to the count, which is expected to be 1. The
            // byte counters are different: both nodes were given the same object.
            if (side != 0) return false;
            recorder.record(e);
            if (const auto* id = member_event<IDENTIFY>(e)) {
                // Member events are recorded a second time on their own, because the identify and
                // ping metrics are fed from the member's event type.
                recorder.record(*id);
                identified = identified || std::holds_alternative<identify::event::Received>(*id);
            }
            if (const auto* p = member_event<PING>(e)) {
                recorder.record(*p);
                pinged = pinged || p->result.has_value();
            }
            return identified && pinged;
        }));
    }());
    EXPECT_TRUE(outcome);
    const std::string text = metrics::encode_text(registry);
    // Exact values are asked only of the counters that one dial and one identify exchange fix. The
    // number of pings and of bytes depends on timing, so for those it is enough that the series
    // exists.
    for (const char* needle : {
             "net_libp2p_swarm_dial_attempt_total 1",
             "net_libp2p_swarm_connections_established_total{role=\"dialer\"} 1",
             "net_libp2p_identify_received_total 1",
             "net_libp2p_ping_rtt_seconds_count",
             "net_libp2p_bandwidth_total{protocols=\"/ip4/tcp\",direction=\"inbound\"}",
             "net_libp2p_bandwidth_total{protocols=\"/ip4/tcp\",direction=\"outbound\"}",
         })
        EXPECT_NE(text.find(needle), std::string::npos) << needle << "\n" << text;
}

// ---------------------------------------------------------------- the message itself

struct RawIdentify {
    static constexpr std::string_view NAME = "Identify";
    // Everything is raw bytes, so a test can put in addresses, records and keys that the typed
    // encoder would have no way to express. The cases below fill the members by position: key,
    // record, then addresses.
    Bytes public_key, record;
    std::vector<Bytes> addrs;
    template <class Sink>
    void write_fields(Sink& s) const {
        // Fields 1, 2 and 8 are the public key, the listen addresses and the signed peer record of
        // the identify message.
        s.bytes(1, public_key);
        for (const auto& a : addrs) s.bytes_always(2, a);
        s.bytes(8, record);
    }
};

TEST(IdentifyMessage, DecodingRules) {
    const auto key = test_identity(5);
    const PeerId peer = key.public_key().to_peer_id();
    const Multiaddr good = ma("/ip4/10.1.2.3/tcp/4001");
    // The record's address differs from the plainly listed one, so the result shows which of the
    // two sources was used.
    auto record = PeerRecord::sign(key, 7, {ma("/ip4/10.9.9.9/tcp/1")}).value();
    // Correctly signed, but by a different key than the peer's, so checking the signature alone
    // would let it through.
    auto other_record = PeerRecord::sign(test_identity(6), 7, {ma("/ip4/10.9.9.9/tcp/1")}).value();
    Bytes tampered(record.envelope().bytes().begin(), record.envelope().bytes().end());
    tampered.back() ^= 1;  // the signature's last byte

    // An error of nullopt means that decoding must succeed; addresses and has_record are looked at
    // only then.
    struct Case {
        std::string name;
        RawIdentify msg;
        std::optional<std::string> error;
        std::size_t addresses;
        bool has_record;
    };
    const Bytes pk = key.public_key().encode_protobuf();
    const Bytes envelope(record.envelope().bytes().begin(), record.envelope().bytes().end());
    const Bytes others(other_record.envelope().bytes().begin(), other_record.envelope().bytes().end());
    // A bad record or address costs only itself, while a missing or foreign key fails the whole
    // message. The bytes ff 7f read as protocol code 16383, which is unknown. The tampered case
    // lists its address twice, so the expected 2 cannot be confused with the single address inside
    // the record.
    const std::vector<Case> cases = {
        {"plain", {pk, {}, {good.to_bytes()}}, std::nullopt, 1, false},
        {"an unknown address is left out alone", {pk, {}, {good.to_bytes(), {0xff, 0x7f, 1}}}, std::nullopt, 1, false},
        {"a valid record's addresses are used", {pk, envelope, {good.to_bytes()}}, std::nullopt, 1, true},
        {"a record that fails to verify is dropped", {pk, tampered, {good.to_bytes(), good.to_bytes()}}, std::nullopt,
         2, false},
        {"a record of another signer is dropped", {pk, others, {good.to_bytes()}}, std::nullopt, 1, false},
        {"garbage for a record is dropped", {pk, {1, 2, 3}, {}}, std::nullopt, 0, false},
        {"no key", {{}, {}, {}}, "identify: message has no public key", 0, false},
        {"another peer's key", {test_identity(6).public_key().encode_protobuf(), {}, {}},
         "identify: public key of another peer", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the peer the message must belong to; both the key and the signer
        // of the record are held against it.
        auto info = identify::decode_message(proto::encode(c.msg), peer);
        if (c.error) {
            ASSERT_FALSE(info);
            EXPECT_EQ(info.error().message(), *c.error);
            continue;
        }
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->listen_addrs.size(), c.addresses);
        EXPECT_EQ(info->signed_peer_record.has_value(), c.has_record);
        if (c.has_record) {
            // Together with the count of 1 this shows that the record's addresses replace the
            // listed ones and are not added to them.
            EXPECT_EQ(info->listen_addrs.front(), ma("/ip4/10.9.9.9/tcp/1"));
        }
    }
    // One byte over the limit is enough to be refused.
    EXPECT_FALSE(identify::decode_message(Bytes(identify::MAX_MESSAGE_SIZE + 1, 0), peer));
}

TEST(IdentifyMessage, StaysWithinTheReadLimit) {
    const auto key = test_identity(5);
    identify::Info info{key.public_key(), "/tessaril/1.0.0", "agent", {}, {"/a", "/b"}, std::nullopt, std::nullopt};
    // An address here encodes to 8 bytes: one for each of the two protocol codes, four for the
    // host and two for the port. With a field tag and a length that makes 10, so the thousand
    // would take about 10000 bytes. The ports run from 1000 to 1999, so every address is distinct
    // and its place in the list can be recognised.
    for (int i = 0; i < 1000; ++i) info.listen_addrs.push_back(ma("/ip4/10.0.0.1/tcp/" + std::to_string(1000 + i)));
    const Bytes wire = identify::encode_message(info);
    EXPECT_LE(wire.size(), identify::MAX_MESSAGE_SIZE);
    // The id has to come from the same key as the message, or decoding would refuse it as another
    // peer's.
    auto back = identify::decode_message(wire, key.public_key().to_peer_id());
    ASSERT_TRUE(back);
    // A loose lower bound: it catches an encoder that drops far too many addresses without tying
    // the test to the exact number that fits.
    EXPECT_GT(back->listen_addrs.size(), 100u);
    EXPECT_EQ(back->listen_addrs.front(), info.listen_addrs.front()) << "kept in order, the tail shed";
    // Protocols are not shed to make room; only the address list is shortened.
    EXPECT_EQ(back->protocols, info.protocols);
}

}  // namespace
}  // namespace tessaril::libp2p::testing
