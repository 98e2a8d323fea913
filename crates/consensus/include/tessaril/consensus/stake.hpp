#pragma once
// Stake records as validators: how a block's staking transactions change the
// records, what time and the consensus itself do to them afterwards
// (unbonding release, liveness jailing, double-sign slashing), and the two
// derivations that turn records into validators (the BFT snapshot and the
// legacy set).
//
// Every function here reads and writes through the state handle it is given;
// block building and validation pass their stage's handle, so nothing reaches
// the database until the stage is committed. Each is a consensus rule: the
// staking root in every header covers what they write.
//
// Thread safety: none of their own; the chain runs them under its production lock.

#include <cstdint>
#include <span>
#include <vector>

#include "tessaril/consensus/error.hpp"
#include "tessaril/consensus/validator.hpp"
#include "tessaril/evm/executor.hpp"
#include "tessaril/result.hpp"
#include "tessaril/storage/state.hpp"
#include "tessaril/types/block.hpp"
#include "tessaril/types/staking.hpp"

namespace tessaril_consensus::chain {

using tessaril::Uint256;
using tessaril_evm::StakingEvent;
using tessaril_evm::StakingEventKind;
using tessaril_storage::state::StateDb;
using tessaril_types::StakeInfo;
using tessaril_types::StakingParams;
using tessaril_types::ValidatorSnapshotEntry;

inline constexpr std::string_view LOG_TARGET = "tessaril_consensus::chain";

/// Least `staked` of a validator (equal counts): 1,000 × 10^18 wei.
inline const Uint256 MIN_VALIDATOR_STAKE = Uint256(1'000'000'000'000'000'000ULL) * Uint256(1000);
/// Wei of stake per unit of voting power: 10^18.
inline const Uint256 STAKE_PER_POWER = Uint256(1'000'000'000'000'000'000ULL);
/// Legacy missed proposer slots at which a validator is jailed.
inline constexpr std::uint64_t MISSED_BLOCKS_JAIL = 200;
/// FAIR-1: from this block number on the liveness parameters are fixed.
inline constexpr std::uint64_t FAIR1_HEIGHT = 1'100'000;
inline constexpr std::uint64_t FAIR1_LIVENESS_WINDOW = 1000;
inline constexpr std::uint64_t FAIR1_MIN_SIGNED_PCT = 10;
inline constexpr std::uint64_t FAIR1_MIN_ELIGIBLE_BLOCKS = 500;
inline constexpr std::uint64_t BPS_DENOMINATOR = 10'000;

/// Consensus rule for every slash: `amount` (plus `extra`, for the double-sign
/// base of staked + unbonding) times `bps`, computed in 512 bits, divided by
/// 10,000, saturating at 2^256 - 1. No product can wrap into a tiny amount;
/// wherever 256 bits are exact the result is the plain 256-bit formula.
[[nodiscard]] Uint256 slash_of(const Uint256& amount, const Uint256& extra, std::uint64_t bps) noexcept;

/// Adds `amount` to the account's balance (saturating), creating the account
/// when absent; 0 writes nothing.
[[nodiscard]] tessaril::Result<void, ConsensusError> credit(const StateDb& state,
                                                            const tessaril_types::AccountAddress& address,
                                                            const Uint256& amount);

/// The BFT validator snapshot: every record neither jailed nor tombstoned with
/// at least MIN_VALIDATOR_STAKE and a consensus key, power = staked / 10^18
/// (2^64 - 1 when larger), capped to the `max_validators` most powerful
/// (0: no cap; ties by key), returned in ascending key order.
[[nodiscard]] tessaril::Result<std::vector<ValidatorSnapshotEntry>, ConsensusError> staking_snapshot(
    const StateDb& state, std::uint64_t max_validators);

/// The legacy set: every record neither jailed nor tombstoned with at least
/// MIN_VALIDATOR_STAKE, weighted by its full `staked`.
[[nodiscard]] tessaril::Result<validator::ValidatorSet, ConsensusError> compute_validator_set(const StateDb& state);

/// Applies a block's staking events in order (Stake, Unbond, Unjail); events
/// the rules cannot use are skipped without error.
[[nodiscard]] tessaril::Result<void, ConsensusError> apply_staking_events(const StateDb& state,
                                                                          std::span<const StakingEvent> events,
                                                                          std::uint64_t timestamp,
                                                                          const StakingParams& params);

/// Releases matured unbonding (every block), then, for blocks with BFT data,
/// counts liveness against the snapshot of n - 1, judges the window at its
/// end, and slashes and tombstones on double-sign evidence.
[[nodiscard]] tessaril::Result<void, ConsensusError> apply_consensus_effects(const StateDb& state,
                                                                             const tessaril_types::block::Block& block,
                                                                             const StakingParams& params);

}  // namespace tessaril_consensus::chain
