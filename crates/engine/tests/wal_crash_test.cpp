// A real process drives the WAL actor and is SIGKILLed at a random moment;
// the log must then open, and hold every acknowledged entry, intact and in
// order, followed by whole entries of the same height only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "samples.hpp"
#include "tessaril/engine/wal/entry.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/testing/seed.hpp"
#include "tessaril/wal/log.hpp"

namespace {

using namespace engine_test;
namespace lg = qor_rarodadezuva_wal;
namespace we = qor_rarodadezuva_engine::wal::entry;

struct Ack {
    std::uint64_t height = 0;
    std::uint64_t entries = 0;
    bool reset_begun = false;  ///< a reset to the next height was under way when killed
};

// Starts the child, kills it `delay` after its first line (or after its
// start, when not `after_start`), and returns its acknowledgements.
std::vector<Ack> run_and_kill(const std::string& path, std::uint64_t seed, std::chrono::microseconds delay,
                              bool after_start) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const std::string seed_text = std::to_string(seed);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], 1);
        const char* args[] = {WAL_CRASH_CHILD, path.c_str(), seed_text.c_str(), nullptr};
        ::execv(WAL_CRASH_CHILD, const_cast<char* const*>(args));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // On a loaded machine the start alone can take longer than any delay.
    const auto start_limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (after_start && out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < start_limit) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    const auto deadline = std::chrono::steady_clock::now() + delay;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;  // the child ended by itself: a failure, reported below
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with status " << status;
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::vector<Ack> acks;
    std::istringstream lines(out);
    for (std::string tag; lines >> tag;) {
        Ack a;
        if ((tag != "A" && tag != "R") || !(lines >> a.height >> a.entries)) break;
        if (tag == "A")
            acks.push_back(a);
        else if (acks.empty())
            acks.push_back(Ack{0, 0, true});
        else
            acks.back().reset_begun = true;
    }
    return acks;
}

TEST(WalCrash, EveryAcknowledgedEntrySurvivesAKill) {
    int runs = 200;
    if (const char* env = std::getenv("TESSARIL_WAL_CRASH_RUNS")) runs = std::atoi(env);
    std::mt19937_64 rng(tessaril::testing::test_seed("EveryAcknowledgedEntrySurvivesAKill"));
    tessaril::testing::ScratchDir dir("wal-crash");
    std::size_t acked_runs = 0;
    std::size_t torn = 0;  // runs whose open had a torn tail to cut
    for (int run = 0; run < runs; ++run) {
        const std::uint64_t seed = rng();
        const auto path = (dir.path() / ("run" + std::to_string(run) + ".wal")).string();
        // Mostly a few milliseconds into the work, now and then during the start.
        const bool after_start = rng() % 8 != 0;
        const auto delay = std::chrono::microseconds(after_start ? rng() % 20000 : rng() % 3000);
        const auto acks = run_and_kill(path, seed, delay, after_start);
        SCOPED_TRACE("run " + std::to_string(run) + " seed " + std::to_string(seed));
        if (acks.empty() && !std::filesystem::exists(path)) continue;  // killed before the open
        if (!acks.empty() && acks.back().height > 0) ++acked_runs;
        const auto size_before = std::filesystem::file_size(path);
        auto log = lg::Log::open(path);
        ASSERT_TRUE(log) << log.error().text;
        if (std::filesystem::file_size(path) < size_before) ++torn;
        const Ack last = acks.empty() ? Ack{} : acks.back();
        const std::uint64_t h = log->sequence();
        // A reset is acknowledged only after it synced, so the file never
        // goes back to an older height; any later height starts empty. A
        // reset under way cuts the old entries before it names the new
        // height: the file may hold the old height with none of them.
        ASSERT_GE(h, last.height);
        ASSERT_LE(h, last.height + (last.reset_begun ? 1 : 0));
        const std::uint64_t must = h == last.height && !last.reset_begun ? last.entries : 0;
        ASSERT_GE(log->len(), must);
        auto it = log->iter();
        ASSERT_TRUE(it);
        std::uint64_t i = 0;
        while (auto item = it->next()) {
            ASSERT_TRUE(*item) << "entry " << i << ": " << item->error().text;
            auto e = we::decode_entry<Ctx>(SharedBytes(std::move(**item)), Codec{});
            ASSERT_TRUE(e) << e.error().text;
            ASSERT_EQ(*e, crash_entry(seed, h, i)) << "entry " << i << " of height " << h;
            ++i;
        }
        EXPECT_EQ(i, log->len());
        std::filesystem::remove(path);
    }
    // Most kills must land after some acknowledged write, or the test shows
    // nothing; under a sanitizer on a loaded machine the child starts
    // slowly and fewer do (80 of 200 seen), so a quarter is the floor.
    EXPECT_GT(acked_runs, static_cast<std::size_t>(runs) / 4);
    std::printf("%d runs, %zu with acknowledged writes, %zu torn tails cut\n", runs, acked_runs, torn);
}

}  // namespace
