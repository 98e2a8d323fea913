// The Sync actor with stand-ins: a scripted network port that records what
// it is asked and answers ids or refuses, a host serving a fixture chain
// (which can drop its replies), and a consensus stand-in that takes synced
// values, checks them against the chain and publishes its notices on the
// value-sync port. Also the per-message logic's buffer and truncation, and
// the ticker's period.

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tessaril/core_types/testing/test_context.hpp"
#include "tessaril/engine/sync/actor.hpp"

namespace {

namespace ct = qor_rarodadezuva_core_types;
namespace es = qor_rarodadezuva_engine::sync;
namespace ecm = qor_rarodadezuva_engine::consensus;
namespace eh = qor_rarodadezuva_engine::host;
namespace en = qor_rarodadezuva_engine::network;
namespace eu = qor_rarodadezuva_engine::util;
namespace vs = qor_rarodadezuva_sync;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;
namespace log = tessaril::log;
using Ctx = ct::testing::TestContext;
using M = es::Msg<Ctx>;
using Ev = es::SyncNetworkEvent<Ctx>;
using Host = eh::HostMsg<Ctx>;
using CMsg = ecm::Msg<Ctx>;
using PeerId = qor_rarodadezuva_peer::PeerId;
using namespace std::chrono_literals;

// One capturing subscriber for the whole process: the runtime's threads log too.
tessaril::log::CaptureSubscriber& capture() {
    // The static local gives one thread-safe construction on first use, and its shared_ptr keeps
    // the subscriber alive, so the returned reference stays valid until process exit. The filter
    // is dereferenced without a check, so its text must parse.
    static const std::shared_ptr<tessaril::log::CaptureSubscriber> c = [] {
        auto s = std::make_shared<tessaril::log::CaptureSubscriber>(
            *tessaril::log::Filter::parse("info,qor_rarodadezuva_engine=debug,qor_rarodadezuva_sync::handle=debug,"
                                          "qor_rarodadezuva_core_consensus::util::bounded_queue=trace"));
        (void)tessaril::log::set_global_subscriber(s);
        return s;
    }();
    return *c;
}
bool logged(std::string_view message) {
    for (const auto& r : capture().records())
        if (r.message == message) return true;
    return false;
}
// Returns the first match as a copy, so a test can go on reading its fields and spans after more
// lines arrive or the capture is cleared. The comparison is on the whole message, with any values
// already filled in.
std::optional<tessaril::log::CaptureSubscriber::Record> record(std::string_view message) {
    for (const auto& r : capture().records())
        if (r.message == message) return r;
    return std::nullopt;
}
std::string field(const tessaril::log::CaptureSubscriber::Record& r, std::string_view key) {
    for (const auto& f : r.fields)
        if (f.key == key) return f.value;
    return "<none>";
}

// Polls about once a millisecond until the condition holds. The condition runs before the deadline
// is looked at, so it is tried at least once even with a zero limit. Conditions that lock the
// network's mutex do so inside the lambda, so the caller must not already hold that lock.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Peers differ only in the last byte. ScriptedNetwork writes that same byte into its request log,
// so peer(2) shows up there as "2:...".
PeerId peer(std::uint8_t n) {
    const std::uint8_t bytes[] = {0x00, 0x02, 0x73, n};
    return *PeerId::from_bytes(tessaril::ByteView(bytes, sizeof bytes));
}

// The fixture chain.
tessaril::Bytes chain_bytes(std::uint64_t h) { return {static_cast<std::uint8_t>(h), 0x5A}; }
// A pure function of the height: height 3 gives value id 103 on each call. ConsensusStandIn
// rebuilds the certificate and compares it with the one received, so anything random or time-based
// here would make it reject good values.
ct::CommitCertificate<Ctx> chain_cert(std::uint64_t h) {
    ct::CommitCertificate<Ctx> c;
    c.height = h;
    c.round = ct::Round::some(0);
    c.value_id = ct::testing::TestValueId{h + 100};
    ct::CommitSignature<Ctx> s;
    s.address = ct::testing::TestAddress::of(1);
    s.signature.bytes[0] = static_cast<std::uint8_t>(h);
    c.commit_signatures.push_back(s);
    return c;
}
vs::RawDecidedValue<Ctx> chain_value(std::uint64_t h) { return {tessaril::proto::SharedBytes(chain_bytes(h)), chain_cert(h)}; }

// The network port: records, answers ids (or refuses), and can answer each
// request itself with the chain's values after a while.
struct ScriptedNetwork final : es::NetworkPort<Ctx> {
    // Guards the recorded calls, the subscriber and next_id, which runtime threads write while the
    // test thread reads. The two flags are atomics, so a test can flip them without the lock.
    std::mutex mutex;
    std::optional<en::Subscriber<Ctx>> subscriber;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> statuses;
    std::vector<std::string> requests;   // "peer:start..=end"
    std::vector<std::pair<std::string, vs::Response<Ctx>>> responses;
    std::atomic<bool> refuse{false};
    std::atomic<bool> serve{false};       // answer requests from the chain
    std::set<PeerId> silent;              // peers that never answer
    // Ids start at 1 and follow the order of accepted requests. The timeout test depends on this
    // when it answers id 1 by hand.
    std::uint64_t next_id = 1;
    // Left empty until Fixture has spawned the Sync actor, because it captures that actor's
    // reference.
    std::function<void(M)> to_actor;

    tessaril::Result<void, std::string> subscribe(en::Subscriber<Ctx> s) override {
        std::lock_guard lock(mutex);
        subscriber = std::move(s);
        return {};
    }
    tessaril::Result<void, std::string> broadcast_status(std::uint64_t tip, std::uint64_t min) override {
        std::lock_guard lock(mutex);
        statuses.emplace_back(tip, min);
        return {};
    }
    rt::Task<tessaril::Result<vs::OutboundRequestId, std::string>> outgoing_request(PeerId p, vs::Request<Ctx> r) override {
        std::function<void(M)> deliver;
        std::optional<vs::OutboundRequestId> id;
        {
            // The request is recorded before the refusal check, so a refused one still counts in
            // request_count(), but it uses up no id. The block ends the lock before the answer is
            // delivered, so no code reached through to_actor runs with the mutex held.
            std::lock_guard lock(mutex);
            requests.push_back(fmt::format("{}:{}", p.to_bytes().back(), vs::range_text(r.value_request.range)));
            if (refuse) co_return std::string("Failed to encode request message");
            id = vs::OutboundRequestId(next_id++);
            if (serve && !silent.contains(p)) deliver = to_actor;
        }
        // deliver is empty unless serving is on and the peer is not silent; a silent peer's
        // request therefore gets an id and no answer, which leaves it to the timeout. When there
        // is an answer, it is sent before the id is returned to the caller.
        if (deliver) {
            vs::ValueResponse<Ctx> resp{r.value_request.range.start, {}};
            // Both ends of the range are included: 1..=5 yields five values.
            for (auto h = r.value_request.range.start; h <= r.value_request.range.end; ++h) resp.values.push_back(chain_value(h));
            deliver(M{Ev(typename Ev::SyncResponse{*id, p, vs::Response<Ctx>{resp}})});
        }
        co_return *id;
    }
    tessaril::Result<void, std::string> outgoing_response(vs::InboundRequestId id, vs::Response<Ctx> r) override {
        std::lock_guard lock(mutex);
        responses.emplace_back(id.text(), std::move(r));
        return {};
    }
    std::size_t request_count() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
};

// A host serving the chain up to `tip`; drops its replies when told to.
struct ChainHost final : actor::Actor<Host> {
    std::uint64_t tip;
    // Shared with the fixture, because the actor itself is moved into the runtime and a test can
    // no longer reach its members.
    std::shared_ptr<std::atomic<bool>> drop;
    ChainHost(std::uint64_t t, std::shared_ptr<std::atomic<bool>> d) : tip(t), drop(std::move(d)) {}
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<Host>, Host m) override {
        if (auto* g = std::get_if<Host::GetHistoryMinHeight>(&m.msg)) (void)std::move(g->reply).send(std::uint64_t{1});
        if (auto* d = std::get_if<Host::GetDecidedValues>(&m.msg)) {
            // With the flag set, the reply is left unsent and is destroyed together with the
            // message, which is how the requester comes to see a host that gave no answer.
            if (!*drop) {
                std::vector<vs::RawDecidedValue<Ctx>> out;
                // Stops at the tip, so 10 to 14 with tip 12 gives 10, 11 and 12. A range wholly
                // above the tip still gets a reply, with an empty list.
                for (auto h = d->from; h <= d->to && h <= tip; ++h) out.push_back(chain_value(h));
                (void)std::move(d->reply).send(std::move(out));
            }
        }
        co_return tessaril::Result<void, actor::ActorError>{};
    }
};

// Consensus: takes a synced value for its height, checks it against the
// chain and answers as the consensus actor does.
struct ConsensusStandIn final : actor::Actor<CMsg> {
    eu::output_port::OutputPortRef<M> port;
    std::shared_ptr<std::atomic<std::uint64_t>> height;
    std::shared_ptr<std::atomic<int>> rejected;
    ConsensusStandIn(eu::output_port::OutputPortRef<M> p, std::shared_ptr<std::atomic<std::uint64_t>> h,
                     std::shared_ptr<std::atomic<int>> r)
        : port(std::move(p)), height(std::move(h)), rejected(std::move(r)) {}
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<CMsg>, CMsg m) override {
        if (auto* s = std::get_if<CMsg::ProcessSyncResponse>(&m.msg)) {
            const std::uint64_t h = s->response.certificate.height;
            // A value for another height is passed over without any notice on the port, so Sync
            // has to hand over heights in step with consensus.
            if (h == *height) {
                if (s->response.certificate == chain_cert(h) && s->response.value_bytes == chain_bytes(h)) {
                    port->send(M{M::Decided{h}});
                    *height = h + 1;
                    port->send(M{M::StartedHeight{h + 1, false}});
                } else {
                    // The height stays put on a rejection, so a later, correct value for the same
                    // height can still be decided.
                    ++*rejected;
                    port->send(M{M::InvalidValue{s->response.peer, h}});
                }
            }
        }
        co_return tessaril::Result<void, actor::ActorError>{};
    }
};

struct Fixture {
    rt::Runtime runtime{{.worker_threads = 2}};
    std::shared_ptr<ScriptedNetwork> network = std::make_shared<ScriptedNetwork>();
    std::shared_ptr<std::atomic<bool>> drop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> height = std::make_shared<std::atomic<std::uint64_t>>(1);
    std::shared_ptr<std::atomic<int>> rejected = std::make_shared<std::atomic<int>>(0);
    eu::output_port::OutputPortRef<M> sync_port = eu::output_port::make_port<M>(runtime.handle(), 16);
    actor::ActorRef<M> sync;
    actor::ActorRef<Host> host;
    actor::ActorRef<CMsg> consensus;
    // The same metrics object goes into the actor's arguments, so a test reads here what the actor
    // counted.
    vs::Metrics metrics = vs::Metrics::make(10s);

    // Tests pick the behaviour through these values: a zero interval selects eager mode, 50ms
    // makes the ticker fire during the test, and 200ms lets a request expire quickly. The tip
    // bounds what ChainHost serves, not what ScriptedNetwork answers with.
    explicit Fixture(rt::Duration interval = 10s, rt::Duration timeout = 10s, std::uint64_t host_tip = 12) {
        // Cleared before anything is spawned, so lines logged while the actor starts, such as the
        // chosen status mode, are kept for the test.
        capture().clear();
        // Host and consensus are spawned ahead of Sync because its arguments need their
        // references.
        auto h = runtime.block_on(actor::spawn(runtime.handle(), std::make_unique<ChainHost>(host_tip, drop)));
        host = (*h)->ref;
        auto c = runtime.block_on(actor::spawn(runtime.handle(), std::make_unique<ConsensusStandIn>(sync_port, height, rejected)));
        consensus = (*c)->ref;
        es::Sync<Ctx>::Args args;
        args.status_update_interval = interval;
        args.request_timeout = timeout;
        args.network = network;
        args.host = host;
        args.consensus = consensus;
        args.metrics = metrics;
        // A fixed seed makes the run's random choices repeatable. The state sits behind a
        // shared_ptr, so copies of the std::function advance one sequence, while another make_rng
        // call starts again from 7. The unsigned arithmetic wraps on overflow, which is well
        // defined.
        args.make_rng = [] {
            auto s = std::make_shared<std::uint64_t>(7);
            return tessaril::Result<std::function<std::uint64_t()>, std::string>(
                std::function<std::uint64_t()>([s] { return *s = *s * 6364136223846793005ULL + 1442695040888963407ULL; }));
        };
        // Counts 100 bytes a value in place of a real encoding, so five values measure 500 and an
        // empty response 0.
        args.response_size = [](const vs::Response<Ctx>& r) -> tessaril::Result<std::size_t, std::string> {
            return r.value_response.values.size() * 100;
        };
        auto s = runtime.block_on(actor::spawn(runtime.handle(), std::make_unique<es::Sync<Ctx>>(std::move(args))));
        sync = (*s)->ref;
        // Closes the loop: Sync forwards a value to consensus, and the Decided, StartedHeight or
        // InvalidValue that results comes back to Sync through this port.
        es::subscribe_to_consensus(*sync_port, sync);
        network->to_actor = [ref = sync](M m) { (void)ref.send(std::move(m)); };
    }
    void event(Ev e) { (void)sync.send(M{std::move(e)}); }
    // Consensus starts `h` and the Sync actor has taken it in.
    void start(std::uint64_t h) {
        // Notices travel through the port while event() sends straight to the actor, so the two
        // have no fixed order between them. Waiting for the log line lets a test send an event
        // that must find the height already set. Older records count too, so repeating a height
        // without a clear returns at once.
        sync_port->send(M{M::StartedHeight{h, false}});
        ASSERT_TRUE(eventually([&] {
            for (const auto& r : capture().records())
                if (r.message == "Consensus started new height" && field(r, "height") == std::to_string(h)) return true;
            return false;
        }));
    }
};

TEST(SyncActor, CatchesUpFromAPeerAhead) {
    Fixture f;
    f.network->serve = true;
    f.event(Ev(Ev::PeerConnected{peer(1)}));
    f.start(1);
    f.event(Ev(Ev::Status{peer(1), 30, 0}));
    // The height starts at 1 and grows by one for each accepted value, so 31 means that 1 to 30
    // were all decided.
    ASSERT_TRUE(eventually([&] { return *f.height == 31; })) << "at height " << *f.height;
    EXPECT_TRUE(logged("SYNC REQUIRED: Falling behind"));
    EXPECT_TRUE(logged("Using status update mode: Interval"));
    EXPECT_EQ(*f.rejected, 0);
    EXPECT_TRUE(eventually([&] { return logged("Sent value request to peer"); }));
    // The peer connection broadcast the status with the host's history minimum.
    std::lock_guard lock(f.network->mutex);
    ASSERT_FALSE(f.network->statuses.empty());
    // Tip 0 because consensus is only at height 1 and nothing is decided; 1 is ChainHost's history
    // minimum.
    EXPECT_EQ(f.network->statuses[0], (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
}

TEST(SyncActor, SilentPeerTimesOutAndItsRangeMovesOn) {
    Fixture f(10s, 200ms);
    f.network->serve = true;
    f.network->silent.insert(peer(1));
    f.sync_port->send(M{M::StartedHeight{1, false}});
    f.event(Ev(Ev::Status{peer(1), 5, 0}));
    // Peer 2 is announced only after the expiry, so the first request can go nowhere but to the
    // silent peer 1.
    ASSERT_TRUE(eventually([&] { return logged("Sync request timed out"); }));
    EXPECT_TRUE(logged("Timeout elapsed"));
    f.event(Ev(Ev::Status{peer(2), 5, 0}));
    ASSERT_TRUE(eventually([&] { return *f.height == 6; }));
    // A response crossing its expired timer is for an unknown request.
    f.event(Ev(Ev::SyncResponse{vs::OutboundRequestId(1), peer(1), std::nullopt}));
    EXPECT_TRUE(eventually([&] { return logged("Received response for unknown request"); }));
    // Exactly one: peer 1's single request for 1..=5 expired, and peer 2's was answered.
    EXPECT_EQ(f.metrics->value_request_timeouts.get(), 1u);
}

TEST(SyncActor, RefusedSendsAreLoggedAndRecordNothing) {
    Fixture f;
    f.network->refuse = true;
    f.sync_port->send(M{M::StartedHeight{1, false}});
    f.event(Ev(Ev::Status{peer(1), 5, 0}));
    // The port's line and the machine's come from two places, one after the
    // other: wait for both.
    ASSERT_TRUE(eventually([&] {
        // Accepts the line with its placeholder either unfilled or filled in.
        return (logged("Failed to send request to network layer: {}") ||
                record("Failed to send request to network layer: Failed to encode request message")) &&
               logged("Failed to send sync request to peer");
    }));
    EXPECT_EQ(f.network->request_count(), 1u);  // the round ends at the first refusal
}

TEST(SyncActor, ServesPeersAndAnswersEvenWhenTheHostDropsItsReply) {
    Fixture f;
    f.start(13);  // this node's tip: 12
    f.event(Ev(Ev::SyncRequest{vs::InboundRequestId(1), peer(4), vs::Request<Ctx>{{{10, 14}}}}));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(f.network->mutex);
        return f.network->responses.size() == 1;
    }));
    {
        // The block frees the mutex before the next eventually(), whose condition locks it again;
        // std::mutex is not recursive.
        std::lock_guard lock(f.network->mutex);
        const auto& r = f.network->responses[0].second.value_response;
        EXPECT_EQ(r.start_height, 10u);
        EXPECT_EQ(r.values.size(), 3u);  // clamped at the tip
    }
    EXPECT_TRUE(logged("Clamped request range to our tip height"));
    // The serving lines carry the actor's span and the request's.
    const auto served = record("Received request for values");
    ASSERT_TRUE(served);
    // (The span adaptor may enter "sync" twice when a continuation runs inline.)
    ASSERT_FALSE(served->spans.empty());
    EXPECT_EQ(served->spans.front(), "sync");
    EXPECT_EQ(served->spans.back(), "on_value_request");
    const auto host_line = record("Received 3 values from host");
    ASSERT_TRUE(host_line);
    ASSERT_FALSE(host_line->spans.empty());
    // The host's answer is logged outside the request's span, so on_value_request must not appear
    // among the names.
    for (const auto& name : host_line->spans) EXPECT_EQ(name, "sync");
    *f.drop = true;
    // This range ends at the tip, so clamping plays no part: the empty answer below comes from the
    // lost reply alone, and it still carries the requested start height.
    f.event(Ev(Ev::SyncRequest{vs::InboundRequestId(2), peer(4), vs::Request<Ctx>{{{10, 12}}}}));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(f.network->mutex);
        return f.network->responses.size() == 2;
    }));
    std::lock_guard lock(f.network->mutex);
    EXPECT_EQ(f.network->responses[1].first, "2");
    EXPECT_TRUE(f.network->responses[1].second.value_response.values.empty());
    EXPECT_EQ(f.network->responses[1].second.value_response.start_height, 10u);
}

TEST(SyncActor, EagerModeBroadcastsAfterEachDecision) {
    Fixture f(rt::Duration::zero());
    f.sync_port->send(M{M::StartedHeight{1, false}});
    f.sync_port->send(M{M::Decided{1}});
    f.sync_port->send(M{M::Decided{2}});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(f.network->mutex);
        return f.network->statuses.size() == 2;
    }));
    EXPECT_TRUE(logged("Using status update mode: Eager"));
    std::lock_guard lock(f.network->mutex);
    // Also shows that StartedHeight adds no broadcast of its own: an extra status at the front
    // would put tip 1 at this index.
    EXPECT_EQ(f.network->statuses[1].first, 2u);
}

TEST(SyncActor, IntervalModeTicks) {
    Fixture f(50ms);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(f.network->mutex);
        // At least two shows that the ticker repeats. An exact count could be missed, as ticks go
        // on between polls.
        return f.network->statuses.size() >= 2;
    }));
    EXPECT_TRUE(logged("Initial ticker interval adjustment (provided factor)"));
}

TEST(SyncActor, SubscribesThroughTheNetworkPort) {
    Fixture f;
    std::optional<en::Subscriber<Ctx>> sub;
    {
        std::lock_guard lock(f.network->mutex);
        // Copied out so the lock is free when events are sent: PeerConnected makes the actor call
        // broadcast_status, which takes the same mutex.
        sub = f.network->subscriber;
    }
    ASSERT_TRUE(sub);
    // The events of the moment, then the port's.
    sub->send(en::NetworkEvent<Ctx>{en::NetworkEvent<Ctx>::PeerConnected{peer(5)}});
    auto port = eu::output_port::make_port<en::NetworkEvent<Ctx>>(f.runtime.handle(), 128);
    sub->subscribe_to_port(*port);
    port->send(en::NetworkEvent<Ctx>{en::NetworkEvent<Ctx>::PeerDisconnected{peer(5)}});
    ASSERT_TRUE(eventually([&] { return logged("Disconnected from peer"); }));
    // Needs no wait of its own: the connect event was sent first, and the disconnect line has
    // already been seen.
    EXPECT_TRUE(logged("Peer connected, broadcasting status"));
    EXPECT_FALSE(logged("Removed disconnected peer"));  // it never sent a status
}

TEST(SyncTicker, AdjustedPeriods) {
    using eu::ticker::adjusted_interval;
    EXPECT_EQ(adjusted_interval(10s, -0.01), 9900ms);
    EXPECT_EQ(adjusted_interval(10s, 0.01), 10100ms);
    // 0.99 rounds to 1, so a tiny interval does not shrink to zero.
    EXPECT_EQ(adjusted_interval(1ns, -0.01), 1ns);
    EXPECT_EQ(adjusted_interval(3ns, 0.5), 5ns);  // 4.5 rounds away from zero
    // The two ends of the random range map to exactly minus and plus one percent.
    EXPECT_EQ(eu::ticker::adjustment_factor(0), -0.01);
    EXPECT_EQ(eu::ticker::adjustment_factor(UINT64_MAX), 0.01);
}

// --- the per-message logic with a synchronous Io ------------------------------

struct RecordingIo final : es::Io<Ctx> {
    std::vector<std::uint64_t> to_consensus;
    bool consensus_gone = false;
    // Fails on each call, so a status broadcast stops before it reaches broadcast_status.
    rt::Task<tessaril::Result<std::uint64_t, std::string>> get_history_min_height() override { co_return std::string("host gone"); }
    tessaril::Result<void, std::string> broadcast_status(std::uint64_t, std::uint64_t) override { return {}; }
    rt::Task<tessaril::Result<vs::OutboundRequestId, std::string>> send_request(PeerId, vs::Request<Ctx>) override {
        co_return vs::OutboundRequestId(next++);
    }
    tessaril::Result<void, std::string> send_response(vs::InboundRequestId, vs::Response<Ctx>) override { return {}; }
    tessaril::Result<void, std::string> get_decided_values(vs::InboundRequestId, vs::HeightRange<Ctx>) override { return {}; }
    tessaril::Result<void, std::string> process_sync_response(ct::ValueResponse<Ctx> v) override {
        if (consensus_gone) return std::string("actor stopped");
        to_consensus.push_back(v.certificate.height);
        return {};
    }
    // Timers do nothing here, so no request expires during the machine tests.
    void start_timer(const es::Timeout&, rt::Duration) override {}
    void cancel_timer(const es::Timeout&) override {}
    std::optional<es::Timeout> intercept_timer_msg(eu::timers::TimeoutElapsed<es::Timeout>) override { return std::nullopt; }
    std::uint64_t next = 1;
};

// Drives the machine without an actor or mailbox. Member order matters: machine is initialised
// last because args() captures this and the machine is given io. Since the size callback captures
// this, the fixture must stay where it was built.
struct MachineFixture {
    rt::Runtime runtime{{.worker_threads = 1}};
    RecordingIo io;
    std::size_t unit = 100;  // bytes of each one-value response
    es::Machine<Ctx> machine{args(), io};
    es::Machine<Ctx>::Args args() {
        es::Machine<Ctx>::Args a;
        a.rng = [] { return std::uint64_t{12345}; };
        // Reads unit at call time, so a test can change it after the machine exists. A first value
        // without bytes gives an error, which stands in for a response that cannot be measured.
        a.response_size = [this](const vs::Response<Ctx>& r) -> tessaril::Result<std::size_t, std::string> {
            if (!r.value_response.values.empty() && r.value_response.values[0].value_bytes.size() == 0)
                return std::string("no bytes");
            return unit;
        };
        return a;
    }
    void run(M m) {
        // Returns once the message is fully handled, so machine tests check results without
        // polling. The outer result is the task's, the inner one the handler's.
        auto r = runtime.block_on(machine.handle(std::move(m)));
        ASSERT_TRUE(r);
        ASSERT_TRUE(*r);
    }
    // Peer 1 (tip 50) asked for 10..=14 under id 1 while consensus is at 10.
    void ask() {
        // With consensus at 10 and the peer at 50, five requests of five heights go out. Id 1
        // covers 10..=14, id 2 covers 15..=19, and id 4 starts at 10 + 3 * 5 = 25; later tests use
        // these numbers.
        run(M{M::StartedHeight{10, false}});
        run(M{Ev(Ev::Status{peer(1), 50, 0})});
    }
    // The heights are given apart from the id, so a test can answer with fewer values than were
    // asked for.
    void answer(std::uint64_t id, std::uint64_t start, std::vector<std::uint64_t> heights) {
        vs::ValueResponse<Ctx> r{start, {}};
        for (auto h : heights) r.values.push_back(chain_value(h));
        run(M{Ev(Ev::SyncResponse{vs::OutboundRequestId(id), peer(1), vs::Response<Ctx>{r}})});
    }
};

TEST(SyncMachine, ValuesGoToConsensusOrWaitOrAreIgnored) {
    capture().clear();
    MachineFixture f;
    f.ask();
    ASSERT_EQ(f.machine.inflight().size(), 5u);
    f.answer(1, 10, {10, 11, 12, 13, 14});
    // Only 10 matches the consensus height; 11 to 14 lie ahead of it and wait in the buffer.
    EXPECT_EQ(f.io.to_consensus, (std::vector<std::uint64_t>{10}));
    EXPECT_EQ(f.machine.buffer().len(), 4u);
    EXPECT_EQ(f.machine.metrics()->sync_queue_heights.get(), 4);
    // Consensus moves to 12: 11 is dropped, 12 released.
    f.run(M{M::StartedHeight{12, false}});
    EXPECT_EQ(f.io.to_consensus, (std::vector<std::uint64_t>{10, 12}));
    // 13 and 14 remain.
    EXPECT_EQ(f.machine.buffer().len(), 2u);
    EXPECT_EQ(f.machine.metrics()->sync_queue_size.get(), 2);
    // A restart empties the buffer before the core runs: nothing released.
    f.run(M{M::StartedHeight{13, true}});
    // 13 was buffered and matches the new height, yet it is not sent, because the restart has
    // already discarded it.
    EXPECT_EQ(f.io.to_consensus, (std::vector<std::uint64_t>{10, 12}));
    EXPECT_EQ(f.machine.buffer().size(), 0u);
    EXPECT_EQ(f.machine.metrics()->sync_queue_heights.get(), 0);
}

TEST(SyncMachine, IgnoredValuesBelowConsensus) {
    capture().clear();
    MachineFixture f;
    f.ask();
    f.run(M{M::StartedHeight{12, false}});  // 10..=14 stays pending: it ends above the tip
    f.answer(1, 10, {10, 11, 12, 13, 14});
    // 10 and 11 are below the consensus height, 12 matches it, and 13 and 14 are buffered.
    EXPECT_EQ(f.io.to_consensus, (std::vector<std::uint64_t>{12}));
    const auto r = record("Ignored {} values for already decided heights");
    ASSERT_FALSE(r);  // the count fills the message
    const auto ignored = record("Ignored 2 values for already decided heights");
    ASSERT_TRUE(ignored);
    EXPECT_EQ(field(*ignored, "ignored"), "10, 11");
    ASSERT_TRUE(record("Buffered 2 values for heights ahead of consensus"));
    EXPECT_EQ(f.machine.metrics()->sync_queue_heights.get(), 2);
    // A response for a request that is no longer pending is dropped by the core.
    f.run(M{M::StartedHeight{40, false}});
    // Request 4 covered 25..=29, which lies wholly below height 40, so it was no longer pending
    // when this answer came.
    f.answer(4, 25, {25});
    EXPECT_TRUE(logged("Received response for unknown request ID"));
}

TEST(SyncMachine, InvalidValuePurgesOnlyItsOwnRequest) {
    capture().clear();
    MachineFixture f;
    f.ask();
    // All five values are ahead of height 10, so none goes to consensus.
    f.answer(2, 15, {15, 16, 17, 18, 19});
    EXPECT_EQ(f.machine.buffer().size(), 5u);
    // Another peer names height 16: nothing of peer 1 is purged.
    f.run(M{M::InvalidValue{peer(2), 16}});
    EXPECT_EQ(f.machine.buffer().size(), 5u);
    // Peer 1's own value at 16 rejected: all of that request's values go.
    f.run(M{M::ValueProcessingError{peer(1), 16}});
    // ValueProcessingError purges just as InvalidValue does: one bad height, 16, takes 15 to 19
    // with it.
    EXPECT_EQ(f.machine.buffer().size(), 0u);
    const auto r = record("Removed buffered values from invalidated request");
    ASSERT_TRUE(r);
    // record() returns the first match, so a purge line written for peer 2's notice would turn up
    // here instead.
    EXPECT_EQ(field(*r, "removed"), "5");
    EXPECT_EQ(f.machine.metrics()->sync_queue_size.get(), 0);
}

TEST(SyncMachine, UndeliverableValueIsLoggedAndTheRestGoOn) {
    capture().clear();
    MachineFixture f;
    f.ask();
    f.io.consensus_gone = true;
    f.answer(1, 10, {10, 11});
    EXPECT_TRUE(logged("Failed to forward value response to consensus: {}") ||
                record("Failed to forward value response to consensus: actor stopped"));
    // The failed value 10 is not put back in the buffer; the one left is 11, which was ahead of
    // consensus.
    EXPECT_EQ(f.machine.buffer().size(), 1u);
}

TEST(SyncMachine, BroadcastFailsWhenTheHostCannotAnswer) {
    capture().clear();
    MachineFixture f;
    // run() still asserts success here: the failed effect is logged and not returned as an error.
    f.run(M{M::Tick{}});
    EXPECT_TRUE(record("Error when processing effect: Failed to get earliest history height: host gone"));
}

TEST(SyncMachine, TruncationToTheResponseLimit) {
    MachineFixture f;
    struct Case {
        const char* name;
        std::size_t unit;
        std::uint64_t max;
        std::size_t values;
        std::size_t kept;
    };
    // Sizes add up value by value, and a total equal to the limit still fits: 6 + 6 MiB passes 10
    // so one is kept, while five times 2 MiB is exactly 10 and all stay.
    const Case cases[] = {
        {"one value above the limit", 11 << 20, 10 << 20, 1, 0},
        {"two of 6 MiB: the first", 6 << 20, 10 << 20, 2, 1},
        {"exactly the limit: all", 2 << 20, 10 << 20, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.unit = c.unit;
        std::vector<vs::RawDecidedValue<Ctx>> vals;
        for (std::size_t i = 0; i < c.values; ++i) vals.push_back(chain_value(10 + i));
        EXPECT_EQ(f.machine.truncate_values_to_size_limit(vals, c.max).size(), c.kept);
    }
    std::vector<vs::RawDecidedValue<Ctx>> vals{chain_value(10), chain_value(11)};
    vals[1].value_bytes = tessaril::proto::SharedBytes();
    f.unit = 1;
    // There is room for both values at one byte each, so the cut comes from the second value's
    // size error: truncation stops there and keeps what came before.
    EXPECT_EQ(f.machine.truncate_values_to_size_limit(vals, 100).size(), 1u);
}

}  // namespace
