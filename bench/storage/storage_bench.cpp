// One block commit: the staged batch of a 1,400-transaction block (its block
// value, tx index entries, receipts, state writes and head markers) moved into
// RocksDB by Database::commit_staged, synced and unsynced, next to the same
// batch written straight through RocksDB's own WriteBatch as the reference.
// Real time, since a synced commit waits on the disk rather than the CPU.

#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tessaril/storage/database.hpp"

namespace {

using tessaril::Bytes;
using tessaril_storage::bench::BenchDir;
using tessaril_storage::bench::mix;
using tessaril_storage::db::Database;

// Builds sixteen synthetic blocks up front as lists of puts, then replays them in rotation against
// a scratch database. block_writes produces the same keys and values for a given number, so both
// benchmark functions write identical data. In each iteration the batch is filled while the timer
// is paused, and just the final commit or write is measured. The sync flag reaches the staged path
// through the database options and the reference path through the write options.
constexpr int TRANSACTIONS = 1400;
constexpr std::size_t RECEIPT_BYTES = 300;
constexpr std::size_t BLOCK_BYTES = 500 * 1000;
constexpr int ACCOUNT_WRITES = 1000;
constexpr int STORAGE_WRITES = 2000;
constexpr std::uint64_t LIVE_ACCOUNTS = 50'000;

// Takes one mixed word per eight bytes, low byte first, and cuts the last one to fit: a length of
// 20 uses words at offsets 0, 8 and 16, the last giving four bytes. Equal seeds give equal bytes,
// which lets an account number stand for a stable key.
Bytes random_bytes(std::uint64_t seed, std::size_t len) {
    Bytes out(len);
    for (std::size_t i = 0; i < len; i += 8) {
        const std::uint64_t word = mix(seed * 1'000'003 + i);
        for (std::size_t j = 0; j < 8 && i + j < len; ++j) out[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    return out;
}

// JSON-like text: hex digits with some structure, so LZ4 sees what it would in a block.
Bytes json_like(std::uint64_t seed, std::size_t len) {
    static constexpr char HEX[] = "0123456789abcdef";
    Bytes out(len);
    for (std::size_t i = 0; i < len; ++i) {
        // One word supplies sixteen digits of four bits each, so i = 18 reads mix(seed + 1)
        // shifted right by 8.
        const std::uint64_t r = mix(seed + i / 16) >> ((i % 16) * 4);
        out[i] = (i % 80 == 0) ? '"' : (i % 80 == 1 ? ':' : static_cast<std::uint8_t>(HEX[r & 15]));
    }
    return out;
}

// cf is a borrowed pointer, set from string literals here, while key and value own their bytes.
struct Put {
    const char* cf;
    Bytes key;
    Bytes value;
};

// The writes of block `number`, in the layout the block store and state use.
std::vector<Put> block_writes(std::uint64_t number) {
    std::vector<Put> puts;
    // Five puts come on top of the three loops (block, receipts, canonical and two head markers),
    // making 4,405 in all, so the 4,408 reserved entries avoid reallocation.
    puts.reserve(TRANSACTIONS + ACCOUNT_WRITES + STORAGE_WRITES + 8);
    const Bytes block_hash = random_bytes(number * 7 + 1, 32);
    puts.push_back({"blocks", block_hash, json_like(number, BLOCK_BYTES)});
    for (int t = 0; t < TRANSACTIONS; ++t)
        puts.push_back({"tx_index", random_bytes(number * 1'000'000 + static_cast<std::uint64_t>(t), 32), block_hash});
    puts.push_back({"receipts", block_hash, json_like(number + 17, TRANSACTIONS * RECEIPT_BYTES)});
    for (int a = 0; a < ACCOUNT_WRITES; ++a) {
        // Accounts come from a fixed pool, so different blocks can overwrite the same keys, and
        // one block may pick an account twice.
        const std::uint64_t account = mix(number * 4096 + static_cast<std::uint64_t>(a)) % LIVE_ACCOUNTS;
        puts.push_back({"accounts", random_bytes(account, 20), json_like(account + number, 180)});
    }
    for (int st = 0; st < STORAGE_WRITES; ++st) {
        const std::uint64_t account = mix(number * 8192 + static_cast<std::uint64_t>(st)) % LIVE_ACCOUNTS;
        Bytes key = random_bytes(account, 20);
        // The slot seed depends on the account and st % 16, so an account has at most sixteen
        // slots and later blocks can hit them again. The full key is 20 + 32 = 52 bytes.
        const Bytes slot = random_bytes(mix(account) + static_cast<std::uint64_t>(st % 16), 32);
        key.insert(key.end(), slot.begin(), slot.end());
        puts.push_back({"storage", std::move(key), random_bytes(number + static_cast<std::uint64_t>(st), 32)});
    }
    puts.push_back({"canonical", random_bytes(number, 8), block_hash});
    puts.push_back({"meta", Bytes{'h', 'e', 'a', 'd', '_', 'h', 'a', 's', 'h'}, block_hash});
    puts.push_back({"meta", Bytes{'h', 'e', 'a', 'd', '_', 'n', 'u', 'm', 'b', 'e', 'r'}, random_bytes(number, 8)});
    return puts;
}

// Bounds the memory and setup time: the iteration with n = 16 replays block 0, so from then on the
// writes land on keys already in the database.
constexpr int PRECOMPUTED_BLOCKS = 16;

void commit_staged(benchmark::State& state, bool sync) {
    // Declared before the database handles so that it is destroyed after them, and the directory
    // is removed once they are gone.
    BenchDir dir("tessaril-storage-bench");
    auto opened = Database::open(dir.path(), Database::Options{.sync_commits = sync});
    if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return;
    }
    const Database db = *opened;
    std::vector<std::vector<Put>> blocks;
    for (int i = 0; i < PRECOMPUTED_BLOCKS; ++i) blocks.push_back(block_writes(static_cast<std::uint64_t>(i)));
    std::size_t bytes = 0;
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh stage per iteration holds one block's writes alone; filling it is untimed.
        const Database stage = db.staged_handle();
        for (const Put& put : blocks[n++ % PRECOMPUTED_BLOCKS]) {
            if (!stage.put(put.cf, put.key, put.value)) state.SkipWithError("stage failed");
            bytes += put.key.size() + put.value.size();
        }
        state.ResumeTiming();
        if (auto r = stage.commit_staged(); !r) state.SkipWithError(r.error().message().c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // bytes already sums keys and values over all iterations, so it is not multiplied by the
    // iteration count.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The reference: the same writes as one RocksDB WriteBatch built by hand, on
// the same database and options.
void rocksdb_write(benchmark::State& state, bool sync) {
    BenchDir dir("tessaril-storage-bench");
    auto opened = Database::open(dir.path());
    if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return;
    }
    const Database db = *opened;
    std::vector<std::vector<Put>> blocks;
    for (int i = 0; i < PRECOMPUTED_BLOCKS; ++i) blocks.push_back(block_writes(static_cast<std::uint64_t>(i)));
    rocksdb::WriteOptions options;
    // Decides whether Write waits for the log to reach the disk, the counterpart of sync_commits
    // in commit_staged.
    options.sync = sync;
    std::size_t bytes = 0;
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rocksdb::WriteBatch batch;
        for (const Put& put : blocks[n++ % PRECOMPUTED_BLOCKS]) {
            // Handle lookup and the copying of keys and values into the batch both happen while
            // the timer is paused, leaving Write alone to be measured.
            auto* handle = *db.handle(put.cf);
            (void)batch.Put(handle,
                            rocksdb::Slice(reinterpret_cast<const char*>(put.key.data()), put.key.size()),
                            rocksdb::Slice(reinterpret_cast<const char*>(put.value.data()), put.value.size()));
            bytes += put.key.size() + put.value.size();
        }
        state.ResumeTiming();
        if (const auto st = db.db().Write(options, &batch); !st.ok()) state.SkipWithError(st.ToString().c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Each pair of registrations runs one function with sync on and off, and the explicit names
// replace the generated ones in the report.
BENCHMARK_CAPTURE(commit_staged, ours_sync, true)->Name("block_commit/ours_sync")->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(commit_staged, ours_nosync, false)->Name("block_commit/ours_nosync")->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(rocksdb_write, rocksdb_sync, true)->Name("block_commit/rocksdb_sync")->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(rocksdb_write, rocksdb_nosync, false)
    ->Name("block_commit/rocksdb_nosync")
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
