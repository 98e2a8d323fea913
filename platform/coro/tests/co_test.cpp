/*
 * Drives small coroutines by hand through `Co` and compares the effects they yield, their results
 * and the lifetime of their frames with fixed expectations. Step coroutines do the yielding, run
 * bodies await them, and each test plays the engine: it calls `resume` once to start, then once
 * per pending effect. Answers flow back through `Resume` into the innermost suspended step, and
 * from there up the awaiting callers as return values or exceptions. Tests share no state;
 * counters and output vectors are passed in by pointer.
 */
#include "tessaril/coro/co.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tessaril::coro::Co;

// Effects with a constructor: gcc 12 destroys an aggregate temporary that is
// part of a co_yield or co_await expression twice.
struct Effect {
    Effect(std::string w, int a) : what(std::move(w)), arg(a) {}
    std::string what;
    int arg = 0;
};
struct Resume {
    int value = 0;
};

using CoreRun = Co<Effect, Resume, int>;
template <class T>
using Step = CoreRun::Step<T>;

// The string is a by-value parameter, so it lives in the step's frame until the body starts and
// moves it into the effect.
Step<int> ask(std::string what, int arg) {
    Resume r = co_yield Effect{std::move(what), arg};
    co_return r.value;
}

// The second question carries the first answer, so a lost or swapped answer changes both the
// effect and the sum. With 2 and answers of arg + 1: 2 gives 3, 3 gives 4, sum 7.
Step<int> ask_twice(int arg) {
    int a = co_await ask("first", arg);
    int b = co_await ask("second", a);
    co_return a + b;
}

// The `co_return` is what makes this a coroutine. It finishes without yielding, so the driver goes
// straight back to the caller within the same `resume`.
Step<void> nothing() { co_return; }

CoreRun body_no_yield(int v) {
    co_await nothing();
    co_return v;
}
CoreRun body_one(int v) { co_return co_await ask("one", v); }
CoreRun body_nested(int v) { co_return co_await ask_twice(v) * 10; }

// A scripted engine: each effect is answered by a function of its argument.
struct Script {
    std::string name;
    CoreRun (*body)(int);
    int input;
    std::vector<std::string> effects;
    int result;
};

TEST(Co, ScriptedRunsYieldAndFinish) {
    const Script cases[] = {
        {"body without effects finishes on the start resume", body_no_yield, 7, {}, 7},
        {"one effect answered once", body_one, 3, {"one"}, 4},
        {"nested steps yield on the same run in order", body_nested, 2, {"first", "second"}, (3 + 4) * 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreRun run = c.body(c.input);
        std::vector<std::string> seen;
        const Effect* e = run.resume(Resume{-999});  // the start value is not inspected
        while (e != nullptr) {
            seen.push_back(e->what);
            EXPECT_EQ(run.effect(), e);
            // `e` points into the run, and `resume` clears that effect. The answer is computed
            // from `e->arg` before the call, and `e` is replaced by its return value.
            e = run.resume(Resume{e->arg + 1});
        }
        EXPECT_TRUE(run.done());
        EXPECT_EQ(run.effect(), nullptr);
        EXPECT_EQ(seen, c.effects);
        EXPECT_EQ(std::move(run).result(), c.result);
    }
}

Step<int> leaf(int i) { co_return i & 1; }

CoreRun million_awaits() {
    int sum = 0;
    // All these awaits complete inside the first `resume`. Each step's frame is destroyed at the
    // end of its statement, so frames do not pile up. Half of the values of `i` are odd, giving
    // 500,000.
    for (int i = 0; i < 1'000'000; ++i) sum += co_await leaf(i);
    Resume r = co_yield Effect{"done", sum};
    co_return r.value;
}

TEST(Co, MillionSequentialNestedAwaitsKeepTheStackFlat) {
    CoreRun run = million_awaits();
    const Effect* e = run.resume(Resume{});
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->arg, 500'000);
    EXPECT_EQ(run.resume(Resume{42}), nullptr);
    EXPECT_EQ(std::move(run).result(), 42);
}

// Depth 200 puts 201 of these frames above the body; the 200 with a nonzero depth each add 1 to
// the answer 5, giving 205.
Step<int> recurse(int depth) {
    if (depth == 0) co_return co_await ask("bottom", 0);
    int below = co_await recurse(depth - 1);
    co_return below + 1;
}
CoreRun deep(int depth) { co_return co_await recurse(depth); }

TEST(Co, DeepRecursionYieldsFromTheBottom) {
    CoreRun run = deep(200);
    const Effect* e = run.resume(Resume{});
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->what, "bottom");
    EXPECT_EQ(run.resume(Resume{5}), nullptr);
    EXPECT_EQ(std::move(run).result(), 205);
}

// Counts live frames: one guard sits in each frame under test, and copying is deleted so that no
// uncounted copy can lower the count.
struct Alive {
    int* count;
    explicit Alive(int* c) : count(c) { ++*count; }
    Alive(const Alive&) = delete;
    ~Alive() { --*count; }
};

Step<int> held(int depth, int* count) {
    Alive guard(count);
    if (depth == 0) co_return co_await ask("parked", 0);
    co_return co_await held(depth - 1, count);
}
CoreRun parked_run(int depth, int* count) {
    Alive guard(count);
    co_return co_await held(depth, count);
}

TEST(Co, DestroyingASuspendedRunFreesEveryFrame) {
    int alive = 0;
    {
        CoreRun run = parked_run(50, &alive);
        ASSERT_NE(run.resume(Resume{}), nullptr);
        EXPECT_EQ(alive, 52);  // body, 50 steps and the innermost step
    }
    EXPECT_EQ(alive, 0);
    {
        CoreRun never_started = parked_run(3, &alive);
        EXPECT_EQ(alive, 0);  // lazily started: nothing ran yet
    }
    EXPECT_EQ(alive, 0);
}

Step<int> throws_after_yield() {
    (void)co_await ask("before", 0);
    // The promise stores the exception, and the caller's `co_await` rethrows it once the driver
    // resumes that caller.
    throw std::runtime_error("core broke");
}
CoreRun catches() {
    try {
        co_await throws_after_yield();
    } catch (const std::runtime_error& e) {
        co_return 1;
    }
    co_return 0;
}
CoreRun escapes() { co_return co_await throws_after_yield(); }

TEST(Co, ExceptionsTravelUpTheRun) {
    {
        CoreRun run = catches();
        ASSERT_NE(run.resume(Resume{}), nullptr);
        EXPECT_EQ(run.resume(Resume{}), nullptr);
        EXPECT_EQ(std::move(run).result(), 1);
    }
    {
        CoreRun run = escapes();
        ASSERT_NE(run.resume(Resume{}), nullptr);
        EXPECT_THROW((void)run.resume(Resume{}), std::runtime_error);
        // An escaping exception still brings the body to its final suspend point, so the run
        // counts as done without having stored a value.
        EXPECT_TRUE(run.done());
    }
}

using VoidRun = Co<Effect, Resume>;
VoidRun void_body(std::vector<int>* out) {
    Resume r = co_yield Effect{"x", 1};
    out->push_back(r.value);
}

TEST(Co, VoidBodiesAndMovedRuns) {
    std::vector<int> out;
    VoidRun a = void_body(&out);
    VoidRun b = std::move(a);
    ASSERT_NE(b.resume(Resume{}), nullptr);
    EXPECT_EQ(b.resume(Resume{9}), nullptr);
    // A void run has no `result()`, so the vector shows that the answer reached the body.
    EXPECT_EQ(out, std::vector<int>{9});
}

}  // namespace
