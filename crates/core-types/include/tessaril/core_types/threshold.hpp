#pragma once
// Voting-power fractions. A weight meets a fraction n/d of the total when
// weight x d > total x n, strictly: exactly two thirds is no quorum.
//
// The products are formed in 128 bits, where nothing overflows; wherever the
// 64-bit products are exact the answers are the same.

#include <cstdint>
#include <string>

#include "tessaril/core_types/debug.hpp"

namespace qor_rarodadezuva_core_types {

struct ThresholdParam {
    std::uint64_t numerator = 0;
    std::uint64_t denominator = 1;

    [[nodiscard]] static constexpr ThresholdParam two_thirds() noexcept { return {2, 3}; }
    [[nodiscard]] static constexpr ThresholdParam one_third() noexcept { return {1, 3}; }

    [[nodiscard]] constexpr bool is_met(std::uint64_t weight, std::uint64_t total) const noexcept {
        return static_cast<unsigned __int128>(weight) * denominator >
               static_cast<unsigned __int128>(total) * numerator;
    }
    /// The least weight that meets the fraction: floor(total x n / d) + 1.
    /// Stops on a zero denominator or a result above 2^64 - 1.
    [[nodiscard]] std::uint64_t min_expected(std::uint64_t total) const;

    friend constexpr bool operator==(const ThresholdParam&, const ThresholdParam&) = default;
};

/// quorum decides polkas, commits and precommit round certificates; honest
/// decides skip round certificates and round skips.
struct ThresholdParams {
    ThresholdParam quorum = ThresholdParam::two_thirds();
    ThresholdParam honest = ThresholdParam::one_third();
    friend constexpr bool operator==(const ThresholdParams&, const ThresholdParams&) = default;
};

[[nodiscard]] std::string debug_string(const ThresholdParam& t);
[[nodiscard]] std::string debug_string(const ThresholdParams& t);

/// a + b for voting powers; stops on overflow. Every tally is at most the
/// set's total, which the set guards, so the stop is unreachable.
[[nodiscard]] std::uint64_t add_voting_power(std::uint64_t a, std::uint64_t b);

}  // namespace qor_rarodadezuva_core_types
