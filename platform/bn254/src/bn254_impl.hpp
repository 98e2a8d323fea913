#pragma once
// BN254 internals shared by the precompile entry points and the tests.

#include <cstdint>

#include "tessaril/pairing/curve.hpp"
#include "tessaril/pairing/field.hpp"
#include "tessaril/pairing/tower.hpp"
#include "tessaril/bn254.hpp"

namespace tessaril::bn254::detail {

using namespace ::tessaril::pairing;

struct FpCfg {
    static constexpr std::size_t N = 4;
    static constexpr Limbs<4> MODULUS =
        limbs_from_hex<4>("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47");
};
using Fq = Fp<FpCfg>;

/// xi = 9 + u: (a0 + a1 u)(9 + u) = (9 a0 - a1) + (a0 + 9 a1) u.
struct XiBn {
    template <class E>
    static constexpr E mul(const E& a) noexcept {
        const auto nine = [](const auto& x) { return x.dbl().dbl().dbl() + x; };
        return {nine(a.c0) - a.c1, a.c0 + nine(a.c1)};
    }
};
using Fq2 = Fp2<Fq, XiBn>;
using Fq6 = Fp6<Fq2>;
using Fq12 = Fp12<Fq2>;

using G1 = Jacobian<Fq>;
using G1Affine = Affine<Fq>;
using G2 = Jacobian<Fq2>;
using G2Affine = Affine<Fq2>;

/// The group order r.
inline constexpr Limbs<4> ORDER = limbs_from_hex<4>("30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001");
/// The curve parameter u (the loop length is 6u + 2).
inline constexpr u64 U = 0x44e992b44a6909f1;

/// Values derived once from the curve definition; immutable after the first call.
struct Constants {
    Fq2 twist_b;  ///< 3 / xi, the twist y^2 = x^3 + 3 / xi
    FrobeniusTable<Fq2> frob;
    Fq inv2;
};
const Constants& constants() noexcept;

bool g1_on_curve(const G1Affine& p) noexcept;
bool g2_on_curve(const G2Affine& q) noexcept;
bool g2_in_subgroup(const G2Affine& q) noexcept;

/// Reads 64 bytes: infinity as zeros, else coordinates below p on the curve.
Result<G1Affine, Bn254Error> decode_g1(const std::uint8_t* in) noexcept;
/// Reads 128 bytes (imaginary part first) and checks curve and subgroup.
Result<G2Affine, Bn254Error> decode_g2(const std::uint8_t* in) noexcept;
void encode_g1(const G1Affine& p, std::uint8_t* out) noexcept;

/// The product of the Miller loops of the optimal ate pairing over the pairs
/// whose points are both finite.
Fq12 miller_loop(const G1Affine* p, const G2Affine* q, std::size_t n) noexcept;
/// f^((p^12 - 1) / r).
Fq12 final_exponentiation(const Fq12& f) noexcept;

}  // namespace tessaril::bn254::detail
