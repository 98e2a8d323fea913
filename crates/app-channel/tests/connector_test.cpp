// The connector between a scripted engine side (HostMsgs with reply ports)
// and a scripted application side (the AppMsg channel): what reaches each
// side, what it logs, and that a failed request never stops it.

#include "tessaril/app_channel/connector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tessaril/consensus_bft/app.hpp"
#include "tessaril/consensus_bft/context.hpp"

namespace {

using namespace std::chrono_literals;
namespace ac = qor_rarodadezuva_app_channel;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;
namespace cc = qor_rarodadezuva_core_consensus;
namespace ct = qor_rarodadezuva_core_types;
using Ctx = tessaril_bft::TessarilContext;
using Host = qor_rarodadezuva_engine::host::HostMsg<Ctx>;
using App = ac::msgs::AppMsg<Ctx>;
using Next = qor_rarodadezuva_engine::host::Next<Ctx>;
using tessaril_bft::Height;
using tessaril_bft::Round;
using ProposedValue = cc::ProposedValue<Ctx>;

// Installs the capturing subscriber on the first call and returns the same one afterwards, so
// records pile up across the tests of one process. A test therefore notes records().size() first
// and looks only at what follows.
tessaril::log::CaptureSubscriber& capture() {
    static const std::shared_ptr<tessaril::log::CaptureSubscriber> c = [] {
        auto s = std::make_shared<tessaril::log::CaptureSubscriber>();
        (void)tessaril::log::set_global_subscriber(s);
        return s;
    }();
    return *c;
}
// Renders the connector's records from index `from` on as "LEVEL message". `from` counts records
// of every target, so it must come from capture().records().size(), not from the size of an
// earlier lines() result.
std::vector<std::string> lines(std::size_t from) {
    std::vector<std::string> out;
    const auto records = capture().records();
    for (std::size_t i = from; i < records.size(); ++i)
        if (records[i].target == ac::connector::TARGET)
            out.push_back(std::string(tessaril::log::level_name(records[i].level)) + " " + records[i].message);
    return out;
}

// Polls about once a millisecond until `done` returns true, or gives false once `limit` has
// passed. `done` runs at least once, even with a zero limit, and is not called again after it
// succeeds, so it may have side effects such as taking a message off a channel.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The fixed seed yields the same key on each call, so the validator is the same in every test that
// needs height parameters.
tessaril_bft::validator_set::ValidatorSet one_validator() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    const auto key = qor_rarodadezuva_signing_ed25519::PrivateKey::from_seed(seed).public_key();
    return *tessaril_bft::app::ordered_vset({{tessaril_bft::Address::from_public_key(key), key, 1, {}}});
}

qor_rarodadezuva_peer::PeerId peer() {
    tessaril::Bytes b{0x12, 0x20};
    // Keeps the two leading bytes and appends 32 ones, 34 bytes in all; 0x20 is 32, the length of
    // what follows.
    b.resize(34, 1);
    return *qor_rarodadezuva_peer::PeerId::from_bytes(b);
}
// A closing stream message without a proposal part. The connector relays parts unread, so this one
// serves whether the scripted application answers with a value or with nothing.
qor_rarodadezuva_engine::streaming::StreamMessage<tessaril_bft::ProposalPart> fin() {
    return {qor_rarodadezuva_engine::streaming::StreamId{}, 0,
            qor_rarodadezuva_engine::streaming::StreamContent<tessaril_bft::ProposalPart>::fin()};
}

// The height is what a test recognises the value by when it comes back.
ProposedValue proposed(std::uint64_t h) {
    return ProposedValue{Height(h), Round::some(0), Round::nil(), {}, {}, ct::Validity::Valid};
}

// Runs a real connector on two worker threads while the test thread plays both the engine, through
// `host`, and the application, through `app`. `app` is optional so that a test can reset it and
// thereby close the application channel.
struct Fixture {
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
    std::optional<rt::mpsc::Receiver<App>> app;
    actor::ActorRef<Host> host;

    Fixture() {
        (void)capture();
        // The sending end moves into the connector, leaving the fixture with the receiving end
        // alone.
        auto [tx, rx] = rt::mpsc::channel<App>(ac::msgs::APP_MSGS_CAPACITY);
        app.emplace(std::move(rx));
        auto spawned = runtime.block_on(ac::connector::Connector<Ctx>::spawn(runtime.handle(), std::move(tx)));
        host = std::move(spawned).value()->ref;
    }
    // Runs before the members are destroyed, so the runtime is shut down while `app` and `host`
    // still exist.
    ~Fixture() { runtime.shutdown(); }

    /// The next message the application side receives.
    std::optional<App> next_app(std::chrono::milliseconds limit = 5s) {
        std::optional<App> got;
        // Stops at the first message, leaving later ones queued. An empty result means that
        // nothing came within `limit`, which a test can also use to show that a request is being
        // held back.
        eventually(
            [&] {
                if (auto m = app->try_recv()) got.emplace(std::move(*m));
                return got.has_value();
            },
            limit);
        return got;
    }
    // Tells three outcomes apart: an empty optional is a timeout, a Result with a value is an
    // answer, and a Result with an error is a port dropped unanswered.
    template <class R>
    static std::optional<tessaril::Result<R, rt::RecvError>> wait(rt::oneshot::Receiver<R>& rx) {
        std::optional<tessaril::Result<R, rt::RecvError>> out;
        eventually([&] {
            auto r = rx.try_recv();
            // An error other than Closed means no answer yet, so polling goes on.
            if (r || r.error().kind == rt::RecvError::Kind::Closed) out.emplace(std::move(r));
            return out.has_value();
        });
        return out;
    }
};

TEST(Connector, RelaysInlineAnswersBothWays) {
    Fixture f;
    using R = std::pair<Height, qor_rarodadezuva_engine::host::HeightParams<Ctx>>;
    auto [tx, rx] = rt::oneshot::channel<R>();
    ASSERT_TRUE(f.host.send(Host{Host::ConsensusReady{std::move(tx)}}));
    auto m = f.next_app();
    ASSERT_TRUE(m);
    auto& ready = std::get<App::ConsensusReady>(m->msg);
    ASSERT_TRUE(std::move(ready.reply).send(R{Height(5), {one_validator(), {}, std::nullopt}}));
    auto got = Fixture::wait(rx);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->first, Height(5));

    // GetDecidedValues carries its range unchanged.
    using D = std::vector<qor_rarodadezuva_sync::RawDecidedValue<Ctx>>;
    auto [dtx, drx] = rt::oneshot::channel<D>();
    ASSERT_TRUE(f.host.send(Host{Host::GetDecidedValues{Height(3), Height(9), std::move(dtx)}}));
    auto dm = f.next_app();
    auto& values = std::get<App::GetDecidedValues>(dm->msg);
    // The engine's from and to, 3 and 9, arrive as start and end of one HeightRange.
    EXPECT_EQ(values.range.start, Height(3));
    EXPECT_EQ(values.range.end, Height(9));
    ASSERT_TRUE(std::move(values.reply).send(D{}));
    EXPECT_TRUE(Fixture::wait(drx)->has_value());
}

TEST(Connector, EmptyPartAnswerDropsTheEnginePortSilentlyEmptySyncedAnswerIsRelayed) {
    Fixture f;
    const auto from = capture().records().size();
    auto [ptx, prx] = rt::oneshot::channel<ProposedValue>();
    ASSERT_TRUE(f.host.send(Host{Host::ReceivedProposalPart{peer(), fin(), std::move(ptx)}}));
    auto pm = f.next_app();
    // The engine's port for a part takes a plain ProposedValue, so an empty answer cannot be
    // passed on and closes the port instead. The port for a synced value takes an optional, so
    // there the same empty answer is delivered.
    ASSERT_TRUE(std::move(std::get<App::ReceivedProposalPart>(pm->msg).reply).send(std::nullopt));
    auto part = Fixture::wait(prx);
    ASSERT_TRUE(part);
    EXPECT_FALSE(*part) << "dropped without an answer";

    using S = std::optional<ProposedValue>;
    auto [stx, srx] = rt::oneshot::channel<S>();
    ASSERT_TRUE(f.host.send(Host{Host::ProcessSyncedValue{Height(2), Round::some(0), {}, {}, std::move(stx)}}));
    auto sm = f.next_app();
    ASSERT_TRUE(std::move(std::get<App::ProcessSyncedValue>(sm->msg).reply).send(std::nullopt));
    auto synced = Fixture::wait(srx);
    ASSERT_TRUE(synced && *synced) << "an empty answer reaches the engine";
    EXPECT_FALSE(**synced);

    // A part that completes a proposal is relayed.
    auto [vtx, vrx] = rt::oneshot::channel<ProposedValue>();
    ASSERT_TRUE(f.host.send(Host{Host::ReceivedProposalPart{peer(), fin(), std::move(vtx)}}));
    auto vm = f.next_app();
    ASSERT_TRUE(std::move(std::get<App::ReceivedProposalPart>(vm->msg).reply).send(proposed(4)));
    auto value = Fixture::wait(vrx);
    ASSERT_TRUE(value && *value);
    EXPECT_EQ((*value)->height, Height(4));
    // Inline requests run one after another, so the first two had finished before the third was
    // answered, and a log line from either would be here by now.
    EXPECT_TRUE(lines(from).empty());
}

TEST(Connector, FailedRequestsAreLoggedAndTheConnectorGoesOn) {
    Fixture f;
    auto from = capture().records().size();
    // The application drops its reply: the engine's port goes unanswered.
    auto [htx, hrx] = rt::oneshot::channel<Height>();
    ASSERT_TRUE(f.host.send(Host{Host::GetHistoryMinHeight{std::move(htx)}}));
    { auto dropped = f.next_app(); }
    auto h = Fixture::wait(hrx);
    ASSERT_TRUE(h);
    EXPECT_FALSE(*h);
    // The engine's port closes as the request unwinds, before handle() writes its log line, so the
    // line has to be waited for.
    ASSERT_TRUE(eventually([&] { return !lines(from).empty(); }));
    EXPECT_EQ(lines(from), std::vector<std::string>{"ERROR Error processing message: application dropped the reply"});

    // The application loop has ended: every request is logged, none stops it.
    f.app.reset();
    from = capture().records().size();
    for (int i = 0; i < 3; ++i) {
        auto [tx, rx] = rt::oneshot::channel<Height>();
        ASSERT_TRUE(f.host.send(Host{Host::GetHistoryMinHeight{std::move(tx)}}));
        EXPECT_FALSE(*Fixture::wait(rx));
    }
    // Has no reply port, so its log line is the one visible sign that it failed.
    ASSERT_TRUE(f.host.send(Host{Host::RestreamProposal{Height(1), Round::some(0), Round::nil(), {}, {}}}));
    auto [ftx, frx] = rt::oneshot::channel<Next>();
    // Fails while being queued, before a detached task exists, so it logs the general message and
    // not the "Finalized: ..." one.
    ASSERT_TRUE(f.host.send(Host{Host::Finalized{{}, {}, {}, std::move(ftx)}}));
    EXPECT_FALSE(*Fixture::wait(frx));
    // Three GetHistoryMinHeight, one RestreamProposal and one Finalized make five lines.
    ASSERT_TRUE(eventually([&] { return lines(from).size() == 5; }));
    EXPECT_EQ(lines(from), std::vector<std::string>(5, "ERROR Error processing message: application channel closed"));
    EXPECT_TRUE(f.host.is_alive());
}

TEST(Connector, DecidedAndFinalizedAnswerFromTasksOfTheirOwn) {
    Fixture f;
    const auto from = capture().records().size();
    auto [ftx, frx] = rt::oneshot::channel<Next>();
    ASSERT_TRUE(f.host.send(Host{Host::Finalized{{}, {}, {}, std::move(ftx)}}));
    // `fm` keeps the reply port alive, which leaves the Finalized pending while the next request
    // goes through.
    auto fm = f.next_app();
    ASSERT_TRUE(fm);
    // Held by the application: the connector still relays the next request.
    auto [htx, hrx] = rt::oneshot::channel<Height>();
    ASSERT_TRUE(f.host.send(Host{Host::GetHistoryMinHeight{std::move(htx)}}));
    auto hm = f.next_app();
    ASSERT_TRUE(hm);
    ASSERT_TRUE(std::move(std::get<App::GetHistoryMinHeight>(hm->msg).reply).send(Height(1)));
    EXPECT_TRUE(*Fixture::wait(hrx));

    // The engine gives up on its Finalized before the answer comes.
    { auto gone = std::move(frx); }
    Next next{Next::Start{Height(2), {one_validator(), {}, std::nullopt}}};
    // Succeeds although the engine has gone: the detached task still holds the receiving end, and
    // the failure shows when that task tries to pass the answer on.
    ASSERT_TRUE(std::move(std::get<App::Finalized>(fm->msg).reply).send(std::move(next)));
    // Waiting here fixes the order of the two expected lines, since each is written by a detached
    // task of its own.
    ASSERT_TRUE(eventually([&] { return !lines(from).empty(); }));

    auto [dtx, drx] = rt::oneshot::channel<std::monostate>();
    ASSERT_TRUE(f.host.send(Host{Host::Decided{{}, {}, std::move(dtx)}}));
    auto dm = f.next_app();
    { auto gone = std::move(drx); }
    ASSERT_TRUE(std::move(std::get<App::Decided>(dm->msg).reply).send(std::monostate{}));
    ASSERT_TRUE(eventually([&] { return lines(from).size() == 2; }));
    EXPECT_EQ(lines(from),
              (std::vector<std::string>{
                  "ERROR Finalized: connector failed to send StartHeight: engine no longer waits for the reply",
                  "ERROR Decided: connector failed to send ack: engine no longer waits for the reply"}));

    // An answered Finalized reaches the engine.
    auto [ntx, nrx] = rt::oneshot::channel<Next>();
    ASSERT_TRUE(f.host.send(Host{Host::Finalized{{}, {}, {}, std::move(ntx)}}));
    auto nm = f.next_app();
    Next restart{Next::Restart{Height(7), {one_validator(), {}, std::nullopt}}};
    ASSERT_TRUE(std::move(std::get<App::Finalized>(nm->msg).reply).send(std::move(restart)));
    auto got = Fixture::wait(nrx);
    ASSERT_TRUE(got && *got);
    // std::get throws on another alternative, so this also checks that Restart did not arrive as
    // Start.
    EXPECT_EQ(std::get<Next::Restart>((*got)->next).height, Height(7));
}

TEST(Connector, ALongGetValueHoldsTheNextRequest) {
    Fixture f;
    using V = cc::LocallyProposedValue<Ctx>;
    auto [vtx, vrx] = rt::oneshot::channel<V>();
    ASSERT_TRUE(f.host.send(Host{Host::GetValue{Height(1), Round::some(0), 3s, std::move(vtx)}}));
    using R = std::vector<ProposedValue>;
    auto [rtx, rrx] = rt::oneshot::channel<R>();
    // Accepted at once into the actor's mailbox, although the connector is still busy with
    // GetValue.
    ASSERT_TRUE(f.host.send(Host{Host::StartedRound{Height(1), Round::some(1), {}, cc::Role::None, std::move(rtx)}}));
    auto gm = f.next_app();
    ASSERT_TRUE(gm);
    ASSERT_TRUE(std::holds_alternative<App::GetValue>(gm->msg));
    // The 3s timeout is merely passed along to the application; what holds StartedRound back is
    // the connector awaiting the GetValue answer.
    EXPECT_FALSE(f.next_app(100ms)) << "StartedRound waits for the value";
    ASSERT_TRUE(std::move(std::get<App::GetValue>(gm->msg).reply).send(V{Height(1), Round::some(0), {}}));
    // Left unanswered on purpose of the check: `sm` is destroyed before `f`, so its reply port
    // closes before the runtime shuts down.
    auto sm = f.next_app();
    ASSERT_TRUE(sm);
    EXPECT_EQ(std::get<App::StartedRound>(sm->msg).round, Round::some(1));
    EXPECT_TRUE(*Fixture::wait(vrx));
}

}  // namespace
