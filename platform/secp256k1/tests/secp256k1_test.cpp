/*
 * Checks the signing, recovery and key functions against recorded vectors and at the edges of
 * their accepted ranges. Vectors come from one JSON document that is parsed on first use and then
 * shared read-only, so the tests can run in any order. The signature test feeds its own output
 * back into recovery, tying both directions to the same public key. Refusal tests walk tables of
 * named cases and, for recovery, also compare the error kind, which pins the order of the checks.
 */
#include "tessaril/secp256k1.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tessaril/hex.hpp"

namespace tessaril::secp256k1 {
namespace {

using Kind = Secp256k1Error::Kind;

// A decoding failure is recorded without stopping the test, because a fatal gtest assertion cannot
// be used in a function that returns a value.
std::array<std::uint8_t, 32> b32(const std::string& text) {
    std::array<std::uint8_t, 32> out{};
    EXPECT_TRUE(hex::decode_into(text, out));
    return out;
}

const nlohmann::json& fixture() {
    // The static local is initialized once and lives until exit, so references into it stay valid
    // across tests. A file that cannot be opened makes parse throw here. The document is const, so
    // operator[] cannot add a key and each name looked up must exist.
    static const nlohmann::json doc = [] {
        std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/seals.json");
        return nlohmann::json::parse(in);
    }();
    return doc;
}

TEST(Secp256k1, SignaturesMatchNoble) {
    const auto& sigs = fixture()["signatures"];
    // Fixes the number of vectors, since an empty or shortened list would otherwise let the loop
    // pass without testing much.
    ASSERT_EQ(sigs.size(), 104u);
    int reduced_cases = 0;
    for (const auto& c : sigs) {
        SCOPED_TRACE("digest " + c["digest"].get<std::string>());
        const auto secret = b32(c["secret"]);
        const auto digest = b32(c["digest"]);
        auto sig = sign_recoverable(secret, digest);
        ASSERT_TRUE(sig);
        EXPECT_EQ(hex::encode(sig->r), c["r"].get<std::string>());
        EXPECT_EQ(hex::encode(sig->s), c["s"].get<std::string>());
        EXPECT_EQ(sig->recovery_id, c["recovery"].get<int>());
        if (c.contains("reduced_digest_signature")) {
            // A digest >= n: a signer that reduced it first would differ.
            ++reduced_cases;
            EXPECT_NE(hex::encode(sig->r) + hex::encode(sig->s), c["reduced_digest_signature"].get<std::string>());
        }

        auto pub = public_key_from_secret(secret);
        ASSERT_TRUE(pub);
        EXPECT_EQ(hex::encode(*pub), c["public_key"].get<std::string>());
        EXPECT_EQ(hex::encode(address_of(*pub)), c["address"].get<std::string>());

        // Recovery works for a digest of n or more too: keeping the digest unreduced affects only
        // the choice of nonce, while the signature equation takes it modulo n.
        auto recovered = recover_public_key(digest, sig->r, sig->s, sig->recovery_id);
        ASSERT_TRUE(recovered);
        EXPECT_EQ(*recovered, *pub);
    }
    EXPECT_EQ(reduced_cases, 4);
}

TEST(Secp256k1, SigningIsDeterministic) {
    const auto& c = fixture()["signatures"][0];
    const auto secret = b32(c["secret"]);
    const auto digest = b32(c["digest"]);
    EXPECT_EQ(sign_recoverable(secret, digest), sign_recoverable(secret, digest));
}

TEST(Secp256k1, HalfOrderIsTheLargestAcceptedS) {
    const auto& doc = fixture();
    const auto& c = doc["half_order_recovery"];
    const auto digest = b32(c["digest"]);
    const auto r = b32(c["r"]);
    auto s = b32(c["s"]);
    auto key = recover_public_key(digest, r, s, 0);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex::encode(*key), c["public_key"].get<std::string>());
    s[31] += 1;  // floor(n/2) + 1; the last byte of floor(n/2) is 0xa0, so no carry
    auto refused = recover_public_key(digest, r, s, 0);
    ASSERT_FALSE(refused);
    // The raised s is still below n, so it passes the range check and the low-s rule decides the
    // kind, not BadSignature.
    EXPECT_EQ(refused.error().kind, Kind::RecoverFailed);
}

TEST(Secp256k1, RecoveryRefusals) {
    const auto& doc = fixture();
    const auto& good = doc["signatures"][1];
    const auto digest = b32(good["digest"]);
    const auto r = b32(good["r"]);
    const auto s = b32(good["s"]);
    const std::uint8_t recovery = good["recovery"].get<std::uint8_t>();
    const auto n = b32(doc["order"]);
    const std::array<std::uint8_t, 32> zero{};
    std::array<std::uint8_t, 32> all_ones;
    all_ones.fill(0xff);
    // n - s: the same signature with the high s.
    std::array<std::uint8_t, 32> high_s{};
    // Subtracts byte by byte from the least significant end. If s ended in 0x50, the last step
    // would give 0x41 - 0x50 = -15, stored as 241 (0xf1) with a borrow of 1 for the next byte. No
    // borrow is left at the end because s is below n.
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        int d = n[i] - s[i] - borrow;
        borrow = d < 0;
        high_s[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    std::array<std::uint8_t, 32> n_minus_1 = n;
    // The last byte of n is 0x41, so this gives 0x40 and needs no borrow.
    n_minus_1[31] -= 1;

    struct Case {
        const char* name;
        std::array<std::uint8_t, 32> r, s;
        std::uint8_t recovery;
        Kind expect;
    };
    // Rows start from a good signature and mostly change one input, so the expected kind points to
    // one check. The row with two faults shows which check comes first. Id 2 has to be refused by
    // the function itself, as the library's parser accepts 0 to 3.
    const Case cases[] = {
        {"r is zero", zero, s, recovery, Kind::BadSignature},
        {"s is zero", r, zero, recovery, Kind::BadSignature},
        {"r equals n", n, s, recovery, Kind::BadSignature},
        {"s equals n", r, n, recovery, Kind::BadSignature},
        {"r is 2^256 - 1", all_ones, s, recovery, Kind::BadSignature},
        {"s is 2^256 - 1", r, all_ones, recovery, Kind::BadSignature},
        {"range is checked before s's half: r zero, s high", zero, high_s, recovery, Kind::BadSignature},
        {"recovery id 2 (x = r + n is never tried)", r, s, 2, Kind::BadSignature},
        {"recovery id 27 (a legacy v, not a parity)", r, s, 27, Kind::BadSignature},
        {"s above n/2", r, high_s, recovery, Kind::RecoverFailed},
        {"s is n - 1", r, n_minus_1, recovery, Kind::RecoverFailed},
        {"r is no x coordinate of a point", b32(doc["r_not_on_curve"]), s, recovery, Kind::RecoverFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = recover_public_key(digest, c.r, c.s, c.recovery);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.expect);
    }
    // The other parity recovers some other key, never an error.
    auto other = recover_public_key(digest, r, s, recovery ^ 1);
    ASSERT_TRUE(other);
    // Flipping the parity replaces R by -R, so the key becomes (-sR - eG)/r instead of (sR -
    // eG)/r. These differ because sR is not the point at infinity.
    EXPECT_NE(hex::encode(*other), good["public_key"].get<std::string>());
}

TEST(Secp256k1, SecretRange) {
    const auto n = b32(fixture()["order"]);
    auto n_minus_1 = n;
    n_minus_1[31] -= 1;
    std::array<std::uint8_t, 32> one{};
    one[31] = 1;
    struct Case { const char* name; std::array<std::uint8_t, 32> secret; bool valid; };
    // Both ends of 1..n-1 with their nearest neighbours outside, which would expose an off-by-one
    // in the comparison with n.
    const Case cases[] = {
        {"zero", {}, false},
        {"one", one, true},
        {"n - 1", n_minus_1, true},
        {"n", n, false},
    };
    // Digests have no range rule, so the secret alone decides whether signing succeeds.
    const std::array<std::uint8_t, 32> digest{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_secret(c.secret), c.valid);
        EXPECT_EQ(public_key_from_secret(c.secret).has_value(), c.valid);
        auto sig = sign_recoverable(c.secret, digest);
        EXPECT_EQ(sig.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(sig.error().kind, Kind::InvalidSecret);
        }
    }
}

TEST(Secp256k1, CompressedKeysAndDerSignatures) {
    const auto secret = b32("53d0182329c50de914ec5fe1aef73e6a28db418bd2e3b7f7e421a4a642977857");
    auto key = compressed_public_key_from_secret(secret);
    ASSERT_TRUE(key);
    // libp2p's published secp256k1 peer-id test vector.
    EXPECT_EQ(hex::encode(*key), "037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99");
    EXPECT_TRUE(is_valid_compressed_public_key(*key));
    const Bytes msg = {'h', 'i'};
    auto sig = sign_der_sha256(secret, msg);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verify_der_sha256(*key, msg, *sig));
    EXPECT_FALSE(verify_der_sha256(*key, Bytes{'h'}, *sig));

    struct Case { const char* name; Bytes key; Bytes sig; };
    // Has the size and tag of an uncompressed point; the length check refuses it before the
    // library parses anything.
    Bytes uncompressed(65, 0);
    uncompressed[0] = 0x04;
    Bytes bad_prefix(key->begin(), key->end());
    bad_prefix[0] = 0x04;
    // The DER header's length does not count the added byte, and a strict reader must consume its
    // input exactly.
    Bytes trailing = *sig;
    trailing.push_back(0);
    // Each row spoils either the key or the signature and keeps the other good, so a refusal
    // cannot come from the wrong argument. The 64-byte row starts with 0x01, not the DER sequence
    // tag 0x30.
    const Case refusals[] = {
        {"empty key", {}, *sig},
        {"empty signature", Bytes(key->begin(), key->end()), {}},
        {"64-byte compact signature", Bytes(key->begin(), key->end()), Bytes(64, 1)},
        {"byte after the DER", Bytes(key->begin(), key->end()), trailing},
        {"uncompressed key", uncompressed, *sig},
        {"prefix 04 on 33 bytes", bad_prefix, *sig},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(verify_der_sha256(c.key, msg, c.sig));
    }
    EXPECT_FALSE(compressed_public_key_from_secret(std::array<std::uint8_t, 32>{}));
}

TEST(Secp256k1, ErrorTexts) {
    struct Case { Kind kind; const char* text; };
    const Case cases[] = {
        {Kind::BadSignature, "signature error"},
        {Kind::RecoverFailed, "failed to recover signer from signature"},
        {Kind::InvalidSecret, "invalid secret key"},
    };
    // The texts are compared exactly because they appear in the chain's records, so rewording one
    // changes visible output.
    for (const auto& c : cases) EXPECT_EQ(Secp256k1Error{c.kind}.message(), c.text);
}

}  // namespace
}  // namespace tessaril::secp256k1
