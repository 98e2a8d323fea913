#pragma once
// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs.
//
// A "loose" element has limbs below 2^54; products and squares accept loose
// inputs (the widest partial sum stays below 2^115) and return limbs just
// over 2^51. Sums are not carried, so a sum of two products is still loose;
// differences are carried because their bias (4p) would otherwise grow.
// Nothing here runs in constant time: verification handles public data only.

#include <array>
#include <cstdint>

namespace tessaril::ed25519::detail {

using u128 = unsigned __int128;

struct Fe {
    std::uint64_t v[5];
};

inline constexpr std::uint64_t MASK51 = (std::uint64_t{1} << 51) - 1;

constexpr Fe fe_from_u64(std::uint64_t x) { return Fe{{x & MASK51, x >> 51, 0, 0, 0}}; }

constexpr Fe fe_carry(const Fe& a) {
    Fe r = a;
    std::uint64_t c;
    c = r.v[0] >> 51; r.v[0] &= MASK51; r.v[1] += c;
    c = r.v[1] >> 51; r.v[1] &= MASK51; r.v[2] += c;
    c = r.v[2] >> 51; r.v[2] &= MASK51; r.v[3] += c;
    c = r.v[3] >> 51; r.v[3] &= MASK51; r.v[4] += c;
    c = r.v[4] >> 51; r.v[4] &= MASK51; r.v[0] += 19 * c;
    return r;
}

constexpr Fe fe_add(const Fe& a, const Fe& b) {
    return Fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a + 4p - b: the subtrahend must have limbs below 2^53 - 76.
constexpr Fe fe_sub(const Fe& a, const Fe& b) {
    constexpr std::uint64_t P4_0 = 4 * ((std::uint64_t{1} << 51) - 19);
    constexpr std::uint64_t P4_N = 4 * ((std::uint64_t{1} << 51) - 1);
    return fe_carry(Fe{{a.v[0] + P4_0 - b.v[0], a.v[1] + P4_N - b.v[1], a.v[2] + P4_N - b.v[2],
                        a.v[3] + P4_N - b.v[3], a.v[4] + P4_N - b.v[4]}});
}

constexpr Fe fe_neg(const Fe& a) { return fe_sub(Fe{{0, 0, 0, 0, 0}}, a); }

// Carries five 128-bit column sums into limbs; 2^255 folds back as 19.
constexpr Fe fe_reduce_wide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    Fe out{};
    r1 += static_cast<std::uint64_t>(r0 >> 51);
    out.v[0] = static_cast<std::uint64_t>(r0) & MASK51;
    r2 += static_cast<std::uint64_t>(r1 >> 51);
    out.v[1] = static_cast<std::uint64_t>(r1) & MASK51;
    r3 += static_cast<std::uint64_t>(r2 >> 51);
    out.v[2] = static_cast<std::uint64_t>(r2) & MASK51;
    r4 += static_cast<std::uint64_t>(r3 >> 51);
    out.v[3] = static_cast<std::uint64_t>(r3) & MASK51;
    const u128 top = static_cast<u128>(static_cast<std::uint64_t>(r4 >> 51)) * 19 + out.v[0];
    out.v[4] = static_cast<std::uint64_t>(r4) & MASK51;
    out.v[0] = static_cast<std::uint64_t>(top) & MASK51;
    out.v[1] += static_cast<std::uint64_t>(top >> 51);
    return out;
}

constexpr Fe fe_mul(const Fe& a, const Fe& b) {
    const std::uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
    const auto m = [](std::uint64_t x, std::uint64_t y) { return static_cast<u128>(x) * y; };
    const u128 r0 = m(a.v[0], b.v[0]) + m(a.v[1], b4) + m(a.v[2], b3) + m(a.v[3], b2) + m(a.v[4], b1);
    const u128 r1 = m(a.v[0], b.v[1]) + m(a.v[1], b.v[0]) + m(a.v[2], b4) + m(a.v[3], b3) + m(a.v[4], b2);
    const u128 r2 = m(a.v[0], b.v[2]) + m(a.v[1], b.v[1]) + m(a.v[2], b.v[0]) + m(a.v[3], b4) + m(a.v[4], b3);
    const u128 r3 = m(a.v[0], b.v[3]) + m(a.v[1], b.v[2]) + m(a.v[2], b.v[1]) + m(a.v[3], b.v[0]) + m(a.v[4], b4);
    const u128 r4 = m(a.v[0], b.v[4]) + m(a.v[1], b.v[3]) + m(a.v[2], b.v[2]) + m(a.v[3], b.v[1]) + m(a.v[4], b.v[0]);
    return fe_reduce_wide(r0, r1, r2, r3, r4);
}

constexpr Fe fe_sq(const Fe& a) {
    const std::uint64_t a0_2 = 2 * a.v[0], a1_2 = 2 * a.v[1];
    const std::uint64_t a3_19 = 19 * a.v[3], a4_19 = 19 * a.v[4];
    const auto m = [](std::uint64_t x, std::uint64_t y) { return static_cast<u128>(x) * y; };
    const u128 r0 = m(a.v[0], a.v[0]) + m(a1_2, a4_19) + m(2 * a.v[2], a3_19);
    const u128 r1 = m(a0_2, a.v[1]) + m(2 * a.v[2], a4_19) + m(a.v[3], a3_19);
    const u128 r2 = m(a0_2, a.v[2]) + m(a.v[1], a.v[1]) + m(2 * a.v[3], a4_19);
    const u128 r3 = m(a0_2, a.v[3]) + m(a1_2, a.v[2]) + m(a.v[4], a4_19);
    const u128 r4 = m(a0_2, a.v[4]) + m(a1_2, a.v[3]) + m(a.v[2], a.v[2]);
    return fe_reduce_wide(r0, r1, r2, r3, r4);
}

constexpr Fe fe_sq_n(Fe a, int n) {
    for (int i = 0; i < n; ++i) a = fe_sq(a);
    return a;
}

// Returns z^(2^250 - 1) and z^11, the common head of inversion and the
// square-root exponent.
struct PowHead {
    Fe z250;
    Fe z11;
};
constexpr PowHead fe_pow_head(const Fe& z) {
    const Fe z2 = fe_sq(z);
    const Fe z9 = fe_mul(fe_sq_n(z2, 2), z);
    const Fe z11 = fe_mul(z9, z2);
    const Fe z5_0 = fe_mul(fe_sq(z11), z9);              // 2^5 - 1
    const Fe z10_0 = fe_mul(fe_sq_n(z5_0, 5), z5_0);     // 2^10 - 1
    const Fe z20_0 = fe_mul(fe_sq_n(z10_0, 10), z10_0);  // 2^20 - 1
    const Fe z40_0 = fe_mul(fe_sq_n(z20_0, 20), z20_0);  // 2^40 - 1
    const Fe z50_0 = fe_mul(fe_sq_n(z40_0, 10), z10_0);  // 2^50 - 1
    const Fe z100_0 = fe_mul(fe_sq_n(z50_0, 50), z50_0); // 2^100 - 1
    const Fe z200_0 = fe_mul(fe_sq_n(z100_0, 100), z100_0);
    const Fe z250_0 = fe_mul(fe_sq_n(z200_0, 50), z50_0);
    return {z250_0, z11};
}

// z^(p - 2) = z^(2^255 - 21) = (z^(2^250 - 1))^(2^5) * z^11
constexpr Fe fe_invert(const Fe& z) {
    const PowHead h = fe_pow_head(z);
    return fe_mul(fe_sq_n(h.z250, 5), h.z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3) = (z^(2^250 - 1))^4 * z
constexpr Fe fe_pow_p58(const Fe& z) { return fe_mul(fe_sq_n(fe_pow_head(z).z250, 2), z); }

// Reads bits 0..254 of a little-endian string; bit 255 is the caller's.
// Values from p to 2^255 - 1 are kept as they are: they are valid loose
// representations of their residue.
constexpr Fe fe_from_bytes(const std::uint8_t* s) {
    std::uint64_t w[4]{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) w[i] |= static_cast<std::uint64_t>(s[8 * i + j]) << (8 * j);
    return Fe{{w[0] & MASK51, ((w[0] >> 51) | (w[1] << 13)) & MASK51, ((w[1] >> 38) | (w[2] << 26)) & MASK51,
               ((w[2] >> 25) | (w[3] << 39)) & MASK51, (w[3] >> 12) & MASK51}};
}

// The canonical (fully reduced) little-endian encoding.
constexpr std::array<std::uint8_t, 32> fe_to_bytes(const Fe& a) {
    Fe h = fe_carry(fe_carry(a));  // limbs below 2^51: the value is below 2^255 < 2p
    // q = 1 exactly when h >= p, found as the carry out of h + 19.
    std::uint64_t q = (h.v[0] + 19) >> 51;
    q = (h.v[1] + q) >> 51;
    q = (h.v[2] + q) >> 51;
    q = (h.v[3] + q) >> 51;
    q = (h.v[4] + q) >> 51;
    // h + 19q - 2^255 q: add 19q, carry upwards, and drop the carry out of
    // the top limb (it is exactly 2^255 when q = 1, and 0 otherwise).
    h.v[0] += 19 * q;
    h.v[1] += h.v[0] >> 51; h.v[0] &= MASK51;
    h.v[2] += h.v[1] >> 51; h.v[1] &= MASK51;
    h.v[3] += h.v[2] >> 51; h.v[2] &= MASK51;
    h.v[4] += h.v[3] >> 51; h.v[3] &= MASK51;
    h.v[4] &= MASK51;
    std::uint64_t w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38), (h.v[2] >> 26) | (h.v[3] << 25),
                          (h.v[3] >> 39) | (h.v[4] << 12)};
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
    return out;
}

constexpr bool fe_is_zero(const Fe& a) {
    const auto b = fe_to_bytes(a);
    std::uint8_t acc = 0;
    for (auto x : b) acc |= x;
    return acc == 0;
}

constexpr bool fe_is_negative(const Fe& a) { return (fe_to_bytes(a)[0] & 1) != 0; }

// d = -121665 / 121666, the curve constant; 2d appears in every addition.
inline constexpr Fe FE_D = fe_carry(fe_mul(fe_neg(fe_from_u64(121665)), fe_invert(fe_from_u64(121666))));
inline constexpr Fe FE_D2 = fe_carry(fe_add(FE_D, FE_D));
// sqrt(-1) = 2^((p - 1) / 4); 2 is a non-square because p = 5 (mod 8).
inline constexpr Fe FE_SQRTM1 = fe_mul(fe_sq(fe_pow_p58(fe_from_u64(2))), fe_from_u64(2));
inline constexpr Fe FE_ONE = fe_from_u64(1);
inline constexpr Fe FE_ZERO = fe_from_u64(0);

}  // namespace tessaril::ed25519::detail
