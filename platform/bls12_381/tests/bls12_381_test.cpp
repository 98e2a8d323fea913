/*
 * Checks BLS12-381 arithmetic, point encoding and KZG verification against mathematical
 * identities, slower reference methods and stored vectors. Typed tests run the same body on the
 * Portable and Fast engines, while the cross-engine tests feed equal inputs to both and compare
 * the results. Vector tests go through shared runners: run_points for decoding and re-encoding one
 * group, run_kzg_vectors for proof verification, each taking the operation under test as a
 * callable. The parsed JSON fixture is the state that tests share; random inputs come from a
 * generator seeded inside each test, so the order of draws within a test fixes its values.
 */
#include "tessaril/bls12_381.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bls12_381_impl.hpp"
#include "cross_engine.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/testing/seed.hpp"

namespace tessaril::bls12_381 {
namespace {

using namespace detail;

// For input that must be valid hex, since the result is unwrapped without a check. run_kzg_vectors
// decodes by itself because malformed hex is one of its cases.
Bytes from_hex(std::string_view text) { return hex::decode(hex::strip_prefix(text)).value(); }

Limbs<4> random_scalar(std::mt19937_64& rng) {
    Limbs<4> k{};
    for (auto& x : k) x = rng();
    // The top limb of r is 0x73eda753299d7d48, so clearing the two highest bits gives k < 2^254 <
    // r with no retry loop.
    k[3] &= 0x3fffffffffffffff;  // below r
    return k;
}

// Every test below the public API runs on both product routines; the fast
// one only where the CPU has BMI2 and ADX.
template <class E>
class Bls12381Test : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so no BMI2 or ADX instruction is
        // reached on a CPU that lacks them.
        if (E::Fq::ArithKind::ADX && !cpu_has_adx()) GTEST_SKIP() << "this CPU lacks BMI2/ADX";
    }
};
using Engines = ::testing::Types<Portable, Fast>;
TYPED_TEST_SUITE(Bls12381Test, Engines);

// One pair through both stages. The value is the cube of the reduced pairing, which stays bilinear
// and non-degenerate because 3 does not divide r, so tests may treat it as the pairing itself.
template <class E>
typename E::Fq12 pairing(const typename E::G1Affine& p, const typename E::G2Affine& q) {
    return E::final_exponentiation(E::miller_loop(&p, &q, 1));
}

TYPED_TEST(Bls12381Test, PairingIsBilinearAndNonDegenerate) {
    using E = TypeParam;
    using G1 = typename E::G1;
    using G2 = typename E::G2;
    std::mt19937_64 rng(tessaril::testing::test_seed("Bls12381Pairing"));
    const auto p = E::g1_generator();
    const auto q = E::g2_generator();
    ASSERT_TRUE(E::g1_in_subgroup(p));
    ASSERT_TRUE(E::g2_in_subgroup(q));
    // Non-degeneracy: without this check, a pairing that returned 1 for all inputs would satisfy
    // the bilinearity loop below.
    EXPECT_FALSE(pairing<E>(p, q).is_one());
    for (int i = 0; i < 2; ++i) {
        const Limbs<4> a = random_scalar(rng);
        const auto ap = mul_wnaf(G1::from_affine(p), a).to_affine();
        const auto aq = mul_wnaf(G2::from_affine(q), a).to_affine();
        // Moving the scalar from one argument to the other must not change the value: e([a]P, Q) =
        // e(P, [a]Q).
        EXPECT_EQ(pairing<E>(ap, q), pairing<E>(p, aq));
    }
    auto t = E::miller_loop(&p, &q, 1);
    // The conjugate is the p^6 power, so this is t^(p^6 - 1). It does not collapse the later
    // result to 1: p^6 = -1 mod r, so together with the squaring below the pairing value is raised
    // to -4 mod r, which is not zero.
    t = t.conj() * t.inverse();
    t = t * t;  // any element works for the identity below once in the cyclotomic subgroup
    t = E::final_exponentiation(t);
    // cyclotomic_square is valid only inside the cyclotomic subgroup, which is why t goes through
    // the final exponentiation before the two squarings are compared.
    EXPECT_EQ(t.cyclotomic_square(), t.square());
}

// The endomorphism membership test must agree with the definition [r]P = O,
// on curve points outside G1 and on their cofactor multiples inside it.
TYPED_TEST(Bls12381Test, G1MembershipTestAgreesWithMultiplicationByR) {
    using E = TypeParam;
    using Fq = typename E::Fq;
    using G1 = typename E::G1;
    constexpr Limbs<2> COFACTOR = limbs_from_hex<2>("396c8c005555e1568c00aaab0000aaab");
    int outside = 0, inside = 0;
    // Starting at 1 passes over x = 0, where y = 2 gives a point of order 3. The loop counts
    // points outside G1, not candidates, so values of x without a point cost nothing.
    for (u64 x = 1; outside < 6; ++x) {
        typename E::G1Affine p{Fq::from_u64(x), {}, false};
        const Fq rhs = p.x.square() * p.x + Fq::from_u64(4);
        // The modulus is 3 mod 4 (its last hex digit is b), so a square root is the power (p + 1)
        // / 4; the two shifts divide by 4.
        const Fq y = rhs.pow(limbs_shr1(limbs_shr1(limbs_add_small(Fq::P, 1))));
        // When rhs is not a square, the power yields a root of -rhs instead, so this comparison
        // fails and x has no point on the curve.
        if (!(y.square() == rhs)) continue;
        p.y = y;
        SCOPED_TRACE("x = " + std::to_string(x));
        EXPECT_EQ(E::g1_in_subgroup(p), mul_wnaf(G1::from_affine(p), ORDER).is_identity());
        outside += !E::g1_in_subgroup(p);
        // The curve has COFACTOR * r points, so multiplying by COFACTOR leaves a point whose order
        // divides r.
        const auto cleared = mul_wnaf(G1::from_affine(p), COFACTOR).to_affine();
        EXPECT_TRUE(E::g1_in_subgroup(cleared));
        EXPECT_TRUE(mul_wnaf(G1::from_affine(cleared), ORDER).is_identity());
        ++inside;
    }
    // inside counts each curve point tried and the loop stops at six outside G1, so equality means
    // that none of the points tried lay in G1 by itself.
    EXPECT_EQ(inside, 6);
}

// Points whose order is a prime of the cofactor 3 * 11^2 * 10177^2 *
// 859267^2 * 52437899^2, alone and added to a point of G1: random curve
// points almost never show a membership test that passes one of these orders.
TYPED_TEST(Bls12381Test, G1MembershipRejectsEachSmallOrderOfTheCofactor) {
    using E = TypeParam;
    using Fq = typename E::Fq;
    using G1 = typename E::G1;
    constexpr Limbs<2> COFACTOR = limbs_from_hex<2>("396c8c005555e1568c00aaab0000aaab");
    const auto g = E::g1_generator();
    // Kept across the orders, so each search continues with the x after the last one used.
    u64 x = 1;
    for (u64 l : {u64(3), u64(11), u64(10177), u64(859267), u64(52437899)}) {
        SCOPED_TRACE("order " + std::to_string(l));
        // The cofactor without its factors l: it sends a curve point into the
        // group of order l or l^2, where multiples by l lead to order l.
        unsigned __int128 h = (static_cast<unsigned __int128>(COFACTOR[1]) << 64) | COFACTOR[0];
        while (h % l == 0) h /= l;
        const Limbs<2> rest{u64(h), u64(h >> 64)};
        G1 tj = G1::identity();
        for (; tj.is_identity(); ++x) {
            // Ends the test with a failure instead of searching forever if no candidate gives a
            // component of order l.
            ASSERT_LT(x, 1000u);
            typename E::G1Affine p{Fq::from_u64(x), {}, false};
            const Fq rhs = p.x.square() * p.x + Fq::from_u64(4);
            const Fq y = rhs.pow(limbs_shr1(limbs_shr1(limbs_add_small(Fq::P, 1))));
            if (!(y.square() == rhs)) continue;
            p.y = y;
            // Multiplying by r removes the G1 component and rest removes the other cofactor
            // primes. What is left may still be the identity, in which case the next x is tried.
            tj = mul_wnaf(mul_wnaf(G1::from_affine(p), ORDER), rest);
        }
        // Steps down while [l]tj is not the identity, so tj ends with order exactly l. A point of
        // order l^2 needs one step, a point of order l none.
        for (G1 next = mul_wnaf(tj, Limbs<1>{l}); !next.is_identity(); next = mul_wnaf(tj, Limbs<1>{l})) tj = next;
        const auto t = tj.to_affine();
        EXPECT_FALSE(E::g1_in_subgroup(t));
        // Adding a G1 point gives order l * r. Multiplying by r then leaves [r]t, which is not the
        // identity because l does not divide r; the last check confirms this by the definition.
        const auto shifted = G1::from_affine(g).add_affine(t).to_affine();
        EXPECT_FALSE(E::g1_in_subgroup(shifted));
        EXPECT_FALSE(mul_wnaf(G1::from_affine(shifted), ORDER).is_identity());
    }
}

// The endomorphism split must give plain wNAF multiplication's answer on
// edge scalars (halves zero or maximal) and random ones.
TYPED_TEST(Bls12381Test, EndomorphismMultiplicationAgreesWithPlainMultiplication) {
    using E = TypeParam;
    using G1 = typename E::G1;
    std::mt19937_64 rng(tessaril::testing::test_seed("Bls12381Glv"));
    constexpr Limbs<4> X2 = {0x0000000100000000ull, 0xac45a4010001a402ull, 0, 0};  // x^2
    // Divided by x^2, these give (remainder, quotient) pairs such as (0, 0), (1, 0), (0, 1), (x^2
    // - 1, 0) and (1, 1). Since r = x^4 - x^2 + 1, r - 1 is x^2 (x^2 - 1) and gives (0, x^2 - 1).
    // The last entry is 2^128, just past two limbs.
    std::vector<Limbs<4>> scalars = {{}, {1}, X2, limbs_sub_small(X2, 1), limbs_add_small(X2, 1),
                                     limbs_sub_small(ORDER, 1), {0, 0, 1, 0}};
    for (int i = 0; i < 20; ++i) scalars.push_back(random_scalar(rng));
    const auto p = mul_wnaf(G1::from_affine(E::g1_generator()), random_scalar(rng)).to_affine();
    for (const auto& k : scalars) {
        // Shows the limbs in memory order, so on a little-endian machine the scalar reads from its
        // least significant byte.
        SCOPED_TRACE(hex::encode(ByteView(reinterpret_cast<const std::uint8_t*>(k.data()), 32)));
        // Compared in affine form because one point has many Jacobian representations, and the two
        // methods need not end on the same one.
        EXPECT_EQ(E::g1_mul(p, k).to_affine(), mul_wnaf(G1::from_affine(p), k).to_affine());
    }
}

TYPED_TEST(Bls12381Test, GeneratorsRoundTripThroughCompression) {
    using E = TypeParam;
    // Sized for G2; the G1 encoding uses the first 48 bytes.
    std::uint8_t buf[96];
    E::encode_g1(E::g1_generator(), buf);
    auto p = E::decode_g1(buf);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, E::g1_generator());
    E::encode_g2(E::g2_generator(), buf);
    // The ceremony's file starts its G2 list with the generator.
    EXPECT_EQ(hex::encode(ByteView(buf, 96)),
              "93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"
              "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8");
    auto q = E::decode_g2(buf);
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, E::g2_generator());
}

TYPED_TEST(Bls12381Test, PreparedKzgLinesGiveTheSameMillerLoop) {
    using E = TypeParam;
    using G1 = typename E::G1;
    using G1Affine = typename E::G1Affine;
    std::mt19937_64 rng(tessaril::testing::test_seed("KzgPreparedLines"));
    const G1Affine a = mul_wnaf(G1::from_affine(E::g1_generator()), random_scalar(rng)).to_affine();
    const G1Affine b = mul_wnaf(G1::from_affine(E::g1_generator()), random_scalar(rng)).to_affine();
    const G1Affine ps[2] = {a, b};
    // The order must match the fixed loop, which pairs its first argument with -G2 and its second
    // with [tau]G2.
    const typename E::G2Affine qs[2] = {E::neg_g2_generator(), E::kzg_tau_g2()};
    // Compares the raw Miller values, which is stricter than comparing pairings: a factor that the
    // final exponentiation would remove still shows here.
    EXPECT_EQ(E::miller_loop_fixed_kzg(a, b), E::miller_loop(ps, qs, 2));
    const G1Affine inf{};
    const G1Affine ps2[2] = {inf, b};
    EXPECT_EQ(E::miller_loop_fixed_kzg(inf, b), E::miller_loop(ps2, qs, 2));
}

TEST(Kzg, TauConstantEqualsTheCeremonyFile) {
    std::ifstream in(std::string(TESSARIL_CONFORMANCE_DIR) + "/kzg/trusted_setup.txt");
    ASSERT_TRUE(in) << "conformance fixture missing: " TESSARIL_CONFORMANCE_SHOWN "/kzg/trusted_setup.txt";
    std::string line;
    for (int i = 0; i < 4100 && std::getline(in, line); ++i) {}
    EXPECT_EQ(hex::encode(TRUSTED_SETUP_TAU_G2), line);
    auto tau = Portable::decode_g2(TRUSTED_SETUP_TAU_G2.data());
    EXPECT_TRUE(tau);
}

// data.yaml of each case: "input:" with commitment, z, y, proof as quoted hex,
// then "output: true | false | null".
std::map<std::string, std::string> read_case(const std::filesystem::path& file) {
    std::map<std::string, std::string> kv;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        // Dropping the indentation flattens the nesting: the keys under "input:" land beside
        // "output", and "input" itself gets an empty value.
        key.erase(0, key.find_first_not_of(' '));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // Takes off both quotes, so '0x01' becomes 0x01; unquoted true, false and null pass
        // through unchanged.
        if (!value.empty() && value.front() == '\'') value = value.substr(1, value.size() - 2);
        kv[key] = value;
    }
    return kv;
}

// Runs the reference vectors through `verify` (the public function or one
// instantiation).
template <class Verify>
void run_kzg_vectors(Verify verify) {
    const std::filesystem::path dir = std::filesystem::path(TESSARIL_CONFORMANCE_DIR) / "kzg/verify_kzg_proof/kzg-mainnet";
    ASSERT_TRUE(std::filesystem::is_directory(dir))
        << "conformance fixture missing: " TESSARIL_CONFORMANCE_SHOWN "/kzg/verify_kzg_proof/kzg-mainnet";
    int ran = 0, passed = 0, failed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        auto kv = read_case(entry.path() / "data.yaml");
        ++ran;
        // Malformed hex (wrong lengths) counts as refused input like any other.
        auto decode = [&](const char* key) { return hex::decode(hex::strip_prefix(kv[key])); };
        auto c = decode("commitment"), z = decode("z"), y = decode("y"), pi = decode("proof");
        // This error stands when a field does not decode, so such a case counts as refused without
        // calling verify.
        Result<bool, KzgError> r = KzgError::InvalidInputLength;
        if (c && z && y && pi) r = verify(*c, *z, *y, *pi);
        bool ok = false;
        if (kv["output"] == "null") {
            // A null output means refusal with any error; a proof that is merely false must come
            // back as a value, not an error.
            ok = !r;
        } else {
            ok = r && (*r == (kv["output"] == "true"));
        }
        EXPECT_TRUE(ok) << "expected " << kv["output"] << ", got "
                        << (r ? (*r ? "true" : "false") : message(r.error()));
        (ok ? passed : failed) += 1;
    }
    // Pins the number of cases, so an incomplete fixture directory cannot pass unnoticed.
    EXPECT_EQ(ran, 122);
    std::printf("verify_kzg_proof vectors: ran %d, passed %d, failed %d, skipped 0\n", ran, passed, failed);
}

TEST(Kzg, VerifyKzgProofReferenceVectors) {
    run_kzg_vectors([](ByteView c, ByteView z, ByteView y, ByteView pi) { return verify_kzg_proof(c, z, y, pi); });
}

// Calls each engine directly, whereas the public function reaches just the one picked for this
// CPU.
TYPED_TEST(Bls12381Test, VerifyKzgProofReferenceVectors) {
    run_kzg_vectors(
        [](ByteView c, ByteView z, ByteView y, ByteView pi) { return TypeParam::verify_kzg_proof(c, z, y, pi); });
}

TEST(Kzg, PointEvaluationChecksTheVersionedHash) {
    // A valid case from the reference vectors: z = 1.
    const Bytes c = from_hex("b49d88afcd7f6c61a8ea69eff5f609d2432b47e7e4cd50b02cdddb4e0c1460517e8df02e4e64dc55e3d8ca192d57193a");
    const Bytes z = from_hex("0000000000000000000000000000000000000000000000000000000000000001");
    const Bytes y = from_hex("443e7af5274b52214ea6c775908c54519fea957eecd98069165a8b771082fd51");
    const Bytes pi = from_hex("a060b350ad63d61979b80b25258e7cc6caf781080222e0209b4a0b074decca874afc5c41de3313d8ed217d905e6ada43");
    Bytes input(32);
    SHA256(c.data(), c.size(), input.data());
    // The versioned hash is the SHA-256 of the commitment with its first byte replaced by the
    // version, 1.
    input[0] = 0x01;
    // Layout: hash at 0, z at 32, y at 64, commitment at 96, proof at 144, ending at 192. The byte
    // offsets in REFUSALS depend on it.
    for (const Bytes* part : {&z, &y, &c, &pi}) input.insert(input.end(), part->begin(), part->end());
    ASSERT_EQ(input.size(), 192u);
    auto r = point_evaluation(input);
    ASSERT_TRUE(r) << message(r.error());
    // Success returns two 32-byte big-endian numbers: 4096, the field elements in a blob, and the
    // group order r.
    EXPECT_EQ(hex::encode(*r),
              "0000000000000000000000000000000000000000000000000000000000001000"
              "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");

    struct Refusal {
        const char* name;
        std::size_t byte;  // flipped, or the length to cut to when `cut`
        bool cut;
        KzgError expect;
    };
    // Byte 95 is the last of y: 0x51 becomes 0x50, still below r, so the value is well formed and
    // the proof itself must fail. Byte 191 is the last of the proof's x, so there the point is
    // refused before any pairing verdict.
    constexpr Refusal REFUSALS[] = {
        {"versioned hash version byte", 0, false, KzgError::VersionedHashMismatch},
        {"versioned hash body", 31, false, KzgError::VersionedHashMismatch},
        {"claimed value changed", 95, false, KzgError::ProofRejected},
        {"proof changed", 191, false, KzgError::InvalidProof},
        {"one byte short", 191, true, KzgError::InvalidInputLength},
    };
    for (const auto& f : REFUSALS) {
        SCOPED_TRACE(f.name);
        Bytes bad = input;
        if (f.cut) {
            bad.resize(f.byte);
        } else {
            bad[f.byte] ^= 1;
        }
        auto e = point_evaluation(bad);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), f.expect);
    }
}

// Parsed once, on first use. The document is const, so a subscript needs an existing key; optional
// ones are tested with contains first.
const nlohmann::json& fixture() {
    static const nlohmann::json doc = [] {
        std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/bls12_381.json");
        return nlohmann::json::parse(in);
    }();
    return doc;
}

DecodeError decode_error_named(const std::string& name) {
    if (name == "BadFlags") return DecodeError::BadFlags;
    if (name == "NonCanonical") return DecodeError::NonCanonical;
    if (name == "NotOnCurve") return DecodeError::NotOnCurve;
    if (name == "NotInSubgroup") return DecodeError::NotInSubgroup;
    ADD_FAILURE() << "unknown error " << name;
    // ADD_FAILURE does not leave the function, so a value is still needed; the test has already
    // failed by then.
    return DecodeError::BadFlags;
}

template <class Fq>
std::string fq_hex(const Fq& f) {
    std::uint8_t b[48];
    f.to_bytes(b);
    return hex::encode(ByteView(b, 48));
}

// Decoding, re-encoding and the refusals, for one group. `Decode` reads the
// compressed bytes, `Encode` writes them, `Coords` renders x and y as the
// fixture does.
template <class Decode, class Encode, class Coords>
void run_points(const char* table, std::size_t size, Decode decode, Encode encode, Coords coords) {
    const auto& cases = fixture()[table];
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const Bytes in = from_hex(c["compressed"].get<std::string>());
        // The decoder gets a bare pointer and no length, so the size must be right before the
        // call.
        ASSERT_EQ(in.size(), size);
        auto r = decode(in.data());
        if (c.contains("error")) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), decode_error_named(c["error"].get<std::string>()));
            continue;
        }
        ASSERT_TRUE(r);
        if (c.contains("infinity")) {
            EXPECT_TRUE(r->infinity);
        } else {
            EXPECT_EQ(coords(*r), c["x"].get<std::string>() + c["y"].get<std::string>());
        }
        Bytes again(size);
        encode(*r, again.data());
        // Accepted input must come back byte for byte, which also covers the flag bits and the
        // choice of root for y.
        EXPECT_EQ(hex::encode(again), hex::encode(in));
    }
}

TYPED_TEST(Bls12381Test, G1DecodingMatchesNoble) {
    using E = TypeParam;
    run_points("g1", 48, E::decode_g1, E::encode_g1,
               [](const typename E::G1Affine& p) { return fq_hex(p.x) + fq_hex(p.y); });
}

TYPED_TEST(Bls12381Test, G2DecodingMatchesNoble) {
    using E = TypeParam;
    run_points("g2", 96, E::decode_g2, E::encode_g2, [](const typename E::G2Affine& q) {
        // The imaginary part comes first, as in the compressed encoding of x.
        return fq_hex(q.x.c1) + fq_hex(q.x.c0) + fq_hex(q.y.c1) + fq_hex(q.y.c0);
    });
}

TYPED_TEST(Bls12381Test, PairingProductChecksMatchNoble) {
    using E = TypeParam;
    for (const auto& c : fixture()["pairing"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        std::vector<typename E::G1Affine> ps;
        std::vector<typename E::G2Affine> qs;
        for (const auto& pair : c["pairs"]) {
            ps.push_back(E::decode_g1(from_hex(pair[0].get<std::string>()).data()).value());
            qs.push_back(E::decode_g2(from_hex(pair[1].get<std::string>()).data()).value());
        }
        // The Miller loop multiplies all pairs into one value, so a single final exponentiation
        // decides whether their product is 1.
        EXPECT_EQ(E::final_exponentiation(E::miller_loop(ps.data(), qs.data(), ps.size())).is_one(),
                  c["output"].get<bool>());
    }
}

// The cross-engine checks shared with BN254 (platform/pairing/tests): the
// Fast engine reduces the tower's products late, the Portable one at once.
using cross_engine::expect_same;

TEST(Bls12381CrossEngine, TowerProductsAgreeBetweenEngines) {
    if (!cpu_has_adx()) GTEST_SKIP() << "this CPU lacks BMI2/ADX";
    // If the fast engine also reduced at once, both sides would take the same route and their
    // agreement would say little about late reduction.
    static_assert(Fast::Fq::LAZY_WIDE, "the fast engine is meant to take the late-reduction products");
    cross_engine::Inputs<Portable::Fq2, Fast::Fq2> g(tessaril::testing::test_seed("Bls12381CrossEngine"));
    // Both tables are built from xi = 1 + u, the constant that XiBls multiplies by.
    const auto pk = FrobeniusTable<Portable::Fq2>::make({Portable::Fq::one(), Portable::Fq::one()});
    const auto fk = FrobeniusTable<Fast::Fq2>::make({Fast::Fq::one(), Fast::Fq::one()});
    cross_engine::expect_tower_products_agree(g, pk, fk, 3000);
}

TEST(Bls12381CrossEngine, PairingsAgreeBetweenEngines) {
    if (!cpu_has_adx()) GTEST_SKIP() << "this CPU lacks BMI2/ADX";
    std::mt19937_64 rng(tessaril::testing::test_seed("Bls12381CrossPairing"));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto pairs = cross_engine::random_pairs<Portable, Fast>(
            3, Portable::g1_generator(), Portable::g2_generator(), [&] { return random_scalar(rng); });
        const auto pm = Portable::miller_loop(pairs.ps.data(), pairs.qs.data(), 3);
        const auto fm = Fast::miller_loop(pairs.fps.data(), pairs.fqs.data(), 3);
        // Checking before the final exponentiation tells a Miller loop difference apart from one
        // in the exponentiation.
        expect_same(pm, fm);
        expect_same(Portable::final_exponentiation(pm), Fast::final_exponentiation(fm));
        // Takes only G1 points, since the G2 side of this loop is fixed.
        expect_same(Portable::miller_loop_fixed_kzg(pairs.ps[0], pairs.ps[1]),
                    Fast::miller_loop_fixed_kzg(pairs.fps[0], pairs.fps[1]));
    }
}

}  // namespace
}  // namespace tessaril::bls12_381
