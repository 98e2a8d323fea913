/*
 * Gives a peer's type flags a debug text and turns floating-point scores into integers for gauges
 * and printed rows.
 */
#include "tessaril/network/peer_type.hpp"

#include <cmath>
#include <limits>

namespace qor_rarodadezuva_network {

std::string PeerType::debug() const {
    return std::string("PeerType { is_persistent: ") + (is_persistent ? "true" : "false") +
           ", is_validator: " + (is_validator ? "true" : "false") + " }";
}

std::int64_t score_to_i64(double score) noexcept {
    // The range tests must come before the cast, which is undefined for NaN and out-of-range
    // values. A score of 4.9 gives 4, and positive infinity gives the maximum.
    if (std::isnan(score)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    constexpr double LIMIT = 9223372036854775808.0;
    if (score >= LIMIT) return std::numeric_limits<std::int64_t>::max();
    if (score <= -LIMIT) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(score);  // truncates toward zero
}

}  // namespace qor_rarodadezuva_network
