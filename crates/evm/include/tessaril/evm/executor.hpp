#pragma once
// The block executor: runs a block's transactions over a `StateOverlay` (the
// interpreter for ordinary ones, native handling for staking ones), credits
// the block emission, pays out the protocol pools at FUND-1, and simulates
// single calls for eth_call and eth_estimateGas.
//
//   Executor executor;                                 // PQ-1 at 1,070,000, Cancun
//   StateOverlay overlay(make_state_store(stage.state));
//   auto outcome = executor.execute_block(overlay, block, /*strict=*/true, parent.header.timestamp);
//   if (!outcome) return outcome.error().message();    // "invalid transaction: tx 0x…: …"
//   TESSARIL_TRY(overlay.persist());
//
// Thread safety: an Executor is an immutable value; any number of threads may
// use copies of it at once, each with an overlay of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/evm/constants.hpp"
#include "tessaril/evm/error.hpp"
#include "tessaril/evm/state_overlay.hpp"
#include "tessaril/evm_engine/evm.hpp"
#include "tessaril/result.hpp"
#include "tessaril/types/block.hpp"
#include "tessaril/types/receipt.hpp"
#include "tessaril/types/transaction.hpp"

namespace tessaril_evm {

using tessaril_types::block::Block;
using tessaril_types::block::Header;
using tessaril_types::Receipt;
using tessaril_types::Transaction;

enum class StakingEventKind : std::uint8_t { Stake = 0, Unbond = 1, Unjail = 2 };

/// The effect of one native staking transaction, applied to the stake records
/// by the chain after the block's state is persisted.
struct StakingEvent {
    AccountAddress staker;  ///< the transaction's sender
    Uint256 amount;         ///< wei: staked, or to unbond; 0 for Unjail
    StakingEventKind kind = StakingEventKind::Stake;
    std::optional<Bytes32> consensus_key;  ///< a Stake with exactly 32 input bytes
    friend bool operator==(const StakingEvent&, const StakingEvent&) = default;
};

/// A transaction that failed while building, with its reason.
struct Rejected {
    Bytes32 tx_hash;
    std::string reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
};

/// What `execute_block` did.
struct ExecutionOutcome {
    std::vector<Transaction> transactions;     ///< executed, in block order
    std::vector<Receipt> receipts;             ///< one per executed transaction
    std::vector<StakingEvent> staking_events;  ///< one per successful staking transaction
    std::vector<Rejected> rejected;            ///< building mode only, in block order
    std::uint64_t gas_used = 0;                ///< sum of the receipts' gas used
    friend bool operator==(const ExecutionOutcome&, const ExecutionOutcome&) = default;
};

/// The block a simulated call runs in.
struct SimulationContext {
    Bytes32 prevrandao;  ///< the block's PREVRANDAO (the RPC hands the head's hash)
    std::uint64_t number = 0;
    std::uint64_t timestamp = 0;
    friend bool operator==(const SimulationContext&, const SimulationContext&) = default;
};

/// The block gas limit of a simulated call.
inline constexpr std::uint64_t SIMULATION_GAS_LIMIT = 30'000'000;

struct Executor {
    std::uint64_t pq_activation_height = PQ1_HEIGHT;  ///< default PQ-1; first number with the ML-DSA precompiles
    std::uint8_t spec_id = tessaril::evm::SPEC_CANCUN;  ///< default 17 (Cancun), handed to every execution

    /// Executes `block`'s transactions in order over `overlay`, then credits
    /// the emission for the time since `parent_timestamp` and, at FUND-1, pays
    /// out the pools.
    ///
    /// Strict mode (`strict`, validation): the first transaction that cannot
    /// execute fails the call with `InvalidTransaction` "tx {hash}: {reason}".
    /// Building mode: such a transaction is listed in `rejected` and the block
    /// goes on; a transaction whose gas limit no longer fits the block is
    /// skipped (no receipt, not rejected), and so is every later one of the
    /// same sender. A storage failure fails the call with `Storage` in both
    /// modes, never a rejection. On failure the overlay holds the commits of
    /// the transactions before; the caller drops it.
    [[nodiscard]] tessaril::Result<ExecutionOutcome, EvmError> execute_block(StateOverlay& overlay, const Block& block,
                                                                             bool strict,
                                                                             std::uint64_t parent_timestamp) const;

    /// Runs one call over `overlay` and drops its changes: block gas limit
    /// 30,000,000, base fee 0, gas price 0, coinbase zero, neither nonce nor
    /// chain id compared, the ML-DSA precompiles from `pq_activation_height`
    /// on. A call the interpreter refuses gives `Execution` with the
    /// interpreter's text; a storage failure gives `Storage`.
    [[nodiscard]] tessaril::Result<tessaril::evm::ExecutionResult, EvmError> simulate(
        StateOverlay& overlay, const SimulationContext& context, const AccountAddress& caller,
        const std::optional<AccountAddress>& to, tessaril::ByteView input, const Uint256& value,
        std::uint64_t gas_limit) const;

    /// The account as the interpreter would see it, the default (empty) info
    /// when it does not exist. Fails only with `Storage`.
    [[nodiscard]] static tessaril::Result<tessaril::evm::AccountInfo, EvmError> account_info(
        StateOverlay& overlay, const AccountAddress& address);
    /// Replaces the account's balance, nonce and code hash (its storage root
    /// stays) through a one-account change set flagged touched. Fails only
    /// with `Storage`.
    [[nodiscard]] static tessaril::Result<void, EvmError> put_account_info(StateOverlay& overlay,
                                                                           const AccountAddress& address,
                                                                           const tessaril::evm::AccountInfo& info);
    /// Adds `amount` to the balance (256-bit, wrapping); 0 writes nothing.
    /// Fails only with `Storage`.
    [[nodiscard]] static tessaril::Result<void, EvmError> credit(StateOverlay& overlay, const AccountAddress& address,
                                                                 const Uint256& amount);

    friend bool operator==(const Executor&, const Executor&) = default;
};

/// The wei the schedule mints between `parent_timestamp` and `timestamp`,
/// both taken relative to `GENESIS_TIMESTAMP` and floored at 0; 0 when the
/// parent's cumulative amount is the larger.
[[nodiscard]] Uint256 block_emission(std::uint64_t timestamp, std::uint64_t parent_timestamp) noexcept;

/// Credits `emission` split 70/20/rest: the first share to `beneficiary`, then
/// the second to `SERVICE_POOL`, then the rest to `ECOSYSTEM_FUND`; a zero
/// share writes nothing. Fails only with `Storage`.
[[nodiscard]] tessaril::Result<void, EvmError> credit_emission(StateOverlay& overlay, const AccountAddress& beneficiary,
                                                               const Uint256& emission);

/// The interpreter's precompiles for a block number: the Cancun set, plus
/// the ML-DSA entries from `pq_activation_height` on.
[[nodiscard]] tessaril::evm::PrecompileTable precompiles_for(const Executor& executor, std::uint64_t number);

}  // namespace tessaril_evm
