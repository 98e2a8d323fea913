#include "scalar.hpp"

namespace tessaril::ed25519::detail {
namespace {

using u128 = unsigned __int128;

constexpr Scalar L = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL};
// floor(2^512 / L), the Barrett constant for 64-bit limbs and k = 4.
constexpr std::array<std::uint64_t, 5> MU = {0xed9ce5a30a2c131bULL, 0x2106215d086329a7ULL, 0xffffffffffffffebULL,
                                             0xffffffffffffffffULL, 0xf};

std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t w = 0;
    for (int j = 0; j < 8; ++j) w |= static_cast<std::uint64_t>(p[j]) << (8 * j);
    return w;
}

// a >= b over n limbs
template <std::size_t N>
bool geq(const std::uint64_t* a, const std::uint64_t* b) noexcept {
    for (std::size_t i = N; i-- > 0;) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return true;
}

// a -= b over n limbs, modulo 2^(64 n)
template <std::size_t N>
void sub_in_place(std::uint64_t* a, const std::uint64_t* b) noexcept {
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
        a[i] = static_cast<std::uint64_t>(d);
        borrow = static_cast<std::uint64_t>(d >> 64) & 1;
    }
}

}  // namespace

Scalar scalar_from_bytes(const std::uint8_t* s32) noexcept {
    return {load64(s32), load64(s32 + 8), load64(s32 + 16), load64(s32 + 24)};
}

std::array<std::uint8_t, 32> scalar_to_bytes(const Scalar& s) noexcept {
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(s[i] >> (8 * j));
    return out;
}

bool scalar_is_canonical(const std::uint8_t* s32) noexcept {
    const Scalar s = scalar_from_bytes(s32);
    return !geq<4>(s.data(), L.data());
}

// Barrett reduction (Handbook of Applied Cryptography, 14.42) with base 2^64:
// q = floor(floor(x / 2^192) * MU / 2^320) underestimates x / L by at most 2,
// so r = x - q L, computed modulo 2^320, needs at most two corrections.
Scalar scalar_reduce_wide(const std::uint8_t* s64) noexcept {
    std::uint64_t x[8];
    for (int i = 0; i < 8; ++i) x[i] = load64(s64 + 8 * i);

    // q2 = q1 * MU, q1 = x[3..7]; only limbs 5..9 of q2 are needed, but the
    // lower ones carry into them.
    std::uint64_t q2[10] = {};
    for (int i = 0; i < 5; ++i) {
        std::uint64_t carry = 0;
        for (int j = 0; j < 5; ++j) {
            const u128 t = static_cast<u128>(x[3 + i]) * MU[j] + q2[i + j] + carry;
            q2[i + j] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
        q2[i + 5] = carry;
    }
    const std::uint64_t* q3 = q2 + 5;

    // r2 = q3 * L mod 2^320
    std::uint64_t r2[5] = {};
    for (int i = 0; i < 5; ++i) {
        std::uint64_t carry = 0;
        for (int j = 0; i + j < 5 && j < 4; ++j) {
            const u128 t = static_cast<u128>(q3[i]) * L[j] + r2[i + j] + carry;
            r2[i + j] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
        if (i + 4 < 5) r2[i + 4] += carry;
    }

    std::uint64_t r[5] = {x[0], x[1], x[2], x[3], x[4]};
    sub_in_place<5>(r, r2);
    const std::uint64_t l5[5] = {L[0], L[1], L[2], L[3], 0};
    while (geq<5>(r, l5)) sub_in_place<5>(r, l5);
    return {r[0], r[1], r[2], r[3]};
}

void scalar_wnaf(const Scalar& s, int w, std::int8_t digits[256]) noexcept {
    for (int i = 0; i < 256; ++i) digits[i] = 0;
    const std::uint64_t limbs[5] = {s[0], s[1], s[2], s[3], 0};
    const std::uint64_t width = std::uint64_t{1} << w;
    const std::uint64_t mask = width - 1;
    // Scan the bits from the bottom; `carry` is 1 when the last digit taken
    // was negative, i.e. 2^w was borrowed from the bits above it.
    std::uint64_t carry = 0;
    int pos = 0;
    while (pos < 256) {
        const int limb = pos / 64, bit = pos % 64;
        std::uint64_t window = limbs[limb] >> bit;
        if (bit + w > 64) window |= limbs[limb + 1] << (64 - bit);
        window = (window & mask) + carry;
        if ((window & 1) == 0) {
            // The digit here is 0. Either the bit and the carry are both 0,
            // or both 1 and the carry moves up one place: it stays as it is.
            ++pos;
            continue;
        }
        if (window < width / 2) {
            carry = 0;
            digits[pos] = static_cast<std::int8_t>(window);
        } else {
            carry = 1;
            digits[pos] = static_cast<std::int8_t>(static_cast<std::int64_t>(window) - static_cast<std::int64_t>(width));
        }
        pos += w;
    }
}

}  // namespace tessaril::ed25519::detail
