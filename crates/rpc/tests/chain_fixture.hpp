#pragma once
// A real chain for the RPC tests: a throw-away RocksDB database initialised
// from a genesis that funds three secp256k1 accounts and stakes one legacy
// validator whose key the fixture holds; helpers that sign legacy and
// EIP-1559 transactions (and creations), submit them through the chain
// handle, produce the next block, and call a method table entry by name the
// way the server calls it.
//
//   ChainFixture f;
//   auto table = server::build_module(f.chain);
//   ASSERT_TRUE(f.submit(f.eip1559_tx(f.alice, 0, f.bob.address, Uint256(5))));
//   const Block b = f.produce();
//   auto r = call_method(table, "eth_getBalance", R"(["0x…", "latest"])");
//
// Each fixture owns its directory and removes it when destroyed. The chain
// handle is a copy of the one the fixture holds; both share everything.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessaril/check.hpp"
#include "tessaril/consensus/chain.hpp"
#include "tessaril/consensus/genesis.hpp"
#include "tessaril/consensus/header.hpp"
#include "tessaril/consensus/stake.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/json/value.hpp"
#include "tessaril/jsonrpc/methods.hpp"
#include "tessaril/mempool/mempool.hpp"
#include "tessaril/result.hpp"
#include "tessaril/secp256k1.hpp"
#include "tessaril/storage/blockstore.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/storage/state.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/types/block.hpp"
#include "tessaril/types/constants.hpp"
#include "tessaril/types/testing/sign.hpp"
#include "tessaril/types/transaction.hpp"
#include "tessaril/uint256.hpp"

namespace tessaril_rpc::testing {

namespace jsonrpc = tessaril::jsonrpc;
using tessaril::Uint256;
using tessaril_consensus::chain::Chain;
using tessaril_consensus::genesis::GenesisConfig;
using tessaril_types::AccountAddress;
using tessaril_types::Bytes32;
using tessaril_types::Transaction;
using tessaril_types::block::Block;
using tessaril_types::block::SigningKey;

/// The genesis timestamp of every fixture chain.
inline constexpr std::uint64_t GENESIS_TIME = 1'700'000'000;
/// Seconds between the fixture's blocks: one legacy slot.
inline constexpr std::uint64_t BLOCK_INTERVAL = 6;
inline constexpr std::uint64_t GWEI = 1'000'000'000;

inline Uint256 ether(std::uint64_t n) { return Uint256(n) * Uint256(1'000'000'000'000'000'000ULL); }

/// A secp256k1 key with the one-byte secret `n`, and its address.
struct TestKey {
    std::array<std::uint8_t, 32> secret{};
    AccountAddress address;

    explicit TestKey(std::uint8_t n) {
        secret[31] = n;
        address = tessaril_types::block::address_of(seal());
    }
    [[nodiscard]] SigningKey seal() const { return *SigningKey::from_secret(secret); }
    /// "0x" and the address in 40 lower-case digits, as a JSON-RPC parameter.
    [[nodiscard]] std::string hex() const { return tessaril::hex::encode_prefixed(address.bytes); }
};

/// `tx` with its signature by `key` over its signing hash.
inline Transaction sign(Transaction tx, const TestKey& key) {
    return tessaril_types::testing::signed_by(std::move(tx), key.secret);
}

/// The EIP-2718 envelope of `tx` as a data text, the form eth_sendRawTransaction takes.
inline std::string raw_hex(const Transaction& tx) {
    tessaril::Bytes out;
    tx.encode_enveloped(out);
    return tessaril::hex::encode_prefixed(out);
}

/// `text` between double quotes: the JSON form of a result string that
/// needs no escapes ("0x…" texts, decimal numbers).
inline std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

/// A JSON-RPC parameter text of any fixed-size value ("0x" and its bytes).
template <class T>
std::string hex_of(const T& value) {
    return tessaril::hex::encode_prefixed(value.bytes);
}

class ChainFixture {
public:
    /// The legacy validator (5,000 ether staked, consensus key byte 1).
    const TestKey validator{1};
    /// Funded with 1,000,000 ether each.
    const TestKey alice{3};
    const TestKey bob{4};
    const TestKey carol{5};

    GenesisConfig genesis;
    Block genesis_block;

    /// `customize` may add accounts, code, storage or stakes before the
    /// genesis is written.
    explicit ChainFixture(const std::function<void(GenesisConfig&)>& customize = {}) {
        // Unsynced commits: the tests need atomicity, not power-cut durability.
        auto db = tessaril_storage::db::Database::open(m_dir / "db",
                                                       tessaril_storage::db::Database::Options{.sync_commits = false});
        TESSARIL_CHECK(db.has_value());
        m_db.emplace(std::move(*db));
        tessaril_storage::state::StateDb state(*m_db);
        tessaril_storage::blockstore::BlockStore blocks(*m_db);

        genesis.chain_id = tessaril_types::constants::runtime_chain_id();
        genesis.timestamp = GENESIS_TIME;
        for (const TestKey* k : {&alice, &bob, &carol}) genesis.alloc[k->address].value = ether(1'000'000);
        tessaril_types::staking::StakeInfo stake;
        stake.staked = ether(5'000);
        tessaril_types::ByteArray32 consensus_key{};
        consensus_key.bytes[0] = 1;
        stake.consensus_pubkey = consensus_key;
        genesis.stakes[validator.address] = stake;
        if (customize) customize(genesis);

        auto block = genesis.initialize(state, blocks);
        TESSARIL_CHECK(block.has_value());
        genesis_block = std::move(*block);
        pool = std::make_shared<tessaril_mempool::Mempool>(tessaril_consensus::chain::account_source(state));
        chain.emplace(state, blocks, pool, tessaril_consensus::validator::ValidatorSet{},
                      tessaril_types::StakingParams{});
        auto set = tessaril_consensus::chain::compute_validator_set(state);
        TESSARIL_CHECK(set.has_value());
        chain->set_validators(std::move(*set));
    }
    ~ChainFixture() {
        chain.reset();
        pool.reset();
        m_db.reset();
    }
    ChainFixture(const ChainFixture&) = delete;
    ChainFixture& operator=(const ChainFixture&) = delete;

    std::shared_ptr<tessaril_mempool::Mempool> pool;
    std::optional<Chain> chain;

    /// A signed legacy transaction with the runtime chain id.
    [[nodiscard]] static Transaction legacy_tx(const TestKey& from, std::uint64_t nonce,
                                               std::optional<AccountAddress> to, Uint256 value,
                                               std::uint64_t gas = 21'000, tessaril::Bytes input = {},
                                               unsigned __int128 gas_price = 10 * GWEI) {
        Transaction tx;
        tx.kind = tessaril_types::TxKind::Legacy{gas_price};
        return sign(fill(std::move(tx), nonce, to, value, gas, std::move(input)), from);
    }
    /// A signed EIP-1559 transaction with the runtime chain id.
    [[nodiscard]] static Transaction eip1559_tx(const TestKey& from, std::uint64_t nonce,
                                                std::optional<AccountAddress> to, Uint256 value,
                                                std::uint64_t gas = 21'000, tessaril::Bytes input = {},
                                                unsigned __int128 max_fee = 100 * GWEI,
                                                unsigned __int128 priority_fee = GWEI) {
        Transaction tx;
        tx.kind = tessaril_types::TxKind::Eip1559{max_fee, priority_fee};
        return sign(fill(std::move(tx), nonce, to, value, gas, std::move(input)), from);
    }
    /// A signed EIP-1559 contract creation running `init_code`.
    [[nodiscard]] static Transaction create_tx(const TestKey& from, std::uint64_t nonce, tessaril::Bytes init_code,
                                               std::uint64_t gas = 1'000'000) {
        return eip1559_tx(from, nonce, std::nullopt, Uint256(0), gas, std::move(init_code));
    }

    /// Chain::submit_transaction.
    [[nodiscard]] tessaril::Result<Bytes32, tessaril_mempool::PoolError> submit(Transaction tx) const {
        return chain->submit_transaction(std::move(tx));
    }

    /// Produces the next block `BLOCK_INTERVAL` seconds after the head (so in
    /// round 1, the slot after the parent's), with the validator's key, from
    /// whatever the pool holds.
    [[nodiscard]] tessaril::Result<Block, tessaril_consensus::ConsensusError> try_produce() const {
        auto ts = chain->head_timestamp();
        if (!ts) return ts.error();
        return chain->produce_block(validator.seal(), *ts + BLOCK_INTERVAL,
                                    BLOCK_INTERVAL / tessaril_consensus::chain::SLOT_SECS);
    }
    /// try_produce, which must succeed.
    [[nodiscard]] Block produce() const {
        auto b = try_produce();
        if (!b) ADD_FAILURE() << "produce_block: " << b.error().message();
        TESSARIL_CHECK(b.has_value());
        return std::move(*b);
    }

    /// The directory the database lives in.
    [[nodiscard]] const std::filesystem::path& dir() const noexcept { return m_dir; }

private:
    static Transaction fill(Transaction tx, std::uint64_t nonce, std::optional<AccountAddress> to, Uint256 value,
                            std::uint64_t gas, tessaril::Bytes input) {
        tx.chain_id = tessaril_types::constants::runtime_chain_id();
        tx.nonce = nonce;
        tx.gas_limit = gas;
        tx.to = to;
        tx.value = value;
        tx.input = tessaril_types::ByteString(std::move(input));
        return tx;
    }

    tessaril::testing::ScratchDir m_scratch{"tessaril-rpc-chain"};
    std::filesystem::path m_dir = m_scratch.path();
    std::optional<tessaril_storage::db::Database> m_db;
};

/// What one call answered: the result's compact JSON text, or the error object.
using CallResult = tessaril::Result<std::string, jsonrpc::ErrorObject>;

/// The compact JSON text of a method's value.
inline std::string value_text(const jsonrpc::MethodValue& v) {
    if (const auto* raw = std::get_if<jsonrpc::RawJson>(&v)) return raw->text;
    return std::get<tessaril::json::Value>(v).dump();
}

/// Calls the sync or blocking entry `name` of `table` on this thread, as the
/// server would, with `params_json` as the "params" member; an empty text
/// sends none. The entry must exist and the text must be JSON (the test's own
/// inputs). A response limit of 0 is none.
inline CallResult call_method(const jsonrpc::MethodTable& table, std::string_view name,
                              std::string_view params_json = {}, std::size_t max_response_bytes = 16u << 20) {
    const auto* entry = table.find(name);
    if (entry == nullptr || !entry->sync) {
        ADD_FAILURE() << "no sync or blocking method " << name;
        return jsonrpc::ErrorObject::method_not_found();
    }
    jsonrpc::Params params;
    if (!params_json.empty()) {
        auto v = tessaril::json::Value::parse(params_json);
        if (!v) {
            ADD_FAILURE() << "params are not JSON: " << params_json;
            return jsonrpc::ErrorObject::invalid_request();
        }
        params = jsonrpc::Params(std::move(*v));
    }
    const jsonrpc::CallContext ctx({}, jsonrpc::Transport::Http, 1, max_response_bytes);
    auto r = entry->sync(params, ctx);
    if (!r) return r.error();
    return value_text(*r);
}

/// The compact JSON text of an error object ({"code":…,"message":…,"data"?}).
inline std::string error_text(const jsonrpc::ErrorObject& e) {
    std::string out;
    tessaril::json::Writer w(out);
    e.write(w);
    return out;
}

}  // namespace tessaril_rpc::testing
