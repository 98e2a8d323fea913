#pragma once
// Result builders and pricing shared by the precompile bodies.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "tessaril/precompiles.hpp"

namespace tessaril::precompiles::detail {

inline PrecompileResult out_of_gas(std::uint64_t gas_limit) {
    return {PrecompileResult::Status::OutOfGas, gas_limit, {}};
}

inline PrecompileResult failure(std::uint64_t gas_limit) {
    return {PrecompileResult::Status::Failure, gas_limit, {}};
}

inline PrecompileResult success(std::uint64_t gas, Bytes output) {
    return {PrecompileResult::Status::Success, gas, std::move(output)};
}

/// base + per_word * ceil(size / 32), saturating at the largest u64 so an
/// absurd size is simply unaffordable.
constexpr std::uint64_t word_price(std::size_t size, std::uint64_t base, std::uint64_t per_word) noexcept {
    const std::uint64_t words = size / 32 + (size % 32 != 0 ? 1 : 0);
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    if (per_word != 0 && words > (MAX - base) / per_word) return MAX;
    return base + per_word * words;
}

}  // namespace tessaril::precompiles::detail
