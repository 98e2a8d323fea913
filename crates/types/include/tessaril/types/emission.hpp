#pragma once
// The monetary schedule: how much has been minted after t seconds, and how
// a minted amount is divided. Both are consensus rules: every node must
// compute the same wei.

#include <array>
#include <cstdint>

#include "tessaril/uint256.hpp"

namespace tessaril_types::constants {

/// Length of one era of the schedule: 1461 days.
inline constexpr std::uint64_t EMISSION_ERA_SECS = 126'230'400;
/// Number of eras; nothing is minted after the last.
inline constexpr std::uint64_t EMISSION_ERAS = 64;
/// Amount minted in the first era: 40,000,000 × 10^18 wei. Era k mints this
/// shifted right by k.
inline constexpr unsigned __int128 FIRST_ERA_EMISSION_WEI =
    static_cast<unsigned __int128>(40'000'000) * 1'000'000'000'000'000'000ull;

/// Total wei minted `seconds` after the start of the schedule: whole eras
/// in full, the current era pro rata (rounded down). Non-decreasing; from
/// 64 eras on it stays at 79,999,999,999,999,999,995,663,181.
[[nodiscard]] tessaril::Uint256 cumulative_emission_wei(std::uint64_t seconds) noexcept;

/// Divides an amount 70/20/10 in 256-bit arithmetic: first = amount × 70 /
/// 100, second = amount × 20 / 100 (products wrap modulo 2^256), third =
/// the rest, so the three shares always add up to the amount.
[[nodiscard]] std::array<tessaril::Uint256, 3> split_emission(const tessaril::Uint256& amount) noexcept;

}  // namespace tessaril_types::constants
