#include "tessaril/types/emission.hpp"

namespace tessaril_types::constants {

using tessaril::Uint256;

Uint256 cumulative_emission_wei(std::uint64_t seconds) noexcept {
    const std::uint64_t era = seconds / EMISSION_ERA_SECS;
    const std::uint64_t whole = era < EMISSION_ERAS ? era : EMISSION_ERAS;
    unsigned __int128 sum = 0;  // at most 2 × FIRST_ERA_EMISSION_WEI: fits easily
    for (std::uint64_t k = 0; k < whole; ++k) sum += FIRST_ERA_EMISSION_WEI >> k;
    if (era >= EMISSION_ERAS) return Uint256::from_u128(sum);
    // (t mod P) < 2^27 and the era amount < 2^86, so the product fits in 128 bits.
    const unsigned __int128 into_era = seconds % EMISSION_ERA_SECS;
    const unsigned __int128 partial = into_era * (FIRST_ERA_EMISSION_WEI >> era) / EMISSION_ERA_SECS;
    return Uint256::from_u128(sum + partial);
}

std::array<Uint256, 3> split_emission(const Uint256& amount) noexcept {
    const Uint256 first = amount * Uint256(70) / Uint256(100);
    const Uint256 second = amount * Uint256(20) / Uint256(100);
    return {first, second, amount - first - second};
}

}  // namespace tessaril_types::constants
