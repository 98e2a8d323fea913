/*
 * Checks timer expiries and output-port delivery by running real actors on a small runtime and
 * watching what reaches them. The scheduler under test lives inside an actor, publishes expiries
 * on a port that same actor subscribes to, and gets each one back as an ordinary message to accept
 * or discard. Accepted expiries go into a mutex-guarded record that the test thread polls, while
 * discards are checked through captured log lines. A hand-driven clock can replace real sleeping;
 * a test must then see a sleep registered before moving time past it. The port tests reuse the
 * same record and fixture with an actor that takes plain integers.
 */
#include "tessaril/engine/util/timers.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "tessaril/core_types/timeout.hpp"
#include "tessaril/engine/util/output_port.hpp"

namespace {

using namespace engine_test;
namespace ct = qor_rarodadezuva_core_types;
namespace tm = qor_rarodadezuva_engine::util::timers;
namespace op = qor_rarodadezuva_engine::util::output_port;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;
using ct::Round;
using ct::Timeout;
using Elapsed = tm::TimeoutElapsed<Timeout>;
using namespace std::chrono_literals;

// Log targets by which the tests pick out the scheduler's records and the port's.
constexpr std::string_view TIMERS = "qor_rarodadezuva_engine::util::timers";
constexpr std::string_view PORTS = "qor_rarodadezuva_engine::util::output_port";

// Polls on the calling thread, pausing 1 ms between tries. The condition is tested before the time
// limit, so it runs at least once even with a limit of zero.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A clock that moves only when the test says so.
class VirtualClock {
public:
    tm::Sleep sleeper() {
        // The lambda holds a bare pointer, so the clock must be alive whenever a timer begins a
        // sleep.
        return [this](rt::Duration d) { return sleep(this, d); };
    }
    void advance(rt::Duration d) {
        std::lock_guard lock(m_mutex);
        m_now += d;
        std::erase_if(m_waiters, [&](auto& w) {
            // A deadline equal to the new time counts as due: a sleep until 2s wakes when the
            // clock reaches exactly 2s.
            if (w.first > m_now) return false;
            (void)std::move(w.second).send(0);
            // Sending used up the oneshot sender, so the entry has to go; a later advance must not
            // find it again.
            return true;
        });
    }
    /// True once a sleep due at `deadline` (from the clock's start) waits.
    /// A timer's task starts its sleep on a thread of its own, so a test
    /// that needs a sleep begun waits for this before it moves the clock.
    [[nodiscard]] bool waits_until(rt::Duration deadline) {
        std::lock_guard lock(m_mutex);
        // Compares absolute deadlines exactly. An entry leaves the list only in advance(), so a
        // sleep whose timer was aborted may still be found here until its deadline passes.
        return std::any_of(m_waiters.begin(), m_waiters.end(), [&](const auto& w) { return w.first == deadline; });
    }

private:
    // A static coroutine taking the clock as a parameter: parameters are copied into the coroutine
    // frame, so the sleep does not depend on the lambda from sleeper() still existing.
    static rt::Task<void> sleep(VirtualClock* clock, rt::Duration d) {
        auto [tx, rx] = rt::oneshot::channel<int>();
        {
            // The lock ends before the wait below. Held across it, advance() could never take the
            // mutex to wake this sleep.
            std::lock_guard lock(clock->m_mutex);
            // No later advance() is needed for a zero or negative duration: the value is already
            // in the channel when recv() is awaited.
            if (d <= rt::Duration::zero())
                (void)std::move(tx).send(0);
            else
                clock->m_waiters.emplace_back(clock->m_now + d, std::move(tx));
        }
        (void)co_await rx.recv();
    }
    std::mutex m_mutex;
    rt::Duration m_now{};
    std::vector<std::pair<rt::Duration, rt::oneshot::Sender<int>>> m_waiters;
};

// An actor owning a scheduler, subscribed to its own port like the
// consensus actor; records every expiry that passes its check.
struct TimerMsg {
    struct Start {
        Timeout key;
        rt::Duration duration;
        int times = 1;  ///< restarts in a row, within one message
    };
    struct Cancel {
        Timeout key;
    };
    struct CancelAll {};
    struct Check {
        actor::ReplyPort<std::size_t> reply;  ///< answers the number of armed timers
    };
    // A new alternative needs its own branch in TimerActor::handle_now, whose last else takes
    // whatever is left to be Check.
    std::variant<Start, Cancel, CancelAll, Elapsed, Check> msg;
    // Implicit, so that an expiry converts straight into an actor message; the tests also use it
    // to send hand-made expiries.
    TimerMsg(Elapsed e) : msg(std::move(e)) {}
    template <class T>
    TimerMsg(T m) : msg(std::move(m)) {}
};

// Written by the actor and read by the test thread, hence the mutex. `arrived` counts discarded
// expiries too, so it can exceed the size of `passed`.
struct Passed {
    std::mutex mutex;
    std::vector<Elapsed> passed;
    std::size_t arrived = 0;
    std::vector<Elapsed> snapshot() {
        std::lock_guard lock(mutex);
        return passed;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return arrived;
    }
};

class TimerActor final : public actor::Actor<TimerMsg> {
public:
    TimerActor(std::shared_ptr<Passed> passed, tm::Sleep sleep) : m_passed(std::move(passed)), m_sleep(std::move(sleep)) {}
    rt::Task<tessaril::Result<void, actor::ActorError>> pre_start(actor::ActorRef<TimerMsg> myself) override {
        auto port = op::make_port<Elapsed>(myself.runtime(), 32);
        // Subscribed before the scheduler exists, because a value published with no subscriber is
        // lost.
        op::subscribe_to_port(myself, *port);
        m_timers.emplace(myself.runtime(), port, m_sleep);
        co_return tessaril::Result<void, actor::ActorError>{};
    }
    // Does the work for each kind of message and always returns a result; handle() below does
    // nothing with its message.
    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<TimerMsg>&,
                                                                        TimerMsg& m) override {
        std::visit(
            [&](auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, TimerMsg::Start>) {
                    for (int i = 0; i < v.times; ++i) m_timers->start_timer(v.key, v.duration);
                } else if constexpr (std::is_same_v<V, TimerMsg::Cancel>) {
                    m_timers->cancel(v.key);
                } else if constexpr (std::is_same_v<V, TimerMsg::CancelAll>) {
                    m_timers->cancel_all();
                } else if constexpr (std::is_same_v<V, Elapsed>) {
                    // The check takes the message by move, but the record needs its key and
                    // generation afterwards.
                    const Elapsed copy = v;
                    auto key = m_timers->intercept_timer_msg(std::move(v));
                    // Taken after the check, and both updates happen under one lock, so a test
                    // that sees the count rise also sees the verdict.
                    std::lock_guard lock(m_passed->mutex);
                    ++m_passed->arrived;
                    if (key) m_passed->passed.push_back(copy);
                } else {
                    (void)std::move(v.reply).send(m_timers->armed_count());
                }
            },
            m.msg);
        return tessaril::Result<void, actor::ActorError>{};
    }
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<TimerMsg>, TimerMsg) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }

private:
    std::shared_ptr<Passed> m_passed;
    tm::Sleep m_sleep;
    // Optional because the scheduler needs the runtime, which is first at hand in pre_start.
    // handle_now dereferences it without a test.
    std::optional<tm::TimerScheduler<Timeout>> m_timers;
};

class TimersTest : public ::testing::Test {
protected:
    // The log capture is shared between tests, so lines left by an earlier one would break the
    // exact comparisons.
    void SetUp() override { log_capture().clear(); }
    actor::ActorRef<TimerMsg> spawn(tm::Sleep sleep = {}) {
        auto r = runtime.block_on(actor::spawn(runtime.handle(), std::make_unique<TimerActor>(passed, std::move(sleep))));
        return std::move(r).value()->ref;
    }
    // A round trip through the mailbox: the answer comes after the messages this thread sent
    // before it, so the tests also use it to know those were handled.
    std::size_t armed(const actor::ActorRef<TimerMsg>& ref) {
        auto r = runtime.block_on(actor::call<std::size_t>(ref, [](auto p) { return TimerMsg{TimerMsg::Check{std::move(p)}}; }));
        return *std::move(r).value();
    }
    rt::Runtime runtime{rt::RuntimeOptions{2, 2}};
    std::shared_ptr<Passed> passed = std::make_shared<Passed>();
    VirtualClock clock;
};

TEST_F(TimersTest, ARestartedKeyLetsOnlyItsLastExpiryThrough) {
    auto ref = spawn();
    const Timeout key = Timeout::propose(Round::some(0));
    // All within one message, so that no expiry is handled in between: an
    // expiry handled between two restarts would rightly pass.
    ASSERT_TRUE(ref.send(TimerMsg::Start{key, rt::Duration::zero(), 10000}));
    ASSERT_TRUE(eventually([&] { return !passed->snapshot().empty(); }));
    EXPECT_EQ(armed(ref), 0u);  // the winning expiry took its entry with it
    std::this_thread::sleep_for(20ms);  // stragglers, if any, arrive and are discarded
    const auto p = passed->snapshot();
    ASSERT_EQ(p.size(), 1u);
    // Generations count from 1, so the last of 10000 starts has generation 10000.
    EXPECT_EQ(p[0], (Elapsed{key, 10000}));
    for (const auto& r : log_capture().records()) {
        // Other targets are not judged here, for instance a port warning about lag in such a
        // burst.
        if (r.target != TIMERS) continue;
        // Published before the last start: older generations, or, once the
        // winner has taken the entry, a removed timer.
        const std::string shown = "Received timer Timeout { kind: Propose, round: Some(0) } ";
        // Which older generations got as far as publishing depends on thread timing, so only the
        // form of the message is checked.
        EXPECT_TRUE(r.message.starts_with(shown + "from old generation ") ||
                    r.message == shown + "that has been removed, discarding")
            << r.message;
    }
    ref.stop();
}

TEST_F(TimersTest, GenerationsOnAVirtualClock) {
    auto ref = spawn(clock.sleeper());
    const Timeout a = Timeout::prevote(Round::some(1));
    const Timeout b = Timeout::precommit(Round::some(1));
    ASSERT_TRUE(ref.send(TimerMsg::Start{a, 100ms}));  // generation 1
    ASSERT_TRUE(ref.send(TimerMsg::Start{b, 300ms}));  // 2
    ASSERT_TRUE(ref.send(TimerMsg::Start{a, 200ms}));  // 3: restarts a, aborting 1
    // Three starts but two keys: restarting a replaced its entry.
    ASSERT_EQ(armed(ref), 2u);
    ASSERT_TRUE(eventually([&] { return clock.waits_until(200ms) && clock.waits_until(300ms); }));
    clock.advance(150ms);  // nothing due: generation 1 was aborted
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(passed->count(), 0u);
    // The clock now shows 250ms, past a's deadline of 200ms but short of b's 300ms.
    clock.advance(100ms);
    ASSERT_TRUE(eventually([&] { return passed->count() == 1; }));
    // Generation 3, not 2, because one counter serves all keys and b took 2.
    EXPECT_EQ(passed->snapshot(), (std::vector<Elapsed>{{a, 3}}));

    ASSERT_TRUE(ref.send(TimerMsg::Cancel{b}));
    ASSERT_EQ(armed(ref), 0u);
    clock.advance(1s);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(passed->count(), 1u);  // cancelled while asleep: never published

    // Expiries that arrive after their timer went: a cancel, a cancel_all,
    // the same expiry twice, an older generation.
    log_capture().clear();
    ASSERT_TRUE(ref.send(Elapsed{b, 2}));
    ASSERT_TRUE(ref.send(TimerMsg::Start{a, 1h}));  // 4
    ASSERT_TRUE(ref.send(Elapsed{a, 3}));
    ASSERT_TRUE(ref.send(TimerMsg::CancelAll{}));
    ASSERT_TRUE(ref.send(Elapsed{a, 4}));
    ASSERT_TRUE(ref.send(TimerMsg::Start{b, 1h}));  // 5: a start after cancels takes the next number
    ASSERT_TRUE(ref.send(Elapsed{b, 5}));
    ASSERT_TRUE(ref.send(Elapsed{b, 5}));
    ASSERT_EQ(armed(ref), 0u);
    // In the order sent: b 2 after its cancel, a 3 while 4 is armed, a 4 after cancel_all, and the
    // second b 5, whose entry the first one took.
    EXPECT_EQ(lines(TIMERS), (std::vector<std::string>{
                                 "TRACE Received timer Timeout { kind: Precommit, round: Some(1) } that has been removed, discarding",
                                 "TRACE Received timer Timeout { kind: Prevote, round: Some(1) } from old generation 3, expected "
                                 "generation 4, discarding",
                                 "TRACE Received timer Timeout { kind: Prevote, round: Some(1) } that has been removed, discarding",
                                 "TRACE Received timer Timeout { kind: Precommit, round: Some(1) } that has been removed, discarding",
                             }));
    EXPECT_EQ(passed->snapshot(), (std::vector<Elapsed>{{a, 3}, {b, 5}}));
    ref.stop();
}

// The duration is part of the kind and so of the key: two finalize timers for the same round do
// not replace each other.
TEST_F(TimersTest, FinalizeHeightKeysOfDifferentDurationsCoexist) {
    auto ref = spawn(clock.sleeper());
    const Timeout f1{ct::TimeoutKind::finalize_height(ct::Duration::from_secs(1)), Round::some(0)};
    const Timeout f2{ct::TimeoutKind::finalize_height(ct::Duration::from_secs(2)), Round::some(0)};
    ASSERT_TRUE(ref.send(TimerMsg::Start{f1, 1s}));
    ASSERT_TRUE(ref.send(TimerMsg::Start{f2, 2s}));
    EXPECT_EQ(armed(ref), 2u);
    ASSERT_TRUE(eventually([&] { return clock.waits_until(1s) && clock.waits_until(2s); }));
    clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return passed->count() == 2; }));
    auto p = passed->snapshot();
    // Both fall due in the same advance and their tasks may publish in either order.
    std::sort(p.begin(), p.end(), [](auto& x, auto& y) { return x.generation < y.generation; });
    EXPECT_EQ(p, (std::vector<Elapsed>{{f1, 1}, {f2, 2}}));
    ref.stop();
}

// --- output ports -------------------------------------------------------------

struct Sink final : actor::Actor<int> {
    explicit Sink(std::shared_ptr<Passed> seen) : seen(std::move(seen)) {}
    std::optional<tessaril::Result<void, actor::ActorError>> handle_now(const actor::ActorRef<int>&, int& m) override {
        std::lock_guard lock(seen->mutex);
        // Borrows the expiry record: the integer is kept as the generation, and the key is a fixed
        // filler.
        seen->passed.push_back(Elapsed{Timeout::propose(Round::some(0)), static_cast<std::uint64_t>(m)});
        ++seen->arrived;
        return tessaril::Result<void, actor::ActorError>{};
    }
    rt::Task<tessaril::Result<void, actor::ActorError>> handle(actor::ActorRef<int>, int) override {
        co_return tessaril::Result<void, actor::ActorError>{};
    }
    std::shared_ptr<Passed> seen;
};

class PortTest : public TimersTest {
protected:
    actor::ActorRef<int> sink(std::shared_ptr<Passed> seen) {
        return std::move(runtime.block_on(actor::spawn(runtime.handle(), std::make_unique<Sink>(seen)))).value()->ref;
    }
    static rt::Task<void> send_all(op::OutputPort<int>* port, int from, int to) {
        for (int i = from; i < to; ++i) port->send(i);  // no suspension: no forwarder runs meanwhile
        co_return;
    }
    // Used where a port must overflow predictably: send_all fills it here before the forwarder
    // gets a turn.
    rt::Runtime single{rt::RuntimeOptions{1, 1}};
};

TEST_F(PortTest, ALaggingSubscriberLosesTheOldestAndSaysHowMany) {
    auto seen = std::make_shared<Passed>();
    // Spawned on `single` rather than through sink(), which uses the two-threaded fixture runtime.
    auto target = std::move(single.block_on(actor::spawn(single.handle(), std::make_unique<Sink>(seen)))).value()->ref;
    auto port = op::make_port<int>(single.handle(), 16);
    port->send(-1);  // before any subscription: lost
    op::subscribe_to_port(target, *port);
    ASSERT_TRUE(single.block_on(send_all(port.get(), 0, 20)));
    ASSERT_TRUE(eventually([&] { return seen->count() == 16; }));
    std::vector<std::uint64_t> got;
    for (auto& e : seen->snapshot()) got.push_back(e.generation);
    std::vector<std::uint64_t> want;
    // Twenty values into room for 16: 0 to 3 are overwritten and 4 to 19 arrive, which gives the 4
    // in the warning.
    for (std::uint64_t i = 4; i < 20; ++i) want.push_back(i);
    EXPECT_EQ(got, want);
    EXPECT_EQ(lines(PORTS), (std::vector<std::string>{"WARN Output port is lagging, we've dropped 4 messages!"}));
    target.stop();
}

TEST_F(PortTest, AStoppedSubscriberEndsQuietlyAndIsPruned) {
    auto a_seen = std::make_shared<Passed>();
    auto b_seen = std::make_shared<Passed>();
    auto a = sink(a_seen);
    auto b = sink(b_seen);
    auto port = op::make_port<int>(runtime.handle(), 16);
    op::subscribe_to_port(a, *port);
    op::subscribe_to_port(b, *port);
    port->send(1);
    ASSERT_TRUE(eventually([&] { return a_seen->count() == 1 && b_seen->count() == 1; }));
    a.stop();
    // Sending 2 before the actor is really gone could still deliver it, and the failed delivery
    // this test is about might not happen.
    ASSERT_TRUE(eventually([&] { return !a.is_alive(); }));
    port->send(2);
    ASSERT_TRUE(eventually([&] { return b_seen->count() == 2; }));
    // Leaves a's forwarding task time to end before the subscriptions are counted.
    std::this_thread::sleep_for(10ms);
    auto c = sink(std::make_shared<Passed>());
    op::subscribe_to_port(c, *port);
    EXPECT_EQ(port->subscription_count(), 2u);  // b and c; a's task had ended
    EXPECT_TRUE(lines(PORTS).empty());

    // Releasing the port stops the rest: nothing more reaches the actors.
    const auto live = runtime.handle().live_tasks();
    port.reset();
    // The two tasks are the forwarders of b and c. They end in their own time after the reset, so
    // the count is polled.
    EXPECT_TRUE(eventually([&] { return runtime.handle().live_tasks() <= live - 2; }));
    b.stop();
    c.stop();
}

}  // namespace
