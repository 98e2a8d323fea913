#pragma once
// Round: the round number within a height, or Nil (a height not started, a
// proposal without proof-of-lock round).
//
// Order and equality follow as_i64: Nil (-1) sorts before Some(0). Display
// is as_i64 ("-1", "3"); debug is "Nil" or "Some(3)"; JSON is "Nil" or
// {"Some":3}.

#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tessaril/json/reader.hpp"
#include "tessaril/json/writer.hpp"

namespace qor_rarodadezuva_core_types {

class Round {
public:
    /// Nil.
    constexpr Round() noexcept = default;
    [[nodiscard]] static constexpr Round nil() noexcept { return Round(); }
    [[nodiscard]] static constexpr Round some(std::uint32_t n) noexcept { return Round(n); }
    /// Negative numbers give Nil; 0 to 2^32 - 1 give Some. Callers pass only
    /// numbers that came from as_i64; anything larger saturates at 2^32 - 1.
    [[nodiscard]] static constexpr Round from_i64(std::int64_t v) noexcept {
        if (v < 0) return Round();
        if (v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
            return Round(std::numeric_limits<std::uint32_t>::max());
        return Round(static_cast<std::uint32_t>(v));
    }

    [[nodiscard]] constexpr bool is_defined() const noexcept { return m_defined; }
    [[nodiscard]] constexpr bool is_nil() const noexcept { return !m_defined; }
    /// The number of a defined round; 0 for Nil (check is_defined first).
    [[nodiscard]] constexpr std::uint32_t as_u32() const noexcept { return m_number; }
    [[nodiscard]] constexpr std::int64_t as_i64() const noexcept {
        return m_defined ? static_cast<std::int64_t>(m_number) : -1;
    }
    /// The next round: Nil + 1 is Some(0). Some(2^32 - 1) + 1 stays at
    /// 2^32 - 1 rather than wrapping back to round 0: that round is reached
    /// only if over a third of the power signs it, and wrapping would reopen
    /// round 0 of the same height.
    [[nodiscard]] constexpr Round increment() const noexcept {
        if (!m_defined) return Round(0);
        if (m_number == std::numeric_limits<std::uint32_t>::max()) return *this;
        return Round(m_number + 1);
    }

    friend constexpr bool operator==(Round a, Round b) noexcept { return a.as_i64() == b.as_i64(); }
    friend constexpr std::strong_ordering operator<=>(Round a, Round b) noexcept { return a.as_i64() <=> b.as_i64(); }

    /// "-1" for Nil, else the number.
    [[nodiscard]] std::string to_string() const { return std::to_string(as_i64()); }

private:
    constexpr explicit Round(std::uint32_t n) noexcept : m_number(n), m_defined(true) {}
    std::uint32_t m_number = 0;
    bool m_defined = false;
};

[[nodiscard]] std::string debug_string(Round r);

/// "Nil" or {"Some":n}.
void write_json(tessaril::json::Writer& w, Round r);
[[nodiscard]] std::string to_json(Round r);
/// Accepts "Nil", {"Nil":null} and {"Some":n} with n a u32; the string
/// "Some" is the wrong kind of value, any other name is an unknown variant.
[[nodiscard]] tessaril::json::Status read_json(tessaril::json::Reader& r, Round& out);
/// A whole text holding one round.
[[nodiscard]] tessaril::json::Result<Round> round_from_json(std::string_view text);

}  // namespace qor_rarodadezuva_core_types

template <>
struct fmt::formatter<qor_rarodadezuva_core_types::Round> : fmt::formatter<std::int64_t> {
    auto format(qor_rarodadezuva_core_types::Round r, fmt::format_context& ctx) const {
        return fmt::formatter<std::int64_t>::format(r.as_i64(), ctx);
    }
};
