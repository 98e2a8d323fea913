#pragma once
// The alt_bn128 (BN254) curve operations behind the EVM precompiles at
// 0x06 (point addition), 0x07 (scalar multiplication) and 0x08 (pairing
// check), with their input rules: field elements are 32-byte big-endian
// integers that must be below the field modulus, the point at infinity is
// written as all zeros, every other point must lie on its curve, and points of
// the twist must lie in the order-r subgroup. Gas is the caller's business.
//
// Plain functions: no heap, no shared state, safe on any number of threads.

#include <array>
#include <cstdint>
#include <string>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"

namespace tessaril::bn254 {

enum class Bn254Error : std::uint8_t {
    InvalidInputLength,   ///< "invalid input length" (pairing input not a multiple of 192 bytes)
    InvalidFieldElement,  ///< "invalid field element" (a coordinate not below the modulus)
    PointNotOnCurve,      ///< "point not on curve"
    PointNotInSubgroup,   ///< "point not in subgroup"
};
[[nodiscard]] std::string message(Bn254Error e);

/// Point addition: the input is read as 128 bytes (x1, y1, x2, y2), shorter
/// input padded with zeros and bytes past 128 ignored; the sum comes back as
/// (x, y), with the point at infinity as 64 zero bytes.
[[nodiscard]] Result<std::array<std::uint8_t, 64>, Bn254Error> ec_add(ByteView input);

/// Scalar multiplication: the input is read as 96 bytes (x, y, k) the same
/// way; k is any 256-bit big-endian integer.
[[nodiscard]] Result<std::array<std::uint8_t, 64>, Bn254Error> ec_mul(ByteView input);

/// Pairing product check: the input is k 192-byte pairs (G1 point of 64
/// bytes, then a G2 point of 128 bytes written x.imaginary, x.real,
/// y.imaginary, y.real); answers whether the product of the k pairings is 1.
/// Empty input answers true. Every point is validated, also in pairs whose
/// other point is at infinity.
[[nodiscard]] Result<bool, Bn254Error> pairing_check(ByteView input);

}  // namespace tessaril::bn254
