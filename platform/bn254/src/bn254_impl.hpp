#pragma once
// BN254 internals shared by the precompile entry points and the tests.
//
// Everything is a class template over the product routine (PortableArith or
// AdxArith, see tessaril/pairing/field.hpp); the public functions pick one
// instantiation per call, so the choice costs one predictable branch per
// precompile call rather than one per field multiplication.

#include <array>
#include <cstdint>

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
        const auto nine = [](const auto& x) { return x.dbl().dbl().dbl() + x; };
        return {nine(a.c0) - a.c1, a.c0 + nine(a.c1)};
    }
};

/// The group order r.
inline constexpr Limbs<4> ORDER = limbs_from_hex<4>("30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001");
/// The curve parameter u (the loop length is 6u + 2).
inline constexpr u64 U = 0x44e992b44a6909f1;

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
    };
    static const Constants& constants() noexcept;

    static bool g1_on_curve(const G1Affine& p) noexcept;
    static bool g2_on_curve(const G2Affine& q) noexcept;
    static bool g2_in_subgroup(const G2Affine& q) noexcept;

    /// Reads 64 bytes: infinity as zeros, else coordinates below p on the curve.
    static Result<G1Affine, Bn254Error> decode_g1(const std::uint8_t* in) noexcept;
    /// Reads 128 bytes (imaginary part first) and checks curve and subgroup.
    static Result<G2Affine, Bn254Error> decode_g2(const std::uint8_t* in) noexcept;
    static void encode_g1(const G1Affine& p, std::uint8_t* out) noexcept;

    /// [k]P for any 256-bit k.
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
