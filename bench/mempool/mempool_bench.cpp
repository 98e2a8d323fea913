// The pool under a full load: admission into a pool of 10,000 transactions
// (signer recovery included, each admission evicting the cheapest other
// transaction), beside the bare signer recovery it is built on; and block
// candidate selection over 10,000 ready transactions.

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tessaril/keccak.hpp"
#include "tessaril/mempool/mempool.hpp"
#include "tessaril/secp256k1.hpp"
#include "tessaril/types/constants.hpp"
#include "tessaril/types/testing/sign.hpp"

namespace {

using namespace tessaril_mempool;
using tessaril::Uint256;

constexpr u128 GWEI = 1'000'000'000;
constexpr std::uint32_t SENDERS = 157;  // 156 × 64 + 16 = 10,000 transactions

struct Key {
    std::array<std::uint8_t, 32> secret{};
    AccountAddress address;
};

Key key(std::uint32_t index) {
    Key k;
    const std::uint64_t v = 0xbe7c'0000'0000ULL + index;
    for (int i = 0; i < 8; ++i) k.secret[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    const auto pub = tessaril::secp256k1::public_key_from_secret(k.secret);
    const auto digest = tessaril::keccak::keccak256(*pub);
    std::copy(digest.begin() + 12, digest.end(), k.address.bytes.begin());
    return k;
}

/// A transfer of the shape wallets send: EIP-1559, 68 bytes of calldata
/// (an ERC-20 transfer's length).
Transaction transfer(const Key& k, std::uint64_t nonce, u128 fee_cap) {
    Transaction tx;
    tx.kind = tessaril_types::TxKind::Eip1559{fee_cap, GWEI};
    tx.chain_id = tessaril_types::constants::runtime_chain_id();
    tx.nonce = nonce;
    tx.gas_limit = 60'000;
    tx.to = AccountAddress{{0x42}};
    tx.value = 1;
    tx.input = tessaril_types::ByteString(tessaril::Bytes(68, 0x11));
    return tessaril_types::testing::signed_by(std::move(tx), k.secret);
}

/// A workload of 10,000 transactions of senders [first, first + SENDERS),
/// signed on all cores.
struct Workload {
    std::vector<Key> keys;
    std::vector<Transaction> txs;

    Workload(std::uint32_t first, u128 fee_cap) {
        for (std::uint32_t s = 0; s < SENDERS; ++s) keys.push_back(key(first + s));
        std::vector<std::pair<std::uint32_t, std::uint64_t>> slots;
        for (std::uint32_t s = 0; s < SENDERS; ++s)
            for (std::uint64_t n = 0; n < (s < SENDERS - 1 ? 64u : 16u); ++n) slots.emplace_back(s, n);
        txs.resize(slots.size());
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                for (std::size_t i = t; i < slots.size(); i += threads)
                    txs[i] = transfer(keys[slots[i].first], slots[i].second, fee_cap);
            });
        for (auto& t : pool) t.join();
        // Submission order interleaves senders, as a busy network delivers them.
        std::stable_sort(txs.begin(), txs.end(), [](const Transaction& a, const Transaction& b) { return a.nonce < b.nonce; });
    }
    void fund(InMemoryAccounts& accounts) const {
        for (const Key& k : keys) accounts.set(k.address, AccountView{0, Uint256(1) << 200});
    }
};

const Workload& resident() {
    static const Workload w(0, GWEI);
    return w;
}
const Workload& newcomers() {
    static const Workload w(SENDERS, 2 * GWEI);
    return w;
}

std::unique_ptr<Mempool> full_pool(const std::shared_ptr<InMemoryAccounts>& accounts) {
    auto pool = std::make_unique<Mempool>(accounts);
    for (const Transaction& tx : resident().txs) (void)pool->add_transaction(tx);
    return pool;
}

// Every admission finds the pool at 10,000 and evicts one resident.
void pool_admission_ours(benchmark::State& state) {
    auto accounts = std::make_shared<InMemoryAccounts>();
    resident().fund(*accounts);
    newcomers().fund(*accounts);
    auto pool = full_pool(accounts);
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = pool->add_transaction(newcomers().txs[i++]);
        benchmark::DoNotOptimize(r);
        if (i == newcomers().txs.size()) {
            state.PauseTiming();
            pool = full_pool(accounts);
            i = 0;
            state.ResumeTiming();
        }
    }
    if (pool->size() != MAX_POOL_TXS) state.SkipWithError("the pool did not stay full");
    state.SetItemsProcessed(state.iterations());
}

// The same from four threads at once: recovery and the account read run
// outside the pool's lock, so admissions overlap except for the insertion.
std::unique_ptr<Mempool> g_shared_pool;      // set up by thread 0 before the timed loop
std::atomic<std::size_t> g_next_newcomer{0};

void pool_admission_threads_ours(benchmark::State& state) {
    if (state.thread_index() == 0) {
        auto accounts = std::make_shared<InMemoryAccounts>();
        resident().fund(*accounts);
        newcomers().fund(*accounts);
        g_shared_pool = full_pool(accounts);
        g_next_newcomer = 0;
    }
    for (auto _ : state) {
        const std::size_t i = g_next_newcomer.fetch_add(1) % newcomers().txs.size();
        auto r = g_shared_pool->add_transaction(newcomers().txs[i]);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0 && g_shared_pool->size() != MAX_POOL_TXS)
        state.SkipWithError("the pool did not stay full");
}

void recover_signer_libsecp256k1(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = newcomers().txs[i].recover_signer();
        benchmark::DoNotOptimize(r);
        i = (i + 1) % newcomers().txs.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void ready_transactions_10000(benchmark::State& state) {
    auto accounts = std::make_shared<InMemoryAccounts>();
    resident().fund(*accounts);
    auto pool = full_pool(accounts);
    for (auto _ : state) {
        auto txs = pool->ready_transactions(GWEI);
        benchmark::DoNotOptimize(txs);
    }
}

void evict_stale_10000(benchmark::State& state) {
    auto accounts = std::make_shared<InMemoryAccounts>();
    resident().fund(*accounts);
    auto pool = full_pool(accounts);
    for (auto _ : state) pool->evict_stale();  // nothing is stale: the full walk every time
}

}  // namespace

BENCHMARK(pool_admission_ours)->Name("pool_admission/ours")->Unit(benchmark::kMicrosecond);
// 4 × 2000 admissions stay below the 10,000 distinct newcomers.
BENCHMARK(pool_admission_threads_ours)
    ->Name("pool_admission/ours")
    ->Threads(4)
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(recover_signer_libsecp256k1)->Name("recover_signer/libsecp256k1")->Unit(benchmark::kMicrosecond);
BENCHMARK(ready_transactions_10000)->Name("ready_transactions/10000")->Unit(benchmark::kMillisecond);
BENCHMARK(evict_stale_10000)->Name("evict_stale/10000")->Unit(benchmark::kMillisecond);
