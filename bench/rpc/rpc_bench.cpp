// The RPC form of a full block: 1,400 signed EIP-1559 transfers (about a
// 30M-gas block) with full transaction objects, beside the signer recovery
// that the form must do once per transaction, which bounds it from below;
// and the same block answered by eth_getBlockByNumber through the method
// table, as the server calls it (canonical lookup, block read and decode,
// then the form).
//
// BenchChain is the shared setup: a chain over a throw-away database whose
// blocks are written straight into the block store, and the method table
// over it. Each benchmark that needs stored blocks builds its own.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/consensus/chain.hpp"
#include "tessaril/json/value.hpp"
#include "tessaril/jsonrpc/methods.hpp"
#include "tessaril/mempool/mempool.hpp"
#include "tessaril/rpc/serialize.hpp"
#include "tessaril/rpc/server.hpp"
#include "tessaril/secp256k1.hpp"
#include "tessaril/storage/blockstore.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/storage/state.hpp"
#include "tessaril/types/block.hpp"

namespace {

namespace jsonrpc = tessaril::jsonrpc;
using tessaril_types::Receipt;
using tessaril_types::Transaction;
using tessaril_types::block::Block;

const Block& big_block() {
    static const Block block = [] {
        Block b;
        b.header.number = 1'000'000;
        b.header.gas_limit = 30'000'000;
        b.header.base_fee_per_gas = 1'000'000'007;
        b.header.extra_data = tessaril_types::ByteString(tessaril::Bytes(32, 0x42));
        std::array<std::uint8_t, 32> secret{};
        secret[31] = 1;
        for (std::uint64_t i = 0; i < 1400; ++i) {
            Transaction tx;
            tx.kind = tessaril_types::TxKind::Eip1559{2'000'000'000, 1'000'000'000};
            tx.chain_id = 7777;
            tx.nonce = i;
            tx.gas_limit = 21'000;
            tessaril_types::AccountAddress to;
            to.bytes[0] = static_cast<std::uint8_t>(i);
            tx.to = to;
            tx.value = tessaril::Uint256(i * 1'000'000'007);
            secret[30] = static_cast<std::uint8_t>(i % 251);
            const auto digest = tx.signing_hash();
            auto sig = tessaril::secp256k1::sign_recoverable(secret, digest.bytes);
            if (!sig) std::abort();
            tx.signature.r = tessaril::Uint256::from_be_bytes(sig->r);
            tx.signature.s = tessaril::Uint256::from_be_bytes(sig->s);
            tx.signature.y_parity = sig->recovery_id == 1;
            b.transactions.push_back(std::move(tx));
        }
        return b;
    }();
    return block;
}

/// A chain handle over a fresh database in its own directory (removed at the
/// end), with the method table over it. Blocks go straight into the block
/// store: canonical entry, receipts, head.
class BenchChain {
public:
    BenchChain() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessaril-rpc-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        m_dir = pattern;
        auto db = tessaril_storage::db::Database::open(m_dir / "db",
                                                       tessaril_storage::db::Database::Options{.sync_commits = false});
        if (!db) std::abort();
        m_db.emplace(std::move(*db));
        tessaril_storage::state::StateDb state(*m_db);
        tessaril_storage::blockstore::BlockStore blocks(*m_db);
        auto pool = std::make_shared<tessaril_mempool::Mempool>(tessaril_consensus::chain::account_source(state));
        m_chain.emplace(state, blocks, pool, tessaril_consensus::validator::ValidatorSet{},
                        tessaril_types::StakingParams{});
        m_table.emplace(tessaril_rpc::server::build_module(*m_chain));
    }
    ~BenchChain() {
        m_table.reset();
        m_chain.reset();
        m_db.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    BenchChain(const BenchChain&) = delete;
    BenchChain& operator=(const BenchChain&) = delete;

    /// Stores `block` as the canonical block of its number with `receipts`
    /// and makes it the head.
    void append(const Block& block, const std::vector<Receipt>& receipts = {}) {
        const auto& blocks = m_chain->blocks();
        const auto hash = block.header.hash();
        const auto key = tessaril_storage::blockstore::number_key(block.header.number);
        if (!blocks.put_block(block) || !blocks.put_receipts(hash, receipts) ||
            !m_db->put(tessaril_storage::blockstore::CANONICAL_CF, key, hash.bytes) ||
            !blocks.set_head(block.header.number, hash))
            std::abort();
    }

    /// The entry `method`, as the server finds it.
    [[nodiscard]] const jsonrpc::MethodTable::Entry& entry(std::string_view method) const {
        const auto* e = m_table->find(method);
        if (e == nullptr || !e->sync) std::abort();
        return *e;
    }

    /// Request parameters from their JSON text.
    [[nodiscard]] static jsonrpc::Params params(std::string_view json) {
        auto v = tessaril::json::Value::parse(json);
        if (!v) std::abort();
        return jsonrpc::Params(std::move(*v));
    }

    /// The length of the answer's JSON text; aborts on an error answer.
    [[nodiscard]] static std::size_t answer_size(const jsonrpc::MethodResult& r) {
        if (!r) std::abort();
        if (const auto* raw = std::get_if<jsonrpc::RawJson>(&*r)) return raw->text.size();
        return std::get<tessaril::json::Value>(*r).dump().size();
    }

private:
    std::filesystem::path m_dir;
    std::optional<tessaril_storage::db::Database> m_db;
    std::optional<tessaril_consensus::chain::Chain> m_chain;
    std::optional<jsonrpc::MethodTable> m_table;
};

void block_full_ours(benchmark::State& state) {
    const Block& b = big_block();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = tessaril_rpc::serialize::block_to_json(b, true);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(block_full_ours)->Name("block_full_1400/ours")->Unit(benchmark::kMillisecond);

void block_full_recovery_only(benchmark::State& state) {
    const Block& b = big_block();
    for (auto _ : state)
        for (const auto& tx : b.transactions) benchmark::DoNotOptimize(tx.recover_signer());
}
BENCHMARK(block_full_recovery_only)->Name("block_full_1400/recovery_only")->Unit(benchmark::kMillisecond);

void block_hashes_ours(benchmark::State& state) {
    const Block& b = big_block();
    for (auto _ : state) benchmark::DoNotOptimize(tessaril_rpc::serialize::block_to_json(b, false));
}
BENCHMARK(block_hashes_ours)->Name("block_hashes_1400/ours")->Unit(benchmark::kMillisecond);

void get_block_by_number_full(benchmark::State& state) {
    BenchChain chain;
    chain.append(big_block());
    const auto& entry = chain.entry("eth_getBlockByNumber");
    const auto params = BenchChain::params(R"(["0xf4240",true])");
    const jsonrpc::CallContext ctx({}, jsonrpc::Transport::Http, 1, 16u << 20);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = entry.sync(params, ctx);
        bytes = BenchChain::answer_size(r);
        benchmark::DoNotOptimize(r);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(get_block_by_number_full)->Name("eth_getBlockByNumber_full_1400/ours")->Unit(benchmark::kMillisecond);

}  // namespace

// eth_getLogs over 10,000 stored blocks of ten transactions and ten logged
// receipts each, through the method as a client calls it, beside the bare
// read and decode of the same canonical hashes and receipts (the floor of a
// scan that reads every block's receipts).
//   selective: an address that logged in one block of every hundred; the
//              header blooms rule the other blocks out.
//   10000_results: a topic in one log of every block; nothing is skipped and
//              the answer holds the 10,000 logs of the result limit.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tessaril/consensus/chain.hpp"
#include "tessaril/jsonrpc/methods.hpp"
#include "tessaril/rpc/bloom.hpp"
#include "tessaril/rpc/filters.hpp"
#include "tessaril/storage/blockstore.hpp"
#include "tessaril/storage/database.hpp"

namespace {

namespace storage = tessaril_storage;
using tessaril_types::AccountAddress;
using tessaril_types::Bytes32;
using tessaril_types::Receipt;

constexpr std::uint64_t LOG_BLOCKS = 10'000;

// Concatenation by appending (gcc 12 warns falsely on `"x" + str` chains).
template <class... P>
std::string cat(const P&... parts) {
    std::string s;
    (s.append(std::string_view(parts)), ...);
    return s;
}

struct LogDb {
    std::filesystem::path dir;
    std::optional<storage::db::Database> db;
    std::optional<tessaril_consensus::chain::Chain> chain;
    tessaril::jsonrpc::MethodTable table;

    LogDb() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessaril-bench-logs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        auto opened = storage::db::Database::open(dir / "db", {.sync_commits = false});
        if (!opened) std::abort();
        db.emplace(std::move(*opened));
        storage::blockstore::BlockStore blocks(*db);
        storage::state::StateDb state(*db);
        Bytes32 parent{};
        for (std::uint64_t n = 0; n < LOG_BLOCKS; ++n) {
            Block b;
            b.header.number = n;
            b.header.parent_hash = parent;
            std::vector<Receipt> receipts;
            for (std::uint64_t i = 0; i < 10; ++i) {
                Transaction tx;
                tx.kind = tessaril_types::TxKind::Eip1559{2'000'000'000, 1'000'000'000};
                tx.nonce = n * 10 + i;
                tx.gas_limit = 60'000;
                tx.to = address(static_cast<std::uint8_t>(2 + i));
                tx.input = tessaril_types::ByteString(tessaril::Bytes(68, 0x11));
                b.transactions.push_back(tx);
                Receipt r;
                r.tx_hash.bytes[0] = static_cast<std::uint8_t>(i);
                r.tx_hash.bytes[31] = static_cast<std::uint8_t>(n);
                r.success = true;
                // Block n % 100 == 0 has one log of the selective address.
                const std::uint8_t emitter = i == 0 && n % 100 == 0 ? 1 : static_cast<std::uint8_t>(2 + i);
                Bytes32 transfer;
                transfer.bytes[0] = i == 0 ? 0xdd : static_cast<std::uint8_t>(0x20 + i);
                Bytes32 from, to;
                from.bytes[31] = static_cast<std::uint8_t>(n);
                to.bytes[31] = static_cast<std::uint8_t>(i);
                r.logs.push_back({address(emitter), {transfer, from, to}, tessaril_types::ByteString(tessaril::Bytes(32, 7))});
                receipts.push_back(std::move(r));
            }
            b.header.logs_bloom = tessaril_rpc::logs::block_bloom(receipts);
            const Bytes32 hash = b.header.hash();
            if (!blocks.put_block(b) || !blocks.put_receipts(hash, receipts)) std::abort();
            if (!db->put(storage::blockstore::CANONICAL_CF, storage::blockstore::number_key(n), hash.bytes)) std::abort();
            parent = hash;
            if (n + 1 == LOG_BLOCKS && !blocks.set_head(n, hash)) std::abort();
        }
        auto pool = std::make_shared<tessaril_mempool::Mempool>(tessaril_consensus::chain::account_source(state));
        chain.emplace(state, blocks, pool, tessaril_consensus::validator::ValidatorSet{}, tessaril_types::StakingParams{});
        tessaril_rpc::filters::register_methods(table, *chain);
    }
    ~LogDb() {
        chain.reset();
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    static AccountAddress address(std::uint8_t n) {
        AccountAddress a;
        a.bytes[19] = n;
        return a;
    }

    std::size_t get_logs(const std::string& filter_json) const {
        auto params = tessaril::json::Value::parse(cat("[", filter_json, "]"));
        auto r = table.find("eth_getLogs")->sync(tessaril::jsonrpc::Params(std::move(*params)), {});
        if (!r) std::abort();
        return std::get<tessaril::jsonrpc::RawJson>(*r).text.size();
    }
};

const LogDb& log_db() {
    static const LogDb db;
    return db;
}

const std::string RANGE = R"("fromBlock":"0x0","toBlock":"0x270f")";

void get_logs_selective_ours(benchmark::State& state) {
    const auto& db = log_db();
    const std::string filter = cat("{", RANGE, R"(,"address":"0x0000000000000000000000000000000000000001"})");
    std::size_t bytes = 0;
    for (auto _ : state) bytes = db.get_logs(filter);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(get_logs_selective_ours)->Name("eth_getLogs_10000_blocks_selective/ours")->Unit(benchmark::kMillisecond);

void get_logs_all_ours(benchmark::State& state) {
    const auto& db = log_db();
    const std::string filter =
        cat("{", RANGE, R"(,"topics":["0xdd00000000000000000000000000000000000000000000000000000000000000"]})");
    std::size_t bytes = 0;
    for (auto _ : state) bytes = db.get_logs(filter);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(get_logs_all_ours)->Name("eth_getLogs_10000_blocks_10000_results/ours")->Unit(benchmark::kMillisecond);

void get_logs_receipt_scan(benchmark::State& state) {
    const auto& db = log_db();
    const auto& blocks = db.chain->blocks();
    for (auto _ : state) {
        std::size_t logs = 0;
        for (std::uint64_t n = 0; n < LOG_BLOCKS; ++n) {
            auto hash = blocks.canonical_hash(n);
            if (!hash || !*hash) std::abort();
            auto receipts = blocks.get_receipts(**hash);
            if (!receipts) std::abort();
            logs += receipts->size();
        }
        benchmark::DoNotOptimize(logs);
    }
}
BENCHMARK(get_logs_receipt_scan)->Name("eth_getLogs_10000_blocks/receipt_scan")->Unit(benchmark::kMillisecond);

}  // namespace
