// Discovery with its switch on, against a fake network: the start states,
// the Peers and Connect exchanges with the limiter and the record checks,
// retries, the bootstrap's end, the extension, the outbound upkeep and the
// classification of identified connections.
#include <gtest/gtest.h>

#include <set>

#include "tessaril/discovery/discovery.hpp"
#include "tessaril/libp2p/record.hpp"
#include "tessaril/log.hpp"

namespace {

using namespace qor_rarodadezuva_discovery;
namespace lp = tessaril::libp2p;
namespace m = tessaril::metrics;
using tessaril::Bytes;
using tessaril::log::CaptureSubscriber;
using tessaril::log::Level;
using tessaril::log::ScopedSubscriber;

// Derives a key pair from n alone, so a peer number stands for the same identity wherever a test
// uses it. The low 24 bits of n fill the first three secret bytes: 300 is 0x012c, giving 0x2c and
// 0x01. Numbers that differ only above bit 23 would share a key.
lp::Keypair key(std::uint32_t n) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = static_cast<std::uint8_t>(n);
    secret[1] = static_cast<std::uint8_t>(n >> 8);
    secret[2] = static_cast<std::uint8_t>(n >> 16);
    secret[3] = 9;
    return lp::Keypair::ed25519_from_secret(secret);
}
lp::PeerId peer(std::uint32_t n) { return key(n).public_key().to_peer_id(); }
Multiaddr addr(std::uint32_t n) {
    return *Multiaddr::parse("/ip4/10." + std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff) +
                             ".1/tcp/27000");
}
// Signs the address of n with the key of n. Ed25519 signatures are deterministic, so two calls
// with the same n give the same bytes, which is what lets tests compare records by content.
lp::SignedEnvelope envelope(std::uint32_t n) { return lp::PeerRecord::sign(key(n), 1, {addr(n)})->envelope(); }
Bytes record(std::uint32_t n) {
    const auto e = envelope(n);
    const auto b = e.bytes();
    return Bytes(b.begin(), b.end());
}
// Identify data whose key, listen address and signed record all belong to the same n, so whatever
// discovery takes from it can be checked against peer(n), addr(n) or envelope(n).
lp::identify::Info info(std::uint32_t n) {
    return lp::identify::Info{key(n).public_key(), "", "", {addr(n)}, {}, std::nullopt, envelope(n)};
}

/// The network as discovery sees it: what it sent, answered, added and cut.
struct Net final : DiscoveryClient, SwarmView {
    // The local node is number 0, which makes record(0) the node's own record.
    lp::PeerId local = peer(0);
    // Filled by the tests themselves; disconnect_peer does not take a peer out again.
    std::set<lp::PeerId> connected;
    std::vector<Multiaddr> listen;
    std::vector<lp::PeerId> disconnected;
    // Kept in sending order, so tests can index the requests and compare the size to see whether a
    // call sent anything.
    std::vector<std::pair<lp::PeerId, Request>> requests;
    std::vector<std::pair<lp::PeerId, Response>> responses;
    // Once true, send_response fails as if the requester had gone away.
    bool channels_gone = false;
    std::vector<std::pair<lp::PeerId, Multiaddr>> added;
    std::vector<lp::kad::BucketView> buckets;
    // Id of the next request; the one just sent is therefore next_id - 1.
    OutboundRequestKey next_id = 1;

    lp::kad::AddResult add_address(const lp::PeerId& p, const Multiaddr& a) override {
        added.emplace_back(p, a);
        return {};
    }
    // Returns the id before raising it, so the first request gets 1. Discovery files the request
    // under this id, and a test must quote it to report the failure of that request.
    OutboundRequestKey send_request(const lp::PeerId& p, Request r) override {
        requests.emplace_back(p, std::move(r));
        return next_id++;
    }
    tessaril::Result<void, Response> send_response(ResponseChannel c, Response r) override {
        // Handing the response back is the error case of this Result. Nothing is recorded, so the
        // sender's log line and state are what a test can check.
        if (channels_gone) return r;
        responses.emplace_back(c.peer, std::move(r));
        return {};
    }
    std::vector<lp::kad::BucketView> kbuckets() override { return buckets; }
    lp::PeerId local_peer_id() const override { return local; }
    bool is_connected(const lp::PeerId& p) const override { return connected.contains(p); }
    std::vector<Multiaddr> listen_addresses() const override { return listen; }
    // Only notes the wish to disconnect. The peer stays in connected, so later calls in the same
    // test still see it as connected.
    void disconnect_peer(const lp::PeerId& p) override { disconnected.push_back(p); }
};

/// Delayed sends, held until the test lets them go.
struct Delays {
    // Shared, because the scheduler handed to Discovery must append to the very list the test
    // reads and fires.
    std::shared_ptr<std::vector<std::pair<std::function<void()>, tessaril::runtime::Duration>>> items =
        std::make_shared<std::vector<std::pair<std::function<void()>, tessaril::runtime::Duration>>>();
    Scheduler scheduler() const {
        // Captures the shared pointer by value rather than this, so the stored function does not
        // depend on where the Delays object lives.
        return [items = items](std::function<void()> send, tessaril::runtime::Duration d) {
            items->emplace_back(std::move(send), d);
        };
    }
    // Reads the delays in the order they were scheduled and leaves the sends waiting, so it can be
    // called before fire.
    std::vector<std::chrono::milliseconds> waits() const {
        std::vector<std::chrono::milliseconds> out;
        for (const auto& [f, d] : *items) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        return out;
    }
    // Runs the held sends at once, whatever their delay. The list is moved out first, so a send
    // that schedules another one appends to the emptied list instead of growing the vector being
    // walked; the new one waits for the next fire.
    void fire() {
        auto now = std::move(*items);
        items->clear();
        for (auto& [f, d] : now) f();
    }
};

// Empties an action's queue without running its handler. The done_on marks stay as they are, so a
// drained peer can still count as handled, and a mark that the handler would have set has to be
// added by the test.
template <class K, class I, class D>
std::vector<D> drain(Action<K, I, D>& action) {
    std::vector<D> out;
    while (auto r = action.queue().try_recv()) out.push_back(std::move(*r));
    return out;
}

// Defaults apart from the switch. Tests lean on those defaults: a target of 50 outbound peers,
// room for 50 inbound peers and the Kademlia bootstrap and selector.
DiscoveryConfig on() {
    DiscoveryConfig c;
    c.enabled = true;
    return c;
}

struct Fixture {
    // One bootstrap address keeps discovery from starting out idle. The config must be one that
    // make accepts, since its result is dereferenced unchecked: the full bootstrap, for instance,
    // needs the Random selector.
    explicit Fixture(DiscoveryConfig config = on(), std::vector<Multiaddr> bootstrap = {addr(9000)})
        : d(*Discovery::make(config, bootstrap, registry)) {
        // Set in the body because delays is declared after d and does not exist yet while d is
        // being initialised.
        d.scheduler = delays.scheduler();
    }
    // Must stay declared before d: members are built in declaration order, and d is made with this
    // registry.
    m::Registry registry;
    Discovery d;
    Net net;
    Delays delays;
    // Receives nothing until a test installs it with a ScopedSubscriber. That happens after the
    // fixture is built, so start-up messages do not show up in the counts.
    std::shared_ptr<CaptureSubscriber> capture = std::make_shared<CaptureSubscriber>();

    // Writes a connected and identified peer straight into the state, skipping classification. The
    // peer is therefore neither inbound nor outbound and no request is queued for it, which makes
    // it free for selection.
    void connect(std::uint32_t n, std::uint64_t connection) {
        d.active_connections[peer(n)].push_back(ConnectionId{connection});
        d.discovered_peers.insert_or_assign(peer(n), info(n));
        net.connected.insert(peer(n));
    }
    // Keeps records up to the given verbosity: Debug drops the Trace messages, Info drops the
    // Debug ones as well, and the default keeps everything.
    std::vector<std::string> messages(Level at_most = Level::Trace) const {
        std::vector<std::string> out;
        for (const auto& r : capture->records())
            if (r.level <= at_most) out.push_back(r.message);
        return out;
    }
    // Matches by prefix, so messages ending in variable text such as an error or a peer id can be
    // counted. A text that begins another message counts both.
    std::size_t count(std::string_view message) const {
        std::size_t n = 0;
        for (const auto& r : capture->records()) n += r.message.starts_with(message);
        return n;
    }
    // Unlike count, wants the whole message. The first match is copied into a per-thread static,
    // so the pointer stays valid after the loop, but the next successful find on the thread
    // overwrites what it points to.
    const CaptureSubscriber::Record* find(std::string_view message) const {
        static thread_local CaptureSubscriber::Record found;
        for (const auto& r : capture->records())
            if (r.message == message) return &(found = r);
        return nullptr;
    }
};

// A missing field gives a marker text instead of a failure, so the comparison in the test fails
// and prints it.
std::string field(const CaptureSubscriber::Record& r, std::string_view key) {
    for (const auto& f : r.fields)
        if (f.key == key) return f.value;
    return "<none>";
}

// The peer number doubles as the channel's id. Net files the answer under the channel's peer.
ResponseChannel channel(std::uint32_t n) { return ResponseChannel{peer(n), n, std::nullopt}; }

// ---------------------------------------------------------------- start

TEST(DiscoveryOn, StartStates) {
    struct Case {
        const char* name;
        BootstrapProtocol protocol;
        SelectorKind selector;
        bool persistent_only;
        // Number of bootstrap addresses to pass; zero is the case with nothing to bootstrap from.
        std::size_t addrs;
        DiscoveryState state;
        // The complete log in order, at all levels, so an added or moved message fails the case.
        std::vector<std::string> lines;
        const char* selector_name;
    };
    using K = DiscoveryState::Kind;
    const std::string warn_ppo =
        "Discovery is enabled with persistent_peers_only mode. Discovered peers will be rejected unless they are in "
        "the persistent_peers list. Consider disabling discovery for a pure persistent-peers-only setup.";
    // The protocol picks the first state: Kademlia waits in Bootstrapping, while full goes
    // directly to Extending with the default target of 50. Without addresses discovery goes
    // straight to Idle and reports itself finished. The persistent-only mode adds a warning but
    // leaves the start state alone.
    const Case cases[] = {
        {"kademlia", BootstrapProtocol::Kademlia, SelectorKind::Kademlia, false, 2, {K::Bootstrapping, 0},
         {"Discovery is enabled", "Using Kademlia bootstrap", "Using Kademlia selector"}, "KademliaSelector"},
        {"full", BootstrapProtocol::Full, SelectorKind::Random, false, 2, {K::Extending, 50},
         {"Discovery is enabled", "Using full bootstrap", "Using Random selector"}, "RandomSelector"},
        {"no bootstrap nodes", BootstrapProtocol::Kademlia, SelectorKind::Random, false, 0, {K::Idle, 0},
         {"Discovery is enabled", "No bootstrap nodes provided", "Discovery found 0 peers in 0ms", "Using Random selector"},
         "RandomSelector"},
        {"persistent peers only", BootstrapProtocol::Kademlia, SelectorKind::Kademlia, true, 1, {K::Bootstrapping, 0},
         {"Discovery is enabled", warn_ppo, "Using Kademlia bootstrap", "Using Kademlia selector"}, "KademliaSelector"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fixture is not used here: the messages of interest come out inside make, before its
        // capture could be installed.
        auto capture = std::make_shared<CaptureSubscriber>();
        ScopedSubscriber guard(capture);
        m::Registry registry;
        auto config = on();
        config.bootstrap_protocol = c.protocol;
        config.selector = c.selector;
        config.persistent_peers_only = c.persistent_only;
        std::vector<Multiaddr> addrs;
        for (std::size_t i = 0; i < c.addrs; ++i) addrs.push_back(addr(static_cast<std::uint32_t>(i)));
        auto d = Discovery::make(config, addrs, registry);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->state, c.state);
        EXPECT_EQ(d->bootstrap_nodes.size(), c.addrs);
        EXPECT_EQ(d->selector_name(), c.selector_name);
        // With no addresses there is nothing to wait for, so the finish is recorded during
        // construction; otherwise it has to stay unset.
        EXPECT_EQ(d->metrics.initial_discovery_finished.has_value(), c.addrs == 0);
        std::vector<std::string> got;
        for (const auto& r : capture->records()) got.push_back(r.message);
        EXPECT_EQ(got, c.lines);
    }
    m::Registry registry;
    auto config = on();
    // The selector keeps its Kademlia default, so this pairs the full bootstrap with a selector it
    // cannot feed, and make returns an error instead of an object.
    config.bootstrap_protocol = BootstrapProtocol::Full;
    auto refused = Discovery::make(config, {addr(1)}, registry);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Kademlia selector is only available with the Kademlia bootstrap protocol");
}

// ---------------------------------------------------------------- Peers

TEST(DiscoveryOn, PeersAnswerLeavesOutTheRequesterAndOfferedPeers) {
    Fixture f;
    ScopedSubscriber guard(f.capture);
    // Six records held. Taking out the requester 1 and the offered 2 and 3 leaves 4, 5 and 6 for
    // the answer.
    for (std::uint32_t n = 1; n <= 6; ++n) f.d.signed_peer_records.insert_or_assign(peer(n), envelope(n));
    // Two records already held, three bytes that do not decode, and one from an unknown peer. The
    // bad entry sits before record(70) to show that it does not stop the ones after it.
    const std::vector<Bytes> offered{record(2), record(3), Bytes{1, 2, 3}, record(70)};
    f.d.handle_peers_request(f.net, f.net, peer(1), ConnectionId{1}, offered, channel(1));
    ASSERT_EQ(f.net.responses.size(), 1u);
    const auto& answer = f.net.responses[0].second;
    ASSERT_EQ(answer.kind, Response::Kind::Peers);
    // Compared as text: gcc 12 warns wrongly on ordering byte vectors.
    auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    // A set, because the order of the records in an answer is not part of the rule.
    std::set<std::string> got;
    for (const auto& r : answer.records) got.insert(text(r));
    EXPECT_EQ(got, (std::set<std::string>{text(record(4)), text(record(5)), text(record(6))}));
    // Offered records are verified but never stored; they become dials.
    EXPECT_EQ(f.d.signed_peer_records.size(), 6u);
    std::set<lp::PeerId> dialled;
    for (const auto& item : drain(f.d.controller.dial)) dialled.insert(*item.peer_id);
    // Holding a peer's record does not prevent a dial: 2 and 3 are neither connected nor dialled
    // yet, so they are queued along with 70.
    EXPECT_EQ(dialled, (std::set<lp::PeerId>{peer(2), peer(3), peer(70)}));
    EXPECT_EQ(f.count("Failed to decode signed envelope: "), 1u);
    EXPECT_EQ(f.count("Sent peers response"), 1u);

    // At most a hundred records go back.
    for (std::uint32_t n = 100; n < 250; ++n) f.d.signed_peer_records.insert_or_assign(peer(n), envelope(n));
    f.d.handle_peers_request(f.net, f.net, peer(1), ConnectionId{1}, {}, channel(1));
    EXPECT_EQ(f.net.responses.back().second.records.size(), 100u);

    // This is the third request from peer 1, still within the six the limiter allows, so the error
    // comes from the missing channel and not from the limit.
    f.net.channels_gone = true;
    f.d.handle_peers_request(f.net, f.net, peer(1), ConnectionId{1}, {}, channel(1));
    EXPECT_EQ(f.count("Error sending peers response"), 1u);
}

// Requests 1 to 6 get the one stored record. Requests 7, 8 and 9 are violations 1, 2 and 3, and
// the third reaches the maximum and cuts the peer off. A limited request is still answered, with
// no records, hence nine responses.
TEST(DiscoveryOn, PeersRequestsOverTheLimitGetAnEmptyAnswerAndTheNinthDisconnects) {
    Fixture f;
    ScopedSubscriber guard(f.capture);
    f.d.signed_peer_records.insert_or_assign(peer(5), envelope(5));
    for (int i = 0; i < 9; ++i) f.d.handle_peers_request(f.net, f.net, peer(1), ConnectionId{1}, {}, channel(1));
    ASSERT_EQ(f.net.responses.size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(f.net.responses[i].second.records.size(), i < 6 ? 1u : 0u) << i;
    // Pairs of violation count and verdict, in log order, so the test sees at which violation the
    // verdict turns.
    std::vector<std::pair<std::string, std::string>> limited;
    for (const auto& r : f.capture->records())
        if (r.message == "Rate limiting: ignoring peers request (exceeded 6 requests in 60s)")
            limited.emplace_back(field(r, "violation_count"), field(r, "should_disconnect"));
    EXPECT_EQ(limited, (std::vector<std::pair<std::string, std::string>>{{"1", "false"}, {"2", "false"}, {"3", "true"}}));
    const auto* cut = f.find("Disconnecting peer due to excessive peers request violations");
    ASSERT_TRUE(cut);
    EXPECT_EQ(field(*cut, "violation_count"), "3");
    EXPECT_EQ(field(*cut, "max_violations"), "3");
    EXPECT_EQ(f.net.disconnected, std::vector<lp::PeerId>{peer(1)});
}

// Eight entries go in: one fails to decode, one decodes but is no valid peer record, and six
// verify. Five of those six are each turned down for a different reason, which leaves peer 7 as
// the only dial.
TEST(DiscoveryOn, ReceivedRecordsAreCheckedOneByOne) {
    Fixture f;
    ScopedSubscriber guard(f.capture);
    // Peer 3 is already connected and the address of peer 4 is one of our own listen addresses.
    f.net.connected.insert(peer(3));
    f.net.listen = {addr(4)};
    // Past dials are remembered by peer id or by address, and either one is enough to skip a
    // record: peer 5 is known by its id, peer 6 by its address.
    f.d.controller.dial.done_on.insert(PeerData(peer(5)));
    f.d.controller.dial.done_on.insert(PeerData(addr(6)));
    // A well-formed envelope with the wrong contents: it passes the decoding that stops the 0xff
    // byte and fails at the peer record check.
    const auto wrong_domain = lp::SignedEnvelope::seal(key(8), "libp2p-peer-record", Bytes{3, 1}, Bytes{1});
    const auto wb = wrong_domain->bytes();
    std::vector<Bytes> records{Bytes{0xff}, Bytes(wb.begin(), wb.end())};
    for (std::uint32_t n : {0u, 3u, 4u, 5u, 6u, 7u}) records.push_back(record(n == 0 ? 0 : n));
    // Peer 0 is the local node.
    f.d.process_signed_peer_records(f.net, records);
    EXPECT_EQ(f.count("Failed to decode signed envelope: "), 1u);
    EXPECT_EQ(f.count("Invalid signed peer record: "), 1u);
    // The count includes the records that lead to no dial, since the checks on identity,
    // connection and earlier dials come after verification.
    EXPECT_EQ(f.count("Received verified signed peer record"), 6u);
    const auto dials = drain(f.d.controller.dial);
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials[0].peer_id, peer(7));
    EXPECT_EQ(dials[0].listen_addrs, std::vector<Multiaddr>{addr(7)});
    EXPECT_FALSE(dials[0].bootstrap);
    // The mark is set when the dial is queued and survives the drain, so the same record arriving
    // again would not be dialled twice.
    EXPECT_TRUE(f.d.controller.dial.done_on.contains(PeerData(peer(7))));

    std::vector<Bytes> many;
    // 150 valid records from new peers. The list is cut to 100 before verification, so the last 50
    // do not even cost a signature check.
    for (std::uint32_t n = 1000; n < 1150; ++n) many.push_back(record(n));
    // Drops the six verified messages from above, which would otherwise push the count to 106.
    f.capture->clear();
    f.d.process_signed_peer_records(f.net, many);
    const auto* cut = f.find("Received more peer records than allowed per response, truncating");
    ASSERT_TRUE(cut);
    EXPECT_EQ(field(*cut, "total"), "150");
    EXPECT_EQ(field(*cut, "cap"), "100");
    EXPECT_EQ(f.count("Received verified signed peer record"), 100u);
}

// Peers can send any number of records, so the dials waiting in the queue or asleep before a retry
// share one bound. Records beyond it are dropped without a mark, which keeps them eligible for
// later.
TEST(DiscoveryOn, DialIntakeStaysUnderItsBound) {
    auto config = on();
    config.num_outbound_peers = 8;  // bound 16
    Fixture f(config);
    ScopedSubscriber guard(f.capture);
    // A running number gives every record a new peer and address, so the bound alone decides what
    // is dropped. Of the 500 records, 16 get in.
    std::uint32_t next = 10'000;
    for (int exchange = 0; exchange < 5; ++exchange) {
        std::vector<Bytes> records;
        for (int i = 0; i < 100; ++i) records.push_back(record(next++));
        f.d.process_signed_peer_records(f.net, records);
        EXPECT_LE(f.d.pending_dial_items(), 16u);
    }
    EXPECT_EQ(f.d.pending_dial_items(), 16u);
    EXPECT_EQ(f.d.controller.dial.done_on.size(), 16u);  // the dropped ones are not marked
    // Dials asleep before a retry count too.
    auto queued = drain(f.d.controller.dial);
    // The drain brought the pending count to 0; these four sleeping dials bring it to 4, and the
    // next record makes 5.
    for (std::size_t i = 0; i < 4; ++i) f.d.controller.dial.add_to_queue_after(queued[i], std::chrono::seconds(1), f.d.scheduler);
    f.d.process_signed_peer_records(f.net, {record(10'000 + 16)});
    EXPECT_EQ(f.d.pending_dial_items(), 5u);
    // Firing moves the four from asleep to queued. The total stays at 5, so a dial is counted in
    // one place at a time.
    f.delays.fire();
    EXPECT_EQ(f.d.pending_dial_items(), 5u);
    // A record dropped earlier comes in again once there is room.
    EXPECT_EQ(drain(f.d.controller.dial).size(), 5u);
    f.d.process_signed_peer_records(f.net, {record(10'000 + 17)});
    EXPECT_EQ(drain(f.d.controller.dial).size(), 1u);
}

// ---------------------------------------------------------------- Connect

TEST(DiscoveryOn, ConnectRequestRules) {
    struct Case {
        const char* name;
        bool persistent_only;
        bool bootstrap_peer;
        bool outbound, inbound;
        // Further inbound peers, numbered from 500, used to bring the inbound set up to its limit
        // of 50.
        std::size_t other_inbound;
        bool accepted;
        std::string line;
        std::size_t inbound_after;
    };
    const auto id = peer(1).to_base58();
    // The order of the checks shows in the rows. A peer that is already inbound is accepted even
    // with 51 in the set, because membership is looked at before the limit. A new peer gets in at
    // 49 and is refused at 50. An outbound peer is accepted without joining the inbound set.
    const Case cases[] = {
        {"persistent only, not persistent", true, false, false, false, 0, false,
         "Rejecting upgrade of peer " + id + " to inbound peer as it's non-persistent and persistent_peers_only mode is on", 0},
        {"persistent only, a bootstrap peer", true, true, false, false, 0, true, "Upgrading peer " + id + " to inbound peer", 1},
        {"already outbound", false, false, true, false, 0, true, "Peer " + id + " is already an outbound peer", 0},
        {"already inbound", false, false, false, true, 50, true, "Peer " + id + " is already an inbound peer", 51},
        {"inbound full", false, false, false, false, 50, false,
         "Rejecting upgrade of peer " + id + " to inbound peer as the limit is reached", 50},
        {"room", false, false, false, false, 49, true, "Upgrading peer " + id + " to inbound peer", 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = on();
        config.persistent_peers_only = c.persistent_only;
        Fixture f(config);
        // Giving the configured bootstrap node this peer id makes peer 1 count as persistent,
        // which is what the persistent-only mode asks for.
        if (c.bootstrap_peer) f.d.bootstrap_nodes[0].peer_id = peer(1);
        if (c.outbound) f.d.outbound_peers[peer(1)] = OutboundState::Confirmed;
        if (c.inbound) f.d.inbound_peers.insert(peer(1));
        for (std::size_t i = 0; i < c.other_inbound; ++i) f.d.inbound_peers.insert(peer(static_cast<std::uint32_t>(500 + i)));
        ScopedSubscriber guard(f.capture);
        f.d.handle_connect_request(f.net, peer(1), channel(1));
        ASSERT_EQ(f.net.responses.size(), 1u);
        EXPECT_EQ(f.net.responses[0].second, Response::connect(c.accepted));
        EXPECT_EQ(f.d.inbound_peers.size(), c.inbound_after);
        // The same three steps for acceptance and refusal: the decision, the metrics, then the
        // response.
        const auto lines = f.messages();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], c.line);
        EXPECT_TRUE(lines[1].starts_with("Active connections: "));  // the metrics are refreshed first
        EXPECT_EQ(lines[2], "Sent connect response to " + id);
    }
    // A lost response does not undo the upgrade: the peer stays inbound although it never got the
    // answer.
    Fixture f;
    f.net.channels_gone = true;
    ScopedSubscriber guard(f.capture);
    f.d.handle_connect_request(f.net, peer(1), channel(1));
    EXPECT_TRUE(f.d.inbound_peers.contains(peer(1)));  // the decision stands
    EXPECT_EQ(f.count("Error sending connect response to "), 1u);
}

// An accepted peer becomes Confirmed, and the wider report comes only when no outbound peer is
// left Pending. A refusal removes the peer and triggers a repair at once.
TEST(DiscoveryOn, ConnectResponses) {
    Fixture f;
    ScopedSubscriber guard(f.capture);
    f.d.outbound_peers[peer(1)] = OutboundState::Pending;
    f.d.outbound_peers[peer(2)] = OutboundState::Pending;
    f.d.handle_connect_response(f.net, peer(1), true);
    // Peer 2 is still Pending, so the first acceptance logs nothing beyond itself.
    EXPECT_EQ(f.messages(), std::vector<std::string>{"Successfully upgraded peer " + peer(1).to_base58() + " to outbound peer"});
    f.capture->clear();
    f.d.handle_connect_response(f.net, peer(2), true);
    const auto lines = f.messages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "All outbound peers are persistent");
    EXPECT_TRUE(lines[2].starts_with("Active connections: "));
    EXPECT_EQ(f.d.outbound_peers.at(peer(2)), OutboundState::Confirmed);

    // A refusal repairs: here by upgrading an inbound peer.
    f.d.inbound_peers.insert(peer(3));
    f.capture->clear();
    f.d.handle_connect_response(f.net, peer(2), false);
    EXPECT_FALSE(f.d.outbound_peers.contains(peer(2)));
    // The inbound peer takes the free place directly as Confirmed; it is already linked with us,
    // so no Connect exchange is needed.
    EXPECT_EQ(f.d.outbound_peers.at(peer(3)), OutboundState::Confirmed);
    EXPECT_EQ(f.d.metrics.total_rejected_connect_requests.get(), 1u);
    EXPECT_EQ(f.count("Peer " + peer(2).to_base58() + " rejected connection upgrade to outbound peer"), 1u);
    EXPECT_EQ(f.count("Repairing outbound peers"), 1u);
}

// ---------------------------------------------------------------- retries

TEST(DiscoveryOn, RequestRetriesThenGiveUp) {
    struct Case {
        const char* name;
        bool peers;
        // Retries after the first attempt: 5 retries mean 6 requests sent, 3 mean 4.
        std::size_t retries;
        std::string give_up;
    };
    const Case cases[] = {
        {"peers", true, 5, "Failed to send peers request to " + peer(1).to_base58() + " after 5 trials"},
        {"connect", false, 3, "Failed to send connect request to " + peer(1).to_base58() + " after 3 trials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ScopedSubscriber guard(f.capture);
        // Lets the end of the test tell the two kinds apart: giving up on Connect costs the peer
        // its outbound place, giving up on Peers does not.
        f.d.outbound_peers[peer(1)] = OutboundState::Pending;
        std::vector<std::chrono::milliseconds> waits;
        RequestData item{peer(1), Retry{}};
        // No end condition: the loop stops when a failure schedules no further send. For connect,
        // attempts 0, 1 and 2 each schedule one and attempt 3 gives up.
        for (std::size_t attempt = 0;; ++attempt) {
            if (c.peers) f.d.peers_request_peer(f.net, item);
            else f.d.connect_request_peer(f.net, item);
            ASSERT_EQ(f.net.requests.size(), attempt + 1);
            // The failure handler finds the request by this id, so it must be the one just handed
            // out.
            const auto id = f.net.next_id - 1;
            f.d.handle_outbound_failure(f.net, peer(1), ConnectionId{4}, id, "timeout while waiting for a response");
            if (f.delays.items->empty()) break;
            for (auto w : f.delays.waits()) waits.push_back(w);
            // Puts the retry back in its queue, where the drain picks it up and the next round
            // sends it.
            f.delays.fire();
            auto again = c.peers ? drain(f.d.controller.peers_request) : drain(f.d.controller.connect_request);
            ASSERT_EQ(again.size(), 1u);
            // The retry state travels with the item. The count rises by one per failure while the
            // delay stays at a second, with no back-off.
            EXPECT_EQ(again[0].retry.count, attempt + 1);
            EXPECT_EQ(again[0].retry.delay_ms, 1000u);
            item = again[0];
        }
        EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(c.retries, std::chrono::milliseconds(1000)));
        EXPECT_EQ(f.count(c.give_up), 1u);
        EXPECT_EQ(f.count("Outbound request to failed: timeout while waiting for a response"), c.retries + 1);
        const auto& mt = f.d.metrics;
        if (c.peers) {
            // A request counts once however often it is retried, and it counts as failed only on
            // giving up.
            EXPECT_EQ(mt.total_peer_requests.get(), 1u);
            EXPECT_EQ(mt.total_failed_peer_requests.get(), 1u);
            EXPECT_TRUE(f.d.outbound_peers.contains(peer(1)));
        } else {
            EXPECT_EQ(mt.total_connect_requests.get(), 1u);
            EXPECT_EQ(mt.total_failed_connect_requests.get(), 1u);
            // Giving up on a Connect request is also booked as a rejection, since the peer is lost
            // as an outbound peer either way.
            EXPECT_EQ(mt.total_rejected_connect_requests.get(), 1u);
            EXPECT_FALSE(f.d.outbound_peers.contains(peer(1)));
        }
        // An id that belongs to no request in progress is logged and goes no further.
        f.d.handle_outbound_failure(f.net, peer(1), std::nullopt, 999, "x");
        EXPECT_EQ(f.count("Unknown outbound request failure"), 1u);
    }
}

// The handlers drop a first attempt for a peer that was asked before, but let a retry through, as
// the peer is marked done from the first attempt on.
TEST(DiscoveryOn, RequestQueueHandlers) {
    Fixture f;
    f.d.signed_peer_records.insert_or_assign(peer(1), envelope(1));
    f.d.signed_peer_records.insert_or_assign(peer(2), envelope(2));
    f.d.peers_request_peer(f.net, RequestData{peer(1), Retry{}});
    f.d.peers_request_peer(f.net, RequestData{peer(1), Retry{}});  // done already: dropped
    // A count of 1 marks this as a retry, so it is sent despite the done mark. It does not raise
    // the request total, which stays at 1.
    f.d.peers_request_peer(f.net, RequestData{peer(1), Retry{1000, 1000, 1}});
    ASSERT_EQ(f.net.requests.size(), 2u);
    EXPECT_EQ(f.net.requests[0].second, Request::peers({record(2)}));  // never the asked peer's own record
    EXPECT_EQ(f.d.metrics.total_peer_requests.get(), 1u);
    // Requests in progress are kept by request id, so two to the same peer stand side by side.
    EXPECT_EQ(f.d.controller.peers_request.in_progress.size(), 2u);
    f.d.connect_request_peer(f.net, RequestData{peer(3), Retry{}});
    f.d.connect_request_peer(f.net, RequestData{peer(3), Retry{}});
    EXPECT_EQ(f.net.requests.size(), 3u);
    EXPECT_EQ(f.net.requests[2].second, Request::connect());
    EXPECT_EQ(f.d.metrics.total_connect_requests.get(), 1u);

    m::Registry registry;
    // The default config has discovery switched off. The handler then sends nothing, and the
    // request count stays at 3.
    auto off = *Discovery::make({}, {}, registry);
    off.peers_request_peer(f.net, RequestData{peer(4), Retry{}});
    EXPECT_EQ(f.net.requests.size(), 3u);
}

// ---------------------------------------------------------------- bootstrap and extension

TEST(DiscoveryOn, BootstrapEndsInEachState) {
    using K = DiscoveryState::Kind;
    struct Case {
        const char* name;
        DiscoveryState before;
        // Whether the query step succeeded, and whether it was the query's last step.
        bool ok, last;
        std::size_t active;
        DiscoveryState after;
        std::vector<std::string> starts;  // the messages, each by its start
    };
    // Only Bootstrapping reacts to the end of a bootstrap: an error leads to Idle, and a
    // successful last step leads to Idle or to Extending depending on the connections. In the
    // other states an error is logged and a success ignored, so a late result cannot disturb an
    // extension that is under way.
    const Case cases[] = {
        {"error while bootstrapping", {K::Bootstrapping, 0}, false, false, 0, {K::Idle, 0},
         {"Discovery bootstrap failed: the query timed out"}},
        {"error while extending", {K::Extending, 7}, false, false, 0, {K::Extending, 7},
         {"Discovery bootstrap failed: the query timed out"}},
        {"error while idle", {K::Idle, 0}, false, true, 0, {K::Idle, 0}, {"Discovery bootstrap failed: the query timed out"}},
        {"a step that is not the last", {K::Bootstrapping, 0}, true, false, 0, {K::Bootstrapping, 0}, {}},
        {"success while extending", {K::Extending, 7}, true, true, 0, {K::Extending, 7}, {}},
        {"success while idle", {K::Idle, 0}, true, true, 0, {K::Idle, 0}, {}},
        {"success with too few connections", {K::Bootstrapping, 0}, true, true, 1, {K::Extending, 2},
         {"Discovery bootstrap successful", "Discovery bootstrap done in ", "Not enough active connections (got 1, expected 2) to select outbound peers",
          "Initiating discovery extension with a target of 2 peers", "Discovery extension in progress ("}},
        {"success with enough", {K::Bootstrapping, 0}, true, true, 2, {K::Idle, 0},
         {"Discovery bootstrap successful", "Discovery bootstrap done in ", "Discovery found 2 peers (expected 2) in ",
          "Adjusting peers", "Selected exactly 2 outbound candidates", "Peers adjusted by disconnecting 0 peers"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = on();
        // A target of 2 makes one active connection too few and two enough.
        config.num_outbound_peers = 2;
        config.selector = SelectorKind::Random;
        Fixture f(config);
        // Overwrites the start state, which would be Bootstrapping for each case because the
        // fixture has a bootstrap address.
        f.d.state = c.before;
        for (std::size_t i = 0; i < c.active; ++i) f.connect(static_cast<std::uint32_t>(i + 1), i + 1);
        ScopedSubscriber guard(f.capture);
        lp::kad::event::Bootstrap step{lp::kad::QueryId{1},
                                       c.ok ? tessaril::Result<lp::kad::BootstrapOk, lp::kad::QueryError>(
                                                  lp::kad::BootstrapOk{peer(0), 0})
                                            : tessaril::Result<lp::kad::BootstrapOk, lp::kad::QueryError>(
                                                  lp::kad::QueryError{lp::kad::QueryError::Kind::Timeout, peer(0), 0}),
                                       lp::kad::ProgressStep{1, c.last}};
        // Goes in through the general event entry point, so the routing of Kademlia events is
        // tested along with the state change.
        f.d.on_network_event(f.net, f.net, NetworkEvent(lp::kad::Event(step)));
        EXPECT_EQ(f.d.state, c.after);
        const auto got = f.messages(Level::Debug);
        // Checked before the loop, which indexes both lists by the same i. On a mismatch the last
        // message is printed.
        ASSERT_EQ(got.size(), c.starts.size()) << (got.empty() ? "" : got.back());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.starts[i])) << got[i];
    }
}

// Follows one extension from start to end: raising the target, waiting on work in progress, asking
// peers one at a time, and ending when nobody is left to ask, even though the target was not met.
TEST(DiscoveryOn, ExtensionRaisesItsTargetWaitsOnPendingWorkAndEnds) {
    auto config = on();
    config.selector = SelectorKind::Random;
    Fixture f(config);
    ScopedSubscriber guard(f.capture);
    f.d.state = {DiscoveryState::Kind::Extending, 50};
    // A request during a running extension adds to its target, 50 + 1 = 51, instead of starting a
    // second one.
    f.d.initiate_extension_with_target(f.net, 1);
    EXPECT_EQ(f.d.state, (DiscoveryState{DiscoveryState::Kind::Extending, 51}));
    EXPECT_EQ(f.messages(), std::vector<std::string>{"Updating extension target from 50 to 51"});

    // A dial in progress: the step only reports.
    f.d.controller.dial.in_progress.emplace(ConnectionId{9}, DialData{peer(9), {addr(9)}, {}, false});
    f.capture->clear();
    f.d.make_extension_step(f.net);
    ASSERT_EQ(f.messages().size(), 1u);
    EXPECT_TRUE(f.messages()[0].ends_with("ms), 1 pending connections (0 in queue), 0 pending requests (0 in queue)"));
    f.d.controller.dial.in_progress.clear();

    // Peers to ask: one Peers request per step.
    f.connect(1, 1);
    f.connect(2, 2);
    f.d.make_extension_step(f.net);
    auto asked = drain(f.d.controller.peers_request);
    ASSERT_EQ(asked.size(), 1u);
    // The drain took the item without running the handler that marks the peer as asked. Without
    // this mark the next step could pick the same peer again.
    f.d.controller.peers_request.done_on.insert(asked[0].peer_id);
    f.d.make_extension_step(f.net);
    asked = drain(f.d.controller.peers_request);
    ASSERT_EQ(asked.size(), 1u);
    f.d.controller.peers_request.done_on.insert(asked[0].peer_id);

    // Nobody left to ask: the extension ends and adjusts the peer set.
    f.capture->clear();
    f.d.make_extension_step(f.net);
    EXPECT_EQ(f.d.state, DiscoveryState::idle());
    const auto lines = f.messages(Level::Info);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "No more peers to request peers from");
    EXPECT_EQ(lines[1], "Discovery extension done");
    // Judged against the configured 50, not against the raised target of 51.
    EXPECT_TRUE(lines[2].starts_with("Discovery found 2 peers (expected 50) in ")) << lines[2];
    EXPECT_TRUE(f.d.metrics.initial_discovery_finished);
    // Ending the extension also adjusts the peers: both connected ones are chosen as outbound and
    // get a Connect request.
    EXPECT_EQ(drain(f.d.controller.connect_request).size(), 2u);
}

// ---------------------------------------------------------------- outbound upkeep

TEST(DiscoveryOn, AdjustPeers) {
    auto config = on();
    config.num_outbound_peers = 2;
    config.selector = SelectorKind::Random;
    Fixture f(config);
    ScopedSubscriber guard(f.capture);
    f.connect(1, 1);
    f.connect(2, 2);
    f.connect(3, 3);
    // A second connection to the same peer, to show that closing goes by connection and counting
    // goes by peer.
    f.d.active_connections[peer(3)].push_back(ConnectionId{33});
    // Peers 1 and 2 fill the target of 2, so no candidate is looked for, and peer 3, neither
    // outbound nor inbound, is the one to go.
    f.d.outbound_peers[peer(1)] = OutboundState::Confirmed;
    f.d.outbound_peers[peer(2)] = OutboundState::Confirmed;
    f.d.adjust_peers(f.net);  // nothing wanted
    EXPECT_EQ(f.count("No outbound candidates available"), 1u);
    EXPECT_EQ(f.count("Peers adjusted by disconnecting 1 peers"), 1u);
    // One delayed close per connection of peer 3, although the log speaks of one peer.
    EXPECT_EQ(f.delays.waits(), (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(60'000))));
    // The closes reach the close queue only now; until then they are held in the delays.
    f.delays.fire();
    std::set<std::uint64_t> closed;
    for (const auto& item : drain(f.d.controller.close)) {
        EXPECT_EQ(item.peer, peer(3));
        closed.insert(item.connection_id.value);
    }
    EXPECT_EQ(closed, (std::set<std::uint64_t>{3, 33}));

    // An inbound peer chosen as outbound leaves the inbound set.
    f.d.outbound_peers.erase(peer(2));
    // A peer with a mark here is passed over as a candidate, so the marks are cleared before the
    // second round.
    f.d.controller.connect_request.done_on.clear();
    f.d.inbound_peers = {peer(3)};
    f.d.outbound_peers[peer(2)] = OutboundState::Confirmed;
    f.d.outbound_peers.erase(peer(1));
    // Leaves peer 3 as the only choice: peer 2 is outbound again and peer 1 is no longer among the
    // discovered peers. With one of two places taken, exactly one is selected.
    f.d.discovered_peers.erase(peer(1));
    f.d.adjust_peers(f.net);
    EXPECT_EQ(f.d.outbound_peers.at(peer(3)), OutboundState::Pending);
    EXPECT_FALSE(f.d.inbound_peers.contains(peer(3)));
    const auto connects = drain(f.d.controller.connect_request);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].peer_id, peer(3));

    m::Registry registry;
    auto off = *Discovery::make({}, {}, registry);
    auto capture = std::make_shared<CaptureSubscriber>();
    // Installed after off is made, so the empty log speaks for the three calls below and not for
    // the construction.
    ScopedSubscriber quiet(capture);
    off.adjust_peers(f.net);
    off.repair_outbound_peers(f.net);
    off.make_extension_step(f.net);
    EXPECT_TRUE(capture->records().empty());
}

// Repair has three steps in order of cost: promote an inbound peer, ask a connected candidate, or
// extend discovery to find someone new.
TEST(DiscoveryOn, RepairPrefersAnInboundPeer) {
    auto config = on();
    config.selector = SelectorKind::Random;
    Fixture f(config);
    ScopedSubscriber guard(f.capture);
    f.connect(1, 1);
    f.connect(2, 2);
    f.d.inbound_peers.insert(peer(1));
    f.d.repair_outbound_peers(f.net);
    EXPECT_EQ(f.d.outbound_peers.at(peer(1)), OutboundState::Confirmed);
    EXPECT_FALSE(f.d.inbound_peers.contains(peer(1)));
    // The promoted peer is marked as asked although nothing was sent, which keeps later selections
    // from sending it a Connect request.
    EXPECT_TRUE(f.d.controller.connect_request.done_on.contains(peer(1)));
    EXPECT_TRUE(drain(f.d.controller.connect_request).empty());
    // No inbound peer left: a candidate gets a Connect request.
    f.d.repair_outbound_peers(f.net);
    EXPECT_EQ(f.d.outbound_peers.at(peer(2)), OutboundState::Pending);
    EXPECT_EQ(drain(f.d.controller.connect_request).size(), 1u);
    // Nobody at all: an extension for one more peer.
    f.d.controller.connect_request.done_on.insert(peer(2));
    f.d.repair_outbound_peers(f.net);
    EXPECT_EQ(f.count("No available peers to repair outbound peers"), 1u);
    EXPECT_EQ(f.count("Initiating discovery extension with a target of 1 peers"), 1u);
}

// Once the initial discovery is over, a new connection takes a free outbound place if there is one
// and is otherwise kept for a while and then closed. Peers that already have a class keep it.
TEST(DiscoveryOn, ClassificationOfIdentifiedConnections) {
    Fixture f;
    ScopedSubscriber guard(f.capture);
    f.d.state = DiscoveryState::idle();
    // 49 of the default 50 places, so the next peer takes the last one.
    for (std::uint32_t n = 1; n <= 49; ++n) f.d.outbound_peers[peer(n)] = OutboundState::Confirmed;
    f.d.classify_with_discovery_on(f.net, peer(60), ConnectionId{60}, info(60));
    EXPECT_EQ(f.d.outbound_peers.at(peer(60)), OutboundState::Pending);
    const auto* reached = f.find("Minimum number of peers reached");
    ASSERT_TRUE(reached);
    EXPECT_EQ(field(*reached, "count"), "50");
    EXPECT_EQ(drain(f.d.controller.connect_request).size(), 1u);
    // The fifty-first is ephemeral: its close waits 60 s.
    f.d.classify_with_discovery_on(f.net, peer(61), ConnectionId{61}, info(61));
    EXPECT_FALSE(f.d.outbound_peers.contains(peer(61)));
    EXPECT_EQ(f.delays.waits(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(60'000)});
    // Known classes keep theirs.
    f.d.inbound_peers.insert(peer(62));
    f.d.classify_with_discovery_on(f.net, peer(62), ConnectionId{62}, info(62));
    f.d.classify_with_discovery_on(f.net, peer(1), ConnectionId{63}, info(1));
    EXPECT_EQ(f.count("Connection is inbound"), 1u);
    EXPECT_EQ(f.count("Connection is outbound"), 2u);  // by prefix: one of them "(incomplete initial discovery)"
    EXPECT_EQ(f.delays.items->size(), 1u);
    // Every identified connection hands its first listen address to Kademlia.
    EXPECT_EQ(f.net.added.size(), 4u);
    EXPECT_EQ(f.net.added[0], (std::pair{peer(60), addr(60)}));

    // While bootstrapping every new peer is ephemeral; with the full
    // bootstrap no address goes to Kademlia.
    auto config = on();
    config.bootstrap_protocol = BootstrapProtocol::Full;
    // Needed with the full bootstrap, which make refuses together with the default Kademlia
    // selector.
    config.selector = SelectorKind::Random;
    Fixture g(config);
    // Set by hand, as the full bootstrap would otherwise start in Extending.
    g.d.state = {DiscoveryState::Kind::Bootstrapping, 0};
    g.d.classify_with_discovery_on(g.net, peer(1), ConnectionId{1}, info(1));
    // Outbound places are free, but none is given out while bootstrapping: peer 1 just gets its
    // delayed close.
    EXPECT_TRUE(g.d.outbound_peers.empty());
    EXPECT_EQ(g.delays.items->size(), 1u);
    EXPECT_TRUE(g.net.added.empty());
}

}  // namespace
