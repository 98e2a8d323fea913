#pragma once
// The legacy proof-of-stake validator set and its stake-weighted proposer
// lottery. The lottery is consensus-relevant: producers ask it whether they
// may build, validators check a received block's beneficiary against it and
// commit counts missed slots with it, so every node must draw the same
// proposer from the same set, parent hash, height and round.
//
//   seed   := keccak256(parent_hash (32) ‖ height (8, BE) ‖ round (8, BE))
//   target := seed (read big-endian) mod total_stake
//   winner := first address, in ascending byte order, whose running stake sum > target
//
// A plain value with no lock; the chain keeps it behind a reader-writer lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "tessaril/types/value.hpp"
#include "tessaril/uint256.hpp"

namespace tessaril_consensus::validator {

using tessaril::Uint256;
using tessaril_types::AccountAddress;
using tessaril_types::Bytes32;

inline constexpr std::string_view LOG_TARGET = "tessaril_consensus::validator";

/// One entry of the genesis `validators` list: a staker and its stake in wei.
struct Validator {
    AccountAddress address;
    Uint256 stake;
    friend bool operator==(const Validator&, const Validator&) = default;
};

/// Staker address to stake, ordered by the address bytes.
class ValidatorSet {
public:
    /// Inserts, or replaces the stake of an address already present (never sums).
    void add(const AccountAddress& address, const Uint256& stake);
    /// The sum of all stakes in address order, wrapping modulo 2^256: the lottery
    /// draws its target below this value, so the wrap is part of the rule.
    [[nodiscard]] Uint256 total_stake() const noexcept;
    /// The proposer of (height, parent, round); none for an empty set. With a
    /// zero total the address at (height + round) mod n (64-bit wrapping sum).
    /// When a wrapped total leaves the walk without a winner, the last address.
    [[nodiscard]] std::optional<AccountAddress> proposer_for(std::uint64_t height, const Bytes32& parent_hash,
                                                             std::uint64_t round) const;

    [[nodiscard]] bool empty() const noexcept { return m_stakes.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return m_stakes.size(); }
    [[nodiscard]] const std::map<AccountAddress, Uint256>& stakes() const noexcept { return m_stakes; }

    friend bool operator==(const ValidatorSet&, const ValidatorSet&) = default;

private:
    std::map<AccountAddress, Uint256> m_stakes;
};

/// The lottery's seed: Keccak-256 of the 48-byte input, read big-endian.
[[nodiscard]] Uint256 lottery_seed(std::uint64_t height, const Bytes32& parent_hash, std::uint64_t round) noexcept;

}  // namespace tessaril_consensus::validator
