#pragma once
// The quadratic, cubic and quadratic towers Fp2 = Fp[u]/(u^2 + 1),
// Fp6 = Fp2[v]/(v^3 - xi), Fp12 = Fp6[w]/(w^2 - v) that pairing-friendly
// curves of embedding degree 12 use. The curve supplies the non-residue xi.

#include <cstddef>
#include <type_traits>

#include "tessaril/pairing/field.hpp"

namespace tessaril::pairing {

/// Fp2 = Fp[u]/(u^2 + 1). `Xi` supplies mul_by_xi for the cubic tower above.
template <class F, class Xi>
struct Fp2 {
    using Base = F;
    using XiType = Xi;
    F c0, c1;

    friend constexpr bool operator==(const Fp2&, const Fp2&) = default;
    static constexpr Fp2 zero() noexcept { return {}; }
    static constexpr Fp2 one() noexcept { return {F::one(), F::zero()}; }
    constexpr bool is_zero() const noexcept { return c0.is_zero() && c1.is_zero(); }

    friend constexpr Fp2 operator+(const Fp2& a, const Fp2& b) noexcept { return {a.c0 + b.c0, a.c1 + b.c1}; }
    friend constexpr Fp2 operator-(const Fp2& a, const Fp2& b) noexcept { return {a.c0 - b.c0, a.c1 - b.c1}; }
    constexpr Fp2 operator-() const noexcept { return {-c0, -c1}; }
    friend constexpr Fp2 operator*(const Fp2& a, const Fp2& b) noexcept {
        if constexpr (F::LAZY_FP2) {
            if (!std::is_constant_evaluated()) {
                Fp2 r;
                F::fp2_mul_lazy(r.c0, r.c1, a.c0, a.c1, b.c0, b.c1);
                return r;
            }
        }
        const F t0 = a.c0 * b.c0;
        const F t1 = a.c1 * b.c1;
        return {t0 - t1, (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
    }
    friend constexpr Fp2 operator*(const Fp2& a, const F& s) noexcept { return {a.c0 * s, a.c1 * s}; }
    Fp2& operator+=(const Fp2& o) noexcept { return *this = *this + o; }
    Fp2& operator-=(const Fp2& o) noexcept { return *this = *this - o; }
    Fp2& operator*=(const Fp2& o) noexcept { return *this = *this * o; }
    constexpr Fp2 dbl() const noexcept { return {c0.dbl(), c1.dbl()}; }
    constexpr Fp2 square() const noexcept {
        const F t = c0 * c1;
        return {(c0 + c1) * (c0 - c1), t.dbl()};
    }
    constexpr Fp2 conj() const noexcept { return {c0, -c1}; }
    constexpr Fp2 mul_by_xi() const noexcept { return Xi::mul(*this); }
    constexpr Fp2 inverse() const noexcept {
        const F t = (c0.square() + c1.square()).inverse();
        return {c0 * t, -(c1 * t)};
    }
    template <std::size_t M>
    constexpr Fp2 pow(const Limbs<M>& e) const noexcept {
        Fp2 r = one();
        for (std::size_t i = limbs_bits(e); i-- > 0;) {
            r = r.square();
            if (limbs_bit(e, i)) r = r * *this;
        }
        return r;
    }
};

/// An Fp2 value at double width, each coordinate modulo 2^(128N) for an
/// N-limb base field (see Fp::LAZY_WIDE); only the lazy products below make
/// and consume it.
template <class F>
struct Fp2Wide {
    using W = typename F::Wide;
    W c0, c1;

    friend inline __attribute__((always_inline)) Fp2Wide operator+(const Fp2Wide& a, const Fp2Wide& b) noexcept {
        return {F::wide_add(a.c0, b.c0), F::wide_add(a.c1, b.c1)};
    }
    friend inline __attribute__((always_inline)) Fp2Wide operator-(const Fp2Wide& a, const Fp2Wide& b) noexcept {
        return {F::wide_sub(a.c0, b.c0), F::wide_sub(a.c1, b.c1)};
    }
    /// The exact product (x0 + x1 u)(y0 + y1 u) by Karatsuba, for coordinates
    /// below 2p: x0 + x1 and y0 + y1 stay below 4p < 2^(64N), so the middle
    /// product, below 16p^2, fits 2N limbs, and the coordinates come out as
    /// x0 y0 - x1 y1 in (-4p^2, 4p^2) and x0 y1 + x1 y0 in [0, 8p^2).
    static inline __attribute__((always_inline)) Fp2Wide mul(const Limbs<F::N>& x0, const Limbs<F::N>& x1,
                                                           const Limbs<F::N>& y0, const Limbs<F::N>& y1) noexcept {
        const W t0 = F::mul_wide(x0, y0);
        const W t1 = F::mul_wide(x1, y1);
        const W t2 = F::mul_wide(F::add_plain(x0, x1), F::add_plain(y0, y1));
        return {F::wide_sub(t0, t1), F::wide_sub(F::wide_sub(t2, t0), t1)};
    }
    template <class F2>
    static inline __attribute__((always_inline)) Fp2Wide mul(const F2& x, const F2& y) noexcept {
        return mul(x.c0.v, x.c1.v, y.c0.v, y.c1.v);
    }
    /// The product of the unreduced sums x + y and z + w, coordinates of all
    /// four reduced (so each sum is below 2p).
    template <class F2>
    static inline __attribute__((always_inline)) Fp2Wide mul_sums(const F2& x, const F2& y, const F2& z,
                                                                const F2& w) noexcept {
        return mul(F::add_plain(x.c0.v, y.c0.v), F::add_plain(x.c1.v, y.c1.v), F::add_plain(z.c0.v, w.c0.v),
                   F::add_plain(z.c1.v, w.c1.v));
    }
    /// A value congruent to x^2 modulo p, for reduced coordinates, from two
    /// products rather than Karatsuba's three: (x0 + x1)(x0 + p - x1) and
    /// 2 x0 x1, in [0, 4p^2) and [0, 2p^2). Both factors of each stay below
    /// 2p, which fits N limbs.
    template <class F2>
    static inline __attribute__((always_inline)) Fp2Wide square(const F2& x) noexcept {
        Limbs<F::N> minus_x1;
        limbs_sub(minus_x1, F::P, x.c1.v);
        return {F::mul_wide(F::add_plain(x.c0.v, x.c1.v), F::add_plain(x.c0.v, minus_x1)),
                F::mul_wide(F::add_plain(x.c0.v, x.c0.v), x.c1.v)};
    }
    /// Plus a reduced value, as x 2^(64N) in each coordinate.
    template <class F2>
    inline __attribute__((always_inline)) Fp2Wide& add_reduced(const F2& x) noexcept {
        F::wide_add_high(c0, x.c0);
        F::wide_add_high(c1, x.c1);
        return *this;
    }
    /// Both coordinates reduced; each exact value must lie in
    /// [-p 2^(64N), 2p 2^(64N)). The value is used up.
    template <class F2>
    inline __attribute__((always_inline)) F2 settle() noexcept {
        return {F::settle(c0), F::settle(c1)};
    }
};

/// Towers whose products by xi may be taken at double width: xi's product
/// has a wide form (Xi::mul_wide, which only adds for BLS12-381's xi = 1 + u)
/// and p < 2^(64N - 3), so that 2^(64N) > 8p leaves room for the wider sums
/// it makes (each use states its bounds).
template <class F2>
concept WideXi = F2::Base::LAZY_WIDE && (F2::Base::P[F2::Base::N - 1] >> 61) == 0 &&
                 requires(const Fp2Wide<typename F2::Base>& w) { F2::XiType::mul_wide(w); };

/// Fp6 = Fp2[v]/(v^3 - xi).
template <class F2>
struct Fp6 {
    F2 c0, c1, c2;
    using F = typename F2::Base;

    friend constexpr bool operator==(const Fp6&, const Fp6&) = default;
    static constexpr Fp6 zero() noexcept { return {}; }
    static constexpr Fp6 one() noexcept { return {F2::one(), F2::zero(), F2::zero()}; }
    constexpr bool is_zero() const noexcept { return c0.is_zero() && c1.is_zero() && c2.is_zero(); }

    friend constexpr Fp6 operator+(const Fp6& a, const Fp6& b) noexcept { return {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2}; }
    friend constexpr Fp6 operator-(const Fp6& a, const Fp6& b) noexcept { return {a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2}; }
    constexpr Fp6 operator-() const noexcept { return {-c0, -c1, -c2}; }
    friend constexpr Fp6 operator*(const Fp6& a, const Fp6& b) noexcept {
        if constexpr (F::LAZY_WIDE) {
            if (!std::is_constant_evaluated()) return mul_lazy(a, b);
        }
        const F2 t0 = a.c0 * b.c0;
        const F2 t1 = a.c1 * b.c1;
        const F2 t2 = a.c2 * b.c2;
        return {((a.c1 + a.c2) * (b.c1 + b.c2) - t1 - t2).mul_by_xi() + t0,
                (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1 + t2.mul_by_xi(),
                (a.c0 + a.c2) * (b.c0 + b.c2) - t0 - t2 + t1};
    }
    friend constexpr Fp6 operator*(const Fp6& a, const F2& s) noexcept { return {a.c0 * s, a.c1 * s, a.c2 * s}; }

    /// The Karatsuba product above with the six Fp2 products kept at double
    /// width and each result coordinate reduced once (ten reductions instead
    /// of twelve, and no modular corrections in between). Exact values, for
    /// reduced inputs, with P = p^2: a product of reduced Fp2 values has its
    /// real coordinate in (-P, P) and its imaginary one in [0, 2P); the sums
    /// of such products are taken exactly, whatever order the Karatsuba terms
    /// come in. So
    ///   s  = a1 b2 + a2 b1 (real in (-2P, 2P), imaginary in [0, 4P)) and
    ///   t2 = a2 b2 settle directly; xi times them is taken reduced, because
    ///   xi times a double-width value could leave the bounds settle() takes
    ///   (BN254's xi = 9 + u multiplies by nine);
    ///   c0 = a0 b0 + (xi s) 2^(64N) lies in (-P, 2P + p 2^(64N)),
    ///   c1 = a0 b1 + a1 b0 + (xi t2) 2^(64N) in (-2P, 4P + p 2^(64N)),
    ///   c2 = a0 b2 + a1 b1 + a2 b0 in (-3P, 6P).
    /// Every one is inside [-p 2^(64N), 2p 2^(64N)) as settle() needs, since
    /// 4p < 2^(64N) gives 6P < 2p 2^(64N) and 4P < p 2^(64N).
    static Fp6 mul_lazy(const Fp6& a, const Fp6& b) noexcept
        requires F::LAZY_WIDE
    {
        using W2 = Fp2Wide<F>;
        W2 t0 = W2::mul(a.c0, b.c0);
        const W2 t1 = W2::mul(a.c1, b.c1);
        W2 t2 = W2::mul(a.c2, b.c2);
        W2 s = W2::mul_sums(a.c1, a.c2, b.c1, b.c2) - t1 - t2;
        W2 r1 = W2::mul_sums(a.c0, a.c1, b.c0, b.c1) - t0 - t1;
        W2 r2 = W2::mul_sums(a.c0, a.c2, b.c0, b.c2) - t0 - t2 + t1;
        if constexpr (WideXi<F2>) {
            // xi s has (-6P, 2P) and (-2P, 6P), xi t2 (-3P, P) and (-P, 3P);
            // so c0 = t0 + xi s lies in (-7P, 3P) and (-2P, 8P), and
            // c1 = r1 + xi t2 in (-5P, 3P) and (-P, 7P), inside settle()'s
            // range since 2^(64N) > 8p: six reductions instead of ten.
            W2 c0 = t0 + F2::XiType::mul_wide(s);
            W2 c1 = r1 + F2::XiType::mul_wide(t2);
            return {c0.template settle<F2>(), c1.template settle<F2>(), r2.template settle<F2>()};
        }
        const F2 xs = s.template settle<F2>().mul_by_xi();
        const F2 xt2 = t2.template settle<F2>().mul_by_xi();
        return {t0.add_reduced(xs).template settle<F2>(), r1.add_reduced(xt2).template settle<F2>(),
                r2.template settle<F2>()};
    }
    constexpr Fp6 dbl() const noexcept { return {c0.dbl(), c1.dbl(), c2.dbl()}; }
    constexpr Fp6 square() const noexcept {
        // Chung-Hasan SQR2.
        const F2 s0 = c0.square();
        const F2 ab = c0 * c1;
        const F2 s1 = ab.dbl();
        const F2 s2 = (c0 - c1 + c2).square();
        const F2 bc = c1 * c2;
        const F2 s3 = bc.dbl();
        const F2 s4 = c2.square();
        return {s3.mul_by_xi() + s0, s4.mul_by_xi() + s1, s1 + s2 + s3 - s0 - s4};
    }
    /// Times v: (c0, c1, c2) -> (xi c2, c0, c1).
    constexpr Fp6 mul_by_v() const noexcept { return {c2.mul_by_xi(), c0, c1}; }
    /// Times b0 + b1 v (a line coefficient with no v^2 term).
    constexpr Fp6 mul_by_01(const F2& b0, const F2& b1) const noexcept {
        if constexpr (F::LAZY_WIDE) {
            if (!std::is_constant_evaluated()) return mul_by_01_lazy(b0, b1);
        }
        const F2 t0 = c0 * b0;
        const F2 t1 = c1 * b1;
        return {(c2 * b1).mul_by_xi() + t0, (c0 + c1) * (b0 + b1) - t0 - t1, t1 + c2 * b0};
    }
    /// mul_by_01 at double width, eight reductions instead of ten. With the
    /// bounds of mul_lazy: xi c2 b1 is taken reduced; c0 b0 + (xi c2 b1) 2^(64N)
    /// lies in (-P, 2P + p 2^(64N)), c0 b1 + c1 b0 and c1 b1 + c2 b0 in (-2P, 4P).
    Fp6 mul_by_01_lazy(const F2& b0, const F2& b1) const noexcept
        requires F::LAZY_WIDE
    {
        using W2 = Fp2Wide<F>;
        W2 t0 = W2::mul(c0, b0);
        const W2 t1 = W2::mul(c1, b1);
        W2 r1 = W2::mul_sums(c0, c1, b0, b1) - t0 - t1;
        W2 r2 = t1 + W2::mul(c2, b0);
        if constexpr (WideXi<F2>) {
            // xi c2 b1 has (-3P, P) and (-P, 3P), so c0 b0 + xi c2 b1 lies in
            // (-4P, 2P) and (-P, 5P): six reductions instead of eight.
            W2 c0 = t0 + F2::XiType::mul_wide(W2::mul(c2, b1));
            return {c0.template settle<F2>(), r1.template settle<F2>(), r2.template settle<F2>()};
        }
        const F2 x = (c2 * b1).mul_by_xi();
        return {t0.add_reduced(x).template settle<F2>(), r1.template settle<F2>(), r2.template settle<F2>()};
    }
    /// Times b1 v.
    constexpr Fp6 mul_by_1(const F2& b1) const noexcept { return {(c2 * b1).mul_by_xi(), c0 * b1, c1 * b1}; }
    constexpr Fp6 inverse() const noexcept {
        const F2 t0 = c0.square() - (c1 * c2).mul_by_xi();
        const F2 t1 = c2.square().mul_by_xi() - c0 * c1;
        const F2 t2 = c1.square() - c0 * c2;
        const F2 d = (c0 * t0 + (c2 * t1 + c1 * t2).mul_by_xi()).inverse();
        return {t0 * d, t1 * d, t2 * d};
    }
};

/// Fp12 = Fp6[w]/(w^2 - v). Over Fp2 the basis is w^0..w^5 with
/// c0 = (w^0, w^2, w^4) and c1 = (w^1, w^3, w^5).
template <class F2>
struct Fp12 {
    using F6 = Fp6<F2>;
    F6 c0, c1;

    friend constexpr bool operator==(const Fp12&, const Fp12&) = default;
    static constexpr Fp12 one() noexcept { return {F6::one(), F6::zero()}; }
    bool is_one() const noexcept { return *this == one(); }

    friend constexpr Fp12 operator*(const Fp12& a, const Fp12& b) noexcept {
        const F6 t0 = a.c0 * b.c0;
        const F6 t1 = a.c1 * b.c1;
        return {t0 + t1.mul_by_v(), (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
    }
    Fp12& operator*=(const Fp12& o) noexcept { return *this = *this * o; }
    constexpr Fp12 square() const noexcept {
        const F6 t = c0 * c1;
        return {(c0 + c1) * (c0 + c1.mul_by_v()) - t - t.mul_by_v(), t.dbl()};
    }
    /// The p^6-power Frobenius; the inverse on the cyclotomic subgroup.
    constexpr Fp12 conj() const noexcept { return {c0, -c1}; }
    constexpr Fp12 inverse() const noexcept {
        const F6 d = (c0.square() - c1.square().mul_by_v()).inverse();
        return {c0 * d, -(c1 * d)};
    }

    /// Times a line a + b w + c w^3 (the D-type twist's shape).
    constexpr Fp12 mul_by_014(const F2& a, const F2& b, const F2& c) const noexcept {
        const F6 t0 = c0 * a;
        const F6 t1 = c1.mul_by_01(b, c);
        return {t0 + t1.mul_by_v(), (c0 + c1).mul_by_01(a + b, c) - t0 - t1};
    }
    /// The six products two lines' coefficients give by Karatsuba, whatever
    /// places the line shape gives them: la ma, lb mb, lc mc and the sums
    /// la mb + ma lb, la mc + ma lc, lb mc + mb lc.
    struct LineProducts {
        F2 aa, bb, cc, ab, ac, bc;
    };
    static constexpr LineProducts line_products(const F2& la, const F2& lb, const F2& lc, const F2& ma,
                                                const F2& mb, const F2& mc) noexcept {
        LineProducts k;
        k.aa = la * ma;
        k.bb = lb * mb;
        k.cc = lc * mc;
        k.ab = (la + lb) * (ma + mb) - k.aa - k.bb;
        k.ac = (la + lc) * (ma + mc) - k.aa - k.cc;
        k.bc = (lb + lc) * (mb + mc) - k.bb - k.cc;
        return k;
    }
    /// Times the product of two lines of mul_by_014's shape, l = la + lb w +
    /// lc w^3 and m alike, formed first. With L = lb + lc v, M = mb + mc v,
    ///   (la + L w)(ma + M w) = (la ma + v L M) + (la M + ma L) w,
    /// six Fp2 products, whose w part has no v^2 term. One product with that
    /// takes 17 more: 23 in all, where two mul_by_014 take 26.
    constexpr Fp12 mul_by_014_014(const F2& la, const F2& lb, const F2& lc, const F2& ma, const F2& mb,
                                  const F2& mc) const noexcept {
        const LineProducts k = line_products(la, lb, lc, ma, mb, mc);
        const F6 lm0{k.cc.mul_by_xi() + k.aa, k.bb, k.bc};  // la ma + v L M, as v^3 = xi
        const F6 t0 = c0 * lm0;
        const F6 t1 = c1.mul_by_01(k.ab, k.ac);
        return {t0 + t1.mul_by_v(), (c0 + c1) * F6{lm0.c0 + k.ab, lm0.c1 + k.ac, lm0.c2} - t0 - t1};
    }
    /// Times a line a + b w^2 + c w^3 (the M-type twist's shape).
    constexpr Fp12 mul_by_023(const F2& a, const F2& b, const F2& c) const noexcept {
        const F6 t0 = c0.mul_by_01(a, b);
        const F6 t1 = c1.mul_by_1(c);
        return {t0 + t1.mul_by_v(), (c0 + c1).mul_by_01(a, b + c) - t0 - t1};
    }
    /// Times the product of two lines of mul_by_023's shape, l = la + lb w^2 +
    /// lc w^3 and m alike, formed first. With L = la + lb v, M = ma + mb v,
    /// each line is L + lc v w, and
    ///   (L + lc v w)(M + mc v w) = (L M + xi lc mc) + v (la mc + ma lc + (lb mc + mb lc) v) w,
    /// six Fp2 products; 23 in all, where two mul_by_023 take 26.
    constexpr Fp12 mul_by_023_023(const F2& la, const F2& lb, const F2& lc, const F2& ma, const F2& mb,
                                  const F2& mc) const noexcept {
        const LineProducts k = line_products(la, lb, lc, ma, mb, mc);
        const F6 lm0{k.cc.mul_by_xi() + k.aa, k.ab, k.bb};  // L M + xi lc mc, as (v w)^2 = v^3 = xi
        const F6 t0 = c0 * lm0;
        const F6 t1 = c1.mul_by_01(k.ac, k.bc).mul_by_v();
        return {t0 + t1.mul_by_v(), (c0 + c1) * F6{lm0.c0, lm0.c1 + k.ac, lm0.c2 + k.bc} - t0 - t1};
    }

    /// The Fp4 squaring of cyclotomic_square with its three Fp2 squares kept
    /// at double width, four reductions instead of six, where xi times a
    /// double-width value is cheap and safe (Xi::mul_wide; BLS12-381's
    /// xi = 1 + u, which only adds). With P = p^2 and the bounds of
    /// Fp2Wide::square (the real coordinate in [0, 4P), the imaginary one in
    /// [0, 2P), x + y reduced first): xi y^2 has (-2P, 4P) and [0, 6P), so
    /// x^2 + xi y^2 lies in (-2P, 8P) and [0, 8P), and (x + y)^2 - x^2 - y^2 in
    /// (-8P, 4P) and (-4P, 2P). Those are inside [-p 2^(64N), 2p 2^(64N)),
    /// as settle() needs, when 2^(64N) > 8p: BLS12-381 has 9.8p.
    static void fp4_square_lazy(const F2& x, const F2& y, F2& rx, F2& ry) noexcept
        requires WideXi<F2>
    {
        using W2 = Fp2Wide<typename F2::Base>;
        const W2 t0 = W2::square(x);
        const W2 t1 = W2::square(y);
        W2 a = F2::XiType::mul_wide(t1) + t0;
        W2 b = W2::square(x + y) - t0 - t1;
        rx = a.template settle<F2>();
        ry = b.template settle<F2>();
    }

    /// Squaring for elements of the cyclotomic subgroup (after the easy part
    /// of the final exponentiation): Granger-Scott over Fp4 = Fp2[s]/(s^2 - xi),
    /// s = w^3, with the element written A + B w + C w^2, A, B, C in Fp4.
    Fp12 cyclotomic_square() const noexcept {
        // A = c0.c0 + c1.c1 s, B = c1.c0 + c0.c2 s, C = c0.c1 + c1.c2 s
        auto fp4_square = [](const F2& x, const F2& y, F2& rx, F2& ry) {
            if constexpr (WideXi<F2>) {
                fp4_square_lazy(x, y, rx, ry);
                return;
            }
            const F2 t0 = x.square();
            const F2 t1 = y.square();
            rx = t1.mul_by_xi() + t0;
            ry = (x + y).square() - t0 - t1;
        };
        F2 a0, a1, b0, b1, c0s, c1s;
        fp4_square(c0.c0, c1.c1, a0, a1);
        fp4_square(c1.c0, c0.c2, b0, b1);
        fp4_square(c0.c1, c1.c2, c0s, c1s);
        Fp12 r;
        // A' = 3A^2 - 2 conj(A)
        r.c0.c0 = (a0 - c0.c0).dbl() + a0;
        r.c1.c1 = (a1 + c1.c1).dbl() + a1;
        // B' = 3 s C^2 + 2 conj(B): s (x + y s) = xi y + x s
        const F2 sc0 = c1s.mul_by_xi();
        const F2 sc1 = c0s;
        r.c1.c0 = (sc0 + c1.c0).dbl() + sc0;
        r.c0.c2 = (sc1 - c0.c2).dbl() + sc1;
        // C' = 3 B^2 - 2 conj(C)
        r.c0.c1 = (b0 - c0.c1).dbl() + b0;
        r.c1.c2 = (b1 + c1.c2).dbl() + b1;
        return r;
    }
};

/// Frobenius coefficients gamma_k[i] = xi^(i (p^k - 1) / 6), k = 1, 2, 3, for
/// the Fp12 basis w^i; p must be 1 mod 6.
template <class F2>
struct FrobeniusTable {
    F2 g[4][6];
    /// What a product by g[k][i] comes to: gamma_k[0] is always one, every
    /// gamma_2[i] lies in Fp (it is a norm), and some are -1, so apply()
    /// skips the product or halves it where it can.
    enum class Kind : unsigned char { General, One, MinusOne, Real };
    Kind kind[4][6];

    static FrobeniusTable make(const F2& xi) noexcept {
        using F = typename F2::Base;
        FrobeniusTable t{};
        const auto e = limbs_div_small(limbs_sub_small(F::P, 1), 6);
        const F2 g1 = xi.pow(e);
        F2 acc = F2::one();
        for (int i = 0; i < 6; ++i) {
            t.g[1][i] = acc;
            t.g[2][i] = acc * acc.conj();
            t.g[3][i] = acc * acc * acc.conj();
            acc = acc * g1;
        }
        for (int k = 0; k < 4; ++k) {
            for (int i = 0; i < 6; ++i) {
                const F2& x = t.g[k][i];
                t.kind[k][i] = x == F2::one()      ? Kind::One
                               : x == -F2::one()   ? Kind::MinusOne
                               : x.c1.is_zero()    ? Kind::Real
                                                   : Kind::General;
            }
        }
        return t;
    }

    /// f^(p^k) for k in 1..3.
    Fp12<F2> apply(const Fp12<F2>& f, int k) const noexcept {
        auto c = [k](const F2& x) { return (k & 1) ? x.conj() : x; };
        auto times = [&](const F2& x, int i) -> F2 {
            switch (kind[k][i]) {
            case Kind::One: return x;
            case Kind::MinusOne: return -x;
            case Kind::Real: return x * g[k][i].c0;
            case Kind::General: break;
            }
            return x * g[k][i];
        };
        Fp12<F2> r;
        r.c0.c0 = times(c(f.c0.c0), 0);
        r.c0.c1 = times(c(f.c0.c1), 2);
        r.c0.c2 = times(c(f.c0.c2), 4);
        r.c1.c0 = times(c(f.c1.c0), 1);
        r.c1.c1 = times(c(f.c1.c1), 3);
        r.c1.c2 = times(c(f.c1.c2), 5);
        return r;
    }
};

}  // namespace tessaril::pairing
