/*
 * Runs a block's transactions in order over a StateOverlay and gathers their receipts, staking
 * events and, when a block is being built, rejections. Each transaction passes signer recovery and
 * the block gas check, then takes the fixed-price staking path or the interpreter. An accepted
 * transaction has its changes in the overlay before the next one starts, so later ones see its
 * effects. Emission and, at one height, the pool payout follow the last transaction. Simulated
 * calls use the same interpreter and precompile tables but commit nothing. Storage failures travel
 * as errors, while a transaction's own faults become an Attempt with a reason.
 */
#include "tessaril/evm/executor.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "tessaril/evm/pq.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/log.hpp"
#include "tessaril/precompiles.hpp"
#include "tessaril/types/constants.hpp"
#include "tessaril/types/emission.hpp"

namespace tessaril_evm {

namespace evm = tessaril::evm;
using tessaril::ByteView;
using tessaril::Result;
using u128 = unsigned __int128;

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr u128 U128_MAX = ~u128{0};

// Clamps at 2^64 - 1, so a transaction with a huge gas limit cannot wrap the sum round to a small
// number and appear to fit in the block.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return a > U64_MAX - b ? U64_MAX : a + b; }

std::string hash_text(const Bytes32& h) { return tessaril::hex::encode_prefixed(h.bytes); }
std::string decimal(u128 v) { return Uint256::from_u128(v).to_decimal(); }

EvmError storage_error(const StorageError& e) { return EvmError::storage(e.message()); }

/// One transaction's attempt: either a failure reason (the transaction
/// changed nothing) or its receipt and staking event. Storage failures are
/// not attempts: they travel as the Result's error.
struct Attempt {
    bool skipped = false;  ///< building mode: no room left for this sender in the block
    std::optional<std::string> failure;
    Receipt receipt;
    std::optional<StakingEvent> event;
};

// Callers must return this before their first write to the overlay, because execute_block goes on
// to the next transaction without undoing anything.
Attempt failed(std::string reason) {
    Attempt a;
    a.failure = std::move(reason);
    return a;
}

// Legacy transactions report type 0 and the others type 2. The caller fills in success, gas and
// logs; execute_block adds the cumulative gas, since only it knows the running total.
Receipt receipt_for(const Transaction& tx, const Bytes32& hash) {
    Receipt r;
    r.tx_hash = hash;
    r.tx_type = tx.kind.is_legacy() ? 0 : 2;
    return r;
}

// The interpreter may answer a failed read in ways of its own; whatever it
// answered, a storage failure recorded by the overlay decides the call.
std::optional<EvmError> recorded_failure(StateOverlay& overlay) {
    // Taking the failure also clears it, so it cannot be blamed on the next transaction that runs
    // over the same overlay.
    if (auto f = overlay.take_storage_failure()) return storage_error(*f);
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Native staking transactions.

std::optional<StakingEvent> staking_command(const Transaction& tx, const AccountAddress& sender) {
    const ByteView input = tx.input.view();
    StakingEvent e;
    e.staker = sender;
    // The value is looked at first: any non-zero value is a stake, whatever the input holds. A
    // nullopt, which becomes an unsuccessful receipt, therefore arises only when no value was
    // sent, and there is never a debited stake to give back.
    if (!tx.value.is_zero()) {
        e.kind = StakingEventKind::Stake;
        e.amount = tx.value;
        // Only an input of exactly 32 bytes is taken as a consensus key. With any other length the
        // stake still counts, but carries no key.
        if (input.size() == 32) {
            Bytes32 key;
            std::copy(input.begin(), input.end(), key.bytes.begin());
            e.consensus_key = key;
        }
        return e;
    }
    static constexpr std::uint8_t UNJAIL[4] = {'U', 'N', 'J', 'L'};
    if (input.size() == 4) {
        if (!std::equal(input.begin(), input.end(), UNJAIL)) return std::nullopt;
        e.kind = StakingEventKind::Unjail;
        return e;
    }
    // The first 32 bytes are a big-endian amount and anything after them is ignored. A zero amount
    // is no command, and neither is an input of 0 to 3 or 5 to 31 bytes, which falls through to
    // the end.
    if (input.size() >= 32) {
        e.kind = StakingEventKind::Unbond;
        e.amount = Uint256::from_be_bytes32(input.data());
        if (e.amount.is_zero()) return std::nullopt;
        return e;
    }
    return std::nullopt;
}

// Applies a staking transaction without the interpreter. Every check comes before the first write,
// so a failed Attempt leaves the overlay as it was. Once the checks pass, the fee and the nonce
// are charged even if the input names no command; the receipt is then unsuccessful and there is no
// event. A staked value is debited from the sender and credited to no account here: the event
// carries the amount onwards.
Result<Attempt, EvmError> run_staking(StateOverlay& overlay, const Transaction& tx, const AccountAddress& sender,
                                      const Header& header, const Bytes32& hash) {
    const u128 base_fee = header.base_fee_per_gas;
    u128 fee_cap = 0;
    u128 price = 0;
    if (const auto* legacy = tx.kind.legacy()) {
        fee_cap = legacy->gas_price;
        price = legacy->gas_price;
    } else {
        const auto* fees = tx.kind.eip1559();
        fee_cap = fees->max_fee_per_gas;
        // The sum is clamped at the 128-bit maximum so that it cannot wrap to a low price. With a
        // base fee of 10 and a priority fee of 2, a max fee of 15 gives a price of 12, and a max
        // fee of 11 gives 11.
        const u128 offered =
            base_fee > U128_MAX - fees->max_priority_fee_per_gas ? U128_MAX : base_fee + fees->max_priority_fee_per_gas;
        price = std::min(fees->max_fee_per_gas, offered);
    }

    if (tx.chain_id != tessaril_types::constants::runtime_chain_id())
        return failed(fmt::format("wrong chain id {}", tx.chain_id));
    if (fee_cap < base_fee) return failed(fmt::format("max fee {} below base fee {}", decimal(fee_cap), decimal(base_fee)));
    if (tx.gas_limit < STAKING_TX_GAS) return failed(fmt::format("gas limit {} below {}", tx.gas_limit, STAKING_TX_GAS));
    evm::AccountInfo info = TESSARIL_TRY(Executor::account_info(overlay, sender));
    if (tx.nonce != info.nonce) return failed(fmt::format("nonce {} but account is at {}", tx.nonce, info.nonce));
    // price < 2^128 and the gas is 21,000: the fee always fits 256 bits.
    const Uint256 fee = Uint256::from_u128(price) * Uint256(STAKING_TX_GAS);
    // The sum saturates, so a value near 2^256 cannot wrap to a small total and pass. The
    // subtractions below rely on this check to stay above zero.
    if (info.balance < tessaril::saturating_add(fee, tx.value)) return failed("insufficient funds for fee + value");

    info.balance -= fee;
    info.nonce += 1;
    if (!tx.value.is_zero()) info.balance -= tx.value;
    std::optional<StakingEvent> event = staking_command(tx, sender);
    // The sender is written before the beneficiary is read. If both are the same account, the tip
    // is then added to the debited balance; reading the beneficiary earlier would bring back the
    // old balance and undo the charge.
    TESSARIL_TRY(Executor::put_account_info(overlay, sender, info));

    // The fee cap check above keeps price at or above base_fee, so the difference is the tip. A
    // price of 12 over a base fee of 10 credits 2 * 21,000 = 42,000 wei to the beneficiary.
    const u128 tip_per_gas = price > base_fee ? price - base_fee : 0;
    if (tip_per_gas != 0) {
        // The base-fee part is credited to nobody: it leaves the supply.
        evm::AccountInfo coinbase = TESSARIL_TRY(Executor::account_info(overlay, header.beneficiary));
        coinbase.balance += Uint256::from_u128(tip_per_gas) * Uint256(STAKING_TX_GAS);
        TESSARIL_TRY(Executor::put_account_info(overlay, header.beneficiary, coinbase));
    }

    Attempt a;
    a.receipt = receipt_for(tx, hash);
    a.receipt.success = event.has_value();
    a.receipt.gas_used = STAKING_TX_GAS;
    a.event = std::move(event);
    return a;
}

// ---------------------------------------------------------------------------
// Ordinary transactions.

tessaril_types::Log to_log(evm::Log&& log) {
    tessaril_types::Log out;
    out.address = AccountAddress{log.address};
    out.topics.reserve(log.topics.size());
    for (const auto& t : log.topics) out.topics.push_back(Bytes32{t});
    out.data = tessaril_types::ByteString(std::move(log.data));
    return out;
}

// Fills the transaction half of env and runs it; execute_block has already set the block half. A
// transaction the interpreter refuses returns a reason and commits nothing. Success, revert and
// halt all commit the change set they came with, because a reverted or halted transaction still
// pays for its gas and uses up its nonce.
Result<Attempt, EvmError> run_evm(StateOverlay& overlay, evm::Env& env, const evm::PrecompileTable& precompiles,
                                  evm::AnalysisCache& cache, evm::ExecutionContext& context, const Transaction& tx,
                                  const AccountAddress& sender, const Bytes32& hash) {
    evm::TxEnv& t = env.tx;
    t.caller = sender.bytes;
    t.gas_limit = tx.gas_limit;
    if (const auto* legacy = tx.kind.legacy()) {
        t.type = evm::TxType::Legacy;
        t.gas_price = Uint256::from_u128(legacy->gas_price);
        // The same env serves the whole block, so the optional fields must be reset. Otherwise a
        // legacy transaction would inherit the priority fee of the one before it, and a contract
        // creation would inherit its target address.
        t.priority_fee.reset();
    } else {
        const auto* fees = tx.kind.eip1559();
        t.type = evm::TxType::Eip1559;
        t.gas_price = Uint256::from_u128(fees->max_fee_per_gas);
        t.priority_fee = Uint256::from_u128(fees->max_priority_fee_per_gas);
    }
    if (tx.to)
        t.to = tx.to->bytes;
    else
        t.to.reset();
    t.value = tx.value;
    t.data.assign(tx.input.bytes.begin(), tx.input.bytes.end());
    t.nonce = tx.nonce;
    t.chain_id = tx.chain_id;

    auto out = evm::execute(overlay, env, precompiles, &cache, context);
    // This comes before out is looked at, since even a result that seems good was computed without
    // a value it needed and must not be committed.
    if (auto f = recorded_failure(overlay)) return *f;
    if (!out) {
        if (out.error().kind == evm::InterpreterError::Kind::Database) return EvmError::storage(out.error().detail);
        return failed(out.error().transaction.message());
    }
    if (auto c = overlay.commit(out->changes); !c) return storage_error(c.error());

    Attempt a;
    a.receipt = receipt_for(tx, hash);
    // Logs and a created address exist only for a success. The other two outcomes hand over just
    // the gas they used, which still counts towards the block.
    if (auto* s = std::get_if<evm::Success>(&out->result)) {
        a.receipt.success = true;
        a.receipt.gas_used = s->gas_used;
        a.receipt.logs.reserve(s->logs.size());
        for (auto& log : s->logs) a.receipt.logs.push_back(to_log(std::move(log)));
        if (s->created_address) a.receipt.contract_address = AccountAddress{*s->created_address};
    } else if (const auto* r = std::get_if<evm::Revert>(&out->result)) {
        a.receipt.gas_used = r->gas_used;
    } else {
        a.receipt.gas_used = std::get<evm::Halt>(out->result).gas_used;
    }
    return a;
}

// ---------------------------------------------------------------------------
// Emission and the FUND-1 payout.

Result<Uint256, EvmError> empty_pool(StateOverlay& overlay, const AccountAddress& pool) {
    // The whole record is read and written back, so the pool's nonce and code hash survive; only
    // the balance becomes zero.
    evm::AccountInfo info = TESSARIL_TRY(Executor::account_info(overlay, pool));
    const Uint256 balance = info.balance;
    info.balance = Uint256{};
    TESSARIL_TRY(Executor::put_account_info(overlay, pool, info));
    return balance;
}

// Moves everything in the two pools to the founder wallets. It has to run after the block's
// emission has been credited, or the pools' shares of that block would stay behind.
Result<void, EvmError> pay_out_pools(StateOverlay& overlay) {
    const Uint256 a = TESSARIL_TRY(empty_pool(overlay, ECOSYSTEM_FUND));
    const Uint256 b = TESSARIL_TRY(empty_pool(overlay, SERVICE_POOL));
    const Uint256 total = a + b;
    const Uint256 share = total / Uint256(3);
    // The first wallet takes the rounding remainder, so the three amounts always add up to total:
    // 11 wei gives a share of 3 and amounts of 5, 3 and 3. The loop below indexes this array by
    // wallet, so the two must have the same length.
    const std::array<Uint256, 3> amounts = {total - share - share, share, share};
    for (std::size_t i = 0; i < FOUNDER_WALLETS.size(); ++i) {
        // Written even for a zero amount: every node creates the same records.
        evm::AccountInfo info = TESSARIL_TRY(Executor::account_info(overlay, FOUNDER_WALLETS[i]));
        info.balance += amounts[i];
        TESSARIL_TRY(Executor::put_account_info(overlay, FOUNDER_WALLETS[i], info));
    }
    TESSARIL_WARN(LOG_TARGET,
                  "hard fork FUND-1: paid {} wei from the ecosystem fund and the service pool to the founder wallets",
                  total.to_decimal());
    return {};
}

}  // namespace

// Takes the difference between two cumulative totals, so consecutive blocks add up to the schedule
// however their timestamps are spaced. Times before genesis count as zero: with genesis at 1000, a
// parent at 990 and a block at 1012, the result is the total at 12 seconds less the total at 0. If
// the later total is the smaller one, the result is zero.
Uint256 block_emission(std::uint64_t timestamp, std::uint64_t parent_timestamp) noexcept {
    namespace constants = tessaril_types::constants;
    const std::uint64_t start = constants::genesis_timestamp();
    const std::uint64_t now = timestamp > start ? timestamp - start : 0;
    const std::uint64_t then = parent_timestamp > start ? parent_timestamp - start : 0;
    return tessaril::saturating_sub(constants::cumulative_emission_wei(now), constants::cumulative_emission_wei(then));
}

// Each credit reads the balance afresh, so a beneficiary that is also one of the pools receives
// both shares. A share of zero writes no record.
Result<void, EvmError> credit_emission(StateOverlay& overlay, const AccountAddress& beneficiary,
                                       const Uint256& emission) {
    if (emission.is_zero()) return {};
    const auto shares = tessaril_types::constants::split_emission(emission);
    TESSARIL_TRY(Executor::credit(overlay, beneficiary, shares[0]));
    TESSARIL_TRY(Executor::credit(overlay, SERVICE_POOL, shares[1]));
    TESSARIL_TRY(Executor::credit(overlay, ECOSYSTEM_FUND, shares[2]));
    return {};
}

namespace {

// The table depends only on whether the ML-DSA entries are active, so both
// forms are built once and shared read-only: a simulated call would otherwise
// allocate and fill a fresh table every time.
const evm::PrecompileTable& shared_precompiles(bool with_pq) {
    // Function-local statics are initialised once even when several threads make the first call
    // together. This one must come before PQ_TABLE, which starts as a copy of it.
    static const evm::PrecompileTable CANCUN_TABLE = [] {
        evm::PrecompileTable table;
        table.install(tessaril::precompiles::cancun());
        return table;
    }();
    static const evm::PrecompileTable PQ_TABLE = [] {
        evm::PrecompileTable table = CANCUN_TABLE;
        pq::register_(table);
        return table;
    }();
    return with_pq ? PQ_TABLE : CANCUN_TABLE;
}

// Simulated calls run on the RPC server's blocking pool, one at a time on
// each of its threads. Each thread keeps the buffers of its last call (the
// account table, the journal, a stack and a memory per call depth) and the
// analyses of the code it ran, so a call neither allocates and zeroes a fresh
// 32 KB stack nor analyses its contract again. An analysis is found by its
// code's hash, so it never goes stale. Either is dropped once it holds more
// than this, which bounds what an idle pool thread keeps after a large call.
constexpr std::size_t SIMULATION_KEEP_BYTES = 512 * 1024;

struct SimulationBuffers {
    std::unique_ptr<evm::AnalysisCache> analyses;
    std::unique_ptr<evm::ExecutionContext> context;

    // Both pointers must be set when this is called. The two are measured separately, so a thread
    // can keep up to 1 MiB between calls. Whatever is dropped here is made anew by the next
    // simulate on that thread.
    void bound() {
        if (analyses->held_bytes() > SIMULATION_KEEP_BYTES) analyses.reset();
        if (context->held_bytes() > SIMULATION_KEEP_BYTES) context.reset();
    }
};

}  // namespace

// Returns a copy, so the caller can change it without touching the shared table. The activation
// height itself already has the ML-DSA entries, the same rule that execute_block and simulate
// follow.
evm::PrecompileTable precompiles_for(const Executor& executor, std::uint64_t number) {
    return shared_precompiles(number >= executor.pq_activation_height);
}

// With strict set, the first transaction that fails makes the whole block an error. Without it,
// failures are listed as rejected and the rest go on, so the outcome holds just the transactions
// that ran. On an error the overlay keeps the writes of the transactions before it, so the caller
// must not persist it.
Result<ExecutionOutcome, EvmError> Executor::execute_block(StateOverlay& overlay, const Block& block, bool strict,
                                                           std::uint64_t parent_timestamp) const {
    const Header& header = block.header;
    const std::size_t count = block.transactions.size();
    ExecutionOutcome outcome;
    outcome.transactions.reserve(count);
    outcome.receipts.reserve(count);
    if (!strict) outcome.rejected.reserve(count);
    std::unordered_set<AccountAddress, detail::AddressHash> block_gas_skip_set;

    const evm::PrecompileTable& precompiles = shared_precompiles(header.number >= pq_activation_height);
    evm::AnalysisCache cache;
    // One context for the block: its account table, journal, stacks and
    // memories are reused from one transaction to the next instead of being
    // allocated afresh for each.
    evm::ExecutionContext context;
    evm::Env env;
    env.cfg.chain_id = tessaril_types::constants::runtime_chain_id();
    env.cfg.spec_id = spec_id;
    env.block.number = header.number;
    env.block.timestamp = header.timestamp;
    env.block.gas_limit = header.gas_limit;
    env.block.base_fee = Uint256::from_u128(header.base_fee_per_gas);
    env.block.difficulty = header.difficulty;
    env.block.coinbase = header.beneficiary.bytes;
    // Contracts that ask for the block's randomness get the parent hash, a value that every node
    // has before it runs the block.
    env.block.prevrandao = header.parent_hash.bytes;

    std::uint64_t gas_used = 0;
    for (const Transaction& tx : block.transactions) {
        const Bytes32 hash = tx.hash();
        // The lambda gives each step a plain early return. It ends in one of four ways: a storage
        // error, a failure reason, a skip, or a receipt whose changes are already in the overlay.
        Result<Attempt, EvmError> attempt = [&]() -> Result<Attempt, EvmError> {
            auto signer = tx.recover_signer();
            if (!signer) return failed("signer recovery: " + signer.error().message());
            const AccountAddress sender = *signer;
            // The full gas limit is reserved, not the gas that will really be used. With a block
            // limit of 100,000 and 60,000 used, a transaction with a limit of 50,000 does not fit,
            // even if it would burn only 21,000.
            const bool fits = saturating_add(gas_used, tx.gas_limit) <= header.gas_limit;
            if (strict) {
                if (!fits) {
                    const std::uint64_t remaining = header.gas_limit > gas_used ? header.gas_limit - gas_used : 0;
                    return failed(fmt::format("gas limit {} exceeds block gas remaining {}", tx.gas_limit, remaining));
                }
            } else if (block_gas_skip_set.contains(sender) || !fits) {
                // Skipped, not rejected: it stays in the pool for a later block,
                // and so does every later transaction of this sender.
                block_gas_skip_set.insert(sender);
                // Later transactions of this sender have higher nonces and would fail the nonce
                // check once this one is left out. Skipping them as well keeps them from being
                // reported as rejected.
                Attempt skipped;
                skipped.skipped = true;
                return skipped;
            }
            // This must precede run_evm: a call to the staking address never reaches the
            // interpreter, and only the staking path produces an event.
            if (tx.to && *tx.to == STAKING_ADDRESS) return run_staking(overlay, tx, sender, header, hash);
            return run_evm(overlay, env, precompiles, cache, context, tx, sender, hash);
        }();
        // A storage failure says nothing about the transaction, so it ends the block in both modes
        // instead of counting as a rejection.
        if (!attempt) return std::move(attempt).error();
        Attempt& a = *attempt;
        if (a.failure) {
            if (strict) return EvmError::invalid_transaction(fmt::format("tx {}: {}", hash_text(hash), *a.failure));
            outcome.rejected.push_back({hash, std::move(*a.failure)});
            continue;
        }
        if (a.skipped) continue;
        gas_used = saturating_add(gas_used, a.receipt.gas_used);
        a.receipt.cumulative_gas_used = gas_used;
        // Receipts and transactions are appended together, so the same index in both lists belongs
        // to the same transaction, even when others were rejected or skipped.
        outcome.receipts.push_back(std::move(a.receipt));
        outcome.transactions.push_back(tx);
        if (a.event) outcome.staking_events.push_back(std::move(*a.event));
    }

    // Crediting after the loop means that no transaction can spend the emission of its own block.
    TESSARIL_TRY(credit_emission(overlay, header.beneficiary, block_emission(header.timestamp, parent_timestamp)));
    if (header.number == FUND1_HEIGHT) TESSARIL_TRY(pay_out_pools(overlay));
    outcome.gas_used = gas_used;
    return outcome;
}

// Runs one call as a legacy transaction against the overlay's current state and drops the
// resulting change set. Fields not set here, such as the gas price and the base fee, keep their
// defaults. A revert or a halt comes back as a normal result; the error side is for storage
// failures and for calls the interpreter refuses.
Result<evm::ExecutionResult, EvmError> Executor::simulate(StateOverlay& overlay, const SimulationContext& context,
                                                          const AccountAddress& caller,
                                                          const std::optional<AccountAddress>& to, ByteView input,
                                                          const Uint256& value, std::uint64_t gas_limit) const {
    evm::Env env;
    env.cfg.chain_id = tessaril_types::constants::runtime_chain_id();
    env.cfg.spec_id = spec_id;
    env.block.number = context.number;
    env.block.timestamp = context.timestamp;
    env.block.gas_limit = SIMULATION_GAS_LIMIT;
    env.block.prevrandao = context.prevrandao.bytes;
    env.tx.type = evm::TxType::Legacy;
    env.tx.caller = caller.bytes;
    env.tx.gas_limit = gas_limit;
    if (to) env.tx.to = to->bytes;
    env.tx.value = value;
    env.tx.data.assign(input.begin(), input.end());

    const evm::PrecompileTable& precompiles = shared_precompiles(context.number >= pq_activation_height);
    thread_local SimulationBuffers buffers;
    if (!buffers.analyses) buffers.analyses = std::make_unique<evm::AnalysisCache>();
    if (!buffers.context) buffers.context = std::make_unique<evm::ExecutionContext>();
    auto out = evm::execute(overlay, env, precompiles, buffers.analyses.get(), *buffers.context);
    // Trimming before the error checks below means that a failed call cannot leave oversized
    // buffers on the thread either.
    buffers.bound();
    if (auto f = recorded_failure(overlay)) return *f;
    if (!out) {
        if (out.error().kind == evm::InterpreterError::Kind::Database) return EvmError::storage(out.error().detail);
        return EvmError::execution(out.error().message());
    }
    return std::move(out->result);
}

// An absent account and an empty one look the same to callers: both give a default AccountInfo
// that can be changed and written back.
Result<evm::AccountInfo, EvmError> Executor::account_info(StateOverlay& overlay, const AccountAddress& address) {
    auto info = overlay.basic_info(address);
    if (!info) return storage_error(info.error());
    return info->value_or(evm::AccountInfo{});
}

// Wraps one account in a change set so that direct writes go through the same commit as the
// interpreter's. Balance, nonce and code hash are all replaced, so info should start from
// account_info rather than be built afresh. Storage slots stay as they are.
Result<void, EvmError> Executor::put_account_info(StateOverlay& overlay, const AccountAddress& address,
                                                  const evm::AccountInfo& info) {
    evm::ChangeSet changes(1);
    changes[0].address = address.bytes;
    changes[0].info = info;
    changes[0].touched = true;
    if (auto r = overlay.commit(changes); !r) return storage_error(r.error());
    return {};
}

// A zero amount returns before any read or write, so it never creates a record for an account that
// did not exist.
Result<void, EvmError> Executor::credit(StateOverlay& overlay, const AccountAddress& address, const Uint256& amount) {
    if (amount.is_zero()) return {};
    evm::AccountInfo info = TESSARIL_TRY(account_info(overlay, address));
    info.balance += amount;
    return put_account_info(overlay, address, info);
}

}  // namespace tessaril_evm
