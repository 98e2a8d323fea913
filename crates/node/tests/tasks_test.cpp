// The peer-head record, the bootnode re-dial and transaction forwarder tasks,
// and the system clock's three-way wait.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tessaril/node/producer.hpp"
#include "tessaril/node/tasks.hpp"

namespace {

using namespace tessaril_node;
using namespace tessaril_node::tasks;
namespace runtime = tessaril::runtime;
using Clock = std::chrono::steady_clock;

// Each case records the old number at its time in a fresh PeerHead, then the announced one at NOW.
// The rows put the stale limit just above 20 s: 90 replaces 100 at age 21 but not at age 20, and a
// refused number leaves the time untouched too.
TEST(PeerHeadRecord, HigherReplacesLowerOnlyWhenStale) {
    constexpr std::uint64_t NOW = 1'700'000'000;
    struct Case {
        const char* name;
        std::uint64_t number, seen_at;  // the record before
        std::uint64_t announced;
        std::uint64_t number_after, seen_after;
    };
    // The last row guards the unsigned subtraction: NOW - (NOW + 50) would wrap to a huge age and
    // let 90 in, so keeping 100 shows the age stops at 0.
    constexpr Case CASES[] = {
        {"a lower number over a record 21 s old replaces it", 100, NOW - 21, 90, 90, NOW},
        {"a lower number over a record 20 s old does not", 100, NOW - 20, 90, 100, NOW - 20},
        {"an equal number refreshes the time", 100, NOW - 5, 100, 100, NOW},
        {"a higher number always replaces", 100, NOW, 101, 101, NOW},
        {"a record from the future has age 0", 100, NOW + 50, 90, 100, NOW + 50},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        PeerHead head;
        head.record(c.number, c.seen_at);
        head.record(c.announced, NOW);
        EXPECT_EQ(head.number(), c.number_after);
        EXPECT_EQ(head.seen_at(), c.seen_after);
    }
}

tessaril_types::Transaction tx_with_nonce(std::uint64_t nonce) {
    tessaril_types::Transaction tx{};
    tx.nonce = nonce;
    return tx;
}

// Records what is sent; publish_transaction can be held shut to stand for a
// full command channel.
class GatedCommands final : public GossipCommands {
public:
    explicit GatedCommands(bool shut) : m_shut(shut) {}

    Task<void> dial(std::string address) override {
        note(std::move(address));
        co_return;
    }
    Task<void> request_all_heads() override { co_return; }
    Task<void> publish_block(tessaril_types::block::Block) override { co_return; }
    // The flag is read once, before the wait, so a held call notes "waiting" once and then its
    // transaction. The mutex is already released when the coroutine suspends.
    Task<void> publish_transaction(tessaril_types::Transaction tx) override {
        if (is_shut()) {
            note("waiting");
            co_await m_gate.notified();
        }
        note("tx " + std::to_string(tx.nonce));
    }

    // The flag is cleared before the wake-up; in the other order the next publish could still find
    // the gate shut and wait for a second wake-up that never comes. One wake-up is enough for a
    // single held publish.
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_shut = false;
        }
        m_gate.notify_one();
    }
    // Returns a copy, so a test can walk the list while tasks still add to it.
    std::vector<std::pair<std::string, Clock::time_point>> sent() const {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }
    // Blocks the calling thread and gives false after 30 s. The count takes in every note,
    // "waiting" included.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_sent.size() >= count; });
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& [text, at] : sent()) out.push_back(text);
        return out;
    }

private:
    bool is_shut() {
        std::lock_guard lock(m_mutex);
        return m_shut;
    }
    void note(std::string text) {
        {
            std::lock_guard lock(m_mutex);
            m_sent.emplace_back(std::move(text), Clock::now());
        }
        m_cv.notify_all();
    }
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<std::string, Clock::time_point>> m_sent;
    bool m_shut;
    runtime::Notifier m_gate;
};

TEST(Forwarder, PublishesInOrderWhileTheChannelIsFullAndEndsWithItsSenders) {
    runtime::Runtime rt({.worker_threads = 2});
    auto commands = std::make_shared<GatedCommands>(true);
    auto [out, in] = runtime::mpsc::unbounded_channel<tessaril_types::Transaction>();
    // These three are queued before the forwarder is spawned.
    for (std::uint64_t n = 0; n < 3; ++n) ASSERT_TRUE(out.send(tx_with_nonce(n)));
    auto job = rt.spawn(forward_transactions(std::move(in), commands));

    ASSERT_TRUE(commands->wait_for(1));  // stuck on the first publish
    // Sent while tx 0 is held; the list must still read just "waiting", so no later publish has
    // overtaken it.
    for (std::uint64_t n = 3; n < 6; ++n) ASSERT_TRUE(out.send(tx_with_nonce(n)));
    EXPECT_EQ(commands->texts(), std::vector<std::string>{"waiting"});
    commands->open();
    { auto gone = std::move(out); }  // the chain, the last sender, is gone

    // The channel may close with transactions still queued, so the forwarder has to drain them
    // before it ends. A true result means it returned by itself, unlike the aborted tasks below.
    ASSERT_TRUE(job.wait());
    EXPECT_EQ(commands->texts(),
              (std::vector<std::string>{"waiting", "tx 0", "tx 1", "tx 2", "tx 3", "tx 4", "tx 5"}));
    EXPECT_EQ(commands.use_count(), 1) << "the forwarder drops its command sender when it returns";
}

TEST(Redial, DialsEveryEntryAtOnceThenEachPeriod) {
    constexpr auto PERIOD = std::chrono::milliseconds(200);
    runtime::Runtime rt({.worker_threads = 2});
    auto commands = std::make_shared<GatedCommands>(false);
    const std::vector<std::string> bootnodes{"/ip4/10.0.0.1/tcp/30303", "not a multiaddress"};
    // Taken before the spawn, so the delays measured from it can only come out longer than the
    // task's own.
    const auto t0 = Clock::now();
    auto job = rt.spawn(redial_bootnodes(bootnodes, commands, PERIOD));
    // Six dials are three rounds of the two entries, due at about 0, 200 and 400 ms.
    ASSERT_TRUE(commands->wait_for(6));
    job.abort();
    EXPECT_FALSE(job.wait());

    // Read after the task has ended; a further round may have slipped in, hence at least six.
    const auto sent = commands->sent();
    ASSERT_GE(sent.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // Entry parsing is the network's: every entry is handed on, in order.
        EXPECT_EQ(sent[i].first, bootnodes[i % 2]);
    }
    EXPECT_LT(sent[0].second - t0, PERIOD) << "the first round comes at once";
    // Indexes 2 and 4 open the second and third rounds. They get lower bounds only, which a slow
    // machine cannot break.
    EXPECT_GE(sent[2].second - t0, PERIOD);
    EXPECT_GE(sent[4].second - t0, 2 * PERIOD);
}

TEST(PoolUpkeep, RunsTheStaleRuleEachPeriodWithoutABlock) {
    constexpr auto PERIOD = std::chrono::milliseconds(100);
    runtime::Runtime rt({.worker_threads = 2});
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Clock::time_point> calls;
    const auto t0 = Clock::now();
    auto job = rt.spawn(tessaril_node::tasks::pool_upkeep(
        [&] {
            std::lock_guard lock(mutex);
            calls.push_back(Clock::now());
            cv.notify_all();
        },
        PERIOD));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= 3; }));
    }
    // The lock is released by now: a callback under way needs it to finish. The callback refers to
    // this test's locals, so the task must be over before they go.
    job.abort();
    EXPECT_FALSE(job.wait());
    std::lock_guard lock(mutex);
    EXPECT_GE(calls[0] - t0, PERIOD) << "the pool starts empty: nothing to expire at once";
    // With the first call one period in, the third comes no earlier than 300 ms.
    EXPECT_GE(calls[2] - t0, 3 * PERIOD);
}

// The real clock's wait, on the runtime: the first tick is due at once, a
// stored wake-up ends the next wait, and otherwise the sleep does.
runtime::Task<std::vector<producer::Wake>> three_waits(std::shared_ptr<producer::ProducerClock> clock,
                                                       std::shared_ptr<runtime::Notifier> work) {
    std::vector<producer::Wake> out;
    out.push_back(co_await clock->wait(std::chrono::milliseconds(60'000), *work));
    // Nobody is waiting yet, so this passes only if the notifier keeps the wake-up. The 60 s limit
    // makes a lost one show as another result.
    work->notify_one();
    out.push_back(co_await clock->wait(std::chrono::milliseconds(60'000), *work));
    // The stored wake-up is used up, which leaves the 20 ms sleep to end this wait.
    out.push_back(co_await clock->wait(std::chrono::milliseconds(20), *work));
    co_return out;
}

TEST(SystemClock, WaitsForTickWorkOrSleep) {
    runtime::Runtime rt({.worker_threads = 1});
    // Both pointers are passed by value, so the coroutine keeps the clock and notifier alive
    // across its waits.
    auto out = rt.block_on(three_waits(producer::make_system_clock(), std::make_shared<runtime::Notifier>()));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<producer::Wake>{producer::Wake::Tick, producer::Wake::Work, producer::Wake::Slept}));
}

}  // namespace
