// A child process commits block-sized staged batches in a loop and acknowledges
// each on a pipe; it is killed with SIGKILL at random moments. After every kill
// the database must reopen with every acknowledged commit present, and the
// newest commit whole (a batch lands entirely or not at all): the head names a
// stored block and the stored state recomputes to that block's roots.
//
// SIGKILL ends the process but not the machine: the operating system still holds
// the written pages, so this shows the write-ahead log and batch atomicity, not
// the power-cut safety that the synced commit adds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "chain_commit.hpp"
#include "commit_layout.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/testing/seed.hpp"
#include "test_util.hpp"

extern char** environ;

namespace tessaril_storage::db {
namespace {

using testing::TempDir;

struct Killed {
    std::vector<std::uint64_t> acknowledged;
    int status = 0;
};

// When to kill: while RocksDB opens and replays its log (`during_open`), or after
// the child acknowledged `commits` commits and then `pause` more, which lands at
// a random moment of a following commit whatever the speed of the machine.
struct KillPoint {
    bool during_open = false;
    int commits = 0;
    std::chrono::microseconds pause{0};
};

Killed run_and_kill(const std::filesystem::path& dir, const KillPoint& when) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string program = TESSARIL_STORAGE_TEST_CHILD;
    const std::string mode = "commit-loop";
    const std::string path = dir.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()),
                    const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("posix_spawn");
    }
    std::string text;
    char buffer[4096];
    if (!when.during_open) {
        // Lines so far: "open" and then one per acknowledged commit.
        const auto lines = [&text] { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); };
        while (lines() < 1 + when.commits) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;  // the child died on its own: the status check reports it
            text.append(buffer, static_cast<std::size_t>(n));
        }
        std::this_thread::sleep_for(when.pause);
    }
    ::kill(pid, SIGKILL);
    Killed killed;
    ::waitpid(pid, &killed.status, 0);

    // Everything the child wrote before it died is still in the pipe.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        if (line != "open") killed.acknowledged.push_back(std::stoull(line));
    }
    return killed;
}

// The head names a stored block of the head number, and the state as stored
// recomputes to the roots that block carries (a block and the state it
// describes land in one batch).
::testing::AssertionResult head_consistent(const Database& db, std::uint64_t counter) {
    const blockstore::BlockStore blocks(db);
    const state::StateDb state(db);
    const auto number = blocks.head_number();
    const auto hash = blocks.head_hash();
    if (!number || !hash) return ::testing::AssertionFailure() << "head unreadable";
    if (*number != counter) return ::testing::AssertionFailure() << "head " << *number << " but counter " << counter;
    if (!*hash) {
        if (counter == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no head hash after commit " << counter;
    }
    const auto block = blocks.get_block_by_hash(**hash);
    if (!block || !*block) return ::testing::AssertionFailure() << "the head hash names no stored block";
    if ((*block)->header.number != *number) return ::testing::AssertionFailure() << "the head block has another number";
    const auto state_root = state.compute_state_root();
    const auto staking_root = state.compute_staking_root();
    if (!state_root || !staking_root) return ::testing::AssertionFailure() << "roots do not compute";
    if (*state_root != (*block)->header.state_root) return ::testing::AssertionFailure() << "state root differs";
    if (*staking_root != (*block)->header.mix_hash) return ::testing::AssertionFailure() << "staking root differs";
    return ::testing::AssertionSuccess();
}

// Every operation of commit n is stored with its exact value.
::testing::AssertionResult commit_present(const Database& db, std::uint64_t n) {
    for (const auto& op : testing::commit_ops(n)) {
        if (op.cf == "meta") continue;  // the counter moves on with later commits
        auto value = db.get(op.cf, op.key);
        if (!value) return ::testing::AssertionFailure() << value.error().message();
        if (!*value) return ::testing::AssertionFailure() << "commit " << n << " lost its " << op.cf << " entry";
        if (**value != op.value) return ::testing::AssertionFailure() << "commit " << n << " has a wrong " << op.cf;
    }
    const auto block = blockstore::BlockStore(db).get_block_by_number(n);
    if (!block || !*block) return ::testing::AssertionFailure() << "commit " << n << " lost its block";
    return ::testing::AssertionSuccess();
}

TEST(CrashSafety, AcknowledgedCommitsSurviveSigkill) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "single-threaded durability check; under ThreadSanitizer it only runs slowly";
#endif
    std::mt19937_64 rng(tessaril::testing::test_seed("CrashSafety.AcknowledgedCommitsSurviveSigkill"));
    std::bernoulli_distribution during_open(0.2);
    std::uniform_int_distribution<int> commits(0, 6);
    std::uniform_int_distribution<int> pause_us(0, 8000);
    TempDir tmp;
    const auto dir = tmp.path() / "db";
    constexpr int KILLS = 20;

    std::vector<std::uint64_t> acknowledged;
    int rounds_with_commits = 0;
    for (int round = 0; round < KILLS; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        KillPoint when;
        when.during_open = during_open(rng);
        when.commits = commits(rng);
        when.pause = std::chrono::microseconds(pause_us(rng));
        const Killed killed = run_and_kill(dir, when);
        ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
            << "the child ended on its own (status " << killed.status << ") instead of being killed";
        if (!killed.acknowledged.empty()) ++rounds_with_commits;
        acknowledged.insert(acknowledged.end(), killed.acknowledged.begin(), killed.acknowledged.end());

        auto reopened = Database::open(dir);
        ASSERT_TRUE(reopened) << reopened.error().message();
        const Database& db = *reopened;
        auto counter = testing::committed_counter(db);
        ASSERT_TRUE(counter);
        if (!acknowledged.empty()) {
            EXPECT_GE(*counter, acknowledged.back());
        }
        for (const std::uint64_t n : acknowledged) ASSERT_TRUE(commit_present(db, n));
        // The newest commit is whole even if it was never acknowledged, and
        // nothing of the next one exists.
        if (*counter > 0) {
            EXPECT_TRUE(commit_present(db, *counter));
        }
        EXPECT_TRUE(head_consistent(db, *counter));
        auto next_block = db.get("blocks", testing::be64(*counter + 1));
        ASSERT_TRUE(next_block);
        EXPECT_FALSE(*next_block) << "a commit after the stored counter is partly present";
    }
    std::printf("%d kills, %zu acknowledged commits, %d rounds with at least one\n", KILLS, acknowledged.size(),
                rounds_with_commits);
    EXPECT_GE(rounds_with_commits, KILLS / 2) << "the kills came too early to test anything";
}

}  // namespace
}  // namespace tessaril_storage::db
