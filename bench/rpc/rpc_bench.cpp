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
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/types/block.hpp"
#include "tessaril/types/testing/sign.hpp"

namespace {

namespace jsonrpc = tessaril::jsonrpc;
using tessaril_types::Receipt;
using tessaril_types::Transaction;
using tessaril_types::block::Block;

/// Sets `tx`'s signature by `secret` over its signing hash.
void sign(Transaction& tx, const std::array<std::uint8_t, 32>& secret) {
    tx = tessaril_types::testing::signed_by(std::move(tx), secret);
}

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
            sign(tx, secret);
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
    }
    BenchChain(const BenchChain&) = delete;
    BenchChain& operator=(const BenchChain&) = delete;

    /// Stores `block` as the canonical block of its number with `receipts`
    /// and makes it the head. Returns its hash.
    tessaril_types::Bytes32 append(const Block& block, const std::vector<Receipt>& receipts = {}) {
        const auto& blocks = m_chain->blocks();
        const auto hash = block.header.hash();
        const auto key = tessaril_storage::blockstore::number_key(block.header.number);
        if (!blocks.put_block(block) || !blocks.put_receipts(hash, receipts) ||
            !m_db->put(tessaril_storage::blockstore::CANONICAL_CF, key, hash.bytes) ||
            !blocks.set_head(block.header.number, hash))
            std::abort();
        return hash;
    }

    /// The chain handle the method table serves.
    [[nodiscard]] const tessaril_consensus::chain::Chain& chain() const { return *m_chain; }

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
    tessaril::testing::ScratchDir m_scratch{"tessaril-rpc-bench"};
    std::filesystem::path m_dir = m_scratch.path();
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
    BenchChain chain;

    LogDb() {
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
            parent = chain.append(b, receipts);
        }
    }

    static AccountAddress address(std::uint8_t n) {
        AccountAddress a;
        a.bytes[19] = n;
        return a;
    }

    std::size_t get_logs(const std::string& filter_json) const {
        auto r = chain.entry("eth_getLogs").sync(BenchChain::params(cat("[", filter_json, "]")), {});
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
    const auto& blocks = db.chain.chain().blocks();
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

// eth_call of a view function through the method table, as the server runs
// it on the blocking pool: `get()` of the interop suites' Probe contract
// (solc 0.8, optimised) over a chain whose head block holds the contract's
// creation, the shape a development node has right after a deploy.

#include "tessaril/evm/executor.hpp"
#include "tessaril/evm/state_overlay.hpp"
#include "tessaril/evm/statedb_store.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/types/constants.hpp"

namespace {

// Probe's creation code followed by its constructor argument, 42.
constexpr std::string_view PROBE_CREATION =
    "6080604052348015600e575f5ffd5b50604051610596380380610596833981016040819052602b916031565b5f556047565b"
    "5f602082840312156040575f5ffd5b5051919050565b610542806100545f395ff3fe608060405260043610610084575f3560"
    "e01c8063af8214ef11610057578063af8214ef14610107578063c74e12641461011d578063e582dd3114610130578063e721"
    "c7a914610144578063fe5ff46814610163575f5ffd5b8063177daa6a146100885780636057361d146100a85780636d4ce63c"
    "146100c7578063773acdef146100e8575b5f5ffd5b348015610093575f5ffd5b506100a66100a236600461038a565b905556"
    "5b005b3480156100b3575f5ffd5b506100a66100c23660046103aa565b61018e565b3480156100d2575f5ffd5b505f545b60"
    "405190815260200160405180910390f35b3480156100f3575f5ffd5b506100a66101023660046103aa565b61023f565b3480"
    "15610112575f5ffd5b506100d6620f424081565b6100a661012b3660046103c1565b610277565b34801561013b575f5ffd5b"
    "506100d65f5481565b34801561014f575f5ffd5b506100a661015e36600461038a565b6102f9565b34801561016e575f5ffd"
    "5b506100d661017d366004610449565b60016020525f908152604090205481565b620f42408111156101c25760405163677f"
    "d0e360e01b815260048101829052620f4240602482015260440160405180910390fd5b5f8181553381526001602052604081"
    "2080548392906101e290849061046b565b9091555050604051819033907f9288546fec7e4cbcac1e2346838daccbcdcd7ddf"
    "71a9c035fa5dc2d72ded041090610234906020808252600690820152651cdd1bdc995960d21b604082015260600190565b60"
    "405180910390a350565b60405133815281907ff86f6b476c3cbc94e4a74c8c7a1b4ed8b248bf865b0d402c8360969564065b"
    "c19060200160405180910390a250565b5f6102828234610490565b90505f5b828110156102f3578383828181106102a05761"
    "02a06104af565b90506020020160208101906102b59190610449565b6001600160a01b03166108fc8390811502906040515f"
    "60405180830381858888f193505050501580156102ea573d5f5f3e3d5ffd5b50600101610286565b50505050565b5f8167ff"
    "ffffffffffffff811115610313576103136104c3565b6040519080825280601f01601f19166020018201604052801561033d"
    "576020820181803683370190505b5090505f5b838110156102f357807fc9ad41baf6f932404a30267c4d7b5159039d5c7beb"
    "2278edffca9d5ab091e3618360405161037a91906104d7565b60405180910390a2600101610342565b5f5f60408385031215"
    "61039b575f5ffd5b50508035926020909101359150565b5f602082840312156103ba575f5ffd5b5035919050565b5f5f6020"
    "83850312156103d2575f5ffd5b823567ffffffffffffffff8111156103e8575f5ffd5b8301601f810185136103f8575f5ffd"
    "5b803567ffffffffffffffff81111561040e575f5ffd5b8560208260051b8401011115610422575f5ffd5b60209190910195"
    "90945092505050565b6001600160a01b0381168114610446575f5ffd5b50565b5f60208284031215610459575f5ffd5b8135"
    "61046481610432565b9392505050565b8082018082111561048a57634e487b7160e01b5f52601160045260245ffd5b929150"
    "50565b5f826104aa57634e487b7160e01b5f52601260045260245ffd5b500490565b634e487b7160e01b5f52603260045260"
    "245ffd5b634e487b7160e01b5f52604160045260245ffd5b602081525f82518060208401528060208501604085015e5f6040"
    "82850101526040601f19601f8301168401019150509291505056fea264697066735822122005e5178a53975f65fb5e501ab9"
    "9573792a483dc580ec6d7ff2a7a4b0ca94ff1864736f6c634300082700330000000000000000000000000000000000000000"
    "00000000000000000000002a";

struct ProbeChain {
    BenchChain chain;
    std::string contract;

    ProbeChain() {
        std::array<std::uint8_t, 32> secret{};
        secret[31] = 7;
        auto key = tessaril_types::block::SigningKey::from_secret(secret);
        if (!key) std::abort();
        const auto sender = tessaril_types::block::address_of(*key);
        Block block;
        block.header.number = 1;
        block.header.timestamp = 1'700'000'006;
        block.header.gas_limit = 30'000'000;
        Transaction tx;
        tx.kind = tessaril_types::TxKind::Eip1559{2'000'000'000, 1'000'000'000};
        tx.chain_id = tessaril_types::constants::runtime_chain_id();
        tx.gas_limit = 1'000'000;
        tx.input = tessaril_types::ByteString(*tessaril::hex::decode(PROBE_CREATION));
        sign(tx, secret);
        block.transactions.push_back(std::move(tx));

        // The deploy runs through the block executor, so the stored code,
        // slot and accounts are what a produced block leaves.
        tessaril_evm::StateOverlay overlay(tessaril_evm::make_state_store(chain.chain().state()));
        tessaril::evm::AccountInfo funded;
        funded.balance = tessaril::Uint256(1'000'000'000'000'000'000ULL);
        if (!tessaril_evm::Executor::put_account_info(overlay, sender, funded)) std::abort();
        auto outcome = tessaril_evm::Executor{}.execute_block(overlay, block, true, block.header.timestamp);
        if (!outcome || outcome->receipts.size() != 1 || !outcome->receipts[0].contract_address) std::abort();
        if (!overlay.persist()) std::abort();
        contract = tessaril::hex::encode_prefixed(outcome->receipts[0].contract_address->bytes);

        chain.append(block, outcome->receipts);
    }
};

void eth_call_view_ours(benchmark::State& state) {
    ProbeChain probe;
    const auto& entry = probe.chain.entry("eth_call");
    // get() = 0x6d4ce63c; the answer is the word 42.
    const auto p = BenchChain::params(R"([{"to":")" + probe.contract + R"(","data":"0x6d4ce63c"},"latest"])");
    const jsonrpc::CallContext ctx({}, jsonrpc::Transport::Http, 1, 16u << 20);
    for (auto _ : state) {
        auto r = entry.sync(p, ctx);
        if (!r) std::abort();
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(eth_call_view_ours)->Name("eth_call_view/ours")->Unit(benchmark::kMicrosecond);

}  // namespace
