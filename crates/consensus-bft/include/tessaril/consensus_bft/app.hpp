#pragma once
// Building validator sets from lists and stored snapshots, and the clock the
// application stamps its own blocks with.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessaril/consensus_bft/report.hpp"
#include "tessaril/consensus_bft/validator_set.hpp"
#include "tessaril/result.hpp"
#include "tessaril/types/staking.hpp"

namespace tessaril_bft::app {

/// "total voting power overflow": stored snapshots can hold powers whose sum
/// passes 2^64 - 1, so this is an error for the caller, not an abort.
inline constexpr const char* TOTAL_POWER_OVERFLOW = "total voting power overflow";

/// Sorts stably by power descending, then address ascending. An empty list
/// is a broken invariant (no caller passes one).
[[nodiscard]] tessaril::Result<validator_set::ValidatorSet, Report> ordered_vset(
    std::vector<validator_set::Validator> validators);

/// Entries whose key is not a curve point or whose power is 0 are dropped;
/// none when nothing is left.
[[nodiscard]] tessaril::Result<std::optional<validator_set::ValidatorSet>, Report> vset_from_snapshot(
    std::span<const tessaril_types::ValidatorSnapshotEntry> entries);

/// Whole seconds since 1970-01-01 00:00 UTC; 0 when the clock reads earlier.
[[nodiscard]] std::uint64_t unix_now();

}  // namespace tessaril_bft::app
