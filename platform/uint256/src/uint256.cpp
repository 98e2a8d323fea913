/*
 * Converts Uint256 and u128 values to and from text. Uint256 parsing checks the characters first,
 * then from_string and from_decimal feed the digits, most significant first, to an accumulator
 * that returns nullopt on overflow, while from_hex places nibbles straight into limbs. from_string
 * accepts prefixes and underscores and reports which kind of error occurred; the other parsers
 * return a bare nullopt. Decimal printing peels low digits off a copy of the value, and the stream
 * operator and u128_to_decimal both go through to_decimal. Limbs are held least significant first
 * throughout.
 */
#include "tessaril/uint256.hpp"

#include <algorithm>
#include <ostream>

#include "tessaril/hex.hpp"

namespace tessaril {
namespace {

constexpr std::uint64_t TEN_POW_19 = 10'000'000'000'000'000'000ULL;
// Entry n is 10^n, so a leftover chunk of n digits can be appended by multiplying by entry n.
constexpr std::uint64_t TEN_POWERS[20] = {
    1ULL,
    10ULL,
    100ULL,
    1'000ULL,
    10'000ULL,
    100'000ULL,
    1'000'000ULL,
    10'000'000ULL,
    100'000'000ULL,
    1'000'000'000ULL,
    10'000'000'000ULL,
    100'000'000'000ULL,
    1'000'000'000'000ULL,
    10'000'000'000'000ULL,
    100'000'000'000'000ULL,
    1'000'000'000'000'000ULL,
    10'000'000'000'000'000ULL,
    100'000'000'000'000'000ULL,
    1'000'000'000'000'000'000ULL,
    TEN_POW_19,
};

constexpr int digit_in_base(char c, unsigned base) noexcept {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    // A character that is no digit at all and a digit too large for the base both give -1: '9' in
    // base 8 yields v = 9 and is rejected.
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

/// x = x * mul + add; returns true when the result does not fit.
constexpr bool mul_add_small(Uint256& x, std::uint64_t mul, std::uint64_t add) noexcept {
    std::uint64_t carry = add;
    for (auto& limb : x.w) {
        // This cannot overflow 128 bits: with limb, mul and carry all at 2^64 - 1 the sum is 2^128
        // - 2^64.
        const u128 t = static_cast<u128>(limb) * mul + carry;
        limb = static_cast<std::uint64_t>(t);
        carry = static_cast<std::uint64_t>(t >> 64);
    }
    // On overflow x has already been overwritten with the low 256 bits, so callers must discard
    // it.
    return carry != 0;
}

/// Decimal digits of `text`, skipping underscores when `underscores` is set.
/// Every character must already be known to be a digit (or an underscore).
std::optional<Uint256> accumulate_decimal(std::string_view text, bool underscores) noexcept {
    // Digits collect in a 64-bit chunk, which can hold any 19 of them, so the costlier 256-bit
    // multiply runs once per 19 digits.
    Uint256 acc;
    std::uint64_t chunk = 0;
    unsigned chunk_digits = 0;
    for (const char c : text) {
        if (underscores && c == '_') continue;
        chunk = chunk * 10 + static_cast<std::uint64_t>(c - '0');
        if (++chunk_digits == 19) {
            if (mul_add_small(acc, TEN_POW_19, chunk)) return std::nullopt;
            chunk = 0;
            chunk_digits = 0;
        }
    }
    // A 21-digit number sends its first 19 digits through the loop and appends the last two here
    // with a factor of 100. Without leftover digits the step is skipped, and empty text gives
    // zero.
    if (chunk_digits != 0 && mul_add_small(acc, TEN_POWERS[chunk_digits], chunk)) return std::nullopt;
    return acc;
}

/// Digits of base 2^bits_per_digit, underscores skipped; nullopt on overflow.
std::optional<Uint256> accumulate_pow2(std::string_view text, unsigned base, unsigned bits_per_digit) noexcept {
    Uint256 acc;
    for (const char c : text) {
        if (c == '_') continue;
        // The bits about to be shifted out must be zero, and this has to be tested before the
        // shift loses them. For octal, acc must be below 2^253. Leading zeros never trip it,
        // however many there are.
        if (!(acc >> (256 - bits_per_digit)).is_zero()) return std::nullopt;
        acc = (acc << bits_per_digit) | Uint256(static_cast<std::uint64_t>(digit_in_base(c, base)));
    }
    return acc;
}

}  // namespace

std::string Uint256ParseError::message() const {
    switch (kind) {
        case Kind::InvalidDigit: return "invalid digit found in string";
        case Kind::Overflow: return "number too large to fit in 256 bits";
    }
    return "invalid number";
}

Result<Uint256, Uint256ParseError> Uint256::from_string(std::string_view text) noexcept {
    unsigned base = 10;
    // The size test guards the read of text[1]. A leading zero without a known letter stays
    // decimal, so "017" is seventeen.
    if (text.size() >= 2 && text[0] == '0') {
        switch (text[1]) {
            case 'x': case 'X': base = 16; break;
            case 'o': case 'O': base = 8; break;
            case 'b': case 'B': base = 2; break;
            default: break;
        }
        if (base != 10) text.remove_prefix(2);
    }
    // A bad character anywhere wins over overflow, so the error does not
    // depend on where the accumulator happens to overflow.
    for (const char c : text) {
        if (c != '_' && digit_in_base(c, base) < 0) return Uint256ParseError{Uint256ParseError::Kind::InvalidDigit};
    }
    std::optional<Uint256> value;
    switch (base) {
        case 16: value = accumulate_pow2(text, 16, 4); break;
        case 8: value = accumulate_pow2(text, 8, 3); break;
        case 2: value = accumulate_pow2(text, 2, 1); break;
        default: value = accumulate_decimal(text, true); break;
    }
    if (!value) return Uint256ParseError{Uint256ParseError::Kind::Overflow};
    return *value;
}

std::optional<Uint256> Uint256::from_hex(std::string_view digits) noexcept {
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (hex::digit_value(c) < 0) return std::nullopt;
    }
    // Leading zeros go before the length check, so a longer string still parses if at most 64
    // significant digits remain. All zeros must return here, as there is no first digit to cut at.
    const auto first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return Uint256{};
    digits.remove_prefix(first);
    if (digits.size() > 64) return std::nullopt;
    Uint256 r;
    // Digit k from the right lands in limb k / 16 at nibble k % 16.
    for (std::size_t k = 0; k < digits.size(); ++k) {
        const auto d = static_cast<std::uint64_t>(hex::digit_value(digits[digits.size() - 1 - k]));
        r.w[k / 16] |= d << (4 * (k % 16));
    }
    return r;
}

std::optional<Uint256> Uint256::from_decimal(std::string_view digits) noexcept {
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        // This check meets the digits-only precondition of accumulate_decimal, and it also rejects
        // underscores and signs.
        if (c < '0' || c > '9') return std::nullopt;
    }
    return accumulate_decimal(digits, false);
}

std::string Uint256::to_hex() const {
    static constexpr char DIGITS[] = "0123456789abcdef";
    // Rounds the bit length up to whole nibbles: 256 has 9 bits and prints as "0x100". Zero has no
    // bits, so the minimum of one gives "0x0".
    const unsigned nibbles = std::max(1U, (bit_length() + 3) / 4);
    std::string out(2 + nibbles, '0');
    out[1] = 'x';
    for (unsigned k = 0; k < nibbles; ++k) {
        const auto nibble = (w[k / 16] >> (4 * (k % 16))) & 0xf;
        out[1 + nibbles - k] = DIGITS[nibble];
    }
    return out;
}

std::string Uint256::to_decimal() const {
    // Peel 19 decimal digits at a time (10^19 is the largest power of ten
    // in a limb); at most 78 digits in all.
    std::uint64_t chunks[5] = {};
    std::size_t count = 0;
    std::array<std::uint64_t, 4> x = w;
    std::size_t limbs = detail_uint256::significant_limbs(x.data(), 4);
    while (limbs > 0) {
        // The division leaves the quotient in q and returns the remainder, which is the next 19
        // digits. q starts zeroed because only the low limbs take part.
        std::array<std::uint64_t, 4> q{};
        chunks[count++] = detail_uint256::divrem_by_1(x.data(), limbs, TEN_POW_19, q.data());
        x = q;
        limbs = detail_uint256::significant_limbs(x.data(), limbs);
    }
    if (count == 0) return "0";
    // Digits are written from the right: every chunk below the top one is
    // exactly 19 digits wide, zero-padded.
    char buf[5 * 19];
    char* p = buf + sizeof buf;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        std::uint64_t c = chunks[i];
        for (int k = 0; k < 19; ++k) {
            *--p = static_cast<char>('0' + c % 10);
            c /= 10;
        }
    }
    // The top chunk is nonzero, since the loop above stops once the quotient is zero, so it prints
    // without padding. 10^19 gives chunks 0 and 1: nineteen zeros are written first, then the 1 in
    // front.
    for (std::uint64_t c = chunks[count - 1]; c != 0; c /= 10) *--p = static_cast<char>('0' + c % 10);
    return std::string(p, buf + sizeof buf);
}

std::ostream& operator<<(std::ostream& os, const Uint256& value) { return os << value.to_decimal(); }

std::string u128_to_decimal(u128 value) {
    return Uint256(value).to_decimal();
}

std::optional<u128> u128_from_decimal(std::string_view digits) noexcept {
    if (digits.empty()) return std::nullopt;
    u128 acc = 0;
    constexpr u128 LIMIT = U128_MAX / 10;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<unsigned>(c - '0');
        // Tested before the multiplication, which would otherwise wrap unnoticed. 2^128 - 1 ends
        // in 5, so when acc equals LIMIT the last digit may be at most 5.
        if (acc > LIMIT || (acc == LIMIT && d > static_cast<unsigned>(U128_MAX % 10))) return std::nullopt;
        acc = acc * 10 + d;
    }
    return acc;
}

}  // namespace tessaril
