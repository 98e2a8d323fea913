/*
 * Checks what the runtime's channels and its notifier promise at their edges: full, closed,
 * lagging, cancelled, and one side gone. Most tests park a task on one end, act on the other end
 * from the test thread, and then read the task's result. An end is dropped by moving it into a
 * local of an inner block, which destroys it at the closing brace. Where a task returns a Result
 * there are two layers to check: the outer one tells whether the task itself ended normally, the
 * inner one what the channel answered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tessaril/runtime/broadcast.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/notify.hpp"
#include "tessaril/runtime/oneshot.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace {

using namespace tessaril::runtime;
using tessaril::Result;
using namespace std::chrono_literals;

// A fixed worker count keeps the tests from depending on the CPUs of the machine, which a count of
// 0 would do.
constexpr RuntimeOptions EIGHT{.worker_threads = 8};

TEST(Bounded, SendWaitsForRoomAndReportsClosedWithTheValue) {
    Runtime rt(EIGHT);
    auto [tx, rx] = mpsc::channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto full = tx.try_send(2);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, SendError<int>::Kind::Full);
    EXPECT_EQ(full.error().message(), "channel full");
    // A refused send hands the value back inside the error, so the caller can try again without
    // having kept a copy.
    EXPECT_EQ(*full.error().value, 2);

    // The second send parks until the receiver makes room.
    auto sender = rt.spawn([](mpsc::Sender<int> s) -> Task<bool> {
        // The sender comes in as a parameter, not as a capture: the coroutine frame keeps its own
        // parameters, while captures would die with the temporary lambda at the end of this
        // statement, possibly before the task has run.
        auto r = co_await s.send(2);
        co_return r.has_value();
    }(tx));
    // Gives the task time to reach its send; without the pause the next check could pass merely
    // because the task had not started.
    std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(sender.is_finished());
    // Taking 1 frees the only slot, which lets the parked send of 2 complete.
    EXPECT_EQ(*rx.try_recv(), 1);
    auto sent = sender.wait();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent);
    EXPECT_EQ(*rx.try_recv(), 2);

    // A receiver that goes away fails the waiting and the later sends.
    ASSERT_TRUE(tx.try_send(3));
    auto parked = rt.spawn([](mpsc::Sender<int> s) -> Task<Result<void, SendError<int>>> {
        co_return co_await s.send(4);
    }(tx));
    std::this_thread::sleep_for(2ms);
    { auto gone = std::move(rx); }
    auto out = parked.wait();
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().message(), "channel closed");
    EXPECT_EQ(*out->error().value, 4);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Bounded, ReceiverDrainsThenSeesClosedOnceEverySenderIsGone) {
    Runtime rt(EIGHT);
    auto [tx, rx] = mpsc::channel<std::string>(4);
    // Two senders, so that the end of the channel depends on both being gone and not just the
    // first.
    auto tx2 = tx;
    ASSERT_TRUE(tx.try_send("a"));
    ASSERT_TRUE(tx2.try_send("b"));
    { auto drop1 = std::move(tx); auto drop2 = std::move(tx2); }
    auto got = rt.block_on([](mpsc::Receiver<std::string> r) -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        while (auto v = co_await r.recv()) seen.push_back(*v);
        co_return seen;
    }(std::move(rx)));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<std::string>{"a", "b"}));
}

// No runtime is needed here, since try_send, try_recv and close do not wait.
TEST(Bounded, CloseKeepsQueuedValuesAndRefusesNewOnes) {
    auto [tx, rx] = mpsc::channel<int>(4);
    ASSERT_TRUE(tx.try_send(1));
    rx.close();
    auto refused = tx.try_send(2);
    ASSERT_FALSE(refused);
    // One of four slots is in use, so the refusal can only come from the close, not from a lack of
    // room.
    EXPECT_EQ(refused.error().kind, SendError<int>::Kind::Closed);
    EXPECT_EQ(*rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Closed);
}

TEST(Unbounded, ManyProducersLoseNothingAndKeepTheirOrder) {
    Runtime rt(EIGHT);
    constexpr int PRODUCERS = 8, EACH = 2000;
    auto [tx, rx] = mpsc::unbounded_channel<std::pair<int, int>>();
    std::vector<std::thread> threads;
    for (int p = 0; p < PRODUCERS; ++p)
        threads.emplace_back([p, s = tx] {
            // A failed ASSERT returns from this lambda only: that producer stops early, and the
            // total below then comes out short.
            for (int i = 0; i < EACH; ++i) ASSERT_TRUE(s.send({p, i}));
        });
    { auto drop = std::move(tx); }
    // The original sender is already gone, so only the producers' copies keep the channel open.
    // Were it still alive, the receive loop would wait forever after the last value.
    auto done = rt.block_on([](mpsc::Receiver<std::pair<int, int>> r) -> Task<bool> {
        std::vector<int> next(PRODUCERS, 0);
        int total = 0;
        while (auto v = co_await r.recv()) {
            // next[p] is the number expected from producer p. After {3, 0} it is 1 for producer 3,
            // so {3, 2} fails the test; a loss, a repeat and a swap all show up this way. Order
            // between different producers is left open.
            if (v->second != next[v->first]++) co_return false;
            ++total;
        }
        co_return total == PRODUCERS * EACH;
    }(std::move(rx)));
    for (auto& t : threads) t.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
}

TEST(Oneshot, DropRules) {
    Runtime rt(EIGHT);
    struct Case {
        const char* name;
        int mode;  // 0 send, 1 drop sender, 2 drop receiver first
    };
    const Case cases[] = {{"a sent value arrives", 0},
                          {"a dropped sender shows as closed", 1},
                          {"a gone receiver makes send fail with the value", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = oneshot::channel<std::string>();
        // With the receiver destroyed there is nothing to wait on, so this case is checked without
        // a task and skips the rest of the loop.
        if (c.mode == 2) {
            { auto gone = std::move(rx); }
            EXPECT_TRUE(tx.is_closed());
            auto r = std::move(tx).send("late");
            ASSERT_FALSE(r);
            EXPECT_EQ(*r.error().value, "late");
            continue;
        }
        auto waiting = rt.spawn([](oneshot::Receiver<std::string> r) -> Task<Result<std::string, RecvError>> {
            co_return co_await r.recv();
        }(std::move(rx)));
        // Lets the receiver park first, so that the send or the drop has to wake a waiting task.
        std::this_thread::sleep_for(1ms);
        if (c.mode == 0) {
            ASSERT_TRUE(std::move(tx).send("v"));
        } else {
            auto dropped = std::move(tx);
        }
        auto out = waiting.wait();
        ASSERT_TRUE(out);
        if (c.mode == 0) {
            EXPECT_EQ(**out, "v");
        } else {
            ASSERT_FALSE(*out);
            EXPECT_EQ(out->error().message(), "channel closed");
        }
    }
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
    struct Case {
        const char* name;
        std::size_t capacity;
        int sent_first;  // sent before the receiver reads `read_first` of them
        int read_first;
        int sent_then;
        std::vector<std::string> rest;  // what it reads after that, up to Empty
    };
    // In the first case 20 values go into 16 places, so 0 to 3 are lost and reading resumes at 4.
    // In the second, 0 is read and 2 to 7 follow; only 4 to 7 are still held, so 1, 2 and 3 are
    // missed. In the last, 1 to 4 are held and the receiver stands exactly at 1: one more message
    // would have made it lag.
    const Case cases[] = {
        {"twenty into sixteen", 16, 20, 0, 0, {"lag 4", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16", "17", "18", "19"}},
        {"overtaken after a read", 4, 2, 1, 6, {"lag 3", "4", "5", "6", "7"}},
        {"a read, then not overtaken", 4, 2, 1, 2, {"1", "2", "3"}},
        {"overtaken exactly at its position", 4, 3, 1, 2, {"1", "2", "3", "4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = broadcast::channel<int>(c.capacity);
        // Runs on through both sending loops, so each value equals its position in the stream and
        // a gap can be read straight from the numbers.
        int next = 0;
        for (int i = 0; i < c.sent_first; ++i) ASSERT_TRUE(tx.send(next++));
        for (int i = 0; i < c.read_first; ++i) {
            auto v = rx.try_recv();
            ASSERT_TRUE(v);
            EXPECT_EQ(*v, i);
        }
        for (int i = 0; i < c.sent_then; ++i) ASSERT_TRUE(tx.send(next++));
        std::vector<std::string> rest;
        for (;;) {
            auto v = rx.try_recv();
            if (v) {
                rest.push_back(std::to_string(*v));
            } else if (v.error().kind == RecvError::Kind::Lagged) {
                rest.push_back("lag " + std::to_string(v.error().missed));
            } else {
                // The sender is still alive, so a drained channel has to report Empty here and not
                // Closed.
                EXPECT_EQ(v.error().kind, RecvError::Kind::Empty);
                break;
            }
        }
        EXPECT_EQ(rest, c.rest);
    }
}

TEST(Broadcast, ReceiversSeeOnlyLaterMessagesAndSendNeedsAReceiver) {
    auto [tx, rx] = broadcast::channel<int>(4);
    ASSERT_TRUE(tx.send(1));
    // Subscribed after 1 was sent, so its first value is 2, while rx still gets both.
    auto late = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    auto sent = tx.send(2);
    ASSERT_TRUE(sent);
    // A successful send returns the number of receivers it was meant for.
    EXPECT_EQ(*sent, 2u);
    EXPECT_EQ(*late.try_recv(), 2);
    EXPECT_EQ(*rx.try_recv(), 1);
    EXPECT_EQ(*rx.try_recv(), 2);
    { auto a = std::move(rx); auto b = std::move(late); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    auto refused = tx.send(3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(*refused.error().value, 3);
}

TEST(Broadcast, ClosedAfterTheLastSenderOnceDrained) {
    Runtime rt(EIGHT);
    auto [tx, rx] = broadcast::channel<int>(8);
    auto waiting = rt.spawn([](broadcast::Receiver<int> r) -> Task<std::vector<int>> {
        std::vector<int> seen;
        for (;;) {
            auto v = co_await r.recv();
            if (!v) {
                // -1 stands for closed and -2 for any other error, so the expected {5, -1} shows
                // that the value arrived before the close was reported.
                seen.push_back(v.error().kind == RecvError::Kind::Closed ? -1 : -2);
                co_return seen;
            }
            seen.push_back(*v);
        }
    }(std::move(rx)));
    ASSERT_TRUE(tx.send(5));
    { auto drop = std::move(tx); }
    auto out = waiting.wait();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<int>{5, -1}));
}

TEST(Broadcast, HundredReceiversOnEightThreadsSeeEverything) {
    Runtime rt(EIGHT);
    constexpr int RECEIVERS = 100, MESSAGES = 200;
    // The capacity equals the number of messages, so even a receiver that has read nothing yet
    // cannot lag; a lag would make its task return -1.
    auto [tx, first] = broadcast::channel<int>(MESSAGES);
    std::vector<JoinHandle<int>> hs;
    for (int i = 0; i < RECEIVERS; ++i)
        hs.push_back(rt.spawn([](broadcast::Receiver<int> r) -> Task<int> {
            int sum = 0;
            for (;;) {
                auto v = co_await r.recv();
                if (!v) co_return v.error().kind == RecvError::Kind::Closed ? sum : -1;
                sum += *v;
            }
        }(tx.subscribe())));
    { auto drop = std::move(first); }
    // Every subscription was made on this thread before the first send, so each receiver is owed
    // all 200 messages even if its task starts late. The sum is then 200 * 199 / 2 = 19900.
    for (int i = 0; i < MESSAGES; ++i) ASSERT_TRUE(tx.send(i));
    { auto drop = std::move(tx); }
    for (auto& h : hs) {
        auto out = h.wait();
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, MESSAGES * (MESSAGES - 1) / 2);
    }
}

TEST(Notifier, OnePermitIsStoredAndRepeatedNotifiesCountOnce) {
    Runtime rt(EIGHT);
    Notifier n;
    n.notify_one();
    n.notify_one();
    EXPECT_TRUE(n.try_take());
    // The second notify found a permit already stored and added none, so one take uses it up.
    EXPECT_FALSE(n.try_take());
    n.notify_one();
    auto r = rt.block_on([](Notifier* n) -> Task<int> {
        co_await n->notified();  // completes at once with the stored permit
        co_return 1;
    }(&n));
    EXPECT_TRUE(r);
    // The wait consumed the stored permit instead of merely seeing it.
    EXPECT_FALSE(n.try_take());
}

TEST(Notifier, ACancelledWaitHandsThePermitOn) {
    Runtime rt(EIGHT);
    Notifier n;
    auto wait = [](Notifier* n) -> Task<int> {
        co_await n->notified();
        co_return 1;
    };
    auto a = rt.spawn(wait(&n));
    std::this_thread::sleep_for(1ms);
    // Started after the pause so that a is first in line; a permit lost to the cancelled wait
    // would then leave b parked.
    auto b = rt.spawn(wait(&n));
    std::this_thread::sleep_for(1ms);
    a.abort();
    // Waits for a to end, not just for the abort to be requested, so that the notify cannot still
    // meet its wait.
    ASSERT_FALSE(a.wait());
    n.notify_one();  // a is gone: b takes it
    auto out = b.wait();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, 1);
    // A wait abandoned while parked leaves a later notify for the next wait.
    auto c = rt.spawn(wait(&n));
    std::this_thread::sleep_for(1ms);
    c.abort();
    ASSERT_FALSE(c.wait());
    n.notify_one();
    // The permit is stored for the next taker, which shows that the cancelled wait of c did not
    // swallow it.
    EXPECT_TRUE(n.try_take());
}

// The writer-thread pattern: an async sender waits for room, a plain thread
// receives and answers on one-shot reply ports.
// With a constructor: gcc 12 destroys an aggregate temporary inside a
// co_await expression twice, which would drop the reply port.
struct Request {
    Request(int v, oneshot::Sender<int> r) : value(v), reply(std::move(r)) {}
    int value;
    // Owned by the request, so destroying a request that was never answered also closes its reply
    // port.
    oneshot::Sender<int> reply;
};

TEST(ThreadQueue, PlainThreadServesAsyncRequesters) {
    Runtime rt(EIGHT);
    auto [tx, rx] = mpsc::channel<Request>(2);
    std::thread worker([r = std::move(rx)]() mutable {
        while (auto req = r.blocking_recv()) (void)std::move(req->reply).send(req->value * 2);
        // closed and empty: every sender is gone
    });
    auto sum = rt.block_on([](mpsc::Sender<Request> s) -> Task<int> {
        int total = 0;
        for (int i = 1; i <= 50; ++i) {
            auto [reply, answer] = oneshot::channel<int>();
            // -1 means the queue refused the request, -2 that the reply port was dropped
            // unanswered. Each answer is awaited before the next request, so at most one is under
            // way.
            if (!co_await s.send(Request{i, std::move(reply)})) co_return -1;
            auto v = co_await answer.recv();
            if (!v) co_return -2;
            total += *v;
        }
        co_return total;
    }(tx));
    { auto drop = std::move(tx); }
    // The worker's loop ends only when every sender is gone; with the original still alive this
    // join would hang.
    worker.join();
    ASSERT_TRUE(sum);
    // Each answer is twice its request: 2 * (1 + ... + 50) = 2 * 1275 = 2550.
    EXPECT_EQ(*sum, 50 * 51);
}

TEST(ThreadQueue, DroppingTheReceiverDropsQueuedReplySlots) {
    Runtime rt(EIGHT);
    auto [tx, rx] = mpsc::channel<Request>(4);
    auto [reply, answer] = oneshot::channel<int>();
    ASSERT_TRUE(tx.try_send(Request{1, std::move(reply)}));
    auto waiting = rt.spawn([](oneshot::Receiver<int> a) -> Task<Result<int, RecvError>> {
        co_return co_await a.recv();
    }(std::move(answer)));
    // The receiver dies with the thread's lambda, and the queued request with it; that destroys
    // the reply sender and wakes the waiting task with Closed. tx stays alive throughout, so it is
    // the receiver's end that empties the queue.
    std::thread([r = std::move(rx)]() mutable { (void)r.len(); }).join();  // the thread ends without serving
    auto out = waiting.wait();
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().kind, RecvError::Kind::Closed);
    EXPECT_TRUE(tx.is_closed());
}

}  // namespace
