// A full pool: which transaction makes room, when nothing may, and that a
// newcomer refused at its sender limit evicts nobody.

#include <map>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "pool_fixture.hpp"

namespace tessaril_mempool::testing {
namespace {

using Kind = PoolError::Kind;

// Senders 0..155 hold nonces 0..63 and sender 156 nonces 0..15: 10,000
// transactions, all at 2 gwei unless a row prices some differently.
constexpr std::uint32_t FULL_SENDERS = 157;
constexpr std::uint32_t NEWCOMER = 1000;  // a sender with nothing pooled

std::uint64_t nonces_of(std::uint32_t sender) { return sender < 156 ? 64 : 16; }

using Slot = std::pair<std::uint32_t, std::uint64_t>;  // (sender, nonce)

/// Signs the full pool's transactions once per process: rows only reprice a
/// few of them.
const std::map<Slot, Transaction>& base_transactions() {
    static const auto txs = [] {
        std::map<Slot, Transaction> out;
        std::vector<std::vector<std::pair<Slot, Transaction>>> parts(FULL_SENDERS);
        std::vector<std::thread> threads;
        for (std::uint32_t t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (std::uint32_t s = t; s < FULL_SENDERS; s += 4) {
                    const Key k = key(s);
                    for (std::uint64_t n = 0; n < nonces_of(s); ++n)
                        parts[s].emplace_back(Slot{s, n}, make_tx(k, {.nonce = n, .fee_cap = 2 * GWEI}));
                }
            });
        }
        for (auto& t : threads) t.join();
        for (auto& p : parts)
            for (auto& [slot, tx] : p) out.emplace(slot, std::move(tx));
        return out;
    }();
    return txs;
}

struct FullPool {
    PoolRig rig;
    std::vector<Key> keys;

    explicit FullPool(const std::map<Slot, u128>& repriced) {
        for (std::uint32_t s = 0; s < FULL_SENDERS; ++s) keys.push_back(key(s));
        for (const Key& k : keys) rig.fund(k);
        std::vector<Transaction> txs;
        for (const auto& [slot, tx] : base_transactions()) {
            auto it = repriced.find(slot);
            txs.push_back(it == repriced.end() ? tx
                                               : make_tx(keys[slot.first], {.nonce = slot.second, .fee_cap = it->second}));
        }
        // Admission recovers signers outside the pool's lock, so filling from
        // several threads is both faster and another exercise of the locking.
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (std::size_t i = t; i < txs.size(); i += 4) rig.admit(txs[i]);
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(rig.pool->size(), MAX_POOL_TXS);
    }
    [[nodiscard]] Bytes32 hash_at(Slot slot) const {
        for (const PoolEntry& e : rig.pool->entries())
            if (e.sender == keys[slot.first].address && e.tx.nonce == slot.second) return e.tx.hash();
        return {};
    }
};

TEST(MempoolCapacity, FullPoolEvictsOnlyWhereItMust) {
    const u128 CHEAP = 1'500'000'000;
    struct Row {
        const char* name;
        std::map<Slot, u128> repriced;
        std::uint32_t sender;
        TxSpec newcomer;
        std::optional<PoolError> expect;  // none: admitted
        std::optional<Slot> evicted;      // the one transaction that made room
    };
    const Row rows[] = {
        {"a higher fee cap evicts the cheapest other transaction", {{{5, 10}, CHEAP}}, NEWCOMER,
         {.fee_cap = CHEAP + 1}, std::nullopt, Slot{5, 10}},
        {"an equal fee cap finds the pool full", {{{5, 10}, CHEAP}}, NEWCOMER, {.fee_cap = CHEAP}, Kind::PoolFull,
         std::nullopt},
        {"the newcomer's own cheaper transactions are never evicted for it",
         {{{156, 0}, GWEI}, {{156, 1}, GWEI}}, 156, {.nonce = 16, .fee_cap = CHEAP}, Kind::PoolFull, std::nullopt},
        {"among equal lowest fee caps the highest nonce goes",
         {{{5, 10}, CHEAP}, {{7, 30}, CHEAP}, {{9, 2}, CHEAP}}, NEWCOMER, {.fee_cap = 3 * GWEI}, std::nullopt,
         Slot{7, 30}},
        {"a newcomer at its sender limit evicts nobody", {{{5, 10}, CHEAP}}, 0, {.nonce = 64, .fee_cap = 3 * GWEI},
         Kind::SenderLimit, std::nullopt},
        {"a full pool answers before the sender limit", {}, 0, {.nonce = 64, .fee_cap = 2 * GWEI}, Kind::PoolFull,
         std::nullopt},
        {"a replacement needs no room", {}, 0, {.nonce = 3, .fee_cap = 2'200'000'000}, std::nullopt, std::nullopt},
        {"a replacement in a sender holding 64 needs no room", {{{5, 10}, CHEAP}}, 7,
         {.nonce = 63, .fee_cap = 2'200'000'000}, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FullPool full(row.repriced);
        const Key k = row.sender == NEWCOMER ? key(NEWCOMER) : full.keys[row.sender];
        full.rig.fund(k);
        const std::optional<Bytes32> victim =
            row.evicted ? std::optional(full.hash_at(*row.evicted)) : std::nullopt;
        const auto before = full.rig.pool->hashes();

        auto r = full.rig.pool->add_transaction(make_tx(k, row.newcomer));
        if (row.expect) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *row.expect) << r.error().message();
            auto after = full.rig.pool->hashes();
            EXPECT_EQ(std::multiset<Bytes32>(after.begin(), after.end()),
                      std::multiset<Bytes32>(before.begin(), before.end()));
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(full.rig.pool->size(), MAX_POOL_TXS);
        EXPECT_TRUE(full.rig.pool->contains(*r));
        if (victim) {
            EXPECT_FALSE(full.rig.pool->contains(*victim));
        }
    }
}

// An attacker fills the pool with transactions that can never run: every
// sender's nonces 1..64 with nonce 0 missing. Nothing is ready, so no block
// is built and the upkeep after a commit never comes to expire them.
struct JammedPool {
    PoolRig rig;
    std::vector<Key> keys;
    std::vector<Bytes32> oldest;  // the first admitted, in order

    JammedPool() {
        for (std::uint32_t s = 0; s < FULL_SENDERS; ++s) keys.push_back(key(s));
        for (const Key& k : keys) rig.fund(k);
        std::vector<std::vector<Transaction>> parts(FULL_SENDERS);
        std::vector<std::thread> threads;
        for (std::uint32_t t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (std::uint32_t s = t; s < FULL_SENDERS; s += 4)
                    for (std::uint64_t n = 1; n <= nonces_of(s); ++n)
                        parts[s].push_back(make_tx(keys[s], {.nonce = n, .fee_cap = 2 * GWEI}));
            });
        for (auto& t : threads) t.join();
        // One at a time, with the clock moving, so the admission order is the age order.
        for (const auto& p : parts)
            for (const Transaction& tx : p) {
                const Bytes32 h = rig.admit(tx);
                if (oldest.size() < 3) oldest.push_back(h);
                rig.clock.advance(std::chrono::milliseconds(1));
            }
        EXPECT_EQ(rig.pool->size(), MAX_POOL_TXS);
        EXPECT_FALSE(rig.pool->has_ready());
    }
};

TEST(MempoolCapacity, GappedTransactionsCannotJamThePool) {
    JammedPool jam;
    const Key honest = key(NEWCOMER);
    jam.rig.fund(honest);

    // Below the attacker's fee cap, ready on arrival: it displaces the oldest
    // queued transaction instead of being refused.
    auto first = jam.rig.pool->add_transaction(make_tx(honest, {.nonce = 0, .fee_cap = GWEI}));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(jam.rig.pool->size(), MAX_POOL_TXS);
    EXPECT_FALSE(jam.rig.pool->contains(jam.oldest[0]));
    EXPECT_TRUE(jam.rig.pool->contains(jam.oldest[1]));
    EXPECT_TRUE(jam.rig.pool->has_ready()) << "a block can be built again";
    EXPECT_EQ(jam.rig.pool->ready_transactions(0).size(), 1u);

    // Its successor is ready too (its run reaches it) and displaces the next.
    auto second = jam.rig.pool->add_transaction(make_tx(honest, {.nonce = 1, .fee_cap = GWEI}));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(jam.rig.pool->contains(jam.oldest[1]));

    // A queued newcomer gets no such right: at or below the fee caps it finds
    // the pool full, as before.
    const Key gapped = key(NEWCOMER + 1);
    jam.rig.fund(gapped);
    auto refused = jam.rig.pool->add_transaction(make_tx(gapped, {.nonce = 5, .fee_cap = 2 * GWEI}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Kind::PoolFull);
    EXPECT_EQ(refused.error().message(), "transaction pool is full");
}

TEST(MempoolCapacity, AQueuedNewcomerNeverDisplacesAReadyTransaction) {
    FullPool full({{{5, 10}, 1'500'000'000}});  // every transaction ready, one of them cheap
    const Key k = key(NEWCOMER);
    full.rig.fund(k);
    const auto before = full.rig.pool->hashes();
    auto r = full.rig.pool->add_transaction(make_tx(k, {.nonce = 1, .fee_cap = 3 * GWEI}));  // nonce 0 missing
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Kind::PoolFull);
    const auto after = full.rig.pool->hashes();
    EXPECT_EQ(std::multiset<Bytes32>(after.begin(), after.end()), std::multiset<Bytes32>(before.begin(), before.end()));
    // Ready on arrival, the same fee still evicts the cheap one.
    EXPECT_TRUE(full.rig.pool->add_transaction(make_tx(k, {.nonce = 0, .fee_cap = 3 * GWEI})));
}

// The byte bound: 1092 inputs of 61,440 bytes leave 16,384 bytes free, so a
// 122,880-byte newcomer needs two evictions, the two cheapest.
TEST(MempoolCapacity, ByteBoundEvictsUntilTheInputFits) {
    constexpr std::size_t COUNT = 1092;
    constexpr std::size_t LEN = 61'440;
    PoolRig rig;
    std::vector<Key> keys;
    for (std::uint32_t s = 0; s < COUNT / 64 + 1; ++s) {
        keys.push_back(key(s));
        rig.fund(keys.back());
    }
    std::vector<Bytes32> cheapest;
    for (std::size_t i = 0; i < COUNT; ++i) {
        const u128 fee = i < 2 ? GWEI : 2 * GWEI;
        const Bytes32 h = rig.admit(make_tx(keys[i / 64], {.nonce = i % 64, .fee_cap = fee, .gas_limit = 300'000,
                                                           .input_len = LEN}));
        if (i < 2) cheapest.push_back(h);
    }
    EXPECT_EQ(rig.pool->total_bytes(), COUNT * LEN);

    const Key newcomer = key(NEWCOMER);
    rig.fund(newcomer);
    auto r = rig.pool->add_transaction(make_tx(newcomer, {.fee_cap = 3 * GWEI, .gas_limit = 600'000,
                                                          .input_len = 122'880}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(rig.pool->size(), COUNT - 1);
    EXPECT_EQ(rig.pool->total_bytes(), (COUNT - 2) * LEN + 122'880);
    for (const Bytes32& h : cheapest) EXPECT_FALSE(rig.pool->contains(h));
}

}  // namespace
}  // namespace tessaril_mempool::testing
