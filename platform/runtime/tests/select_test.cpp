/*
 * Tests that a select chooses fairly among ready sources and leaves the losing ones untouched, and
 * that intervals schedule their ticks as their policy says. Apart from the schedule table, the
 * tests run coroutines on a Runtime and look at the select's result, which holds the winner's
 * value at that branch's position in the call, or is empty when no branch was left. The tests of
 * losing branches share race(), which makes a Gate and the branch ready together; when the gate
 * wins, the value must still be found at its source.
 */
#include "tessaril/runtime/select.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

using namespace tessaril::runtime;
using namespace std::chrono_literals;

constexpr RuntimeOptions EIGHT{.worker_threads = 8};

TEST(Select, StartsAtARandomBranchSoNoReadySourceStarves) {
    Runtime rt(EIGHT);
    auto [tx1, rx1] = mpsc::unbounded_channel<int>();
    auto [tx2, rx2] = mpsc::unbounded_channel<int>();
    constexpr int PASSES = 2000;
    // Each channel gets a message for every pass, so even a branch that won all 2000 would not run
    // dry and both stay ready to the end.
    for (int i = 0; i < PASSES; ++i) {
        ASSERT_TRUE(tx1.send(i));
        ASSERT_TRUE(tx2.send(i));
    }
    auto counts = rt.block_on([](mpsc::Receiver<int>& a, mpsc::Receiver<int>& b) -> Task<std::pair<int, int>> {
        std::pair<int, int> c{0, 0};
        for (int i = 0; i < PASSES; ++i) {
            auto r = co_await select(on_recv(a), on_recv(b));
            (r->index() == 0 ? c.first : c.second)++;
        }
        co_return c;
    }(rx1, rx2));
    ASSERT_TRUE(counts);
    // Both always ready: each is chosen about half of the time.
    EXPECT_GT(counts->first, PASSES / 3);
    // The bound is 666. A fair choice gives 1000 with a standard deviation of about 22, so chance
    // alone will not trip it.
    EXPECT_GT(counts->second, PASSES / 3);
}

TEST(Select, NeverLosesAMessageItTook) {
    Runtime rt(EIGHT);
    constexpr int EACH = 3000;
    // Only eight slots for 3000 messages: the producer has to wait for room again and again, which
    // mixes its wake-ups with the consumer's abandoned waits.
    auto [tx1, rx1] = mpsc::channel<int>(8);
    // Sized for the whole run, because the sending thread does not pace itself by the consumer.
    auto [tx2, rx2] = broadcast::channel<int>(EACH);
    auto producer = [](mpsc::Sender<int> s) -> Task<void> {
        for (int i = 0; i < EACH; ++i)
            if (!co_await s.send(i)) co_return;
    };
    // The receivers are parameters, not captures: the coroutine frame keeps its parameters, while
    // captures would die with the lambda temporary at the end of this statement, with the task
    // still running.
    auto consumer = rt.spawn([](mpsc::Receiver<int> a, broadcast::Receiver<int> b) -> Task<std::pair<long, long>> {
        std::pair<long, long> sums{0, 0};
        int got = 0;
        // A deadline win adds nothing to got, so the loop goes on until 6000 messages have been
        // counted.
        while (got < 2 * EACH) {
            // The short deadline keeps abandoning the waits on the other two.
            auto r = co_await select(on_recv(a), on_recv(b), on_sleep(50us));
            if (!r) break;
            if (r->index() == 0) sums.first += std::get<0>(*r), ++got;
            // The broadcast branch yields a result that has to be unwrapped once more, unlike the
            // plain int of the mpsc branch.
            if (r->index() == 1) sums.second += *std::get<1>(*r), ++got;
        }
        co_return sums;
    }(std::move(rx1), std::move(rx2)));
    auto p = rt.spawn(producer(std::move(tx1)));
    std::thread other([s = std::move(tx2)]() mutable {
        for (int i = 0; i < EACH; ++i) {
            (void)s.send(i);
            if (i % 64 == 0) std::this_thread::yield();
        }
    });
    other.join();
    auto out = consumer.wait();
    ASSERT_TRUE(out);
    // The values 0 to 2999 add up to 3000 * 2999 / 2 = 4498500. Counting alone would miss a
    // repeated message standing in for a lost one; the sum does not.
    const long expect = long(EACH) * (EACH - 1) / 2;
    EXPECT_EQ(out->first, expect);
    EXPECT_EQ(out->second, expect);
    EXPECT_TRUE(p.wait());
}

TEST(Select, SwitchedOffAndClosedBranchesAreSkipped) {
    Runtime rt(EIGHT);
    auto r = rt.block_on([]() -> Task<std::vector<int>> {
        std::vector<int> picks;
        auto [tx, rx] = mpsc::unbounded_channel<int>();
        auto [ctx, crx] = mpsc::unbounded_channel<int>();
        { auto closed = std::move(ctx); }
        (void)tx.send(1);
        Notifier n;
        // Nobody is waiting yet, so the permit is stored for a later wait.
        n.notify_one();
        // The ready channel is switched off for this pass: the notifier wins.
        auto a = co_await select(on_recv(rx).when(false), on_notified(n), on_recv(crx));
        // The index is the position in the call, and a switched-off branch still takes up its
        // place: the notifier reports 1, not 0.
        picks.push_back(a ? int(a->index()) : -1);
        // The permit is taken; the closed channel is skipped; the message is still there.
        auto b = co_await select(on_recv(crx), on_recv(rx), on_notified(n));
        picks.push_back(b ? int(b->index()) : -1);
        // Nothing but a closed channel and a switched-off branch: no branch left.
        auto c = co_await select(on_recv(crx), on_notified(n).when(false));
        picks.push_back(c ? int(c->index()) : -1);
        co_return picks;
    }());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<int>{1, 1, -1}));
}

TEST(Select, BranchesNotTakenKeepTheirTickAndPermit) {
    Runtime rt(EIGHT);
    auto r = rt.block_on([]() -> Task<bool> {
        Interval iv(1h, MissedTick::Skip);  // first tick due at once
        Notifier n;
        n.notify_one();
        int ticks = 0, notes = 0;
        // The hour-long period allows one tick and the notifier holds one permit, so each pass
        // must get a different source. Had the first pass used up the loser as well, the second
        // would find nothing ready and wait for the next tick.
        for (int i = 0; i < 2; ++i) {
            auto got = co_await select(on_tick(iv), on_notified(n));
            (got->index() == 0 ? ticks : notes)++;
        }
        // Whichever came first, the other was still there for the second pass.
        co_return ticks == 1 && notes == 1;
    }());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
}

TEST(Select, WaitsForTheFirstEventAcrossSources) {
    Runtime rt(EIGHT);
    Notifier n;
    auto [tx, rx] = oneshot::channel<int>();
    auto waiting = rt.spawn([](Notifier* n, oneshot::Receiver<int> rx) -> Task<int> {
        auto child = Handle{};
        (void)child;
        auto r = co_await select(on_notified(*n), on_recv(rx), on_sleep(1h));
        co_return r ? int(r->index()) : -1;
    }(&n, std::move(rx)));
    // Gives the select time to park, so that the send has to wake it. If the task is slower than
    // that, it finds the value ready and the answer is the same.
    std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(std::move(tx).send(9));
    auto out = waiting.wait();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, 1);

    auto joined = rt.block_on([](Handle h) -> Task<int> {
        auto child = h.spawn([]() -> Task<int> {
            co_await sleep_for(1ms);
            co_return 3;
        }());
        // The first tick is due an hour from now, which leaves the join as the one branch that can
        // end this select.
        Interval never(1h, MissedTick::Burst, Clock::now() + 1h);
        auto r = co_await select(on_tick(never), on_join(child));
        co_return r && r->index() == 1 ? *std::get<1>(*r) : -1;
    }(rt.handle()));
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, 3);
}

TEST(Select, AbortedSelectTakesNothing) {
    Runtime rt(EIGHT);
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    // The receiver is lent by pointer and stays with the test, which reads from it after the task
    // has been aborted.
    auto h = rt.spawn([](mpsc::Receiver<int>* rx) -> Task<int> {
        auto r = co_await select(on_recv(*rx), on_sleep(1h));
        co_return r ? int(r->index()) : -1;
    }(&rx));
    std::this_thread::sleep_for(1ms);
    h.abort();
    auto out = h.wait();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is_cancelled());
    // Sent only after the wait has reported the task's end, so a registration left behind by the
    // aborted select would show up here as a missing message.
    ASSERT_TRUE(tx.send(5));
    EXPECT_EQ(*rx.try_recv(), 5);
}

// A branch that is not ready on the first pass. The select arms it before
// the branch after it; arming readies that branch's source and then the gate
// itself, so on the next pass both are ready and the random start decides
// which one wins.
class Gate {
public:
    using value_type = int;
    explicit Gate(std::function<void()> ready_other) : m_ready_other(std::move(ready_other)) {}
    bool enabled = true;
    std::optional<int> poll(bool&) { return m_open ? std::optional<int>(0) : std::nullopt; }
    // The wake comes last, when both sources are ready, so that the next pass has two candidates
    // to choose from.
    void arm(const std::shared_ptr<detail::Waker>& w, const asio::any_io_executor&) {
        m_ready_other();
        m_open = true;
        w->wake();
    }
    // Nothing to undo: arm wakes at once and does not keep the waker.
    void disarm(const std::shared_ptr<detail::Waker>&) {}

private:
    std::function<void()> m_ready_other;
    // Never reset, so one gate serves one race; race() builds a new one for each call.
    bool m_open = false;
};

// Selects between a gate that readies `branch`'s source while the select
// arms, and `branch`: the branch's value when it won, nullopt when the gate did.
template <class B>
Task<std::optional<typename B::value_type>> race(std::function<void()> ready, B branch) {
    // The result is read without a check because the gate is always enabled, so the select cannot
    // run out of branches.
    auto r = co_await select(Gate(std::move(ready)), std::move(branch));
    if (r->index() == 0) co_return std::nullopt;
    co_return std::get<1>(std::move(*r));
}

// Every round the losing branch has a 1/2 chance; this many make a round the
// gate wins certain in practice.
constexpr int ROUNDS = 48;

// Tests want kept to equal ROUNDS, and gate_won above zero as proof that the losing path was taken
// at all.
struct Tally {
    int kept = 0;      // rounds whose value arrived exactly once
    int gate_won = 0;  // rounds the value had to stay at its source
};

TEST(Select, AJoinThatLosesTheRaceLeavesTheOutcomeForTheNextJoin) {
    Runtime rt(EIGHT);
    auto t = rt.block_on([](Handle h) -> Task<Tally> {
        Tally t;
        for (int round = 0; round < ROUNDS; ++round) {
            std::promise<void> go;
            // The job blocks until the gate is armed, so the join cannot be ready on the first
            // pass. share() makes the captured future copyable, and with it the closure.
            auto child = h.spawn_blocking([started = go.get_future().share(), round] {
                started.wait();
                return round;
            });
            auto won = co_await race(
                [&] {
                    // Releases the job, then spins until it has finished, so the join is ready
                    // before the gate opens. The job runs on the blocking pool, so holding this
                    // worker does not hold it back.
                    go.set_value();
                    while (!child.is_finished()) std::this_thread::yield();
                },
                on_join(child));
            // Two layers: an empty optional means the gate won, while a present Outcome can itself
            // be an error.
            std::optional<Outcome<int>> out = std::move(won);
            if (!out) {
                ++t.gate_won;
                // The next join of the handle, or the next select on it, gets it.
                if (round % 2 == 0) {
                    out = co_await child.join();
                } else {
                    auto again = co_await select(on_join(child));
                    out = std::get<0>(std::move(*again));
                }
            }
            // Each job returns its own round number, so an outcome left over from another round is
            // not counted.
            if (*out && **out == round) ++t.kept;
        }
        co_return t;
    }(rt.handle()));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->kept, ROUNDS);
    EXPECT_GT(t->gate_won, 0);
}

TEST(Select, ALosingReadyBranchKeepsItsValue) {
    Runtime rt(EIGHT);
    struct Case {
        const char* name;
        std::function<Task<Tally>()> run;
    };
    const Case cases[] = {
        {"mpsc message", []() -> Task<Tally> {
             Tally t;
             // One channel serves all rounds, so a message left behind or delivered late would
             // disturb the next round.
             auto ch = mpsc::unbounded_channel<int>();
             for (int round = 0; round < ROUNDS; ++round) {
                 std::optional<int> v = co_await race([&] { (void)ch.first.send(round); }, on_recv(ch.second));
                 if (!v) {
                     ++t.gate_won;
                     if (auto r = ch.second.try_recv()) v = *r;
                 }
                 // Adds 1 only if this round's value arrived and no second copy is left in the
                 // channel. An empty v is unequal to every round.
                 t.kept += v == round && !ch.second.try_recv();
             }
             co_return t;
         }},
        {"broadcast message", []() -> Task<Tally> {
             Tally t;
             auto ch = broadcast::channel<int>(4);
             for (int round = 0; round < ROUNDS; ++round) {
                 auto got = co_await race([&] { (void)ch.first.send(round); }, on_recv(ch.second));
                 std::optional<int> v;
                 // An error from the channel leaves v empty, so the round is not counted as kept;
                 // it is not mistaken for a gate win, where got itself is empty.
                 if (got && *got) v = **got;
                 if (!got) {
                     ++t.gate_won;
                     if (auto r = ch.second.try_recv()) v = *r;
                 }
                 t.kept += v == round && !ch.second.try_recv();
             }
             co_return t;
         }},
        {"oneshot value", []() -> Task<Tally> {
             Tally t;
             for (int round = 0; round < ROUNDS; ++round) {
                 // Sending consumes the sender, so every round needs a new channel.
                 auto ch = oneshot::channel<int>();
                 std::optional<int> v =
                     co_await race([&] { (void)std::move(ch.first).send(round); }, on_recv(ch.second));
                 if (!v) {
                     ++t.gate_won;
                     if (auto r = ch.second.try_recv()) v = *r;
                 }
                 t.kept += v == round;
             }
             co_return t;
         }},
        {"notifier permit", []() -> Task<Tally> {
             Tally t;
             Notifier n;
             for (int round = 0; round < ROUNDS; ++round) {
                 auto got = co_await race([&] { n.notify_one(); }, on_notified(n));
                 // A permit carries no data, so its arrival is all there is to record.
                 bool v = got.has_value();
                 if (!v) {
                     ++t.gate_won;
                     v = n.try_take();
                 }
                 t.kept += v && !n.try_take();
             }
             co_return t;
         }},
        {"interval tick", []() -> Task<Tally> {
             Tally t;
             for (int round = 0; round < ROUNDS; ++round) {
                 // Due 2 ms ahead so that the first pass normally finds no tick. If the machine
                 // pauses longer, the tick wins at once and the round still counts as kept.
                 Interval iv(1h, MissedTick::Burst, Clock::now() + 2ms);
                 const Instant due = iv.next_due();
                 auto got = co_await race([&] { std::this_thread::sleep_until(due + 100us); }, on_tick(iv));
                 std::optional<Instant> v = got;
                 if (!v) {
                     ++t.gate_won;
                     v = iv.try_tick();
                 }
                 // A tick carries its scheduled time, not the time it was taken, so it can be
                 // compared with due exactly. The next one is an hour away, so a second tick here
                 // would be a repeat.
                 t.kept += v == due && !iv.try_tick();
             }
             co_return t;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = rt.block_on(c.run());
        ASSERT_TRUE(t);
        EXPECT_EQ(t->kept, ROUNDS);
        // Guards against a hollow pass: if the tested branch won every round, nothing would have
        // been left at its source to check. At even odds that has a chance of 1 in 2^48.
        EXPECT_GT(t->gate_won, 0);
    }
}

TEST(Interval, MissedTickPolicies) {
    // next_tick works from the times it is given, so a fixed origin makes the table exact and free
    // of real delays.
    const Instant t0{};
    const Duration p = 10ms;
    struct Case {
        const char* name;
        MissedTick policy;
        Duration taken_at;  // after t0, for the tick scheduled at t0
        Duration next;      // after t0
    };
    // For a tick planned at 0 and taken at 35 ms, burst adds the period to the plan (10), skip
    // passes over 10, 20 and 30 (40), and delay adds it to the taking (45). Taken exactly at 30,
    // skip still moves on to 40.
    const Case cases[] = {
        {"on time, burst", MissedTick::Burst, 0ms, 10ms},
        {"on time, skip", MissedTick::Skip, 0ms, 10ms},
        {"on time, delay", MissedTick::Delay, 0ms, 10ms},
        {"late, burst makes up every tick on the grid", MissedTick::Burst, 35ms, 10ms},
        {"late, skip waits for the next grid point", MissedTick::Skip, 35ms, 40ms},
        {"late exactly on a grid point, skip", MissedTick::Skip, 30ms, 40ms},
        {"late, delay counts from the late tick", MissedTick::Delay, 35ms, 45ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(next_tick(c.policy, t0, p, t0 + c.taken_at) - t0, c.next);
    }
}

TEST(Interval, FirstTickIsImmediateAndBurstMakesUpLateTicks) {
    Runtime rt(EIGHT);
    auto r = rt.block_on([]() -> Task<int> {
        const auto start = Clock::now();
        // The start is passed in so that the first tick can be compared with it for equality.
        Interval iv(2ms, MissedTick::Burst, start);
        auto first = co_await iv.tick();
        if (first != start) co_return -1;
        co_await sleep_for(7ms);
        int immediate = 0;  // ticks at 2, 4 and 6 ms are overdue
        while (iv.try_tick()) ++immediate;
        co_return immediate;
    }());
    ASSERT_TRUE(r);
    // A lower bound, because the sleep may overrun: waking after 8 ms makes a fourth tick overdue.
    // The -1 for a wrong first tick fails here too.
    EXPECT_GE(*r, 3);
}

// on_recv_or_closed reports the end of a channel (after its last value)
// instead of skipping it; on_room wakes a sender that keeps its value when
// the receiver takes one, and when the receiver goes.
TEST(Select, ClosedChannelAndRoomBranches) {
    Runtime rt(EIGHT);
    auto r = rt.block_on([]() -> Task<std::vector<int>> {
        std::vector<int> seen;
        {
            auto [tx, rx] = mpsc::channel<int>(4);
            (void)tx.try_send(7);
            { auto gone = std::move(tx); }
            for (int i = 0; i < 2; ++i) {
                auto v = co_await select(on_recv_or_closed(rx), on_sleep(5s));
                // Codes: the value itself, -1 for the reported end of the channel, -2 for a
                // timeout or an empty result.
                seen.push_back(!v || v->index() != 0 ? -2 : std::get<0>(*v).value_or(-1));
            }
        }
        {
            auto [tx, rx] = mpsc::channel<int>(1);
            (void)tx.try_send(1);
            // Full: the room branch waits; the deadline comes first.
            auto full = co_await select(on_room(tx), on_sleep(20ms));
            seen.push_back(full ? int(full->index()) : -1);
            std::thread reader([&rx] { (void)rx.blocking_recv(); });
            auto room = co_await select(on_room(tx), on_sleep(5s));
            // Joined before the receiver is moved away below, as the thread holds a reference to
            // it.
            reader.join();
            seen.push_back(room ? int(room->index()) : -1);
            // This is the only sender, so the reported room is still free. The send also fills the
            // channel again, so the next select can end only through the receiver going, or by its
            // deadline.
            seen.push_back(tx.try_send(2) ? 1 : 0);
            { auto gone = std::move(rx); }
            auto closed = co_await select(on_room(tx), on_sleep(5s));  // a gone receiver also ends the wait
            seen.push_back(closed ? int(closed->index()) : -1);
        }
        co_return seen;
    }());
    ASSERT_TRUE(r);
    // In order: the value, the end of the channel, the deadline while full, room after the read, a
    // successful send, and the wake-up when the receiver goes.
    EXPECT_EQ(*r, (std::vector<int>{7, -1, 1, 0, 1, 0}));
}

}  // namespace
