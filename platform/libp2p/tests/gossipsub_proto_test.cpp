/*
 * Checks how gossipsub messages are signed, validated and put on the wire, using recorded messages
 * from a JSON fixture as the reference. Messages are signed or decoded, passed to validate_message
 * for their author, then encoded again and compared as hex, so a change of a single byte shows.
 * Further tables break one valid message or one frame at a time and expect a particular error for
 * it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tessaril/hex.hpp"
#include "tessaril/libp2p/gossipsub_proto.hpp"

namespace tessaril::libp2p::gossipsub {
namespace {

Bytes unhex(const std::string& h) { return hex::decode(h).value(); }

// The document is parsed on the first call and then shared by the tests. The lambda uses
// EXPECT_TRUE because the ASSERT macros of googletest cannot be used in a function that returns a
// value.
const nlohmann::json& oracle() {
    static const nlohmann::json doc = [] {
        std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/gossipsub_messages.json");
        EXPECT_TRUE(in.good()) << "missing fixture gossipsub_messages.json";
        return nlohmann::json::parse(in);
    }();
    return doc;
}

// Builds a repeatable key: different n give different secrets and so different peers, which the
// forgery rows use to bring in a second identity.
Keypair ed25519_key(std::uint8_t n) {
    std::array<std::uint8_t, Keypair::ED25519_SECRET_SIZE> secret{};
    secret[0] = n;
    return Keypair::ed25519_from_secret(secret);
}

// The ECDSA key of libp2p's published peer-id test vectors: its id hashes the key, so
// messages must carry the key field.
Keypair ecdsa_key() {
    // The value() call makes a failed decode stop the test at once instead of carrying a bad key
    // on.
    return Keypair::decode_protobuf(
               unhex("08031279307702010104203e5b1fe9712e6c314942a750bd67485de3c1efe85b1bfb520ae8f9ae3dfa4a4ca00a0608"
                     "2a8648ce3d030107a14403420004de3d300fa36ae0e8f5d530899d83abab44abf3161f162a4bc901d8e6ecda020e8b6d"
                     "5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62"))
        .value();
}

TEST(GossipsubSigning, MatchesJsSignedMessagesByteForByte) {
    for (const auto& c : oracle().at("ed25519")) {
        SCOPED_TRACE(c.at("topic").get<std::string>());
        const Keypair key = Keypair::ed25519_from_secret(unhex(c.at("seed"))).value();
        // The sequence number is stored as a string and read with stoull, so its full 64-bit range
        // survives the JSON.
        const auto seqno = std::stoull(c.at("seqno").get<std::string>());
        // Signing the same fields with the same key must repeat the recorded signature exactly,
        // which works because Ed25519 signatures are deterministic.
        auto m = sign_message(key, c.at("topic"), unhex(c.at("data")), seqno);
        ASSERT_TRUE(m);
        EXPECT_EQ(hex::encode(signing_payload(*m)), c.at("signing_payload").get<std::string>());
        EXPECT_EQ(hex::encode(*m->signature), c.at("signature").get<std::string>());
        // Ed25519 ids inline the key: no key field is written.
        EXPECT_FALSE(m->key);

        // What js sent decodes, validates and re-encodes unchanged.
        auto framed = decode_rpc_frame(unhex(c.at("rpc_frame")));
        ASSERT_TRUE(framed) << framed.error().message();
        ASSERT_EQ(framed->rpc.publish.size(), 1U);
        const Message& got = framed->rpc.publish[0];
        auto author = validate_message(got);
        ASSERT_TRUE(author) << message(author.error());
        EXPECT_EQ(author->to_base58(), c.at("peer_id").get<std::string>());
        EXPECT_EQ(decode_seqno(*got.seqno), seqno);
        if (!got.key) {  // one js message carries its (inlined) key needlessly
            EXPECT_EQ(hex::encode(proto::encode(*m)), c.at("message").get<std::string>());
        }
        // The decoded RPC is encoded again, not our own message, so a key field that was present
        // on arrival has to be written back as well.
        EXPECT_EQ(hex::encode(encode_rpc_frame(framed->rpc)), c.at("rpc_frame").get<std::string>());
    }
}

// These messages are validated but not signed again: the test compares the author and the payload
// the signature covers, not a signature of our own.
TEST(GossipsubSigning, AcceptsJsSecp256k1Messages) {
    for (const auto& c : oracle().at("secp256k1")) {
        auto framed = decode_rpc_frame(unhex(c.at("rpc_frame")));
        ASSERT_TRUE(framed);
        const Message& got = framed->rpc.publish.at(0);
        auto author = validate_message(got);
        ASSERT_TRUE(author) << message(author.error());
        EXPECT_EQ(author->to_base58(), c.at("peer_id").get<std::string>());
        EXPECT_EQ(hex::encode(signing_payload(got)), c.at("signing_payload").get<std::string>());
    }
}

TEST(GossipsubSigning, HashedIdsCarryTheirKey) {
    const Keypair key = ecdsa_key();
    auto m = sign_message(key, "/consensus", unhex("0102"), 9);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->key);
    // The key travels in its protobuf form while the author field holds the peer id bytes, and
    // validation has to match one against the other.
    EXPECT_EQ(*m->key, key.public_key().encode_protobuf());
    EXPECT_EQ(*m->from, key.public_key().to_peer_id().to_bytes());
    auto author = validate_message(*m);
    ASSERT_TRUE(author) << message(author.error());

    Message keyless = *m;
    keyless.key.reset();
    // A hashed id does not contain the public key, so without the key field there is nothing to
    // check the signature with, and this is an error of its own.
    EXPECT_EQ(validate_message(keyless).error(), ValidationError::MissingKey);
}

// Each row breaks one thing of a valid signed message.
struct ForgeryCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*mutate)(Message&);
    ValidationError expect;
};

// The rows separate errors that are easy to mix up. A key field that cannot be decoded is
// InvalidKey, while a well-formed key of another peer is KeyMismatch. An absent field has a
// Missing error, and a changed one that is still well formed fails at the signature. In the
// sequence number, byte 7 is the lowest, so flipping its last bit turns 42 into 43.
const ForgeryCase FORGERIES[] = {
    {"no author", [](Message& m) { m.from.reset(); }, ValidationError::MissingAuthor},
    {"author is not a peer id", [](Message& m) { m.from = Bytes{0x01, 0x02}; }, ValidationError::InvalidAuthor},
    {"no sequence number", [](Message& m) { m.seqno.reset(); }, ValidationError::MissingSequenceNumber},
    {"sequence number of 7 bytes", [](Message& m) { m.seqno->pop_back(); }, ValidationError::InvalidSequenceNumber},
    {"no signature", [](Message& m) { m.signature.reset(); }, ValidationError::MissingSignature},
    {"data changed", [](Message& m) { (*m.data)[0] ^= 1; }, ValidationError::InvalidSignature},
    {"topic changed", [](Message& m) { m.topic = "/liveness"; }, ValidationError::InvalidSignature},
    {"sequence number changed", [](Message& m) { (*m.seqno)[7] ^= 1; }, ValidationError::InvalidSignature},
    {"empty data made absent", [](Message& m) { m.data.reset(); }, ValidationError::InvalidSignature},
    {"signature bit flipped", [](Message& m) { (*m.signature)[5] ^= 0x10; }, ValidationError::InvalidSignature},
    {"author replaced by another peer",
     [](Message& m) { m.from = ed25519_key(2).public_key().to_peer_id().to_bytes(); }, ValidationError::InvalidSignature},
    {"key field of another peer",
     [](Message& m) { m.key = ed25519_key(2).public_key().encode_protobuf(); }, ValidationError::KeyMismatch},
    {"key field not a key", [](Message& m) { m.key = Bytes{0x08, 0x01}; }, ValidationError::InvalidKey},
};

TEST(GossipsubSigning, RejectsForgedMessages) {
    const Keypair key = ed25519_key(1);
    const Message good = sign_message(key, "/consensus", unhex("aabbcc"), 42).value();
    // The untouched message has to pass first, otherwise the refusals below would prove nothing
    // about the single change each row makes.
    ASSERT_TRUE(validate_message(good));
    // A key field naming the author itself is accepted though not needed.
    Message with_key = good;
    with_key.key = key.public_key().encode_protobuf();
    EXPECT_TRUE(validate_message(with_key));

    for (const auto& c : FORGERIES) {
        SCOPED_TRACE(c.name);
        // Each row starts from a fresh copy, so changes do not add up from row to row.
        Message m = good;
        c.mutate(m);
        auto r = validate_message(m);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.expect) << message(r.error());
    }
    EXPECT_EQ(message(ValidationError::KeyMismatch), "message key does not match its author");
}

TEST(GossipsubRpc, ReadsEveryControlMessageJsWrote) {
    const auto& c = oracle().at("control");
    const Bytes bytes = unhex(c.at("rpc"));
    auto rpc = decode_rpc(bytes);
    ASSERT_TRUE(rpc) << rpc.error().message();
    const auto& ids = c.at("message_ids");

    ASSERT_EQ(rpc->subscriptions.size(), 2U);
    EXPECT_EQ(rpc->subscriptions[0], (SubOpts{true, "/consensus"}));
    EXPECT_EQ(rpc->subscriptions[1], (SubOpts{false, "/liveness"}));
    ASSERT_TRUE(rpc->control);
    const ControlMessage& ctl = *rpc->control;
    ASSERT_EQ(ctl.ihave.size(), 1U);
    EXPECT_EQ(ctl.ihave[0].topic_id, "/consensus");
    EXPECT_EQ(ctl.ihave[0].message_ids, (std::vector<Bytes>{unhex(ids[0]), unhex(ids[1])}));
    ASSERT_EQ(ctl.iwant.size(), 1U);
    EXPECT_EQ(ctl.iwant[0].message_ids, std::vector<Bytes>{unhex(ids[2])});
    ASSERT_EQ(ctl.graft.size(), 1U);
    EXPECT_EQ(ctl.graft[0].topic_id, "/proposal_parts");
    ASSERT_EQ(ctl.prune.size(), 2U);
    EXPECT_EQ(ctl.prune[0].backoff, 60U);
    ASSERT_EQ(ctl.prune[0].peers.size(), 1U);
    EXPECT_EQ(ctl.prune[0].peers[0].peer_id, unhex(c.at("px_peer_id")));
    EXPECT_EQ(ctl.prune[0].peers[0].signed_peer_record, unhex(c.at("px_envelope")));
    // The second PRUNE carries neither peers nor a backoff. The backoff must come back as absent,
    // not as 0.
    EXPECT_EQ(ctl.prune[1], (ControlPrune{"/liveness", {}, std::nullopt}));
    ASSERT_EQ(ctl.idontwant.size(), 1U);
    EXPECT_EQ(ctl.idontwant[0].message_ids, std::vector<Bytes>{unhex(ids[0])});

    // Encoding the decoded RPC must give back the recorded bytes, so no field was lost, added or
    // reordered on the way.
    EXPECT_EQ(encode_rpc(*rpc), bytes);
}

TEST(GossipsubRpc, KeepsFieldPresence) {
    // An empty RPC, a message with only its (required) topic, and a control
    // message that is present but empty.
    Rpc rpc;
    EXPECT_TRUE(encode_rpc(rpc).empty());
    rpc.publish.push_back(Message{});
    // A protobuf tag is the field number times 8 plus the wire type, which is 2 for
    // length-delimited fields. So 12 02 opens publish, field 2, with two bytes in it, and 22 00 is
    // the topic, field 4, with length 0.
    EXPECT_EQ(hex::encode(encode_rpc(rpc)), "12022200");
    rpc.publish[0].data = Bytes{};
    // Data that is present but empty adds the two bytes 12 00, so the message grows from 2 to 4
    // bytes. Leaving it out would change what the signature covers.
    EXPECT_EQ(hex::encode(encode_rpc(rpc)), "120412002200");
    rpc.publish.clear();
    rpc.control.emplace();
    // The control field, number 3, is written with length 0 because it is present. Decoding must
    // bring it back as present too.
    EXPECT_EQ(hex::encode(encode_rpc(rpc)), "1a00");
    auto back = decode_rpc(encode_rpc(rpc));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, rpc);
}

struct RpcRefusal {
    const char* name;
    std::string hex;
    // The largest RPC length that decode_rpc_frame may accept in this case, not counting the
    // length prefix.
    std::size_t max;
    RpcError::Kind kind;
    std::string text;
};

TEST(GossipsubRpc, RefusesMalformedOrOversizedFrames) {
    // The first frame announces 4294967295 bytes and carries none. It must be TooLarge and not
    // Truncated, so the limit is tested before the body is looked at. The prefix 05 followed by
    // three bytes is Truncated instead. In the last two rows the frame is complete and the fault
    // lies inside it: 1a 05 promises five bytes where none follow, and 10 is field 2 with wire
    // type 0.
    const RpcRefusal cases[] = {
        {"length over the maximum, before reading", "ffffffff0f", DEFAULT_MAX_RPC_SIZE, RpcError::Kind::TooLarge,
         "RPC of 4294967295 bytes is larger than the maximum of 10485760 bytes"},
        {"small maximum", "041a021200", 3, RpcError::Kind::TooLarge,
         "RPC of 4 bytes is larger than the maximum of 3 bytes"},
        {"frame cut short", "051a0212", 100, RpcError::Kind::Truncated, "input ended after 3 of 5 RPC bytes"},
        {"no length", "", 100, RpcError::Kind::Length, "RPC length: not enough input bytes"},
        {"sub-message past its end", "021a05", 100, RpcError::Kind::Protobuf,
         "RPC protobuf: RPC.control: length 5 runs past the end of the input"},
        {"publish of the wrong wire type", "021001", 100, RpcError::Kind::Protobuf,
         "RPC protobuf: RPC.publish: wire type 0 where 2 was expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_rpc_frame(unhex(c.hex), c.max);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message(), c.text);
    }
    // An RPC without a length prefix is held to its limit as well: 11 bytes are refused with a
    // maximum of 10 before their content matters.
    EXPECT_EQ(decode_rpc(Bytes(11), 10).error().kind, RpcError::Kind::TooLarge);
}

TEST(GossipsubRpc, SequenceNumbersAreBigEndian) {
    EXPECT_EQ(hex::encode(encode_seqno(0x0102030405060708ULL)), "0102030405060708");
    EXPECT_EQ(decode_seqno(unhex("0102030405060708")), 0x0102030405060708ULL);
    // Seven bytes give no number at all. They are not padded to eight.
    EXPECT_EQ(decode_seqno(unhex("01020304050607")), std::nullopt);
}

}  // namespace
}  // namespace tessaril::libp2p::gossipsub
