#pragma once
// The verifier's internals, shared by its two arithmetic back ends and the
// tests that hold them against each other: the portable one, which runs
// everywhere, and one in 8 x 32-bit AVX2 lanes, which verify() picks once per
// process where the CPU has AVX2. Both compute bit-identical values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tessaril/mldsa.hpp"

namespace tessaril::mldsa::detail {

inline constexpr std::int32_t Q = 8380417;  // 2^23 - 2^13 + 1
inline constexpr int N = 256;
inline constexpr int D = 13;                // bits dropped from t
inline constexpr std::int32_t ROOT = 1753;  // a primitive 512th root of unity mod Q

struct Params {
    int k, l;             // matrix rows and columns
    int tau;              // non-zero coefficients of the challenge
    int eta;              // bound of the secret coefficients
    int gamma1_bits;      // gamma1 = 2^gamma1_bits
    std::int32_t gamma2;  // low-order rounding range
    int omega;            // most hints in a signature
    int ctilde_bytes;     // commitment hash length, lambda / 4
    [[nodiscard]] constexpr std::int32_t gamma1() const { return std::int32_t{1} << gamma1_bits; }
    [[nodiscard]] constexpr std::int32_t beta() const { return tau * eta; }
    [[nodiscard]] constexpr int z_bits() const { return gamma1_bits + 1; }
    [[nodiscard]] constexpr int w1_bits() const { return gamma2 == (Q - 1) / 88 ? 6 : 4; }
    [[nodiscard]] constexpr std::size_t pk_size() const { return 32 + std::size_t(k) * 320; }
    [[nodiscard]] constexpr std::size_t sig_size() const {
        return std::size_t(ctilde_bytes) + std::size_t(l) * 32 * z_bits() + omega + k;
    }
};

inline constexpr Params PARAMS_44{4, 4, 39, 2, 17, (Q - 1) / 88, 80, 32};
inline constexpr Params PARAMS_65{6, 5, 49, 4, 19, (Q - 1) / 32, 55, 48};
inline constexpr Params PARAMS_87{8, 7, 60, 2, 19, (Q - 1) / 32, 75, 64};
inline constexpr int MAX_K = 8;
inline constexpr int MAX_L = 7;

[[nodiscard]] constexpr const Params& params_of(ParamSet set) {
    switch (set) {
    case ParamSet::MlDsa44: return PARAMS_44;
    case ParamSet::MlDsa65: return PARAMS_65;
    case ParamSet::MlDsa87: return PARAMS_87;
    }
    return PARAMS_44;
}

// ---- arithmetic mod Q -----------------------------------------------------
// Montgomery form with R = 2^32: mont_reduce(a) = a / R mod Q, in (-Q, Q) for
// |a| < 2^31 * Q.

constexpr std::uint32_t inverse_mod_2_32(std::uint32_t a) {
    std::uint32_t x = 1;
    for (int i = 0; i < 5; ++i) x *= 2 - a * x;  // Newton: doubles the correct low bits
    return x;
}
inline constexpr std::uint32_t QINV = inverse_mod_2_32(static_cast<std::uint32_t>(Q));
static_assert(static_cast<std::uint32_t>(Q) * QINV == 1);

constexpr std::int32_t mont_reduce(std::int64_t a) {
    const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(a) * QINV));
    return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * Q) >> 32);
}

// A representative of a mod Q of magnitude below about 0.75 Q, for |a| < 2^31 - 2^22.
constexpr std::int32_t reduce32(std::int32_t a) {
    const std::int32_t t = (a + (1 << 22)) >> 23;
    return a - t * Q;
}

// The representative in [0, Q) of any value.
constexpr std::int32_t freeze(std::int32_t a) {
    const std::int32_t r = a % Q;
    return r < 0 ? r + Q : r;
}

constexpr std::int64_t pow_mod(std::int64_t b, std::int64_t e) {
    std::int64_t r = 1;
    for (b %= Q; e > 0; e >>= 1, b = b * b % Q)
        if (e & 1) r = r * b % Q;
    return r;
}

constexpr int bit_reverse8(int m) {
    int r = 0;
    for (int i = 0; i < 8; ++i) r |= ((m >> i) & 1) << (7 - i);
    return r;
}

// ROOT^bitrev8(m), times R, mod Q: the butterfly factors in Montgomery form.
inline constexpr std::array<std::int32_t, N> ZETAS = [] {
    std::array<std::int32_t, N> z{};
    const std::int64_t r_mod_q = (std::int64_t{1} << 32) % Q;
    for (int m = 0; m < N; ++m) z[m] = static_cast<std::int32_t>(pow_mod(ROOT, bit_reverse8(m)) * r_mod_q % Q);
    return z;
}();
static_assert(pow_mod(ROOT, 256) == Q - 1, "ROOT has order 512");

// 256^-1 * R^2 mod Q: scales the inverse transform and cancels the R^-1 that
// each Montgomery pointwise product leaves behind.
inline constexpr std::int32_t INVERSE_SCALE = static_cast<std::int32_t>(
    pow_mod(256, Q - 2) * ((std::int64_t{1} << 32) % Q) % Q * ((std::int64_t{1} << 32) % Q) % Q);

using Poly = std::array<std::int32_t, N>;

/// The operations whose cost dominates verification, one implementation per
/// back end. Every function gives the same result in both.
template <class Arith>
struct Kernels;

struct PortableArith {};
/// Only to be run where cpu_has_avx2() answers true.
struct Avx2Arith {};

#define TESSARIL_MLDSA_KERNELS                                                                          \
    /* Coefficients of magnitude below Q in; outputs below 9 Q. */                                      \
    static void ntt(Poly& w) noexcept;                                                                  \
    /* Coefficients of magnitude below Q in; outputs in (-Q, Q), multiplied by R (see INVERSE_SCALE). */ \
    static void inverse_ntt(Poly& w) noexcept;                                                          \
    /* acc += a * b, pointwise, in Montgomery form. */                                                  \
    static void multiply_add(Poly& acc, const Poly& a, const Poly& b) noexcept;                         \
    /* acc = reduce32(acc - c * t1), pointwise, in Montgomery form. */                                  \
    static void multiply_subtract_reduce(Poly& acc, const Poly& c, const Poly& t1) noexcept;            \
    /* Polynomial i of z: false when a coefficient is at or above the bound. */                          \
    static bool unpack_z(const Params& p, const std::uint8_t* bytes, Poly& z) noexcept;                 \
    /* Row `row` of t1, times 2^d. */                                                                   \
    static void unpack_t1(const std::uint8_t* bytes, Poly& t1) noexcept;                                \
    /* w1 = UseHint(hint, w') packed w1_bits per coefficient; w' in (-Q, Q). */                         \
    static void use_hint_pack(const Params& p, const Poly& w, const std::array<std::uint8_t, N>& hint,  \
                              std::uint8_t* packed) noexcept;                                           \
    /* Matrix entries first .. first + count - 1 in row-major order (count <= 4), in the transform domain. */ \
    static void sample_matrix(const std::uint8_t rho[32], int k, int l, Poly* entries, int first,       \
                              int count) noexcept;

template <>
struct Kernels<PortableArith> {
    TESSARIL_MLDSA_KERNELS
};
template <>
struct Kernels<Avx2Arith> {
    TESSARIL_MLDSA_KERNELS
};
#undef TESSARIL_MLDSA_KERNELS

/// The high bits of r in [0, Q), corrected by one step in the direction of
/// the low bits when the hint is set: the portable rule both back ends follow.
std::int32_t use_hint(std::int32_t r, bool hint, std::int32_t gamma2) noexcept;

/// Whether this CPU has AVX2. Read once; safe on any thread.
[[nodiscard]] bool cpu_has_avx2() noexcept;

/// The commitment hash the signature's response and hints lead to, or
/// nothing when the encoding is refused before (sizes, hints, the bound on
/// z). verify() is this compared with the signature's own hash.
template <class Arith>
[[nodiscard]] std::optional<std::array<std::uint8_t, 64>> recompute_commitment(
    ParamSet set, ByteView public_key, ByteView message, ByteView context, ByteView signature) noexcept;

/// verify() on one back end.
template <class Arith>
[[nodiscard]] bool verify_with(ParamSet set, ByteView public_key, ByteView message, ByteView context,
                               ByteView signature) noexcept;

}  // namespace tessaril::mldsa::detail
