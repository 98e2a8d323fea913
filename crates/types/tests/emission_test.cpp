/*
 * Pins the emission schedule to exact wei totals and the split to exact shares. The large totals
 * do not fit 64 bits, so they are written as decimal text and compared for equality, and a
 * rounding change of a single wei fails. A second pass walks the era boundaries and checks order
 * alone, without stored totals.
 */
#include "tessaril/types/emission.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tessaril_types::constants {
namespace {

using tessaril::Uint256;

// Dereferences the parse result unchecked, so pass only valid decimal literals that fit in 256
// bits.
Uint256 dec(const char* s) { return *Uint256::from_decimal(s); }

TEST(Emission, CumulativeScheduleKnownValues) {
    constexpr std::uint64_t P = EMISSION_ERA_SECS;
    const struct {
        const char* name;
        std::uint64_t t;
        const char* wei;
    } cases[] = {
        {"start", 0, "0"},
        {"one second", 1, "316880878140289502"},
        {"half the first era", 63'115'200, "20000000000000000000000000"},
        {"first era complete", P, "40000000000000000000000000"},
        {"second era complete", 2 * P, "60000000000000000000000000"},
        {"one second before the end", 64 * P - 1, "79999999999999999995663180"},
        {"end of the schedule", 64 * P, "79999999999999999995663181"},
        {"far past the end", std::numeric_limits<std::uint64_t>::max(), "79999999999999999995663181"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cumulative_emission_wei(c.t), dec(c.wei));
    }
}

TEST(Emission, CumulativeScheduleNeverDecreases) {
    // Era boundaries are where a rounding slip would show as a step back.
    Uint256 previous;
    for (std::uint64_t era = 0; era <= EMISSION_ERAS; ++era) {
        // For era 0 nothing is subtracted, because an unsigned 0 - 1 would wrap to 2^64 - 1 and
        // sample the end of the schedule first.
        for (std::uint64_t t : {era * EMISSION_ERA_SECS - (era ? 1 : 0), era * EMISSION_ERA_SECS,
                                era * EMISSION_ERA_SECS + 1}) {
            const Uint256 now = cumulative_emission_wei(t);
            EXPECT_GE(now, previous) << "t = " << t;
            previous = now;
        }
    }
}

// The first two shares round down: 70% of 7 is 4.9, giving 4, and 20% is 1.4, giving 1; the third
// takes what is left, 7 - 4 - 1 = 2.
TEST(Emission, SplitKeepsTheRemainderInTheThirdShare) {
    const struct {
        const char* name;
        Uint256 amount, first, second, third;
    } cases[] = {
        {"seven", 7, 4, 1, 2},
        {"ninety-nine", 99, 69, 19, 11},
        {"one ether", dec("1000000000000000000"), dec("700000000000000000"), dec("200000000000000000"),
         dec("100000000000000000")},
        {"zero", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shares = split_emission(c.amount);
        EXPECT_EQ(shares[0], c.first);
        EXPECT_EQ(shares[1], c.second);
        EXPECT_EQ(shares[2], c.third);
    }
    // Near 2^256 the products wrap; the shares still add up to the amount.
    const Uint256 huge = Uint256::max();
    const auto shares = split_emission(huge);
    EXPECT_EQ(shares[0] + shares[1] + shares[2], huge);
}

}  // namespace
}  // namespace tessaril_types::constants
