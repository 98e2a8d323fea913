#pragma once
// Proof-of-stake bookkeeping kept in the world state: one stake record per
// staker, the tunable staking parameters, and the entries of a stored
// validator snapshot.
//
// The compact JSON text of a StakeInfo is consensus data: the staking root
// in every header is a trie over exactly these bytes, so the writer's member
// order and omission rules must never change.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/types/value.hpp"

namespace tessaril_types::staking {

/// The stake record of one staker address.
struct StakeInfo {
    Uint256 staked;
    bool jailed = false;
    Uint256 unbonding_amount;
    std::uint64_t unbonding_at = 0;
    std::uint64_t missed_blocks = 0;
    std::optional<ByteArray32> consensus_pubkey;
    bool tombstoned = false;
    std::uint64_t jailed_until = 0;
    std::uint64_t window_eligible = 0;
    std::uint64_t window_signed = 0;

    /// Every field zero, false or absent: such a record is removed rather
    /// than stored.
    [[nodiscard]] bool is_empty() const noexcept;
    /// The compact JSON bytes: the `staking` column value and, byte for
    /// byte, the staking-trie leaf. "tombstoned" is written only when true,
    /// "jailed_until", "window_eligible" and "window_signed" only when not 0.
    [[nodiscard]] std::string serialize() const;
    /// Reads one whole JSON text. "staked", "jailed", "unbonding_amount" and
    /// "unbonding_at" are required; the others default when missing.
    [[nodiscard]] static json::Result<StakeInfo> deserialize(std::string_view text);

    friend bool operator==(const StakeInfo&, const StakeInfo&) = default;
};

/// The staking, liveness and slashing parameters; each field carries its default.
struct StakingParams {
    std::uint64_t liveness_window = 10000;        ///< blocks in a liveness window
    std::uint64_t min_signed_pct = 5;             ///< least share of eligible blocks signed, percent
    std::uint64_t min_eligible_blocks = 5000;     ///< eligible blocks before the share is judged
    std::uint64_t downtime_slash_bps = 10;        ///< downtime slash, basis points
    std::uint64_t double_sign_slash_bps = 500;    ///< double-sign slash, basis points
    std::uint64_t min_jail_secs = 600;            ///< least jail time, seconds
    std::uint64_t unbonding_secs = 1209600;       ///< unbonding period, seconds (14 days)
    std::uint64_t max_evidence_age = 100000;      ///< oldest double-sign evidence accepted, blocks
    std::uint64_t max_validators = 20;            ///< most validators in a set

    /// Reads one whole JSON text; every missing member takes its default.
    [[nodiscard]] static json::Result<StakingParams> deserialize(std::string_view text);
    /// All nine members in declaration order, as bare integers.
    [[nodiscard]] std::string serialize() const;

    friend bool operator==(const StakingParams&, const StakingParams&) = default;
};

/// One validator of a stored validator snapshot.
struct ValidatorSnapshotEntry {
    ByteArray32 pubkey;
    std::uint64_t power = 0;
    AccountAddress staker;  ///< all zero when the stored text has none

    friend bool operator==(const ValidatorSnapshotEntry&, const ValidatorSnapshotEntry&) = default;
};

[[nodiscard]] json::Status read_value(json::Reader& r, StakeInfo& out);
[[nodiscard]] json::Status read_value(json::Reader& r, StakingParams& out);
[[nodiscard]] json::Status read_value(json::Reader& r, ValidatorSnapshotEntry& out);
void write_value(json::Writer& w, const StakeInfo& v);
void write_value(json::Writer& w, const StakingParams& v);
void write_value(json::Writer& w, const ValidatorSnapshotEntry& v);

/// A validator snapshot: a compact JSON array of entries in list order
/// ("[]" when empty).
[[nodiscard]] std::string serialize_snapshot(const std::vector<ValidatorSnapshotEntry>& entries);
[[nodiscard]] json::Result<std::vector<ValidatorSnapshotEntry>> deserialize_snapshot(std::string_view text);

/// The genesis `stakes` map: an object from staker address to StakeInfo,
/// ordered by address; for an address given twice the later value wins.
using StakesMap = std::map<AccountAddress, StakeInfo>;
[[nodiscard]] json::Status read_value(json::Reader& r, StakesMap& out);

}  // namespace tessaril_types::staking

namespace tessaril_types {
using staking::StakeInfo;
using staking::StakingParams;
using staking::ValidatorSnapshotEntry;
}  // namespace tessaril_types
