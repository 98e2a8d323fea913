#pragma once
// Scalars modulo the group order L = 2^252 + 27742317777372353535851937790883648493.

#include <array>
#include <cstdint>

namespace tessaril::ed25519::detail {

/// Little-endian 64-bit limbs of a number below 2^256.
using Scalar = std::array<std::uint64_t, 4>;

Scalar scalar_from_bytes(const std::uint8_t* s32) noexcept;
std::array<std::uint8_t, 32> scalar_to_bytes(const Scalar& s) noexcept;
/// True when the 32-byte little-endian number is below L.
bool scalar_is_canonical(const std::uint8_t* s32) noexcept;
/// A 64-byte little-endian number (a SHA-512 digest) modulo L.
Scalar scalar_reduce_wide(const std::uint8_t* s64) noexcept;

/// Width-w non-adjacent form: digits[i] is 0 or odd with |digits[i]| < 2^(w-1),
/// sum digits[i] 2^i equals the scalar, and nonzero digits are at least w
/// apart. The scalar must be below 2^255.
void scalar_wnaf(const Scalar& s, int w, std::int8_t digits[256]) noexcept;

}  // namespace tessaril::ed25519::detail
