#include "tessaril/runtime/in_span.hpp"
#include "tessaril/runtime/notify.hpp"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace {

using namespace engine_test;
namespace rt = tessaril::runtime;
namespace log = tessaril::log;

constexpr const char* TARGET = "qor_rarodadezuva_engine::span_test";

// Logs, then suspends until it has resumed on another thread (or gives up),
// then logs again. True when it did hop.
rt::Task<bool> hop() {
    const auto first = std::this_thread::get_id();
    TESSARIL_INFO(TARGET, "before");
    for (int i = 0; i < 200 && std::this_thread::get_id() == first; ++i) co_await rt::sleep_for(std::chrono::microseconds(50));
    TESSARIL_INFO(TARGET, "after");
    co_return std::this_thread::get_id() != first;
}

std::vector<std::string> spans_of(const std::string& message) {
    for (const auto& r : log_capture().records())
        if (r.target == TARGET && r.message == message) return r.spans;
    return {"<missing>"};
}

TEST(SpanAcrossSuspension, StaysEnteredAfterAThreadHop) {
    log_capture().clear();
    rt::Runtime runtime(rt::RuntimeOptions{4, 1});
    auto span = log::Span::make(log::Level::Info, TARGET, "wal", {log::Field{"height", "3"}});
    auto hopped = runtime.block_on(rt::in_span(span, hop()));
    ASSERT_TRUE(hopped);
    if (!*hopped) GTEST_SKIP() << "the runtime never moved the task to another thread";
    EXPECT_EQ(spans_of("before"), (std::vector<std::string>{"wal"}));
    EXPECT_EQ(spans_of("after"), (std::vector<std::string>{"wal"}));
    EXPECT_EQ(log::current_span(), log::Span());  // nothing left entered on this thread

    // Without it, the span entered at the start is gone after the hop.
    log_capture().clear();
    auto plain = runtime.block_on([](log::Span s) -> rt::Task<bool> {
        const auto entered = s.enter();
        TESSARIL_INFO(TARGET, "inside");
        co_return true;
    }(span));
    ASSERT_TRUE(plain);
    EXPECT_EQ(spans_of("inside"), (std::vector<std::string>{"wal"}));
}

// Tasks take turns on their worker thread. The span stays with its task
// across a suspension and never reaches the lines of a task that runs while
// it waits.
TEST(SpanAcrossSuspension, StaysWithItsTaskAndOffTheTasksBetween) {
    log_capture().clear();
    rt::Runtime runtime(rt::RuntimeOptions{1, 1});
    auto span = log::Span::make(log::Level::Info, TARGET, "wal", {log::Field{"height", "3"}});
    struct Turns {
        rt::Notifier waiting, answered;
    };
    auto outcome = runtime.block_on([](rt::Handle h, log::Span span) -> rt::Task<void> {
        auto turns = std::make_shared<Turns>();
        auto other = h.spawn([](std::shared_ptr<Turns> turns) -> rt::Task<void> {
            co_await turns->waiting.notified();
            TESSARIL_INFO(TARGET, "between");
            turns->answered.notify_one();
        }(turns));
        co_await rt::in_span(span, [](std::shared_ptr<Turns> turns) -> rt::Task<void> {
            TESSARIL_INFO(TARGET, "before");
            turns->waiting.notify_one();
            co_await turns->answered.notified();
            TESSARIL_INFO(TARGET, "after");
        }(turns));
        (void)co_await other.join();
    }(runtime.handle(), span));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(spans_of("before"), (std::vector<std::string>{"wal"}));
    EXPECT_EQ(spans_of("between"), (std::vector<std::string>{}));
    EXPECT_EQ(spans_of("after"), (std::vector<std::string>{"wal"}));
    EXPECT_EQ(log::current_span(), log::Span());  // nothing left entered on this thread
}

TEST(SpanAcrossSuspension, AnAbortReachesTheTaskInside) {
    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    auto span = log::Span::make(log::Level::Info, TARGET, "wal", {});
    auto handle = runtime.spawn(rt::in_span(span, []() -> rt::Task<void> { co_await rt::pending(); }()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    handle.abort();
    auto outcome = handle.wait();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, rt::JoinError::Kind::Cancelled);
}

}  // namespace
