#include "tessaril/bn254.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "bn254_impl.hpp"
#include "tessaril/pairing/miller.hpp"

namespace tessaril::bn254 {

std::string message(Bn254Error e) {
    switch (e) {
    case Bn254Error::InvalidInputLength: return "invalid input length";
    case Bn254Error::InvalidFieldElement: return "invalid field element";
    case Bn254Error::PointNotOnCurve: return "point not on curve";
    case Bn254Error::PointNotInSubgroup: return "point not in subgroup";
    }
    return "unknown bn254 error";
}

namespace detail {
namespace {

// Width-w non-adjacent form of k, least significant digit first: every
// non-zero digit is odd with |d| < 2^(w - 1), and any two non-zero digits
// are at least w apart. Width 2 is the plain NAF.
struct LoopNaf {
    std::array<std::int8_t, 68> digits{};
    std::size_t length = 0;
};
constexpr LoopNaf naf_of(unsigned __int128 k, int w = 2) {
    LoopNaf n;
    const int mod = 1 << w;
    while (k != 0) {
        int d = 0;
        if (k & 1) {
            d = static_cast<int>(k & static_cast<unsigned>(mod - 1));
            if (d >= mod / 2) d -= mod;
            k = d > 0 ? k - static_cast<unsigned>(d) : k + static_cast<unsigned>(-d);
        }
        n.digits[n.length++] = static_cast<std::int8_t>(d);
        k >>= 1;
    }
    return n;
}
// The Miller loop runs over the digits of 6u + 2.
constexpr LoopNaf LOOP = naf_of((unsigned __int128)U * 6 + 2);

// The twist is of D type: lines multiply in as y_P + x_P w + c w^3.
constexpr LineOrder LINE_ORDER = LineOrder::YxC;

// u in width-4 NAF: 14 non-zero digits in +-{1, 3, 5, 7}, against 24 in the
// plain NAF, for three products that make f^3, f^5 and f^7. A negative digit
// costs the same product, by the conjugate (the inverse in the cyclotomic
// subgroup). Each power by u thus takes 16 products instead of 23.
constexpr LoopNaf U_NAF = naf_of(U, 4);

template <class Fq12>
Fq12 cyclotomic_exp_u(const Fq12& f) noexcept {
    Fq12 odd[4];  // f, f^3, f^5, f^7
    odd[0] = f;
    const Fq12 f2 = f.cyclotomic_square();
    for (int j = 1; j < 4; ++j) odd[j] = odd[j - 1] * f2;
    const auto power = [&](int d) { return d > 0 ? odd[(d - 1) / 2] : odd[(-d - 1) / 2].conj(); };
    std::size_t i = U_NAF.length - 1;
    Fq12 r = power(U_NAF.digits[i]);  // the top digit is positive
    while (i-- > 0) {
        r = r.cyclotomic_square();
        if (const int d = U_NAF.digits[i]; d != 0) r = r * power(d);
    }
    return r;
}

}  // namespace

template <class A>
const typename Bn254<A>::Constants& Bn254<A>::constants() noexcept {
    static const Constants k = [] {
        Constants c;
        const Fq2 xi{Fq::from_u64(9), Fq::one()};
        c.twist_b = Fq2{Fq::from_u64(3), Fq::zero()} * xi.inverse();
        c.frob = FrobeniusTable<Fq2>::make(xi);
        c.inv2 = Fq::from_u64(2).inverse();
        c.beta = Fq::from_limbs(BETA);
        return c;
    }();
    return k;
}

template <class A>
bool Bn254<A>::g1_on_curve(const G1Affine& p) noexcept {
    if (p.infinity) return true;
    return p.y.square() == p.x.square() * p.x + Fq::from_u64(3);
}

template <class A>
bool Bn254<A>::g2_on_curve(const G2Affine& q) noexcept {
    if (q.infinity) return true;
    return q.y.square() == q.x.square() * q.x + constants().twist_b;
}

template <class A>
auto Bn254<A>::psi(const G2Affine& q) noexcept -> G2Affine {
    if (q.infinity) return q;
    const auto& fr = constants().frob;
    return {q.x.conj() * fr.g[1][2], q.y.conj() * fr.g[1][3], false};
}

template <class A>
bool Bn254<A>::g2_in_subgroup_by_order(const G2Affine& q) noexcept {
    return mul_wnaf(G2::from_affine(q), ORDER).is_identity();
}

// Q on the twist lies in G2 exactly when
//     [u + 1]Q + psi([u]Q) + psi^2([u]Q) = psi^3([2u]Q),
// a test of El Housni, Guillevic and Piellard (2022) that costs one product
// by the 63-bit u instead of one by 6u^2. Why it is exact: psi is the p-power
// Frobenius of the curve carried through the twist isomorphism, so
// psi^2 = t psi - p with t = 6u^2 + 1, and the test reads (a + b psi)Q = O for
// two integers a, b. On G2 psi acts as p, and a + b p = 0 mod r, so every
// point of G2 passes. The kernel of a + b psi has a^2 + a b t + b^2 p points
// (a is not a multiple of p, so the map is separable), and that number has
// no factor in common with the cofactor 2p - r of G2 in the twist's group of
// r (2p - r) points, which holds r once. So the points of the twist's group
// that pass are those of order r: G2 itself. The tests check the test against
// [r]Q = O on random twist points, on points of each small order the cofactor
// has, and on the oracle's cases.
template <class A>
bool Bn254<A>::g2_in_subgroup(const G2Affine& q) noexcept {
    if (q.infinity) return true;
    const auto& fr = constants().frob;
    // psi and psi^2 on Jacobian points: conjugation is a field automorphism,
    // so it may be applied to X, Y and Z alike.
    const auto psi1 = [&](const G2& a) { return G2{a.x.conj() * fr.g[1][2], a.y.conj() * fr.g[1][3], a.z.conj()}; };
    const auto psi2 = [&](const G2& a) { return G2{a.x * fr.g[2][2], a.y * fr.g[2][3], a.z}; };
    const G2 p = G2::from_affine(q);
    const G2 uq = mul_wnaf(p, Limbs<1>{U});
    const G2 lhs = p.add(uq).add(psi1(uq)).add(psi2(uq));
    return lhs.equals(psi1(psi2(uq.dbl())));
}

template <class A>
auto Bn254<A>::decode_g1(const std::uint8_t* in) noexcept -> Result<G1Affine, Bn254Error> {
    G1Affine p;
    if (!Fq::from_bytes(in, p.x) || !Fq::from_bytes(in + 32, p.y)) return Bn254Error::InvalidFieldElement;
    p.infinity = p.x.is_zero() && p.y.is_zero();
    if (!g1_on_curve(p)) return Bn254Error::PointNotOnCurve;
    return p;
}

template <class A>
auto Bn254<A>::decode_g2(const std::uint8_t* in) noexcept -> Result<G2Affine, Bn254Error> {
    G2Affine q;
    if (!Fq::from_bytes(in, q.x.c1) || !Fq::from_bytes(in + 32, q.x.c0) || !Fq::from_bytes(in + 64, q.y.c1) ||
        !Fq::from_bytes(in + 96, q.y.c0))
        return Bn254Error::InvalidFieldElement;
    q.infinity = q.x.is_zero() && q.y.is_zero();
    if (!g2_on_curve(q)) return Bn254Error::PointNotOnCurve;
    if (!g2_in_subgroup(q)) return Bn254Error::PointNotInSubgroup;
    return q;
}

template <class A>
void Bn254<A>::encode_g1(const G1Affine& p, std::uint8_t* out) noexcept {
    if (p.infinity) {
        std::memset(out, 0, 64);
        return;
    }
    p.x.to_bytes(out);
    p.y.to_bytes(out + 32);
}

GlvSplit glv_split(const Limbs<4>& k) noexcept {
    // c1 = floor(k G1C / 2^256), c2 = floor(k G2C / 2^256), both below 2^128;
    // k1 = k - c1 A1 - c2 B1 and k2 = c1 B1 - c2 B2 in 256-bit two's
    // complement: the true values are below 2^128 in magnitude.
    auto high = [&](const Limbs<3>& g) {
        const Limbs<7> w = limbs_mul_wide(k, g);
        return Limbs<2>{w[4], w[5]};
    };
    const Limbs<2> c1 = high(GLV_G1C), c2 = high(GLV_G2C);
    Limbs<4> k1{}, k2{};
    limbs_sub(k1, k, limbs_mul_wide(c1, GLV_A1));
    limbs_sub(k1, k1, limbs_mul_wide(c2, GLV_B1));
    limbs_sub(k2, limbs_mul_wide(c1, GLV_B1), limbs_mul_wide(c2, GLV_B2));
    GlvSplit s;
    auto magnitude = [](const Limbs<4>& x, Limbs<4>& mag, bool& neg) {
        neg = (x[3] >> 63) != 0;
        mag = x;
        if (neg) limbs_sub(mag, Limbs<4>{}, x);
    };
    magnitude(k1, s.k1, s.neg1);
    magnitude(k2, s.k2, s.neg2);
    return s;
}

template <class A>
auto Bn254<A>::g1_mul(const G1Affine& p, const Limbs<4>& k) noexcept -> G1 {
    const GlvSplit s = glv_split(k);
    const Fq& beta = constants().beta;
    return mul_endo(G1::from_affine(p), s.k1, s.neg1, s.k2, s.neg2,
                    [&](const G1& q) { return G1{q.x * beta, q.y, q.z}; });
}

template <class A>
auto Bn254<A>::miller_loop(const G1Affine* p, const G2Affine* q, std::size_t n) noexcept -> Fq12 {
    const Constants& k = constants();
    constexpr std::size_t MAX_BATCH = 16;
    Fq12 f = Fq12::one();
    // Pairs are processed in batches that share the squarings of f.
    for (std::size_t base = 0; base < n; base += MAX_BATCH) {
        const std::size_t count = std::min(MAX_BATCH, n - base);
        TwistProj<Fq2> t[MAX_BATCH];
        G2Affine qneg[MAX_BATCH];
        bool live[MAX_BATCH];
        for (std::size_t j = 0; j < count; ++j) {
            const auto& qj = q[base + j];
            live[j] = !p[base + j].infinity && !qj.infinity;
            t[j] = {qj.x, qj.y, Fq2::one()};
            qneg[j] = {qj.x, -qj.y, false};
        }
        Fq12 g = Fq12::one();
        // Lines enter g two at a time; an odd one waits for the next line or
        // the end of the step.
        LinePairs<LINE_ORDER, Fq12, Fq2> lines(g);
        for (std::size_t i = LOOP.length - 1; i-- > 0;) {
            g = g.square();
            for (std::size_t j = 0; j < count; ++j) {
                if (!live[j]) continue;
                const G1Affine& pj = p[base + j];
                lines.take(double_step<LINE_ORDER>(t[j], pj.x, pj.y, k.inv2, k.twist_b));
                if (LOOP.digits[i] != 0) {
                    const G2Affine& qq = LOOP.digits[i] > 0 ? q[base + j] : qneg[j];
                    lines.take(add_step<LINE_ORDER>(t[j], qq.x, qq.y, pj.x, pj.y));
                }
            }
            lines.flush();
        }
        // The two extra lines of the optimal ate pairing: through pi(Q) and
        // through -pi^2(Q), pi being the p-power Frobenius carried to the twist.
        for (std::size_t j = 0; j < count; ++j) {
            if (!live[j]) continue;
            const G1Affine& pj = p[base + j];
            const G2Affine& qj = q[base + j];
            const Fq2 q1x = qj.x.conj() * k.frob.g[1][2];
            const Fq2 q1y = qj.y.conj() * k.frob.g[1][3];
            const Fq2 q2x = qj.x * k.frob.g[2][2];
            const Fq2 q2y = -(qj.y * k.frob.g[2][3]);
            lines.take(add_step<LINE_ORDER>(t[j], q1x, q1y, pj.x, pj.y));
            lines.take(add_step<LINE_ORDER>(t[j], q2x, q2y, pj.x, pj.y));
        }
        lines.flush();
        f = f * g;
    }
    return f;
}

template <class A>
auto Bn254<A>::final_exponentiation(const Fq12& f) noexcept -> Fq12 {
    const auto& fr = constants().frob;
    // Easy part: f^((p^6 - 1)(p^2 + 1)) lands in the cyclotomic subgroup,
    // where inversion is conjugation.
    Fq12 t = f.conj() * f.inverse();
    t = fr.apply(t, 2) * t;
    // Hard part, (p^4 - p^2 + 1) / r = l0 + l1 p + l2 p^2 + p^3 with the l_i
    // polynomials in u, evaluated with three powers by u and a shared
    // addition chain over y0..y6 (exponents 1, 2, 6, 12, 18, 30, 36).
    const Fq12 fu = cyclotomic_exp_u(t);
    const Fq12 fu2 = cyclotomic_exp_u(fu);
    const Fq12 fu3 = cyclotomic_exp_u(fu2);
    const Fq12 y0 = fr.apply(t, 1) * fr.apply(t, 2) * fr.apply(t, 3);
    const Fq12 y1 = t.conj();
    const Fq12 y2 = fr.apply(fu2, 2);
    const Fq12 y3 = fr.apply(fu, 1).conj();
    const Fq12 y4 = (fu * fr.apply(fu2, 1)).conj();
    const Fq12 y5 = fu2.conj();
    const Fq12 y6 = (fu3 * fr.apply(fu3, 1)).conj();
    Fq12 t0 = y6.cyclotomic_square() * y4 * y5;
    Fq12 t1 = y3 * y5 * t0;
    t0 = t0 * y2;
    t1 = (t1.cyclotomic_square() * t0).cyclotomic_square();
    t0 = t1 * y1;
    t1 = t1 * y0;
    t0 = t0.cyclotomic_square();
    return t0 * t1;
}

template <class A>
auto Bn254<A>::ec_add(ByteView input) noexcept -> Result<std::array<std::uint8_t, 64>, Bn254Error> {
    std::uint8_t buf[128] = {};
    if (!input.empty()) std::memcpy(buf, input.data(), std::min<std::size_t>(input.size(), 128));
    const G1Affine a = TESSARIL_TRY(decode_g1(buf));
    const G1Affine b = TESSARIL_TRY(decode_g1(buf + 64));
    std::array<std::uint8_t, 64> out{};
    encode_g1(G1::from_affine(a).add_affine(b).to_affine(), out.data());
    return out;
}

template <class A>
auto Bn254<A>::ec_mul(ByteView input) noexcept -> Result<std::array<std::uint8_t, 64>, Bn254Error> {
    std::uint8_t buf[96] = {};
    if (!input.empty()) std::memcpy(buf, input.data(), std::min<std::size_t>(input.size(), 96));
    const G1Affine a = TESSARIL_TRY(decode_g1(buf));
    Limbs<4> k{};
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 8; ++j) k[i] = (k[i] << 8) | buf[64 + 8 * (3 - i) + j];
    // The group has order r, so k may be reduced first; it is below 6r.
    for (Limbs<4> s{}; !limbs_less(k, ORDER);) {
        limbs_sub(s, k, ORDER);
        k = s;
    }
    std::array<std::uint8_t, 64> out{};
    encode_g1(g1_mul(a, k).to_affine(), out.data());
    return out;
}

template <class A>
auto Bn254<A>::pairing_check(ByteView input) noexcept -> Result<bool, Bn254Error> {
    if (input.size() % 192 != 0) return Bn254Error::InvalidInputLength;
    const std::size_t n = input.size() / 192;
    constexpr std::size_t CHUNK = 16;
    Fq12 f = Fq12::one();
    G1Affine ps[CHUNK];
    G2Affine qs[CHUNK];
    for (std::size_t base = 0; base < n; base += CHUNK) {
        const std::size_t count = std::min(CHUNK, n - base);
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint8_t* pair = input.data() + 192 * (base + j);
            ps[j] = TESSARIL_TRY(decode_g1(pair));
            qs[j] = TESSARIL_TRY(decode_g2(pair + 64));
        }
        f = f * miller_loop(ps, qs, count);
    }
    return final_exponentiation(f).is_one();
}

template struct Bn254<PortableArith>;
template struct Bn254<AdxArith>;

}  // namespace detail

Result<std::array<std::uint8_t, 64>, Bn254Error> ec_add(ByteView input) {
    return pairing::cpu_has_adx() ? detail::Fast::ec_add(input) : detail::Portable::ec_add(input);
}

Result<std::array<std::uint8_t, 64>, Bn254Error> ec_mul(ByteView input) {
    return pairing::cpu_has_adx() ? detail::Fast::ec_mul(input) : detail::Portable::ec_mul(input);
}

Result<bool, Bn254Error> pairing_check(ByteView input) {
    return pairing::cpu_has_adx() ? detail::Fast::pairing_check(input) : detail::Portable::pairing_check(input);
}

}  // namespace tessaril::bn254
