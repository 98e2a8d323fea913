#pragma once
// The doubling and addition steps of a Miller loop over a sextic twist of a
// curve y^2 = x^3 + b with embedding degree 12: each moves the running point
// T of the twist and gives the line it crossed, evaluated at a G1 point P.
//
// The line is the same polynomial for every curve of this family; only the
// place its three coefficients take in Fp12 depends on the twist. A D-type
// twist (BN254) multiplies in the line as y_P + x_P w + c w^3 (mul_by_014),
// an M-type twist (BLS12-381) as c + x_P w^2 + y_P w^3 (mul_by_023), so the
// steps take that order as a parameter and the loops stay with the curves.

#include "tessaril/pairing/tower.hpp"

namespace tessaril::pairing {

/// Where the line's y_P term, x_P term and constant term go.
enum class LineOrder : unsigned char {
    YxC,  ///< {y_P term, x_P term, constant}: the D-type twist's a + b w + c w^3
    CxY,  ///< {constant, x_P term, y_P term}: the M-type twist's a + b w^2 + c w^3
};

/// A point of the twist in homogeneous projective coordinates (x = X/Z,
/// y = Y/Z), which the step formulas are written for.
template <class F2>
struct TwistProj {
    F2 x, y, z;
};

/// A line value, scaled by a factor the final exponentiation removes; a, b, c
/// are the coefficients in the order the curve's sparse product takes them.
template <class F2>
struct Line {
    F2 a, b, c;
};

/// Multiplies lines into an accumulator two at a time: two lines are
/// multiplied together first (mul_by_014_014, mul_by_023_023), which costs 23
/// Fp2 products where multiplying each into f costs 26. An odd line waits for
/// the next one, or for flush(), which must come before f is used otherwise.
template <LineOrder O, class F12, class F2>
class LinePairs {
public:
    explicit LinePairs(F12& f) noexcept : m_f(f) {}
    void take(const F2& a, const F2& b, const F2& c) noexcept {
        if (!m_holding) {
            m_held = {a, b, c};
            m_holding = true;
            return;
        }
        if constexpr (O == LineOrder::YxC) {
            m_f = m_f.mul_by_014_014(m_held.a, m_held.b, m_held.c, a, b, c);
        } else {
            m_f = m_f.mul_by_023_023(m_held.a, m_held.b, m_held.c, a, b, c);
        }
        m_holding = false;
    }
    void take(const Line<F2>& l) noexcept { take(l.a, l.b, l.c); }
    void flush() noexcept {
        if (!m_holding) return;
        if constexpr (O == LineOrder::YxC) {
            m_f = m_f.mul_by_014(m_held.a, m_held.b, m_held.c);
        } else {
            m_f = m_f.mul_by_023(m_held.a, m_held.b, m_held.c);
        }
        m_holding = false;
    }

private:
    F12& m_f;
    Line<F2> m_held{};
    bool m_holding = false;
};

/// Doubling step: the tangent at T, then T = 2T. `inv2` is 1/2 in the base
/// field and `twist_b` the twist's constant b'.
template <LineOrder O, class F2, class F>
Line<F2> double_step(TwistProj<F2>& t, const F& xp, const F& yp, const F& inv2, const F2& twist_b) noexcept {
    const F2 a = (t.x * t.y) * inv2;
    const F2 b = t.y.square();
    const F2 c = t.z.square();
    const F2 e = (c.dbl() + c) * twist_b;
    const F2 f = e.dbl() + e;
    const F2 g = (b + f) * inv2;
    const F2 h = (t.y + t.z).square() - (b + c);
    const F2 xx = t.x.square();
    const F2 e2 = e.square();
    t.x = a * (b - f);
    t.y = g.square() - (e2.dbl() + e2);
    t.z = b * h;
    // Each order written out, so the coefficients are built in place.
    if constexpr (O == LineOrder::YxC) {
        return {h * yp, -((xx.dbl() + xx) * xp), b - e};
    } else {
        return {b - e, -((xx.dbl() + xx) * xp), h * yp};
    }
}

/// Addition step: the line through T and the affine point (qx, qy) of the
/// twist, then T = T + Q.
template <LineOrder O, class F2, class F>
Line<F2> add_step(TwistProj<F2>& t, const F2& qx, const F2& qy, const F& xp, const F& yp) noexcept {
    const F2 theta = t.y - qy * t.z;
    const F2 lambda = t.x - qx * t.z;
    const F2 c = theta.square();
    const F2 d = lambda.square();
    const F2 e = lambda * d;
    const F2 f = t.z * c;
    const F2 g = t.x * d;
    const F2 h = e + f - g.dbl();
    t.x = lambda * h;
    t.y = theta * (g - h) - t.y * e;
    t.z = t.z * e;
    if constexpr (O == LineOrder::YxC) {
        return {lambda * yp, -(theta * xp), theta * qx - lambda * qy};
    } else {
        return {theta * qx - lambda * qy, -(theta * xp), lambda * yp};
    }
}

}  // namespace tessaril::pairing
