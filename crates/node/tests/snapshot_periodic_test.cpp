// Periodic snapshots: file names and latest.json, one make_periodic against a
// live chain (pruning, leftovers), and the task's schedule with an injected
// sleep, failures and a cancellation while a job runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "log_capture.hpp"
#include "snapshot_support.hpp"
#include "tessaril/node/snapshot.hpp"
#include "tessaril/testing/files.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace snapshot = tessaril_node::snapshot;
namespace runtime = tessaril::runtime;
using tessaril::Error;
using tessaril::Result;
using tessaril::Err;

// Checks the snapshot naming and latest.json rules from tables, then makes real snapshots of
// chains in scratch directories, and last drives periodic_task with its sleep, head reader and
// snapshot maker replaced. The replacements share one Script: head_number hands out the next
// scripted head, and make, when the task decides that a snapshot is due, records that head as an
// attempt. Once the heads run out, the sleep suspends for good and sets parked, which tells the
// test thread that the whole script was played.
TEST(PeriodicNames, HeightKeys) {
    // The key is the number after the last dash, or the whole stem when there is no dash, with
    // directories ignored: "a--3.snap" gives 3 and "12.snap" gives 12. One leading plus is
    // accepted, two are not. Text that is no number, and 2^64, which does not fit, give 0.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"tessaril-7.snap", 7},   {"tessaril-10.snap", 10}, {"x-+5.snap", 5},     {"manual.snap", 0},
        {"12.snap", 12},          {"a-.snap", 0},           {"a-+.snap", 0},      {"a--3.snap", 3},
        {"a-3x.snap", 0},         {"a-++3.snap", 0},        {"a-18446744073709551615.snap", 18446744073709551615ull},
        {"a-18446744073709551616.snap", 0},                 {".snap", 0},         {"dir/t-4.snap", 4},
    };
    for (const auto& [name, key] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(snapshot::height_key(name), key);
    }
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(PeriodicNames, LatestJson) {
    snapshot::Header h;
    h.height = 42;
    h.block_hash.bytes.fill(0xAB);
    h.state_root.bytes.fill(0x01);
    h.created_unix = 1700000000;
    // The expected text has its keys in alphabetical order and no newline at the end. The size
    // comes from the caller, not from the header.
    EXPECT_EQ(snapshot::latest_json(h, 1234, "tessaril-42.snap"),
              "{\n  \"block_hash\": \"0x" + repeat("ab", 32) +
                  "\",\n  \"bytes\": 1234,\n  \"created_unix\": 1700000000,\n  \"file\": \"tessaril-42.snap\",\n"
                  "  \"height\": 42,\n  \"state_root\": \"0x" + repeat("01", 32) + "\"\n}");
    // A height counts when the text is one JSON object holding it as an unsigned 64-bit integer.
    // Blanks around the object are fine, but other text after it turns the result into 0.
    const std::pair<const char*, std::uint64_t> reads[] = {
        {" {\"height\": 500} \n", 500}, {"{\"height\": 500, \"x\": [1, {}]}", 500}, {"{\"height\": -1}", 0},
        {"{\"height\": 1.5}", 0},       {"{\"height\": \"5\"}", 0},               {"[500]", 0},
        {"{}", 0},                      {"not json", 0},                          {"{\"height\": 5} x", 0},
        {"{\"height\": 18446744073709551616}", 0},
    };
    for (const auto& [text, height] : reads) {
        SCOPED_TRACE(text);
        EXPECT_EQ(snapshot::latest_height(text), height);
    }
}

// Three snapshots of a live chain with keep 2, among leftovers of earlier runs.
TEST(MakePeriodic, WritesLatestAndPrunesAmongLeftovers) {
    tessaril::testing::ScratchDir dir;
    tessaril_node::testing::BftChain chain(dir.path() / "node", tessaril_node::testing::bft_genesis_json(20));
    const fs::path snaps = dir.path() / "snaps";
    fs::create_directories(snaps / ".checkpoint" / "old");
    tessaril::testing::write(snaps / "manual.snap", "m");
    tessaril::testing::write(snaps / "tessaril-3.snap.part", "p");
    tessaril::testing::write(snaps / "latest.json.part", "p");
    tessaril::testing::write(snaps / "notes.txt", "n");
    std::vector<snapshot::Header> made;
    for (int i = 0; i < 3; ++i) {
        chain.commit_blocks(2);
        auto h = snapshot::make_periodic(*chain.chain, snaps, 2);
        ASSERT_TRUE(h) << h.error().report();
        made.push_back(*h);
    }
    EXPECT_EQ(made.back().height, 6u);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(snaps)) names.insert(e.path().filename().string());
    // The rounds of two blocks made snapshots at 2, 4 and 6. Height 2 falls to the limit of 2
    // files, and manual.snap, whose key is 0, ranks below it and goes as well. The checkpoint
    // directory and both .part files are gone too, while notes.txt stays.
    EXPECT_EQ(names, (std::set<std::string>{"latest.json", "notes.txt", "tessaril-4.snap", "tessaril-6.snap"}));
    EXPECT_EQ(tessaril::testing::read(snaps / "latest.json"),
              snapshot::latest_json(made.back(), fs::file_size(snaps / "tessaril-6.snap"), "tessaril-6.snap"));
    auto file = snapshot::read_file(snaps / "tessaril-6.snap");
    ASSERT_TRUE(file) << file.error().report();
    EXPECT_EQ(file->header, made.back());
    // keep 0 acts as 1.
    chain.commit_blocks(1);
    ASSERT_TRUE(snapshot::make_periodic(*chain.chain, snaps, 0));
    EXPECT_TRUE(fs::exists(snaps / "tessaril-7.snap"));
    EXPECT_FALSE(fs::exists(snaps / "tessaril-6.snap"));
    EXPECT_FALSE(fs::exists(snaps / "tessaril-4.snap"));
}

TEST(MakePeriodic, ALegacyChainFailsAndLeavesNothing) {
    tessaril::testing::ScratchDir dir;
    auto st = *tessaril_node::chain_parts::open_db(dir.path());
    ASSERT_TRUE(tessaril_node::chain_parts::default_genesis().initialize(st.state, st.blocks));
    tessaril_node::chain_parts::Chain chain(
        st.state, st.blocks,
        std::make_shared<tessaril_mempool::Mempool>(tessaril_consensus::chain::account_source(st.state)),
        tessaril_consensus::validator::ValidatorSet{}, tessaril_types::StakingParams{});
    const fs::path snaps = dir.path() / "snaps";
    // The database holds just its genesis block, with no certificate to export. The directory was
    // not created above, and is_empty throws on a missing path, so the test also needs
    // make_periodic to have created it before failing.
    auto h = snapshot::make_periodic(chain, snaps, 2);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().report(), "no commit certificate for head 0");
    EXPECT_TRUE(fs::is_empty(snaps)) << "no checkpoint, part or latest.json is left";
}

// The task's schedule: heads read at each check, the attempts made.
struct Script {
    // Guards the counters and flags that change while the task runs. The heads, the two failure
    // sets and block_until_stopped are filled in before the task is spawned and are not changed
    // after that.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::uint64_t> heads;
    std::size_t checks = 0;
    bool parked = false;
    std::vector<std::uint64_t> attempts;
    std::set<std::uint64_t> failing;
    std::set<std::uint64_t> throwing;
    bool block_until_stopped = false;
    bool saw_stop = false;
    bool job_started = false;
};

runtime::Task<void> scripted_sleep(std::shared_ptr<Script> s) {
    bool park = false;
    {
        std::lock_guard lock(s->mutex);
        // This test has to come before the next head read, since head_number indexes heads without
        // a bound. With heads {100}, the sleep after the first check finds 1 == 1 and parks.
        park = s->checks == s->heads.size();
        if (park) s->parked = true;
    }
    s->cv.notify_all();
    // Awaited outside the locked block: a coroutine suspended with the mutex held would leave
    // run_script unable to take it and see parked.
    if (park) co_await runtime::pending();
}

snapshot::PeriodicDeps scripted(const std::shared_ptr<Script>& s) {
    snapshot::PeriodicDeps deps;
    deps.sleep = [s](runtime::Duration) { return scripted_sleep(s); };
    deps.head_number = [s]() -> Result<std::uint64_t, Error> {
        std::lock_guard lock(s->mutex);
        const std::uint64_t h = s->heads[s->checks++];
        if (h == UINT64_MAX) return Error("head unreadable");
        return h;
    };
    deps.make = [s](const snapshot::StopFlag* stop) -> Result<snapshot::Header, Error> {
        std::uint64_t head = 0;
        {
            std::lock_guard lock(s->mutex);
            head = s->heads[s->checks - 1];
            s->attempts.push_back(head);
            s->job_started = true;
        }
        s->cv.notify_all();
        if (s->block_until_stopped) {
            // Polls without the mutex. The limit of 30,000 waits of at least 1 ms makes a missed
            // stop end as a failed check rather than a hang.
            for (int i = 0; i < 30'000 && !stop->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(s->mutex);
            s->saw_stop = stop->load();
            return Error(std::string(snapshot::STOPPED));
        }
        if (s->throwing.contains(head)) throw std::runtime_error("boom");
        // Each context goes in front of the message, so the report is "export: write: disk full",
        // the text that Schedule looks for in the log.
        if (s->failing.contains(head)) return Err{Error("disk full").context("write").context("export")};
        snapshot::Header h;
        h.height = head;
        return h;
    };
    return deps;
}

std::vector<std::uint64_t> run_script(const std::shared_ptr<Script>& s, const fs::path& dir, std::uint64_t interval) {
    runtime::Runtime rt({.worker_threads = 1});
    auto job = rt.spawn(snapshot::periodic_task(rt.handle(), scripted(s), dir, interval));
    {
        std::unique_lock lock(s->mutex);
        EXPECT_TRUE(s->cv.wait_for(lock, std::chrono::seconds(30), [&] { return s->parked; }));
    }
    job.abort();
    rt.shutdown();
    // No lock is needed after shutdown, as no job is left that could still write to the Script.
    return s->attempts;
}

TEST(PeriodicTask, Schedule) {
    tessaril_node::test_support::log_capture();
    tessaril::testing::ScratchDir dir;
    struct Case {
        const char* name;
        std::string latest;  // latest.json's text, "" for none
        std::vector<std::uint64_t> heads;
        std::set<std::uint64_t> failing, throwing;
        std::vector<std::uint64_t> attempts;
    };
    // With an interval of 100, a try is due once the head is 100 past the last one, whether that
    // succeeded or failed: after the failure at 250, head 300 is skipped and 350 is tried. In the
    // second case head 100 lies below the stored 500, where an unsigned 100 - 500 would wrap to a
    // huge distance and look due.
    const std::vector<Case> cases = {
        {"first at 100 without latest.json", "", {50, 99, 100, 150, 199, 200}, {}, {}, {100, 200}},
        {"latest.json at 500: first at 600", "{\"height\": 500}", {100, 599, 600, 650}, {}, {}, {600}},
        {"an unreadable latest.json counts as 0", "{\"height\": -5}", {100}, {}, {}, {100}},
        {"a failure at 250 waits for 350", "", {250, 300, 349, 350, 449, 450}, {250}, {}, {250, 350, 450}},
        {"a job that throws is a failure too", "", {100, 150, 200}, {}, {100}, {100, 200}},
        {"unreadable heads are skipped", "", {UINT64_MAX, 100, UINT64_MAX, 200}, {}, {}, {100, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path d = dir.path() / c.name;
        fs::create_directories(d);
        if (!c.latest.empty()) tessaril::testing::write(d / "latest.json", c.latest);
        auto s = std::make_shared<Script>();
        s->heads = c.heads;
        s->failing = c.failing;
        s->throwing = c.throwing;
        EXPECT_EQ(run_script(s, d, 100), c.attempts);
    }
    // These are the lines of all the cases together: the first one sought comes from the failure
    // at 250, the last from the job that throws.
    const auto lines = tessaril_node::test_support::shell_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "WARN state snapshot failed: export: write: disk full"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO state snapshot written"), lines.end());
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("WARN state snapshot task failed: "); }),
              lines.end());
}

// Cancelled while a job runs (Ctrl-C): the job is told to stop between
// records, so the runtime's shutdown, which waits for it, ends.
TEST(PeriodicTask, CancellationStopsTheRunningJob) {
    tessaril::testing::ScratchDir dir;
    auto s = std::make_shared<Script>();
    s->heads = {100};
    s->block_until_stopped = true;
    runtime::Runtime rt({.worker_threads = 1});
    auto job = rt.spawn(snapshot::periodic_task(rt.handle(), scripted(s), dir.path(), 100));
    {
        std::unique_lock lock(s->mutex);
        // Aborting before make runs would cancel the task with no job to stop, and saw_stop would
        // stay false.
        ASSERT_TRUE(s->cv.wait_for(lock, std::chrono::seconds(30), [&] { return s->job_started; }));
    }
    job.abort();
    rt.shutdown();
    EXPECT_TRUE(s->saw_stop);
}

}  // namespace
