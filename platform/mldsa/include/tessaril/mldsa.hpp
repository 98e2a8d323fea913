#pragma once
// ML-DSA (the module-lattice signature standard of FIPS 204) signature
// verification for the three parameter sets, in the pure form with a
// context string.
//
// On x86-64 CPUs with AVX2 the arithmetic and the matrix sampling run eight
// coefficients and four SHAKE128 sponges at a time; the CPU is asked once per
// process, and both paths give the same verdict on every input.
//
// Thread safety: verify is a pure function; any number of threads may call
// it at once. It allocates nothing and keeps all state on the stack (about
// 20 KiB for ML-DSA-87).

#include <cstddef>
#include <cstdint>

#include "tessaril/bytes.hpp"

namespace tessaril::mldsa {

enum class ParamSet : std::uint8_t { MlDsa44, MlDsa65, MlDsa87 };

/// Encoded public key sizes: 1312, 1952 and 2592 bytes.
[[nodiscard]] constexpr std::size_t public_key_size(ParamSet set) noexcept {
    switch (set) {
    case ParamSet::MlDsa44: return 1312;
    case ParamSet::MlDsa65: return 1952;
    case ParamSet::MlDsa87: return 2592;
    }
    return 0;
}

/// Encoded signature sizes: 2420, 3309 and 4627 bytes.
[[nodiscard]] constexpr std::size_t signature_size(ParamSet set) noexcept {
    switch (set) {
    case ParamSet::MlDsa44: return 2420;
    case ParamSet::MlDsa65: return 3309;
    case ParamSet::MlDsa87: return 4627;
    }
    return 0;
}

/// The longest context string: its length travels in one byte.
inline constexpr std::size_t MAX_CONTEXT_SIZE = 255;

/// Verifies `signature` over `message` with `context` (empty for none) under
/// `public_key`. Every refusal is a plain false, with no reason given: a
/// public key or signature of the wrong length for the set, a context
/// longer than 255 bytes, a malformed hint section (cumulative hint counts
/// that decrease or exceed the set's hint limit, indices not strictly
/// increasing within a row, or non-zero padding after the last hint), a
/// response coefficient at or above the bound gamma1 - beta, and a
/// commitment hash that does not match.
[[nodiscard]] bool verify(ParamSet set, ByteView public_key, ByteView message, ByteView context,
                          ByteView signature) noexcept;

}  // namespace tessaril::mldsa
