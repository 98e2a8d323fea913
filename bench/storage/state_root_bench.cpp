// The state root over 10k and 100k accounts, a third of them contracts with
// storage: cold (the first computation of an open database, which primes the
// storage-root cache with one scan of all storage) and warm (a block's worth of
// 500 changed accounts staged on a staged handle, half of them with a storage
// write, over a primed cache). Counters split the time by phase:
//   prime_ms      the full storage scan and its per-address roots (cold only)
//   scan_ms       reading `accounts` merged with the overlay
//   decode_ms     reading the account JSON records
//   storage_ms    cache lookups and per-address recomputation
//   trie_ms       address hashing, leaf encoding and the account trie
// Beside them, `state_root/trie_floor` is the account trie alone over
// precomputed leaves: what any full rebuild pays, whatever the storage layer.

#include <benchmark/benchmark.h>
#include <rocksdb/db.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/storage/state.hpp"
#include "tessaril/trie.hpp"

namespace {

using tessaril::Bytes;
using tessaril_storage::bench::BenchDir;
using tessaril_storage::bench::mix;
using tessaril_storage::db::Database;
using tessaril_storage::db::WriteBatch;
using namespace tessaril_storage::state;

constexpr int SLOTS_PER_CONTRACT = 8;
constexpr int CHANGED_ACCOUNTS = 500;

AccountAddress address_of(std::uint64_t i) {
    AccountAddress a;
    for (std::size_t j = 0; j < a.bytes.size(); ++j)
        a.bytes[j] = static_cast<std::uint8_t>(mix(i * 3 + j / 8) >> (8 * (j % 8)));
    return a;
}

Account account_of(std::uint64_t i, std::uint64_t version) {
    Account a = Account::empty();
    a.nonce = 1 + (mix(i) % 500) + version;
    a.balance = tessaril::Uint256(mix(i + 1)) * tessaril::Uint256(1'000'000'000);
    if (i % 3 == 0) a.code_hash = Bytes32{tessaril::keccak::keccak256(address_of(i).bytes)};
    return a;
}

// One populated database per size, kept for the whole run.
struct World {
    BenchDir dir{"tessaril-stateroot-bench"};
    std::uint64_t accounts = 0;
};

World& world(std::uint64_t accounts) {
    static std::map<std::uint64_t, std::unique_ptr<World>> worlds;
    auto& slot = worlds[accounts];
    if (slot) return *slot;
    slot = std::make_unique<World>();
    slot->accounts = accounts;
    const Database db = *Database::open(slot->dir.path());
    const StateDb state(db);
    constexpr std::uint64_t CHUNK = 5000;
    for (std::uint64_t start = 0; start < accounts; start += CHUNK) {
        WriteBatch batch(db);
        for (std::uint64_t i = start; i < std::min(accounts, start + CHUNK); ++i) {
            const AccountAddress a = address_of(i);
            const std::string text = account_of(i, 0).serialize();
            (void)batch.put(ACCOUNTS_CF, a.bytes, tessaril::as_bytes(text));
            if (i % 3 != 0) continue;
            for (int s = 0; s < SLOTS_PER_CONTRACT; ++s) {
                const StorageKey key = storage_key(a, tessaril::Uint256(mix(i * 64 + static_cast<std::uint64_t>(s))));
                const auto word = tessaril::Uint256(mix(i + static_cast<std::uint64_t>(s)) | 1).to_be_bytes();
                (void)batch.put(STORAGE_CF, key, word);
            }
        }
        if (!db.write_batch(std::move(batch))) throw std::runtime_error("populate failed");
    }
    (void)db.db().Flush(rocksdb::FlushOptions());  // measured reads come from table files, as on a node
    return *slot;
}

void report(benchmark::State& bench, const StateRootStats& total, std::int64_t runs) {
    const auto ms = [runs](std::chrono::nanoseconds t) {
        return static_cast<double>(t.count()) / 1e6 / static_cast<double>(std::max<std::int64_t>(runs, 1));
    };
    bench.counters["prime_ms"] = ms(total.prime_time);
    bench.counters["scan_ms"] = ms(total.accounts_scan_time);
    bench.counters["decode_ms"] = ms(total.decode_time);
    bench.counters["storage_ms"] = ms(total.storage_roots_time);
    bench.counters["trie_ms"] = ms(total.account_trie_time);
    bench.counters["prefix_scans"] =
        static_cast<double>(total.prefix_scans) / static_cast<double>(std::max<std::int64_t>(runs, 1));
}

void accumulate(StateRootStats& total, const StateRootStats& one) {
    total.prime_time += one.prime_time;
    total.accounts_scan_time += one.accounts_scan_time;
    total.decode_time += one.decode_time;
    total.storage_roots_time += one.storage_roots_time;
    total.account_trie_time += one.account_trie_time;
    total.prefix_scans += one.prefix_scans;
}

// Cold: every iteration opens the database afresh, so its cache is empty.
void state_root_cold(benchmark::State& bench) {
    World& w = world(static_cast<std::uint64_t>(bench.range(0)));
    StateRootStats total;
    for (auto _ : bench) {
        bench.PauseTiming();
        std::optional<Database> db = *Database::open(w.dir.path());
        bench.ResumeTiming();
        StateRootStats stats;
        auto root = StateDb(*db).compute_state_root(&stats);
        if (!root) bench.SkipWithError(root.error().message().c_str());
        benchmark::DoNotOptimize(root);
        accumulate(total, stats);
        bench.PauseTiming();
        db.reset();
        bench.ResumeTiming();
    }
    report(bench, total, static_cast<std::int64_t>(bench.iterations()));
}

// Warm: the cache is primed; each iteration stages 500 changed accounts (half
// with a storage write) and computes the root on the stage, as a block does.
void state_root_warm(benchmark::State& bench) {
    World& w = world(static_cast<std::uint64_t>(bench.range(0)));
    const Database db = *Database::open(w.dir.path());
    (void)StateDb(db).compute_state_root();
    StateRootStats total;
    std::uint64_t block = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        ++block;
        const Database stage = db.staged_handle();
        const StateDb staged(stage);
        for (int c = 0; c < CHANGED_ACCOUNTS; ++c) {
            const std::uint64_t i = mix(block * 1000 + static_cast<std::uint64_t>(c)) % w.accounts;
            (void)staged.set_account(address_of(i), account_of(i, block));
            if (c % 2 == 0)
                (void)staged.set_storage(address_of(i), tessaril::Uint256(block), tessaril::Uint256(block + 1));
        }
        bench.ResumeTiming();
        StateRootStats stats;
        auto root = staged.compute_state_root(&stats);
        if (!root) bench.SkipWithError(root.error().message().c_str());
        benchmark::DoNotOptimize(root);
        accumulate(total, stats);
    }
    report(bench, total, static_cast<std::int64_t>(bench.iterations()));
}

// The floor of any full rebuild: sorting and hashing the account trie over
// leaves already encoded.
void state_root_trie_floor(benchmark::State& bench) {
    const auto n = static_cast<std::uint64_t>(bench.range(0));
    std::vector<std::pair<Bytes32, Bytes>> leaves;
    leaves.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i)
        leaves.emplace_back(Bytes32{tessaril::keccak::keccak256(address_of(i).bytes)},
                            encode_account_leaf(account_of(i, 0), tessaril_types::receipt::EMPTY_TRIE_ROOT));
    std::sort(leaves.begin(), leaves.end());
    std::vector<tessaril::trie::Entry> entries;
    for (const auto& [key, value] : leaves) entries.push_back({key.bytes, value});
    for (auto _ : bench) benchmark::DoNotOptimize(tessaril::trie::root(entries));
}

BENCHMARK(state_root_cold)
    ->Name("state_root/cold")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(state_root_warm)
    ->Name("state_root/warm_500_changed")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(state_root_trie_floor)
    ->Name("state_root/trie_floor")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
