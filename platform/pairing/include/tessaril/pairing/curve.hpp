#pragma once
// Short Weierstrass curves y^2 = x^3 + b (a = 0) over any field F of the
// tower: affine points, Jacobian points (x = X/Z^2, y = Y/Z^3, Z = 0 is the
// point at infinity) and windowed-NAF scalar multiplication.

#include <algorithm>
#include <array>
#include <cstdint>

#include "tessaril/pairing/field.hpp"

namespace tessaril::pairing {

template <class F>
struct Affine {
    F x{}, y{};
    bool infinity = true;
    friend bool operator==(const Affine&, const Affine&) = default;
};

template <class F>
struct Jacobian {
    F x{}, y{}, z{};

    static Jacobian identity() noexcept { return {F::one(), F::one(), F::zero()}; }
    static Jacobian from_affine(const Affine<F>& p) noexcept {
        return p.infinity ? identity() : Jacobian{p.x, p.y, F::one()};
    }
    bool is_identity() const noexcept { return z.is_zero(); }
    Jacobian neg() const noexcept { return {x, -y, z}; }

    Affine<F> to_affine() const noexcept {
        if (is_identity()) return {};
        const F zi = z.inverse();
        const F zi2 = zi.square();
        return {x * zi2, y * zi2 * zi, false};
    }

    /// Same point, whatever the representatives.
    bool equals(const Jacobian& o) const noexcept {
        if (is_identity() || o.is_identity()) return is_identity() && o.is_identity();
        const F z1 = z.square();
        const F z2 = o.z.square();
        return x * z2 == o.x * z1 && y * z2 * o.z == o.y * z1 * z;
    }

    Jacobian dbl() const noexcept {
        if (is_identity()) return *this;
        const F a = x.square();
        const F b = y.square();
        const F c = b.square();
        const F d = ((x + b).square() - a - c).dbl();
        const F e = a.dbl() + a;
        const F f = e.square();
        const F x3 = f - d.dbl();
        const F c8 = c.dbl().dbl().dbl();
        return {x3, e * (d - x3) - c8, (y * z).dbl()};
    }

    Jacobian add(const Jacobian& o) const noexcept {
        if (is_identity()) return o;
        if (o.is_identity()) return *this;
        const F z1z1 = z.square();
        const F z2z2 = o.z.square();
        const F u1 = x * z2z2;
        const F u2 = o.x * z1z1;
        const F s1 = y * o.z * z2z2;
        const F s2 = o.y * z * z1z1;
        const F h = u2 - u1;
        const F r0 = s2 - s1;
        if (h.is_zero()) return r0.is_zero() ? dbl() : identity();
        const F i = h.dbl().square();
        const F j = h * i;
        const F r = r0.dbl();
        const F v = u1 * i;
        const F x3 = r.square() - j - v.dbl();
        const F y3 = r * (v - x3) - (s1 * j).dbl();
        const F z3 = ((z + o.z).square() - z1z1 - z2z2) * h;
        return {x3, y3, z3};
    }

    Jacobian add_affine(const Affine<F>& q) const noexcept {
        if (q.infinity) return *this;
        if (is_identity()) return from_affine(q);
        const F z1z1 = z.square();
        const F u2 = q.x * z1z1;
        const F s2 = q.y * z * z1z1;
        const F h = u2 - x;
        const F r0 = s2 - y;
        if (h.is_zero()) return r0.is_zero() ? dbl() : identity();
        const F hh = h.square();
        const F i = hh.dbl().dbl();
        const F j = h * i;
        const F r = r0.dbl();
        const F v = x * i;
        const F x3 = r.square() - j - v.dbl();
        const F y3 = r * (v - x3) - (y * j).dbl();
        const F z3 = (z + h).square() - z1z1 - hh;
        return {x3, y3, z3};
    }
};

/// Signed digits of a scalar in width-5 non-adjacent form, least significant
/// first: every non-zero digit is odd, |d| <= 15, followed by >= 4 zeros.
template <std::size_t M>
struct Wnaf {
    std::array<std::int8_t, 64 * M + 1> digits{};
    std::size_t length = 0;

    explicit Wnaf(Limbs<M> k) noexcept {
        while (!limbs_zero(k)) {
            std::int8_t d = 0;
            if (k[0] & 1) {
                const int m = int(k[0] & 31);
                d = std::int8_t(m > 16 ? m - 32 : m);
                if (d > 0) {
                    k = limbs_sub_small(k, u64(d));
                } else {
                    k = limbs_add_small(k, u64(-d));
                }
            }
            digits[length++] = d;
            k = limbs_shr1(k);
        }
    }
};

/// [k]P for a scalar of M limbs (any value; no reduction is assumed).
template <class F, std::size_t M>
Jacobian<F> mul_wnaf(const Jacobian<F>& p, const Limbs<M>& k) noexcept {
    // Adding up to 15 to a full-width scalar can carry past the top limb, so
    // the digits are taken over one spare limb.
    Limbs<M + 1> wide{};
    for (std::size_t i = 0; i < M; ++i) wide[i] = k[i];
    const Wnaf<M + 1> naf(wide);
    Jacobian<F> table[8];
    table[0] = p;
    const Jacobian<F> p2 = p.dbl();
    for (int i = 1; i < 8; ++i) table[i] = table[i - 1].add(p2);
    Jacobian<F> acc = Jacobian<F>::identity();
    for (std::size_t i = naf.length; i-- > 0;) {
        acc = acc.dbl();
        const int d = naf.digits[i];
        if (d > 0) acc = acc.add(table[(d - 1) / 2]);
        if (d < 0) acc = acc.add(table[(-d - 1) / 2].neg());
    }
    return acc;
}

/// The affine forms of n Jacobian points through one inversion (Montgomery's
/// trick: the inverse of the product of the Z, then one product back per
/// point). False, and nothing written, when a point is at infinity.
template <class F, std::size_t N>
bool batch_to_affine(const Jacobian<F> (&in)[N], Affine<F> (&out)[N]) noexcept {
    F prefix[N];
    F acc = F::one();
    for (std::size_t i = 0; i < N; ++i) {
        if (in[i].is_identity()) return false;
        prefix[i] = acc;
        acc = acc * in[i].z;
    }
    F inv = acc.inverse();
    for (std::size_t i = N; i-- > 0;) {
        const F zi = inv * prefix[i];
        inv = inv * in[i].z;
        const F zi2 = zi.square();
        out[i] = {in[i].x * zi2, in[i].y * zi2 * zi, false};
    }
    return true;
}

/// [k1]P + [k2]phi(P) for an endomorphism phi of the curve, given on Jacobian
/// points (`endo`), with k1, k2 as magnitudes and signs: the two width-5 NAFs
/// share one run of doublings (Straus), so a scalar split into two halves
/// (GLV) costs about half the doublings of mul_wnaf.
template <class F, std::size_t M, class Endo>
Jacobian<F> mul_endo(const Jacobian<F>& p, const Limbs<M>& k1, bool neg1, const Limbs<M>& k2, bool neg2,
                     Endo endo) noexcept {
    Limbs<M + 1> w1{}, w2{};
    for (std::size_t i = 0; i < M; ++i) {
        w1[i] = k1[i];
        w2[i] = k2[i];
    }
    const Wnaf<M + 1> naf1(w1), naf2(w2);
    if (p.is_identity()) return p;
    Jacobian<F> t1[8];
    t1[0] = neg1 ? p.neg() : p;
    const Jacobian<F> p2 = t1[0].dbl();
    for (int i = 1; i < 8; ++i) t1[i] = t1[i - 1].add(p2);
    // The tables in affine form make each addition a mixed one, four products
    // cheaper; the one inversion that takes costs less than the forty-odd
    // additions save. P lies in the group of prime order r > 15 where phi acts
    // as a scalar, so none of its multiples 1..15 is at infinity.
    Affine<F> a1[8], a2[8];
    (void)batch_to_affine(t1, a1);
    for (int i = 0; i < 8; ++i) {
        const Jacobian<F> e = endo(Jacobian<F>{a1[i].x, a1[i].y, F::one()});
        a2[i] = {e.x, neg1 != neg2 ? -e.y : e.y, false};
    }
    const auto pick = [](const Affine<F>(&t)[8], int d) {
        const Affine<F>& a = t[((d > 0 ? d : -d) - 1) / 2];
        return d > 0 ? a : Affine<F>{a.x, -a.y, false};
    };
    Jacobian<F> acc = Jacobian<F>::identity();
    for (std::size_t i = std::max(naf1.length, naf2.length); i-- > 0;) {
        acc = acc.dbl();
        const int d1 = naf1.digits[i], d2 = naf2.digits[i];
        if (d1 != 0) acc = acc.add_affine(pick(a1, d1));
        if (d2 != 0) acc = acc.add_affine(pick(a2, d2));
    }
    return acc;
}

}  // namespace tessaril::pairing
