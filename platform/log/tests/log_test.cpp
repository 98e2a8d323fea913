/*
 * Exercises the logging macros, spans, line formatting and process setup. Tests of events and
 * spans install a CaptureSubscriber through a ScopedSubscriber, log, and compare the stored
 * records with exact expected text; code on a second thread opens a scope there as well. Tests of
 * init() and of the global subscriber run their body in a forked child, so the parent process
 * keeps its own state. Such a body reports failure through its exit code, because a gtest
 * expectation failing in the child would not reach the parent.
 */
#include "tessaril/log.hpp"

#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace tessaril::log {
namespace {

using Record = CaptureSubscriber::Record;

// Gives the tests a field value that is neither a number nor a string and can be rendered only
// through its fmt formatter.
struct Hash {
    int v;
};

}  // namespace
}  // namespace tessaril::log

// A specialisation has to be declared in a namespace that encloses fmt, which is why tessaril::log
// is closed above and reopened below. The string_view base supplies parse().
template <>
struct fmt::formatter<tessaril::log::Hash> : fmt::formatter<std::string_view> {
    auto format(const tessaril::log::Hash& h, format_context& ctx) const {
        // The width of 4 counts digits after the prefix, so 0xab becomes 0x00ab.
        return fmt::format_to(ctx.out(), "0x{:04x}", h.v);
    }
};

namespace tessaril::log {
namespace {

class LogTest : public ::testing::Test {
protected:
    std::shared_ptr<CaptureSubscriber> capture = std::make_shared<CaptureSubscriber>();
    // Must stay below capture: members are initialised in declaration order, and this one needs
    // the finished pointer.
    ScopedSubscriber scoped{capture};
};

TEST_F(LogTest, EventsCarryTextsAndOrderedFields) {
    const std::uint64_t height = 42;
    TESSARIL_INFO("tessaril", "produced block #{} ({} txs)", height, 3);
    TESSARIL_INFO("tessaril_consensus::chain", "Imported block", kv("height", height), kv("hash", Hash{0xab}));
    // Fields may stand anywhere among the arguments. The placeholder takes "timeout", the first
    // argument that is not a kv, while peer and round become fields in the order written.
    TESSARIL_WARN("tessaril", "publish failed: {}", kv("peer", "p1"), std::string("timeout"), kv("round", -1));
    TESSARIL_ERROR("tessaril", "literal {braces} kept without arguments");
    // A kv never fills a placeholder, so the braces remain in the message and the field follows
    // it.
    TESSARIL_DEBUG("tessaril", "unfilled {} placeholder", kv("only", "field"));
    const std::vector<Record> want = {
        {Level::Info, "tessaril", "produced block #42 (3 txs)", {}, {}, " INFO tessaril: produced block #42 (3 txs)"},
        {Level::Info, "tessaril_consensus::chain", "Imported block", {{"height", "42"}, {"hash", "0x00ab"}}, {},
         " INFO tessaril_consensus::chain: Imported block height=42 hash=0x00ab"},
        {Level::Warn, "tessaril", "publish failed: timeout", {{"peer", "p1"}, {"round", "-1"}}, {},
         " WARN tessaril: publish failed: timeout peer=p1 round=-1"},
        {Level::Error, "tessaril", "literal {braces} kept without arguments", {}, {},
         "ERROR tessaril: literal {braces} kept without arguments"},
        {Level::Debug, "tessaril", "unfilled {} placeholder", {{"only", "field"}}, {},
         "DEBUG tessaril: unfilled {} placeholder only=field"},
    };
    EXPECT_EQ(capture->records(), want);
}

// Two placeholders with one argument are a format error. The event is recorded all the same, with
// the raw format string as its message.
TEST_F(LogTest, BadFormatKeepsTheEvent) {
    TESSARIL_INFO("tessaril", "two {} {} but one", 1);
    const auto r = capture->records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].message, "two {} {} but one");
}

TEST(Log, DisabledEventsDoNotEvaluateArguments) {
    // The bare info refuses the debug event and the debug span, and tessaril_p2p=warn refuses the
    // Info event of tessaril_p2p::network. Only the final Warn passes, so count() runs once.
    auto capture = std::make_shared<CaptureSubscriber>(*Filter::parse("info,tessaril_p2p=warn"));
    ScopedSubscriber scoped(capture);
    int evaluated = 0;
    const auto count = [&] { return ++evaluated; };
    TESSARIL_DEBUG("tessaril", "hidden {}", count());
    TESSARIL_INFO("tessaril_p2p::network", "hidden", kv("n", count()));
    auto span = TESSARIL_DEBUG_SPAN("tessaril", "hidden", kv("n", count()));
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(span.is_none());
    TESSARIL_WARN("tessaril_p2p::network", "shown {}", count());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(capture->records().size(), 1u);
}

TEST(Log, NoSubscriberMeansNothingIsEnabled) {
    // The test binary installs no global subscriber outside LogGlobal.
    if (detail::g_global.load() != nullptr) GTEST_SKIP() << "a global subscriber was installed by another test";
    EXPECT_FALSE(enabled(Level::Error, "tessaril"));
}

TEST_F(LogTest, SpansNestAndCarryFields) {
    auto height = TESSARIL_INFO_SPAN("tessaril_consensus::core", "height", kv("height", 7));
    {
        auto e1 = height.enter();
        // Created while height is entered, so the expected lines show it nested inside height.
        auto round = TESSARIL_DEBUG_SPAN("tessaril_consensus::core", "round", kv("round", 0), kv("step", "Propose"));
        auto e2 = round.enter();
        TESSARIL_INFO("tessaril_consensus::core", "Starting new height", kv("height", 7));
        auto plain = TESSARIL_INFO_SPAN("tessaril", "plain");
        auto e3 = plain.enter();
        TESSARIL_INFO("tessaril", "inside");
    }
    // The guards have been destroyed in reverse order, e3, e2, e1, so no span is current here.
    TESSARIL_INFO("tessaril", "outside");
    const auto r = capture->records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].spans, (std::vector<std::string>{"height", "round"}));
    EXPECT_EQ(r[0].line,
              " INFO height{height=7}:round{round=0 step=Propose}: tessaril_consensus::core: Starting new height height=7");
    // A span without fields is written without braces, while the outer spans keep theirs.
    EXPECT_EQ(r[1].line, " INFO height{height=7}:round{round=0 step=Propose}:plain: tessaril: inside");
    EXPECT_TRUE(r[2].spans.empty());
    EXPECT_EQ(r[2].line, " INFO tessaril: outside");
}

TEST(Log, SpanHandedToAPlainThreadIsItsParent) {
    auto capture = std::make_shared<CaptureSubscriber>();
    ScopedSubscriber scoped(capture);
    auto span = TESSARIL_INFO_SPAN("tessaril", "snapshot", kv("height", 100));
    // Captured by value, so the worker holds its own handles to the span and the subscriber.
    std::thread worker([span, capture] {
        ScopedSubscriber in_thread(capture);
        auto entered = span.enter();
        auto job = TESSARIL_INFO_SPAN("tessaril", "job");
        auto e = job.enter();
        TESSARIL_INFO("tessaril", "state snapshot written", kv("height", 100));
    });
    worker.join();
    const auto r = capture->records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].line, " INFO snapshot{height=100}:job: tessaril: state snapshot written height=100");
    EXPECT_TRUE(current_span().is_none());  // nothing leaked into this thread
}

// A minimal coroutine that suspends once and is resumed by another thread,
// the way an async runtime moves a task between workers.
struct Task {
    struct promise_type {
        Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        // The body runs at once up to its first co_await, so creating the task already logs
        // "before".
        std::suspend_never initial_suspend() noexcept { return {}; }
        // Keeps the frame alive after the body ends. Without this suspension the frame would free
        // itself and the later destroy() would act on a dead handle.
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
    // Task has no destructor that releases the frame, so whoever holds it must call destroy()
    // once.
    std::coroutine_handle<promise_type> handle;
};

// Awaitable that always suspends and hands the coroutine's handle out through `out`, leaving the
// caller to choose the thread that resumes it.
struct Hop {
    std::coroutine_handle<>* out;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { *out = h; }
    void await_resume() const noexcept {}
};

// The span is taken by value and so lives in the coroutine frame, where it outlasts the suspension
// and the change of thread.
Task consensus_step(Span span, std::coroutine_handle<>* resume_point) {
    {
        // The enclosing braces end this guard before the co_await. Otherwise it would be destroyed
        // on the resuming thread rather than on the one that entered the span.
        auto e = span.enter();
        TESSARIL_INFO("tessaril_consensus::core", "before");
    }
    co_await Hop{resume_point};  // no guard held across the suspension
    {
        auto e = span.enter();   // entered again on whichever thread resumed us
        TESSARIL_INFO("tessaril_consensus::core", "after");
    }
}

TEST(Log, SpanFollowsACoroutineAcrossThreads) {
    auto capture = std::make_shared<CaptureSubscriber>();
    ScopedSubscriber scoped(capture);
    std::coroutine_handle<> resume_point;
    // resume_point is already filled when this returns, since the body has run as far as Hop.
    Task t = consensus_step(TESSARIL_INFO_SPAN("tessaril_consensus::core", "vote", kv("round", 2)), &resume_point);
    std::thread other([&] {
        ScopedSubscriber s(capture);
        resume_point.resume();
    });
    other.join();
    // Done after the join, when the coroutine rests at its final suspension; this also destroys
    // the span held in the frame.
    t.handle.destroy();
    const auto r = capture->records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].line, " INFO vote{round=2}: tessaril_consensus::core: before");
    EXPECT_EQ(r[1].line, " INFO vote{round=2}: tessaril_consensus::core: after");
}

TEST(Log, FormatLineWithTimeAndColours) {
    const Field fields[] = {{"height", "5"}};
    SpanData span{Level::Info, "t", "height", {{"h", "5"}}, nullptr};
    Event e;
    e.level = Level::Warn;
    e.target = "tessaril_consensus::chain";
    e.message = "STATE root mismatch";
    e.fields = fields;
    e.span = &span;
    // 1714564800 seconds after the epoch is 2024-05-01 12:00:00 UTC, and the remaining 123456
    // microseconds become the six fractional digits.
    e.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1714564800123456));
    EXPECT_EQ(format_line(e, {}),
              "2024-05-01T12:00:00.123456Z  WARN height{h=5}: tessaril_consensus::chain: STATE root mismatch height=5");
    // The level is yellow, span names and braces are bold, field names italic, and equals signs
    // and the target dim. Each style is closed by a reset before the next starts.
    EXPECT_EQ(format_line(e, {.ansi = true, .with_time = false}),
              "\x1b[33m WARN\x1b[0m \x1b[1mheight{\x1b[0m\x1b[3mh\x1b[0m\x1b[2m=\x1b[0m5\x1b[1m}\x1b[0m: "
              "\x1b[2mtessaril_consensus::chain:\x1b[0m STATE root mismatch "
              "\x1b[3mheight\x1b[0m\x1b[2m=\x1b[0m5");
}

// Runs `body` in a child process with standard output captured.
std::string run_child(void (*body)()) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Text still buffered here would be duplicated by fork and then flushed by the child into the
    // pipe, ending up in the captured output.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        body();
        // _exit does not flush stdio buffers, so without this the last lines could be lost.
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(fds[1]);
    // read() reports the end only once no write end is open, so the parent has to close its own
    // copy first or the loop below would never finish.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // The child is awaited only after the pipe is drained; a child blocked on a full pipe would
    // never exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Turns a non-zero _exit in the body, or death by a signal, into a test failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

void log_some_lines() {
    TESSARIL_ERROR("tessaril", "an error");
    TESSARIL_WARN("tessaril", "a warning");
    TESSARIL_INFO("tessaril", "some info");
    TESSARIL_DEBUG("tessaril", "a debug line");
    TESSARIL_DEBUG("tessaril_p2p", "p2p debug");
    // These two bypass the macros. After init() they are expected in the same output under the
    // target spdlog.
    spdlog::info("from a library");
    spdlog::debug("library debug");
}

TEST(LogInit, ProcessSetUpFromTheEnvironment) {
    struct Case {
        const char* name;
        const char* filter;    // null: unset
        const char* no_color;  // null: unset
        bool debug, p2p_debug, library_debug, colour;
    };
    const Case CASES[] = {
        {"unset filter: info and above, colours", nullptr, nullptr, false, false, false, true},
        {"one malformed directive: as if unset", "debug,tessaril=loud", "", false, false, false, true},
        {"target directive", "info,tessaril_p2p=debug", "1", false, true, false, false},
        {"debug everywhere, library capped there too", "debug", "yes", true, true, true, false},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // Only a lambda without captures converts to the function pointer run_child takes, and a
        // static can be used without capturing it. The forked child inherits its value.
        static const Case* current;
        current = &c;
        const std::string out = run_child([] {
            if (current->filter) ::setenv("TESSARIL_LOG", current->filter, 1);
            else ::unsetenv("TESSARIL_LOG");
            // An empty NO_COLOR leaves colours on, as the second case expects, while "1" and "yes"
            // both switch them off.
            if (current->no_color) ::setenv("NO_COLOR", current->no_color, 1);
            else ::unsetenv("NO_COLOR");
            if (!init()) ::_exit(3);
            if (init()) ::_exit(4);  // installed once only
            log_some_lines();
        });
        EXPECT_NE(out.find("an error"), std::string::npos);
        EXPECT_NE(out.find("a warning"), std::string::npos);
        EXPECT_NE(out.find("some info"), std::string::npos);
        EXPECT_NE(out.find("from a library"), std::string::npos);
        EXPECT_EQ(out.find("a debug line") != std::string::npos, c.debug);
        EXPECT_EQ(out.find("p2p debug") != std::string::npos, c.p2p_debug);
        EXPECT_EQ(out.find("library debug") != std::string::npos, c.library_debug);
        EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.colour);
        if (!c.colour) {
            // One of the two blanks follows the timestamp and the other pads INFO to five columns.
            EXPECT_NE(out.find("  INFO tessaril: some info\n"), std::string::npos) << out;
            EXPECT_NE(out.find("  INFO spdlog: from a library\n"), std::string::npos) << out;
        }
    }
}

TEST(LogGlobal, InstalledOnceAndSeenByEveryThread) {
    auto capture = std::make_shared<CaptureSubscriber>();
    const std::string out = run_child([] {
        auto c = std::make_shared<CaptureSubscriber>();
        if (!set_global_subscriber(c)) ::_exit(3);
        auto again = set_global_subscriber(std::make_shared<CaptureSubscriber>());
        if (again || again.error().message() != "a global log subscriber is already installed") ::_exit(4);
        // This thread opens no scope of its own, so the event reaches the global subscriber.
        std::thread([] { TESSARIL_INFO("tessaril", "from a thread"); }).join();
        {
            auto scoped_capture = std::make_shared<CaptureSubscriber>();
            // While this scope lives it takes the thread's events instead of the global
            // subscriber, which is why c still holds a single record at the end.
            ScopedSubscriber scoped(scoped_capture);
            TESSARIL_INFO("tessaril", "scoped");
            if (scoped_capture->records().size() != 1) ::_exit(5);
        }
        const auto r = c->records();
        if (r.size() != 1 || r[0].message != "from a thread") ::_exit(6);
    });
    (void)capture;
    // Capturing subscribers print nothing, so the child's standard output stays empty.
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace tessaril::log
