/*
 * Tests keys, signatures and scalar arithmetic against independent references. A JSON fixture
 * supplies expected keys, signatures, verdicts and decoding results; libsodium's strict verifier
 * is compared on random signatures; GMP recomputes the scalar reduction and the NAF digits. Random
 * inputs come from generators seeded through test_seed with the test's name. The scalar test
 * includes an internal header, because those functions are not reached through the public
 * interface.
 */
#include <gmp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "../src/scalar.hpp"
#include "tessaril/ed25519/ed25519.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/testing/seed.hpp"

namespace tessaril::ed25519 {
namespace {

Bytes from_hex(const std::string& h) { return hex::decode(h).value(); }

// Parsed on first use and shared by the fixture tests. With the file missing, the expectation
// reports it before parse throws on the unreadable stream.
const nlohmann::json& fixture() {
    static const nlohmann::json doc = [] {
        std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/ed25519.json");
        EXPECT_TRUE(in.good()) << "missing fixture ed25519.json";
        return nlohmann::json::parse(in);
    }();
    return doc;
}

TEST(Ed25519Keys, SeedsGiveTheOracleKeysAndSignatures) {
    const auto& keys = fixture().at("keys");
    // Keeps an empty or truncated key list from passing without testing anything.
    ASSERT_GE(keys.size(), 4u);
    for (const auto& k : keys) {
        SCOPED_TRACE(k.at("name").get<std::string>());
        auto key = PrivateKey::from_slice(from_hex(k.at("seed")));
        ASSERT_TRUE(key);
        EXPECT_EQ(hex::encode(key->public_key().bytes()), k.at("public_key").get<std::string>());
        EXPECT_EQ(hex::encode(key->seed()), k.at("seed").get<std::string>());
        const Bytes msg = from_hex(k.at("message"));
        const Signature sig = key->sign(msg);
        // Ed25519 signing is deterministic, so the signature can be compared byte for byte with
        // the expected one.
        EXPECT_EQ(hex::encode(sig.bytes), k.at("signature").get<std::string>());
        EXPECT_TRUE(key->public_key().verify(msg, sig));
        EXPECT_TRUE(key->public_key().verify_strict(msg, sig));
    }
}

// Every verdict, ours and the oracle's, on the permissive cases. The strict
// verifier is libsodium itself; it is checked only for being stricter than
// the RFC 8032 rule.
TEST(Ed25519Verify, Zip215VerdictsMatchTheOracle) {
    std::size_t ran = 0, accepted = 0;
    for (const auto& c : fixture().at("verify_cases")) {
        const std::string name = c.at("name");
        SCOPED_TRACE(name);
        const Bytes pk = from_hex(c.at("public_key")), msg = from_hex(c.at("message")), sig = from_hex(c.at("signature"));
        const bool want = c.at("zip215");
        EXPECT_EQ(verify_zip215(pk, msg, sig), want);
        auto key = PublicKey::from_slice(pk);
        if (key) {
            // The stored-point route must give the same verdict as the one that decodes on each
            // call. When the key itself is refused, the expected verdict has to be false.
            EXPECT_EQ(static_cast<bool>(key->verify(msg, Signature::from_slice(sig).value())), want);
        } else {
            EXPECT_FALSE(want);
        }
        const bool strict = verify_strict(pk, msg, sig);
        // The implication runs one way: strict acceptance requires the RFC 8032 verdict to be
        // true, while a strict refusal is not compared with it.
        if (strict) { EXPECT_TRUE(c.at("rfc8032").get<bool>()); }
        // rfind with position 0 matches at the start alone, so this tests the name's prefix.
        if (name.rfind("small order", 0) == 0) { EXPECT_FALSE(strict); }
        if (name.rfind("valid", 0) == 0) { EXPECT_TRUE(strict); }
        ++ran;
        accepted += want;
    }
    std::printf("ed25519 verify cases: %zu ran, %zu valid, %zu invalid\n", ran, accepted, ran - accepted);
}

TEST(Ed25519Verify, PointDecodingMatchesTheOracle) {
    for (const auto& c : fixture().at("point_decoding")) {
        SCOPED_TRACE(c.at("encoding").get<std::string>());
        auto key = PublicKey::from_slice(from_hex(c.at("encoding")));
        EXPECT_EQ(static_cast<bool>(key), c.at("valid").get<bool>());
        if (!key) { EXPECT_EQ(key.error(), Ed25519Error::MalformedPublicKey); }
    }
}

TEST(Ed25519Parse, RefusalsAndTheirTexts) {
    struct Case { std::string_view name; std::size_t length; Ed25519Error expect; std::string_view text; };
    constexpr Case CASES[] = {
        {"empty key", 0, Ed25519Error::InvalidSliceLength, "Invalid length when parsing byte slice."},
        {"31-byte key", 31, Ed25519Error::InvalidSliceLength, "Invalid length when parsing byte slice."},
        {"33-byte key", 33, Ed25519Error::InvalidSliceLength, "Invalid length when parsing byte slice."},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // The fill value plays no part, as the length is checked before decoding.
        auto r = PublicKey::from_slice(Bytes(c.length, 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.expect);
        EXPECT_EQ(message(r.error()), c.text);
    }
    // y = 2 has no x on this curve.
    Bytes not_on_curve(32, 0);
    // The encoding is little-endian, so the first byte alone sets y to 2. The length is valid, and
    // the refusal therefore comes from decoding.
    not_on_curve[0] = 2;
    auto r = PublicKey::from_slice(not_on_curve);
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), "Malformed public key encoding.");
    EXPECT_FALSE(Signature::from_slice(Bytes(63)));
    EXPECT_FALSE(PrivateKey::from_slice(Bytes(31)));
    EXPECT_FALSE(verify_zip215(Bytes(31), {}, Bytes(64)));
    EXPECT_FALSE(verify_zip215(Bytes(32), {}, Bytes(65)));
}

TEST(Ed25519Verify, RandomKeysAgreeWithLibsodium) {
    std::mt19937_64 rng(testing::test_seed("Ed25519Verify.RandomKeysAgreeWithLibsodium"));
    for (int i = 0; i < 50; ++i) {
        std::array<std::uint8_t, 32> seed{};
        for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
        const PrivateKey key = PrivateKey::from_seed(seed);
        // Lengths run from 0 to 63, so an empty message can occur.
        Bytes msg(rng() % 64);
        for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
        Signature sig = key.sign(msg);
        ASSERT_TRUE(key.public_key().verify(msg, sig));
        // Flips one bit somewhere in R or s. The two verifiers are then compared with each other
        // instead of with a fixed verdict.
        sig.bytes[rng() % 64] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        ASSERT_EQ(static_cast<bool>(key.public_key().verify(msg, sig)), key.public_key().verify_strict(msg, sig));
    }
}

// Random keys and signatures: most keys are not points, most s are not
// canonical; every one gets a verdict, and the verdict matches across the
// two entry points.
TEST(Ed25519Verify, RandomBytesGetAVerdict) {
    std::mt19937_64 rng(testing::test_seed("Ed25519Verify.RandomBytesGetAVerdict"));
    for (int i = 0; i < 200; ++i) {
        Bytes pk(32), sig(64), msg(rng() % 40);
        for (auto* b : {&pk, &sig, &msg})
            for (auto& x : *b) x = static_cast<std::uint8_t>(rng());
        // sig[63] is the top byte of s, so the mask leaves s below 2^252. In odd rounds s stays
        // random and is usually refused before any point is decoded.
        if (i % 2 == 0) sig[63] &= 0x0f;  // s below L: reaches the curve arithmetic
        const bool ours = verify_zip215(pk, msg, sig);
        auto key = PublicKey::from_slice(pk);
        EXPECT_EQ(key ? static_cast<bool>(key->verify(msg, Signature::from_slice(sig).value())) : false, ours);
        // Random bytes forming a valid signature is too improbable to allow for.
        EXPECT_FALSE(ours);
    }
}

// Scalar reduction and NAF recoding against GMP.
TEST(Ed25519Scalar, WideReductionAndNafAgreeWithGmp) {
    std::mt19937_64 rng(testing::test_seed("Ed25519Scalar.WideReductionAndNafAgreeWithGmp"));
    mpz_t l, x, want, got;
    mpz_inits(l, x, want, got, nullptr);
    mpz_set_str(l, "7237005577332262213973186563042994240857116359379907606001950938285454250989", 10);
    for (int i = 0; i < 500; ++i) {
        std::uint8_t wide[64];
        for (auto& b : wide) b = static_cast<std::uint8_t>(rng());
        // The first two rounds pin the extremes: 2^512 - 1, the largest input to the reduction,
        // and 0, whose NAF has no nonzero digit.
        if (i == 0) std::fill(std::begin(wide), std::end(wide), 0xff);
        if (i == 1) std::fill(std::begin(wide), std::end(wide), 0x00);
        mpz_import(x, 64, -1, 1, 0, 0, wide);
        mpz_mod(want, x, l);
        const auto r = detail::scalar_to_bytes(detail::scalar_reduce_wide(wide));
        mpz_import(got, 32, -1, 1, 0, 0, r.data());
        ASSERT_EQ(mpz_cmp(got, want), 0) << "case " << i;

        const auto s = detail::scalar_reduce_wide(wide);
        for (int w : {5, 8}) {
            std::int8_t naf[256];
            detail::scalar_wnaf(s, w, naf);
            mpz_set_ui(x, 0);
            // Rebuilds the scalar from the top digit down, doubling before each digit is added.
            // Negative digits are subtracted as magnitudes because the GMP calls take unsigned
            // operands.
            for (int j = 255; j >= 0; --j) {
                mpz_mul_2exp(x, x, 1);
                if (naf[j] > 0) mpz_add_ui(x, x, static_cast<unsigned long>(naf[j]));
                if (naf[j] < 0) mpz_sub_ui(x, x, static_cast<unsigned long>(-naf[j]));
                // The limit is 16 for width 5 and 128 for width 8. double_scalar_mul_vartime
                // depends on it: |d| / 2 then stays within its 8-entry and 64-entry tables.
                ASSERT_TRUE(naf[j] == 0 || (naf[j] % 2 != 0 && std::abs(naf[j]) < (1 << (w - 1))));
            }
            ASSERT_EQ(mpz_cmp(x, want), 0) << "naf width " << w << " case " << i;
        }
    }
    mpz_clears(l, x, want, got, nullptr);
}

}  // namespace
}  // namespace tessaril::ed25519
