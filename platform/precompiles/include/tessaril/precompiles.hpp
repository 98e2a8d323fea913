#pragma once
// The standard precompiled contracts of the Cancun rules, at addresses 0x01
// to 0x0a, as plain functions the EVM engine installs in its precompile table:
//
//   0x01 ECRECOVER   0x02 SHA256      0x03 RIPEMD160   0x04 IDENTITY
//   0x05 MODEXP      0x06 BN254 add   0x07 BN254 mul   0x08 BN254 pairing
//   0x09 BLAKE2F     0x0a point evaluation (KZG)
//
// Each function takes the call's input bytes and the gas the caller hands
// over, prices the call before doing any work, and never reads, allocates or
// computes more than the price it charged pays for. Input from a contract is
// untrusted: every byte pattern and every gas limit gives a result, never a
// crash.
//
// Thread safety: every function may run on any number of threads at once;
// none keeps mutable state.

#include <array>
#include <cstdint>
#include <span>

#include "tessaril/bytes.hpp"

namespace tessaril::precompiles {

/// What a precompile call did.
///
/// - Success: `gas_used` is the price of the call (never above the gas
///   limit) and `output` its return data, which may be empty (ECRECOVER with
///   an unrecoverable signature, MODEXP with a zero-length modulus).
/// - OutOfGas: the gas limit was below the price; `gas_used` equals the gas
///   limit and `output` is empty. The engine reports `OutOfGas(Precompile)`.
/// - Failure: the input is invalid for the precompile (a BN254 point off the
///   curve, a BLAKE2F input of the wrong length, a KZG proof that does not
///   verify). The caller loses all the gas it gave, as for OutOfGas:
///   `gas_used` equals the gas limit and `output` is empty.
struct PrecompileResult {
    enum class Status : std::uint8_t { Success, OutOfGas, Failure };
    Status status = Status::Success;
    std::uint64_t gas_used = 0;
    tessaril::Bytes output;

    friend bool operator==(const PrecompileResult&, const PrecompileResult&) = default;
};

/// A precompile body: (input bytes, gas limit) -> result.
using PrecompileFn = PrecompileResult (*)(tessaril::ByteView input, std::uint64_t gas_limit);

/// One installed precompile.
struct Entry {
    std::array<std::uint8_t, 20> address;  ///< 19 zero bytes, then the number
    PrecompileFn run;
};

/// The ten standard precompiles of the Cancun rules, 0x01 to 0x0a in address
/// order. The table is a constant: the span stays valid for the whole program.
[[nodiscard]] std::span<const Entry> cancun() noexcept;

/// 0x01. Input read as 128 bytes (hash, v, r, s; shorter input padded with
/// zeros, bytes past 128 ignored). Price 3000. v must be the 32-byte word 27
/// or 28 and r, s must lie in 1..n-1; s above n/2 is accepted. Answers the
/// signer's address left-padded to 32 bytes, or empty output (still Success,
/// still 3000 gas) when the signature is malformed or no key recovers.
[[nodiscard]] PrecompileResult ecrecover(ByteView input, std::uint64_t gas_limit);

/// 0x02. SHA-256 of the input; price 60 + 12 per 32-byte word (rounded up).
[[nodiscard]] PrecompileResult sha256(ByteView input, std::uint64_t gas_limit);

/// 0x03. RIPEMD-160 of the input, left-padded to 32 bytes; price 600 + 120
/// per word.
[[nodiscard]] PrecompileResult ripemd160(ByteView input, std::uint64_t gas_limit);

/// 0x04. The input itself; price 15 + 3 per word.
[[nodiscard]] PrecompileResult identity(ByteView input, std::uint64_t gas_limit);

/// 0x05. base^exp mod m over big-endian integers of declared byte lengths
/// (three 32-byte lengths, then the three values; missing bytes are zeros,
/// extra bytes ignored). Priced from the lengths and the first 32 exponent
/// bytes alone: max(200, ceil(max(base_len, mod_len) / 8)^2 * max(adjusted
/// exponent length, 1) / 3). The answer has exactly mod_len bytes (all zero
/// for a zero modulus). A declared length no gas limit can pay for is
/// OutOfGas before any value is read.
[[nodiscard]] PrecompileResult modexp(ByteView input, std::uint64_t gas_limit);

/// 0x06. alt_bn128 point addition; price 150. Invalid points: Failure.
[[nodiscard]] PrecompileResult bn254_add(ByteView input, std::uint64_t gas_limit);

/// 0x07. alt_bn128 scalar multiplication; price 6000. Invalid point: Failure.
[[nodiscard]] PrecompileResult bn254_mul(ByteView input, std::uint64_t gas_limit);

/// 0x08. alt_bn128 pairing check over k 192-byte pairs; price 45000 + 34000 k
/// (k = input length / 192, rounded down, so a ragged input is priced first
/// and then refused with Failure). Answers the 32-byte word 1 or 0.
[[nodiscard]] PrecompileResult bn254_pairing(ByteView input, std::uint64_t gas_limit);

/// 0x09. BLAKE2b compression F; the input must be exactly 213 bytes with a
/// final flag of 0 or 1 (else Failure); price 1 per round.
[[nodiscard]] PrecompileResult blake2f(ByteView input, std::uint64_t gas_limit);

/// 0x0a. KZG point evaluation; price 50000. The input must be exactly 192
/// bytes and the proof must verify (else Failure). Answers the number of
/// field elements per blob and the BLS modulus as two 32-byte words.
[[nodiscard]] PrecompileResult point_evaluation(ByteView input, std::uint64_t gas_limit);

}  // namespace tessaril::precompiles
