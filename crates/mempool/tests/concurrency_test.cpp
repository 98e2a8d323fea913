// Admissions, removals, clean-up and queries from many threads at once. Run
// under ThreadSanitizer to check the locking; in every build it checks that
// each transaction submitted by two threads is pooled once and that the
// pool's counts agree with each other afterwards.

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pool_fixture.hpp"
#include "tessaril/testing/seed.hpp"

namespace tessaril_mempool::testing {
namespace {

TEST(MempoolConcurrency, ParallelAdmissionsQueriesAndRemovals) {
    constexpr std::uint32_t WRITERS = 4;
    constexpr std::uint32_t SENDERS_PER_WRITER = 4;
    constexpr std::uint64_t NONCES = 24;
    std::mt19937_64 rng(tessaril::testing::test_seed("MempoolConcurrency"));

    PoolRig rig;
    // Every transaction goes to two writers, so each admission races another
    // thread's admission of the same bytes.
    std::vector<Transaction> txs;
    for (std::uint32_t s = 0; s < WRITERS * SENDERS_PER_WRITER; ++s) {
        const Key k = key(s);
        rig.fund(k);
        for (std::uint64_t n = 0; n < NONCES; ++n)
            txs.push_back(make_tx(k, {.nonce = n, .fee_cap = GWEI + (rng() % 1000), .gas_limit = 30'000, .input_len = n % 5}));
    }
    std::vector<std::vector<std::size_t>> plan(WRITERS);
    for (std::size_t i = 0; i < txs.size(); ++i) {
        const std::size_t a = rng() % WRITERS;
        plan[a].push_back(i);
        plan[(a + 1 + rng() % (WRITERS - 1)) % WRITERS].push_back(i);
    }
    for (auto& p : plan) std::shuffle(p.begin(), p.end(), rng);

    std::vector<std::atomic<int>> admitted(txs.size());
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (std::uint32_t w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
            for (std::size_t i : plan[w]) {
                auto r = rig.pool->add_transaction(txs[i]);
                if (r) {
                    admitted[i].fetch_add(1);
                } else {
                    EXPECT_EQ(r.error(), PoolError(PoolError::Kind::AlreadyKnown)) << r.error().message();
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!done.load()) {
            (void)rig.pool->ready_transactions(GWEI);
            (void)rig.pool->entries();
            (void)rig.pool->has_ready();
            (void)rig.pool->pending_gas();
            (void)rig.pool->hashes();
        }
    });
    // A block builder: drops what it would have included, then cleans up.
    threads.emplace_back([&] {
        std::vector<Bytes32> taken;
        while (!done.load()) {
            taken.clear();
            for (const auto& tx : rig.pool->ready_transactions(GWEI))
                if (tx.nonce % 7 == 3) taken.push_back(tx.hash());
            rig.pool->remove_hashes(taken);
            rig.pool->evict_stale();
        }
    });
    for (std::uint32_t w = 0; w < WRITERS; ++w) threads[w].join();
    done.store(true);
    for (std::size_t t = WRITERS; t < threads.size(); ++t) threads[t].join();

    for (std::size_t i = 0; i < txs.size(); ++i) {
        SCOPED_TRACE(i);
        // Removal may let a later resubmission in again, but two admissions
        // can only both succeed when one was removed in between.
        EXPECT_GE(admitted[i].load(), 1);
        if (admitted[i].load() == 2) {
            EXPECT_EQ(txs[i].nonce % 7, 3u);
        }
    }
    const auto entries = rig.pool->entries();
    const auto hashes = rig.pool->hashes();
    EXPECT_EQ(entries.size(), rig.pool->size());
    EXPECT_EQ(std::set<Bytes32>(hashes.begin(), hashes.end()).size(), hashes.size());
    std::uint64_t bytes = 0;
    std::set<AccountAddress> senders;
    for (const auto& e : entries) {
        bytes += e.tx.input.size();
        senders.insert(e.sender);
        EXPECT_TRUE(rig.pool->contains(e.tx.hash()));
    }
    EXPECT_EQ(bytes, rig.pool->total_bytes());
    EXPECT_EQ(senders.size(), rig.pool->sender_count());
}

}  // namespace
}  // namespace tessaril_mempool::testing
