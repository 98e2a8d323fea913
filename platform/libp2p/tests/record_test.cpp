/*
 * Checks signed peer records against fixture data and hand-built protobuf bytes, and the
 * leading-slash rule for protocol names. An envelope is read in two stages: SignedEnvelope::decode
 * parses the bytes without judging the signature, then PeerRecord::from_envelope settles the
 * record form by payload type, verifies the signature for that form's domain and reads the
 * payload. Exact error texts tell the tests which stage and which check refused the input. The
 * helpers rebuild the key and addresses from the fixture at each call, so the tests depend on the
 * fixture and not on each other.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/libp2p/protocol.hpp"
#include "tessaril/libp2p/record.hpp"

namespace tessaril::libp2p {
namespace {

using testing::fixture;
using testing::from_hex;

const nlohmann::json& js_record() { return fixture().at("js_peer_record"); }

// This must be the key that signed the fixture's envelopes, since whole envelopes are compared
// byte for byte. Entry 1 of the fixture list is used here, and entry 2 serves below as a second
// identity.
Keypair record_key() {
    return *Keypair::ed25519_from_secret(from_hex(fixture().at("ed25519").at(1).at("seed")));
}

// Keeps the fixture's order, which matters because the addresses are compared as vectors and are
// part of the signed bytes.
std::vector<Multiaddr> record_addresses() {
    std::vector<Multiaddr> out;
    for (const auto& a : js_record().at("addrs")) out.push_back(*Multiaddr::parse(a.get<std::string>()));
    return out;
}

TEST(Libp2pRecord, ReadsTheEnvelopeJsSigned) {
    const Bytes bytes = from_hex(js_record().at("envelope"));
    auto env = SignedEnvelope::decode(bytes);
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(hex::encode(env->bytes()), js_record().at("envelope").get<std::string>());
    EXPECT_EQ(hex::encode(env->public_key().encode_protobuf()), js_record().at("public_key").get<std::string>());
    // The domain is part of what is signed, so one signature that verifies for the js domain has
    // to fail for the other.
    EXPECT_TRUE(env->verify(JS_PEER_RECORD_DOMAIN));
    EXPECT_FALSE(env->verify(ROUTING_STATE_DOMAIN));

    auto record = PeerRecord::from_envelope(*env);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->form(), RecordForm::Js);
    EXPECT_EQ(record->peer_id().to_base58(), js_record().at("peer_id").get<std::string>());
    // The fixture holds seq as decimal text, so the number is turned into text for the comparison.
    EXPECT_EQ(std::to_string(record->seq()), js_record().at("seq").get<std::string>());
    EXPECT_EQ(record->addresses(), record_addresses());
    EXPECT_EQ(record->envelope(), *env);
}

TEST(Libp2pRecord, OurRecordIsTheOneJsSealsInTheRoutingStateForm) {
    const std::uint64_t seq = std::stoull(js_record().at("seq").get<std::string>());
    auto record = PeerRecord::sign(record_key(), seq, record_addresses());
    ASSERT_TRUE(record);
    // Ed25519 signatures are deterministic: the same key, seq and addresses give the same
    // signature, so the complete envelope can be compared and not just its payload.
    EXPECT_EQ(hex::encode(record->envelope().bytes()), js_record().at("routing_state_envelope").get<std::string>());

    // Goes back through the encoded bytes rather than reusing the signed object, so the reading
    // side is exercised too.
    auto env = SignedEnvelope::decode(record->envelope().bytes());
    ASSERT_TRUE(env);
    auto back = PeerRecord::from_envelope(*env);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->form(), RecordForm::RoutingState);
    EXPECT_EQ(back->peer_id(), record_key().public_key().to_peer_id());
    EXPECT_EQ(back->seq(), seq);
    EXPECT_EQ(back->addresses(), record_addresses());
}

TEST(Libp2pRecord, RefusesBadEnvelopesAndRecords) {
    const Keypair key = record_key();
    const Keypair other = *Keypair::ed25519_from_secret(from_hex(fixture().at("ed25519").at(2).at("seed")));
    const Bytes pk = key.public_key().encode_protobuf();

    struct EnvCase {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // An envelope whose public key field holds a four-byte key message of type 0, RSA. The key is
    // refused before the absent payload and signature come into play.
    Bytes bad_key = {0x0a, 0x04, 0x08, 0x00, 0x12, 0x00};
    // In the truncated case the length byte 0x30 announces 48 bytes while one follows, hence the
    // 48 in the expected text.
    const EnvCase env_cases[] = {
        {"empty input", {}, "envelope has no public key"},
        {"truncated field", {0x0a, 0x30, 0x08}, "envelope protobuf: Envelope.public_key: length 48 runs past the end of the input"},
        {"RSA signer", bad_key, "envelope public key: RSA keys are not supported"},
    };
    for (const auto& c : env_cases) {
        SCOPED_TRACE(c.name);
        auto r = SignedEnvelope::decode(c.bytes);
        // ASSERT leaves the whole test function, so a case that decodes by mistake also stops the
        // cases after it.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }

    // Records sealed wrongly: each fails with its own text.
    const Bytes routing_type(ROUTING_STATE_PAYLOAD_TYPE.begin(), ROUTING_STATE_PAYLOAD_TYPE.end());
    auto good = *PeerRecord::sign(other, 1, {});
    // A view into the envelope held by good, so good has to outlive every use of it.
    const ByteView good_payload = good.envelope().payload();
    struct RecordCase {
        const char* name;
        SignedEnvelope envelope;
        std::string message;
    };
    // Every envelope here is properly sealed by key, so each case fails on one chosen point. The
    // third shows that the payload type picks the domain to verify: it is signed for routing state
    // but checked for libp2p-peer-record. The second has an empty payload yet reports the
    // signature, so the signature is checked before the payload is parsed. The last reuses a
    // payload naming the other key's peer, which passes the signature check and fails the match
    // with the signer.
    const RecordCase record_cases[] = {
        {"unknown payload type", *SignedEnvelope::seal(key, ROUTING_STATE_DOMAIN, Bytes{0x01}, Bytes{}),
         "unexpected payload type 01"},
        {"signed under another domain", *SignedEnvelope::seal(key, "elsewhere", routing_type, Bytes{}),
         "signature does not verify for domain libp2p-routing-state"},
        {"js payload type under the routing-state domain",
         *SignedEnvelope::seal(key, ROUTING_STATE_DOMAIN, Bytes{0x03, 0x01}, Bytes{}),
         "signature does not verify for domain libp2p-peer-record"},
        {"payload not a record", *SignedEnvelope::seal(key, ROUTING_STATE_DOMAIN, routing_type, Bytes{0x0a, 0x05}),
         "peer record protobuf: PeerRecord.peer_id: length 5 runs past the end of the input"},
        {"record without a peer id", *SignedEnvelope::seal(key, ROUTING_STATE_DOMAIN, routing_type, Bytes{0x10, 0x01}),
         "peer record peer id: invalid multihash: not enough input bytes"},
        {"record of another peer", *SignedEnvelope::seal(key, ROUTING_STATE_DOMAIN, routing_type, good_payload),
         "the record's peer id " + other.public_key().to_peer_id().to_base58() + " is not its signer's " +
             key.public_key().to_peer_id().to_base58()},
    };
    for (const auto& c : record_cases) {
        SCOPED_TRACE(c.name);
        auto r = PeerRecord::from_envelope(c.envelope);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }

    // A changed signature byte fails verification after a clean decode.
    Bytes tampered(good.envelope().bytes().begin(), good.envelope().bytes().end());
    // Flipping one bit of the last byte leaves all lengths intact, so decode still succeeds and
    // the failure comes from verification.
    tampered.back() ^= 1;
    auto env = SignedEnvelope::decode(tampered);
    ASSERT_TRUE(env);
    auto r = PeerRecord::from_envelope(*env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PeerRecordError::Kind::BadSignature);
}

TEST(Libp2pRecord, AnUnreadableAddressCostsOnlyThatAddress) {
    // One address with an unknown protocol code between two good ones.
    const Keypair key = record_key();
    const Bytes id = key.public_key().to_peer_id().to_bytes();
    // Writes each length as a single byte, which is valid protobuf for lengths below 128. No seq
    // field is added, and the record is still expected to read.
    Bytes payload = {0x0a, static_cast<std::uint8_t>(id.size())};
    payload.insert(payload.end(), id.begin(), id.end());
    const Bytes good = Multiaddr::parse("/ip4/1.2.3.4/tcp/5")->to_bytes();
    for (const Bytes& a : {good, Bytes{0xa2, 0x03}, good}) {
        // Each address sits in a nested message, so the outer length counts two more bytes for the
        // inner tag and length. For the two-byte address that gives 1a 04 0a 02 a2 03.
        payload.insert(payload.end(), {0x1a, static_cast<std::uint8_t>(a.size() + 2), 0x0a, static_cast<std::uint8_t>(a.size())});
        payload.insert(payload.end(), a.begin(), a.end());
    }
    const Bytes routing_type(ROUTING_STATE_PAYLOAD_TYPE.begin(), ROUTING_STATE_PAYLOAD_TYPE.end());
    auto record = PeerRecord::from_envelope(*SignedEnvelope::seal(key, ROUTING_STATE_DOMAIN, routing_type, payload));
    ASSERT_TRUE(record) << record.error().message();
    // Three addresses went in; the middle one is dropped without failing the record or losing the
    // one after it.
    EXPECT_EQ(record->addresses().size(), 2u);
}

TEST(Libp2pProtocol, NamesBeginWithASlash) {
    auto ok = StreamProtocol::try_from("/rarodadezuva-sync/v1beta1");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->as_str(), "/rarodadezuva-sync/v1beta1");
    // The case with a leading space shows that the name is not trimmed before the check.
    for (const char* bad : {"", "rarodadezuva-sync/v1beta1", " /x"}) {
        SCOPED_TRACE(bad);
        auto r = StreamProtocol::try_from(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid protocol: string does not start with a forward slash");
    }
}

}  // namespace
}  // namespace tessaril::libp2p
