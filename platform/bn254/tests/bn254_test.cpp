/*
 * Checks BN254 field arithmetic, scalar multiplication, subgroup membership, pairings and the
 * byte-level entry points, on a portable and a fast engine. Most checks compare a shortcut with a
 * slower route to the same value: GLV against wNAF, the endomorphism test against multiplication
 * by the group order, one engine against the other. Inputs come from named seeds through
 * random_scalar, and sqrt_fq2 turns random x coordinates into twist points that generator
 * multiples could not reach. The entry points are run over rows of a JSON fixture, which give
 * either an output or an error name for each input.
 */
#include "tessaril/bn254.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bn254_impl.hpp"
#include "cross_engine.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/testing/seed.hpp"

namespace tessaril::bn254 {
namespace {

using namespace detail;

[[maybe_unused]] Bytes from_hex(std::string_view text) { return hex::decode(hex::strip_prefix(text)).value(); }

// Every test runs on both product routines; the fast one only where the CPU
// has BMI2 and ADX.
template <class E>
class Bn254Test : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so no BMI2 or ADX instruction
        // is executed on a CPU that would trap on it.
        if (E::Fq::ArithKind::ADX && !cpu_has_adx()) GTEST_SKIP() << "this CPU lacks BMI2/ADX";
    }
};
using Engines = ::testing::Types<Portable, Fast>;
TYPED_TEST_SUITE(Bn254Test, Engines);

// The point (1, 2) satisfies y^2 = x^3 + 3, since 4 = 1 + 3.
template <class E>
typename E::G1Affine g1_generator() {
    using Fq = typename E::Fq;
    return {Fq::from_u64(1), Fq::from_u64(2), false};
}
// Each Fq2 coordinate lists its constant part first and the coefficient of i second. Encodings
// that put the i part first need the halves swapped before they are compared with these constants.
template <class E>
typename E::G2Affine g2_generator() {
    using Fq = typename E::Fq;
    return {{Fq::from_hex("1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"),
             Fq::from_hex("198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2")},
            {Fq::from_hex("12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa"),
             Fq::from_hex("090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b")},
            false};
}

Limbs<4> random_scalar(std::mt19937_64& rng) {
    Limbs<4> k{};
    for (auto& x : k) x = rng();
    // Limbs run from least to most significant, so clearing the top four bits of k[3] leaves a
    // value below 2^252. That is also below the field prime, which lets the tests use the same
    // helper for coordinates. Scalars between 2^252 and r - 1 never come from here; the GLV test
    // adds such values by hand.
    k[3] &= 0x0fffffffffffffff;  // below r
    return k;
}

template <class E>
typename E::Fq12 pairing(const typename E::G1Affine& p, const typename E::G2Affine& q) {
    // A Miller loop value is fixed only up to factors that the final exponentiation removes, so
    // pairings are compared after it.
    return E::final_exponentiation(E::miller_loop(&p, &q, 1));
}

TYPED_TEST(Bn254Test, MontgomeryArithmeticAgreesWithIdentities) {
    using Fq = typename TypeParam::Fq;
    using Fq2 = typename TypeParam::Fq2;
    std::mt19937_64 rng(tessaril::testing::test_seed("Bn254Field"));
    for (int i = 0; i < 50; ++i) {
        Limbs<4> a = random_scalar(rng), b = random_scalar(rng);
        const Fq x = Fq::from_limbs(a), y = Fq::from_limbs(b);
        EXPECT_EQ(Fq::from_limbs(x.to_limbs()), x);
        // The difference of squares ties addition, subtraction, multiplication and squaring
        // together, so an error in one of them breaks the equality.
        EXPECT_EQ((x + y) * (x - y), x.square() - y.square());
        if (!x.is_zero()) {
            EXPECT_EQ(x * x.inverse(), Fq::one());
        }
        const Fq2 u{x, y};
        EXPECT_EQ(u * u.inverse(), Fq2::one());
        EXPECT_EQ(u.square(), u * u);
    }
}

TYPED_TEST(Bn254Test, PairingIsBilinearAndNonDegenerate) {
    using E = TypeParam;
    using G1 = typename E::G1;
    using G2 = typename E::G2;
    std::mt19937_64 rng(tessaril::testing::test_seed("Bn254Pairing"));
    const auto p = g1_generator<E>();
    const auto q = g2_generator<E>();
    ASSERT_TRUE(E::g1_on_curve(p));
    ASSERT_TRUE(E::g2_on_curve(q));
    ASSERT_TRUE(E::g2_in_subgroup(q));
    const auto e = pairing<E>(p, q);
    // Without this, a pairing that returned one for every input would satisfy all the bilinearity
    // checks below.
    EXPECT_FALSE(e.is_one());
    for (int i = 0; i < 3; ++i) {
        const Limbs<4> a = random_scalar(rng);
        const auto ap = E::g1_mul(p, a).to_affine();
        const auto aq = mul_wnaf(G2::from_affine(q), a).to_affine();
        EXPECT_EQ(ap, mul_wnaf(G1::from_affine(p), a).to_affine());
        // Both sides equal e(p, q)^a. The G1 multiple was compared with plain wNAF just before, so
        // a mismatch here points to the pairing or the G2 multiple.
        EXPECT_EQ(pairing<E>(ap, q), pairing<E>(p, aq));
    }
    // Cyclotomic squaring equals squaring after the easy part.
    auto t = E::miller_loop(&p, &q, 1);
    // The conjugate over the inverse raises t to p^6 - 1, and the next step raises that to p^2 +
    // 1. Only then is t in the cyclotomic subgroup, where the shorter squaring formula holds; on
    // the raw Miller value the two squarings would differ.
    t = t.conj() * t.inverse();
    t = E::constants().frob.apply(t, 2) * t;
    EXPECT_EQ(t.cyclotomic_square(), t.square());
}

// phi(x, y) = (beta x, y) must be multiplication by lambda, on the generator
// and on random points; and GLV multiplication must equal plain wNAF
// multiplication on edge scalars (where the split halves are zero, maximal or
// negative) and on random ones.
TYPED_TEST(Bn254Test, EndomorphismIsMultiplicationByLambda) {
    using E = TypeParam;
    using G1 = typename E::G1;
    std::mt19937_64 rng(tessaril::testing::test_seed("Bn254Endomorphism"));
    const auto& beta = E::constants().beta;
    auto g = g1_generator<E>();
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const auto phi = typename E::G1Affine{g.x * beta, g.y, false};
        // Since beta^3 = 1, (beta x)^3 = x^3 and the image stays on the curve. The other
        // nontrivial cube root passes this check too; the comparison with LAMBDA tells the two
        // apart.
        ASSERT_TRUE(E::g1_on_curve(phi));
        EXPECT_EQ(mul_wnaf(G1::from_affine(g), LAMBDA).to_affine(), phi);
        // Round 0 tests the generator itself; each later round tests a random multiple of the
        // point before it.
        g = mul_wnaf(G1::from_affine(g), random_scalar(rng)).to_affine();
    }
}

TYPED_TEST(Bn254Test, GlvMultiplicationAgreesWithPlainMultiplication) {
    using E = TypeParam;
    using G1 = typename E::G1;
    std::mt19937_64 rng(tessaril::testing::test_seed("Bn254Glv"));
    // Missing limbs are zero, so {} is the scalar 0 and must give the identity by both routes.
    // ORDER - 1 must give -p.
    std::vector<Limbs<4>> scalars = {
        {}, {1}, {2}, LAMBDA, limbs_sub_small(ORDER, 1), limbs_sub_small(ORDER, 2),
        {0, 0, 1, 0},                                   // 2^128
        limbs_from_hex<4>("20000000000000000000000000000000000000000000000000000000000000"),
        {GLV_A1[0], GLV_A1[1]},                         // on the lattice: one half vanishes
        {GLV_B2[0], GLV_B2[1]},
    };
    Limbs<4> r_minus_lambda{};
    // r - LAMBDA is congruent to -LAMBDA, so the product is -phi(p), a case for the sign handling
    // of the split.
    limbs_sub(r_minus_lambda, ORDER, LAMBDA);
    scalars.push_back(r_minus_lambda);
    for (int i = 0; i < 40; ++i) scalars.push_back(random_scalar(rng));
    const auto p = mul_wnaf(G1::from_affine(g1_generator<E>()), random_scalar(rng)).to_affine();
    for (const auto& k : scalars) {
        // The trace prints the limbs as they lie in memory. On a little-endian host the scalar 1
        // shows as 01 followed by 31 zero bytes.
        SCOPED_TRACE(hex::encode(ByteView(reinterpret_cast<const std::uint8_t*>(k.data()), 32)));
        const GlvSplit s = glv_split(k);
        EXPECT_TRUE(s.k1[2] == 0 && s.k1[3] == 0 && s.k2[2] == 0 && s.k2[3] == 0) << "a half exceeds 128 bits";
        EXPECT_EQ(E::g1_mul(p, k).to_affine(), mul_wnaf(G1::from_affine(p), k).to_affine());
    }
}

// A square root in Fp2 for p = 3 mod 4 (Adj and Rodriguez-Henriquez, 2012,
// algorithm 9), to find points of the twist outside G2; false when a is not
// a square.
template <class Fq2>
bool sqrt_fq2(const Fq2& a, Fq2& out) {
    using Fq = typename Fq2::Base;
    const auto p = Fq::P;
    // p = 3 mod 4 makes p - 3 divisible by 4, so the two shifts lose nothing: for p = 7 the
    // exponent would be 1. With a1 = a^((p-3)/4), alpha below is a^((p-1)/2).
    const Fq2 a1 = a.pow(limbs_shr1(limbs_shr1(limbs_sub_small(p, 3))));
    const Fq2 alpha = a1.square() * a;
    // Conjugation is the p-th power in Fp2, so a0 = alpha^(p+1) = a^((p^2-1)/2). This is Euler's
    // criterion: -1 means a has no root.
    const Fq2 a0 = alpha.conj() * alpha;
    const Fq2 minus_one{-Fq::one(), Fq::zero()};
    if (a0 == minus_one) return false;
    // x0 squared is alpha * a. When alpha is -1 that is -a, and multiplying x0 by i corrects the
    // sign; otherwise the power of 1 + alpha cancels the factor alpha.
    const Fq2 x0 = a1 * a;
    Fq2 x;
    if (alpha == minus_one) {
        x = Fq2{-x0.c1, x0.c0};  // i x0
    } else {
        x = (Fq2::one() + alpha).pow(limbs_shr1(limbs_sub_small(p, 1))) * x0;
    }
    // Confirms the root before out is written, so out keeps its old value on failure. For a = 0
    // the steps above give x = 0, which passes.
    if (!(x.square() == a)) return false;
    out = x;
    return true;
}

TYPED_TEST(Bn254Test, G2MembershipByEndomorphismAgreesWithMultiplicationByR) {
    using E = TypeParam;
    using Fq = typename E::Fq;
    using G2 = typename E::G2;
    std::mt19937_64 rng(tessaril::testing::test_seed("Bn254G2Membership"));
    const auto g = g2_generator<E>();
    // psi acts as 6u^2 on the generator, hence on all of G2.
    EXPECT_EQ(mul_wnaf(G2::from_affine(g), SIX_U_SQUARED).to_affine(), E::psi(g));
    // 2p - r, the cofactor of G2 in the twist's group.
    Limbs<4> cofactor{};
    // p is below 2^254, so 2p fits in four limbs and no carry is lost.
    limbs_add(cofactor, Fq::P, Fq::P);
    limbs_sub(cofactor, cofactor, ORDER);
    int outside = 0, inside = 0;
    for (int i = 0; i < 40 && outside < 6; ++i) {
        const typename E::Fq2 x{Fq::from_limbs(random_scalar(rng)), Fq::from_limbs(random_scalar(rng))};
        typename E::G2Affine q{x, {}, false};
        // About half of the random x values have a square on the right-hand side and so give a
        // point; the others are passed over. The root goes straight into q.y.
        if (!sqrt_fq2(x.square() * x + E::constants().twist_b, q.y)) continue;
        SCOPED_TRACE(i);
        ASSERT_TRUE(E::g2_on_curve(q));
        // A random twist point lies in G2 with a chance of about one in the cofactor, so it is
        // expected to be outside.
        EXPECT_FALSE(E::g2_in_subgroup_by_order(q));
        EXPECT_EQ(E::g2_in_subgroup(q), E::g2_in_subgroup_by_order(q));
        ++outside;
        // The cofactor exceeds r, and q is outside G2, so the multiplication must use the scalar
        // as given. Reducing it modulo r first would give a different point.
        const auto cleared = mul_wnaf(G2::from_affine(q), cofactor).to_affine();
        EXPECT_TRUE(E::g2_in_subgroup_by_order(cleared));
        EXPECT_TRUE(E::g2_in_subgroup(cleared));
        const auto member = mul_wnaf(G2::from_affine(g), random_scalar(rng)).to_affine();
        EXPECT_TRUE(E::g2_in_subgroup(member));
        ++inside;
    }
    // Guards against a loop that passes because it found too few points to test.
    EXPECT_EQ(outside, 6);
    EXPECT_EQ(inside, 6);
}

// The cofactor 2p - r of G2 is 10069 * 5864401 * 1875725156269 * a 177-bit
// prime. A point of one of the small orders, alone or added to a member of
// G2, must fail the membership test as it fails [r]Q = O: a test that only
// random points judged could miss a factor that its kernel shares.
TYPED_TEST(Bn254Test, G2MembershipRejectsEachSmallOrderOfTheCofactor) {
    using E = TypeParam;
    using Fq = typename E::Fq;
    using G2 = typename E::G2;
    std::mt19937_64 rng(tessaril::testing::test_seed("Bn254G2SmallOrders"));
    Limbs<4> cofactor{};
    limbs_add(cofactor, Fq::P, Fq::P);
    limbs_sub(cofactor, cofactor, ORDER);
    const auto member = mul_wnaf(G2::from_affine(g2_generator<E>()), random_scalar(rng));
    for (const u64 order : {u64{10069}, u64{5864401}, u64{1875725156269}}) {
        SCOPED_TRACE(order);
        std::optional<G2> small;
        for (int i = 0; i < 40 && !small; ++i) {
            const typename E::Fq2 x{Fq::from_limbs(random_scalar(rng)), Fq::from_limbs(random_scalar(rng))};
            typename E::G2Affine q{x, {}, false};
            if (!sqrt_fq2(x.square() * x + E::constants().twist_b, q.y)) continue;
            // Multiplying by r removes the G2 part, and multiplying by cofactor / order leaves a
            // point whose order divides the chosen prime. If it is not the identity, its order is
            // exactly that prime; if it is, another x is tried.
            const G2 t = mul_wnaf(mul_wnaf(G2::from_affine(q), ORDER), limbs_div_small(cofactor, order));
            if (!t.is_identity()) small = t;
        }
        ASSERT_TRUE(small.has_value());
        ASSERT_TRUE(mul_wnaf(*small, Limbs<1>{order}).is_identity());
        // In the sum, r times the member vanishes but r times the small point does not, so the sum
        // must be refused as well.
        for (const G2& pt : {*small, member.add(*small)}) {
            const auto a = pt.to_affine();
            ASSERT_TRUE(E::g2_on_curve(a));
            EXPECT_FALSE(E::g2_in_subgroup_by_order(a));
            EXPECT_FALSE(E::g2_in_subgroup(a));
        }
    }
}

// The cross-engine checks shared with BLS12-381 (platform/pairing/tests), over BN254.
using cross_engine::expect_same;

TEST(Bn254CrossEngine, TowerProductsAgreeBetweenEngines) {
    // These tests are not typed and do not use the fixture's SetUp, so they check the CPU
    // themselves before running the fast engine.
    if (!cpu_has_adx()) GTEST_SKIP() << "this CPU lacks BMI2/ADX";
    cross_engine::Inputs<Portable::Fq2, Fast::Fq2> g(tessaril::testing::test_seed("Bn254CrossEngine"));
    cross_engine::expect_tower_products_agree(g, Portable::constants().frob, Fast::constants().frob, 3000);
}

TEST(Bn254CrossEngine, PairingsAgreeBetweenEngines) {
    if (!cpu_has_adx()) GTEST_SKIP() << "this CPU lacks BMI2/ADX";
    std::mt19937_64 rng(tessaril::testing::test_seed("Bn254CrossPairing"));
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const auto pairs =
            cross_engine::random_pairs<Portable, Fast>(3, g1_generator<Portable>(), g2_generator<Portable>(), [&] { return random_scalar(rng); });
        const auto pm = Portable::miller_loop(pairs.ps.data(), pairs.qs.data(), 3);
        const auto fm = Fast::miller_loop(pairs.fps.data(), pairs.fqs.data(), 3);
        // Comparing before the final exponentiation is stricter than the mathematics needs: both
        // engines must produce the same Miller value, including factors the exponentiation would
        // remove.
        expect_same(pm, fm);
        expect_same(Portable::final_exponentiation(pm), Fast::final_exponentiation(fm));
    }
}

const nlohmann::json& fixture() {
    // The file is parsed once, on first use. A missing or malformed file makes parse throw, which
    // fails the calling test, and the next call tries again.
    static const nlohmann::json doc = [] {
        std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/bn254.json");
        return nlohmann::json::parse(in);
    }();
    return doc;
}

Bn254Error error_named(const std::string& name) {
    if (name == "InvalidInputLength") return Bn254Error::InvalidInputLength;
    if (name == "InvalidFieldElement") return Bn254Error::InvalidFieldElement;
    if (name == "PointNotOnCurve") return Bn254Error::PointNotOnCurve;
    if (name == "PointNotInSubgroup") return Bn254Error::PointNotInSubgroup;
    // Records a failure as well as returning a value, so a misspelt name in the fixture cannot
    // pass by matching the returned error.
    ADD_FAILURE() << "unknown error name " << name;
    return Bn254Error::InvalidInputLength;
}

// Runs one fixture table through an entry point; `show` renders an answer.
template <class Fn, class Show>
void run_table(const char* table, Fn fn, Show show) {
    // The document is const, so indexing does not create a missing key; table must name one that
    // exists.
    const auto& cases = fixture()[table];
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const Bytes input = from_hex(c["input"].get<std::string>());
        auto r = fn(input);
        if (c.contains("error")) {
            // A fatal assertion leaves only run_table: the remaining rows of this table are not
            // run, but the caller goes on to its next table.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), error_named(c["error"].get<std::string>()));
        } else {
            ASSERT_TRUE(r) << message(r.error());
            // The comparison is between JSON values, so a point's expected output must be spelled
            // exactly as hex::encode writes it, and a pairing's must be a JSON boolean.
            EXPECT_EQ(show(*r), c["output"]);
        }
    }
}

// Renders a 64-byte point as 128 hex digits.
const auto SHOW_POINT = [](const std::array<std::uint8_t, 64>& p) { return nlohmann::json(hex::encode(p)); };

TYPED_TEST(Bn254Test, AdditionMatchesNoble) {
    run_table("add", [](ByteView in) { return TypeParam::ec_add(in); }, SHOW_POINT);
}

TYPED_TEST(Bn254Test, MultiplicationMatchesNoble) {
    run_table("mul", [](ByteView in) { return TypeParam::ec_mul(in); }, SHOW_POINT);
}

TYPED_TEST(Bn254Test, PairingCheckMatchesNoble) {
    run_table("pairing", [](ByteView in) { return TypeParam::pairing_check(in); },
              [](bool b) { return nlohmann::json(b); });
}

// The public functions dispatch to one of the instantiations above.
TEST(Bn254Precompile, PublicEntryPointsMatchNoble) {
    run_table("add", [](ByteView in) { return ec_add(in); }, SHOW_POINT);
    run_table("mul", [](ByteView in) { return ec_mul(in); }, SHOW_POINT);
    run_table("pairing", [](ByteView in) { return pairing_check(in); }, [](bool b) { return nlohmann::json(b); });
}

// The fixture rows compare error values, not their texts, so a changed wording would show only
// here.
TEST(Bn254Precompile, ErrorTexts) {
    EXPECT_EQ(message(Bn254Error::InvalidInputLength), "invalid input length");
    EXPECT_EQ(message(Bn254Error::PointNotInSubgroup), "point not in subgroup");
}

}  // namespace
}  // namespace tessaril::bn254
