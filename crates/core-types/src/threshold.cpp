/*
 * Works out the least weight that passes a voting-power fraction, adds voting powers and prints
 * the fraction types. Results that do not fit 64 bits stop at a check instead of wrapping.
 */
#include "tessaril/core_types/threshold.hpp"

#include "tessaril/check.hpp"

namespace qor_rarodadezuva_core_types {

std::uint64_t ThresholdParam::min_expected(std::uint64_t total) const {
    TESSARIL_CHECK_MSG(denominator != 0, "threshold denominator must not be zero");
    // The division rounds down and the final + 1 makes the result strict: two thirds of 9 gives 6,
    // so 7 is needed.
    const unsigned __int128 q = static_cast<unsigned __int128>(total) * numerator / denominator;
    // Strictly below the maximum, so that adding 1 cannot wrap.
    TESSARIL_CHECK_MSG(q < UINT64_MAX, "minimum expected voting power does not fit 64 bits");
    return static_cast<std::uint64_t>(q) + 1;
}

std::string debug_string(const ThresholdParam& t) {
    return DebugStruct("ThresholdParam")
        .field("numerator", std::to_string(t.numerator))
        .field("denominator", std::to_string(t.denominator))
        .finish();
}

std::string debug_string(const ThresholdParams& t) {
    return DebugStruct("ThresholdParams")
        .field("quorum", debug_string(t.quorum))
        .field("honest", debug_string(t.honest))
        .finish();
}

std::uint64_t add_voting_power(std::uint64_t a, std::uint64_t b) {
    std::uint64_t s = 0;
    TESSARIL_CHECK_MSG(!__builtin_add_overflow(a, b, &s), "overflow when adding voting powers");
    return s;
}

}  // namespace qor_rarodadezuva_core_types
