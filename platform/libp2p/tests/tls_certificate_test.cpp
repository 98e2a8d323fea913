// The TLS handshake certificate: made for each host key type and read back
// to its peer id, refused with its own reason when tampered with, and the
// SignedKey DER reader's refusals.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "socket_pair.hpp"
#include "tessaril/libp2p/tls_certificate.hpp"
#include "tessaril/secp256k1.hpp"

namespace tessaril::libp2p::testing {
namespace {

using Clock = std::chrono::system_clock;
using tls::CertError;

// The fixture holds this key as hex of its protobuf form, and the result is dereferenced straight
// away, so the entry must decode.
Keypair ecdsa_host() { return *Keypair::decode_protobuf(from_hex(fixture().at("spec").at("ecdsa_private"))); }

/// A certificate for a secp256k1 host key, signed outside Keypair (which
/// holds no secp256k1 secret).
Bytes secp256k1_certificate(std::optional<PublicKey>& host) {
    // A fixed secret gives the same host key on every run. Thirty-two bytes of 0x11 are neither
    // zero nor above the curve order, so they form a valid secp256k1 secret.
    std::array<std::uint8_t, 32> secret{};
    secret.fill(0x11);
    auto compressed = secp256k1::compressed_public_key_from_secret(secret);
    // Handed back through the out parameter, since the caller needs the public key to work out the
    // peer id it expects.
    host = *PublicKey::secp256k1(*compressed);
    auto key = tls::CertificateKey::generate();
    // What the host key signs is the prefix followed by the certificate key's
    // SubjectPublicKeyInfo, in that order. The verifier checks the signature over the same bytes,
    // so a change to either part or to their order makes it fail.
    Bytes message(tls::SIGNATURE_PREFIX.begin(), tls::SIGNATURE_PREFIX.end());
    message.insert(message.end(), key->spki_der.begin(), key->spki_der.end());
    auto signature = secp256k1::sign_der_sha256(secret, message);
    tls::CertificateParams params;
    params.not_before = Clock::now() - std::chrono::minutes(1);
    params.not_after = Clock::now() + std::chrono::hours(1);
    // Two keys are at work: the host key's signature travels inside the extension, while the
    // certificate itself is signed with the fresh certificate key passed to make_certificate.
    params.signed_key = tls::SignedKey{host->encode_protobuf(), *signature}.encode();
    return *tls::make_certificate(*key, params);
}

TEST(TlsCertificate, EveryHostKeyTypeReadsBackToItsPeerId) {
    // These two hosts go through tls::generate, which signs with the Keypair. The secp256k1 host
    // cannot, so it is checked after the loop with a certificate built by hand.
    for (const Keypair& host : {test_identity(1), ecdsa_host()}) {
        SCOPED_TRACE(key_type_name(host.type()));
        auto cert = tls::generate(host);
        ASSERT_TRUE(cert) << cert.error().message();
        const PeerId id = host.public_key().to_peer_id();
        auto peer = tls::verify(std::vector<Bytes>{cert->der}, id);
        ASSERT_TRUE(peer) << peer.error().message();
        EXPECT_EQ(peer->peer, id);
        EXPECT_TRUE(peer->key == host.public_key());
        // Still good near the ends of its validity, as a peer's clock may be.
        EXPECT_TRUE(tls::verify(std::vector<Bytes>{cert->der}, id, Clock::now() - std::chrono::minutes(50)));
        // 24 * 365 * 50 is 438,000 hours, about fifty years ahead. Together with the check 50
        // minutes back, this pins a validity that starts well before now and runs for decades.
        EXPECT_TRUE(tls::verify(std::vector<Bytes>{cert->der}, id, Clock::now() + std::chrono::hours(24 * 365 * 50)));
    }
    std::optional<PublicKey> host;
    const Bytes der = secp256k1_certificate(host);
    auto peer = tls::verify(std::vector<Bytes>{der}, host->to_peer_id());
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(peer->key.type(), KeyType::Secp256k1);
}

TEST(TlsCertificate, FreshKeyForEveryCertificate) {
    auto a = tls::generate(test_identity(1));
    auto b = tls::generate(test_identity(1));
    ASSERT_TRUE(a && b);
    // Both certificates come from the same host identity, so differing keys show that the
    // certificate key is made anew and not derived from the host key.
    EXPECT_NE(a->key.spki_der, b->key.spki_der);
    // The 91 bytes are 26 of DER headers and algorithm identifiers, then 65 of point: one format
    // byte and two 32-byte coordinates.
    EXPECT_EQ(a->key.spki_der.size(), 91u);  // an uncompressed P-256 point in its SubjectPublicKeyInfo
}

// One row of the refusal table. An empty error means that just the start of the message is
// compared, and an absent expected id means that verify is given no peer to compare with.
struct Tampered {
    const char* name;
    std::vector<Bytes> chain;
    std::string error;
    std::optional<PeerId> expected = std::nullopt;
};

TEST(TlsCertificate, TamperedCertificatesAreRefusedEachWithItsReason) {
    const Keypair host = test_identity(1);
    const Keypair other = test_identity(2);
    // One instant serves for both making and verifying, so the validity cases do not depend on how
    // long the test takes.
    const auto now = Clock::now();
    auto key = *tls::CertificateKey::generate();
    const Bytes signed_key = tls::sign_key(host, key.spki_der)->encode();

    // Starts from valid parameters, lets the caller change them, and signs last. The
    // self-signature therefore covers the edited content, and a refusal comes from the edit and
    // not from a stale signature.
    auto make = [&](auto edit) {
        tls::CertificateParams p;
        p.not_before = now - std::chrono::minutes(5);
        p.not_after = now + std::chrono::hours(1);
        p.signed_key = signed_key;
        edit(p);
        auto der = tls::make_certificate(key, p);
        TESSARIL_CHECK(der.has_value());
        return *der;
    };
    const Bytes good = make([](tls::CertificateParams&) {});

    // Signed by another host key, but naming ours.
    tls::SignedKey forged = *tls::sign_key(other, key.spki_der);
    // The extension still parses and names the right host, but its signature was made by the other
    // key, so just the signature check can catch it.
    forged.public_key = host.public_key().encode_protobuf();
    // Signed over another certificate key.
    const auto other_key = *tls::CertificateKey::generate();
    // The right host signed here, but for a different certificate key. Accepting it would let an
    // extension be moved from one certificate to another.
    const Bytes misplaced = tls::sign_key(host, other_key.spki_der)->encode();
    // The last byte lies inside the signature's s value.
    Bytes broken = good;
    // Flipping one bit in place keeps every DER length intact, so the certificate still parses and
    // fails at its self-signature.
    broken.back() ^= 0x01;
    Bytes trailing = good;
    trailing.push_back(0);

    // Each row departs from a good certificate or chain in one respect, so its message points to
    // one check. The row with key bytes 08 09 takes the end of its expected text from
    // PublicKey::decode_protobuf, which keeps the two wordings in step.
    const std::vector<Tampered> cases = {
        {"forged extension signature", {make([&](auto& p) { p.signed_key = forged.encode(); })},
         "libp2p public key extension signature does not verify"},
        {"signature over another key", {make([&](auto& p) { p.signed_key = misplaced; })},
         "libp2p public key extension signature does not verify"},
        {"another peer than dialled", {good}, "wrong peer id", other.public_key().to_peer_id()},
        {"expired",
         {make([&](auto& p) {
             // Both ends have to move. With the default start of five minutes ago, an end one hour
             // ago would come before the start.
             p.not_before = now - std::chrono::hours(2);
             p.not_after = now - std::chrono::hours(1);
         })},
         "certificate has expired"},
        {"not yet valid", {make([&](auto& p) { p.not_before = now + std::chrono::hours(1); })},
         "certificate is not valid yet"},
        {"two certificates", {good, good}, "expected exactly one certificate, got 2"},
        {"no certificate", {}, "expected exactly one certificate, got 0"},
        {"broken self-signature", {broken}, "certificate self-signature does not verify"},
        {"unknown critical extension",
         {make([](auto& p) { p.extensions.push_back({"1.2.3.4", true, {0x05, 0x00}}); })},
         "unknown critical extension 1.2.3.4"},
        {"no extension", {make([](auto& p) { p.signed_key.reset(); })},
         "certificate has no libp2p public key extension"},
        {"extension twice",
         {make([&](auto& p) { p.extensions.push_back({std::string(tls::EXTENSION_OID), false, signed_key}); })},
         "certificate has more than one libp2p public key extension"},
        {"extension not DER", {make([](auto& p) { p.signed_key = Bytes{0x04, 0x00}; })},
         "libp2p public key extension: SignedKey has the wrong tag"},
        {"extension key not a key",
         {make([&](auto& p) { p.signed_key = tls::SignedKey{{0x08, 0x09}, forged.signature}.encode(); })},
         "libp2p public key extension: " +
             PublicKey::decode_protobuf(Bytes{0x08, 0x09}).error().message()},
        {"not a certificate", {Bytes{0x30, 0x03, 0x02, 0x01, 0x01}}, ""},
        {"bytes after the certificate", {trailing}, "malformed certificate: bytes after the certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tls::verify(c.chain, c.expected, now);
        ASSERT_FALSE(r);
        // The bytes are a SEQUENCE holding one INTEGER: sound DER, but no certificate. Text after
        // the fixed prefix is left open.
        if (c.error.empty()) {
            EXPECT_TRUE(r.error().message().starts_with("malformed certificate: not a DER certificate"))
                << r.error().message();
        } else {
            EXPECT_EQ(r.error().message(), c.error);
        }
    }

    // Standard extensions marked critical, and unknown ones that are not, are fine.
    const Bytes with_known = make([](auto& p) {
        // 30 00 is an empty SEQUENCE, so the CA flag takes its default of false.
        p.extensions.push_back({"2.5.29.19", true, {0x30, 0x00}});  // basicConstraints: not a CA
        // The same identifier and value are refused in the table above when marked critical, so
        // the flag alone decides.
        p.extensions.push_back({"1.2.3.4", false, {0x05, 0x00}});
    });
    auto ok = tls::verify(std::vector<Bytes>{with_known}, host.public_key().to_peer_id(), now);
    EXPECT_TRUE(ok) << ok.error().message();
}

TEST(TlsSignedKey, ReadsItsDerAndRefusesAnythingElse) {
    const tls::SignedKey small{{1, 2, 3}, {4, 5}};
    // Read as 30 09, then 04 03 010203, then 04 02 0405. The outer length 9 is the 5 bytes of the
    // first field plus the 4 of the second.
    EXPECT_EQ(hex::encode(small.encode()), "3009040301020304020405");
    // 300 needs two length bytes (82 01 2c) and 128 is the smallest length that needs the long
    // form (81 80). The outer length is 304 + 131 = 435, also in two bytes.
    const tls::SignedKey large{Bytes(300, 0xaa), Bytes(128, 0xbb)};  // long-form lengths
    auto back = tls::SignedKey::decode(large.encode());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, large);

    struct Case {
        const char* hex;
        std::string error;
    };
    // The message names the element at which reading stopped. Tag and length form are judged
    // before the contents: the row starting 31 05 has six bytes after its length, yet reports the
    // tag. In 30 07 the content is one byte short of the claimed seven, and in the last row
    // publicKey claims five bytes where four remain.
    const std::vector<Case> cases = {
        {"", "missing SignedKey"},
        {"3105040102040102", "SignedKey has the wrong tag"},
        {"30", "SignedKey ends inside its length"},
        {"3080040102040102", "SignedKey has an unsupported length form"},
        {"308105040102040102", "SignedKey has a non-minimal length"},
        {"30820005040102040102", "SignedKey has a non-minimal length"},
        {"3085ffffffffff", "SignedKey has an unsupported length form"},
        {"3007040102040102", "SignedKey runs past its end"},
        {"300604010204010200", "bytes after SignedKey"},
        {"3003040102", "missing signature"},
        {"30060301020401 02", "publicKey has the wrong tag"},
        {"30080401020401020000", "bytes after signature"},
        {"3006040502040102", "publicKey runs past its end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        std::string h(c.hex);
        // One row has a space in its hex text, which is taken out so that from_hex gets digits
        // alone.
        std::erase(h, ' ');
        auto r = tls::SignedKey::decode(from_hex(h));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
}  // namespace tessaril::libp2p::testing
