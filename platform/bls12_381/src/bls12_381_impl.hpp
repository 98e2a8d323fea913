#pragma once
// BLS12-381 internals shared by the KZG entry points and the tests.
//
// Everything is a class template over the product routine (PortableArith or
// AdxArith, see tessaril/pairing/field.hpp); the public functions pick one
// instantiation per call, so the choice costs one predictable branch per
// verification rather than one per field multiplication.

#include <array>
#include <cstdint>

#include "tessaril/bls12_381.hpp"
#include "tessaril/pairing/curve.hpp"
#include "tessaril/pairing/field.hpp"
#include "tessaril/pairing/tower.hpp"

namespace tessaril::bls12_381::detail {

using namespace ::tessaril::pairing;

struct FpCfg {
    static constexpr std::size_t N = 6;
    static constexpr Limbs<6> MODULUS = limbs_from_hex<6>(
        "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab");
};

/// xi = 1 + u: (a0 + a1 u)(1 + u) = (a0 - a1) + (a0 + a1) u.
struct XiBls {
    template <class E>
    static constexpr E mul(const E& a) noexcept {
        return {a.c0 - a.c1, a.c0 + a.c1};
    }
    /// The same at double width: a sum and a difference, modulo 2^(128N).
    template <class F>
    static Fp2Wide<F> mul_wide(const Fp2Wide<F>& a) noexcept {
        return {F::wide_sub(a.c0, a.c1), F::wide_add(a.c0, a.c1)};
    }
};

/// The group order r (the BLS modulus).
inline constexpr Limbs<4> ORDER = limbs_from_hex<4>("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");
/// |x| for the curve parameter x = -0xd201000000010000.
inline constexpr u64 X_ABS = 0xd201000000010000;

enum class DecodeError : std::uint8_t { BadFlags, NonCanonical, NotOnCurve, NotInSubgroup };

template <class A>
struct Bls12381 {
    using Fq = Fp<FpCfg, A>;
    using Fq2 = Fp2<Fq, XiBls>;
    using Fq6 = Fp6<Fq2>;
    using Fq12 = Fp12<Fq2>;
    using G1 = Jacobian<Fq>;
    using G1Affine = Affine<Fq>;
    using G2 = Jacobian<Fq2>;
    using G2Affine = Affine<Fq2>;

    static G1Affine g1_generator() noexcept;
    static G2Affine g2_generator() noexcept;
    static bool g1_in_subgroup(const G1Affine& p) noexcept;
    /// [k]P for P in G1 and k < r, through the endomorphism: k = k1 + k2 x^2
    /// with both halves below 2^128, and [x^2]P = -(beta x, y).
    static G1 g1_mul(const G1Affine& p, const Limbs<4>& k) noexcept;
    static bool g2_in_subgroup(const G2Affine& q) noexcept;

    /// Compressed encodings: x big-endian (for G2, x.c1 then x.c0), with the top
    /// three bits of the first byte as flags: compressed (must be set), infinity
    /// (then every other bit is zero), and the sign of y (set when y is the
    /// lexicographically larger root).
    static Result<G1Affine, DecodeError> decode_g1(const std::uint8_t* in48) noexcept;
    static Result<G2Affine, DecodeError> decode_g2(const std::uint8_t* in96) noexcept;
    static void encode_g1(const G1Affine& p, std::uint8_t* out48) noexcept;
    static void encode_g2(const G2Affine& q, std::uint8_t* out96) noexcept;

    static Fq12 miller_loop(const G1Affine* p, const G2Affine* q, std::size_t n) noexcept;
    /// The Miller loop of e(a, -G2) e(b, [tau]G2) over lines computed once.
    static Fq12 miller_loop_fixed_kzg(const G1Affine& a, const G1Affine& b) noexcept;
    static G2Affine kzg_tau_g2() noexcept;
    static G2Affine neg_g2_generator() noexcept;
    /// f^(3 (p^12 - 1) / r): the cube of the reduced pairing, which is 1 exactly
    /// when the reduced pairing is (3 does not divide r).
    static Fq12 final_exponentiation(const Fq12& f) noexcept;

    static Result<bool, KzgError> verify_kzg_proof(ByteView commitment48, ByteView z32, ByteView y32,
                                                   ByteView proof48) noexcept;
};

extern template struct Bls12381<PortableArith>;
extern template struct Bls12381<AdxArith>;

using Portable = Bls12381<PortableArith>;
using Fast = Bls12381<AdxArith>;

}  // namespace tessaril::bls12_381::detail
