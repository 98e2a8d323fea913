/*
 * Checks keys, signatures and peer ids against known values, partly from the shared JSON fixture
 * and partly from hex written in the tests. Good vectors are encoded and decoded in both
 * directions, so a change to the wire form shows up even if it still round-trips. Bad input is
 * checked by its error text, which makes those messages part of the tested behaviour. Two tests
 * alter a valid signature arithmetically, keeping it mathematically equivalent, to prove that
 * verification accepts just one form.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/secp256k1.hpp"

namespace tessaril::libp2p {
namespace {

using testing::fixture;
using testing::from_hex;

std::string hex_of(ByteView b) { return hex::encode(b); }

// For each seed, derives the pair and compares every encoding with the fixture, then goes the
// other way from the fixture's bytes and text back to the same key and id.
TEST(Libp2pKeys, Ed25519SeedsGiveTheOracleKeysAndPeerIds) {
    const auto& cases = fixture().at("ed25519");
    // Without a minimum, an empty fixture list would let the loop pass having checked nothing.
    ASSERT_GE(cases.size(), 4u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at("seed").get<std::string>());
        auto kp = Keypair::ed25519_from_secret(from_hex(c.at("seed")));
        ASSERT_TRUE(kp);
        EXPECT_EQ(kp->type(), KeyType::Ed25519);
        EXPECT_EQ(hex_of(kp->public_key().encode_protobuf()), c.at("public_protobuf").get<std::string>());
        EXPECT_EQ(hex_of(kp->encode_protobuf()), c.at("private_protobuf").get<std::string>());
        const PeerId id = kp->public_key().to_peer_id();
        EXPECT_EQ(id.to_base58(), c.at("peer_id").get<std::string>());
        EXPECT_EQ(hex_of(id.to_bytes()), c.at("peer_id_bytes").get<std::string>());

        const Bytes msg = from_hex(c.at("message"));
        auto sig = kp->sign(msg);
        ASSERT_TRUE(sig);
        // Ed25519 signatures are deterministic, so the bytes can be compared exactly, not merely
        // verified.
        EXPECT_EQ(hex_of(*sig), c.at("signature").get<std::string>());
        EXPECT_TRUE(kp->public_key().verify(msg, *sig));

        // The key file and the announced key read back to the same identity.
        auto again = Keypair::decode_protobuf(from_hex(c.at("private_protobuf")));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->public_key(), kp->public_key());
        auto pub = PublicKey::decode_protobuf(from_hex(c.at("public_protobuf")));
        ASSERT_TRUE(pub);
        EXPECT_EQ(*pub, kp->public_key());
        auto parsed = PeerId::parse(c.at("peer_id").get<std::string>());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, id);
        EXPECT_TRUE(parsed->is_public_key(*pub));
        // An Ed25519 key encodes to 36 bytes (2 for the type, 2 for tag and length, 32 of key),
        // short enough for the id to carry it whole, so it can be read back out of the id.
        EXPECT_EQ(parsed->inline_public_key(), *pub);
    }
}

TEST(Libp2pKeys, Secp256k1KeysAndSignaturesMatchTheOracle) {
    for (const auto& c : fixture().at("secp256k1")) {
        SCOPED_TRACE(c.at("secret").get<std::string>());
        const Bytes secret = from_hex(c.at("secret"));
        // The fixed-size span reads 32 bytes whatever the vector holds, so the fixture's secret
        // must be that long. Secrets are used directly here because Keypair refuses secp256k1 key
        // files.
        auto compressed = secp256k1::compressed_public_key_from_secret(std::span<const std::uint8_t, 32>(secret.data(), 32));
        ASSERT_TRUE(compressed);
        auto key = PublicKey::secp256k1(*compressed);
        ASSERT_TRUE(key);
        EXPECT_EQ(hex_of(key->encode_protobuf()), c.at("public_protobuf").get<std::string>());
        EXPECT_EQ(key->to_peer_id().to_base58(), c.at("peer_id").get<std::string>());
        EXPECT_EQ(hex_of(key->to_peer_id().to_bytes()), c.at("peer_id_bytes").get<std::string>());
        auto decoded = PublicKey::decode_protobuf(from_hex(c.at("public_protobuf")));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, *key);

        const Bytes msg = from_hex(c.at("message"));
        Bytes sig = from_hex(c.at("signature"));
        EXPECT_TRUE(key->verify(msg, sig));
        // Our own signature verifies too, and a changed message does not.
        auto ours = secp256k1::sign_der_sha256(std::span<const std::uint8_t, 32>(secret.data(), 32), msg);
        ASSERT_TRUE(ours);
        EXPECT_TRUE(key->verify(msg, *ours));
        Bytes other = msg;
        // One appended zero byte is enough to change the hash that was signed.
        other.push_back(0);
        EXPECT_FALSE(key->verify(other, sig));
    }
}

TEST(Libp2pKeys, SpecificationVectorsReadBack) {
    const auto& v = fixture().at("spec");
    // ECDSA P-256: the key file gives the public key of the vector, which
    // names a hashed peer id.
    auto ecdsa = Keypair::decode_protobuf(from_hex(v.at("ecdsa_private")));
    ASSERT_TRUE(ecdsa) << ecdsa.error().message();
    EXPECT_EQ(ecdsa->type(), KeyType::Ecdsa);
    EXPECT_EQ(hex_of(ecdsa->public_key().encode_protobuf()), v.at("ecdsa_public").get<std::string>());
    EXPECT_EQ(hex_of(ecdsa->encode_protobuf()), v.at("ecdsa_private").get<std::string>());
    // 2 bytes of type, 2 of tag and length, and 91 of DER public key. That is too long to be
    // carried inline, which is why the id below holds a SHA-256 digest.
    EXPECT_EQ(ecdsa->public_key().encode_protobuf().size(), 95u);
    const PeerId ecdsa_id = ecdsa->public_key().to_peer_id();
    EXPECT_EQ(ecdsa_id.multihash().code, multiformats::MULTIHASH_SHA2_256);
    EXPECT_EQ(ecdsa_id.to_base58(), v.at("ecdsa_peer_id").get<std::string>());
    // A digest cannot be turned back into the key, so a holder of this id has to get the key
    // elsewhere.
    EXPECT_EQ(ecdsa_id.inline_public_key(), std::nullopt);
    const Bytes msg = {1, 2, 3};
    auto sig = ecdsa->sign(msg);
    ASSERT_TRUE(sig);
    // ECDSA signatures may differ between runs, so this one is checked by verifying it.
    EXPECT_TRUE(ecdsa->public_key().verify(msg, *sig));
    EXPECT_FALSE(ecdsa->public_key().verify(Bytes{1, 2}, *sig));

    auto ed = Keypair::decode_protobuf(from_hex(v.at("ed25519_private")));
    ASSERT_TRUE(ed);
    EXPECT_EQ(hex_of(ed->public_key().encode_protobuf()), v.at("ed25519_public").get<std::string>());
    EXPECT_EQ(ed->public_key().to_peer_id().to_base58(), v.at("ed25519_peer_id").get<std::string>());

    // A secp256k1 key file is refused (no node keeps one), its public key is read.
    auto secp_file = Keypair::decode_protobuf(from_hex(v.at("secp256k1_private")));
    ASSERT_FALSE(secp_file);
    EXPECT_EQ(secp_file.error().message(), "Secp256k1 keys are not supported");
    auto secp = PublicKey::decode_protobuf(from_hex(v.at("secp256k1_public")));
    ASSERT_TRUE(secp);
    EXPECT_EQ(secp->to_peer_id().to_base58(), v.at("secp256k1_peer_id").get<std::string>());
}

TEST(Libp2pKeys, KeyDecodersRefuseBadInput) {
    // `hex` is a bare pointer, so text built at run time must live in a named string that outlasts
    // the table. `message` is the start of the expected error, and `private_key` picks the
    // decoder.
    struct Case {
        const char* name;
        const char* hex;
        bool private_key;
        const char* message;
    };
    const std::string ed_pub = "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
    const std::string ed_secret = "7e006e6c4b7f51137f3e2a4d2bc3dad8a63e18f6ce0f438d707df686cc98fc33";
    const std::string other_pub = "d4eaae7698e28e05ea934a5d779fd90587f28e84b1e4226b7720452af6d66e99";
    // Type 1, then a data field of 0x40 = 64 bytes: the secret followed by a public half that
    // belongs to another key. The length is right, so the mismatch itself must be what is refused.
    const std::string mismatched = "08011240" + ed_secret + other_pub;
    // The length byte 0x1f is 31, matching the 62 hex digits kept, so the protobuf is well formed
    // and the key length check is the one reached.
    const std::string short_ed = "0801121f" + ed_pub.substr(0, 62);
    const std::string no_type = "1220" + ed_pub;
    // A bare 32-byte secret. The key file form needs the public half as well, 64 bytes in total.
    const std::string half_file = "08011220" + ed_secret;
    // A data field of length zero still counts as present: "08071200" gets past the missing-field
    // checks and is refused for its type, while "0801" has no data field and stops earlier. The
    // RSA bytes appear twice, once for each decoder.
    const Case cases[] = {
        {"empty input lacks both fields", "", false, "key protobuf: PublicKey: missing field Type"},
        {"type without data", "0801", false, "key protobuf: PublicKey: missing field Data"},
        {"data without type", no_type.c_str(), false, "key protobuf: PublicKey: missing field Type"},
        {"length past the end", "08011240aa", false,
         "key protobuf: PublicKey.Data: length 64 runs past the end of the input"},
        {"unknown key type", "08071200", false, "unknown key type 7"},
        {"RSA public key", "08001200", false, "RSA keys are not supported"},
        {"Ed25519 key of 31 bytes", short_ed.c_str(), false, "invalid Ed25519 key length 31"},
        {"secp256k1 key of 2 bytes", "080212020477", false, "invalid Secp256k1 key length 2"},
        {"ECDSA key that is not DER", "08031203010203", false, "invalid ECDSA key: "},
        {"Ed25519 key file of 32 bytes", half_file.c_str(), true, "invalid Ed25519 key length 32"},
        {"Ed25519 key file with another public half", mismatched.c_str(), true,
         "the public half of the Ed25519 key does not match its secret"},
        {"RSA key file", "08001200", true, "RSA keys are not supported"},
        {"ECDSA key file that is not DER", "080312020101", true, "invalid ECDSA key: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = from_hex(c.hex);
        std::string got;
        if (c.private_key) {
            auto r = Keypair::decode_protobuf(bytes);
            ASSERT_FALSE(r);
            got = r.error().message();
        } else {
            auto r = PublicKey::decode_protobuf(bytes);
            ASSERT_FALSE(r);
            got = r.error().message();
        }
        // Compares just the beginning, because "invalid ECDSA key: " is followed by detail from
        // the DER parser that the test does not pin down.
        EXPECT_EQ(got.substr(0, std::string(c.message).size()), c.message);
    }
}

TEST(Libp2pKeys, Secp256k1RefusesOffCurveKeysAndHighS) {
    // x = 5 is not the x of a point on secp256k1.
    Bytes off_curve(33, 0);
    // Compressed form: a prefix for an even y, then x as 32 big-endian bytes, so x = 5 sits in the
    // last one.
    off_curve[0] = 0x02;
    off_curve[32] = 0x05;
    EXPECT_FALSE(PublicKey::secp256k1(off_curve));

    const Bytes secret = from_hex("53d0182329c50de914ec5fe1aef73e6a28db418bd2e3b7f7e421a4a642977857");
    const std::span<const std::uint8_t, 32> s(secret.data(), 32);
    auto key = PublicKey::secp256k1(*secp256k1::compressed_public_key_from_secret(s));
    ASSERT_TRUE(key);
    const Bytes msg = {9, 9, 9};
    Bytes sig = *secp256k1::sign_der_sha256(s, msg);
    // Establishes that the signature is good before it is rewritten; otherwise the refusal below
    // would prove nothing.
    ASSERT_TRUE(key->verify(msg, sig));

    // Rewrite s as n - s: the same signature with high s is refused.
    ASSERT_EQ(sig[0], 0x30);
    // DER lays the signature out as 0x30, total length, 0x02, length of r, r, 0x02, length of s,
    // s. With a 33-byte r, the length of s is at index 38 and s starts at 39.
    const std::size_t r_len = sig[3];
    const std::size_t s_at = 4 + r_len + 2;
    const std::size_t s_len = sig[4 + r_len + 1];
    // The order n of the curve, big-endian.
    static constexpr std::uint8_t N[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                           0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                           0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
    std::uint8_t low[32] = {};
    // Right-aligns s, since DER drops leading zero bytes. An accepted s is in the lower half of
    // the range and needs no sign byte, so its length is at most 32 and the offset cannot go below
    // zero.
    std::copy(sig.begin() + static_cast<std::ptrdiff_t>(s_at), sig.begin() + static_cast<std::ptrdiff_t>(s_at + s_len),
              low + 32 - s_len);
    std::uint8_t high[32];
    int borrow = 0;
    // Subtracts from the last byte upward. If N has 0x41 and s has 0x50, the difference is -15,
    // stored as 0xf1 with a borrow of 1 for the next byte.
    for (int i = 31; i >= 0; --i) {
        const int d = N[i] - low[i] - borrow;
        high[i] = static_cast<std::uint8_t>(d & 0xff);
        borrow = d < 0 ? 1 : 0;
    }
    // The total length stays 0 until the rest is in place.
    Bytes high_sig = {0x30, 0, 0x02, static_cast<std::uint8_t>(r_len)};
    high_sig.insert(high_sig.end(), sig.begin() + 4, sig.begin() + 4 + static_cast<std::ptrdiff_t>(r_len));
    // Length 0x21 is 33: a zero byte and then the 32 of s. A high s almost surely has its top bit
    // set, and without the zero DER would read it as negative.
    high_sig.insert(high_sig.end(), {0x02, 0x21, 0x00});
    high_sig.insert(high_sig.end(), high, high + 32);
    // Leaves out the first two bytes. A 32-byte r gives 71 bytes in all, so 69 is stored, small
    // enough for the one-byte length form.
    high_sig[1] = static_cast<std::uint8_t>(high_sig.size() - 2);
    // r with n - s satisfies the same curve equation, so the refusal comes from the low-s rule and
    // not from a broken signature.
    EXPECT_FALSE(key->verify(msg, high_sig));
    EXPECT_FALSE(key->verify(msg, Bytes{}));
}

TEST(Libp2pKeys, Ed25519VerificationIsStrict) {
    auto kp = Keypair::ed25519_from_secret(from_hex("7e006e6c4b7f51137f3e2a4d2bc3dad8a63e18f6ce0f438d707df686cc98fc33"));
    ASSERT_TRUE(kp);
    const Bytes msg = {1, 2, 3, 4};
    Bytes sig = *kp->sign(msg);
    EXPECT_TRUE(kp->public_key().verify(msg, sig));
    // A signature one byte short is answered with false.
    EXPECT_FALSE(kp->public_key().verify(msg, ByteView(sig).first(63)));
    // s + L is refused by the strict rule.
    static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    int carry = 0;
    // s fills bytes 32 to 63, lowest first, and r is left alone. For example 0x20 + 0xed = 0x10d
    // stores 0x0d and carries 1. Both numbers are below 2^253, so the sum fits and nothing is
    // carried out of the last byte.
    for (int i = 0; i < 32; ++i) {
        const int v = sig[32 + i] + L[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(v & 0xff);
        carry = v >> 8;
    }
    // Adding L does not change s modulo the group order, so a verifier that skipped the range
    // check on s would accept this second form.
    EXPECT_FALSE(kp->public_key().verify(msg, sig));
}

TEST(Libp2pKeys, GeneratedKeysDiffer) {
    auto a = Keypair::generate_ed25519();
    auto b = Keypair::generate_ed25519();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->public_key(), b->public_key());
    auto again = Keypair::decode_protobuf(a->encode_protobuf());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), a->public_key());
}

// ---- Peer ids ----

TEST(Libp2pPeerId, AcceptsExactlyTheInlineAndHashedForms) {
    for (const auto& c : fixture().at("identity")) {
        SCOPED_TRACE(c.at("length").get<int>());
        auto id = PeerId::from_bytes(from_hex(c.at("multihash")));
        EXPECT_EQ(id.has_value(), c.at("accepted").get<bool>());
        if (!id) {
            // An identity multihash that is not accepted is reported by its code, 0, not by its
            // length.
            EXPECT_EQ(id.error().message(), "unsupported multihash code '0'");
        } else {
            EXPECT_EQ(hex_of(id->to_bytes()), c.at("multihash").get<std::string>());
        }
    }
    // Owns its hex text, because several rows build it from temporaries.
    struct Case {
        const char* name;
        std::string hex;
        const char* message;  // nullptr: accepted
    };
    // The first byte is the code and the second the digest size. For SHA2-256 any size up to 64
    // passes, not just 32, as the 5-byte row shows. 0x13 is printed in decimal as 19. "1201aabb"
    // declares 1 byte but has 2, "1203aabb" declares 3 but has 2, and the last row runs to eleven
    // bytes where a 64-bit varint takes at most ten.
    const Case cases[] = {
        {"SHA2-256 of 32 bytes", "1220" + std::string(64, 'a'), nullptr},
        {"SHA2-256 of 5 bytes", "12050102030405", nullptr},
        {"SHA2-256 of 64 bytes", "1240" + std::string(128, 'b'), nullptr},
        {"code 0x13", "13020102", "unsupported multihash code '19'"},
        {"size 65", "1241" + std::string(130, 'c'), "invalid multihash: Invalid multihash size 65."},
        {"one byte past the size", "1201aabb", "invalid multihash: Invalid multihash size 1."},
        {"digest shorter than its size", "1203aabb", "invalid multihash: failed to fill whole buffer"},
        {"empty input", "", "invalid multihash: not enough input bytes"},
        {"varint over 64 bits", "ffffffffffffffffffff01", "invalid multihash: input bytes exceed maximum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = PeerId::from_bytes(from_hex(c.hex));
        if (c.message == nullptr) {
            ASSERT_TRUE(id) << id.error().message();
            EXPECT_EQ(hex_of(id->to_bytes()), c.hex);
        } else {
            ASSERT_FALSE(id);
            EXPECT_EQ(id.error().message(), c.message);
        }
    }
}

TEST(Libp2pPeerId, TextFormAndOrder) {
    const auto& e = fixture().at("ed25519").at(0);
    auto id = PeerId::parse(e.at("peer_id").get<std::string>());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_base58(), e.at("peer_id").get<std::string>());

    auto bad = PeerId::parse("12D3KooW0000");
    ASSERT_FALSE(bad);
    // Positions count from zero: "12D3KooW" fills 0 to 7, so the first '0', which is not in the
    // base-58 alphabet, is at 8.
    EXPECT_EQ(bad.error().message(), "base-58 decode error: invalid base-58 character '0' at position 8");
    // A leading '1' stands for a zero byte, so this text would decode to 200 zero bytes, far more
    // than the empty identity digest its first two bytes announce.
    EXPECT_FALSE(PeerId::parse(std::string(200, '1')));
    EXPECT_FALSE(PeerId::parse(""));

    // Order is by code first, whatever the digests.
    auto identity = PeerId::from_bytes(from_hex("0001ff"));
    auto hashed = PeerId::from_bytes(from_hex("120100"));
    ASSERT_TRUE(identity && hashed);
    EXPECT_LT(*identity, *hashed);
    EXPECT_NE(std::hash<PeerId>{}(*identity), std::hash<PeerId>{}(*hashed));
}

}  // namespace
}  // namespace tessaril::libp2p
