// Candidate selection, the queries, the clean-up after a block, and how a
// failed account read outside admission is reported.

#include <algorithm>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "pool_fixture.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/log.hpp"

namespace tessaril_mempool::testing {
namespace {

// One case below sets the base fee to U128_MAX - 5, so adding a tip of 10 GWEI runs past the top
// of u128 and reaches the overflow path.
constexpr u128 U128_MAX = std::numeric_limits<u128>::max();

/// One pooled transaction of a selection case: sender index and its fields.
struct Pool1 {
    std::uint32_t sender;
    // Fields a row leaves out keep the TxSpec defaults: nonce 0, a fee cap of 1 GWEI, no tip and
    // 21,000 gas.
    TxSpec spec;
};
using Picked = std::pair<std::uint32_t, std::uint64_t>;  // (sender, nonce)

// Each row fills a fresh pool and compares the whole list of (sender, nonce) pairs, so a wrong
// choice and a wrong order both fail.
TEST(MempoolSelection, Examples) {
    struct Row {
        const char* name;
        u128 base_fee;
        std::vector<Pool1> pooled;
        std::vector<Picked> expect;  // in execution order
    };
    // Gas rows: 30 + 30 + 25 million is 85 million, so sender 0's next 10 million would pass 90
    // million and is left out, while sender 1's 21,000 still fits; after three times 30 million
    // not even 21,000 does. Price rows: a tip of 2 over a base fee of 1 GWEI gives 3, which loses
    // to a legacy 4; with the base fee at 10 GWEI the caps 2 and 3 decide. In the overflow row the
    // caps 8, 7 and 6 GWEI order the senders 2, 0, 1.
    const std::vector<Row> rows = {
        {"empty pool", GWEI, {}, {}},
        {"a group cut by gas leaves its tail out but later groups go on",
         GWEI,
         {{0, {.nonce = 0, .fee_cap = 5 * GWEI, .gas_limit = 30'000'000}},
          {0, {.nonce = 1, .fee_cap = 5 * GWEI, .gas_limit = 30'000'000}},
          {0, {.nonce = 2, .fee_cap = 5 * GWEI, .gas_limit = 25'000'000}},
          {0, {.nonce = 3, .fee_cap = 5 * GWEI, .gas_limit = 10'000'000}},
          {1, {.nonce = 0, .fee_cap = 2 * GWEI}}},
         {{0, 0}, {0, 1}, {0, 2}, {1, 0}}},
        {"the gas sum may equal 90,000,000 and nothing fits after",
         GWEI,
         {{0, {.nonce = 0, .fee_cap = 5 * GWEI, .gas_limit = 30'000'000}},
          {0, {.nonce = 1, .fee_cap = 5 * GWEI, .gas_limit = 30'000'000}},
          {1, {.nonce = 0, .fee_cap = 4 * GWEI, .gas_limit = 30'000'000}},
          {1, {.nonce = 1, .fee_cap = 4 * GWEI}},
          {2, {.nonce = 0, .fee_cap = 3 * GWEI}}},
         {{0, 0}, {0, 1}, {1, 0}}},
        {"an EIP-1559 group is priced at base fee plus tip",
         GWEI,
         {{0, {.fee_cap = 5 * GWEI, .tip = 2 * GWEI}}, {1, {.fee_cap = 4 * GWEI}}},
         {{1, 0}, {0, 0}}},
        {"a run sorts by its first transaction only",
         GWEI,
         {{0, {.nonce = 0, .fee_cap = 5 * GWEI}}, {0, {.nonce = 1, .fee_cap = GWEI}}, {1, {.fee_cap = 3 * GWEI}}},
         {{0, 0}, {0, 1}, {1, 0}}},
        {"a fee cap below the base fee is still a candidate, at its fee cap",
         10 * GWEI,
         {{0, {.fee_cap = 2 * GWEI, .tip = GWEI}}, {1, {.fee_cap = 3 * GWEI}}},
         {{1, 0}, {0, 0}}},
        {"base fee plus tip overflowing gives the fee cap",
         U128_MAX - 5,
         {{0, {.fee_cap = 7 * GWEI, .tip = 10 * GWEI}}, {1, {.fee_cap = 6 * GWEI}}, {2, {.fee_cap = 8 * GWEI}}},
         {{2, 0}, {0, 0}, {1, 0}}},
        {"queued and stale transactions are no candidates",
         GWEI,
         {{3, {.nonce = 2}}, {3, {.nonce = 3}}, {3, {.nonce = 4}}, {3, {.nonce = 6}}},
         {{3, 3}, {3, 4}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PoolRig rig;
        std::vector<Key> keys;
        for (std::uint32_t s = 0; s < 4; ++s) {
            keys.push_back(key(s));
            // Sender 3 starts at nonce 2, so its transaction with nonce 2 is not yet stale when it
            // is admitted.
            rig.fund(keys.back(), s == 3 ? 2 : 0);
        }
        for (const auto& p : row.pooled) rig.admit(make_tx(keys[p.sender], p.spec));
        // Nonce 2 is now stale, 3 and 4 form the ready run, and 6 waits behind the missing 5. The
        // other rows pool nothing for sender 3, so this leaves them unchanged.
        rig.fund(keys[3], 3);  // sender 3's nonce moves on after admission

        std::vector<Picked> got;
        for (const Transaction& tx : rig.pool->ready_transactions(row.base_fee)) {
            // The result holds bare transactions, so the sender is recovered from the signature
            // and mapped back to its key index.
            const auto sender = tx.recover_signer();
            ASSERT_TRUE(sender);
            // An address that matches no key gives index 4, which no row expects, so the
            // comparison fails.
            const auto it = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.address == *sender; });
            got.emplace_back(static_cast<std::uint32_t>(it - keys.begin()), tx.nonce);
        }
        EXPECT_EQ(got, row.expect);
    }
}

// Ten transactions use 5.4 million gas at the 600,000 each declares, far below the 90,000,000
// bound, so only the byte bound can cut a's group.
TEST(MempoolSelection, ByteBoundAcceptsExactlyOneMebibyte) {
    PoolRig rig;
    const Key a = key(0);
    const Key b = key(1);
    rig.fund(a);
    rig.fund(b);
    // Eight inputs of 122,880 bytes and one of 65,536 sum to 1,048,576.
    for (std::uint64_t n = 0; n < 8; ++n)
        rig.admit(make_tx(a, {.nonce = n, .fee_cap = 3 * GWEI, .gas_limit = 600'000, .input_len = 122'880}));
    rig.admit(make_tx(a, {.nonce = 8, .fee_cap = 3 * GWEI, .gas_limit = 600'000, .input_len = 65'536}));
    // One more byte would make 1,048,577, so this transaction must be left out although its nonce
    // follows on.
    rig.admit(make_tx(a, {.nonce = 9, .fee_cap = 3 * GWEI, .gas_limit = 600'000, .input_len = 1}));
    // The lower fee cap puts b's group after a's, which shows that selection goes on past a group
    // that was cut.
    rig.admit(make_tx(b, {.fee_cap = GWEI}));
    const auto txs = rig.pool->ready_transactions(GWEI);
    // Nine transactions from a and one from b. The assertion also guards the call to back() below.
    ASSERT_EQ(txs.size(), 10u);
    std::size_t bytes = 0;
    for (const auto& tx : txs) bytes += tx.input.size();
    EXPECT_EQ(bytes, 1'048'576u);
    EXPECT_EQ(txs.back().input.size(), 0u);  // b's call still fits after a's group was cut
}

TEST(MempoolQueries, ReadyRunAndQueuedTransactions) {
    struct Row {
        const char* name;
        std::vector<std::uint64_t> nonces;
        std::vector<bool> pending;  // per nonce, in ascending order
        bool has_ready;
        // What next_nonce returns when asked to start from 3, the account nonce at the time of the
        // queries.
        std::uint64_t next_from_3;
    };
    // With 3, 4 and 6 pooled, the run from 3 ends at 4, so the next nonce is 5 and 6 is not
    // pending. With only 4 and 5, the gap at 3 holds both back and the answer stays 3.
    const Row rows[] = {
        {"3, 4 ready and 6 queued", {3, 4, 6}, {true, true, false}, true, 5},
        {"4 and 5 wait for 3", {4, 5}, {false, false}, false, 3},
        {"stale 2 is not pending", {2, 3}, {false, true}, true, 4},
        {"empty pool", {}, {}, false, 3},
    };
    const Key k = key(0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PoolRig rig;
        // The account begins at 2 so that the stale row can admit nonce 2; moving it to 3 after
        // the admissions is what makes that transaction stale.
        rig.fund(k, 2);
        std::uint64_t ready_gas = 0;
        std::vector<Bytes32> hashes;
        for (std::uint64_t n : row.nonces) {
            // Gas differs by nonce so that the total shows which transactions were counted: 3 and
            // 4 give 21,003 + 21,004 = 42,007.
            const std::uint64_t gas = 21'000 + n;
            hashes.push_back(rig.admit(make_tx(k, {.nonce = n, .gas_limit = gas})));
        }
        rig.fund(k, 3);
        for (std::size_t i = 0; i < row.nonces.size(); ++i)
            if (row.pending[i]) ready_gas += 21'000 + row.nonces[i];

        EXPECT_EQ(rig.pool->has_ready(), row.has_ready);
        EXPECT_EQ(rig.pool->pending_gas(), ready_gas);
        EXPECT_EQ(rig.pool->next_nonce(k.address, 3), row.next_from_3);
        const auto entries = rig.pool->entries();
        // Stale and queued transactions still count as entries. A size mismatch ends the test
        // here, before the loop indexes the row's vectors by entry position.
        ASSERT_EQ(entries.size(), row.nonces.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].tx.nonce, row.nonces[i]);
            EXPECT_EQ(entries[i].sender, k.address);
            EXPECT_EQ(entries[i].pending, row.pending[i]);
            EXPECT_EQ(rig.pool->get(hashes[i]), entries[i].tx);
        }
        // The order of hashes() is not part of the check, so both lists are sorted. This has to
        // come after the loop above, which needs hashes[i] to line up with the row's nonces.
        auto listed = rig.pool->hashes();
        std::sort(listed.begin(), listed.end());
        std::sort(hashes.begin(), hashes.end());
        EXPECT_EQ(listed, hashes);
    }
}

TEST(MempoolQueries, NextNonceFromAnyStart) {
    PoolRig rig;
    const Key k = key(0);
    rig.fund(k);
    for (std::uint64_t n : {0, 1, 2, 5}) rig.admit(make_tx(k, {.nonce = n}));
    // The run is followed from the nonce passed in: 0, 1, 2 lead to 3; 4 is not pooled and comes
    // back as is; 5 leads to 6. A sender with nothing pooled also gets its start back.
    EXPECT_EQ(rig.pool->next_nonce(k.address, 0), 3u);
    EXPECT_EQ(rig.pool->next_nonce(k.address, 4), 4u);
    EXPECT_EQ(rig.pool->next_nonce(k.address, 5), 6u);
    EXPECT_EQ(rig.pool->next_nonce(key(1).address, 7), 7u);
    EXPECT_EQ(rig.pool->get(Bytes32{{1}}), std::nullopt);
}

// Account nonce 3 with pooled 2, 3, 4 and 6 (pooled while the account was at 2).
TEST(MempoolUpkeep, EvictStaleDropsStaleAtOnceAndQueuedAfter600Seconds) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    struct Row {
        const char* name;
        std::chrono::nanoseconds wait;
        std::vector<std::uint64_t> left;
    };
    // Nonce 2 is below the account nonce 3 and goes without any wait. Nonce 6 is queued behind the
    // missing 5 and goes once its age reaches 600 s, the limit itself included; one millisecond
    // less keeps it.
    const Row rows[] = {
        {"at once: the stale nonce goes", seconds(0), {3, 4, 6}},
        {"599.999 s: the queued one stays", milliseconds(599'999), {3, 4, 6}},
        {"600 s: the queued one goes", seconds(600), {3, 4}},
        {"the ready run never ages out", seconds(100'000), {3, 4}},
    };
    const Key k = key(0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PoolRig rig;
        rig.fund(k, 2);
        for (std::uint64_t n : {2, 3, 4, 6}) rig.admit(make_tx(k, {.nonce = n}));
        rig.fund(k, 3);
        // The clock stands still during the admissions, so each transaction's age is exactly
        // row.wait.
        rig.clock.advance(row.wait);
        rig.pool->evict_stale();
        std::vector<std::uint64_t> left;
        for (const auto& e : rig.pool->entries()) left.push_back(e.tx.nonce);
        EXPECT_EQ(left, row.left);
    }
}

TEST(MempoolUpkeep, ReplacementRestartsTheAge) {
    PoolRig rig;
    const Key k = key(0);
    rig.fund(k);
    // Nonce 5 over an account at nonce 0 is queued, so it is subject to the age limit.
    rig.admit(make_tx(k, {.nonce = 5}));
    rig.clock.advance(std::chrono::seconds(500));
    // Same sender and nonce at twice the fee cap, so this takes the place of the first transaction
    // instead of adding a second.
    rig.admit(make_tx(k, {.nonce = 5, .fee_cap = 2 * GWEI}));
    rig.clock.advance(std::chrono::seconds(200));
    // At 700 s the first transaction would be past the limit, but the replacement is only 200 s
    // old and stays.
    rig.pool->evict_stale();
    EXPECT_EQ(rig.pool->size(), 1u);
    // 200 s + 400 s brings the replacement to exactly 600 s, so the next clean-up drops it.
    rig.clock.advance(std::chrono::seconds(400));
    rig.pool->evict_stale();
    EXPECT_EQ(rig.pool->size(), 0u);
    // A sender leaves the count together with its last transaction.
    EXPECT_EQ(rig.pool->sender_count(), 0u);
}

// A failed read counts as nonce 0: the pool stays usable, and the fault shows
// in the log at most once per interval with the count of unlogged ones.
TEST(MempoolQueries, FailedAccountReadCountsAsNonceZeroAndWarnsRateLimited) {
    PoolRig rig;
    const Key k = key(0);
    rig.fund(k);
    // Nonces 0 and 1 form a ready run from nonce 0, so the fallback value leaves both ready once
    // reads fail.
    rig.admit(make_tx(k, {.nonce = 0}));
    rig.admit(make_tx(k, {.nonce = 1}));
    rig.accounts->fail(k.address, "io error: disk gone");

    auto capture = std::make_shared<tessaril::log::CaptureSubscriber>();
    tessaril::log::ScopedSubscriber scope(capture);
    // Reads the captured records afresh on each call and keeps only this library's warnings, so
    // other log lines don't disturb the counts.
    auto warnings = [&] {
        std::vector<tessaril::log::CaptureSubscriber::Record> out;
        for (auto& r : capture->records())
            if (r.level == tessaril::log::Level::Warn && r.target == "tessaril_mempool") out.push_back(r);
        return out;
    };

    // This first failed read logs at once with "unlogged" at 0; the three queries after it fail
    // too but add no warning.
    EXPECT_TRUE(rig.pool->has_ready());
    EXPECT_EQ(rig.pool->pending_gas(), 42'000u);
    EXPECT_EQ(rig.pool->ready_transactions(GWEI).size(), 2u);
    EXPECT_EQ(rig.pool->entries().size(), 2u);
    ASSERT_EQ(warnings().size(), 1u);
    const auto first = warnings()[0];
    EXPECT_EQ(first.message, "account read failed; counting the account nonce as 0");
    const std::vector<tessaril::log::Field> fields = {
        {"sender", tessaril::hex::encode_prefixed(k.address.bytes)},
        {"error", "io error: disk gone"},
        {"unlogged", "0"},
    };
    EXPECT_EQ(first.fields, fields);

    // Nine seconds is still within the interval, so the failed read in evict_stale is counted
    // without being logged.
    rig.clock.advance(std::chrono::seconds(9));
    rig.pool->evict_stale();
    EXPECT_EQ(warnings().size(), 1u);
    rig.clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(rig.pool->has_ready());
    ASSERT_EQ(warnings().size(), 2u);
    // Four failures went unlogged: pending_gas, ready_transactions, entries and evict_stale. Index
    // 2 is the "unlogged" field in the list above.
    EXPECT_EQ(warnings()[1].fields[2].value, "4");
    EXPECT_EQ(rig.pool->size(), 2u);  // nonce 0 is not below 0: nothing was stale
}

}  // namespace
}  // namespace tessaril_mempool::testing
