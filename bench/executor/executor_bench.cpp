// execute_block on full 30M-gas blocks, over an in-memory store and over a
// staged RocksDB handle, beside the bare interpreter on the same transfers.
// Each benchmark reports ms per block (the iteration time) and Mgas/s.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "tessaril/evm/executor.hpp"
#include "tessaril/evm/statedb_store.hpp"
#include "tessaril/evm_engine/evm.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/secp256k1.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/types/constants.hpp"
#include "tessaril/types/testing/sign.hpp"

namespace {

using namespace tessaril_evm;
using tessaril::Bytes;
using u128 = unsigned __int128;

// Builds blocks of signed EIP-1559 transactions, with the accounts, code and storage they need,
// and times their execution. Workloads go through fill(), which takes a gas limit and a callback
// that makes one transaction, and those that call contracts then deploy them into the returned
// state. cached() keeps each finished workload, and run_block() replays it from a fresh copy of
// the state in each iteration, because the nonces start at zero and a second run over used state
// would be rejected. Two further benchmarks take the transfer block through a staged database
// handle and through the engine alone.
constexpr u128 GWEI = 1'000'000'000;
constexpr std::uint64_t BLOCK_GAS = 30'000'000;

Bytes from_hex(std::string_view text) { return *tessaril::hex::decode(tessaril::hex::strip_prefix(text)); }

// A repeatable key pair: n goes big-endian into the last four bytes of the secret, so 1000 (0x3e8)
// puts 0x03 at index 30 and 0xe8 at index 31. n must not be zero, which is no valid secp256k1
// secret.
struct Key {
    std::array<std::uint8_t, 32> secret{};
    AccountAddress address;
    explicit Key(std::uint32_t n) {
        secret[28] = static_cast<std::uint8_t>(n >> 24);
        secret[29] = static_cast<std::uint8_t>(n >> 16);
        secret[30] = static_cast<std::uint8_t>(n >> 8);
        secret[31] = static_cast<std::uint8_t>(n);
        address = AccountAddress{tessaril::secp256k1::address_of(*tessaril::secp256k1::public_key_from_secret(secret))};
    }
};

// The fee cap of 2 gwei covers the header's base fee of 1 gwei plus the whole tip of 1 gwei, so
// senders pay 2 gwei per gas. Signing comes last because the signature covers the fields set
// before it.
Transaction signed_tx(const Key& key, std::uint64_t nonce, std::optional<AccountAddress> to, std::uint64_t gas_limit,
                      Bytes input = {}, const Uint256& value = {}) {
    Transaction tx;
    tx.kind = tessaril_types::TxKind::Eip1559{2 * GWEI, GWEI};
    tx.chain_id = tessaril_types::constants::runtime_chain_id();
    tx.nonce = nonce;
    tx.gas_limit = gas_limit;
    tx.to = to;
    tx.value = value;
    tx.input = tessaril_types::ByteString(std::move(input));
    return tessaril_types::testing::signed_by(std::move(tx), key.secret);
}

AccountAddress contract_address(std::uint32_t n) {
    AccountAddress a{};
    a.bytes[0] = 0xcc;
    a.bytes[16] = static_cast<std::uint8_t>(n >> 24);
    a.bytes[17] = static_cast<std::uint8_t>(n >> 16);
    a.bytes[18] = static_cast<std::uint8_t>(n >> 8);
    a.bytes[19] = static_cast<std::uint8_t>(n);
    return a;
}

AccountAddress precompile(std::uint8_t b19) {
    AccountAddress a{};
    a.bytes[19] = b19;
    return a;
}

/// A block and the state it runs on.
struct Workload {
    Block block;
    MemoryStateStore pre;
};

Account funded(const Uint256& balance) {
    Account a = Account::empty();
    a.balance = balance;
    return a;
}

void deploy(MemoryStateStore& store, const AccountAddress& at, const Bytes& code) {
    Account a = Account::empty();
    a.nonce = 1;
    a.code_hash = Bytes32{tessaril::keccak::keccak256(code)};
    store.accounts[at] = a;
    store.code[a.code_hash] = code;
}

// The base fee must not exceed the 2 gwei cap that signed_tx sets, or the transactions could not
// be included.
Block header_only() {
    Block b;
    b.header.number = 1'070'000;
    b.header.gas_limit = BLOCK_GAS;
    b.header.timestamp = 1'000;
    b.header.base_fee_per_gas = GWEI;
    b.header.beneficiary = contract_address(0xbeef);
    return b;
}

// erc20 derives the same keys again from this count and the base 1000, so the two loops must stay
// in step.
constexpr std::uint32_t SENDERS = 64;

/// Fills the block with `make(sender, nonce, index)` while the gas limits fit.
template <class Make>
Workload fill(std::uint64_t gas_each, Make make) {
    // Senders take turns: transaction i comes from key i % 64 with nonce i / 64, so number 64 is
    // sender 0 again, now with nonce 1. Each sender's nonces thus rise by one in block order, as
    // execution requires.
    Workload w;
    w.block = header_only();
    std::vector<Key> keys;
    for (std::uint32_t i = 0; i < SENDERS; ++i) {
        keys.emplace_back(1000 + i);
        w.pre.accounts[keys.back().address] = funded(Uint256(1'000'000'000'000'000'000ULL) * Uint256(1000));
    }
    // The test includes the next transaction: at 21,000 gas, 1,428 fit (29,988,000) and one more
    // would pass 30,000,000. It adds up limits, not gas used, so gas_each must equal the limit
    // that make signs.
    for (std::uint64_t i = 0; (i + 1) * gas_each <= BLOCK_GAS; ++i)
        w.block.transactions.push_back(make(keys[i % SENDERS], i / SENDERS, i));
    return w;
}

Workload transfers() {
    return fill(21'000, [](const Key& k, std::uint64_t nonce, std::uint64_t i) {
        return signed_tx(k, nonce, contract_address(0x100000 + static_cast<std::uint32_t>(i)), 21'000, {}, 1);
    });
}

// transfer(to, amount) over balances kept at slot = holder address; LOG3 Transfer.
Bytes token_code() {
    return from_hex(std::string("3354602035818111604b57900333556000358054602035019055602035600052600035337f") +
                    std::string(64, 'd') + "60206000a3005b600080fd");
}

Workload erc20() {
    const AccountAddress token = contract_address(1);
    Workload w = fill(60'000, [&](const Key& k, std::uint64_t nonce, std::uint64_t i) {
        // Two 32-byte words with no function selector in front: the 20-byte recipient is
        // right-aligned at bytes 12 to 31, and the amount 1 is the last byte of the second word.
        Bytes input(64);
        const AccountAddress to = contract_address(0x200000 + static_cast<std::uint32_t>(i));
        std::copy(to.bytes.begin(), to.bytes.end(), input.begin() + 12);
        input[63] = 1;
        return signed_tx(k, nonce, token, 60'000, input);
    });
    deploy(w.pre, token, token_code());
    for (std::uint32_t i = 0; i < SENDERS; ++i) {
        Key k(1000 + i);
        // The slot is the holder's address read as an integer. The block has 500 transfers of 1,
        // at most 8 from each sender, so this balance lasts.
        Uint256 slot = Uint256::from_be_bytes(k.address.bytes);
        w.pre.storage[{token, slot}] = Uint256(1'000'000);
    }
    return w;
}

Workload keccak_heavy() {
    const AccountAddress hasher = contract_address(2);
    // 10,000 rounds of h = keccak256(h) in memory.
    Workload w = fill(770'000, [&](const Key& k, std::uint64_t nonce, std::uint64_t) {
        return signed_tx(k, nonce, hasher, 770'000);
    });
    deploy(w.pre, hasher, from_hex("6127105b60206000206000526001900380600357" "00"));
    return w;
}

Workload sstore_heavy() {
    // 38 fresh slots per call, one contract per transaction.
    std::vector<AccountAddress> contracts;
    // The limit covers 38 cold writes of new slots at 22,100 gas (839,800) plus the 21,000 base
    // cost, leaving 39,200 for the loop. 33 calls fit, so a block writes 1,254 slots.
    Workload w = fill(900'000, [&](const Key& k, std::uint64_t nonce, std::uint64_t i) {
        contracts.push_back(contract_address(0x300000 + static_cast<std::uint32_t>(i)));
        return signed_tx(k, nonce, contracts.back(), 900'000);
    });
    // contracts fills up only while fill() runs the callback, so deployment must come after it.
    // With one shared contract, later calls would rewrite the slots that the first call had set.
    for (const auto& c : contracts) deploy(w.pre, c, from_hex("6100265b8080556001900380600357" "00"));
    return w;
}

template <class Input>
Workload precompile_block(std::uint8_t address, std::uint64_t gas_each, Input input) {
    const Bytes data = input();
    return fill(gas_each, [&](const Key& k, std::uint64_t nonce, std::uint64_t) {
        return signed_tx(k, nonce, precompile(address), gas_each, data);
    });
}

// Joins public key, signature and message with no lengths between them. Signature and message are
// both taken at index 1 and have to belong together. A missing file or field makes the JSON
// library throw.
Bytes mldsa44_input() {
    std::ifstream file(std::string(TESSARIL_EXECUTOR_DATA_DIR) + "/executor_pq.json");
    const auto fixture = nlohmann::json::parse(file);
    const auto& set = fixture.at("sets").at(0);
    Bytes input = from_hex(set.at("public_key").get<std::string>());
    const Bytes sig = from_hex(set.at("signatures").at(1).get<std::string>());
    input.insert(input.end(), sig.begin(), sig.end());
    const Bytes msg = from_hex(set.at("cases").at(1).at("message").get<std::string>());
    input.insert(input.end(), msg.begin(), msg.end());
    return input;
}

// Each coordinate of g1 is 63 zero digits and one more, a 32-byte word, which gives the point (1,
// 2). A pair takes 64 + 128 = 192 bytes, and the precompile accepts only multiples of that.
Bytes pairing_input() {
    // Two pairs (G1, G2) of the curves' generators.
    const std::string g1 = std::string(63, '0') + "1" + std::string(63, '0') + "2";
    const std::string g2 =
        "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
        "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
        "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
        "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";
    return from_hex(g1 + g2 + g1 + g2);
}

// Four 32-byte words in the order the precompile reads them: digest, v, r, s. v is 27 plus the
// recovery id at byte 63, the low end of its word; the zeroed buffer supplies the padding.
Bytes ecrecover_input() {
    const Key k(7);
    std::array<std::uint8_t, 32> digest{};
    digest[0] = 0x42;
    const auto sig = *tessaril::secp256k1::sign_recoverable(k.secret, digest);
    Bytes input(128);
    std::copy(digest.begin(), digest.end(), input.begin());
    input[63] = static_cast<std::uint8_t>(27 + sig.recovery_id);
    std::copy(sig.r.begin(), sig.r.end(), input.begin() + 64);
    std::copy(sig.s.begin(), sig.s.end(), input.begin() + 96);
    return input;
}

// Copying the state and building the overlay stay outside the timing. Execution, the receipt check
// and the teardown at the end of the loop body are inside it.
void run_block(benchmark::State& state, const Workload& w) {
    const Executor executor;
    std::uint64_t gas = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_shared<MemoryStateStore>(w.pre);
        StateOverlay overlay(store);
        state.ResumeTiming();
        auto out = executor.execute_block(overlay, w.block, true, w.block.header.timestamp);
        if (!out) {
            state.SkipWithError(out.error().message().c_str());
            return;
        }
        // A failed transaction still belongs to a valid block, so a returned result alone does not
        // show that the workload did its work.
        for (const auto& r : out->receipts)
            if (!r.success) {
                state.SkipWithError("a transaction failed");
                return;
            }
        gas = out->gas_used;
        benchmark::DoNotOptimize(out);
    }
    // This counter type multiplies by the iterations and divides by the time: a transfer block of
    // 29.988 Mgas at 10 ms reports 2,998.8 Mgas/s.
    state.counters["Mgas/s"] = benchmark::Counter(static_cast<double>(gas) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["txs"] = static_cast<double>(w.block.transactions.size());
}

// The same transfers over a staged handle of a real database, persist included.
void transfers_rocksdb(benchmark::State& state) {
    const Workload w = transfers();
    // Declared outside the inner block so that the database is closed before the directory object
    // is destroyed.
    const tessaril::testing::ScratchDir scratch("tessaril-exec-bench");
    {
        auto db = tessaril_storage::db::Database::open(scratch.path() / "db");
        const tessaril_storage::state::StateDb direct(*db);
        for (const auto& [a, acc] : w.pre.accounts) (void)direct.set_account(a, acc);
        const Executor executor;
        std::uint64_t gas = 0;
        for (auto _ : state) {
            // Each iteration takes a new staged handle. Nothing here commits the old one, so the
            // nonces are back at zero for the next run. Unlike in run_block, this setup is timed.
            StateOverlay overlay(make_state_store(tessaril_storage::state::StateDb(db->staged_handle())));
            auto out = executor.execute_block(overlay, w.block, true, w.block.header.timestamp);
            if (!out || !overlay.persist()) {
                state.SkipWithError("execution failed");
                break;
            }
            gas = out->gas_used;
        }
        state.counters["Mgas/s"] =
            benchmark::Counter(static_cast<double>(gas) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    }
}

// The bare interpreter on the same transfers over a map, no overlay and no
// signer recovery: the floor that execute_block's own work adds to.
class MapDb final : public tessaril::evm::Database {
public:
    std::map<tessaril::evm::Address, tessaril::evm::AccountInfo> accounts;
    tessaril::Result<std::optional<tessaril::evm::AccountInfo>, tessaril::evm::DatabaseError> basic(
        const tessaril::evm::Address& a) override {
        const auto it = accounts.find(a);
        if (it == accounts.end()) return std::optional<tessaril::evm::AccountInfo>{};
        return std::optional(it->second);
    }
    // Code, storage and block hashes get fixed empty answers, which is enough because the block
    // holds only plain value transfers.
    tessaril::Result<Bytes, tessaril::evm::DatabaseError> code_by_hash(const tessaril::evm::Bytes32&) override {
        return Bytes{};
    }
    tessaril::Result<Uint256, tessaril::evm::DatabaseError> storage(const tessaril::evm::Address&,
                                                                    const Uint256&) override {
        return Uint256{};
    }
    tessaril::Result<tessaril::evm::Bytes32, tessaril::evm::DatabaseError> block_hash(std::uint64_t) override {
        return tessaril::evm::Bytes32{};
    }
};

void transfers_bare_engine(benchmark::State& state) {
    const Workload w = transfers();
    std::vector<AccountAddress> senders;
    // Recovery costs a curve operation per transaction, so it happens before the timing;
    // senders[i] belongs to transaction i.
    for (const auto& tx : w.block.transactions) senders.push_back(*tx.recover_signer());
    const auto precompiles = precompiles_for(Executor{}, 0);
    for (auto _ : state) {
        state.PauseTiming();
        MapDb db;
        for (const auto& [a, acc] : w.pre.accounts) db.accounts[a.bytes] = {acc.balance, acc.nonce, acc.code_hash.bytes, {}};
        state.ResumeTiming();
        for (std::size_t i = 0; i < w.block.transactions.size(); ++i) {
            const Transaction& tx = w.block.transactions[i];
            tessaril::evm::Env env;
            env.cfg.chain_id = tx.chain_id;
            env.block.base_fee = Uint256::from_u128(GWEI);
            env.tx.type = tessaril::evm::TxType::Eip1559;
            env.tx.caller = senders[i].bytes;
            env.tx.gas_limit = tx.gas_limit;
            env.tx.gas_price = Uint256::from_u128(2 * GWEI);
            env.tx.priority_fee = Uint256::from_u128(GWEI);
            env.tx.to = tx.to->bytes;
            env.tx.value = tx.value;
            env.tx.nonce = tx.nonce;
            auto out = tessaril::evm::execute(db, env, precompiles);
            // The methods MapDb overrides are all reads, so the changes are copied back by hand.
            // Without this, transaction 64, from sender 0 with nonce 1, would still find nonce 0.
            for (auto& c : out->changes)
                if (c.touched) db.accounts[c.address] = c.info;
        }
    }
}

// The benchmark library may call a function several times while it settles the iteration count,
// and each call would otherwise sign the whole block again. std::map keeps the returned references
// valid when later workloads are added.
const Workload& cached(Workload (*make)()) {
    static std::map<Workload (*)(), Workload> cache;  // built once per workload, outside the timing
    auto it = cache.find(make);
    if (it == cache.end()) it = cache.emplace(make, make()).first;
    return it->second;
}

Workload mldsa44_block() { return precompile_block(0x12, 90'000, mldsa44_input); }
// Two pairs cost 45,000 + 2 × 34,000 = 113,000 gas on Ethereum's schedule. With the 21,000 base
// cost, 6,000 of the limit remain for calldata.
Workload pairing_block() { return precompile_block(0x08, 140'000, pairing_input); }
Workload ecrecover_block() { return precompile_block(0x01, 27'000, ecrecover_input); }

void bm(benchmark::State& state, Workload (*make)()) { run_block(state, cached(make)); }

}  // namespace

// The captured name is turned into a string, not an identifier, so the slash is allowed. It is
// reported as bm/execute_block_transfers/ours, while names set with Name() carry no bm/ prefix,
// which matters for filters.
BENCHMARK_CAPTURE(bm, execute_block_transfers/ours, transfers)->Unit(benchmark::kMillisecond);
BENCHMARK(transfers_bare_engine)->Name("execute_block_transfers/bare_engine")->Unit(benchmark::kMillisecond);
BENCHMARK(transfers_rocksdb)->Name("execute_block_transfers/ours_rocksdb_staged")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm, execute_block_erc20/ours, erc20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm, execute_block_keccak/ours, keccak_heavy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm, execute_block_sstore/ours, sstore_heavy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm, execute_block_mldsa44/ours, mldsa44_block)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm, execute_block_bn254_pairing/ours, pairing_block)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm, execute_block_ecrecover/ours, ecrecover_block)->Unit(benchmark::kMillisecond);
