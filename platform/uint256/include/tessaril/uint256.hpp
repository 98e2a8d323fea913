#pragma once
// Uint256: the chain's 256-bit unsigned integer (balances, values, stakes,
// signature scalars) and the word of the EVM.
//
// Arithmetic wraps modulo 2^256. Division and remainder by zero give 0, as the
// EVM's DIV, MOD, SDIV, SMOD, ADDMOD and MULMOD define it, so the interpreter
// needs no branch of its own; code that must refuse a zero divisor checks it
// first. Everything here is allocation-free and noexcept except the text
// functions that build a std::string. All functions are pure and thread-safe.
//
// The carry chains use add/adc and the division is Knuth's algorithm D with
// quotient digits taken from a reciprocal of the divisor's top limbs (2-by-1
// and 3-by-2 word division by multiplication), so a 256-bit division needs no
// hardware divide at all, only a few multiplications per limb.

#include <array>
#include <bit>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"
#include "tessaril/uint128.hpp"

#if defined(__x86_64__)
#if __has_include(<x86gprintrin.h>) && !defined(__clang__)
#include <x86gprintrin.h>  // _addcarry_u64 without the vector intrinsics (clang's lacks it)
#else
#include <x86intrin.h>
#endif
#endif

namespace tessaril {

/// Why a text did not read as a Uint256.
struct Uint256ParseError {
    enum class Kind : std::uint8_t {
        InvalidDigit,  ///< a character that is not a digit of the text's base
        Overflow,      ///< the value exceeds 2^256 - 1
    };
    Kind kind = Kind::InvalidDigit;

    /// "invalid digit found in string" or "number too large to fit in 256 bits".
    [[nodiscard]] std::string message() const;
    friend bool operator==(const Uint256ParseError&, const Uint256ParseError&) = default;
};

namespace detail_uint256 {

using u64 = std::uint64_t;

/// a + b + carry; carry in and out is 0 or 1. The intrinsic gives a plain
/// add/adc chain, which the u128 form does not get from gcc.
constexpr u64 add_carry(u64 a, u64 b, unsigned char& carry) noexcept {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated()) {
        unsigned long long out;
        carry = _addcarry_u64(carry, a, b, &out);
        return out;
    }
#endif
    const u128 t = static_cast<u128>(a) + b + carry;
    carry = static_cast<unsigned char>(t >> 64);
    return static_cast<u64>(t);
}

/// a - b - borrow; borrow in and out is 0 or 1.
constexpr u64 sub_borrow(u64 a, u64 b, unsigned char& borrow) noexcept {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated()) {
        unsigned long long out;
        borrow = _subborrow_u64(borrow, a, b, &out);
        return out;
    }
#endif
    const u128 t = static_cast<u128>(a) - b - borrow;
    borrow = static_cast<unsigned char>((t >> 64) & 1);
    return static_cast<u64>(t);
}

}  // namespace detail_uint256

struct Uint256;
constexpr std::pair<Uint256, Uint256> divmod(const Uint256& a, const Uint256& b) noexcept;

/// An unsigned integer from 0 to 2^256 - 1, four 64-bit limbs, least
/// significant first. Trivially copyable, 32 bytes, no invariant beyond the
/// limbs: any bit pattern is a value.
struct Uint256 {
    std::array<std::uint64_t, 4> w{};

    constexpr Uint256() noexcept = default;
    constexpr Uint256(std::uint64_t value) noexcept : w{value, 0, 0, 0} {}  // NOLINT: implicit by design
    /// Lossless, so implicit; without it a u128 would silently narrow through
    /// the u64 constructor.
    template <std::same_as<u128> T>
    constexpr Uint256(T value) noexcept  // NOLINT: implicit by design
        : w{static_cast<std::uint64_t>(value), static_cast<std::uint64_t>(value >> 64), 0, 0} {}
    /// A signed 128-bit value has no single meaning here; convert explicitly.
    template <std::same_as<__int128> T>
    Uint256(T) = delete;
    /// From limbs, least significant first.
    constexpr explicit Uint256(const std::array<std::uint64_t, 4>& limbs) noexcept : w(limbs) {}

    [[nodiscard]] static constexpr Uint256 from_u128(u128 value) noexcept { return Uint256(value); }
    /// 2^256 - 1.
    [[nodiscard]] static constexpr Uint256 max() noexcept {
        return Uint256(std::array<std::uint64_t, 4>{~0ULL, ~0ULL, ~0ULL, ~0ULL});
    }

    // --- bytes -------------------------------------------------------------

    /// Big-endian bytes; shorter inputs are left-padded with zeros. More than
    /// 32 bytes is a caller's fault (TESSARIL_CHECK): validate outside input first.
    [[nodiscard]] static Uint256 from_be_bytes(ByteView bytes) noexcept {
        TESSARIL_CHECK(bytes.size() <= 32);
        std::uint8_t buf[32] = {};
        if (!bytes.empty()) std::memcpy(buf + (32 - bytes.size()), bytes.data(), bytes.size());
        return from_be_bytes32(buf);
    }
    /// Exactly 32 big-endian bytes at `in32`.
    [[nodiscard]] static Uint256 from_be_bytes32(const std::uint8_t* in32) noexcept {
        Uint256 r;
        for (int i = 0; i < 4; ++i) {
            std::uint64_t limb;
            std::memcpy(&limb, in32 + 8 * i, 8);
            if constexpr (std::endian::native == std::endian::little) limb = __builtin_bswap64(limb);
            r.w[static_cast<std::size_t>(3 - i)] = limb;
        }
        return r;
    }
    /// Writes the 32 big-endian bytes to `out32`.
    void to_be_bytes(std::uint8_t* out32) const noexcept {
        for (int i = 0; i < 4; ++i) {
            std::uint64_t limb = w[static_cast<std::size_t>(3 - i)];
            if constexpr (std::endian::native == std::endian::little) limb = __builtin_bswap64(limb);
            std::memcpy(out32 + 8 * i, &limb, 8);
        }
    }
    [[nodiscard]] std::array<std::uint8_t, 32> to_be_bytes() const noexcept {
        std::array<std::uint8_t, 32> out;
        to_be_bytes(out.data());
        return out;
    }

    // --- size and narrowing -------------------------------------------------

    [[nodiscard]] constexpr bool is_zero() const noexcept { return (w[0] | w[1] | w[2] | w[3]) == 0; }
    /// Number of significant bits: 0 for zero, 256 for values >= 2^255.
    [[nodiscard]] constexpr unsigned bit_length() const noexcept {
        for (int i = 3; i >= 0; --i) {
            const auto limb = w[static_cast<std::size_t>(i)];
            if (limb != 0) return 64 * static_cast<unsigned>(i) + 64 - static_cast<unsigned>(std::countl_zero(limb));
        }
        return 0;
    }
    /// 256 - bit_length(): 256 for zero.
    [[nodiscard]] constexpr unsigned count_leading_zeros() const noexcept { return 256 - bit_length(); }
    /// Minimal big-endian length: 0 for zero, 32 for values >= 2^248.
    [[nodiscard]] constexpr unsigned byte_length() const noexcept { return (bit_length() + 7) / 8; }
    [[nodiscard]] constexpr bool fits_u64() const noexcept { return (w[1] | w[2] | w[3]) == 0; }
    [[nodiscard]] constexpr std::uint64_t low_u64() const noexcept { return w[0]; }
    [[nodiscard]] constexpr bool fits_u128() const noexcept { return (w[2] | w[3]) == 0; }
    [[nodiscard]] constexpr u128 low_u128() const noexcept { return (static_cast<u128>(w[1]) << 64) | w[0]; }
    /// Bit `index` (0 = least significant); false for index >= 256.
    [[nodiscard]] constexpr bool bit(unsigned index) const noexcept {
        return index < 256 && ((w[index / 64] >> (index % 64)) & 1) != 0;
    }

    // --- text ---------------------------------------------------------------

    /// Reads "0x"/"0X" + base 16 (either case), "0o"/"0O" + base 8, "0b"/"0B"
    /// + base 2, otherwise base 10. Underscores are skipped wherever they
    /// stand after the prefix; leading zeros are allowed; the empty text and a
    /// prefix alone read as 0. No sign and no whitespace is accepted.
    [[nodiscard]] static Result<Uint256, Uint256ParseError> from_string(std::string_view text) noexcept;
    /// Hex digits of either case without prefix or underscore, at least one;
    /// leading zeros allowed. nullopt on any other character, an empty text, or
    /// a value above 2^256 - 1.
    [[nodiscard]] static std::optional<Uint256> from_hex(std::string_view digits) noexcept;
    /// Decimal digits only, at least one; leading zeros allowed. nullopt on any
    /// other character, an empty text, or a value above 2^256 - 1.
    [[nodiscard]] static std::optional<Uint256> from_decimal(std::string_view digits) noexcept;
    /// "0x" and the lower-case hex digits without leading zeros; "0x0" for zero.
    [[nodiscard]] std::string to_hex() const;
    /// Plain decimal, no leading zeros; "0" for zero.
    [[nodiscard]] std::string to_decimal() const;

    // --- comparison ---------------------------------------------------------

    friend constexpr bool operator==(const Uint256&, const Uint256&) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(const Uint256& a, const Uint256& b) noexcept {
        for (int i = 3; i >= 0; --i) {
            const auto k = static_cast<std::size_t>(i);
            if (a.w[k] != b.w[k]) return a.w[k] < b.w[k] ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        return std::strong_ordering::equal;
    }

    // --- wrapping arithmetic ------------------------------------------------

    friend constexpr Uint256 operator+(const Uint256& a, const Uint256& b) noexcept {
        Uint256 r;
        unsigned char carry = 0;
#pragma GCC unroll 4
        for (std::size_t i = 0; i < 4; ++i) r.w[i] = detail_uint256::add_carry(a.w[i], b.w[i], carry);
        return r;
    }
    friend constexpr Uint256 operator-(const Uint256& a, const Uint256& b) noexcept {
        Uint256 r;
        unsigned char borrow = 0;
#pragma GCC unroll 4
        for (std::size_t i = 0; i < 4; ++i) r.w[i] = detail_uint256::sub_borrow(a.w[i], b.w[i], borrow);
        return r;
    }
    friend constexpr Uint256 operator-(const Uint256& a) noexcept { return Uint256{} - a; }
    friend constexpr Uint256 operator~(const Uint256& a) noexcept {
        return Uint256(std::array<std::uint64_t, 4>{~a.w[0], ~a.w[1], ~a.w[2], ~a.w[3]});
    }
    /// The low 256 bits of the product.
    friend constexpr Uint256 operator*(const Uint256& a, const Uint256& b) noexcept {
        Uint256 r;
#pragma GCC unroll 4
        for (std::size_t i = 0; i < 4; ++i) {
            std::uint64_t carry = 0;
#pragma GCC unroll 4
            for (std::size_t j = 0; j + i < 3; ++j) {
                const u128 t = static_cast<u128>(a.w[i]) * b.w[j] + r.w[i + j] + carry;
                r.w[i + j] = static_cast<std::uint64_t>(t);
                carry = static_cast<std::uint64_t>(t >> 64);
            }
            r.w[3] += a.w[i] * b.w[3 - i] + carry;
        }
        return r;
    }
    /// Quotient rounded down; 0 when b is zero.
    friend constexpr Uint256 operator/(const Uint256& a, const Uint256& b) noexcept { return divmod(a, b).first; }
    /// Remainder; 0 when b is zero.
    friend constexpr Uint256 operator%(const Uint256& a, const Uint256& b) noexcept { return divmod(a, b).second; }

    friend constexpr Uint256 operator&(const Uint256& a, const Uint256& b) noexcept {
        return Uint256(std::array<std::uint64_t, 4>{a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]});
    }
    friend constexpr Uint256 operator|(const Uint256& a, const Uint256& b) noexcept {
        return Uint256(std::array<std::uint64_t, 4>{a.w[0] | b.w[0], a.w[1] | b.w[1], a.w[2] | b.w[2], a.w[3] | b.w[3]});
    }
    friend constexpr Uint256 operator^(const Uint256& a, const Uint256& b) noexcept {
        return Uint256(std::array<std::uint64_t, 4>{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]});
    }

    /// Shift left by `count` bits; 0 for count >= 256.
    friend constexpr Uint256 operator<<(const Uint256& x, std::uint64_t count) noexcept {
        if (count >= 256) return {};
        const auto limbs = static_cast<std::size_t>(count / 64);
        const auto bits = static_cast<unsigned>(count % 64);
        Uint256 r;
#pragma GCC unroll 4
        for (std::size_t i = 0; i < 4; ++i) {
            if (i < limbs) continue;
            const std::uint64_t lo = x.w[i - limbs] << bits;
            const std::uint64_t spill = (bits != 0 && i > limbs) ? x.w[i - limbs - 1] >> (64 - bits) : 0;
            r.w[i] = lo | spill;
        }
        return r;
    }
    /// Logical shift right by `count` bits; 0 for count >= 256.
    friend constexpr Uint256 operator>>(const Uint256& x, std::uint64_t count) noexcept {
        if (count >= 256) return {};
        const auto limbs = static_cast<std::size_t>(count / 64);
        const auto bits = static_cast<unsigned>(count % 64);
        Uint256 r;
#pragma GCC unroll 4
        for (std::size_t i = 0; i < 4; ++i) {
            if (i + limbs >= 4) continue;
            const std::uint64_t hi = x.w[i + limbs] >> bits;
            const std::uint64_t spill = (bits != 0 && i + limbs + 1 < 4) ? x.w[i + limbs + 1] << (64 - bits) : 0;
            r.w[i] = hi | spill;
        }
        return r;
    }
    /// Shift by a 256-bit count, as SHL takes it: 0 for count >= 256.
    friend constexpr Uint256 operator<<(const Uint256& x, const Uint256& count) noexcept {
        return count.fits_u64() ? x << count.w[0] : Uint256{};
    }
    /// Shift by a 256-bit count, as SHR takes it: 0 for count >= 256.
    friend constexpr Uint256 operator>>(const Uint256& x, const Uint256& count) noexcept {
        return count.fits_u64() ? x >> count.w[0] : Uint256{};
    }

    constexpr Uint256& operator+=(const Uint256& b) noexcept { return *this = *this + b; }
    constexpr Uint256& operator-=(const Uint256& b) noexcept { return *this = *this - b; }
    constexpr Uint256& operator*=(const Uint256& b) noexcept { return *this = *this * b; }
    constexpr Uint256& operator/=(const Uint256& b) noexcept { return *this = *this / b; }
    constexpr Uint256& operator%=(const Uint256& b) noexcept { return *this = *this % b; }
    constexpr Uint256& operator&=(const Uint256& b) noexcept { return *this = *this & b; }
    constexpr Uint256& operator|=(const Uint256& b) noexcept { return *this = *this | b; }
    constexpr Uint256& operator^=(const Uint256& b) noexcept { return *this = *this ^ b; }
    constexpr Uint256& operator<<=(std::uint64_t count) noexcept { return *this = *this << count; }
    constexpr Uint256& operator>>=(std::uint64_t count) noexcept { return *this = *this >> count; }
    constexpr Uint256& operator++() noexcept { return *this += 1; }
    constexpr Uint256 operator++(int) noexcept {
        const Uint256 old = *this;
        *this += 1;
        return old;
    }
    constexpr Uint256& operator--() noexcept { return *this -= 1; }
    constexpr Uint256 operator--(int) noexcept {
        const Uint256 old = *this;
        *this -= 1;
        return old;
    }
};

static_assert(sizeof(Uint256) == 32);
static_assert(std::is_trivially_copyable_v<Uint256>);
static_assert(std::is_standard_layout_v<Uint256>);

/// A 512-bit unsigned integer, eight limbs least significant first: the full
/// product of two Uint256 and the dividend of mod512.
struct Uint512 {
    std::array<std::uint64_t, 8> w{};

    /// The low and high 256-bit halves.
    [[nodiscard]] constexpr Uint256 low() const noexcept { return Uint256({w[0], w[1], w[2], w[3]}); }
    [[nodiscard]] constexpr Uint256 high() const noexcept { return Uint256({w[4], w[5], w[6], w[7]}); }
    friend constexpr bool operator==(const Uint512&, const Uint512&) noexcept = default;
};

static_assert(sizeof(Uint512) == 64);

// --- full width and division -------------------------------------------------

/// The full 512-bit product.
[[nodiscard]] constexpr Uint512 mul_wide(const Uint256& a, const Uint256& b) noexcept {
    Uint512 r;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t carry = 0;
#pragma GCC unroll 4
        for (std::size_t j = 0; j < 4; ++j) {
            const u128 t = static_cast<u128>(a.w[i]) * b.w[j] + r.w[i + j] + carry;
            r.w[i + j] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
        r.w[i + 4] = carry;
    }
    return r;
}

namespace detail_uint256 {

/// floor((2^19 - 3 * 2^8) / d9) for the top nine bits d9 (256..511) of a
/// normalized divisor: an 11-bit first approximation of its reciprocal.
inline constexpr std::array<std::uint16_t, 256> RECIPROCAL_SEEDS = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<std::uint16_t>(523520U / (i + 256));
    return t;
}();

/// floor((2^128 - 1) / d) - 2^64 for a normalized d (top bit set).
///
/// Newton steps from the 11-bit table seed, each roughly doubling the
/// correct bits, and a final step that makes it exact; multiplications only,
/// because a hardware 128-by-64 divide costs 40 to 90 cycles on many x86
/// cores, several times this.
constexpr u64 reciprocal_2by1(u64 d) noexcept {
    const u64 d0 = d & 1;
    const u64 d9 = d >> 55;
    const u64 d40 = (d >> 24) + 1;
    const u64 d63 = (d >> 1) + d0;
    const u64 v0 = RECIPROCAL_SEEDS[d9 - 256];
    const u64 v1 = (v0 << 11) - ((v0 * v0 * d40) >> 40) - 1;
    const u64 v2 = (v1 << 13) + ((v1 * ((1ULL << 60) - v1 * d40)) >> 47);
    const u64 e = ((v2 >> 1) & (0 - d0)) - v2 * d63;
    const u64 v3 = static_cast<u64>((static_cast<u128>(v2) * e) >> 65) + (v2 << 31);
    const u128 p = static_cast<u128>(v3) * d + d;
    return v3 - static_cast<u64>(p >> 64) - d;
}

/// floor((2^192 - 1) / (d1:d0)) - 2^64 for a normalized d1.
constexpr u64 reciprocal_3by2(u64 d1, u64 d0) noexcept {
    u64 v = reciprocal_2by1(d1);
    u64 p = d1 * v;
    p += d0;
    if (p < d0) {
        --v;
        if (p >= d1) {
            --v;
            p -= d1;
        }
        p -= d1;
    }
    const u128 t = static_cast<u128>(v) * d0;
    const auto t1 = static_cast<u64>(t >> 64);
    const auto t0 = static_cast<u64>(t);
    p += t1;
    if (p < t1) {
        --v;
        if (p > d1 || (p == d1 && t0 >= d0)) --v;
    }
    return v;
}

/// (u1:u0) / d for a normalized d and u1 < d, by the reciprocal v of d.
constexpr u64 udivrem_2by1(u64 u1, u64 u0, u64 d, u64 v, u64& rem) noexcept {
    u128 q = static_cast<u128>(v) * u1;
    q += (static_cast<u128>(u1) << 64) | u0;
    auto q1 = static_cast<u64>(q >> 64) + 1;
    const auto q0 = static_cast<u64>(q);
    u64 r = u0 - q1 * d;
    if (r > q0) {
        --q1;
        r += d;
    }
    if (r >= d) [[unlikely]] {
        ++q1;
        r -= d;
    }
    rem = r;
    return q1;
}

/// (u2:u1:u0) / (d1:d0) for a normalized d1 and (u2:u1) < (d1:d0), by the
/// reciprocal v of (d1:d0). The remainder (two limbs) goes to `rem`.
constexpr u64 udivrem_3by2(u64 u2, u64 u1, u64 u0, u64 d1, u64 d0, u64 v, u128& rem) noexcept {
    const u128 d = (static_cast<u128>(d1) << 64) | d0;
    u128 q = static_cast<u128>(v) * u2;
    q += (static_cast<u128>(u2) << 64) | u1;
    auto q1 = static_cast<u64>(q >> 64);
    const auto q0 = static_cast<u64>(q);
    const u64 r1 = u1 - q1 * d1;
    const u128 t = static_cast<u128>(d0) * q1;
    u128 r = ((static_cast<u128>(r1) << 64) | u0) - t - d;
    ++q1;
    if (static_cast<u64>(r >> 64) >= q0) {
        --q1;
        r += d;
    }
    if (r >= d) [[unlikely]] {
        ++q1;
        r -= d;
    }
    rem = r;
    return q1;
}

/// x[0..K) -= q * y[0..K); returns the limb still to subtract above x[K-1].
template <std::size_t K>
constexpr u64 submul(u64* x, const u64* y, u64 q) noexcept {
    u64 borrow = 0;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < K; ++i) {
        const u128 p = static_cast<u128>(q) * y[i] + borrow;
        const auto lo = static_cast<u64>(p);
        const auto xi = x[i];
        x[i] = xi - lo;
        borrow = static_cast<u64>(p >> 64) + (xi < lo ? 1 : 0);
    }
    return borrow;
}

/// x[0..K) += y[0..K); returns the carry out.
template <std::size_t K>
constexpr u64 addn(u64* x, const u64* y) noexcept {
    unsigned char carry = 0;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < K; ++i) x[i] = add_carry(x[i], y[i], carry);
    return carry;
}

/// Number of significant limbs among the first `size`.
constexpr std::size_t significant_limbs(const u64* x, std::size_t size) noexcept {
    while (size > 0 && x[size - 1] == 0) --size;
    return size;
}

/// u[0..m) / d for a one-limb d != 0; the quotient has m limbs.
constexpr u64 divrem_by_1(const u64* u, std::size_t m, u64 d, u64* q) noexcept {
    const auto s = static_cast<unsigned>(std::countl_zero(d));
    const u64 dn = d << s;
    const u64 v = reciprocal_2by1(dn);
    u64 r = s != 0 ? u[m - 1] >> (64 - s) : 0;
    for (std::size_t j = m; j-- > 0;) {
        const u64 limb = (u[j] << s) | ((s != 0 && j > 0) ? u[j - 1] >> (64 - s) : 0);
        q[j] = udivrem_2by1(r, limb, dn, v, r);
    }
    return r >> s;
}

/// u[0..m) / d[0..N) for N >= 2, d[N-1] != 0 and m >= N. The quotient has
/// m - N + 1 limbs; the remainder N limbs. UN is the capacity for u plus one.
template <std::size_t N, std::size_t UN>
constexpr void divrem_knuth(const u64* u, std::size_t m, const u64* d, u64* q, u64* r) noexcept {
    static_assert(N >= 2);
    const auto s = static_cast<unsigned>(std::countl_zero(d[N - 1]));
    u64 dn[N] = {};
#pragma GCC unroll 4
    for (std::size_t i = 0; i < N; ++i)
        dn[i] = (d[i] << s) | ((s != 0 && i > 0) ? d[i - 1] >> (64 - s) : 0);
    u64 un[UN] = {};
    un[m] = s != 0 ? u[m - 1] >> (64 - s) : 0;
    for (std::size_t i = 0; i < m; ++i)
        un[i] = (u[i] << s) | ((s != 0 && i > 0) ? u[i - 1] >> (64 - s) : 0);

    const u64 d1 = dn[N - 1];
    const u64 d0 = dn[N - 2];
    const u64 v = reciprocal_3by2(d1, d0);
    if constexpr (N == 2) {
        // Each step's top two limbs are the previous remainder, which stays
        // below the divisor, so the 3-by-2 step always applies and the
        // remainder can live in registers.
        u128 rem = (static_cast<u128>(un[m]) << 64) | un[m - 1];
        for (std::size_t j = m - 1; j-- > 0;)
            q[j] = udivrem_3by2(static_cast<u64>(rem >> 64), static_cast<u64>(rem), un[j], d1, d0, v, rem);
        r[0] = static_cast<u64>(rem >> s);
        r[1] = static_cast<u64>(rem >> 64) >> s;
        return;
    }
    for (std::size_t j = m - N + 1; j-- > 0;) {
        u64* window = un + j;  // N + 1 limbs, value < dn * 2^64
        const u64 u2 = window[N];
        const u64 u1 = window[N - 1];
        const u64 u0 = window[N - 2];
        u64 qhat;
        if (u2 == d1 && u1 == d0) [[unlikely]] {
            // The 3-by-2 step needs (u2:u1) < (d1:d0); here the digit is
            // 2^64 - 1 or just below it.
            qhat = ~0ULL;
            const u64 borrow = submul<N>(window, dn, qhat);
            __int128 top = static_cast<__int128>(window[N]) - static_cast<__int128>(borrow);
            while (top < 0) {
                --qhat;
                top += static_cast<__int128>(addn<N>(window, dn));
            }
            window[N] = 0;
        } else {
            u128 rem = 0;
            qhat = udivrem_3by2(u2, u1, u0, d1, d0, v, rem);
            auto r0 = static_cast<u64>(rem);
            auto r1 = static_cast<u64>(rem >> 64);
            const u64 borrow = submul<N - 2>(window, dn, qhat);
            const u64 b1 = r0 < borrow ? 1 : 0;
            r0 -= borrow;
            const bool b2 = r1 < b1;
            r1 -= b1;
            window[N - 2] = r0;
            window[N - 1] = r1;
            window[N] = 0;
            if (b2) [[unlikely]] {
                --qhat;
                (void)addn<N>(window, dn);  // the carry out cancels the borrow
            }
        }
        q[j] = qhat;
    }
#pragma GCC unroll 4
    for (std::size_t i = 0; i < N; ++i)
        r[i] = (un[i] >> s) | ((s != 0) ? un[i + 1] << (64 - s) : 0);
}

/// Divides the M-limb `u` by `d` != 0. The quotient gets M limbs (the high
/// ones zero where the value is shorter); the remainder fits d's width.
template <std::size_t M>
constexpr void divrem(const std::array<u64, M>& u, const Uint256& d, std::array<u64, M>& q, Uint256& r) noexcept {
    q = {};
    r = Uint256{};
    const std::size_t n = significant_limbs(d.w.data(), 4);
    const std::size_t m = significant_limbs(u.data(), M);
    if (m < n) {  // then m < 4 and the dividend is the remainder
        for (std::size_t i = 0; i < m && i < 4; ++i) r.w[i] = u[i];
        return;
    }
    switch (n) {
        case 1:
            r.w[0] = divrem_by_1(u.data(), m, d.w[0], q.data());
            return;
        case 2:
            divrem_knuth<2, M + 1>(u.data(), m, d.w.data(), q.data(), r.w.data());
            return;
        case 3:
            divrem_knuth<3, M + 1>(u.data(), m, d.w.data(), q.data(), r.w.data());
            return;
        default:
            divrem_knuth<4, M + 1>(u.data(), m, d.w.data(), q.data(), r.w.data());
            return;
    }
}

}  // namespace detail_uint256

/// Quotient and remainder of a / b; both 0 when b is zero.
[[nodiscard]] constexpr std::pair<Uint256, Uint256> divmod(const Uint256& a, const Uint256& b) noexcept {
    if (b.is_zero()) return {Uint256{}, Uint256{}};
    if (a < b) return {Uint256{}, a};
    if (a.fits_u64()) return {Uint256(a.w[0] / b.w[0]), Uint256(a.w[0] % b.w[0])};
    std::array<std::uint64_t, 4> q{};
    Uint256 r;
    detail_uint256::divrem<4>(a.w, b, q, r);
    return {Uint256(q), r};
}

/// x mod m for a 512-bit x; 0 when m is zero.
[[nodiscard]] constexpr Uint256 mod512(const Uint512& x, const Uint256& m) noexcept {
    if (m.is_zero()) return Uint256{};
    std::array<std::uint64_t, 8> q{};
    Uint256 r;
    detail_uint256::divrem<8>(x.w, m, q, r);
    return r;
}

// --- checked and saturating -------------------------------------------------

/// out = a + b mod 2^256; returns true when the true sum exceeded 2^256 - 1.
constexpr bool add_overflow(const Uint256& a, const Uint256& b, Uint256& out) noexcept {
    unsigned char carry = 0;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < 4; ++i) out.w[i] = detail_uint256::add_carry(a.w[i], b.w[i], carry);
    return carry != 0;
}
/// out = a - b mod 2^256; returns true when b > a.
constexpr bool sub_overflow(const Uint256& a, const Uint256& b, Uint256& out) noexcept {
    unsigned char borrow = 0;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < 4; ++i) out.w[i] = detail_uint256::sub_borrow(a.w[i], b.w[i], borrow);
    return borrow != 0;
}
[[nodiscard]] constexpr std::optional<Uint256> checked_add(const Uint256& a, const Uint256& b) noexcept {
    Uint256 r;
    if (add_overflow(a, b, r)) return std::nullopt;
    return r;
}
[[nodiscard]] constexpr std::optional<Uint256> checked_sub(const Uint256& a, const Uint256& b) noexcept {
    Uint256 r;
    if (sub_overflow(a, b, r)) return std::nullopt;
    return r;
}
[[nodiscard]] constexpr std::optional<Uint256> checked_mul(const Uint256& a, const Uint256& b) noexcept {
    const Uint512 p = mul_wide(a, b);
    if ((p.w[4] | p.w[5] | p.w[6] | p.w[7]) != 0) return std::nullopt;
    return p.low();
}
/// a - b, or 0 when b > a.
[[nodiscard]] constexpr Uint256 saturating_sub(const Uint256& a, const Uint256& b) noexcept {
    Uint256 r;
    return sub_overflow(a, b, r) ? Uint256{} : r;
}
/// a + b, or 2^256 - 1 when the sum does not fit.
[[nodiscard]] constexpr Uint256 saturating_add(const Uint256& a, const Uint256& b) noexcept {
    Uint256 r;
    return add_overflow(a, b, r) ? Uint256::max() : r;
}

// --- EVM helpers ------------------------------------------------------------
// Signed operations read the word as two's complement.

/// True when the top bit is set (negative as a signed word).
[[nodiscard]] constexpr bool is_negative(const Uint256& x) noexcept { return (x.w[3] >> 63) != 0; }

/// (a + b) mod m over the full 257-bit sum; 0 when m is zero.
[[nodiscard]] constexpr Uint256 addmod(const Uint256& a, const Uint256& b, const Uint256& m) noexcept {
    if (m.is_zero()) return Uint256{};
    Uint256 s;
    const bool carry = add_overflow(a, b, s);
    if (a < m && b < m) {
        // The sum is below 2m, so one subtraction reduces it (wrapping away
        // the 257th bit when there is one).
        if (carry || s >= m) s -= m;
        return s;
    }
    if (!carry) return divmod(s, m).second;
    const Uint512 wide{{s.w[0], s.w[1], s.w[2], s.w[3], 1, 0, 0, 0}};
    return mod512(wide, m);
}

/// (a * b) mod m over the full 512-bit product; 0 when m is zero.
[[nodiscard]] constexpr Uint256 mulmod(const Uint256& a, const Uint256& b, const Uint256& m) noexcept {
    if (m.is_zero()) return Uint256{};
    const Uint512 p = mul_wide(a, b);
    if ((p.w[4] | p.w[5] | p.w[6] | p.w[7]) == 0) return divmod(p.low(), m).second;
    return mod512(p, m);
}

/// base^exponent mod 2^256 (0^0 is 1).
[[nodiscard]] constexpr Uint256 exp(Uint256 base, const Uint256& exponent) noexcept {
    Uint256 result = 1;
    const unsigned bits = exponent.bit_length();
    if (base == Uint256(2)) return bits <= 8 ? Uint256(1) << exponent.w[0] : Uint256{};
    for (unsigned i = 0; i < bits; ++i) {
        if (exponent.bit(i)) result *= base;
        if (i + 1 < bits) base *= base;
    }
    return result;
}

/// Signed division rounded toward zero; 0 when b is zero; -2^255 / -1 wraps to -2^255.
[[nodiscard]] constexpr Uint256 sdiv(const Uint256& a, const Uint256& b) noexcept {
    const bool na = is_negative(a);
    const bool nb = is_negative(b);
    const Uint256 q = (na ? -a : a) / (nb ? -b : b);
    return na != nb ? -q : q;
}

/// Signed remainder with the sign of the dividend; 0 when b is zero.
[[nodiscard]] constexpr Uint256 smod(const Uint256& a, const Uint256& b) noexcept {
    const bool na = is_negative(a);
    const Uint256 r = (na ? -a : a) % (is_negative(b) ? -b : b);
    return na ? -r : r;
}

/// Signed a < b.
[[nodiscard]] constexpr bool slt(const Uint256& a, const Uint256& b) noexcept {
    const bool na = is_negative(a);
    const bool nb = is_negative(b);
    return na != nb ? na : a < b;
}
/// Signed a > b.
[[nodiscard]] constexpr bool sgt(const Uint256& a, const Uint256& b) noexcept { return slt(b, a); }

/// Arithmetic shift right of `value` by `shift`; for shift >= 256 the result
/// is 0 or all ones by the sign.
[[nodiscard]] constexpr Uint256 sar(const Uint256& shift, const Uint256& value) noexcept {
    if (!is_negative(value)) return value >> shift;
    if (!shift.fits_u64() || shift.w[0] >= 256) return Uint256::max();
    return ~(~value >> shift.w[0]);
}

/// Extends the sign bit of byte `byte_index` (0 = least significant) through
/// the higher bytes; for byte_index >= 31 the value is returned unchanged.
[[nodiscard]] constexpr Uint256 signextend(const Uint256& byte_index, const Uint256& value) noexcept {
    if (!byte_index.fits_u64() || byte_index.w[0] >= 31) return value;
    const unsigned sign_bit = static_cast<unsigned>(byte_index.w[0]) * 8 + 7;
    const Uint256 low_mask = (Uint256(1) << (sign_bit + 1)) - 1;
    return value.bit(sign_bit) ? (value | ~low_mask) : (value & low_mask);
}

/// Byte `index` of `value` counted from the most significant (index 0); 0 for
/// index >= 32.
[[nodiscard]] constexpr Uint256 byte_at(const Uint256& index, const Uint256& value) noexcept {
    if (!index.fits_u64() || index.w[0] >= 32) return Uint256{};
    const unsigned from_low = 31 - static_cast<unsigned>(index.w[0]);
    return Uint256((value.w[from_low / 8] >> (8 * (from_low % 8))) & 0xff);
}

/// Writes the decimal form (for logs and test output).
std::ostream& operator<<(std::ostream& os, const Uint256& value);

}  // namespace tessaril

template <>
struct std::hash<tessaril::Uint256> {
    /// A bijective 64-bit mixer applied limb by limb from the top, so values
    /// that fit in 64 bits never collide and single-bit changes spread.
    static constexpr std::uint64_t mix(std::uint64_t k) noexcept {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        k *= 0xc4ceb9fe1a85ec53ULL;
        k ^= k >> 33;
        return k;
    }
    std::size_t operator()(const tessaril::Uint256& x) const noexcept {
        return static_cast<std::size_t>(mix(x.w[0] ^ mix(x.w[1] ^ mix(x.w[2] ^ mix(x.w[3])))));
    }
};
