#pragma once
// The BLAKE2b compression function F with a caller-chosen number of rounds,
// and the 213-byte input format of the EVM precompile at address 0x09.
//
// Plain functions over caller-owned buffers: no heap, no state, safe on any
// number of threads.

#include <array>
#include <cstdint>
#include <string>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"

namespace tessaril::blake2f {

/// Length of the precompile input: rounds (4, big-endian), h (64), m (128),
/// t (16), final flag (1).
inline constexpr std::size_t INPUT_SIZE = 213;

enum class Blake2fError : std::uint8_t {
    InvalidInputLength,  ///< "invalid input length"
    InvalidFinalFlag,    ///< "invalid final flag"
};
[[nodiscard]] std::string message(Blake2fError e);

/// BLAKE2b F: mixes message block `m` with offset counter `t` into state `h`
/// in place, running `rounds` rounds (12 is BLAKE2b itself; the message
/// schedule repeats every 10 rounds). `final` marks the last block. Time is
/// linear in `rounds`, so callers that take it from outside must charge for it.
void compress(std::uint32_t rounds, std::uint64_t h[8], const std::uint64_t m[16],
              const std::uint64_t t[2], bool final) noexcept;

/// The precompile: parses exactly INPUT_SIZE bytes (final flag 0 or 1), runs
/// F and returns the new state as 8 little-endian words.
[[nodiscard]] Result<std::array<std::uint8_t, 64>, Blake2fError> precompile(ByteView input);

/// The round count of a precompile input (its first 4 bytes, big-endian), so
/// the call can be priced before it runs. Shorter input: InvalidInputLength.
[[nodiscard]] Result<std::uint32_t, Blake2fError> rounds_of(ByteView input);

}  // namespace tessaril::blake2f
