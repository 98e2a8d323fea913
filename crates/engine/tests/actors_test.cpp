// Host requests (the four ways of asking, answered, dropped and never
// answered), the event bus, and the node supervisor.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "samples.hpp"
#include "tessaril/engine/events.hpp"
#include "tessaril/engine/host.hpp"
#include "tessaril/engine/node.hpp"

namespace {

using namespace engine_test;
namespace eh = qor_rarodadezuva_engine::host;
namespace ev = qor_rarodadezuva_engine::events;
namespace en = qor_rarodadezuva_engine::node;
namespace cc = qor_rarodadezuva_core_consensus;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;
using Host = eh::HostMsg<Ctx>;
using namespace std::chrono_literals;

// Polls every millisecond, since the actors under test run on the runtime's threads. The condition
// is tested before the clock, so it is tried at least once, and one that already holds succeeds
// whatever the limit.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Tests switch this between requests to pick the fate of a reply port: Answer sends on it, Drop
// destroys it unsent, Keep holds it open so that the asker sees neither an answer nor a closed
// channel.
enum class Mode { Answer, Drop, Keep };

// A host that answers, drops or keeps every request's reply port.
struct FakeHost final : actor::Actor<Host> {
    // Both values are shared with the test because the actor itself is moved into the runtime at
    // spawn. The test steers it through `mode` and watches it through `seen`.
    FakeHost(std::shared_ptr<std::atomic<Mode>> mode, std::shared_ptr<std::atomic<int>> seen)
        : mode(std::move(mode)), seen(std::move(seen)) {}
    // Returns an engaged result for every message, so the counting and replying happen here and
    // the coroutine `handle` below has nothing to do. The message comes by reference, which lets
    // Keep move it out whole.
    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<Host>&, Host& m) override {
        ++*seen;
        // Read once, so a switch made by the test thread in the middle cannot give one message two
        // treatments.
        const Mode now = *mode;
        if (now == Mode::Keep) {
            // The port moves along inside the message and stays open for as long as this vector
            // holds it.
            kept.push_back(std::move(m));
        } else if (now == Mode::Answer) {
            // Request types without a branch here, such as RestreamProposal, get no reply even in
            // Answer mode.
            std::visit(
                [](auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, Host::StartedRound>) {
                        (void)std::move(v.reply).send({std::get<2>(value_entry(v.height.as_u64(), 0).entry)});
                    } else if constexpr (std::is_same_v<V, Host::GetValue>) {
                        (void)std::move(v.reply).send(cc::LocallyProposedValue<Ctx>{
                            v.height, v.round, Value{vid(1), SharedBytes(Bytes{'{', '}'})}});
                    } else if constexpr (std::is_same_v<V, Host::ProcessSyncedValue>) {
                        // The round alone selects the reply, so a test can reach both outcomes
                        // without changing the mode: round 0 yields a value, round 1 or higher an
                        // empty optional.
                        if (v.round == Round::some(0))
                            (void)std::move(v.reply).send(std::get<2>(value_entry(v.height.as_u64(), 0).entry));
                        else
                            (void)std::move(v.reply).send(std::nullopt);
                    }
                },
                m.msg);
        }  // Drop: the port dies with the message
        // Success in every mode: a dropped port is a matter for the asker and does not count as a
        // failure of the host.
        return tessaril::Result<void, actor::ActorError>{};
    }
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<Host>, Host) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }
    std::shared_ptr<std::atomic<Mode>> mode;
    std::shared_ptr<std::atomic<int>> seen;
    std::vector<Host> kept;
};

// Stands in for the consensus actor: counts what reaches it.
struct Proposed {
    cc::LocallyProposedValue<Ctx> value;
};
struct Consumer final : actor::Actor<Proposed> {
    explicit Consumer(std::shared_ptr<std::atomic<int>> got) : got(std::move(got)) {}
    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<Proposed>&, Proposed&) override {
        // The count is all the tests look at; the forwarded value itself is not checked.
        ++*got;
        return tessaril::Result<void, actor::ActorError>{};
    }
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<Proposed>, Proposed) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }
    std::shared_ptr<std::atomic<int>> got;
};

// Runs a FakeHost and a Consumer on a real runtime. `runtime` is declared first and is therefore
// destroyed last, after the actor refs and the shared counters.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The capture outlives a single test, and one test below compares the complete list of
        // host lines, so earlier lines must be gone.
        log_capture().clear();
        // Two results are nested here: `.value()` opens the one from block_on, and the arrow opens
        // the one from the spawn to reach the ref.
        host = std::move(runtime.block_on(actor::spawn(runtime.handle(), std::make_unique<FakeHost>(mode, seen)))).value()->ref;
        consumer =
            std::move(runtime.block_on(actor::spawn(runtime.handle(), std::make_unique<Consumer>(got)))).value()->ref;
    }
    void TearDown() override {
        host.stop();
        consumer.stop();
    }
    rt::Runtime runtime{rt::RuntimeOptions{2, 2}};
    std::shared_ptr<std::atomic<Mode>> mode = std::make_shared<std::atomic<Mode>>(Mode::Answer);
    std::shared_ptr<std::atomic<int>> seen = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> got = std::make_shared<std::atomic<int>>(0);
    actor::ActorRef<Host> host;
    actor::ActorRef<Proposed> consumer;
};

// Asks the host with StartedRound, built around the port that `call` supplies. The inner result
// holds either the proposed values or the messaging error.
rt::Task<tessaril::Result<std::vector<cc::ProposedValue<Ctx>>, actor::MessagingError>> started_round(
    actor::ActorRef<Host> host) {
    co_return co_await actor::call<std::vector<cc::ProposedValue<Ctx>>>(host, [](auto port) {
        return Host{Host::StartedRound{Height(3), Round::some(0), addr(1), cc::Role::Proposer, std::move(port)}};
    });
}

// Goes through the three modes in turn with the same request. `seen` is never reset, so the counts
// awaited below include the earlier requests.
TEST_F(HostTest, AnAwaitedCallEndsWithTheAnswerOrTheDroppedPortOrNotAtAll) {
    auto answered = runtime.block_on(started_round(host));
    ASSERT_TRUE(answered && *answered);
    EXPECT_EQ(answered->value().size(), 1u);

    *mode = Mode::Drop;
    auto dropped = std::move(runtime.block_on(started_round(host))).value();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message(), "channel closed");

    *mode = Mode::Keep;
    auto waiting = runtime.spawn(started_round(host));
    // Two finished calls plus this one make 3. Waiting for it proves that the host holds the
    // request before the task is checked for being unfinished.
    ASSERT_TRUE(eventually([&] { return *seen == 3; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waiting.is_finished());  // no time limit: it waits for as long as the host keeps the port
    // The task would otherwise go on waiting while the host keeps the port.
    waiting.abort();
}

// get_value returns as soon as the request is sent; its result says whether the host took the
// request, not whether it answered. Only an answer reaches the consumer, as a Proposed made by
// `to_msg`.
TEST_F(HostTest, AForwardedCallTurnsTheAnswerIntoAMessageAndNothingElse) {
    auto to_msg = [](cc::LocallyProposedValue<Ctx> v) { return Proposed{std::move(v)}; };
    ASSERT_TRUE(eh::get_value<Ctx>(host, consumer, Height(4), Round::some(1), 1s, to_msg));
    ASSERT_TRUE(eventually([&] { return *got == 1; }));

    *mode = Mode::Drop;
    ASSERT_TRUE(eh::get_value<Ctx>(host, consumer, Height(4), Round::some(2), 1s, to_msg));
    *mode = Mode::Keep;
    ASSERT_TRUE(eh::get_value<Ctx>(host, consumer, Height(4), Round::some(3), 1s, to_msg));
    ASSERT_TRUE(eventually([&] { return *seen == 3; }));
    // Gives a wrongly forwarded message time to arrive. The pause is far shorter than the 1s
    // handed to get_value, so the check says nothing about what follows once that second is over.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(*got, 1);

    // A plain send expects nothing back.
    ASSERT_TRUE(host.send(Host{Host::RestreamProposal{Height(4), Round::some(0), Round::nil(), addr(2), vid(3)}}));
    // Three get_value requests and the plain send make 4.
    ASSERT_TRUE(eventually([&] { return *seen == 4; }));

    host.stop();
    // stop only asks for the end. Without this wait the next request could still be accepted, and
    // the refusal below would depend on timing.
    ASSERT_TRUE(eventually([&] { return !host.is_alive(); }));
    auto refused = eh::get_value<Ctx>(host, consumer, Height(4), Round::some(4), 1s, to_msg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, actor::MessagingError::Kind::ActorStopped);
}

// Of the two handlers, the first runs for a present value and the second for an empty optional. A
// dropped port runs neither and leaves one error line.
TEST_F(HostTest, AnOptionalAnswerRunsOneHandlerOrOnlyLogsADroppedPort) {
    // Atomic because the handlers may run on a runtime thread while the test thread polls the
    // counts.
    std::atomic<int> values = 0;
    std::atomic<int> nones = 0;
    auto ask = [&](std::uint32_t round) {
        return eh::cast_option_and_handle<cc::ProposedValue<Ctx>>(
            host,
            [&](auto port) {
                return Host{Host::ProcessSyncedValue{Height(5), Round::some(round), addr(1), SharedBytes(Bytes{1}),
                                                     std::move(port)}};
            },
            [&](cc::ProposedValue<Ctx>) { ++values; }, [&] { ++nones; });
    };
    ASSERT_TRUE(ask(0));
    ASSERT_TRUE(ask(1));
    ASSERT_TRUE(eventually([&] { return values == 1 && nones == 1; }));
    *mode = Mode::Drop;
    ASSERT_TRUE(ask(0));
    // With neither handler run, the log line is the only sign that the dropped port was noticed,
    // so the test waits for that.
    ASSERT_TRUE(eventually([&] { return !lines("qor_rarodadezuva_engine::host").empty(); }));
    EXPECT_EQ(lines("qor_rarodadezuva_engine::host"), (std::vector<std::string>{"ERROR Actor dropped reply channel"}));
    *mode = Mode::Keep;
    ASSERT_TRUE(ask(0));
    // Two answered, one dropped and one kept request make 4. The counts must still be 1 and 1
    // afterwards.
    ASSERT_TRUE(eventually([&] { return *seen == 4; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(values, 1);
    EXPECT_EQ(nones, 1);
}

// send takes a function that makes the event and calls it only if somebody is subscribed, so an
// unobserved event costs no construction. `built` counts those calls.
TEST(EventBus, BuildsAnEventOnlyForAReceiver) {
    ev::TxEvent<Ctx> tx;
    int built = 0;
    auto started = [&] {
        ++built;
        // The height is the running count, so the two events carry heights 1 and 2 and their order
        // can be checked on receipt.
        return ev::Event<Ctx>::StartedHeight{Height(built), false};
    };
    tx.send(started);
    EXPECT_EQ(built, 0);
    {
        auto rx = tx.subscribe();
        tx.send(started);
        tx.send(started);
        EXPECT_EQ(built, 2);
        for (std::uint64_t h : {1u, 2u}) {
            // try_recv does not wait; both events are already queued by the sends above.
            auto e = rx.try_recv();
            ASSERT_TRUE(e);
            EXPECT_EQ(std::get<ev::Event<Ctx>::StartedHeight>(e->event).height, Height(h));
        }
    }
    tx.send(started);  // the receiver is gone again
    EXPECT_EQ(built, 2);
}

// --- node ---------------------------------------------------------------------

struct Child final : actor::Actor<int> {
    // Message 1 makes the actor fail with an error; other numbers succeed. This gives the node
    // test a real failure beside the ordinary stops.
    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<int>&, int& m) override {
        if (m == 1) return tessaril::Result<void, actor::ActorError>(actor::ActorError{"broken invariant"});
        return tessaril::Result<void, actor::ActorError>{};
    }
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<int>, int) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }
};

// Ends three of four children in different ways. The node must log each end and otherwise leave
// itself and the remaining child running.
TEST(Node, LogsTheEndsOfItsChildrenAndTouchesNothing) {
    log_capture().clear();
    rt::Runtime runtime(rt::RuntimeOptions{2, 2});
    auto child = [&] { return std::move(runtime.block_on(actor::spawn(runtime.handle(), std::make_unique<Child>()))).value()->ref; };
    auto network = child(), consensus = child(), host = child(), wal = child();
    auto spawned = std::move(runtime.block_on(en::spawn(runtime.handle(), tessaril::log::Span(),
                                                        en::Children{network, consensus, host, wal, std::nullopt})))
                       .value();
    ASSERT_TRUE(spawned);
    auto node = spawned->ref;
    ASSERT_TRUE(node.send(en::Msg{}));  // no effect

    ASSERT_TRUE(consensus.send(1));  // fails
    network.stop();                  // terminates without a reason
    host.stop("shutting down");
    const std::string target = en::TARGET;
    ASSERT_TRUE(eventually([&] { return lines(target).size() == 3; }));
    auto got = lines(target);
    std::vector<std::string> want{
        "ERROR Actor " + consensus.id().to_string() + " has failed: broken invariant",
        "WARN Actor " + host.id().to_string() + " has terminated: shutting down",
        "WARN Actor " + network.id().to_string() + " has terminated: ",
    };
    // The three children end independently, so the order of their lines is not fixed. Both lists
    // are sorted before the comparison.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(node.is_alive());
    EXPECT_TRUE(wal.is_alive());
    for (const auto& r : log_capture().records()) {
        if (r.target != target) continue;
        // The node was given an empty span as parent, so its own span is the only one on its
        // records.
        EXPECT_EQ(r.spans, (std::vector<std::string>{"node"}));
    }
    wal.stop();
    node.stop();
}

}  // namespace
