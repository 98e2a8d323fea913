#pragma once
// The ML-DSA signature-verification precompiles (FIPS 204, pure form, empty
// context), installed from PQ-1 on:
//
//   address               entry             set        key   sig   H     base gas
//   0x…00000d01, 0x…13    mldsa65_verify    ML-DSA-65  1952  3309  5261  9000
//   0x…12                 eip8355_mldsa44   ML-DSA-44  1312  2420  3732  6500
//   0x…14                 eip8355_mldsa87   ML-DSA-87  2592  4627  7219  13500
//
// input  := public key || signature || message (the rest, may be empty)
// gas    := base + 6 * ceil((L - H) / 32) for L >= H, else base
// output := 31 zero bytes, then 1 for a valid signature and 0 otherwise
//
// Only a gas limit below the price is an error (OutOfGas, all gas lost). A
// short input, an undecodable key, a malformed or wrong signature answer the
// zero word at the full price.
//
// Thread safety: pure functions.

#include <cstdint>
#include <span>

#include "tessaril/bytes.hpp"
#include "tessaril/evm_engine/precompile.hpp"
#include "tessaril/mldsa.hpp"
#include "tessaril/precompiles.hpp"

namespace tessaril_evm::pq {

using tessaril::precompiles::Entry;
using tessaril::precompiles::PrecompileResult;

/// Base gas of a parameter set: 6500, 9000, 13500.
[[nodiscard]] std::uint64_t base_gas(tessaril::mldsa::ParamSet set) noexcept;
/// The price of an input of `input_length` bytes (see the file comment).
[[nodiscard]] std::uint64_t gas(tessaril::mldsa::ParamSet set, std::size_t input_length) noexcept;

/// ML-DSA-65, installed at both of its addresses.
[[nodiscard]] PrecompileResult mldsa65_verify(tessaril::ByteView input, std::uint64_t gas_limit);
[[nodiscard]] PrecompileResult eip8355_mldsa44(tessaril::ByteView input, std::uint64_t gas_limit);
[[nodiscard]] PrecompileResult eip8355_mldsa87(tessaril::ByteView input, std::uint64_t gas_limit);

/// The four entries, in the order of the file comment's table.
[[nodiscard]] std::span<const Entry> entries() noexcept;

/// Installs the four entries in `table`, each replacing whatever the table
/// held at its address. (`register` is a keyword, hence the underscore.)
void register_(tessaril::evm::PrecompileTable& table);

}  // namespace tessaril_evm::pq
