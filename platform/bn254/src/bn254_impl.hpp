#pragma once
// BN254 internals shared by the precompile entry points and the tests.
//
// Everything is a class template over the product routine (PortableArith or
// AdxArith, see tessaril/pairing/field.hpp); the public functions pick one
// instantiation per call, so the choice costs one predictable branch per
// precompile call rather than one per field multiplication.

#include <array>
#include <cstdint>
#include <type_traits>

#include "tessaril/bn254.hpp"
#include "tessaril/pairing/curve.hpp"
#include "tessaril/pairing/field.hpp"
#include "tessaril/pairing/tower.hpp"

namespace tessaril::bn254::detail {

using namespace ::tessaril::pairing;

struct FpCfg {
    static constexpr std::size_t N = 4;
    static constexpr Limbs<4> MODULUS =
        limbs_from_hex<4>("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47");
};

/// xi = 9 + u: (a0 + a1 u)(9 + u) = (9 a0 - a1) + (a0 + 9 a1) u.
struct XiBn {
    template <class E>
    static constexpr E mul(const E& a) noexcept {
        if constexpr (E::Base::LAZY_WIDE) {
            if (!std::is_constant_evaluated()) {
                using F = typename E::Base;
                return {F::small_comb(9, a.c0, a.c1, true), F::small_comb(9, a.c1, a.c0, false)};
            }
        }
        const auto nine = [](const auto& x) { return x.dbl().dbl().dbl() + x; };
        return {nine(a.c0) - a.c1, a.c0 + nine(a.c1)};
    }
};

/// The group order r.
inline constexpr Limbs<4> ORDER = limbs_from_hex<4>("30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001");
/// The curve parameter u (the loop length is 6u + 2).
inline constexpr u64 U = 0x44e992b44a6909f1;

/// 6u^2 = p - r = t - 1, the eigenvalue of psi on G2 (127 bits).
inline constexpr Limbs<2> SIX_U_SQUARED = limbs_from_hex<2>("6f4d8248eeb859fbf83e9682e87cfd46");

/// The G1 endomorphism phi(x, y) = (beta x, y), beta a cube root of unity in
/// Fp, acts on G1 as multiplication by lambda, a cube root of unity mod r:
/// phi(P) = [lambda]P (the tests check it on random points). Of the two roots
/// of each, these are the matching pair.
inline constexpr Limbs<4> BETA = limbs_from_hex<4>("30644e72e131a0295e6dd9e7e0acccb0c28f069fbb966e3de4bd44e5607cfd48");
inline constexpr Limbs<4> LAMBDA = limbs_from_hex<4>("30644e72e131a029048b6e193fd84104cc37a73fec2bc5e9b8ca0b2d36636f23");

/// A reduced basis (A1, -B1), (B1, B2) of the lattice {(a, b) : a + b lambda = 0
/// mod r}, from the extended Euclid run on r and lambda stopped at sqrt(r)
/// (Gallant, Lambert and Vanstone, 2001); its determinant A1 B2 + B1^2 is r.
/// G1C = floor(2^256 B2 / r) and G2C = floor(2^256 B1 / r) give the rounding
/// coefficients of k by one multiplication each.
inline constexpr Limbs<2> GLV_A1 = limbs_from_hex<2>("6f4d8248eeb859fc8211bbeb7d4f1128");
inline constexpr Limbs<2> GLV_B1 = limbs_from_hex<2>("89d3256894d213e3");
inline constexpr Limbs<2> GLV_B2 = limbs_from_hex<2>("6f4d8248eeb859fd0be4e1541221250b");
inline constexpr Limbs<3> GLV_G1C = limbs_from_hex<3>("24ccef014a773d2d25398fd0300ff6565");
inline constexpr Limbs<3> GLV_G2C = limbs_from_hex<3>("2d91d232ec7e0b3d7");

/// k = k1 + k2 lambda mod r with |k1|, |k2| below 2^128, for k < r.
struct GlvSplit {
    Limbs<4> k1, k2;  ///< magnitudes
    bool neg1 = false, neg2 = false;
};
GlvSplit glv_split(const Limbs<4>& k) noexcept;

template <class A>
struct Bn254 {
    using Fq = Fp<FpCfg, A>;
    using Fq2 = Fp2<Fq, XiBn>;
    using Fq6 = Fp6<Fq2>;
    using Fq12 = Fp12<Fq2>;
    using G1 = Jacobian<Fq>;
    using G1Affine = Affine<Fq>;
    using G2 = Jacobian<Fq2>;
    using G2Affine = Affine<Fq2>;

    /// Values derived once from the curve definition; immutable after the first call.
    struct Constants {
        Fq2 twist_b;  ///< 3 / xi, the twist y^2 = x^3 + 3 / xi
        FrobeniusTable<Fq2> frob;
        Fq inv2;
        Fq beta;  ///< BETA in Montgomery form
    };
    static const Constants& constants() noexcept;

    static bool g1_on_curve(const G1Affine& p) noexcept;
    static bool g2_on_curve(const G2Affine& q) noexcept;
    static bool g2_in_subgroup(const G2Affine& q) noexcept;
    /// The definition, [r]Q = O; the tests hold g2_in_subgroup to it.
    static bool g2_in_subgroup_by_order(const G2Affine& q) noexcept;
    /// The untwist-Frobenius-twist endomorphism psi on affine twist points.
    static G2Affine psi(const G2Affine& q) noexcept;

    /// Reads 64 bytes: infinity as zeros, else coordinates below p on the curve.
    static Result<G1Affine, Bn254Error> decode_g1(const std::uint8_t* in) noexcept;
    /// Reads 128 bytes (imaginary part first) and checks curve and subgroup.
    static Result<G2Affine, Bn254Error> decode_g2(const std::uint8_t* in) noexcept;
    static void encode_g1(const G1Affine& p, std::uint8_t* out) noexcept;

    /// [k]P for k < r, through the endomorphism (GLV).
    static G1 g1_mul(const G1Affine& p, const Limbs<4>& k) noexcept;

    /// The product of the Miller loops of the optimal ate pairing over the pairs
    /// whose points are both finite.
    static Fq12 miller_loop(const G1Affine* p, const G2Affine* q, std::size_t n) noexcept;
    /// f^((p^12 - 1) / r).
    static Fq12 final_exponentiation(const Fq12& f) noexcept;

    // The precompile entry points for this instantiation.
    static Result<std::array<std::uint8_t, 64>, Bn254Error> ec_add(ByteView input) noexcept;
    static Result<std::array<std::uint8_t, 64>, Bn254Error> ec_mul(ByteView input) noexcept;
    static Result<bool, Bn254Error> pairing_check(ByteView input) noexcept;
};

extern template struct Bn254<PortableArith>;
extern template struct Bn254<AdxArith>;

using Portable = Bn254<PortableArith>;
using Fast = Bn254<AdxArith>;

}  // namespace tessaril::bn254::detail
