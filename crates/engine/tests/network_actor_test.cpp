// The network actor over real network tasks on loopback TCP: subscribers
// get the replay and every decoded event, votes and statuses travel to the
// other node, value-sync requests and replies keep their ids, an answer for
// an unknown inbound request fails the actor, the stop and a killed actor
// end the network, and four validators prove themselves with real Ed25519
// proofs while bad proofs cost the connection.

#include <algorithm>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "samples.hpp"
#include "tessaril/consensus_bft/app.hpp"
#include "tessaril/consensus_bft/signing.hpp"
#include "tessaril/engine/network/actor.hpp"

namespace {

using namespace engine_test;
namespace en = qor_rarodadezuva_engine::network;
namespace qn = qor_rarodadezuva_network;
namespace sy = qor_rarodadezuva_sync;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;
namespace lp = tessaril::libp2p;
using Net = en::Msg<Ctx>;
using Event = en::NetworkEvent<Ctx>;
using NetworkActor = en::Network<Ctx, Codec>;
using namespace std::chrono_literals;

// A gtest ASSERT macro leaves its function with a plain return, which a coroutine may not contain,
// so this one records the failure and leaves with co_return. It fits only coroutines whose result
// is void, and whatever follows it in the body, the stops at the end included, is skipped.
#define CO_ASSERT(cond)                        \
    do {                                       \
        if (!(cond)) {                         \
            ADD_FAILURE() << "failed: " #cond; \
            co_return;                         \
        }                                      \
    } while (0)

// The mailbox type of both Sink and Judge; Subscriber::of is given it as template argument, so
// that a network actor can hand its events to either of them.
struct SinkMsg {
    Event event;
};

/// Takes NetworkEvents and keeps them.
struct Sink final : actor::Actor<SinkMsg> {
    // Held through a shared_ptr by the actor that fills it and the test that reads it, so it can
    // still be read once the actor is gone. The two may run on different worker threads, hence the
    // mutex around each access to got.
    struct Log {
        std::mutex mu;
        std::vector<Event> got;
        // Copies out the events of type E in the order they were handled. The result is a snapshot
        // that needs no lock: later events don't show up in it, and a polling test has to call
        // again. It is empty when nothing of that type has come, so callers wait for one before
        // they use front().
        template <class E>
        std::vector<E> of() {
            std::lock_guard l(mu);
            std::vector<E> out;
            for (const auto& e : got)
                if (auto* x = std::get_if<E>(&e.event)) out.push_back(*x);
            return out;
        }
        // Gives the variant index of each event, in order, to compare a whole sequence at once.
        // The tests below rely on 0 for Listening, 1 for PeerConnected, 8 for
        // ValidatorProofReceived, 9 for Status and 11 for SyncResponse, so reordering the
        // alternatives of the event variant breaks their expectations.
        std::vector<std::size_t> kinds() {
            std::lock_guard l(mu);
            std::vector<std::size_t> out;
            for (const auto& e : got) out.push_back(e.event.index());
            return out;
        }
    };
    explicit Sink(std::shared_ptr<Log> log) : log(std::move(log)) {}
    // Records the event and returns a filled optional for whatever message comes, without
    // suspending, so the order in the log is the order in which the messages were handled.
    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<SinkMsg>&, SinkMsg& m) override {
        std::lock_guard l(log->mu);
        log->got.push_back(std::move(m.event));
        return tessaril::Result<void, actor::ActorError>{};
    }
    // Drops its message: the recording is all done in handle_now, which has a result for each one.
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<SinkMsg>, SinkMsg) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }
    std::shared_ptr<Log> log;
};

// The same seed gives the same key and so the same peer id, which lets a test name a node before
// it runs, or bring a peer back under its old identity. Different seeds differ in the first byte
// of the secret and give different peers.
lp::Keypair keypair(std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = seed;
    secret[31] = 0x42;
    return lp::Keypair::ed25519_from_secret(secret);
}

NetworkActor::Args args(std::uint8_t seed) {
    qn::Config config;
    // Port 0 lets the system pick a free port, so nodes and parallel test runs don't collide. The
    // real port is known only from the Listening event, which is why the tests wait for that event
    // before they build an address to dial.
    config.listen_addr = *lp::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
    std::string moniker = "n";
    moniker += std::to_string(seed);
    return NetworkActor::Args{qn::NetworkIdentity{keypair(seed), std::move(moniker), {}}, std::move(config),
                              tessaril::metrics::SharedRegistry{}};
}

// Works out the peer id from the seed alone, without asking the node, so expectations can name a
// peer that isn't running.
en::PeerId peer_of(std::uint8_t seed) { return qn::peer_id_from_libp2p(keypair(seed).public_key().to_peer_id()); }

// Polls a condition every 5 ms without blocking a worker thread. The condition is a plain function
// and can't await, so a check that needs an answer from an actor has to loop by itself. Both
// parameters are taken by value and so live in the coroutine's frame across the sleeps.
rt::Task<bool> until(std::function<bool()> done, std::chrono::milliseconds limit = 20s) {
    const auto end = rt::Clock::now() + limit;
    // The condition is tested before the clock, so one that came true during the last sleep still
    // counts even if that sleep ran past the limit.
    while (!done()) {
        if (rt::Clock::now() > end) co_return false;
        co_await rt::sleep_for(5ms);
    }
    co_return true;
}

// Keeps the spawned sink next to its log for as long as the test uses the subscription. The
// optional is there because the sink can be spawned only after the log exists.
struct Subscribed {
    std::shared_ptr<Sink::Log> log = std::make_shared<Sink::Log>();
    std::optional<actor::Spawned<SinkMsg>> sink;
};

// Starts a Sink and subscribes it to the given network actor. The subscription is a one-way
// message, so the log may still be empty on return and callers wait for what they need with
// until().
rt::Task<Subscribed> subscribe(rt::Handle h, const actor::ActorRef<Net>& net) {
    Subscribed s;
    auto spawned = co_await actor::spawn(h, std::make_unique<Sink>(s.log));
    s.sink.emplace(std::move(*spawned));
    auto sub = en::Subscriber<Ctx>::of<SinkMsg>(s.sink->ref);
    (void)net.send(Net{Net::Subscribe{std::move(sub)}});
    co_return s;
}

Net vote_msg() { return Net{Net::PublishConsensusMsg{std::get<0>(vote_entry(3, 0, 1).entry)}}; }
// Takes the bare vote out of a second sample entry and sends it the liveness way. The receiver
// reports it as Event::Vote just like a published consensus message, so the two together make two
// votes on the other side.
Net liveness_msg() {
    auto v = std::get<0>(std::get<0>(vote_entry(3, 1, 2).entry).msg);
    return Net{Net::PublishLivenessMsg{qor_rarodadezuva_core_consensus::LivenessMsg<Ctx>{std::move(v)}}};
}
Net status_msg() { return Net{Net::BroadcastStatus{en::Status<Ctx>{Height(9), Height(2)}}}; }
// Covers heights 1 to 2, while the response below carries height 1 and no values: the tests look
// at ids and at what travels, not at whether the answer fits the request.
sy::Request<Ctx> request() { return sy::Request<Ctx>{sy::ValueRequest<Ctx>{sy::HeightRange<Ctx>{Height(1), Height(2)}}}; }
sy::Response<Ctx> response() { return sy::Response<Ctx>{sy::ValueResponse<Ctx>{Height(1), {}}}; }

TEST(NetworkActor, TwoNodesCarryVotesStatusesAndValueSync) {
    rt::Runtime runtime({.worker_threads = 2});
    // The lambda is a coroutine, so its captures live in the closure object and not in the
    // coroutine's frame. The closure is a temporary that lasts until block_on has returned, so the
    // captured references stay valid; storing the task and running it in a later statement would
    // leave them dangling.
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        auto h = runtime.handle();
        auto a = co_await en::spawn<Ctx>(h, args(1), Codec{});
        auto b = co_await en::spawn<Ctx>(h, args(2), Codec{});
        CO_ASSERT(a && b);
        auto sa = co_await subscribe(h, a->ref);
        auto sb = co_await subscribe(h, b->ref);
        CO_ASSERT(co_await until([&] { return !sb.log->of<Event::Listening>().empty(); }));
        const auto b_addr = *lp::Multiaddr::parse(sb.log->of<Event::Listening>().front().address.to_string() + "/p2p/" +
                                                  keypair(2).public_key().to_peer_id().to_base58());
        // The reply has two layers: the outer result tells whether the actor answered at all, the
        // inner one whether it accepted the peer. Both are checked below before going on.
        auto added = co_await actor::call<tessaril::Result<void, en::PersistentPeerError>>(
            a->ref, [&](auto port) { return Net{Net::UpdatePersistentPeers{en::PersistentPeersOp::add(b_addr), std::move(port)}}; });
        CO_ASSERT(added && *added);
        auto connected = [](Sink::Log& log, const en::PeerId& p) {
            auto c = log.of<Event::PeerConnected>();
            return std::any_of(c.begin(), c.end(), [&](const auto& e) { return e.peer == p; });
        };
        // Only a was told of the peer, yet both sides must report the connection, each under the
        // other's id.
        CO_ASSERT(co_await until([&] { return connected(*sa.log, peer_of(2)) && connected(*sb.log, peer_of(1)); }));

        // A late subscriber gets the listen address and the connected peer first.
        auto late = co_await subscribe(h, a->ref);
        CO_ASSERT(co_await until([&] { return late.log->kinds().size() >= 2; }));
        EXPECT_EQ(late.log->kinds(), (std::vector<std::size_t>{0, 1}));

        // A message published before the peer's topic subscriptions and the mesh are in place may
        // reach nobody, and nothing below sends it a second time.
        co_await rt::sleep_for(1500ms);  // gossipsub's meshes
        (void)a->ref.send(vote_msg());
        (void)a->ref.send(liveness_msg());
        (void)a->ref.send(status_msg());
        // Two votes are expected because the consensus message and the liveness message both
        // arrive as Event::Vote. The status comes on another channel, so no order between it and
        // the votes is assumed.
        CO_ASSERT(co_await until([&] { return sb.log->of<Event::Vote>().size() == 2 && !sb.log->of<Event::Status>().empty(); }));
        for (const auto& v : sb.log->of<Event::Vote>()) EXPECT_EQ(v.from, peer_of(1));
        const auto st = sb.log->of<Event::Status>().front();
        EXPECT_EQ(st.from, peer_of(1));
        EXPECT_EQ(st.status, (en::Status<Ctx>{Height(9), Height(2)}));

        // Value sync: the response comes back under the id the request was given.
        auto id = co_await actor::call<sy::OutboundRequestId>(
            a->ref, [&](auto port) { return Net{Net::OutgoingRequest{peer_of(2), request(), std::move(port)}}; });
        CO_ASSERT(id);
        CO_ASSERT(co_await until([&] { return !sb.log->of<Event::SyncRequest>().empty(); }));
        // This request id is b's own for an inbound request and serves to answer it. It is a
        // different thing from the outbound id a got above, and the response must come back to a
        // under the latter.
        const auto req = sb.log->of<Event::SyncRequest>().front();
        EXPECT_EQ(req.from, peer_of(1));
        EXPECT_EQ(req.request, request());
        (void)b->ref.send(Net{Net::OutgoingResponse{req.request_id, response()}});
        CO_ASSERT(co_await until([&] { return !sa.log->of<Event::SyncResponse>().empty(); }));
        const auto resp = sa.log->of<Event::SyncResponse>().front();
        EXPECT_EQ(resp.request_id, *id);
        EXPECT_EQ(resp.from, peer_of(2));
        // The field is an optional, left empty when the response could not be decoded, so the
        // comparison also shows that a body arrived.
        EXPECT_EQ(resp.response, std::optional(response()));

        auto dump = co_await actor::call<std::optional<en::NetworkStateDump>>(
            a->ref, [](auto port) { return Net{Net::DumpState{std::move(port)}}; });
        CO_ASSERT(dump && *dump);
        // The dump gives back the address exactly as it was added, the /p2p/ part included.
        EXPECT_EQ((*dump)->persistent_peer_addrs, std::vector<lp::Multiaddr>{b_addr});

        // A second answer to the same request: unknown id, the actor fails.
        (void)b->ref.send(Net{Net::OutgoingResponse{req.request_id, response()}});
        CO_ASSERT(co_await until([&] { return !b->ref.is_alive(); }));
        // The failed actor takes its network down with it, which a can see only as a lost
        // connection.
        CO_ASSERT(co_await until([&] {
            auto c = sa.log->of<Event::PeerDisconnected>();
            return !c.empty();
        }));
        a->ref.stop();
        CO_ASSERT(co_await until([&] { return !a->ref.is_alive(); }));
    }());
    // A failed CO_ASSERT leaves the body by an ordinary co_return and so is not seen here; gtest
    // has already recorded it.
    EXPECT_TRUE(outcome) << outcome.error().message();
}

TEST(NetworkActor, AStartThatCannotListenFailsAtTheFirstSend) {
    rt::Runtime runtime({.worker_threads = 2});
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        auto h = runtime.handle();
        auto a = co_await en::spawn<Ctx>(h, args(5), Codec{});
        CO_ASSERT(a);
        auto sa = co_await subscribe(h, a->ref);
        CO_ASSERT(co_await until([&] { return !sa.log->of<Event::Listening>().empty(); }));
        auto taken = args(6);
        // This is the port a is bound to at this moment, so a second listener on it must fail.
        taken.config.listen_addr = sa.log->of<Event::Listening>().front().address;
        auto b = co_await en::spawn<Ctx>(h, std::move(taken), Codec{});
        CO_ASSERT(b);  // listening happens in the network task
        // Gives b's network task time to try the address and end. The actor itself notices nothing
        // until it has something to pass on, which is the vote sent next.
        co_await rt::sleep_for(100ms);
        (void)b->ref.send(vote_msg());
        CO_ASSERT(co_await until([&] { return !b->ref.is_alive(); }));
        a->ref.stop();
        CO_ASSERT(co_await until([&] { return !a->ref.is_alive(); }));
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

// The peer given here is the one named inside the message, which need not be the one it is said to
// come from; injected() uses both cases.
qn::SharedBytes encoded_status(const en::PeerId& peer) {
    return qn::SharedBytes(Codec{}.encode(sy::Status<Ctx>{peer, Height(3), Height(1)}).value());
}
// The key bytes and the signature are fillers. The network actor looks only at the peer id inside
// the proof and leaves the signature to its subscriber, so this proof still gets through to the
// sink when the id matches.
qn::SharedBytes encoded_proof(const en::PeerId& peer) {
    qor_rarodadezuva_signing::ValidatorProof<Ctx> proof{Bytes(32, 0x0c), peer.to_bytes(), sig(1)};
    return qn::SharedBytes(Codec{}.encode(proof).value());
}
// Stands for input that fails to decode as each of the message types it is used for below.
qn::SharedBytes garbage() { return qn::SharedBytes(Bytes(5, 0xff)); }

/// Events as the network task would report them, each with what it must give.
struct Injected {
    const char* name;
    qn::Event event;
    std::string logged;  ///< the start of the one line it logs ("" for none)
};
// Builds a fresh list on each call, because the test moves the events out of one list and reads
// the expected lines from another. The accepted proof has to stay the last row: the test takes its
// arrival as the sign that all rows before it have been handled.
std::vector<Injected> injected() {
    using E = qn::Event;
    // Neither peer is running or connected; the events go straight into the actor's mailbox, past
    // the network task.
    const auto from = peer_of(21), other = peer_of(22);
    // The rows with a message on the wrong channel carry undecodable bytes too, yet expect the
    // line about the channel: the channel is judged first and the body is never decoded. The
    // numbers 76 and 77 are request ids, and the test looks for 77 again in the event that comes
    // out.
    return {
        {"status of another peer", E{E::ConsensusMessage{qn::Channel::Sync, from, encoded_status(other)}},
         "Mismatched peer ID in status message"},
        {"consensus type on liveness", E{E::ConsensusMessage{qn::Channel::Liveness, from, garbage()}},
         "Unexpected consensus message on Liveness channel"},
        {"liveness type elsewhere", E{E::LivenessMessage{qn::Channel::Consensus, from, garbage()}},
         "Unexpected liveness message on Consensus channel"},
        {"undecodable vote", E{E::ConsensusMessage{qn::Channel::Consensus, from, garbage()}},
         "Failed to decode consensus message: "},
        {"undecodable part", E{E::ConsensusMessage{qn::Channel::ProposalParts, from, garbage()}},
         "Failed to decode stream message: "},
        {"undecodable liveness", E{E::LivenessMessage{qn::Channel::Liveness, from, garbage()}},
         "Failed to decode liveness message: "},
        {"undecodable request", E{E::Sync{qn::SyncMessage{qn::SyncMessage::Request{76, from, garbage()}}}},
         "Failed to decode sync request: "},
        {"undecodable response", E{E::Sync{qn::SyncMessage{qn::SyncMessage::Response{77, from, garbage()}}}},
         "Failed to decode sync response: "},
        {"undecodable proof", E{E::ValidatorProofReceived{from, garbage()}}, "Failed to decode validator proof: "},
        {"proof naming another peer", E{E::ValidatorProofReceived{from, encoded_proof(other)}},
         "Validator proof peer_id does not match sender, rejecting"},
        {"status of its sender", E{E::ConsensusMessage{qn::Channel::Sync, from, encoded_status(from)}}, ""},
        {"proof of its sender", E{E::ValidatorProofReceived{from, encoded_proof(from)}}, ""},
    };
}

TEST(NetworkActor, BadPeerInputIsLoggedAndDropped) {
    rt::Runtime runtime({.worker_threads = 2});
    log_capture();
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        auto h = runtime.handle();
        auto a = co_await en::spawn<Ctx>(h, args(20), Codec{});
        CO_ASSERT(a);
        auto sa = co_await subscribe(h, a->ref);
        CO_ASSERT(co_await until([&] { return !sa.log->of<Event::Listening>().empty(); }));
        // Clearing only once the node listens keeps its startup lines out of the counts below,
        // while the Listening event stays in the sink's log as the leading 0 of the expected
        // kinds.
        log_capture().clear();
        for (auto& c : injected()) (void)a->ref.send(Net{Net::NewEvent{std::move(c.event)}});
        // The mailbox is handled in order and this proof went in last, so once it is out, the fate
        // of the other eleven events is settled and the sequence can be compared exactly.
        CO_ASSERT(co_await until([&] { return !sa.log->of<Event::ValidatorProofReceived>().empty(); }));
        EXPECT_TRUE(a->ref.is_alive());

        // Only the undecodable response (without its body), the good status and the good proof came through.
        EXPECT_EQ(sa.log->kinds(), (std::vector<std::size_t>{0, 11, 9, 8}));
        const auto resp = sa.log->of<Event::SyncResponse>().front();
        EXPECT_EQ(resp.request_id, sy::OutboundRequestId(77));
        // An undecodable response is not simply dropped: it is passed on under its id with no
        // body, so whoever sent the request learns that it is over.
        EXPECT_FALSE(resp.response);
        const auto st = sa.log->of<Event::Status>().front();
        EXPECT_EQ(st.status, (en::Status<Ctx>{Height(3), Height(1)}));
        // The qualification is needed: inside its own initializer the new variable already hides
        // the function of the same name.
        const auto lines = engine_test::lines("qor_rarodadezuva_engine::network");
        for (const auto& c : injected()) {
            // The two accepted rows expect no line. Their empty text would otherwise turn into a
            // search for a single space, which matches nearly any line.
            if (c.logged.empty()) continue;
            const auto n = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                // A captured line starts with its level, as in "WARN Invalid ...", so the leading
                // space ties the match to the start of a word. Only the beginning of the message
                // is given, because decode failures go on with the decoder's own text.
                return l.find(" " + c.logged) != std::string::npos;
            });
            EXPECT_EQ(n, 1) << c.name;
        }
        // The mismatched proof's verdict reached the network task.
        CO_ASSERT(co_await until([&] {
            for (const auto& l : engine_test::lines("qor_rarodadezuva_network"))
                if (l == "WARN Invalid validator proof, disconnecting peer") return true;
            return false;
        }));
        a->ref.stop();
        CO_ASSERT(co_await until([&] { return !a->ref.is_alive(); }));
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

// Folds the two layers of the reply into one: a call that got no answer becomes an Internal error
// with the call's message, and otherwise the actor's own result is passed on. Callers then have a
// single result to check.
rt::Task<tessaril::Result<void, en::PersistentPeerError>> add_peer(const actor::ActorRef<Net>& net, lp::Multiaddr addr) {
    auto r = co_await actor::call<tessaril::Result<void, en::PersistentPeerError>>(
        net, [&](auto port) { return Net{Net::UpdatePersistentPeers{en::PersistentPeersOp::add(addr), std::move(port)}}; });
    if (!r) co_return en::PersistentPeerError{en::PersistentPeerError::Kind::Internal, r.error().message()};
    co_return std::move(*r);
}

// Needs a log that already holds a Listening event, since front() of an empty vector is undefined,
// and the seed of the node that log belongs to, since the peer id is worked out from it.
lp::Multiaddr dial_address(Sink::Log& log, std::uint8_t seed) {
    return *lp::Multiaddr::parse(log.of<Event::Listening>().front().address.to_string() + "/p2p/" +
                                 keypair(seed).public_key().to_peer_id().to_base58());
}

// Compares whole lines, level included, unlike the search by prefix in the test above.
std::size_t count_line(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(NetworkActor, StopHandlesWhatWasQueuedAndShutsTheNetworkDown) {
    rt::Runtime runtime({.worker_threads = 2});
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        auto h = runtime.handle();
        auto a = co_await en::spawn<Ctx>(h, args(31), Codec{});
        auto b = co_await en::spawn<Ctx>(h, args(32), Codec{});
        CO_ASSERT(a && b);
        auto sa = co_await subscribe(h, a->ref);
        auto sb = co_await subscribe(h, b->ref);
        CO_ASSERT(co_await until([&] { return !sa.log->of<Event::Listening>().empty(); }));
        const auto a_addr = dial_address(*sa.log, 31);
        auto added = co_await add_peer(b->ref, a_addr);
        CO_ASSERT(added);
        CO_ASSERT(co_await until([&] { return !sb.log->of<Event::PeerConnected>().empty(); }));

        // Events in the mailbox ahead of the stop are still handed on.
        const auto from = peer_of(32);
        // Each status names its sender, so none is refused for a mismatched peer id. The stop is
        // sent right behind them, most likely while many still wait, and the count of exactly 20
        // shows that none was lost or handed on twice.
        for (int i = 0; i < 20; ++i) {
            using E = qn::Event;
            (void)a->ref.send(Net{Net::NewEvent{E{E::ConsensusMessage{qn::Channel::Sync, from, encoded_status(from)}}}});
        }
        a->ref.stop();
        CO_ASSERT(co_await until([&] { return !a->ref.is_alive(); }));
        EXPECT_EQ(sa.log->of<Event::Status>().size(), 20u);
        // The stop sent Shutdown: the network task ended and let the connection go.
        CO_ASSERT(co_await until([&] {
            auto d = sb.log->of<Event::PeerDisconnected>();
            return std::any_of(d.begin(), d.end(), [&](const auto& e) { return e.peer == peer_of(31); });
        }));
        // A stopped actor takes nothing and leaves nothing running.
        EXPECT_FALSE(a->ref.send(status_msg()));
        b->ref.stop();
        CO_ASSERT(co_await until([&] { return !b->ref.is_alive(); }));
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

// The network ends in two steps. The first event after the kill finds no actor, which is logged
// once and closes the event queue; the second event finds that queue closed, and the network task
// stops. The test provides these events by connecting another node and then stopping it.
TEST(NetworkActor, AnEventForADeadActorEndsTheNetwork) {
    rt::Runtime runtime({.worker_threads = 2});
    log_capture();
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        auto h = runtime.handle();
        auto c = co_await en::spawn<Ctx>(h, args(33), Codec{});
        CO_ASSERT(c);
        auto sc = co_await subscribe(h, c->ref);
        CO_ASSERT(co_await until([&] { return !sc.log->of<Event::Listening>().empty(); }));
        const auto c_addr = dial_address(*sc.log, 33);
        log_capture().clear();
        // Killed: no stop runs, so its network task goes on until it has something to say.
        c->ref.kill();
        CO_ASSERT(co_await until([&] { return !c->ref.is_alive(); }));

        auto d = co_await en::spawn<Ctx>(h, args(34), Codec{});
        CO_ASSERT(d);
        auto sd = co_await subscribe(h, d->ref);
        auto added = co_await add_peer(d->ref, c_addr);
        // This says only that d accepted the address. That c's listener still takes connections
        // after the kill shows in the log line awaited next.
        CO_ASSERT(added);
        const std::string died = "ERROR Actor has died, stopping network: ActorStopped";
        // The connection is the dead actor's network's next event.
        CO_ASSERT(co_await until([&] {
            return count_line(engine_test::lines("qor_rarodadezuva_engine::network"), died) == 1;
        }));
        // Its next one finds the event queue closed, and the network task ends.
        d->ref.stop();
        CO_ASSERT(co_await until([&] { return !d->ref.is_alive(); }));
        CO_ASSERT(co_await until([&] {
            for (const auto& l : engine_test::lines("qor_rarodadezuva_network"))
                if (l.starts_with("ERROR Error sending peer disconnected event to handle: ")) return true;
            return false;
        }));
        // Still one line: the second event failed at the closed queue and never got as far as the
        // missing actor.
        EXPECT_EQ(count_line(engine_test::lines("qor_rarodadezuva_engine::network"), died), 1u);
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

// ---------------------------------------------------------------- validators proving themselves

ed::PrivateKey consensus_key(std::uint8_t i) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(static_cast<std::uint8_t>(0x60 + i));
    return ed::PrivateKey::from_seed(seed);
}

Bytes key_bytes(const ed::PrivateKey& k) {
    const auto pub = k.public_key();  // as_bytes() refers into it
    const auto& b = pub.as_bytes();
    return Bytes(b.begin(), b.end());
}

/// The encoded proof that `key` belongs to the node of `peer`, signed for real.
Bytes signed_proof(const ed::PrivateKey& key, const en::PeerId& peer, bool break_signature = false) {
    const Bytes pk = key_bytes(key);
    const Bytes id = peer.to_bytes();
    auto signature = key.sign(qor_rarodadezuva_signing::ValidatorProof<Ctx>::signing_bytes(pk, id));
    // Flipping one bit keeps the length and layout, so the proof still decodes and names the right
    // peer. It fails only when the signature itself is verified.
    if (break_signature) signature.bytes[10] ^= 0x01;
    return Codec{}.encode(qor_rarodadezuva_signing::ValidatorProof<Ctx>{pk, id, signature}).value();
}

/// Stands in for the consensus actor: checks each proof's signature and
/// answers the network actor, which decoded it and checked its peer id.
struct Judge final : actor::Actor<SinkMsg> {
    Judge(std::shared_ptr<Sink::Log> log, actor::ActorRef<Net> net) : log(std::move(log)), net(std::move(net)) {}
    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<SinkMsg>&, SinkMsg& m) override {
        if (auto* p = std::get_if<Event::ValidatorProofReceived>(&m.event.event)) {
            auto verdict = signing::Ed25519Verifier::verify_validator_proof_now(p->proof);
            // A verification that returns an error counts as invalid, just like a signature that
            // doesn't match.
            const bool valid = verdict && *verdict == ct::Validity::Valid;
            std::optional<Bytes> key;
            // The key goes along only with a valid verdict; an invalid one is sent without a key.
            if (valid) key = p->proof.public_key;
            (void)net.send(Net{Net::ValidatorProofVerificationResult{
                p->peer_id, valid ? en::ProofVerificationResult::Valid : en::ProofVerificationResult::Invalid,
                std::move(key)}});
        }
        // The event is recorded after the verdict has been sent, so a proof seen in the log has
        // been answered. The move must also come last, because p points into the event.
        std::lock_guard l(log->mu);
        log->got.push_back(std::move(m.event));
        return tessaril::Result<void, actor::ActorError>{};
    }
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<SinkMsg>, SinkMsg) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }
    std::shared_ptr<Sink::Log> log;
    actor::ActorRef<Net> net;
};

// An empty net means the node failed to start, and an address that prints as empty means it never
// reported listening. Callers check for these, as start_member has no other way to report a
// failure.
struct Member {
    std::optional<actor::Spawned<Net>> net;
    std::shared_ptr<Sink::Log> log = std::make_shared<Sink::Log>();
    std::optional<actor::Spawned<SinkMsg>> judge;
    lp::Multiaddr addr;
};

// Starts a node together with the Judge that answers its proofs. Without a validator identity the
// node offers no proof and takes part as an ordinary peer.
rt::Task<std::shared_ptr<Member>> start_member(rt::Handle h, std::uint8_t seed, std::optional<qn::NetworkIdentity::Validator> v,
                                               bool scoring = false) {
    auto m = std::make_shared<Member>();
    auto a = args(seed);
    a.identity.validator = std::move(v);
    a.config.gossipsub.enable_peer_scoring = scoring;
    auto net = co_await en::spawn<Ctx>(h, std::move(a), Codec{});
    if (!net) co_return m;
    m->net.emplace(std::move(*net));
    // The Judge needs a reference to the network actor, so it can be created only after it.
    // Subscribing this late loses nothing, as a new subscriber is first given the listen address
    // again.
    auto judge = co_await actor::spawn(h, std::make_unique<Judge>(m->log, m->net->ref));
    m->judge.emplace(std::move(*judge));
    (void)m->net->ref.send(Net{Net::Subscribe{en::Subscriber<Ctx>::of<SinkMsg>(m->judge->ref)}});
    // The lambda holds a plain pointer; m stays in this coroutine's frame during the wait and
    // keeps the log alive.
    auto* log = m->log.get();
    (void)co_await until([log] { return !log->of<Event::Listening>().empty(); });
    if (!log->of<Event::Listening>().empty()) m->addr = dial_address(*log, seed);
    co_return m;
}

// Gives nullopt both when the call fails and when the actor answers that it has no dump, so a
// caller can't tell the two apart.
rt::Task<std::optional<en::NetworkStateDump>> dump_of(const actor::ActorRef<Net>& net) {
    auto d = co_await actor::call<std::optional<en::NetworkStateDump>>(
        net, [](auto port) { return Net{Net::DumpState{std::move(port)}}; });
    if (!d) co_return std::nullopt;
    co_return std::move(*d);
}

/// How many lines `message` of `target` name `peer`.
std::size_t logged_for(std::string_view target, std::string_view message, const en::PeerId& peer) {
    std::size_t n = 0;
    // Counts only records with exactly this message whose peer_id field is the given peer in
    // base58, which separates the two cheating nodes although they cause the same line.
    for (const auto& r : log_capture().records())
        if (r.target == target && r.message == message && field(r, "peer_id") == peer.to_base58()) ++n;
    return n;
}

// Node seeds 40 to 43 are the four validators, with consensus keys 0 to 3. Seeds 50 and 51 are the
// two cheating nodes, and 51 later comes back without a proof.
TEST(NetworkActor, FourValidatorsProveThemselvesAndBadProofsCostTheConnection) {
    constexpr std::uint8_t N = 4;
    rt::Runtime runtime({.worker_threads = 2});
    log_capture();
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        auto h = runtime.handle();
        log_capture().clear();
        std::vector<validator_set::Validator> list;
        std::vector<std::string> addresses;
        for (std::uint8_t i = 0; i < N; ++i) {
            const auto k = consensus_key(i);
            list.push_back(validator_set::Validator{Address::from_public_key(k.public_key()), k.public_key(), 1, {}});
            addresses.push_back(list.back().address.to_string());
        }
        auto vset = app::ordered_vset(list);
        CO_ASSERT(vset);
        std::vector<std::shared_ptr<Member>> v;
        for (std::uint8_t i = 0; i < N; ++i) {
            const auto seed = static_cast<std::uint8_t>(40 + i);
            // The proof signs this consensus key together with the peer id of the very node that
            // will present it. The same proof shown by another node would be refused.
            qn::NetworkIdentity::Validator me{addresses[i], signed_proof(consensus_key(i), peer_of(seed))};
            auto m = co_await start_member(h, seed, std::move(me), true);
            CO_ASSERT(m->net && !m->addr.to_string().empty());
            (void)m->net->ref.send(Net{Net::UpdateValidatorSet{*vset}});
            v.push_back(std::move(m));
        }
        // Each pair is dialed once, by the member with the higher index: 1 dials 0, 2 dials 0 and
        // 1, 3 dials 0, 1 and 2, which makes six connections.
        for (std::uint8_t i = 1; i < N; ++i)
            for (std::uint8_t j = 0; j < i; ++j) {
                auto added = co_await add_peer(v[i]->net->ref, v[j]->addr);
                CO_ASSERT(added);
            }

        // Every peer table: the other three, each a validator under its
        // consensus address, scored (scoring on) 200 by the application,
        // weighed 100, once a tick has refreshed the table.
        bool all = false;
        const auto end = rt::Clock::now() + 20s;
        std::vector<std::string> rows;
        // The tables are asked for by awaited calls, which until() can't do, hence a loop with its
        // own deadline. A pass that finds one wrong entry starts over from the first node, and
        // clearing the rows drops what it had gathered, so success leaves exactly 4 x 3 = 12 rows.
        while (!all && rt::Clock::now() < end) {
            all = true;
            rows.clear();
            for (std::uint8_t i = 0; i < N && all; ++i) {
                auto dump = co_await dump_of(v[i]->net->ref);
                if (!dump || dump->peers.size() != N - 1) {
                    all = false;
                    break;
                }
                for (std::uint8_t j = 0; j < N; ++j) {
                    if (j == i) continue;
                    const auto id = keypair(static_cast<std::uint8_t>(40 + j)).public_key().to_peer_id();
                    auto it = dump->peers.find(id);
                    // The score is the application's 200 times its weight of 100, so 20000. An
                    // entry that is merely connected, or proven but not yet scored, sends the loop
                    // round again.
                    if (it == dump->peers.end() || !it->second.peer_type.is_validator ||
                        it->second.consensus_address != std::optional(addresses[j]) || it->second.score != 20000.0) {
                        all = false;
                        break;
                    }
                    rows.push_back(it->second.format_with_peer_id(id));
                }
            }
            if (!all) co_await rt::sleep_for(20ms);
        }
        CO_ASSERT(all);
        for (const auto& row : rows) EXPECT_NE(row.find(", validator, "), std::string::npos) << row;

        // Against the first validator: a proof naming another peer, and one whose signature is broken.
        const auto victim = v[0];
        // This key belongs to no member of the validator set. Both cheating nodes use it, so their
        // proofs differ only in what is wrong with them.
        const auto cheat_key = consensus_key(9);
        // Node 50 shows a correctly signed proof that names peer 41, so the network actor refuses
        // it without asking the Judge. Node 51 below names itself but has a broken signature, so
        // its proof passes that check and is refused by the Judge.
        qn::NetworkIdentity::Validator naming_other{"E", signed_proof(cheat_key, peer_of(41))};
        qn::NetworkIdentity::Validator bad_signature{"F", signed_proof(cheat_key, peer_of(51), true)};
        auto e = co_await start_member(h, 50, std::move(naming_other));
        auto f = co_await start_member(h, 51, std::move(bad_signature));
        CO_ASSERT(e->net && f->net);
        auto added_e = co_await add_peer(e->net->ref, victim->addr);
        auto added_f = co_await add_peer(f->net->ref, victim->addr);
        CO_ASSERT(added_e && added_f);
        const char* NET = "qor_rarodadezuva_network";
        // Both ways of refusal end in the same line of the network task. At least one is asked
        // for, not exactly one, because a refused node dials again and may be refused again.
        CO_ASSERT(co_await until([&] {
            return logged_for(NET, "Invalid validator proof, disconnecting peer", peer_of(50)) >= 1 &&
                   logged_for(NET, "Invalid validator proof, disconnecting peer", peer_of(51)) >= 1;
        }));
        EXPECT_GE(logged_for("qor_rarodadezuva_engine::network", "Validator proof peer_id does not match sender, rejecting",
                             peer_of(50)),
                  1u);
        // Zero here shows that node 51 got past the peer id check and was refused for its
        // signature alone.
        EXPECT_EQ(logged_for("qor_rarodadezuva_engine::network", "Validator proof peer_id does not match sender, rejecting",
                             peer_of(51)),
                  0u);
        CO_ASSERT(co_await until([&] {
            auto d = e->log->of<Event::PeerDisconnected>();
            auto g = f->log->of<Event::PeerDisconnected>();
            return !d.empty() && !g.empty();
        }));
        // Stopping both nodes ends their redialing. Otherwise the connections counted below might
        // never settle.
        e->net->ref.stop();
        f->net->ref.stop();
        CO_ASSERT(co_await until([&] { return !e->net->ref.is_alive() && !f->net->ref.is_alive(); }));

        // A verdict that comes back after its peer has gone leaves nothing
        // behind: the peer, back without any proof, is no validator.
        // F redials after each refusal: wait until every connection it made
        // has closed (a close before identify is a disconnect without a connect).
        auto open_with = [&](const en::PeerId& p) {
            auto c = victim->log->of<Event::PeerConnected>();
            auto d = victim->log->of<Event::PeerDisconnected>();
            return std::count_if(c.begin(), c.end(), [&](const auto& x) { return x.peer == p; }) -
                   std::count_if(d.begin(), d.end(), [&](const auto& x) { return x.peer == p; });
        };
        CO_ASSERT(co_await until([&] { return open_with(peer_of(50)) <= 0 && open_with(peer_of(51)) <= 0; }));
        // The actor and the network task take their messages in order: once
        // a dump is answered, the verdict before it has been dealt with. A
        // connection of F's that the victim has not yet seen close takes the
        // verdict as for a connected peer (its close then drops the key):
        // send it again until F has gone from the swarm too.
        bool dropped = false;
        // The verdict sent here claims the key of validator 1, a true member of the set. Were it
        // kept for peer 51, that peer would be taken for a validator on its return, which the last
        // checks would show. With 20 ms between tries, the loop sleeps for about 4 seconds at
        // most.
        for (int tries = 0; tries < 200 && !dropped; ++tries) {
            (void)victim->net->ref.send(Net{Net::ValidatorProofVerificationResult{
                peer_of(51), en::ProofVerificationResult::Valid, key_bytes(consensus_key(1))}});
            // The content of the dump doesn't matter here. Its arrival shows that the verdict sent
            // before it has been handled, so the log can be read right away.
            CO_ASSERT(co_await dump_of(victim->net->ref));
            dropped = logged_for(NET, "Dropping verified proof of a peer no longer connected", peer_of(51)) >= 1;
            if (!dropped) co_await rt::sleep_for(20ms);
        }
        EXPECT_TRUE(dropped);
        std::optional<qn::NetworkIdentity::Validator> none;
        // The same seed as the second cheating node gives the same peer id, so to the victim this
        // is that peer coming back.
        auto back = co_await start_member(h, 51, std::move(none));
        CO_ASSERT(back->net);
        auto added_back = co_await add_peer(back->net->ref, victim->addr);
        CO_ASSERT(added_back);
        const auto f_id = keypair(51).public_key().to_peer_id();
        std::optional<qn::PeerInfo> row;
        // The peer enters the table some time after it was added, so the dump is repeated until
        // the entry is there, with up to 1000 sleeps of 10 ms.
        for (int tries = 0; tries < 1000 && !row; ++tries) {
            auto dump = co_await dump_of(victim->net->ref);
            if (dump)
                if (auto it = dump->peers.find(f_id); it != dump->peers.end()) row = it->second;
            if (!row) co_await rt::sleep_for(10ms);
        }
        // Without this check a peer that never came back would leave nothing to look at in the two
        // expectations that follow.
        CO_ASSERT(row);
        EXPECT_FALSE(row->peer_type.is_validator) << row->format_with_peer_id(f_id);
        EXPECT_FALSE(row->consensus_address);

        back->net->ref.stop();
        for (auto& m : v) m->net->ref.stop();
        // Waits until all five nodes are down before the body returns, so none of them is still
        // running when the runtime is destroyed.
        CO_ASSERT(co_await until([&] {
            return std::none_of(v.begin(), v.end(), [](const auto& m) { return m->net->ref.is_alive(); }) &&
                   !back->net->ref.is_alive();
        }));
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

}  // namespace
