// The Kademlia behaviour: add_address outcomes and the pending entry on an
// injected clock, the walk, bootstrap steps, store bounds, the server's
// answers, the mode, and a FIND_NODE lookup across three swarms.

#include <gtest/gtest.h>

#include "swarm_harness.hpp"
#include "tessaril/libp2p/kad.hpp"
#include "tessaril/log.hpp"

namespace tessaril::libp2p::kad {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A repeatable identity for a number. Just the low 16 bits of n reach the secret, so n and n +
// 65536 give the same peer. Number 0 is the local peer of Driven.
PeerId peer(std::uint32_t n) {
    std::array<std::uint8_t, Keypair::ED25519_SECRET_SIZE> secret{};
    secret[0] = static_cast<std::uint8_t>(n);
    secret[1] = static_cast<std::uint8_t>(n >> 8);
    secret[2] = 0x77;
    return Keypair::ed25519_from_secret(secret).public_key().to_peer_id();
}

// Finds peers by trying numbers from 1000 up, clear of the small numbers the tests pick by hand.
// Bucket 255 takes about half of the candidates, 254 a quarter and 252 one in sixteen, so ask for
// high buckets and small counts: a low bucket would keep the loop running.
std::vector<PeerId> peers_in_bucket(const PeerId& local, std::size_t bucket, std::size_t count) {
    std::vector<PeerId> out;
    const Key lk = Key::of(local);
    for (std::uint32_t n = 1000; out.size() < count; ++n) {
        const PeerId p = peer(n);
        if (lk.bucket_index(Key::of(p)) == bucket) out.push_back(p);
    }
    return out;
}

const Multiaddr ADDR = Multiaddr::parse("/ip4/127.0.0.1/tcp/27000").value();

/// A behaviour on a clock the test moves, polled by hand.
struct Driven {
    // Shared with the clock function given to the behaviour, so moving it here is seen there at
    // once.
    std::shared_ptr<Instant> clock = std::make_shared<Instant>();
    runtime::Runtime rt{{.worker_threads = 1}};
    PeerId local = peer(0);
    // Declared last, so it is destroyed before the runtime whose handle it is polled with.
    std::unique_ptr<Behaviour> kad;

    // The clock and seed replace whatever the caller's config held; the fixed seed keeps runs
    // repeatable.
    explicit Driven(BehaviourConfig config = {}) {
        config.clock = [c = clock] { return *c; };
        config.seed = 7;
        kad = std::make_unique<Behaviour>(local, std::move(config));
    }
    // Moves time and nothing else. Timeouts that have come due show up at the next call into the
    // behaviour.
    void advance(runtime::Duration d) { *clock += d; }
    // Polls until the behaviour has nothing more to give and returns the actions in order. They
    // are handed out once, so a test that needs both events and requests must filter the same
    // vector. The context carries the real time, while the timeouts tested here follow the
    // injected clock.
    std::vector<ToSwarm<Event>> drain() {
        std::vector<ToSwarm<Event>> out;
        PollContext cx(rt.handle(), std::make_shared<runtime::Notifier>(), runtime::Clock::now());
        while (auto a = kad->poll(cx)) out.push_back(std::move(*a));
        return out;
    }
    // Picks the events of type T out of drained actions, in their order, and passes over dials,
    // handler notices and other events.
    template <class T>
    static std::vector<T> events(const std::vector<ToSwarm<Event>>& actions) {
        std::vector<T> out;
        for (const auto& a : actions)
            if (auto* g = std::get_if<GenerateEvent<Event>>(&a))
                if (auto* e = std::get_if<T>(&g->event)) out.push_back(*e);
        return out;
    }
    // Picks the requests meant for connection handlers, each with its peer. The pointer form of
    // any_cast gives null for another kind of notice, which is then skipped instead of throwing.
    static std::vector<std::pair<PeerId, handler::OutboundRequest>> requests(const std::vector<ToSwarm<Event>>& actions) {
        std::vector<std::pair<PeerId, handler::OutboundRequest>> out;
        for (const auto& a : actions)
            if (auto* n = std::get_if<NotifyHandler>(&a))
                if (auto* r = std::any_cast<handler::OutboundRequest>(&n->notice)) out.emplace_back(n->peer, *r);
        return out;
    }
    // Reports a connection without opening one. Use the same id in answer() later.
    void connect(const PeerId& p, std::uint64_t id) {
        kad->on_swarm_event(from_swarm::ConnectionEstablished{p, ConnectionId{id}, ConnectedPoint::dialer(ADDR), 0});
    }
    // Plays the connection handler's part: r.request ties the result to the request that was sent,
    // and an error string in m stands for a failed stream.
    void answer(const PeerId& p, std::uint64_t conn, const handler::OutboundRequest& r, Result<KadMessage, std::string> m) {
        kad->on_connection_handler_event(p, ConnectionId{conn},
                                         std::any(handler::Message(handler::OutboundResult{r.request, std::move(m)})));
    }
};

// With no closer peers the answer gives a lookup nobody new to ask.
KadMessage find_node_response(std::vector<Peer> closer = {}) {
    KadMessage m;
    m.type = MessageType::FindNode;
    m.closer_peers = std::move(closer);
    return m;
}

TEST(KademliaBehaviour, AddAddressOutcomesAndThePendingEntryAfterSixtySeconds) {
    Driven d({.bootstrap_on_first_entry = false});
    // Twenty to fill the bucket, one to wait as pending and one to be refused.
    const auto p = peers_in_bucket(d.local, 255, 22);
    auto capture = std::make_shared<log::CaptureSubscriber>();
    log::ScopedSubscriber guard(capture);

    const Multiaddr naming_other = ADDR.with(Component::p2p(peer(5)));
    struct Case {
        const char* name;
        PeerId peer;
        Multiaddr address;
        AddResult expected;
    };
    // The order counts: the third case inserts p[0] and the fourth refreshes it, which leaves it
    // the oldest entry when the bucket fills below.
    const Case cases[] = {
        {"own id", d.local, ADDR, {AddOutcome::Failed, AddFailure::OwnId}},
        {"an address naming another peer", p[0], naming_other, {AddOutcome::Failed, AddFailure::OtherPeer}},
        {"a new peer", p[0], ADDR, {AddOutcome::Success, AddFailure::None}},
        {"the same peer again", p[0], ADDR, {AddOutcome::Success, AddFailure::None}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(d.kad->add_address(c.peer, c.address), c.expected);
    }
    for (std::size_t i = 1; i < 20; ++i) ASSERT_EQ(d.kad->add_address(p[i], ADDR).outcome, AddOutcome::Success);
    auto updates = Driven::events<event::RoutingUpdated>(d.drain());
    // Two for p[0], new and then refreshed, and 19 for the other peers. The two failed adds report
    // nothing.
    ASSERT_EQ(updates.size(), 21U);
    EXPECT_TRUE(updates[0].is_new_peer);
    EXPECT_FALSE(updates[1].is_new_peer);  // refreshed

    EXPECT_EQ(d.kad->add_address(p[20], ADDR), (AddResult{AddOutcome::Pending, AddFailure::None}));
    // Drops what earlier adds logged, so the single record below belongs to p[21].
    capture->clear();
    EXPECT_EQ(d.kad->add_address(p[21], ADDR), (AddResult{AddOutcome::Failed, AddFailure::BucketFull}));
    const auto records = capture->records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].message, "Bucket full. Peer not added to routing table");
    EXPECT_EQ(records[0].level, log::Level::Debug);

    // p[0] is the least recently seen; after 60 s the pending entry takes its place.
    d.advance(seconds(59));
    EXPECT_EQ(d.kad->kbuckets().at(0).peers.front(), p[0]);
    d.advance(seconds(1));
    // Reading the buckets is enough to bring in the due entry; no poll comes between the clock
    // step and this call.
    const auto walk = d.kad->kbuckets();
    ASSERT_EQ(walk.size(), 1U);
    EXPECT_EQ(walk[0].peers.back(), p[20]);
    EXPECT_EQ(std::count(walk[0].peers.begin(), walk[0].peers.end(), p[0]), 0);
    updates = Driven::events<event::RoutingUpdated>(d.drain());
    // The last drain was before p[20] was added, so one event also shows that becoming pending is
    // not reported, just the swap.
    ASSERT_EQ(updates.size(), 1U);
    EXPECT_EQ(updates[0].peer, p[20]);
    EXPECT_EQ(updates[0].evicted, p[0]);
    // The table's addresses are offered for dials.
    auto offered = d.kad->handle_pending_outbound_connection(ConnectionId{9}, p[20], {});
    ASSERT_TRUE(offered);
    // The address was added without a /p2p part and is offered with one.
    EXPECT_EQ(*offered, std::vector<Multiaddr>{ADDR.with(Component::p2p(p[20]))});
}

TEST(KademliaBehaviour, WalksBucketsNearestFirstEachInEntryOrder) {
    Driven d({.bootstrap_on_first_entry = false});
    const auto far = peers_in_bucket(d.local, 255, 2);
    const auto mid = peers_in_bucket(d.local, 254, 1);
    const auto near = peers_in_bucket(d.local, 252, 2);
    // Added out of order on purpose. Buckets must come out by rising index, the peers inside one
    // in the order they were added, and the empty bucket 253 not at all.
    for (const PeerId& p : {far[1], mid[0], near[0], far[0], near[1]}) (void)d.kad->add_address(p, ADDR);
    const auto walk = d.kad->kbuckets();
    ASSERT_EQ(walk.size(), 3U);
    EXPECT_EQ(walk[0], (BucketView{252, {near[0], near[1]}}));
    EXPECT_EQ(walk[1], (BucketView{254, {mid[0]}}));
    EXPECT_EQ(walk[2], (BucketView{255, {far[1], far[0]}}));
}

TEST(KademliaBootstrap, RunsOnTheFirstEntryAndEveryFiveMinutesReportingEachStep) {
    Driven d;
    EXPECT_EQ(d.kad->bootstrap().error().message(), "no known peers");
    // The bucket of x sets the number of steps: with 253, the self lookup is followed by refreshes
    // of 254 and 255, three in all.
    const PeerId x = peers_in_bucket(d.local, 253, 1)[0];
    ASSERT_EQ(d.kad->add_address(x, ADDR).outcome, AddOutcome::Success);

    // Not connected: the first request waits for a dial.
    auto actions = d.drain();
    ASSERT_EQ(std::count_if(actions.begin(), actions.end(), [](const auto& a) { return std::holds_alternative<DialOpts>(a); }), 1);
    d.connect(x, 1);
    auto reqs = Driven::requests(d.drain());
    ASSERT_EQ(reqs.size(), 1U);
    EXPECT_EQ(decode_message_frame(reqs[0].second.frame)->message.key, d.local.to_bytes());  // a self lookup first

    // Each lookup asks x alone and ends; buckets 254 and 255 are farther than x's.
    std::vector<event::Bootstrap> steps;
    // A pass answers the one open request; the drain then gives that lookup's bootstrap step and
    // the next lookup's request. After the third answer no request follows and the loop ends.
    while (!reqs.empty()) {
        d.answer(x, 1, reqs[0].second, find_node_response());
        auto next = d.drain();
        for (auto& s : Driven::events<event::Bootstrap>(next)) steps.push_back(s);
        reqs = Driven::requests(next);
    }
    ASSERT_EQ(steps.size(), 3U);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(steps[i].result);
        // Steps count from 1 and the last is flagged: {1, false}, {2, false}, {3, true}, with 2, 1
        // and 0 lookups remaining.
        EXPECT_EQ(steps[i].step, (ProgressStep{i + 1, i == 2}));
        EXPECT_EQ(steps[i].result->num_remaining, 2 - i);
        if (i > 0) {
            const auto bucket = Key::of(d.local).bucket_index(Key::of(steps[i].result->peer));
            // Step index 1 looks in bucket 255 and index 2 in 254.
            EXPECT_EQ(bucket, 256 - i);  // farthest first
        }
    }
    EXPECT_EQ(steps[0].result->peer, d.local);

    // Five minutes on, it runs again; a lookup that gets no answer in 60 s
    // ends the bootstrap with an error as its last step.
    d.advance(minutes(5) - seconds(1));
    EXPECT_TRUE(Driven::requests(d.drain()).empty());
    d.advance(seconds(1));
    reqs = Driven::requests(d.drain());
    ASSERT_EQ(reqs.size(), 1U);
    d.advance(seconds(60));
    steps = Driven::events<event::Bootstrap>(d.drain());
    ASSERT_EQ(steps.size(), 1U);
    ASSERT_FALSE(steps[0].result);
    EXPECT_EQ(steps[0].result.error().kind, QueryError::Kind::Timeout);
    EXPECT_EQ(steps[0].result.error().peer, d.local);
    // The self lookup timed out, and its step is already the last: the bucket refreshes are not
    // tried.
    EXPECT_EQ(steps[0].step, (ProgressStep{1, true}));
    d.answer(x, 1, reqs[0].second, find_node_response());  // too late: dropped
    EXPECT_TRUE(Driven::events<event::Bootstrap>(d.drain()).empty());
}

TEST(KademliaLookup, AsksThreeAtOnceAndEndsWithTheNearestThatAnswered) {
    Driven d({.bootstrap_on_first_entry = false});
    std::vector<PeerId> known;
    for (std::uint32_t n = 1; n <= 5; ++n) {
        known.push_back(peer(n));
        (void)d.kad->add_address(peer(n), ADDR);
    }
    // Connected beforehand under ids 10 to 14, so requests to these five need no dial.
    for (std::size_t i = 0; i < known.size(); ++i) d.connect(known[i], 10 + i);
    const Bytes key = peer(99).to_bytes();
    const QueryId id = d.kad->get_closest_peers(key);
    auto reqs = Driven::requests(d.drain());
    ASSERT_EQ(reqs.size(), 3U);  // parallelism

    // One fails, one tells of a new peer, the rest answer empty.
    const PeerId learnt = peer(42);
    std::vector<event::ClosestPeers> done;
    std::size_t answered = 0;
    // Works in rounds. New requests are gathered in next_reqs because reqs is being iterated and
    // must not grow meanwhile.
    while (!reqs.empty()) {
        std::vector<std::pair<PeerId, handler::OutboundRequest>> next_reqs;
        for (auto& [p, r] : reqs) {
            const std::size_t conn = p == learnt ? 50 : 10 + static_cast<std::size_t>(std::find(known.begin(), known.end(), p) - known.begin());
            // The counter goes up in this test, so the first answer sees 0 and fails; the second
            // sees 1 here and 2 in the next test, and names the new peer; later ones answer empty.
            if (answered++ == 0) d.answer(p, conn, r, std::string("stream reset"));
            else if (answered == 2) d.answer(p, conn, r, find_node_response({make_peer(learnt, {ADDR})}));
            else d.answer(p, conn, r, find_node_response());
            auto actions = d.drain();
            for (auto& c : Driven::events<event::ClosestPeers>(actions)) done.push_back(c);
            // The known peers are connected, so a dial can only be for the learnt one. Its request
            // waits for the connection, which is why a second drain follows.
            for (const auto& a : actions)
                if (std::holds_alternative<DialOpts>(a)) d.connect(learnt, 50);
            for (auto& nr : Driven::requests(actions)) next_reqs.push_back(nr);
            for (auto& nr : Driven::requests(d.drain())) next_reqs.push_back(nr);
        }
        reqs = std::move(next_reqs);
    }
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0].id, id);
    ASSERT_TRUE(done[0].result);
    EXPECT_EQ(done[0].result->size(), 5U);  // 6 peers, one failed
    const Key target = Key::of_bytes(key);
    // Strictly rising distance between neighbours proves the order and rules out duplicates.
    for (std::size_t i = 1; i < done[0].result->size(); ++i)
        EXPECT_LT(target.distance(Key::of((*done[0].result)[i - 1].peer)), target.distance(Key::of((*done[0].result)[i].peer)));
    EXPECT_NE(d.kad->addresses_of(learnt), std::nullopt);  // it answered: now in the table
}

TEST(KademliaStore, Bounds) {
    MemoryStore store;
    // The key is n in two bytes, low byte first, so different n below 65,536 never collide.
    auto record = [](std::size_t n, std::size_t value_size = 1) {
        return Record{Bytes{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)}, Bytes(value_size, 1), {}};
    };
    for (std::size_t n = 0; n < 1024; ++n) ASSERT_TRUE(store.put(record(n)));
    const auto provider = [](std::uint32_t n) { return ProviderRecord{peer(n), {ADDR}}; };
    for (std::uint32_t n = 0; n < 20; ++n) ASSERT_TRUE(store.add_provider(Bytes{1}, provider(n)));
    // These 1,023 two-byte keys and the one-byte key above make 1,024 keys with providers, the
    // maximum.
    for (std::size_t n = 2; n <= 1024; ++n) ASSERT_TRUE(store.add_provider(record(n).key, provider(1)));

    struct Case {
        const char* name;
        Result<void, StoreError> result;
        const char* error;  ///< none: accepted
    };
    // The store calls run while this array is built, from top to bottom, and the loop below just
    // compares results. The store is already full, so accepted records must replace one that
    // exists.
    const Case cases[] = {
        {"a record past the maximum", store.put(record(5000)), "the store holds its maximum of 1024 records"},
        {"replacing a record when full", store.put(record(3, 2)), nullptr},
        {"a value of 65 KiB", store.put(record(4, 65 * 1024)), nullptr},
        {"a value past 65 KiB", store.put(record(5, 65 * 1024 + 1)),
         "a value of 66561 bytes is larger than the maximum of 66560 bytes"},
        {"a 21st provider", store.add_provider(Bytes{1}, provider(20)), "the key has its maximum of 20 providers"},
        {"a known provider again", store.add_provider(Bytes{1}, provider(3)), nullptr},
        {"a key past the maximum", store.add_provider(Bytes{9, 9, 9}, provider(1)),
         "the store holds providers for its maximum of 1024 keys"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.error) {
            EXPECT_TRUE(c.result);
        } else {
            ASSERT_FALSE(c.result);
            EXPECT_EQ(c.result.error().message(), c.error);
        }
    }
    // Replacements and refusals leave the count as it was.
    EXPECT_EQ(store.records(), 1024U);
    EXPECT_EQ(store.get(record(3).key)->value.size(), 2U);
    EXPECT_EQ(store.get(record(5).key)->value.size(), 1U);  // the refused value left the old one
    EXPECT_EQ(store.providers(Bytes{1}).size(), 20U);
}

TEST(KademliaServer, AnswersTheSixRequestTypes) {
    Driven d({.bootstrap_on_first_entry = false, .mode = ModeSetting::Server});
    const PeerId asker = peer(1), other = peer(2);
    (void)d.kad->add_address(asker, ADDR);
    (void)d.kad->add_address(other, ADDR);
    auto msg = [](MessageType t, Bytes key = {}) {
        KadMessage m;
        m.type = t;
        m.key = std::move(key);
        return m;
    };
    const Bytes key = {'k'};

    auto found = d.kad->handle_request(asker, msg(MessageType::FindNode, key));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->closer_peers.size(), 1U);  // never the asker itself
    EXPECT_EQ(parse_peer(found->closer_peers[0])->peer, other);

    KadMessage put = msg(MessageType::PutValue, key);
    put.record = Record{key, Bytes{'v'}, {}};
    // A stored record is acknowledged by sending the request back unchanged.
    EXPECT_EQ(d.kad->handle_request(asker, put), put);
    KadMessage wrong_key = put;
    wrong_key.key = {'x'};
    // The message key and the record key differ, so nothing is answered.
    EXPECT_EQ(d.kad->handle_request(asker, wrong_key), std::nullopt);
    auto got = d.kad->handle_request(asker, msg(MessageType::GetValue, key));
    ASSERT_TRUE(got && got->record);
    EXPECT_EQ(got->record->value, Bytes{'v'});
    // An unknown key still gets an answer, one without a record; it is not left unanswered like
    // the bad put.
    EXPECT_EQ(d.kad->handle_request(asker, msg(MessageType::GetValue, {'x'}))->record, std::nullopt);

    KadMessage add = msg(MessageType::AddProvider, key);
    add.provider_peers = {make_peer(asker, {ADDR}), make_peer(other, {ADDR})};  // only the sender counts
    // Adding a provider has no answer, so its effect is read back with GetProviders, asked by the
    // other peer.
    EXPECT_EQ(d.kad->handle_request(asker, add), std::nullopt);
    auto providers = d.kad->handle_request(other, msg(MessageType::GetProviders, key));
    ASSERT_TRUE(providers);
    ASSERT_EQ(providers->provider_peers.size(), 1U);
    EXPECT_EQ(parse_peer(providers->provider_peers[0])->peer, asker);

    auto pong = d.kad->handle_request(asker, msg(MessageType::Ping));
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, MessageType::Ping);

    // Twenty peers of 200 addresses each would make an answer past 16,384
    // bytes, which the asker refuses: fewer peers go out.
    for (std::uint32_t n = 100; n < 120; ++n)
        for (std::uint16_t port = 1; port <= 200; ++port)
            (void)d.kad->add_address(peer(n), Multiaddr::parse("/ip4/10.0.0.1/tcp/" + std::to_string(port)).value());
    // An address takes at least 10 bytes here, 8 for itself and 2 for tag and length. That is
    // 2,000 bytes for 200 of them and 40,000 for twenty peers. The bounds below check that the
    // list is cut, but not to next to nothing.
    auto big = d.kad->handle_request(asker, msg(MessageType::FindNode, key));
    ASSERT_TRUE(big);
    EXPECT_LE(encode_message(*big).size(), MAX_MESSAGE_SIZE);
    EXPECT_GT(big->closer_peers.size(), 4U);
    EXPECT_LT(big->closer_peers.size(), 20U);
}

TEST(KademliaMode, ClientOffersNoProtocolUntilAnExternalAddressIsConfirmed) {
    Driven automatic({.protocol = "/t/kad/1"});
    // This handler is made in client mode and kept, to show that an open connection follows later
    // mode changes without being replaced.
    auto handler = automatic.kad->handle_established_inbound_connection(ConnectionId{1}, peer(1), ADDR, ADDR);
    ASSERT_TRUE(handler);
    EXPECT_EQ(automatic.kad->mode(), Mode::Client);
    EXPECT_TRUE((*handler)->inbound_protocols().empty());
    automatic.kad->on_swarm_event(from_swarm::ExternalAddrConfirmed{ADDR});
    EXPECT_EQ((*handler)->inbound_protocols(), std::vector<std::string>{"/t/kad/1"});
    automatic.kad->on_swarm_event(from_swarm::ExternalAddrExpired{ADDR});
    EXPECT_TRUE((*handler)->inbound_protocols().empty());
    const auto changes = Driven::events<event::ModeChanged>(automatic.drain());
    // Starting out as a client is not reported; the two changes are, in order.
    ASSERT_EQ(changes.size(), 2U);
    EXPECT_EQ(changes[0].mode, Mode::Server);
    EXPECT_EQ(changes[1].mode, Mode::Client);

    // A forced server needs no confirmed external address, and it offers its protocol on
    // connections it dialled too.
    Driven forced({.mode = ModeSetting::Server});
    EXPECT_EQ(forced.kad->mode(), Mode::Server);
    auto h = forced.kad->handle_established_outbound_connection(ConnectionId{2}, peer(1), ADDR);
    EXPECT_EQ((*h)->inbound_protocols(), std::vector<std::string>{std::string(DEFAULT_PROTOCOL)});
}

// ---------------------------------------------------------------- over the loopback

using KSwarm = Swarm<Behaviour>;
using runtime::Task;

// The behaviour's local id must come from the same key as the swarm. Bootstrap is off so that the
// requests counted in the test belong to its one lookup.
std::unique_ptr<KSwarm> make_node(runtime::Handle rt, std::uint8_t seed, ModeSetting mode) {
    auto key = testing::test_identity(seed);
    SwarmConfig config;
    config.idle_connection_timeout = seconds(10);
    return std::make_unique<KSwarm>(
        rt, key, Behaviour(key.public_key().to_peer_id(), {.bootstrap_on_first_entry = false, .mode = mode}), config);
}

TEST(KademliaSwarm, FindNodeLearnsAPeerThroughAnother) {
    runtime::Runtime rt({.worker_threads = 4});
    // The coroutine reaches its captures through the lambda object, a temporary that lives until
    // block_on returns and so outlasts the task.
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto a = make_node(rt.handle(), 1, ModeSetting::Server);
        auto b = make_node(rt.handle(), 2, ModeSetting::Automatic);  // a client asks
        auto c = make_node(rt.handle(), 3, ModeSetting::Server);
        // Port 0 lets the system choose, so the real address is read back afterwards. CO_ASSERT is
        // used because gtest's ASSERT contains a plain return, which a coroutine does not allow.
        CO_ASSERT(a->listen(testing::ma("/ip4/127.0.0.1/tcp/0")));
        CO_ASSERT(c->listen(testing::ma("/ip4/127.0.0.1/tcp/0")));
        const Multiaddr addr_a = testing::first_listen_addr(*a), addr_c = testing::first_listen_addr(*c);
        const PeerId pa = a->local_peer_id(), pc = c->local_peer_id();
        // The chain is b knows a and a knows c. So b can learn of c only from a's answer, and then
        // asks c as well.
        EXPECT_EQ(a->behaviour().add_address(pc, addr_c).outcome, AddOutcome::Success);
        EXPECT_EQ(b->behaviour().add_address(pa, addr_a).outcome, AddOutcome::Success);
        const QueryId id = b->behaviour().get_closest_peers(pc.to_bytes());

        std::optional<event::ClosestPeers> done;
        std::size_t served_a = 0, served_c = 0;
        // One fixed deadline for the whole loop; a steady flow of events does not extend it.
        const auto until = runtime::Clock::now() + seconds(20);
        while (!done) {
            // The three swarms are awaited together because the lookup needs them all to make
            // progress. Index 3 is the deadline and fails the test.
            auto r = co_await runtime::select(on_swarm(*a), on_swarm(*b), on_swarm(*c), runtime::on_deadline(until));
            CO_ASSERT(r && r->index() != 3);
            // Alternative 0 of a swarm event is the behaviour's own event. The result is a bool,
            // added to the counters as 0 or 1.
            auto served = [](const KSwarm::Event& e) {
                auto* k = std::get_if<0>(&e);
                return k && std::holds_alternative<event::InboundRequest>(*k);
            };
            if (r->index() == 0) served_a += served(std::get<0>(*r));
            if (r->index() == 2) served_c += served(std::get<2>(*r));
            if (r->index() == 1)
                if (auto* k = std::get_if<0>(&std::get<1>(*r)))
                    if (auto* cp = std::get_if<event::ClosestPeers>(k)) done = *cp;
        }
        EXPECT_EQ(done->id, id);
        CO_ASSERT(done->result);
        std::vector<PeerId> found;
        for (const auto& p : *done->result) found.push_back(p.peer);
        EXPECT_EQ(found.size(), 2U);
        EXPECT_NE(std::find(found.begin(), found.end(), pc), found.end());
        EXPECT_NE(std::find(found.begin(), found.end(), pa), found.end());
        EXPECT_EQ(served_a, 1U);
        EXPECT_EQ(served_c, 1U);
        EXPECT_NE(b->behaviour().addresses_of(pc), std::nullopt);
    }());
    EXPECT_TRUE(outcome);
}

}  // namespace
}  // namespace tessaril::libp2p::kad
