#pragma once
// Checks shared by the curve tests that compare the ADX instantiation of a
// tower with the portable one. The ADX one keeps Fp6 products and the line
// products at double width and reduces late; the portable one reduces every
// product. Both hold the same Montgomery limbs, so the same inputs must give
// the same limbs out.

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <random>
#include <utility>
#include <vector>

#include "tessaril/pairing/curve.hpp"
#include "tessaril/pairing/field.hpp"
#include "tessaril/pairing/tower.hpp"

namespace tessaril::pairing::cross_engine {

/// Coordinates for both engines, drawn from the edges (0, the limbs of 1 and
/// of R mod p, p - 1, p - 2, (p - 1) / 2 and values just below p) and from the
/// ranges that push the exact double-width sums to the ends of their bounds,
/// mixed with random values.
template <class PF2, class FF2>
struct Inputs {
    using PF = typename PF2::Base;
    using FF = typename FF2::Base;
    static constexpr std::size_t N = PF::N;
    using L = Limbs<N>;
    static_assert(PF::P == FF::P);

    std::mt19937_64 rng;
    std::vector<L> edges;
    // How coordinates are drawn: 0, edges mixed with random values; 1, all
    // within 2^(64N - 8) below p, which takes the imaginary parts of the sums
    // of products to the top of their bounds (one of them past p 2^(64N), the
    // most a single reduction takes); 2, each either that high or below 2^64,
    // which drives the real parts to their negative end.
    int mode = 0;

    explicit Inputs(std::uint64_t seed) : rng(seed) {
        const L p = PF::P;
        L one{};
        one[0] = 1;
        edges = {L{},
                 PF::one().v,
                 limbs_sub_small(p, 1),
                 limbs_sub_small(p, 2),
                 limbs_shr1(p),
                 limbs_sub_small(p, 0x10000),
                 limbs_sub_small(p, 1ull << 63),
                 one};
    }

    /// Montgomery limbs below p.
    L coordinate() {
        const auto high = [&] {
            L r{};
            for (auto& x : r) x = rng();
            r[N - 1] &= 0xffffffffffffff;
            L x{};
            limbs_sub(x, limbs_sub_small(PF::P, 1), r);
            return x;
        };
        if (mode == 1) return high();
        if (mode == 2) {
            if (rng() % 2) return high();
            L x{};
            x[0] = rng();
            return x;
        }
        if (rng() % 4 != 0) return edges[rng() % edges.size()];
        constexpr std::uint64_t TOP = (std::uint64_t(1) << std::bit_width(PF::P[N - 1])) - 1;
        for (;;) {
            L x{};
            for (auto& w : x) w = rng();
            x[N - 1] &= TOP;
            if (limbs_less(x, PF::P)) return x;
        }
    }
    std::pair<PF2, FF2> fq2() {
        const L a = coordinate(), b = coordinate();
        return {{PF{a}, PF{b}}, {FF{a}, FF{b}}};
    }
    std::pair<Fp6<PF2>, Fp6<FF2>> fq6() {
        auto [a0, b0] = fq2();
        auto [a1, b1] = fq2();
        auto [a2, b2] = fq2();
        return {{a0, a1, a2}, {b0, b1, b2}};
    }
    std::pair<Fp12<PF2>, Fp12<FF2>> fq12() {
        auto [a0, b0] = fq6();
        auto [a1, b1] = fq6();
        return {{a0, a1}, {b0, b1}};
    }
};

template <class A, class B, class X>
void expect_same(const Fp2<A, X>& a, const Fp2<B, X>& b) {
    EXPECT_EQ(a.c0.v, b.c0.v);
    EXPECT_EQ(a.c1.v, b.c1.v);
}
template <class A, class B>
void expect_same(const Fp6<A>& a, const Fp6<B>& b) {
    expect_same(a.c0, b.c0);
    expect_same(a.c1, b.c1);
    expect_same(a.c2, b.c2);
}
template <class A, class B>
void expect_same(const Fp12<A>& a, const Fp12<B>& b) {
    expect_same(a.c0, b.c0);
    expect_same(a.c1, b.c1);
}

/// The tower products and the Frobenius maps, on `rounds` inputs of each
/// drawing mode in turn; stops at the first round that fails.
template <class PF2, class FF2>
void expect_tower_products_agree(Inputs<PF2, FF2>& g, const FrobeniusTable<PF2>& pk, const FrobeniusTable<FF2>& fk,
                                 int rounds) {
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        g.mode = i % 3;
        const auto [pa, fa] = g.fq6();
        const auto [pb, fb] = g.fq6();
        const auto [px, fx] = g.fq2();
        const auto [py, fy] = g.fq2();
        const auto [pz, fz] = g.fq2();
        expect_same(px * py, fx * fy);
        expect_same(px.mul_by_xi(), fx.mul_by_xi());
        expect_same(pa * pb, fa * fb);
        expect_same(pa.square(), fa.square());
        expect_same(pa.mul_by_01(px, py), fa.mul_by_01(fx, fy));
        expect_same(pa.mul_by_1(px), fa.mul_by_1(fx));
        const Fp12<PF2> pf{pa, pb};
        const Fp12<FF2> ff{fa, fb};
        const auto [pg, fg] = g.fq12();
        expect_same(pf * pg, ff * fg);
        expect_same(pf.square(), ff.square());
        expect_same(pf.mul_by_014(px, py, pz), ff.mul_by_014(fx, fy, fz));
        expect_same(pf.mul_by_023(px, py, pz), ff.mul_by_023(fx, fy, fz));
        // Two lines at once, for each line shape: alike in both engines, and
        // in each as the two lines multiplied in one after the other.
        const auto two_lines = [&](auto one, auto two) {
            expect_same(two(pf, px, py, pz, pb), two(ff, fx, fy, fz, fb));
            expect_same(two(pf, px, py, pz, pb), one(one(pf, px, py, pz), pb.c0, pb.c1, pb.c2));
            expect_same(two(ff, fx, fy, fz, fb), one(one(ff, fx, fy, fz), fb.c0, fb.c1, fb.c2));
        };
        two_lines([](const auto& f, const auto& a, const auto& b, const auto& c) { return f.mul_by_014(a, b, c); },
                  [](const auto& f, const auto& a, const auto& b, const auto& c, const auto& m) {
                      return f.mul_by_014_014(a, b, c, m.c0, m.c1, m.c2);
                  });
        two_lines([](const auto& f, const auto& a, const auto& b, const auto& c) { return f.mul_by_023(a, b, c); },
                  [](const auto& f, const auto& a, const auto& b, const auto& c, const auto& m) {
                      return f.mul_by_023_023(a, b, c, m.c0, m.c1, m.c2);
                  });
        expect_same(pf.cyclotomic_square(), ff.cyclotomic_square());
        for (int k = 1; k <= 3; ++k) expect_same(pk.apply(pf, k), fk.apply(ff, k));
        if (::testing::Test::HasFailure()) break;
    }
}

/// An affine point of one engine in the other's field type: both hold the
/// same Montgomery limbs.
template <class FF, class PF>
Affine<FF> in_engine(const Affine<PF>& p) {
    return {FF{p.x.v}, FF{p.y.v}, p.infinity};
}
template <class FF2, class PF, class X>
Affine<FF2> in_engine(const Affine<Fp2<PF, X>>& q) {
    using FF = typename FF2::Base;
    return {{FF{q.x.c0.v}, FF{q.x.c1.v}}, {FF{q.y.c0.v}, FF{q.y.c1.v}}, q.infinity};
}

/// Pairs of random multiples of the generators, for the portable engine P
/// and the same points for the fast engine F.
template <class P, class F>
struct PairsInBoth {
    std::vector<typename P::G1Affine> ps;
    std::vector<typename P::G2Affine> qs;
    std::vector<typename F::G1Affine> fps;
    std::vector<typename F::G2Affine> fqs;
};
template <class P, class F, class Scalar>
PairsInBoth<P, F> random_pairs(std::size_t n, const typename P::G1Affine& g1, const typename P::G2Affine& g2,
                               Scalar draw) {
    PairsInBoth<P, F> out;
    for (std::size_t j = 0; j < n; ++j) {
        out.ps.push_back(mul_wnaf(P::G1::from_affine(g1), draw()).to_affine());
        out.qs.push_back(mul_wnaf(P::G2::from_affine(g2), draw()).to_affine());
        out.fps.push_back(in_engine<typename F::Fq>(out.ps.back()));
        out.fqs.push_back(in_engine<typename F::Fq2>(out.qs.back()));
    }
    return out;
}

}  // namespace tessaril::pairing::cross_engine
