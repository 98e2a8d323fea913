// MODEXP: base^exp mod m over integers of caller-declared byte lengths.
//
// input := base_len (32) | exp_len (32) | mod_len (32) | base | exp | mod
//
// Every length is a 256-bit big-endian word, so a declared length can be far
// beyond any memory. The call is priced from the three lengths and the first
// 32 exponent bytes alone, and nothing is imported or allocated until that
// price is paid. Afterwards the answer takes mod_len bytes, which the price
// (quadratic in max(base_len, mod_len)) has paid for, and the integers are
// built only from bytes the input holds.

#include <gmp.h>

#include <algorithm>
#include <array>
#include <limits>

#include "common.hpp"
#include "tessaril/precompiles.hpp"

namespace tessaril::precompiles {

using detail::out_of_gas;
using detail::success;

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t MIN_GAS = 200;

class Mpz {
public:
    Mpz() noexcept { mpz_init(m_value); }
    ~Mpz() { mpz_clear(m_value); }
    Mpz(const Mpz&) = delete;
    Mpz& operator=(const Mpz&) = delete;
    mpz_ptr get() noexcept { return m_value; }

private:
    mpz_t m_value;
};

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > U64_MAX - b ? U64_MAX : a + b;
}

// The part of [offset, offset + length) that the input holds; the rest of
// the range reads as zeros.
ByteView present(ByteView input, std::uint64_t offset, std::uint64_t length) noexcept {
    if (offset >= input.size()) return {};
    const std::uint64_t available = input.size() - offset;
    return input.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(std::min(available, length)));
}

// A declared length as u64; anything from 2^64 up reads as U64_MAX, whose
// price no u64 gas limit can pay (see price()).
std::uint64_t read_length(ByteView input, std::uint64_t offset) noexcept {
    std::array<std::uint8_t, 32> word{};
    const ByteView bytes = present(input, offset, 32);
    std::copy(bytes.begin(), bytes.end(), word.begin());
    if (std::any_of(word.begin(), word.begin() + 24, [](std::uint8_t b) { return b != 0; })) return U64_MAX;
    std::uint64_t value = 0;
    for (std::size_t i = 24; i < 32; ++i) value = value << 8 | word[i];
    return value;
}

// Index of the highest set bit of the first min(32, exp_len) exponent bytes,
// or 0 when they are all zero.
std::uint64_t head_top_bit(ByteView input, std::uint64_t exp_offset, std::uint64_t exp_len) noexcept {
    const std::uint64_t head_len = std::min<std::uint64_t>(32, exp_len);
    const ByteView head = present(input, exp_offset, head_len);
    // Missing head bytes are low-order zeros: they shift the value left.
    const std::uint64_t missing_bits = 8 * (head_len - head.size());
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == 0) continue;
        const unsigned bits_in_byte = 32 - static_cast<unsigned>(__builtin_clz(head[i]));
        return (head.size() - 1 - i) * 8 + bits_in_byte - 1 + missing_bits;
    }
    return 0;
}

// max(200, ceil(max(base_len, mod_len) / 8)^2 * max(adjusted_exp_len, 1) / 3)
// in 128 bits, saturated at the largest u128. A length read as U64_MAX (a
// declared 2^64 or more) prices above any u64 gas limit: either it makes the
// complexity at least 2^122, or, as exp_len, the iterations at least 2^67.
u128 price(std::uint64_t base_len, std::uint64_t exp_len, std::uint64_t mod_len, std::uint64_t top_bit) noexcept {
    const std::uint64_t max_len = std::max(base_len, mod_len);
    const u128 words = max_len / 8 + (max_len % 8 != 0 ? 1 : 0);  // at most 2^61
    const u128 complexity = words * words;                          // at most 2^122
    if (complexity == 0) return MIN_GAS;
    u128 iterations = top_bit;
    if (exp_len > 32) iterations += u128{8} * (exp_len - 32);  // below 2^68
    iterations = std::max<u128>(iterations, 1);
    const u128 MAX128 = ~u128{0};
    if (complexity > MAX128 / iterations) return MAX128;
    return std::max<u128>(complexity * iterations / 3, MIN_GAS);
}

// `declared` bytes of which `bytes` are present: the value of bytes followed
// by the missing zero bytes.
void import_padded(mpz_ptr out, ByteView bytes, std::uint64_t declared) {
    if (bytes.empty()) {
        mpz_set_ui(out, 0);
        return;
    }
    mpz_import(out, bytes.size(), 1, 1, 1, 0, bytes.data());
    mpz_mul_2exp(out, out, 8 * (declared - bytes.size()));
}

bool all_zero(ByteView bytes) noexcept {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

PrecompileResult modexp(ByteView input, std::uint64_t gas_limit) {
    const std::uint64_t base_len = read_length(input, 0);
    const std::uint64_t exp_len = read_length(input, 32);
    const std::uint64_t mod_len = read_length(input, 64);
    const std::uint64_t exp_offset = saturating_add(96, base_len);
    const u128 full_price = price(base_len, exp_len, mod_len, head_top_bit(input, exp_offset, exp_len));
    if (u128{gas_limit} < full_price) return out_of_gas(gas_limit);
    const auto gas = static_cast<std::uint64_t>(full_price);
    if (mod_len == 0) return success(gas, {});

    // Paid for: mod_len is bounded by the gas from here on, and the answer
    // has exactly mod_len bytes.
    const std::uint64_t mod_offset = saturating_add(exp_offset, exp_len);
    const ByteView mod_bytes = present(input, mod_offset, mod_len);
    Bytes output(static_cast<std::size_t>(mod_len), 0);
    if (all_zero(mod_bytes)) return success(gas, std::move(output));

    // The values lie back to back, so a modulus with a non-zero byte present
    // means the base and the exponent are wholly present: from here on every
    // integer is bounded by the input's own size, whatever was declared.
    Mpz modulus, base, exponent, result;
    import_padded(modulus.get(), mod_bytes, mod_len);
    import_padded(base.get(), present(input, 96, base_len), base_len);
    import_padded(exponent.get(), present(input, exp_offset, exp_len), exp_len);
    mpz_powm(result.get(), base.get(), exponent.get(), modulus.get());

    if (mpz_sgn(result.get()) != 0) {
        const std::size_t size = mpz_sizeinbase(result.get(), 256);
        std::size_t written = 0;
        mpz_export(output.data() + (output.size() - size), &written, 1, 1, 1, 0, result.get());
    }
    return success(gas, std::move(output));
}

}  // namespace tessaril::precompiles
