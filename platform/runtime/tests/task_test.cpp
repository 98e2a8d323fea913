#include "tessaril/runtime/runtime.hpp"

#include <boost/asio/signal_set.hpp>
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessaril/runtime/cpus.hpp"
#include "tessaril/runtime/notify.hpp"
#include "tessaril/runtime/oneshot.hpp"
#include "tessaril/runtime/task_group.hpp"

#if defined(__SANITIZE_THREAD__)
// Asio's signal handler reads the wake-up pipe that the signal service opened
// on another thread; a signal handler cannot synchronise, and the pipe is
// written before the handler is installed.
extern "C" const char* __tsan_default_suppressions() { return "race:boost_asio_signal_handler\n"; }
#endif

namespace {

using namespace tessaril::runtime;
using namespace std::chrono_literals;

constexpr RuntimeOptions EIGHT{.worker_threads = 8};

Task<int> answer() { co_return 42; }
Task<int> fails() {
    co_await sleep_for(0ms);
    throw std::runtime_error("boom");
}
Task<int> waits_forever() {
    co_await pending();
    co_return 1;
}
Task<void> void_task(std::atomic<int>* hits) {
    ++*hits;
    co_return;
}

TEST(Task, OutcomesOfSpawnedTasks) {
    Runtime rt(EIGHT);
    auto ok = rt.block_on(answer());
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 42);

    auto panic = rt.block_on(fails());
    ASSERT_FALSE(panic);
    EXPECT_EQ(panic.error(), (JoinError{JoinError::Kind::Panicked, "boom"}));
    EXPECT_EQ(panic.error().message(), "task panicked: boom");

    auto h = rt.spawn(waits_forever());
    EXPECT_FALSE(h.is_finished());
    h.abort();
    auto cancelled = h.wait();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is_cancelled());
    EXPECT_EQ(cancelled.error().message(), "task was cancelled");

    std::atomic<int> hits{0};
    EXPECT_TRUE(rt.block_on(void_task(&hits)));
    EXPECT_EQ(hits.load(), 1);
}

// Abort lands at the next suspension point: the code between two awaits runs
// to its end.
Task<int> counts(Notifier* step, std::atomic<int>* progress) {
    for (;;) {
        co_await step->notified();
        progress->fetch_add(1);
        progress->fetch_add(1);  // never split from the line above
    }
}

TEST(Task, AbortEndsTheTaskAtItsNextSuspension) {
    Runtime rt(EIGHT);
    Notifier step;
    std::atomic<int> progress{0};
    auto h = rt.spawn(counts(&step, &progress));
    step.notify_one();
    while (progress.load() < 2) std::this_thread::yield();
    h.abort();
    auto out = h.wait();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is_cancelled());
    EXPECT_EQ(progress.load() % 2, 0);
}

// A task that is not running when it is aborted never runs again, even when
// the wake-up of its wait lands before the abort has reached the task's
// strand. Without that, a cancelled timer's task could publish its expiry
// after the cancel. One worker thread makes the moments exact: a probe queued
// behind the task runs once the task has parked, and a task holding the
// worker keeps the abort from reaching the task until the wake has landed
// (and, spawned first, keeps the task from starting at all).
TEST(Task, AWakeAfterTheAbortNeverResumesTheTask) {
    Runtime rt({.worker_threads = 1});
    Handle h = rt.handle();
    struct Case {
        const char* name;
        std::function<Task<void>()> wait;  // the task's one wait
        std::function<void()> wake;        // from the test thread, right after the abort
        // False when the wake may have come before the abort after all.
        std::function<bool()> in_time = [] { return true; };
    };
    for (const bool parked : {true, false}) {
        for (int round = 0; round < 10; ++round) {
            auto [tx, rx] = oneshot::channel<int>();
            auto sender = std::make_shared<oneshot::Sender<int>>(std::move(tx));
            auto receiver = std::make_shared<oneshot::Receiver<int>>(std::move(rx));
            auto step = std::make_shared<Notifier>();
            auto release = std::make_shared<std::atomic<bool>>(false);
            auto job_done = std::make_shared<std::atomic<bool>>(false);
            // The timer must fire after the abort: while the worker is held.
            auto due = std::make_shared<std::atomic<Instant>>(Instant::max());
            const Case cases[] = {
                {"oneshot", [=]() -> Task<void> { (void)co_await receiver->recv(); },
                 [=] { (void)std::move(*sender).send(1); }},
                {"notifier", [=]() -> Task<void> { co_await step->notified(); }, [=] { step->notify_one(); }},
                {"sleep",
                 [=]() -> Task<void> {
                     due->store(Clock::now() + 20ms);
                     co_await sleep_until(due->load());
                 },
                 [=] {
                     if (parked) std::this_thread::sleep_until(due->load() + 2ms);
                 },
                 [=] { return Clock::now() < due->load(); }},
                {"blocking job",
                 [=]() -> Task<void> {
                     // Named first: gcc 12 destroys a lambda temporary inside a
                     // co_await expression twice.
                     auto job = h.run_blocking([=] {
                         while (!release->load()) std::this_thread::yield();
                         job_done->store(true);
                     });
                     (void)co_await std::move(job);
                 },
                 [=] {
                     release->store(true);
                     if (!parked) return;  // never submitted
                     while (!job_done->load()) std::this_thread::yield();
                     std::this_thread::sleep_for(1ms);  // its completion queued
                 }},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (parked ? ", parked" : ", not started"));
                std::atomic<bool> went_on{false};
                auto spawn_task = [&] {
                    return rt.spawn([](std::function<Task<void>()> wait, std::atomic<bool>* went_on) -> Task<void> {
                        co_await wait();
                        went_on->store(true);
                    }(c.wait, &went_on));
                };
                JoinHandle<void> task;
                if (parked) {
                    task = spawn_task();
                    ASSERT_TRUE(rt.block_on([]() -> Task<void> { co_return; }()));
                }
                std::atomic<bool> hold{true};
                std::atomic<bool> holding{false};
                auto holder = rt.spawn([](std::atomic<bool>* hold, std::atomic<bool>* holding) -> Task<void> {
                    holding->store(true);
                    while (hold->load()) std::this_thread::yield();
                    co_return;
                }(&hold, &holding));
                while (!holding.load()) std::this_thread::yield();
                if (!c.in_time()) {  // this machine paused the test too long
                    hold = false;
                    (void)task.wait();
                    continue;
                }
                if (!parked) task = spawn_task();
                task.abort();
                c.wake();
                hold = false;
                auto out = task.wait();
                ASSERT_FALSE(out) << "round " << round;
                EXPECT_TRUE(out.error().is_cancelled());
                EXPECT_FALSE(went_on.load());
            }
        }
    }
}

Task<Outcome<int>> join_other(Handle h) {
    auto child = h.spawn(answer());
    co_return co_await child.join();
}

Task<int> sleeper(Duration d) {
    co_await sleep_for(d);
    co_return 7;
}

TEST(Task, JoinFromAnotherTaskAndDetachOnDrop) {
    Runtime rt(EIGHT);
    auto joined = rt.block_on(join_other(rt.handle()));
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined);
    EXPECT_EQ(**joined, 42);

    // A dropped handle detaches: the task still runs to its end.
    auto [tx, rx] = oneshot::channel<int>();
    {
        auto detached = rt.spawn([](oneshot::Sender<int> s) -> Task<void> {
            co_await sleep_for(1ms);
            (void)std::move(s).send(5);
        }(std::move(tx)));
    }
    auto got = rt.block_on([](oneshot::Receiver<int> r) -> Task<int> {
        auto v = co_await r.recv();
        co_return v ? *v : -1;
    }(std::move(rx)));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 5);
}

TEST(Task, SleepUntilADeadline) {
    Runtime rt(EIGHT);
    const auto start = Clock::now();
    auto r = rt.block_on([](Instant at) -> Task<int> {
        co_await sleep_until(at);
        co_return 1;
    }(start + 3ms));
    ASSERT_TRUE(r);
    EXPECT_GE(Clock::now() - start, 3ms);
}

TEST(Task, ShutdownEndsEveryTaskStillRunning) {
    std::vector<JoinHandle<int>> handles;
    {
        Runtime rt(EIGHT);
        for (int i = 0; i < 64; ++i) handles.push_back(rt.spawn(i % 2 ? waits_forever() : sleeper(1h)));
        rt.shutdown();
        EXPECT_EQ(rt.handle().live_tasks(), 0u);
        // After shutdown nothing new runs.
        auto late = rt.spawn(answer());
        auto out = late.wait();
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().is_cancelled());
    }
    for (auto& h : handles) {
        auto out = h.wait();
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().is_cancelled());
    }
}

Task<Outcome<std::string>> await_blocking(Handle h, int kind) {
    auto job = h.spawn_blocking([kind]() -> std::string {
        if (kind == 1) throw std::runtime_error("disk on fire");
        return "done on " + std::string(kind == 0 ? "pool" : "?");
    });
    co_return co_await job.join();
}

TEST(Task, BlockingJobsReportTheirOutcome) {
    Runtime rt(EIGHT);
    auto ok = rt.block_on(await_blocking(rt.handle(), 0));
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(**ok, "done on pool");
    auto panic = rt.block_on(await_blocking(rt.handle(), 1));
    ASSERT_TRUE(ok && !*panic);
    EXPECT_EQ(panic->error(), (JoinError{JoinError::Kind::Panicked, "disk on fire"}));

    // A job aborted before it starts never runs: fill a one-thread pool first.
    Runtime small({.worker_threads = 2, .max_blocking_threads = 1});
    std::atomic<bool> release{false};
    std::atomic<bool> ran{false};
    auto blocker = small.handle().spawn_blocking([&] {
        while (!release.load()) std::this_thread::yield();
    });
    auto queued = small.handle().spawn_blocking([&] { ran = true; });
    queued.abort();
    release = true;
    EXPECT_TRUE(blocker.wait());
    auto out = queued.wait();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is_cancelled());
    EXPECT_FALSE(ran.load());
}

Task<Outcome<std::string>> run_awaited(Handle h, int kind) {
    co_return co_await h.run_blocking([kind]() -> std::string {
        if (kind == 1) throw std::runtime_error("disk on fire");
        return "done on pool";
    });
}

TEST(Task, AwaitedBlockingJobsReportTheirOutcome) {
    Runtime rt(EIGHT);
    auto ok = rt.block_on(run_awaited(rt.handle(), 0));
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(**ok, "done on pool");
    auto panic = rt.block_on(run_awaited(rt.handle(), 1));
    ASSERT_TRUE(panic && !*panic);
    EXPECT_EQ(panic->error(), (JoinError{JoinError::Kind::Panicked, "disk on fire"}));
    auto unit = rt.block_on([](Handle h) -> Task<bool> {
        auto out = co_await h.run_blocking([] {});
        co_return out.has_value();
    }(rt.handle()));
    ASSERT_TRUE(unit);
    EXPECT_TRUE(*unit);

    // Many tasks at once through a small pool: every answer reaches its own task.
    Runtime small({.worker_threads = 2, .max_blocking_threads = 3});
    std::vector<JoinHandle<int>> tasks;
    for (int i = 0; i < 200; ++i)
        tasks.push_back(small.spawn([](Handle h, int i) -> Task<int> {
            int sum = 0;
            for (int k = 0; k < 20; ++k) {
                auto out = co_await h.run_blocking([i, k] { return i + k; });
                sum += out ? *out : -100'000;
            }
            co_return sum;
        }(small.handle(), i)));
    for (int i = 0; i < 200; ++i) {
        auto out = tasks[static_cast<std::size_t>(i)].wait();
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, 20 * i + 190);
    }
}

TEST(Task, AbortingTheAwaitingTaskEndsTheWait) {
    Runtime rt({.worker_threads = 2, .max_blocking_threads = 1});
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    std::atomic<bool> queued_ran{false};
    // The first job holds the pool's one thread; the second stays queued.
    auto holder = rt.spawn([](Handle h, std::atomic<bool>* running, std::atomic<bool>* release) -> Task<int> {
        auto out = co_await h.run_blocking([=] {
            running->store(true);
            while (!release->load()) std::this_thread::yield();
            return 1;
        });
        co_return out ? *out : 0;
    }(rt.handle(), &running, &release));
    while (!running.load()) std::this_thread::yield();
    auto waiter = rt.spawn([](Handle h, std::atomic<bool>* ran) -> Task<int> {
        auto out = co_await h.run_blocking([=] {
            ran->store(true);
            return 2;
        });
        co_return out ? *out : 0;
    }(rt.handle(), &queued_ran));

    // Both waits end while the running job still runs.
    std::this_thread::sleep_for(2ms);
    waiter.abort();
    holder.abort();
    for (auto* h : {&waiter, &holder}) {
        auto out = h->wait();
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().is_cancelled());
    }
    EXPECT_TRUE(running.load());
    release = true;
    rt.shutdown();  // waits for the running job
    EXPECT_FALSE(queued_ran.load());
}

TEST(Task, ShutdownCancelsAwaitedJobsStillQueued) {
    std::atomic<bool> release{false};
    std::atomic<bool> blocking{false};
    std::atomic<int> ran{0};
    JoinHandle<int> waiter;
    {
        Runtime rt({.worker_threads = 2, .max_blocking_threads = 1});
        auto blocker = rt.handle().spawn_blocking([&] {
            blocking = true;
            while (!release.load()) std::this_thread::yield();
        });
        // The blocker must hold the only pool thread before the job is
        // queued behind it; still queued itself, shutdown would cancel it.
        while (!blocking.load()) std::this_thread::yield();
        waiter = rt.spawn([](Handle h, std::atomic<int>* ran) -> Task<int> {
            auto out = co_await h.run_blocking([=] { return ran->fetch_add(1) + 1; });
            co_return out ? *out : 0;
        }(rt.handle(), &ran));
        // The pool thread is freed only once the wait has ended, so the
        // queued job cannot start before the task's abort reaches it.
        std::thread releaser([&] {
            while (!waiter.is_finished()) std::this_thread::yield();
            release = true;
        });
        rt.shutdown();
        releaser.join();
        EXPECT_TRUE(blocker.wait());
    }
    auto out = waiter.wait();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is_cancelled());
    EXPECT_EQ(ran.load(), 0);
}

TEST(Task, BlockingJobsFromManyThreadsEndOnceEachThroughShutdown) {
    // Jobs come in from several threads at once, so pool threads keep
    // watching for the next one and take it from the submitter's hand; the
    // runtime then shuts down while the jobs still come in. Every job must
    // end exactly once: run, or cancelled, never lost or run twice.
    constexpr int THREADS = 4;
    constexpr int BEFORE = 3'000;  // per thread, all awaited before the shutdown
    constexpr int DURING = 3'000;  // per thread, submitted while it shuts down
    std::atomic<int> ran{0};
    std::vector<std::vector<JoinHandle<int>>> handles(THREADS);
    {
        Runtime rt({.worker_threads = 2, .max_blocking_threads = 3});
        auto h = rt.handle();
        auto submit = [&](int t, int count) {
            for (int i = 0; i < count; ++i)
                handles[static_cast<std::size_t>(t)].push_back(h.spawn_blocking([&ran, i] {
                    ran.fetch_add(1);
                    return i;
                }));
        };
        std::vector<std::thread> submitters;
        for (int t = 0; t < THREADS; ++t) submitters.emplace_back(submit, t, BEFORE);
        for (auto& s : submitters) s.join();
        submitters.clear();
        for (auto& per_thread : handles)
            for (std::size_t i = 0; i < per_thread.size(); ++i) {
                auto out = per_thread[i].wait();
                ASSERT_TRUE(out);
                EXPECT_EQ(*out, static_cast<int>(i));
            }
        EXPECT_EQ(ran.load(), THREADS * BEFORE);
        for (auto& per_thread : handles) per_thread.clear();

        for (int t = 0; t < THREADS; ++t) submitters.emplace_back(submit, t, DURING);
        rt.shutdown();
        for (auto& s : submitters) s.join();
    }
    int finished = 0;
    int cancelled = 0;
    for (auto& per_thread : handles)
        for (std::size_t i = 0; i < per_thread.size(); ++i) {
            auto out = per_thread[i].wait();
            if (out) {
                EXPECT_EQ(*out, static_cast<int>(i));
                ++finished;
            } else {
                EXPECT_TRUE(out.error().is_cancelled());
                ++cancelled;
            }
        }
    EXPECT_EQ(finished + cancelled, THREADS * DURING);
    EXPECT_EQ(ran.load(), THREADS * BEFORE + finished);
}

TEST(Task, BlockingPoolStopsAtItsCap) {
    Runtime rt({.worker_threads = 2, .max_blocking_threads = 3});
    std::atomic<int> running{0};
    std::atomic<bool> release{false};
    std::vector<JoinHandle<void>> jobs;
    for (int i = 0; i < 10; ++i) jobs.push_back(rt.handle().spawn_blocking([&] {
        running.fetch_add(1);
        while (!release.load()) std::this_thread::yield();
    }));
    while (running.load() < 3) std::this_thread::yield();
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(running.load(), 3);
    release = true;
    for (auto& j : jobs) EXPECT_TRUE(j.wait());
    EXPECT_EQ(running.load(), 10);
}

TEST(Runtime, DefaultWorkersFollowTheCpusTheProcessMayUse) {
    // Pinned to one CPU, as under `taskset -c 0`: one worker, however many
    // CPUs the machine has.
    std::size_t pinned = 0;
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        pinned = default_worker_threads();
    }).join();
    EXPECT_EQ(pinned, 1u);
    EXPECT_GE(default_worker_threads(), 1u);
}

TEST(Task, CtrlCCompletesOnSigint) {
    // A raise must not end the test process, neither before the wait's
    // handler is in place nor after the wait has ended (the last set of a
    // signal to go restores its default action): a set of the test's own
    // holds the handler for the whole test, while it raises until the wait
    // completes.
    boost::asio::io_context guard_io;
    boost::asio::signal_set guard(guard_io, SIGINT);
    Runtime rt(EIGHT);
    auto h = rt.spawn([]() -> Task<bool> {
        auto r = co_await ctrl_c();
        co_return r.has_value();
    }());
    while (!h.is_finished()) {
        std::raise(SIGINT);
        std::this_thread::sleep_for(1ms);
    }
    auto out = h.wait();
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out);
}

TEST(TaskGroupLife, StopAbortsJoinWaitsAndFailuresAreReported) {
    Runtime rt({.worker_threads = 2});
    std::mutex mutex;
    std::vector<std::string> failures;
    TaskGroup group(rt.handle(), [&](std::string_view what, std::exception_ptr e) {
        std::string text(what);
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            text += ": ";
            text += ex.what();
        }
        std::lock_guard lock(mutex);
        failures.push_back(std::move(text));
    });
    std::atomic<int> cancelled{0};
    auto forever = [&]() -> Task<void> {
        struct Count {
            std::atomic<int>& n;
            ~Count() { ++n; }
        } count{cancelled};
        co_await pending();
    };
    auto fails = []() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("disk gone");
    };
    ASSERT_TRUE(group.spawn(forever(), "first"));
    ASSERT_TRUE(group.spawn(forever(), "second"));
    ASSERT_TRUE(group.spawn(fails(), "failing"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (group.size() != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(group.size(), 2u) << "an ended task leaves the group";
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(failures, std::vector<std::string>{"failing: disk gone"});
    }

    group.close_and_abort_all();
    auto joined = rt.block_on(group.join());
    ASSERT_TRUE(joined);
    EXPECT_EQ(cancelled, 2) << "join returns only after every task has ended";
    EXPECT_EQ(group.size(), 0u);
    EXPECT_FALSE(group.spawn(forever(), "late")) << "a closed group starts nothing";
    std::lock_guard lock(mutex);
    EXPECT_EQ(failures.size(), 1u) << "a cancellation is no failure";
}

}  // namespace
