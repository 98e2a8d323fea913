#include "tessaril/bn254.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "bn254_impl.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/testing/seed.hpp"

namespace tessaril::bn254 {
namespace {

using namespace detail;

[[maybe_unused]] Bytes from_hex(std::string_view text) { return hex::decode(hex::strip_prefix(text)).value(); }

G1Affine g1_generator() { return {Fq::from_u64(1), Fq::from_u64(2), false}; }
G2Affine g2_generator() {
    return {{Fq::from_hex("1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"),
             Fq::from_hex("198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2")},
            {Fq::from_hex("12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa"),
             Fq::from_hex("090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b")},
            false};
}

Limbs<4> random_scalar(std::mt19937_64& rng) {
    Limbs<4> k{};
    for (auto& x : k) x = rng();
    k[3] &= 0x0fffffffffffffff;  // below r
    return k;
}

Fq12 pairing(const G1Affine& p, const G2Affine& q) { return final_exponentiation(miller_loop(&p, &q, 1)); }

TEST(Bn254Field, MontgomeryArithmeticAgreesWithIdentities) {
    std::mt19937_64 rng(tessaril::testing::test_seed("Bn254Field"));
    for (int i = 0; i < 50; ++i) {
        Limbs<4> a = random_scalar(rng), b = random_scalar(rng);
        const Fq x = Fq::from_limbs(a), y = Fq::from_limbs(b);
        EXPECT_EQ(Fq::from_limbs(x.to_limbs()), x);
        EXPECT_EQ((x + y) * (x - y), x.square() - y.square());
        if (!x.is_zero()) {
            EXPECT_EQ(x * x.inverse(), Fq::one());
        }
        const Fq2 u{x, y};
        EXPECT_EQ(u * u.inverse(), Fq2::one());
        EXPECT_EQ(u.square(), u * u);
    }
}

TEST(Bn254Pairing, IsBilinearAndNonDegenerate) {
    std::mt19937_64 rng(tessaril::testing::test_seed("Bn254Pairing"));
    const G1Affine p = g1_generator();
    const G2Affine q = g2_generator();
    ASSERT_TRUE(g1_on_curve(p));
    ASSERT_TRUE(g2_on_curve(q));
    ASSERT_TRUE(g2_in_subgroup(q));
    const Fq12 e = pairing(p, q);
    EXPECT_FALSE(e.is_one());
    for (int i = 0; i < 3; ++i) {
        const Limbs<4> a = random_scalar(rng);
        const G1Affine ap = mul_wnaf(G1::from_affine(p), a).to_affine();
        const G2Affine aq = mul_wnaf(G2::from_affine(q), a).to_affine();
        EXPECT_EQ(pairing(ap, q), pairing(p, aq));
    }
    // Cyclotomic squaring equals squaring after the easy part.
    Fq12 t = miller_loop(&p, &q, 1);
    t = t.conj() * t.inverse();
    t = constants().frob.apply(t, 2) * t;
    EXPECT_EQ(t.cyclotomic_square(), t.square());
}

const nlohmann::json& fixture() {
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
    ADD_FAILURE() << "unknown error name " << name;
    return Bn254Error::InvalidInputLength;
}

// Runs one fixture table through an entry point; `show` renders an answer.
template <class Fn, class Show>
void run_table(const char* table, Fn fn, Show show) {
    const auto& cases = fixture()[table];
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const Bytes input = from_hex(c["input"].get<std::string>());
        auto r = fn(input);
        if (c.contains("error")) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), error_named(c["error"].get<std::string>()));
        } else {
            ASSERT_TRUE(r) << message(r.error());
            EXPECT_EQ(show(*r), c["output"]);
        }
    }
}

const auto SHOW_POINT = [](const std::array<std::uint8_t, 64>& p) { return nlohmann::json(hex::encode(p)); };

TEST(Bn254Precompile, AdditionMatchesNoble) { run_table("add", [](ByteView in) { return ec_add(in); }, SHOW_POINT); }

TEST(Bn254Precompile, MultiplicationMatchesNoble) { run_table("mul", [](ByteView in) { return ec_mul(in); }, SHOW_POINT); }

TEST(Bn254Precompile, PairingCheckMatchesNoble) {
    run_table("pairing", [](ByteView in) { return pairing_check(in); }, [](bool b) { return nlohmann::json(b); });
}

TEST(Bn254Precompile, ErrorTexts) {
    EXPECT_EQ(message(Bn254Error::InvalidInputLength), "invalid input length");
    EXPECT_EQ(message(Bn254Error::PointNotInSubgroup), "point not in subgroup");
}

}  // namespace
}  // namespace tessaril::bn254
