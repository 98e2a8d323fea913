// The legacy producer over a real chain in a temporary database, with
// transactions submitted in-process through Chain::submit_transaction. Time
// is virtual: the clock takes the chain's own work notifier, so a wake-up
// happens only when the chain itself fires it for a ready transaction.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/node/chain_parts.hpp"
#include "tessaril/node/producer.hpp"
#include "tessaril/secp256k1.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/types/constants.hpp"
#include "tessaril/types/testing/sign.hpp"
#include "virtual_clock.hpp"

namespace {

namespace fs = std::filesystem;
namespace runtime = tessaril::runtime;
using namespace tessaril_node;
using namespace tessaril_node::producer;
using tessaril_types::Transaction;

// Block timestamps in the expected tables are written as offsets from this second, and RealChain
// puts the same value into the genesis it parses.
constexpr std::uint64_t GENESIS_TS = 1'700'000'000;
constexpr std::uint64_t CHAIN_ID = 1337;

// An account derived from a one-byte seed: the secret is 31 zero bytes followed by n, so addresses
// are the same in each run. The seed must not be 0, because zero is no valid secp256k1 secret and
// the result of from_secret is dereferenced without a check.
struct Account {
    std::array<std::uint8_t, 32> secret{};
    tessaril_types::AccountAddress address{};
    explicit Account(std::uint8_t n) {
        secret[31] = n;
        address.bytes = keystore::ValidatorKey::from_secret(secret)->address();
    }
};

const Account VALIDATOR(7);  // the node's own key
const Account OTHER(8);      // another validator
const Account ALICE(9);      // funded

// Signs a transfer of value 1 from ALICE. Pooled gas is driven by the gas limit alone, which is
// why the tables can ask for 30,000,000 gas on a plain transfer. Even at the larger fee figure
// that is 30,000,000 × 100,000,000,000 = 3 × 10^18, far below the 10^24 ALICE gets at genesis.
Transaction transfer(std::uint64_t nonce, std::uint64_t gas) {
    Transaction tx;
    tx.kind = tessaril_types::TxKind::Eip1559{100'000'000'000, 1'000'000'000};
    tx.chain_id = CHAIN_ID;
    tx.nonce = nonce;
    tx.gas_limit = gas;
    tx.to = OTHER.address;
    tx.value = tessaril::Uint256(1);
    return tessaril_types::testing::signed_by(std::move(tx), ALICE.secret);
}

// Virtual milliseconds from the start of the run. Head requests tick every
// 8 s from 0; a wait ends at the first of: a permit of the chain's notifier
// (looked at after each scheduled action), the tick, its own sleep. Past the
// horizon the task parks until the test aborts it.
class ChainClock final : public test_support::VirtualTime {
public:
    // Work to run at a virtual instant. The list must be in ascending at_ms order, since both
    // loops below stop at the first action that is not yet due.
    struct Action {
        std::int64_t at_ms;
        std::function<void()> run;
    };

    ChainClock(std::uint64_t start_unix, std::int64_t horizon_ms, std::vector<Action> actions)
        : VirtualTime(start_unix, horizon_ms), m_actions(std::move(actions)) {}

    const std::vector<std::int64_t>& sleeps() const { return m_sleeps; }

    Task<Wake> wait(milliseconds sleep, runtime::Notifier& work) override {
        // Recorded before anything can end the wait, so the list also holds the last sleep, the
        // one during which the task parks. Pauses are not recorded.
        m_sleeps.push_back(sleep.count());
        const std::int64_t deadline = m_now + sleep.count();
        // A tick that fell due earlier, during a pause or behind a wake-up, is moved up to now
        // instead of being lost. With a submission at 0 the first wait returns Work and leaves the
        // tick of 0 due; after the 500 ms pause the next wait returns Tick at 500 without
        // sleeping.
        const std::int64_t tick = std::max(m_next_tick, m_now);
        const std::int64_t limit = std::min(deadline, tick);
        // A permit left by an action that ran inside pause ends this wait at once, with no time
        // passing and ahead of a tick that is due.
        if (work.try_take()) co_return Wake::Work;
        while (m_next < m_actions.size() && m_actions[m_next].at_ms <= limit) {
            // An overdue action runs at the current instant; the clock must not step back to its
            // nominal time.
            m_now = std::max(m_now, m_actions[m_next].at_ms);
            m_actions[m_next++].run();
            // Checked after each action, so the wait ends at the instant of the action that made a
            // transaction ready. Later actions stay queued for the next wait or pause. Because
            // this happens before the tick is returned, work wins when both fall on the same
            // instant.
            if (work.try_take()) co_return Wake::Work;
        }
        // An instant equal to the horizon still runs; only a later one parks. The clock is left
        // unmoved when it parks.
        if (limit > m_horizon) co_await park();
        m_now = limit;
        // When tick and deadline coincide the tick wins, because only a tick strictly later than
        // the deadline counts as having slept.
        if (tick > deadline) co_return Wake::Slept;
        schedule_next_tick();
        co_return Wake::Tick;
    }

    // Runs the actions that fall due but takes no permit, so a transaction arriving during a pause
    // cannot shorten it and is noticed by the next wait.
    Task<void> pause(milliseconds d) override {
        const std::int64_t until = m_now + d.count();
        while (m_next < m_actions.size() && m_actions[m_next].at_ms <= until) {
            m_now = std::max(m_now, m_actions[m_next].at_ms);
            m_actions[m_next++].run();
        }
        if (until > m_horizon) co_await park();
        m_now = until;
    }

private:
    std::vector<Action> m_actions;
    std::size_t m_next = 0;
    std::vector<std::int64_t> m_sleeps;
};

// Notes each published block with the virtual instant, as in "block#1@2000". The other commands
// finish at once and leave no trace, so head requests are not checked here.
class Published final : public tasks::GossipCommands {
public:
    explicit Published(const ChainClock* clock) : m_clock(clock) {}
    std::vector<std::string> sent;
    Task<void> dial(std::string) override { co_return; }
    Task<void> request_all_heads() override { co_return; }
    Task<void> publish_block(tessaril_types::block::Block block) override {
        sent.push_back("block#" + std::to_string(block.header.number) + "@" + std::to_string(m_clock->now_ms()));
        co_return;
    }
    Task<void> publish_transaction(Transaction) override { co_return; }

private:
    // Not owned: the clock must outlive this object, which ProducerRun ensures by holding both.
    const ChainClock* m_clock;
};

// One temporary database with its chain: ALICE funded, one legacy validator.
class RealChain {
public:
    explicit RealChain(const Account& validator) {
        tessaril_types::constants::set_runtime_chain_id(CHAIN_ID);
        tessaril_types::constants::set_genesis_timestamp(GENESIS_TS);
        // The amounts are quoted strings because 10^24 and 5 × 10^21 do not fit in 64 bits, whose
        // largest value is about 1.8 × 10^19.
        auto genesis = chain_parts::parse_genesis(
            "{\"chain_id\":1337,\"timestamp\":" + std::to_string(GENESIS_TS) + ",\"alloc\":{\"" +
            tessaril::hex::encode_prefixed(ALICE.address.bytes) +
            "\":\"1000000000000000000000000\"},\"validators\":[{\"address\":\"" +
            tessaril::hex::encode_prefixed(validator.address.bytes) + "\",\"stake\":\"5000000000000000000000\"}]}");
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a successful result.
        EXPECT_TRUE(genesis) << genesis.error().report();
        auto storage = chain_parts::open_db(m_dir);
        EXPECT_TRUE(storage) << storage.error().report();
        EXPECT_TRUE(genesis->initialize(storage->state, storage->blocks));
        auto pool = std::make_shared<tessaril_mempool::Mempool>(
            tessaril_consensus::chain::account_source(storage->state));
        // Starts with an empty validator set; the real one is computed below from the state that
        // genesis has just written, so initialize has to come first.
        chain.emplace(storage->state, storage->blocks, pool, tessaril_consensus::validator::ValidatorSet{},
                      tessaril_types::StakingParams{});
        auto set = tessaril_consensus::chain::compute_validator_set(storage->state);
        EXPECT_TRUE(set);
        chain->set_validators(std::move(*set));
    }
    // Members are destroyed in reverse order of declaration, which would remove the scratch
    // directory before the chain. Resetting here closes the chain while its database directory
    // still exists.
    ~RealChain() { chain.reset(); }

    std::optional<chain_parts::Chain> chain;

private:
    tessaril::testing::ScratchDir m_scratch{"tessaril-producer"};
    // Initialised from m_scratch, so it must stay declared after it.
    fs::path m_dir = m_scratch.path();
};

struct Submit {
    std::int64_t at_ms;
    std::vector<std::uint64_t> gas;  // one transaction per entry, nonces from `first_nonce`
    std::uint64_t first_nonce = 0;
};

struct RunCase {
    const char* name;
    std::uint64_t start_offset = 1;  // the clock starts at GENESIS_TS + this
    // Chooses the validator written into genesis, not the key the producer signs with:
    // run_producer uses VALIDATOR in each case. Pointing this at OTHER therefore gives the node a
    // chain on which it has no slots.
    const Account* validator = &VALIDATOR;
    std::vector<Submit> submits{};
    std::optional<std::int64_t> peer_seen{};  // a peer head 10 above ours, recorded at start + this (s)
    std::int64_t horizon_ms = 10'000;
    // Expected:
    std::vector<std::string> sent{};           // published blocks
    // Entry n − 1 belongs to block n, here and in the two vectors below. The length of this one is
    // also the expected head number.
    std::vector<std::uint64_t> stamps{};       // the blocks' timestamps − GENESIS_TS
    std::vector<std::uint64_t> rounds{};       // their header nonces
    std::vector<std::size_t> tx_counts{};
    std::vector<std::int64_t> sleeps_prefix{};  // the first sleeps asked of the clock
    std::size_t pooled_after = 0;
    std::vector<std::string> lines{};          // INFO and WARN lines of the shell
};

// Expected fields left out mean that nothing is expected, except sleeps_prefix, where an empty
// list checks nothing. In the second case the clock starts at T + 1, the first wait ends with the
// tick at 0, the second with the submission at 2000, and the block is stamped T + 1 + 2 = T + 3.
// In the case of a head seen 20 s before, the check at 0 sees age 20 and holds; a 500 ms pause and
// a 999 ms sleep lead to 1499, where the age is 21.
std::vector<RunCase> run_cases() {
    return {
        {.name = "an empty pool produces nothing and sleeps the idle length",
         .horizon_ms = 60'000,
         .sleeps_prefix = {900'000, 900'000, 900'000}},
        {.name = "a submitted transaction wakes the producer and its block follows at once",
         .submits = {{2000, {21'000}}},
         .sent = {"block#1@2000"},
         .stamps = {3},
         .rounds = {0},
         .tx_counts = {1},
         .sleeps_prefix = {900'000, 900'000, 900'000},
         .lines = {"INFO produced block #1 (1 txs)"}},
        {.name = "elapsed mod 6 = 4 waits for the next slot; round 1 opens at T + 6",
         .start_offset = 4,
         .submits = {{0, {21'000}}},
         // checks at 0 (T+4), 1499 (T+5), 2998 (T+6: round 1)
         .sent = {"block#1@2998"},
         .stamps = {6},
         .rounds = {1},
         .tx_counts = {1},
         .sleeps_prefix = {900'000, 999, 999},
         .lines = {"INFO produced block #1 (1 txs)"}},
        {.name = "a peer head seen 20 s before holds back; at 21 s production goes on",
         .submits = {{0, {21'000}}},
         .peer_seen = -20,
         .sent = {"block#1@1499"},
         .stamps = {2},
         .rounds = {0},
         .tx_counts = {1},
         .lines = {"INFO not producing: peer head 10 > local 0, waiting for sync", "INFO produced block #1 (1 txs)"}},
        {.name = "a peer head seen 21 s before does not hold back",
         .submits = {{0, {21'000}}},
         .peer_seen = -21,
         .sent = {"block#1@0"},
         .stamps = {1},
         .rounds = {0},
         .tx_counts = {1},
         .lines = {"INFO produced block #1 (1 txs)"}},
        {.name = "another validator's slots: the transaction stays pooled",
         .validator = &OTHER,
         .submits = {{0, {21'000}}},
         .pooled_after = 1},
    };
}

// The sleeps while a fresh peer head holds production back for good.
struct SleepCase {
    const char* name;
    std::vector<std::uint64_t> gas;
    std::int64_t sleep_ms;
};
constexpr std::int64_t IDLE = 900'000;

// Drops the DEBUG lines, such as the one logged on an early wake-up, so the tables list only what
// an operator sees by default levels INFO and WARN.
std::vector<std::string> info_and_warn_lines() {
    std::vector<std::string> out;
    for (auto& l : test_support::shell_lines())
        if (!l.starts_with("DEBUG")) out.push_back(l);
    return out;
}

struct ProducerRun {
    std::shared_ptr<ChainClock> clock;
    std::shared_ptr<Published> published;
};

// Runs the producer until it parks past the horizon, then cancels it and hands back the clock and
// the recorded blocks. The chain is borrowed by the submitting actions and by the producer, so it
// must outlive the call.
ProducerRun run_producer(RealChain& real, std::uint64_t start, std::int64_t horizon, const std::vector<Submit>& submits,
                 std::shared_ptr<tasks::PeerHead> peer) {
    std::vector<ChainClock::Action> actions;
    for (const Submit& s : submits)
        actions.push_back({s.at_ms, [&real, s] {
                               // Entries of one Submit go in back to back with consecutive nonces,
                               // all before the clock looks for a permit, so the next sleep is
                               // computed from their total gas.
                               std::uint64_t nonce = s.first_nonce;
                               for (std::uint64_t gas : s.gas) {
                                   auto r = real.chain->submit_transaction(transfer(nonce++, gas));
                                   EXPECT_TRUE(r) << r.error().message();
                               }
                           }});
    ProducerRun run{std::make_shared<ChainClock>(start, horizon, std::move(actions)), nullptr};
    run.published = std::make_shared<Published>(run.clock.get());
    runtime::Runtime rt({.worker_threads = 2});
    const auto key = *keystore::ValidatorKey::from_secret(VALIDATOR.secret);
    auto job = rt.spawn(run_legacy_producer(ProducerSettings{key, true, config::ConsensusMode::Pos},
                                            chain_parts::make_producer_chain(*real.chain, rt.handle()),
                                            run.published, peer, run.clock));
    // Blocks until the task is parked; aborting earlier would cut the scenario short. The failed
    // join that follows is the expected result of the abort, and the runtime is shut down before
    // the caller reads what the worker threads recorded.
    EXPECT_TRUE(run.clock->wait_parked());
    job.abort();
    EXPECT_FALSE(job.wait());
    rt.shutdown();
    return run;
}

TEST(ProducerOnARealChain, ProducesWhenTheSlotAndThePoolSaySo) {
    auto& capture = test_support::log_capture();
    for (const auto& c : run_cases()) {
        SCOPED_TRACE(c.name);
        capture.clear();
        RealChain real(*c.validator);
        const std::uint64_t start = GENESIS_TS + c.start_offset;
        auto peer = std::make_shared<tasks::PeerHead>();
        // The sum is done in signed arithmetic because peer_seen is negative for a head seen in
        // the past.
        if (c.peer_seen) peer->record(10, static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + *c.peer_seen));
        const ProducerRun run = run_producer(real, start, c.horizon_ms, c.submits, peer);

        EXPECT_EQ(run.published->sent, c.sent);
        const std::uint64_t head = *real.chain->head_number();
        // Fatal on a mismatch, since the loop indexes the expected vectors by block number.
        ASSERT_EQ(head, c.stamps.size());
        for (std::uint64_t n = 1; n <= head; ++n) {
            const auto block = real.chain->blocks_in_range(n, n).at(0);
            EXPECT_EQ(block.header.timestamp - GENESIS_TS, c.stamps[n - 1]);
            EXPECT_EQ(block.header.nonce, c.rounds[n - 1]);
            EXPECT_EQ(block.transactions.size(), c.tx_counts[n - 1]);
            auto signer = block.seal_signer();
            ASSERT_TRUE(signer);
            EXPECT_EQ(*signer, VALIDATOR.address) << "sealed with the node's key";
        }
        EXPECT_EQ(real.chain->mempool()->size(), c.pooled_after);
        const auto& sleeps = run.clock->sleeps();
        ASSERT_GE(sleeps.size(), c.sleeps_prefix.size());
        // Only the first sleeps are compared; how many follow depends on the horizon. The size
        // assertion above keeps the end iterator in range.
        EXPECT_EQ(std::vector<std::int64_t>(sleeps.begin(), sleeps.begin() + c.sleeps_prefix.size()),
                  c.sleeps_prefix);
        EXPECT_EQ(info_and_warn_lines(), c.lines);
    }
}

TEST(ProducerOnARealChain, SleepShrinksWithThePooledGas) {
    const SleepCase cases[] = {
        {"one transfer: 999 ms", {21'000}, 999},
        {"15,000,000 gas: 625 ms", {15'000'000}, 625},
        {"30,000,000 gas: the shortest sleep", {30'000'000}, 250},
        {"45,000,000 gas is capped at the shortest", {30'000'000, 15'000'000}, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RealChain real(VALIDATOR);
        const std::uint64_t start = GENESIS_TS + 1;
        // A head announced from the future stays fresh: every check holds back.
        auto peer = std::make_shared<tasks::PeerHead>();
        // Recorded 1000 s ahead while the run lasts 5 s, so its age stays 0 and no block can take
        // the gas out of the pool before the sleep is measured.
        peer->record(10, start + 1000);
        const ProducerRun run = run_producer(real, start, 5000, {{100, c.gas}}, peer);
        EXPECT_TRUE(run.published->sent.empty());
        EXPECT_EQ(*real.chain->head_number(), 0u);
        const auto& sleeps = run.clock->sleeps();
        ASSERT_GE(sleeps.size(), 3u);
        EXPECT_EQ(sleeps[0], IDLE) << "before the transaction";
        EXPECT_EQ(sleeps[1], IDLE) << "the wait the transaction ended";
        // The first sleep computed with gas in the pool. For 21,000 gas it is 1000 − 750 × 21,000
        // / 30,000,000 = 999.475, rounded to 999.
        EXPECT_EQ(sleeps[2], c.sleep_ms);
        // The cap applies to the sleep alone: the pool still reports the full 45,000,000 in the
        // last case, and nothing has been taken out of it.
        EXPECT_EQ(real.chain->mempool()->pending_gas(), [&] {
            std::uint64_t sum = 0;
            for (auto g : c.gas) sum += g;
            return sum;
        }());
    }
}

}  // namespace
