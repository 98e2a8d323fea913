#include "tessaril/bls12_381.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "bls12_381_impl.hpp"
#include "tessaril/pairing/miller.hpp"

namespace tessaril::bls12_381 {

std::string message(KzgError e) {
    switch (e) {
    case KzgError::InvalidInputLength: return "invalid input length";
    case KzgError::VersionedHashMismatch: return "versioned hash mismatch";
    case KzgError::InvalidCommitment: return "invalid commitment encoding";
    case KzgError::InvalidProof: return "invalid proof encoding";
    case KzgError::NonCanonicalScalar: return "field element not below the BLS modulus";
    case KzgError::ProofRejected: return "kzg proof does not verify";
    }
    return "unknown kzg error";
}

const std::array<std::uint8_t, 96> TRUSTED_SETUP_TAU_G2 = {
    0xb5, 0xbf, 0xd7, 0xdd, 0x8c, 0xde, 0xb1, 0x28, 0x84, 0x3b, 0xc2, 0x87, 0x23, 0x0a, 0xf3, 0x89,
    0x26, 0x18, 0x70, 0x75, 0xcb, 0xfb, 0xef, 0xa8, 0x10, 0x09, 0xa2, 0xce, 0x61, 0x5a, 0xc5, 0x3d,
    0x29, 0x14, 0xe5, 0x87, 0x0c, 0xb4, 0x52, 0xd2, 0xaf, 0xaa, 0xab, 0x24, 0xf3, 0x49, 0x9f, 0x72,
    0x18, 0x5c, 0xbf, 0xee, 0x53, 0x49, 0x27, 0x14, 0x73, 0x44, 0x29, 0xb7, 0xb3, 0x86, 0x08, 0xe2,
    0x39, 0x26, 0xc9, 0x11, 0xcc, 0xec, 0xea, 0xc9, 0xa3, 0x68, 0x51, 0x47, 0x7b, 0xa4, 0xc6, 0x0b,
    0x08, 0x70, 0x41, 0xde, 0x62, 0x10, 0x00, 0xed, 0xc9, 0x8e, 0xda, 0xda, 0x20, 0xc1, 0xde, 0xf2,
};

namespace detail {
namespace {

/// x^2, the eigenvalue (up to sign) of the G1 endomorphism.
constexpr Limbs<2> X_SQUARED = {u64((unsigned __int128)X_ABS * X_ABS), u64(((unsigned __int128)X_ABS * X_ABS) >> 64)};

Limbs<4> scalar_from_be(const std::uint8_t* in) noexcept {
    Limbs<4> k{};
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 8; ++j) k[i] = (k[i] << 8) | in[8 * (3 - i) + j];
    return k;
}

// Reads the flag bits of a compressed encoding. Returns false for an
// uncompressed or malformed flag pattern; sets `infinity` when the encoding is
// the canonical point at infinity.
bool read_flags(const std::uint8_t* in, std::size_t len, bool& infinity, bool& sign) noexcept {
    const std::uint8_t b0 = in[0];
    if ((b0 & 0x80) == 0) return false;
    infinity = (b0 & 0x40) != 0;
    sign = (b0 & 0x20) != 0;
    if (infinity) {
        if (sign || (b0 & 0x1f) != 0) return false;
        for (std::size_t i = 1; i < len; ++i)
            if (in[i] != 0) return false;
    }
    return true;
}

// The private half of one instantiation: derived constants, tables and the
// Miller-loop steps.
template <class A>
struct Impl {
    using C = Bls12381<A>;
    using Fq = typename C::Fq;
    using Fq2 = typename C::Fq2;
    using Fq12 = typename C::Fq12;
    using G1 = typename C::G1;
    using G1Affine = typename C::G1Affine;
    using G2Affine = typename C::G2Affine;

    struct Constants {
        Fq2 twist_b;  ///< 4 (1 + u), the twist y^2 = x^3 + 4 xi
        FrobeniusTable<Fq2> frob;
        Fq inv2;
        G2Affine neg_g2;
        Fq beta;  ///< the cube root of unity for which (beta x, y) = [-x^2] (x, y) on G1
    };

    /// Affine multiples d * 16^i * G1 for d = 1..15, i = 0..63: a fixed-base
    /// multiplication is then one mixed addition per 4-bit digit.
    struct G1Table {
        G1Affine t[64][15];
    };

    // The twist is of M type: lines multiply in as c + x_P w^2 + y_P w^3 (the
    // shape they take once multiplied by w^3, which lies in a subfield the
    // final exponentiation kills).
    static constexpr LineOrder LINE_ORDER = LineOrder::CxY;
    using G2Proj = TwistProj<Fq2>;
    using Line = pairing::Line<Fq2>;

    /// Lines of the Miller loop of a fixed G2 point, in loop order: for each bit
    /// below the top one, the tangent, then the chord when the bit is set.
    struct PreparedG2 {
        static constexpr std::size_t LINES = 63 + 5;
        Line lines[LINES];
        bool infinity = false;
    };
    struct KzgLines {
        PreparedG2 neg_g2, tau_g2;
    };

    static G1 mul_generator(const Limbs<4>& k) noexcept {
        const G1Table& table = g1_table();
        G1 acc = G1::identity();
        for (std::size_t i = 0; i < 64; ++i) {
            const unsigned d = unsigned(k[i / 16] >> (4 * (i % 16))) & 15;
            if (d != 0) acc = acc.add_affine(table.t[i][d - 1]);
        }
        return acc;
    }

    static Line double_step(G2Proj& t, const Fq& xp, const Fq& yp, const Constants& k) noexcept {
        return pairing::double_step<LINE_ORDER>(t, xp, yp, k.inv2, k.twist_b);
    }

    // The same steps without P: the line's w^2 and w^3 coefficients before they
    // are scaled by x_P and y_P, so lines of a fixed G2 point can be kept.
    static Line double_step_raw(G2Proj& t, const Constants& k) noexcept {
        return double_step(t, Fq::one(), Fq::one(), k);
    }

    static Line add_step(G2Proj& t, const Fq2& qx, const Fq2& qy, const Fq& xp, const Fq& yp) noexcept {
        return pairing::add_step<LINE_ORDER>(t, qx, qy, xp, yp);
    }

    static PreparedG2 prepare_g2(const G2Affine& q, const Constants& k) noexcept {
        PreparedG2 out;
        out.infinity = q.infinity;
        if (q.infinity) return out;
        G2Proj t{q.x, q.y, Fq2::one()};
        std::size_t n = 0;
        for (int i = 63; i-- > 0;) {
            out.lines[n++] = double_step_raw(t, k);
            if ((X_ABS >> i) & 1) out.lines[n++] = add_step(t, q.x, q.y, Fq::one(), Fq::one());
        }
        TESSARIL_CHECK(n == PreparedG2::LINES);
        return out;
    }

    static Fq12 miller_loop_prepared(const G1Affine* p, const PreparedG2* const* q, std::size_t n) noexcept {
        Fq12 f = Fq12::one();
        LinePairs<LineOrder::CxY, Fq12, Fq2> lines(f);  // two at a time
        std::size_t line = 0;
        for (int i = 63; i-- > 0;) {
            f = f.square();
            const int steps = ((X_ABS >> i) & 1) ? 2 : 1;
            for (int s = 0; s < steps; ++s, ++line) {
                for (std::size_t j = 0; j < n; ++j) {
                    if (p[j].infinity || q[j]->infinity) continue;
                    const Line& l = q[j]->lines[line];
                    lines.take(l.a, l.b * p[j].x, l.c * p[j].y);
                }
            }
            lines.flush();
        }
        return f.conj();
    }

    // a^((p + 1) / 4) is a square root of a when one exists (p = 3 mod 4).
    static bool sqrt_fp(const Fq& a, Fq& out) noexcept {
        static constexpr auto E = limbs_shr1(limbs_shr1(limbs_add_small(Fq::P, 1)));
        const Fq r = a.pow(E);
        if (!(r.square() == a)) return false;
        out = r;
        return true;
    }

    // Square root in Fp2 through the norm: for a = a0 + a1 u with a root,
    // s = sqrt(a0^2 + a1^2) exists, and x0^2 = (a0 +- s) / 2, x1 = a1 / (2 x0).
    static bool sqrt_fp2(const Fq2& a, Fq2& out) noexcept {
        const Fq& inv2 = constants().inv2;
        if (a.c1.is_zero()) {
            Fq s;
            if (sqrt_fp(a.c0, s)) {
                out = {s, Fq::zero()};
                return true;
            }
            if (sqrt_fp(-a.c0, s)) {  // -1 is not a square, so (s u)^2 = -s^2 = a0
                out = {Fq::zero(), s};
                return true;
            }
            return false;
        }
        Fq s;
        if (!sqrt_fp(a.c0.square() + a.c1.square(), s)) return false;
        Fq x0;
        if (!sqrt_fp((a.c0 + s) * inv2, x0) && !sqrt_fp((a.c0 - s) * inv2, x0)) return false;
        const Fq2 r{x0, a.c1 * (x0.dbl()).inverse()};
        if (!(r.square() == a)) return false;
        out = r;
        return true;
    }

    static bool fp2_lex_largest(const Fq2& y) noexcept {
        return y.c1.is_zero() ? y.c0.is_lex_largest() : y.c1.is_lex_largest();
    }

    static Fq12 cyclotomic_exp_x(const Fq12& f) noexcept {
        // f^x for x = -|x|: the power by |x|, then the cyclotomic inverse.
        Fq12 r = f;
        for (int i = 63; i-- > 0;) {
            r = r.cyclotomic_square();
            if ((X_ABS >> i) & 1) r = r * f;
        }
        return r.conj();
    }

    static const Constants& constants() noexcept {
        static const Constants k = [] {
            Constants c;
            const Fq2 xi{Fq::one(), Fq::one()};
            c.twist_b = Fq2{Fq::from_u64(4), Fq::from_u64(4)};
            c.frob = FrobeniusTable<Fq2>::make(xi);
            c.inv2 = Fq::from_u64(2).inverse();
            const G2Affine g2 = C::g2_generator();
            c.neg_g2 = {g2.x, -g2.y, false};
            // A primitive cube root of unity is g^((p - 1) / 3) for a non-cube g;
            // of it and its square, keep the one whose eigenvalue is -x^2.
            const auto third = limbs_div_small(limbs_sub_small(Fq::P, 1), 3);
            for (u64 g = 2; c.beta.is_zero() || c.beta == Fq::one(); ++g) c.beta = Fq::from_u64(g).pow(third);
            const G1Affine g1 = C::g1_generator();
            const G1 lhs = mul_wnaf(G1::from_affine(g1), X_SQUARED);
            if (!lhs.add_affine({g1.x * c.beta, g1.y, false}).is_identity()) c.beta = c.beta.square();
            TESSARIL_CHECK(lhs.add_affine({g1.x * c.beta, g1.y, false}).is_identity());
            return c;
        }();
        return k;
    }

    static const G1Table& g1_table() noexcept {
        static const G1Table table = [] {
            G1Table t;
            G1 base = G1::from_affine(C::g1_generator());
            for (std::size_t i = 0; i < 64; ++i) {
                G1 row[15];
                row[0] = base;
                for (std::size_t d = 1; d < 15; ++d) row[d] = row[d - 1].add(base);
                // Multiples 1..15 of a point of prime order: none is at infinity.
                (void)batch_to_affine(row, t.t[i]);
                base = row[14].add(base);  // 16 * base
            }
            return t;
        }();
        return table;
    }

    static const G2Affine& tau_g2() noexcept {
        // Decoded on first use; a corrupted constant is our own fault, not input.
        static const G2Affine t = [] {
            auto r = C::decode_g2(TRUSTED_SETUP_TAU_G2.data());
            TESSARIL_CHECK(r.has_value());
            return *r;
        }();
        return t;
    }

    static const KzgLines& kzg_lines() noexcept {
        static const KzgLines lines = [] {
            const Constants& k = constants();
            return KzgLines{prepare_g2(k.neg_g2, k), prepare_g2(tau_g2(), k)};
        }();
        return lines;
    }
};

}  // namespace

template <class A>
auto Bls12381<A>::miller_loop_fixed_kzg(const G1Affine& a, const G1Affine& b) noexcept -> Fq12 {
    const G1Affine ps[2] = {a, b};
    const auto& lines = Impl<A>::kzg_lines();
    const typename Impl<A>::PreparedG2* qs[2] = {&lines.neg_g2, &lines.tau_g2};
    return Impl<A>::miller_loop_prepared(ps, qs, 2);
}

template <class A>
auto Bls12381<A>::kzg_tau_g2() noexcept -> G2Affine {
    return Impl<A>::tau_g2();
}

template <class A>
auto Bls12381<A>::neg_g2_generator() noexcept -> G2Affine {
    return Impl<A>::constants().neg_g2;
}

template <class A>
auto Bls12381<A>::g1_generator() noexcept -> G1Affine {
    return {Fq::from_hex("17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb"),
            Fq::from_hex("08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5e7e1"),
            false};
}

template <class A>
auto Bls12381<A>::g2_generator() noexcept -> G2Affine {
    return {{Fq::from_hex("024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8"),
             Fq::from_hex("13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e")},
            {Fq::from_hex("0ce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3baca289e193548608b82801"),
             Fq::from_hex("0606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec1da1aaa9075ff05f79be")},
            false};
}

// On BLS12-381 a curve point P lies in G1 exactly when (beta x, y) = [-x^2] P
// (Scott, "A note on group membership tests for G1, G2 and GT on BLS
// pairing-friendly curves"): a 128-bit multiplication instead of one by r.
// [x^2]P is taken as [|x|]([|x|]P): |x| has six set bits, so that is 126
// doublings and ten additions, five of them mixed, where a windowed NAF of
// x^2 would take sixteen Jacobian additions with its table.
template <class A>
bool Bls12381<A>::g1_in_subgroup(const G1Affine& p) noexcept {
    if (p.infinity) return true;
    // [|x|]R from R, `add` adding R itself.
    const auto times_x_abs = [](G1 r, const auto& add) {
        for (int i = 63; i-- > 0;) {
            r = r.dbl();
            if ((X_ABS >> i) & 1) r = add(r);
        }
        return r;
    };
    const G1 px = times_x_abs(G1::from_affine(p), [&](const G1& r) { return r.add_affine(p); });
    const G1 q = times_x_abs(px, [&](const G1& r) { return r.add(px); });
    return q.add_affine({p.x * Impl<A>::constants().beta, p.y, false}).is_identity();
}

template <class A>
auto Bls12381<A>::g1_mul(const G1Affine& p, const Limbs<4>& k) noexcept -> G1 {
    // x^2 = X_ABS^2, so k div x^2 is two divisions by one word.
    const Limbs<4> k2 = limbs_div_small(limbs_div_small(k, X_ABS), X_ABS);
    const Limbs<4> k2x2 = [&] {
        const Limbs<6> w = limbs_mul_wide(k2, X_SQUARED);
        return Limbs<4>{w[0], w[1], w[2], w[3]};
    }();
    Limbs<4> k1{};
    limbs_sub(k1, k, k2x2);
    const Fq& beta = Impl<A>::constants().beta;
    return mul_endo(G1::from_affine(p), k1, false, k2, true,
                    [&](const G1& q) { return G1{q.x * beta, q.y, q.z}; });
}

template <class A>
bool Bls12381<A>::g2_in_subgroup(const G2Affine& q) noexcept { return mul_wnaf(G2::from_affine(q), ORDER).is_identity(); }

template <class A>
auto Bls12381<A>::decode_g1(const std::uint8_t* in48) noexcept -> Result<G1Affine, DecodeError> {
    bool infinity = false, sign = false;
    if (!read_flags(in48, 48, infinity, sign)) return DecodeError::BadFlags;
    if (infinity) return G1Affine{};
    std::uint8_t buf[48];
    std::memcpy(buf, in48, 48);
    buf[0] &= 0x1f;
    G1Affine p;
    p.infinity = false;
    if (!Fq::from_bytes(buf, p.x)) return DecodeError::NonCanonical;
    if (!Impl<A>::sqrt_fp(p.x.square() * p.x + Fq::from_u64(4), p.y)) return DecodeError::NotOnCurve;
    if (p.y.is_lex_largest() != sign) p.y = -p.y;
    if (!g1_in_subgroup(p)) return DecodeError::NotInSubgroup;
    return p;
}

template <class A>
auto Bls12381<A>::decode_g2(const std::uint8_t* in96) noexcept -> Result<G2Affine, DecodeError> {
    bool infinity = false, sign = false;
    if (!read_flags(in96, 96, infinity, sign)) return DecodeError::BadFlags;
    if (infinity) return G2Affine{};
    std::uint8_t buf[48];
    std::memcpy(buf, in96, 48);
    buf[0] &= 0x1f;
    G2Affine q;
    q.infinity = false;
    if (!Fq::from_bytes(buf, q.x.c1) || !Fq::from_bytes(in96 + 48, q.x.c0)) return DecodeError::NonCanonical;
    if (!Impl<A>::sqrt_fp2(q.x.square() * q.x + Impl<A>::constants().twist_b, q.y)) return DecodeError::NotOnCurve;
    if (Impl<A>::fp2_lex_largest(q.y) != sign) q.y = -q.y;
    if (!g2_in_subgroup(q)) return DecodeError::NotInSubgroup;
    return q;
}

template <class A>
void Bls12381<A>::encode_g1(const G1Affine& p, std::uint8_t* out48) noexcept {
    if (p.infinity) {
        std::memset(out48, 0, 48);
        out48[0] = 0xc0;
        return;
    }
    p.x.to_bytes(out48);
    out48[0] |= 0x80 | (p.y.is_lex_largest() ? 0x20 : 0);
}

template <class A>
void Bls12381<A>::encode_g2(const G2Affine& q, std::uint8_t* out96) noexcept {
    if (q.infinity) {
        std::memset(out96, 0, 96);
        out96[0] = 0xc0;
        return;
    }
    q.x.c1.to_bytes(out96);
    q.x.c0.to_bytes(out96 + 48);
    out96[0] |= 0x80 | (Impl<A>::fp2_lex_largest(q.y) ? 0x20 : 0);
}

template <class A>
auto Bls12381<A>::miller_loop(const G1Affine* p, const G2Affine* q, std::size_t n) noexcept -> Fq12 {
    const auto& k = Impl<A>::constants();
    constexpr std::size_t MAX_BATCH = 8;
    Fq12 f = Fq12::one();
    for (std::size_t base = 0; base < n; base += MAX_BATCH) {
        const std::size_t count = std::min(MAX_BATCH, n - base);
        typename Impl<A>::G2Proj t[MAX_BATCH];
        bool live[MAX_BATCH];
        for (std::size_t j = 0; j < count; ++j) {
            live[j] = !p[base + j].infinity && !q[base + j].infinity;
            t[j] = {q[base + j].x, q[base + j].y, Fq2::one()};
        }
        Fq12 g = Fq12::one();
        LinePairs<LineOrder::CxY, Fq12, Fq2> lines(g);  // two at a time
        for (int i = 63; i-- > 0;) {
            g = g.square();
            for (std::size_t j = 0; j < count; ++j) {
                if (!live[j]) continue;
                const G1Affine& pj = p[base + j];
                const typename Impl<A>::Line l = Impl<A>::double_step(t[j], pj.x, pj.y, k);
                lines.take(l.a, l.b, l.c);
                if ((X_ABS >> i) & 1) {
                    const typename Impl<A>::Line la = Impl<A>::add_step(t[j], q[base + j].x, q[base + j].y, pj.x, pj.y);
                    lines.take(la.a, la.b, la.c);
                }
            }
            lines.flush();
        }
        f = f * g;
    }
    // x < 0: f_{x,Q} = 1 / f_{|x|,Q} up to factors the final exponentiation
    // kills, and after it the inverse is the conjugate.
    return f.conj();
}

template <class A>
auto Bls12381<A>::final_exponentiation(const Fq12& f) noexcept -> Fq12 {
    const auto& fr = Impl<A>::constants().frob;
    Fq12 t = f.conj() * f.inverse();
    t = fr.apply(t, 2) * t;
    // 3 (p^4 - p^2 + 1) / r = (x - 1)^2 (x + p) (x^2 + p^2 - 1) + 3.
    Fq12 a = Impl<A>::cyclotomic_exp_x(t) * t.conj();
    a = Impl<A>::cyclotomic_exp_x(a) * a.conj();
    const Fq12 b = Impl<A>::cyclotomic_exp_x(a) * fr.apply(a, 1);
    const Fq12 c = Impl<A>::cyclotomic_exp_x(Impl<A>::cyclotomic_exp_x(b)) * fr.apply(b, 2) * b.conj();
    return c * t.cyclotomic_square() * t;
}

template <class A>
Result<bool, KzgError> Bls12381<A>::verify_kzg_proof(ByteView commitment48, ByteView z32, ByteView y32,
                                                    ByteView proof48) noexcept {
    if (commitment48.size() != 48 || proof48.size() != 48 || z32.size() != 32 || y32.size() != 32)
        return KzgError::InvalidInputLength;
    const Limbs<4> z = scalar_from_be(z32.data());
    const Limbs<4> y = scalar_from_be(y32.data());
    if (!limbs_less(z, ORDER) || !limbs_less(y, ORDER)) return KzgError::NonCanonicalScalar;
    auto c = decode_g1(commitment48.data());
    if (!c) return KzgError::InvalidCommitment;
    auto pi = decode_g1(proof48.data());
    if (!pi) return KzgError::InvalidProof;
    // e(C - [y]G1, G2) = e(pi, [tau - z]G2)  <=>  e(C - [y]G1 + [z]pi, -G2) e(pi, [tau]G2) = 1,
    // which keeps both scalar multiplications in G1.
    const G1 lhs = G1::from_affine(*c)
                       .add(Impl<A>::mul_generator(y).neg())
                       .add(g1_mul(*pi, z));
    return final_exponentiation(miller_loop_fixed_kzg(lhs.to_affine(), *pi)).is_one();
}

template struct Bls12381<PortableArith>;
template struct Bls12381<AdxArith>;

}  // namespace detail

Result<bool, KzgError> verify_kzg_proof(ByteView commitment48, ByteView z32, ByteView y32, ByteView proof48) {
    return pairing::cpu_has_adx() ? detail::Fast::verify_kzg_proof(commitment48, z32, y32, proof48)
                                  : detail::Portable::verify_kzg_proof(commitment48, z32, y32, proof48);
}

Result<std::array<std::uint8_t, 64>, KzgError> point_evaluation(ByteView input) {
    if (input.size() != 192) return KzgError::InvalidInputLength;
    const ByteView versioned_hash = input.subspan(0, 32);
    const ByteView z = input.subspan(32, 32);
    const ByteView y = input.subspan(64, 32);
    const ByteView commitment = input.subspan(96, 48);
    const ByteView proof = input.subspan(144, 48);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(commitment.data(), commitment.size(), digest);
    digest[0] = 0x01;
    if (!std::equal(versioned_hash.begin(), versioned_hash.end(), digest)) return KzgError::VersionedHashMismatch;
    const bool ok = TESSARIL_TRY(verify_kzg_proof(commitment, z, y, proof));
    if (!ok) return KzgError::ProofRejected;
    std::array<std::uint8_t, 64> out{};
    out[30] = std::uint8_t(FIELD_ELEMENTS_PER_BLOB >> 8);
    out[31] = std::uint8_t(FIELD_ELEMENTS_PER_BLOB & 0xff);
    std::copy(BLS_MODULUS.begin(), BLS_MODULUS.end(), out.begin() + 32);
    return out;
}

}  // namespace tessaril::bls12_381
