// Snapshot export and import over 100k and 1M accounts (a third contracts
// with four storage slots and their code, 100 stakers), each beside what the
// same data costs without the snapshot format:
//   export        snapshot::export_ of the database (two scans, framing, SHA-256, fsync)
//   plain_scan    the same four columns read by RocksDB iterators into a buffered file
//   import        `tessaril state-sync` of the file into a fresh data dir (two reads,
//                 checks, genesis, batches of 20,000, state root, staging and rename,
//                 and the process start), whose peak RSS is reported (peak_rss_mb)
//                 beside the file size (file_mb)
//   plain_puts    the same records put into a fresh database in WriteBatches of 20,000
//   state_root    the import's state-root step alone, on the imported database
//   checkpoint    the RocksDB checkpoint that Chain::checkpoint takes under the
//                 production lock (its hold time)
// Rates: bytes/s is the snapshot file's size per iteration, items/s accounts.

#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "tessaril/consensus/chain.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/node/chain_parts.hpp"
#include "tessaril/node/snapshot.hpp"
#include "tessaril/storage/blockstore.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/storage/state.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/types/constants.hpp"
#include "tessaril/types/staking.hpp"

namespace {

namespace fs = std::filesystem;
namespace snapshot = tessaril_node::snapshot;
using tessaril::Bytes;
using tessaril_storage::db::Database;
using tessaril_storage::db::WriteBatch;
using namespace tessaril_storage::state;

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

AccountAddress address_of(std::uint64_t i) {
    AccountAddress a;
    for (std::size_t j = 0; j < a.bytes.size(); ++j)
        a.bytes[j] = static_cast<std::uint8_t>(mix(i * 3 + j / 8) >> (8 * (j % 8)));
    return a;
}

// One database with a head block at height 1 whose roots are the state's, and
// its snapshot file, per size, kept for the whole run.
struct World {
    tessaril::testing::ScratchDir dir{"tessaril-snapshot-bench"};
    std::uint64_t accounts = 0;
    fs::path db() const { return dir.path() / "source" / "db"; }
    fs::path file() const { return dir.path() / "s.snap"; }
    std::uint64_t file_bytes = 0;
};

World& world(std::uint64_t accounts) {
    static std::map<std::uint64_t, std::unique_ptr<World>> worlds;
    auto& slot = worlds[accounts];
    if (slot) return *slot;
    slot = std::make_unique<World>();
    World& w = *slot;
    w.accounts = accounts;
    const auto genesis = tessaril_node::chain_parts::default_genesis();
    tessaril_types::constants::set_runtime_chain_id(genesis.chain_id);
    tessaril_types::constants::set_genesis_timestamp(genesis.timestamp);
    {
        const Database db = *Database::open(w.db());
        const StateDb state(db);
        const tessaril_storage::blockstore::BlockStore blocks(db);
        constexpr std::uint64_t CHUNK = 20'000;
        for (std::uint64_t start = 0; start < accounts; start += CHUNK) {
            WriteBatch batch(db);
            for (std::uint64_t i = start; i < std::min(accounts, start + CHUNK); ++i) {
                const AccountAddress a = address_of(i);
                Account acc = Account::empty();
                acc.nonce = 1 + mix(i) % 500;
                acc.balance = tessaril::Uint256(mix(i + 1)) * tessaril::Uint256(1'000'000'000);
                if (i % 3 == 0) {
                    Bytes code(64 + mix(i) % 200);
                    for (std::size_t b = 0; b < code.size(); ++b) code[b] = static_cast<std::uint8_t>(mix(i + b));
                    acc.code_hash = Bytes32{tessaril::keccak::keccak256(code)};
                    (void)batch.put("code", acc.code_hash.bytes, code);
                    for (int s = 0; s < 4; ++s) {
                        const StorageKey key = storage_key(a, tessaril::Uint256(mix(i * 64 + static_cast<std::uint64_t>(s))));
                        (void)batch.put(STORAGE_CF, key, tessaril::Uint256(mix(i + static_cast<std::uint64_t>(s)) | 1).to_be_bytes());
                    }
                }
                const std::string text = acc.serialize();
                (void)batch.put(ACCOUNTS_CF, a.bytes, tessaril::as_bytes(text));
            }
            if (!db.write_batch(std::move(batch))) throw std::runtime_error("populate failed");
        }
        for (std::uint64_t i = 0; i < 100; ++i) {
            tessaril_types::staking::StakeInfo s;
            s.staked = tessaril::Uint256(mix(i)) * tessaril::Uint256(1'000'000);
            if (!state.set_stake(address_of(accounts + i), s)) throw std::runtime_error("stake failed");
        }
        // Genesis (its hash is what the import compares), then block 1 over
        // the state above with a certificate.
        const auto genesis_hash = *tessaril_node::chain_parts::genesis_block_hash(genesis);
        tessaril_types::block::Block block;
        block.header.number = 1;
        block.header.state_root = *state.compute_state_root();
        block.header.mix_hash = *state.compute_staking_root();
        block.header.transactions_root = tessaril_consensus::chain::compute_transactions_root({});
        if (!blocks.put_block(block) || !blocks.set_head(1, block.header.hash()) ||
            !db.put("meta", tessaril::as_bytes(std::string_view("genesis_hash")), genesis_hash.bytes) ||
            !db.put("bft", tessaril_consensus::chain::certificate_key(1), Bytes{1, 2, 3}))
            throw std::runtime_error("head failed");
        (void)db.db().Flush(rocksdb::FlushOptions());
    }
    if (auto h = snapshot::export_(w.db(), w.file()); !h) throw std::runtime_error(h.error().report());
    w.file_bytes = fs::file_size(w.file());
    return w;
}

void rates(benchmark::State& bench, const World& w) {
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * w.file_bytes));
    bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * w.accounts));
}

void export_snapshot(benchmark::State& bench) {
    World& w = world(static_cast<std::uint64_t>(bench.range(0)));
    for (auto _ : bench) {
        auto h = snapshot::export_(w.db(), w.dir.path() / "again.snap");
        if (!h) bench.SkipWithError(h.error().report().c_str());
    }
    rates(bench, w);
}

void plain_scan(benchmark::State& bench) {
    World& w = world(static_cast<std::uint64_t>(bench.range(0)));
    for (auto _ : bench) {
        const Database db = *Database::open(w.db());
        std::FILE* out = std::fopen((w.dir.path() / "plain.bin").c_str(), "wb");
        for (auto cf : {"accounts", "storage", "code", "staking"}) {
            std::unique_ptr<rocksdb::Iterator> it(db.db().NewIterator(rocksdb::ReadOptions(), *db.handle(cf)));
            for (it->SeekToFirst(); it->Valid(); it->Next()) {
                std::fwrite(it->key().data(), 1, it->key().size(), out);
                std::fwrite(it->value().data(), 1, it->value().size(), out);
            }
        }
        std::fflush(out);
        ::fsync(::fileno(out));
        std::fclose(out);
    }
    rates(bench, w);
}

// `tessaril state-sync` in a child process (a forked copy of this process
// would lack RocksDB's threads), timed with the process start.
void import_snapshot(benchmark::State& bench) {
    World& w = world(static_cast<std::uint64_t>(bench.range(0)));
    const fs::path config = w.dir.path() / "copy.toml";
    if (std::FILE* f = std::fopen(config.c_str(), "w")) {
        std::fprintf(f, "data_dir = \"%s\"\n", (w.dir.path() / "copy").c_str());
        std::fclose(f);
    }
    const fs::path rss = w.dir.path() / "rss.txt";
    double peak_mb = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        fs::remove_all(w.dir.path() / "copy");
        bench.ResumeTiming();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // /usr/bin/time runs the import as its own child, so the peak it
            // reports is the import's, not that of this process's forked copy.
            ::execl("/usr/bin/time", "/usr/bin/time", "-f", "%M", "-o", rss.c_str(), TESSARIL_BIN, "state-sync",
                    "--config", config.c_str(), "--file", w.file().c_str(), "--allow-untrusted",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench.SkipWithError("import failed");
        bench.PauseTiming();
        if (std::FILE* f = std::fopen(rss.c_str(), "r")) {
            long kb = 0;
            if (std::fscanf(f, "%ld", &kb) == 1) peak_mb = static_cast<double>(kb) / 1024.0;
            std::fclose(f);
        }
        bench.ResumeTiming();
    }
    bench.counters["peak_rss_mb"] = peak_mb;
    bench.counters["file_mb"] = static_cast<double>(w.file_bytes) / 1e6;
    rates(bench, w);
}

void plain_puts(benchmark::State& bench) {
    World& w = world(static_cast<std::uint64_t>(bench.range(0)));
    for (auto _ : bench) {
        bench.PauseTiming();
        fs::remove_all(w.dir.path() / "plain");
        const Database src = *Database::open(w.db());
        bench.ResumeTiming();
        const Database dst = *Database::open(w.dir.path() / "plain");
        for (auto cf : {"accounts", "storage", "code", "staking"}) {
            WriteBatch batch(dst);
            std::size_t n = 0;
            (void)src.for_each_from(cf, {}, [&](tessaril::ByteView k, tessaril::ByteView v) -> tessaril::Result<void, std::string> {
                (void)batch.put(cf, k, v);
                if (++n % 20'000 == 0) (void)dst.write_batch(std::exchange(batch, WriteBatch(dst)));
                return {};
            });
            (void)dst.write_batch(std::move(batch));
        }
        (void)dst.db().FlushWAL(true);
    }
    rates(bench, w);
}

void state_root(benchmark::State& bench) {
    World& w = world(static_cast<std::uint64_t>(bench.range(0)));
    for (auto _ : bench) {
        const Database db = *Database::open(w.db());
        auto root = StateDb(db).compute_state_root();
        benchmark::DoNotOptimize(root);
    }
    bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * w.accounts));
}

void checkpoint(benchmark::State& bench) {
    World& w = world(static_cast<std::uint64_t>(bench.range(0)));
    const Database db = *Database::open(w.db());
    for (auto _ : bench) {
        bench.PauseTiming();
        fs::remove_all(w.dir.path() / "cp");
        bench.ResumeTiming();
        if (!db.create_checkpoint(w.dir.path() / "cp")) bench.SkipWithError("checkpoint failed");
    }
}

}  // namespace

BENCHMARK(export_snapshot)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(plain_scan)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(import_snapshot)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(plain_puts)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(state_root)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(checkpoint)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
