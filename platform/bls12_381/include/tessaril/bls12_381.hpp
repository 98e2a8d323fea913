#pragma once
// BLS12-381: compressed point decoding with subgroup checks, the optimal ate
// pairing check, and KZG proof verification for the EVM point-evaluation
// precompile (address 0x0a) against the public ceremony's setup.
//
// Plain functions: no heap, no shared mutable state, safe on any number of
// threads (the few derived constants are built once, on first use).

#include <array>
#include <cstdint>
#include <string>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"

namespace tessaril::bls12_381 {

/// Why a KZG verification or a point-evaluation call was refused. A proof that
/// is well formed but wrong is not an error of verify_kzg_proof (it answers
/// false); the precompile turns it into ProofRejected.
enum class KzgError : std::uint8_t {
    InvalidInputLength,     ///< "invalid input length"
    VersionedHashMismatch,  ///< "versioned hash mismatch"
    InvalidCommitment,      ///< "invalid commitment encoding"
    InvalidProof,           ///< "invalid proof encoding"
    NonCanonicalScalar,     ///< "field element not below the BLS modulus"
    ProofRejected,          ///< "kzg proof does not verify"
};
[[nodiscard]] std::string message(KzgError e);

/// Elements in a blob, and the order r of the groups (the BLS modulus).
inline constexpr std::uint64_t FIELD_ELEMENTS_PER_BLOB = 4096;
/// r as a 32-byte big-endian word.
inline constexpr std::array<std::uint8_t, 32> BLS_MODULUS = {
    0x73, 0xed, 0xa7, 0x53, 0x29, 0x9d, 0x7d, 0x48, 0x33, 0x39, 0xd8, 0x08, 0x09, 0xa1, 0xd8, 0x05,
    0x53, 0xbd, 0xa4, 0x02, 0xff, 0xfe, 0x5b, 0xfe, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01};

/// [tau]G2 of the KZG ceremony, compressed (the second G2 point of the
/// published trusted setup, after the generator).
extern const std::array<std::uint8_t, 96> TRUSTED_SETUP_TAU_G2;

/// Whether `proof` shows that the polynomial committed to by `commitment`
/// takes the value y at z: e(C - [y]G1, G2) == e(proof, [tau]G2 - [z]G2).
/// The points are compressed G1 encodings (flag bits set as the ceremony
/// writes them, canonical x, on the curve, in the order-r subgroup); z and y
/// are 32-byte big-endian integers below the BLS modulus. Malformed input is
/// an error, never false.
[[nodiscard]] Result<bool, KzgError> verify_kzg_proof(ByteView commitment48, ByteView z32, ByteView y32,
                                                      ByteView proof48);

/// The point-evaluation precompile: input is versioned hash (32) | z (32) |
/// y (32) | commitment (48) | proof (48). The versioned hash must be 0x01
/// followed by sha256(commitment)[1..32]. Answers FIELD_ELEMENTS_PER_BLOB and
/// BLS_MODULUS as two 32-byte big-endian words.
[[nodiscard]] Result<std::array<std::uint8_t, 64>, KzgError> point_evaluation(ByteView input192);

}  // namespace tessaril::bls12_381
