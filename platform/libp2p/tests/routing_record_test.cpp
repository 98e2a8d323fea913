/*
 * Feeds serialized envelopes to decode_routing_record and checks either the decoded record or the
 * start of the error message. A record signed by key 1 supplies the accepted bytes; most rejected
 * inputs come from changing it or sealing a payload again with one thing wrong. The rejected
 * inputs then run through one table, so a new way to fail needs only a new row.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "tessaril/libp2p/routing_record.hpp"

namespace tessaril::libp2p {
namespace {

using testing::fixture;
using testing::from_hex;

Keypair key(std::uint8_t n) {
    // Bytes after the first stay zero, so the same n gives the same identity in each call.
    std::array<std::uint8_t, Keypair::ED25519_SECRET_SIZE> secret{};
    secret[0] = n;
    return Keypair::ed25519_from_secret(secret);
}

const Multiaddr ADDR = Multiaddr::parse("/ip4/127.0.0.1/tcp/27000").value();

TEST(RoutingRecord, AcceptsOnlySignedRoutingStateRecordsOfTheSigner) {
    const PeerRecord ours = PeerRecord::sign(key(1), 7, {ADDR}).value();
    auto ok = decode_routing_record(ours.envelope().bytes());
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->peer_id(), key(1).public_key().to_peer_id());
    EXPECT_EQ(ok->seq(), 7U);
    EXPECT_EQ(ok->addresses(), std::vector<Multiaddr>{ADDR});

    const auto type = [](std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    // Key 1 signs a record naming key 2's peer.
    const PeerRecord other = PeerRecord::sign(key(2), 1, {ADDR}).value();
    // Domain, payload type and signature all match key 1 here, which leaves the peer id inside the
    // payload as the only ground for refusal.
    const SignedEnvelope not_signer_env = SignedEnvelope::seal(key(1), ROUTING_STATE_DOMAIN,
                                                               type(ROUTING_STATE_PAYLOAD_TYPE),
                                                               other.envelope().payload())
                                              .value();
    const Bytes not_signer(not_signer_env.bytes().begin(), not_signer_env.bytes().end());
    // Our payload type signed under js's domain.
    const auto wrong_domain = SignedEnvelope::seal(key(1), JS_PEER_RECORD_DOMAIN, type(ROUTING_STATE_PAYLOAD_TYPE),
                                                   ours.envelope().payload())
                                  .value();
    Bytes flipped(ours.envelope().bytes().begin(), ours.envelope().bytes().end());
    // Flipping one bit keeps the length, so the envelope still parses and the failure comes from
    // verifying the signature.
    flipped.back() ^= 1;  // the signature is the last field

    struct Case {
        const char* name;
        Bytes bytes;
        std::string text;
    };
    const Case cases[] = {
        {"not an envelope", Bytes{0x0a, 0x05}, "Failed to decode signed envelope: envelope protobuf: "},
        {"envelope without a key", Bytes{0x12, 0x00}, "Failed to decode signed envelope: envelope has no public key"},
        {"js form", from_hex(fixture().at("js_peer_record").at("envelope")),
         "Invalid signed peer record: unexpected payload type 0301"},
        {"signature broken", flipped,
         "Invalid signed peer record: signature does not verify for domain libp2p-routing-state"},
        {"signed under another domain", Bytes(wrong_domain.bytes().begin(), wrong_domain.bytes().end()),
         "Invalid signed peer record: signature does not verify for domain libp2p-routing-state"},
        {"record of another peer", not_signer, "Invalid signed peer record: the record's peer id "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_routing_record(c.bytes);
        ASSERT_FALSE(r);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check; several expected texts stop where a variable detail follows.
        EXPECT_EQ(r.error().message().rfind(c.text, 0), 0U) << r.error().message();
    }
}

}  // namespace
}  // namespace tessaril::libp2p
