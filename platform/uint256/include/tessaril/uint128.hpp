#pragma once
// 128-bit unsigned helpers: fee amounts, gas prices and other values that the
// chain keeps in 128 bits and writes as bare decimal numbers.
//
// All functions are pure and thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaril {

using u128 = unsigned __int128;

/// Largest value of a u128 (2^128 - 1).
inline constexpr u128 U128_MAX = ~static_cast<u128>(0);

/// Plain decimal digits, no sign, no leading zeros ("0" for zero).
[[nodiscard]] std::string u128_to_decimal(u128 value);

/// Reads decimal digits only: no sign, prefix, underscore or whitespace, at
/// least one digit, leading zeros allowed. Any other character, an empty text
/// or a value above 2^128 - 1 gives nullopt. Callers that must refuse leading
/// zeros (JSON numbers) check that themselves.
[[nodiscard]] std::optional<u128> u128_from_decimal(std::string_view digits) noexcept;

/// The 16 big-endian bytes of `value`.
[[nodiscard]] constexpr std::array<std::uint8_t, 16> u128_to_be_bytes(u128 value) noexcept {
    std::array<std::uint8_t, 16> out{};
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
    return out;
}

/// Minimal big-endian length in bytes: 0 for zero, 16 for values >= 2^120.
[[nodiscard]] constexpr unsigned u128_byte_length(u128 value) noexcept {
    const auto hi = static_cast<std::uint64_t>(value >> 64);
    const auto lo = static_cast<std::uint64_t>(value);
    if (hi != 0) return 16 - static_cast<unsigned>(__builtin_clzll(hi)) / 8;
    if (lo != 0) return 8 - static_cast<unsigned>(__builtin_clzll(lo)) / 8;
    return 0;
}

}  // namespace tessaril
