// The field arithmetic of every instantiation (both moduli, portable and
// MULX/ADX products) judged by GMP on random and edge operands.
#include <gmp.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tessaril/pairing/field.hpp"
#include "tessaril/pairing/tower.hpp"
#include "tessaril/testing/seed.hpp"

namespace tessaril::pairing {
namespace {

struct Bn254Cfg {
    static constexpr std::size_t N = 4;
    static constexpr Limbs<4> MODULUS =
        limbs_from_hex<4>("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47");
};
struct Bls12381Cfg {
    static constexpr std::size_t N = 6;
    static constexpr Limbs<6> MODULUS = limbs_from_hex<6>(
        "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab");
};

// RAII for GMP integers.
struct Mpz {
    mpz_t z;
    Mpz() { mpz_init(z); }
    ~Mpz() { mpz_clear(z); }
    Mpz(const Mpz&) = delete;
    Mpz& operator=(const Mpz&) = delete;
};

template <std::size_t N>
void to_mpz(Mpz& out, const Limbs<N>& a) {
    mpz_import(out.z, N, -1, sizeof(u64), 0, 0, a.data());
}
template <std::size_t N>
Limbs<N> from_mpz(const Mpz& in) {
    Limbs<N> a{};
    size_t count = 0;
    EXPECT_LE(mpz_sizeinbase(in.z, 2), 64 * N);
    mpz_export(a.data(), &count, -1, sizeof(u64), 0, 0, in.z);
    return a;
}

template <class F>
class FieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        if constexpr (F::ArithKind::ADX) {
            if (!cpu_has_adx()) GTEST_SKIP() << "this CPU lacks BMI2/ADX";
        }
    }

    // Operands: the edges (0, 1, 2, p - 1, p - 2, (p - 1) / 2, powers of two,
    // all-ones limbs below p) and random values below p.
    static std::vector<Limbs<F::N>> operands(std::uint64_t seed) {
        constexpr std::size_t N = F::N;
        std::vector<Limbs<N>> out;
        const auto p = F::P;
        for (u64 s : {0, 1, 2}) out.push_back(limbs_add_small(Limbs<N>{}, s));
        out.push_back(limbs_sub_small(p, 1));
        out.push_back(limbs_sub_small(p, 2));
        out.push_back(limbs_shr1(p));
        for (std::size_t bit : {63u, 64u, 127u, 191u}) {
            Limbs<N> a{};
            a[bit / 64] = u64(1) << (bit % 64);
            out.push_back(a);
        }
        Limbs<N> ones{};
        for (std::size_t i = 0; i + 1 < N; ++i) ones[i] = ~u64(0);
        out.push_back(ones);
        std::mt19937_64 rng(seed);
        while (out.size() < 200) {
            Limbs<N> a{};
            for (auto& x : a) x = rng();
            a[N - 1] &= (u64(1) << (64 - __builtin_clzll(p[N - 1]))) - 1;
            if (limbs_less(a, p)) out.push_back(a);
        }
        return out;
    }
};

using Fields = ::testing::Types<Fp<Bn254Cfg, PortableArith>, Fp<Bn254Cfg, AdxArith>, Fp<Bls12381Cfg, PortableArith>,
                                Fp<Bls12381Cfg, AdxArith>>;
TYPED_TEST_SUITE(FieldTest, Fields);

TYPED_TEST(FieldTest, AgreesWithGmp) {
    using F = TypeParam;
    constexpr std::size_t N = F::N;
    const auto ops = TestFixture::operands(tessaril::testing::test_seed("PairingFieldGmp"));
    Mpz p, a, b, r, rinv, t;
    to_mpz(p, F::P);
    mpz_set_ui(t.z, 1);
    mpz_mul_2exp(t.z, t.z, 64 * N);
    ASSERT_NE(mpz_invert(rinv.z, t.z, p.z), 0);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const auto& x = ops[i];
        const auto& y = ops[(i * 7 + 3) % ops.size()];
        SCOPED_TRACE(i);
        to_mpz(a, x);
        to_mpz(b, y);
        // The raw Montgomery product x y / R mod p, and the squaring.
        mpz_mul(r.z, a.z, b.z);
        mpz_mul(r.z, r.z, rinv.z);
        mpz_mod(r.z, r.z, p.z);
        EXPECT_EQ(F::mul_raw(x, y), from_mpz<N>(r));
        mpz_mul(r.z, a.z, a.z);
        mpz_mul(r.z, r.z, rinv.z);
        mpz_mod(r.z, r.z, p.z);
        EXPECT_EQ(F::sqr_raw(x), from_mpz<N>(r));
        // Through the Montgomery form: sums, differences, products, inverses.
        const F fx = F::from_limbs(x), fy = F::from_limbs(y);
        EXPECT_EQ(fx.to_limbs(), x);
        mpz_add(r.z, a.z, b.z);
        mpz_mod(r.z, r.z, p.z);
        EXPECT_EQ((fx + fy).to_limbs(), from_mpz<N>(r));
        mpz_sub(r.z, a.z, b.z);
        mpz_mod(r.z, r.z, p.z);
        EXPECT_EQ((fx - fy).to_limbs(), from_mpz<N>(r));
        mpz_neg(r.z, a.z);
        mpz_mod(r.z, r.z, p.z);
        EXPECT_EQ((-fx).to_limbs(), from_mpz<N>(r));
        mpz_mul(r.z, a.z, b.z);
        mpz_mod(r.z, r.z, p.z);
        EXPECT_EQ((fx * fy).to_limbs(), from_mpz<N>(r));
        EXPECT_EQ(fx.square(), fx * fx);
        if (mpz_sgn(a.z) != 0) {
            ASSERT_NE(mpz_invert(r.z, a.z, p.z), 0);
            EXPECT_EQ(fx.inverse().to_limbs(), from_mpz<N>(r));
        } else {
            EXPECT_TRUE(fx.inverse().is_zero());
        }
    }
}

// Powers by windows of the exponent's bits: exponents short enough for the
// plain loop, windows that end at bit 0 or run into the top, runs of set bits
// longer than a window, and full-width random ones.
TYPED_TEST(FieldTest, PowerAgreesWithGmp) {
    using F = TypeParam;
    constexpr std::size_t N = F::N;
    const auto ops = TestFixture::operands(tessaril::testing::test_seed("PairingFieldPow"));
    std::vector<Limbs<N>> exponents;
    for (u64 e : {u64(0), u64(1), u64(2), u64(31), u64(0x7fffffff), u64(0x80000000), u64(0xffffffff),
                  u64(0x100000001), u64(0x8000000000000021), ~u64(0)})
        exponents.push_back(limbs_add_small(Limbs<N>{}, e));
    exponents.push_back(limbs_sub_small(F::P, 2));
    exponents.push_back(limbs_shr1(limbs_shr1(limbs_add_small(F::P, 1))));
    for (std::size_t i = 0; i < 20; ++i) exponents.push_back(ops[ops.size() - 1 - i]);
    Mpz p, a, e, r;
    to_mpz(p, F::P);
    for (std::size_t i = 0; i < exponents.size(); ++i) {
        const auto& x = ops[(i * 13 + 5) % ops.size()];
        SCOPED_TRACE(i);
        to_mpz(a, x);
        to_mpz(e, exponents[i]);
        mpz_powm(r.z, a.z, e.z, p.z);
        EXPECT_EQ(F::from_limbs(x).pow(exponents[i]).to_limbs(), from_mpz<N>(r));
    }
}

// Both product routines must agree limb for limb on the same operands.
TYPED_TEST(FieldTest, AgreesWithThePortableProducts) {
    using F = TypeParam;
    using Portable = Fp<typename std::conditional_t<F::N == 4, Bn254Cfg, Bls12381Cfg>, PortableArith>;
    const auto ops = TestFixture::operands(tessaril::testing::test_seed("PairingFieldPortable"));
    for (std::size_t i = 0; i < ops.size(); ++i) {
        for (std::size_t j = i; j < ops.size(); j += 17) {
            EXPECT_EQ(F::mul_raw(ops[i], ops[j]), Portable::mul_cios(ops[i], ops[j]));
        }
        EXPECT_EQ(F::sqr_raw(ops[i]), Portable::mul_cios(ops[i], ops[i]));
    }
}

// Fp2 products do not involve the cubic non-residue.
struct NoXi {
    template <class E>
    static constexpr E mul(const E& a) noexcept {
        return a;
    }
};

// The lazily reduced Fp2 product against three full products of the portable
// field, on every pair drawn from the edge operands (p - 1 and friends drive
// a0 b0 - a1 b1 negative and the unreduced sums to their largest).
TYPED_TEST(FieldTest, LazyFp2ProductAgreesWithThreeFullProducts) {
    using F = TypeParam;
    using Cfg = std::conditional_t<F::N == 4, Bn254Cfg, Bls12381Cfg>;
    using Portable = Fp<Cfg, PortableArith>;
    const auto ops = TestFixture::operands(tessaril::testing::test_seed("PairingLazyFp2"));
    const std::size_t EDGES = 11;
    for (std::size_t i = 0; i < ops.size(); i += (i < EDGES ? 1 : 13)) {
        for (std::size_t j = 0; j < ops.size(); j += (j < EDGES ? 1 : 17)) {
            const std::size_t k = (i + j + 1) % ops.size(), l = (i * 3 + j) % ops.size();
            const Fp2<F, NoXi> a{F{ops[i]}, F{ops[j]}}, b{F{ops[k]}, F{ops[l]}};
            const Fp2<Portable, NoXi> pa{Portable{ops[i]}, Portable{ops[j]}}, pb{Portable{ops[k]}, Portable{ops[l]}};
            const auto r = a * b;
            const auto pr = pa * pb;
            EXPECT_EQ(r.c0.v, pr.c0.v) << i << " " << j;
            EXPECT_EQ(r.c1.v, pr.c1.v) << i << " " << j;
        }
    }
}

}  // namespace
}  // namespace tessaril::pairing
