#pragma once
// Duration: whole seconds (u64) and nanoseconds below one second (u32),
// carried exactly. Products and sums that do not fit stop the process: they
// need per-round deltas of more than 2^32 seconds, which no schedule holds.

#include <compare>
#include <cstdint>
#include <string>

namespace qor_rarodadezuva_core_types {

struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  ///< always below 1,000,000,000

    static constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000;

    [[nodiscard]] static constexpr Duration from_secs(std::uint64_t s) noexcept { return {s, 0}; }
    [[nodiscard]] static constexpr Duration from_millis(std::uint64_t ms) noexcept {
        return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
    }
    [[nodiscard]] static constexpr Duration from_nanos(std::uint64_t ns) noexcept {
        return {ns / NANOS_PER_SEC, static_cast<std::uint32_t>(ns % NANOS_PER_SEC)};
    }

    /// Stops with "overflow when multiplying duration by scalar".
    [[nodiscard]] Duration mul(std::uint32_t factor) const;
    /// Stops with "overflow when adding durations".
    [[nodiscard]] Duration add(Duration other) const;

    friend constexpr bool operator==(const Duration&, const Duration&) = default;
    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

/// "2s", "1.5s", "500ms", "1.5µs", "0ns": seconds from one second up, else
/// the largest of ms, µs and ns whose whole part is non-zero, trailing zeros
/// of the fraction dropped.
[[nodiscard]] std::string debug_string(const Duration& d);

}  // namespace qor_rarodadezuva_core_types
