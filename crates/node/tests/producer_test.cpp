// The legacy producer: its decisions as tables, and the task itself against
// a fake chain under a virtual clock, so a minute of node time runs in
// microseconds and every wake-up lands where the table says.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "tessaril/node/producer.hpp"
#include "virtual_clock.hpp"

namespace {

using namespace tessaril_node;
using namespace tessaril_node::producer;
using tessaril::Error;
using tessaril::Result;
namespace runtime = tessaril::runtime;

// Pins the scale from 1000 ms down to 250 ms over 30,000,000 gas, with zero gas as a separate
// case. For 7,500,000 gas the value is 1000 − 750 × 0.25 = 812.5, which must become 813. The
// largest 64-bit gas guards against overflow in the scaling.
TEST(ProducerRules, AdaptiveSleep) {
    struct Case {
        const char* name;
        std::uint64_t gas;
        std::int64_t ms;
    };
    constexpr Case CASES[] = {
        {"empty pool sleeps until a wake-up or a tick", 0, 900'000},
        {"one unit of gas gives the longest sleep", 1, 1000},
        {"a little gas still rounds to 1000", 100, 1000},
        {"half way through the scale", 15'000'000, 625},
        {"812.5 rounds half away from zero", 7'500'000, 813},
        {"just under the scale", 29'999'999, 250},
        {"the scale gives the shortest sleep", 30'000'000, 250},
        {"above the scale is capped", 45'000'000, 250},
        {"the largest gas is capped", std::numeric_limits<std::uint64_t>::max(), 250},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(adaptive_sleep(c.gas).count(), c.ms);
    }
}

// Slots are 6 s long counted from the head's timestamp, and a block may be made only in the first
// 4 seconds of one, remainders 0 to 3. T + 13 gives 13 / 6 = 2 with remainder 1, so round 2; T +
// 10 gives round 1 with remainder 4, so no round.
TEST(ProducerRules, SlotWindow) {
    constexpr std::uint64_t T = 1'700'000'000;
    struct Case {
        const char* name;
        std::uint64_t now;
        std::optional<std::uint64_t> round;
    };
    // The last row matters because the times are unsigned: T − 1 minus T would wrap to a huge
    // elapsed time rather than a negative one.
    const Case cases[] = {
        {"at the head's own second", T, 0},
        {"last second of the window", T + 3, 0},
        {"elapsed mod 6 = 4 waits", T + 4, std::nullopt},
        {"elapsed mod 6 = 5 waits", T + 5, std::nullopt},
        {"the next slot opens at T + 6", T + 6, 1},
        {"T + 13 is round 2 inside the window", T + 13, 2},
        {"T + 10 is outside round 1's window", T + 10, std::nullopt},
        {"a clock behind the head waits", T - 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(slot_round(c.now, T), c.round);
    }
}

// Production is held only when the peer is strictly ahead and its head was seen at most 20 s ago.
// Both limits are tested on either side: ages 20 and 21, and a peer one above, level with and one
// below the local head.
TEST(ProducerRules, HoldBack) {
    constexpr std::uint64_t NOW = 1'700'000'000;
    struct Case {
        const char* name;
        std::uint64_t peer, seen_at, local;
        bool held;
    };
    constexpr Case CASES[] = {
        {"ten ahead, seen 20 s ago, holds back", 15, NOW - 20, 5, true},
        {"ten ahead, seen 21 s ago, does not", 15, NOW - 21, 5, false},
        {"seen just now", 6, NOW, 5, true},
        {"a record from the future has age 0", 6, NOW + 100, 5, true},
        {"level with the local head", 5, NOW, 5, false},
        {"below the local head", 4, NOW, 5, false},
        {"nothing recorded yet", 0, 0, 0, false},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(holds_back(c.peer, c.seen_at, c.local, NOW), c.held);
    }
}

TEST(ProducerRules, UnixSeconds) {
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    struct Case {
        const char* name;
        std::int64_t ms_since_epoch;
        std::uint64_t secs;
    };
    // The result is unsigned, so a time before the epoch is clamped to 0 instead of wrapping.
    constexpr Case CASES[] = {
        {"the epoch", 0, 0},
        {"fractions are truncated", 1999, 1},
        {"before 1970 gives 0", -1500, 0},
        {"a recent time", 1'700'000'000'999, 1'700'000'000},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(c.ms_since_epoch))), c.secs);
    }
}

// ---- the task under a virtual clock ----

constexpr std::uint64_t HEAD_TS = 1'700'000'000;  // the head block's timestamp
// The first block produced on the fake chain is therefore number 6, and a peer head of 15 is ten
// ahead.
constexpr std::uint64_t LOCAL_HEAD = 5;

// The same fixed secret on each call, so FakeChain can name this node as proposer by deriving the
// address again.
keystore::ValidatorKey test_key() {
    std::array<std::uint8_t, 32> secret{};
    secret[31] = 7;
    return *keystore::ValidatorKey::from_secret(secret);
}

// Something that happens at a virtual instant: a transaction reaching the
// pool (which fires the work notifier) or a peer announcing a head.
struct Event {
    std::int64_t at_ms = 0;
    std::uint64_t gas = 0;                     // added to the pending gas
    // When false the event is applied silently as time passes over it and does not end a wait.
    bool wakes = true;                         // fires the work notifier
    std::optional<std::uint64_t> peer_head{};  // recorded in the PeerHead at that instant
};

// Virtual time, in milliseconds after the start of the run. The head
// requests tick every 8 s from 0 with missed ticks skipped; a wait takes the
// earliest of the tick, the next waking event and its own sleep (a wake-up
// before a tick at the same instant). Past the horizon the task is parked
// until the test aborts it.
class VirtualClock final : public test_support::VirtualTime {
public:
    // The events must be in ascending time order, because they are consumed from the front. The
    // callback is what changes the chain and the peer record; the clock only decides when.
    VirtualClock(std::uint64_t start_unix, std::int64_t horizon_ms, std::vector<Event> events,
                 std::function<void(const Event&)> apply)
        : VirtualTime(start_unix, horizon_ms), m_events(std::move(events)), m_apply(std::move(apply)) {}

    // Computes the instant at which the wait ends before changing anything, then moves there. The
    // notifier argument is unused: wake-ups come from the event list.
    Task<Wake> wait(milliseconds sleep, runtime::Notifier&) override {
        const std::int64_t deadline = m_now + sleep.count();
        std::optional<std::int64_t> work;
        for (std::size_t i = m_next_event; i < m_events.size(); ++i)
            if (m_events[i].wakes) {
                // A waking event that fell due during a pause is still unapplied, so it ends this
                // wait immediately at the current time.
                work = std::max(m_events[i].at_ms, m_now);
                break;
            }
        // An overdue tick fires now. With a pause from 7750 to 8250, the tick of 8000 is delivered
        // at 8250, which gives the "heads@8250" in the table.
        const std::int64_t tick = std::max(m_next_tick, m_now);
        std::int64_t at = deadline;
        Wake wake = Wake::Slept;
        // The order of these two tests sets the priority on equal instants: the tick replaces the
        // sleep, then work replaces the tick. A tick beaten by work is not rescheduled, so it
        // stays due for the next wait.
        if (tick <= at) at = tick, wake = Wake::Tick;
        if (work && *work <= at) at = *work, wake = Wake::Work;
        // Parks before any event is applied, so nothing later than the horizon reaches the chain
        // or the peer record.
        if (at > m_horizon) co_await park();
        advance_to(at);
        if (wake == Wake::Tick) schedule_next_tick();
        if (wake == Wake::Work) {
            // The waking event itself: apply it now that it is taken.
            while (!m_events[m_next_event].wakes) apply_next();
            // Applied only after the clock has moved, so the callback's changes appear at the
            // event's instant and are in place when the producer resumes.
            apply_next();
        }
        co_return wake;
    }

    // Silent events take effect during the pause, but a waking one is left for the next wait, so a
    // pause always lasts its full length.
    Task<void> pause(milliseconds d) override {
        if (m_now + d.count() > m_horizon) co_await park();
        advance_to(m_now + d.count());
    }

private:
    // Applies the non-waking events up to `at`, then moves the clock there.
    void advance_to(std::int64_t at) {
        // Stops at the first waking event even if it is due, which also keeps back the silent
        // events behind it. This preserves the order of the list.
        while (m_next_event < m_events.size() && !m_events[m_next_event].wakes && m_events[m_next_event].at_ms <= at)
            apply_next();
        m_now = at;
    }
    void apply_next() { m_apply(m_events[m_next_event++]); }

    std::vector<Event> m_events;
    std::size_t m_next_event = 0;
    std::function<void(const Event&)> m_apply;
};

// Nobody is a successful read with no proposer, and the producer still makes blocks then; Fails is
// a read error, on which it does not.
enum class Proposer { Nobody, Us, Other, Fails };

// A chain whose pool holds `gas` until a block takes it; each produced block
// becomes the head, stamped with the attempt's time.
class FakeChain final : public ProducerChain {
public:
    std::uint64_t gas = 0;
    std::uint64_t number = LOCAL_HEAD;
    std::uint64_t timestamp = HEAD_TS;
    bool timestamp_fails = false;
    Proposer proposer = Proposer::Nobody;
    // How many of the next produce_block calls fail before one succeeds.
    int failing_produces = 0;
    // Transactions the next block will carry, counted apart from gas. Cases that begin with gas
    // already in the pool leave this at 0, hence their "(0 txs)" log lines.
    std::size_t pooled = 0;
    // Counts head_number calls, which shows whether the producer looked at the chain at all.
    std::size_t checks = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> produced;  // (timestamp − HEAD_TS, round)

    std::uint64_t pending_gas() override { return gas; }
    Result<std::uint64_t, Error> head_number() override {
        ++checks;
        return number;
    }
    Result<std::uint64_t, Error> head_timestamp() override {
        if (timestamp_fails) return Error("chain not initialized (no genesis)");
        return timestamp;
    }
    // The round is ignored: the same answer holds for each round, so waiting for a later slot in
    // the table comes from the time window alone.
    Result<std::optional<tessaril_types::AccountAddress>, Error> proposer_at_round(std::uint64_t) override {
        tessaril_types::AccountAddress addr{};
        switch (proposer) {
        case Proposer::Nobody: return std::optional<tessaril_types::AccountAddress>{};
        case Proposer::Us: addr.bytes = test_key().address(); return std::optional(addr);
        // An address filled with 0xee stands for a validator other than this node.
        case Proposer::Other: addr.bytes.fill(0xee); return std::optional(addr);
        case Proposer::Fails: break;
        }
        return Error("storage error");
    }
    Task<Result<tessaril_types::block::Block, Error>> produce_block(const keystore::ValidatorKey&, std::uint64_t ts,
                                                                    std::uint64_t round) override {
        // A failure leaves gas, head and timestamp untouched, so the next pass computes the same
        // sleep. With 30,000,000 gas the attempt at 250 fails and the retry comes at 500, with no
        // 500 ms pause between.
        if (failing_produces > 0) {
            --failing_produces;
            co_return Error("parent moved");
        }
        produced.emplace_back(ts - HEAD_TS, round);
        tessaril_types::block::Block block;
        block.header.number = ++number;
        // Moving the head's timestamp restarts the slot count from this block.
        block.header.timestamp = timestamp = ts;
        block.transactions.resize(pooled);
        pooled = 0;
        // With the gas gone the producer goes back to the idle sleep, so a case yields one block
        // unless a later event refills the pool.
        gas = 0;
        co_return block;
    }
    runtime::Notifier& work() override { return m_work; }

private:
    runtime::Notifier m_work;
};

// Records each command with the virtual instant it was sent.
class RecordingCommands final : public tasks::GossipCommands {
public:
    explicit RecordingCommands(const VirtualClock* clock) : m_clock(clock) {}
    // One space-separated string rather than a list per command, so the order between head
    // requests and blocks is checked too.
    std::string sent;

    Task<void> dial(std::string address) override { note("dial " + address); co_return; }
    Task<void> request_all_heads() override { note("heads"); co_return; }
    Task<void> publish_block(tessaril_types::block::Block block) override {
        note("block#" + std::to_string(block.header.number));
        co_return;
    }
    Task<void> publish_transaction(tessaril_types::Transaction) override { note("tx"); co_return; }

private:
    void note(const std::string& what) {
        if (!sent.empty()) sent += ' ';
        sent += what + "@" + std::to_string(m_clock->now_ms());
    }
    const VirtualClock* m_clock;
};

struct LoopCase {
    const char* name;
    std::uint64_t start_offset = 1;  // the clock starts at HEAD_TS + this
    std::uint64_t gas = 0;
    // With the default no proposer is named, so timing, gas and peer heads decide alone whether a
    // block is made.
    Proposer proposer = Proposer::Nobody;
    std::vector<Event> events{};
    std::optional<std::int64_t> peer_seen{};  // a peer head 10 above ours recorded at start + this (seconds)
    int failing_produces = 0;
    bool timestamp_fails = false;
    std::int64_t horizon_ms = 10'000;
    // Expected:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> produced{};
    std::string sent{};
    std::vector<std::string> lines{};  // the shell's log lines, in order
};

// Times follow from the sleep plus a 500 ms pause after a check that does not produce. With
// 15,000,000 gas from T + 4, the checks fall at 625, 625 + 500 + 625 = 1750 and 2875, which is T +
// 6 in whole seconds. In the unreadable timestamp case the offset of 5 would normally be outside
// the window; taking the head as now makes the elapsed time 0.
std::vector<LoopCase> loop_cases() {
    return {
        {.name = "empty pool: no check, no block, only head requests every 8 s",
         .horizon_ms = 60'000,
         .sent = "heads@0 heads@8000 heads@16000 heads@24000 heads@32000 heads@40000 heads@48000 heads@56000"},
        {.name = "a new transaction wakes it and a block follows without the adaptive sleep",
         .events = {{.at_ms = 2000, .gas = 21'000}},
         .produced = {{3, 0}},
         .sent = "heads@0 block#6@2000 heads@8000",
         .lines = {"DEBUG woken early by new transaction", "INFO produced block #6 (1 txs)"}},
        {.name = "a wake-up for a transaction that is not ready still checks and produces",
         .events = {{.at_ms = 2000, .gas = 0}},
         .produced = {{3, 0}},
         .sent = "heads@0 block#6@2000 heads@8000",
         .lines = {"DEBUG woken early by new transaction", "INFO produced block #6 (1 txs)"}},
        {.name = "at T + 4 the window has passed: pauses until round 1 opens at T + 6",
         .start_offset = 4,
         .gas = 15'000'000,
         .proposer = Proposer::Us,
         // checks at 625 (T+4), 1750 (T+5), 2875 (T+6: produce)
         .produced = {{6, 1}},
         .sent = "heads@0 block#6@2875 heads@8000",
         .lines = {"INFO produced block #6 (0 txs)"}},
        {.name = "T + 13 is round 2 inside the window",
         .start_offset = 13,
         .gas = 30'000'000,
         .proposer = Proposer::Us,
         .produced = {{13, 2}},
         .sent = "heads@0 block#6@250 heads@8000",
         .lines = {"INFO produced block #6 (0 txs)"}},
        {.name = "a peer head seen 20 s before the check holds back once, then production goes on",
         .gas = 30'000'000,
         .peer_seen = -20,
         // check at 250 (age 20: held), pause, check at 1000 (age 21: produce)
         .produced = {{2, 0}},
         .sent = "heads@0 block#6@1000 heads@8000",
         .lines = {"INFO not producing: peer head 15 > local 5, waiting for sync", "INFO produced block #6 (0 txs)"}},
        {.name = "a peer head seen 21 s before the check does not hold back",
         .gas = 30'000'000,
         .peer_seen = -21,
         .produced = {{1, 0}},
         .sent = "heads@0 block#6@250 heads@8000",
         .lines = {"INFO produced block #6 (0 txs)"}},
        {.name = "the same peer head logs once; a higher one logs again",
         .gas = 30'000'000,
         .events = {{.at_ms = 5000, .wakes = false, .peer_head = 17}},
         .peer_seen = 100,
         .horizon_ms = 9000,
         // The tick due at 8 s falls in a pause; it stays due for the next wait.
         .sent = "heads@0 heads@8250",
         .lines = {"INFO not producing: peer head 15 > local 5, waiting for sync",
                   "INFO not producing: peer head 17 > local 5, waiting for sync"}},
        {.name = "another node's round: pauses and never produces",
         .gas = 30'000'000,
         .proposer = Proposer::Other,
         .sent = "heads@0 heads@8250"},
        {.name = "the proposer cannot be read: pauses and never produces",
         .gas = 30'000'000,
         .proposer = Proposer::Fails,
         .sent = "heads@0 heads@8250"},
        {.name = "a failed production warns and the next pass starts at once",
         .gas = 30'000'000,
         .failing_produces = 1,
         .produced = {{1, 0}},
         .sent = "heads@0 block#6@500 heads@8000",
         .lines = {"WARN block production failed: parent moved", "INFO produced block #6 (0 txs)"}},
        {.name = "an unreadable head timestamp counts as now: round 0",
         .start_offset = 5,
         .gas = 30'000'000,
         .timestamp_fails = true,
         .produced = {{5, 0}},
         .sent = "heads@0 block#6@250 heads@8000",
         .lines = {"INFO produced block #6 (0 txs)"}},
    };
}

TEST(LegacyProducer, UnderAVirtualClock) {
    auto& capture = test_support::log_capture();
    for (const auto& c : loop_cases()) {
        SCOPED_TRACE(c.name);
        // The capture is shared between cases and tests, so lines from the previous case have to
        // be dropped first.
        capture.clear();
        auto chain = std::make_shared<FakeChain>();
        chain->gas = c.gas;
        chain->proposer = c.proposer;
        chain->failing_produces = c.failing_produces;
        chain->timestamp_fails = c.timestamp_fails;
        auto peer = std::make_shared<tasks::PeerHead>();
        const std::uint64_t start = HEAD_TS + c.start_offset;
        if (c.peer_seen) peer->record(LOCAL_HEAD + 10, static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + *c.peer_seen));
        // Captures locals by reference. They stay valid because the runtime is declared after them
        // and so is destroyed before them.
        auto clock = std::make_shared<VirtualClock>(start, c.horizon_ms, c.events, [&](const Event& e) {
            chain->gas += e.gas;
            // Each waking event stands for one transaction, even with zero gas; that is why the
            // case of a transaction that is not ready still reports one in its block.
            if (e.wakes) ++chain->pooled;
            // Whole seconds, like the producer's own clock: an event at 5000 ms is seen at start +
            // 5, and in that case the run ends at 9 s, so the new head stays fresh to the end.
            if (e.peer_head) peer->record(*e.peer_head, start + static_cast<std::uint64_t>(e.at_ms / 1000));
        });
        auto commands = std::make_shared<RecordingCommands>(clock.get());

        runtime::Runtime rt({.worker_threads = 2});
        auto job = rt.spawn(run_legacy_producer(ProducerSettings{test_key(), true, config::ConsensusMode::Pos}, chain,
                                                commands, peer, clock));
        // Fatal on failure, because the recorded state may be read only once the task has stopped
        // changing it.
        ASSERT_TRUE(clock->wait_parked());
        job.abort();
        const auto outcome = job.wait();
        ASSERT_FALSE(outcome);
        // Tells the requested abort apart from a task that ended with some other error.
        EXPECT_TRUE(outcome.error().is_cancelled());

        EXPECT_EQ(chain->produced, c.produced);
        EXPECT_EQ(commands->sent, c.sent);
        // Unlike the chain test this compares the DEBUG lines as well, so the early wake-up
        // message is part of the expectation.
        EXPECT_EQ(test_support::shell_lines(), c.lines);
        // Limited to the case with no gas and no events, the one in which neither the sleep nor a
        // wake-up can lead to a check before the horizon.
        if (c.gas == 0 && c.events.empty()) {
            EXPECT_EQ(chain->checks, 0u) << "an empty pool makes no check";
        }
    }
}

// The task has to finish by itself, before its first wait. If it entered the loop, the tick at 0
// would leave "heads@0" in the commands, and the next wait would park with nobody to abort it.
TEST(LegacyProducer, ReturnsAtOnceWhenNotProducing) {
    struct Case {
        const char* name;
        config::ConsensusMode mode;
        std::vector<std::string> lines;
    };
    // Both rows run with the producing flag false, so the difference in the log comes from the
    // consensus mode alone.
    const Case cases[] = {
        {"legacy mode, not a validator", config::ConsensusMode::Pos,
         {"INFO node is not a validator; not producing blocks"}},
        {"BFT mode says nothing", config::ConsensusMode::Bft, {}},
    };
    auto& capture = test_support::log_capture();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        auto clock = std::make_shared<VirtualClock>(HEAD_TS, 0, std::vector<Event>{}, [](const Event&) {});
        auto commands = std::make_shared<RecordingCommands>(clock.get());
        runtime::Runtime rt({.worker_threads = 1});
        auto job = rt.spawn(run_legacy_producer(ProducerSettings{test_key(), false, c.mode},
                                                std::make_shared<FakeChain>(), commands,
                                                std::make_shared<tasks::PeerHead>(), clock));
        // Success here means a normal return, in contrast to the cancelled outcome expected in the
        // test above.
        EXPECT_TRUE(job.wait());
        EXPECT_EQ(commands->sent, "");
        EXPECT_EQ(test_support::shell_lines(), c.lines);
    }
}

}  // namespace
