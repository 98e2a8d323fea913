#pragma once
// Points of the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2 in the
// coordinate systems of Hisil, Wong, Carter and Dawson ("Twisted Edwards
// curves revisited", 2008):
//   P3         extended (X : Y : Z : T), x = X/Z, y = Y/Z, xy = T/Z
//   P2         projective (X : Y : Z), enough for a doubling
//   Completed  (E, F, G, H) with X = EF, Y = GH, Z = FG, T = EH: the raw
//              output of an addition or doubling, before the final products
//   Cached     (Y + X, Y - X, Z, 2dT): an addend prepared once, used often
//   Niels      (y + x, y - x, 2dxy): a cached addend with Z = 1
// The formulas are complete for this curve: no input needs a special case.

#include "field.hpp"

namespace tessaril::ed25519::detail {

struct P3 { Fe X, Y, Z, T; };
struct P2 { Fe X, Y, Z; };
struct Completed { Fe E, F, G, H; };
struct Cached { Fe YpX, YmX, Z, T2d; };
struct Niels { Fe YpX, YmX, XY2d; };

inline constexpr P3 P3_IDENTITY{FE_ZERO, FE_ONE, FE_ONE, FE_ZERO};

constexpr P2 to_p2(const Completed& c) { return {fe_mul(c.E, c.F), fe_mul(c.G, c.H), fe_mul(c.F, c.G)}; }
constexpr P3 to_p3(const Completed& c) {
    return {fe_mul(c.E, c.F), fe_mul(c.G, c.H), fe_mul(c.F, c.G), fe_mul(c.E, c.H)};
}
constexpr P2 to_p2(const P3& p) { return {p.X, p.Y, p.Z}; }
constexpr Cached to_cached(const P3& p) {
    return {fe_add(p.Y, p.X), fe_sub(p.Y, p.X), p.Z, fe_mul(p.T, FE_D2)};
}

constexpr Completed dbl(const P2& p) {
    const Fe a = fe_sq(p.X);
    const Fe b = fe_sq(p.Y);
    const Fe zz = fe_sq(p.Z);
    const Fe c = fe_add(zz, zz);
    const Fe h = fe_add(a, b);
    const Fe e = fe_sub(h, fe_sq(fe_add(p.X, p.Y)));
    const Fe g = fe_sub(a, b);
    const Fe f = fe_add(c, g);
    return {e, f, g, h};
}

// Shared body of p + q and p - q: negating q swaps Y + X with Y - X and
// negates its T, which moves C from G to F.
template <bool Subtract>
constexpr Completed add_cached(const P3& p, const Cached& q) {
    const Fe a = fe_mul(fe_sub(p.Y, p.X), Subtract ? q.YpX : q.YmX);
    const Fe b = fe_mul(fe_add(p.Y, p.X), Subtract ? q.YmX : q.YpX);
    const Fe c = fe_mul(p.T, q.T2d);
    const Fe zz = fe_mul(p.Z, q.Z);
    const Fe d = fe_add(zz, zz);
    const Fe e = fe_sub(b, a);
    const Fe h = fe_add(b, a);
    if constexpr (Subtract) return {e, fe_add(d, c), fe_sub(d, c), h};
    else return {e, fe_sub(d, c), fe_add(d, c), h};
}

template <bool Subtract>
constexpr Completed add_niels(const P3& p, const Niels& q) {
    const Fe a = fe_mul(fe_sub(p.Y, p.X), Subtract ? q.YpX : q.YmX);
    const Fe b = fe_mul(fe_add(p.Y, p.X), Subtract ? q.YmX : q.YpX);
    const Fe c = fe_mul(p.T, q.XY2d);
    const Fe d = fe_add(p.Z, p.Z);
    const Fe e = fe_sub(b, a);
    const Fe h = fe_add(b, a);
    if constexpr (Subtract) return {e, fe_add(d, c), fe_sub(d, c), h};
    else return {e, fe_sub(d, c), fe_add(d, c), h};
}

constexpr P3 neg(const P3& p) { return {fe_neg(p.X), p.Y, p.Z, fe_neg(p.T)}; }

constexpr Niels to_niels(const P3& p) {
    const Fe zinv = fe_invert(p.Z);
    const Fe x = fe_mul(p.X, zinv);
    const Fe y = fe_mul(p.Y, zinv);
    return {fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), FE_D2)};
}

/// The identity is (0 : c : c : 0) for any c != 0.
constexpr bool is_identity(const P3& p) { return fe_is_zero(p.X) && fe_is_zero(fe_sub(p.Y, p.Z)); }

constexpr bool equal(const P3& a, const P3& b) {
    return fe_is_zero(fe_sub(fe_mul(a.X, b.Z), fe_mul(b.X, a.Z))) &&
           fe_is_zero(fe_sub(fe_mul(a.Y, b.Z), fe_mul(b.Y, a.Z)));
}

// Decoding with the permissive rules used for consensus signatures: the
// 255-bit y may be any value below 2^255 (p and above are taken modulo p),
// and a sign bit of 1 with x = 0 is accepted (it names the same point).
// Refuses only y for which no x exists.
constexpr bool decode_permissive(const std::uint8_t* s, P3& out) {
    const Fe y = fe_from_bytes(s);
    const bool sign = (s[31] >> 7) != 0;
    const Fe yy = fe_sq(y);
    const Fe u = fe_sub(yy, FE_ONE);             // y^2 - 1
    const Fe v = fe_add(fe_mul(yy, FE_D), FE_ONE);  // d y^2 + 1, never 0
    // x = u v^3 (u v^7)^((p - 5) / 8) is a square root of u / v, or of -u / v
    const Fe v3 = fe_mul(fe_sq(v), v);
    const Fe v7 = fe_mul(fe_sq(v3), v);
    Fe x = fe_mul(fe_mul(u, v3), fe_pow_p58(fe_mul(u, v7)));
    const Fe vxx = fe_mul(v, fe_sq(x));
    if (!fe_is_zero(fe_sub(vxx, u))) {
        if (!fe_is_zero(fe_add(vxx, u))) return false;
        x = fe_mul(x, FE_SQRTM1);
    }
    if (fe_is_negative(x) != sign) x = fe_neg(x);
    out = {x, fe_carry(y), FE_ONE, fe_mul(x, y)};
    return true;
}

constexpr std::array<std::uint8_t, 32> encode(const P3& p) {
    const Fe zinv = fe_invert(p.Z);
    const Fe x = fe_mul(p.X, zinv);
    auto out = fe_to_bytes(fe_mul(p.Y, zinv));
    out[31] = static_cast<std::uint8_t>(out[31] | (fe_is_negative(x) ? 0x80 : 0));
    return out;
}

}  // namespace tessaril::ed25519::detail
