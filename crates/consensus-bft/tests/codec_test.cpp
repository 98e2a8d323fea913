/*
 * Checks how consensus, part and sync messages turn into Protobuf bytes and back, and which error
 * a bad message gives. Decoding has two stages: read_message turns bytes into a msg struct, or
 * fails with kind Decode, and a decode_ function then checks that struct's fields and builds the
 * domain type. ProtobufCodec joins both stages, while many tests fill a msg struct by hand and
 * call the second stage alone. The error texts matter, because when a message has two faults the
 * text shows which check ran first. Several tests also require decoded payloads to share the
 * input's storage.
 */
#include "tessaril/consensus_bft/codec/proto.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tessaril/hex.hpp"

namespace {

using namespace tessaril_bft;
using namespace tessaril_bft::codec::proto;
using tessaril::Bytes;

Address addr(std::uint8_t b) {
    Address a;
    a.bytes.fill(b);
    return a;
}
ValueId vid(std::uint8_t b) {
    ValueId v;
    v.bytes.fill(b);
    return v;
}
ed::Signature sig(std::uint8_t b) {
    ed::Signature s;
    s.bytes.fill(b);
    return s;
}
std::string rep(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
SharedBytes sb(std::size_t n, std::uint8_t fill = 0x11) { return SharedBytes(Bytes(n, fill)); }
std::string hex(const Bytes& b) { return tessaril::hex::encode(b); }

// Entry i holds address bytes i + 1 and signature bytes 0x40 + i, so no two entries are alike.
// With the largest n used here, 100, the last signature byte is 0x40 + 99 = 0xa3, still inside one
// byte.
CommitCertificate commit(std::size_t n) {
    CommitCertificate c{Height(9), Round::some(2), vid(0xCC), {}};
    for (std::size_t i = 0; i < n; ++i)
        c.commit_signatures.push_back({addr(static_cast<std::uint8_t>(i + 1)), sig(static_cast<std::uint8_t>(0x40 + i))});
    return c;
}

TEST(CertificateCodec, CommitCertificateBytes) {
    const ProtobufCodec codec;
    // The length bytes nest: the address field is 2 + 22 = 24 bytes, the signature field 2 + 66 =
    // 68, and together they give the entry length 92, written as 5c.
    const auto bytes = *codec.encode(commit(1));
    // height 9, round 2, value_id, one signature entry (address 22 + signature 66 bytes).
    EXPECT_EQ(hex(bytes), "08091002" "1a220a20" + rep("cc", 32) + "225c" "0a160a14" + rep("01", 20) + "12420a40" +
                              rep("40", 64));
    auto back = codec.decode<CommitCertificate>(SharedBytes(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, commit(1));
    const auto many = *codec.encode(commit(100));
    EXPECT_EQ(*codec.encode(*codec.decode<CommitCertificate>(SharedBytes(many))), many);
}

TEST(CertificateCodec, RoundCertificateTypeOnTheWire) {
    RoundCertificate skip{Height(3), Round::some(1), ct::RoundCertificateType::Skip, {}};
    skip.round_signatures.push_back({VoteType::Precommit, NilOrVal<ValueId>::val(vid(2)), addr(1), sig(5)});
    skip.round_signatures.push_back({VoteType::Prevote, NilOrVal<ValueId>::nil(), addr(2), sig(6)});
    auto m = encode_round_certificate(skip);
    EXPECT_EQ(m.cert_type, 1);
    const auto bytes = tessaril::proto::encode(m);
    EXPECT_EQ(hex(bytes).substr(0, 12), "080310011801");
    auto back = decode_round_certificate(*read_message<msg::RoundCertificate>(SharedBytes(bytes)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, skip);

    auto precommit = skip;
    precommit.cert_type = ct::RoundCertificateType::Precommit;
    // For Precommit the type is left out: 22, the key of the first signature entry, follows the
    // round at once. An absent type therefore has to read back as Precommit.
    const auto pbytes = tessaril::proto::encode(encode_round_certificate(precommit));
    EXPECT_EQ(hex(pbytes).substr(0, 10), "0803100122");  // no cert_type key
    auto pback = decode_round_certificate(*read_message<msg::RoundCertificate>(SharedBytes(pbytes)));
    ASSERT_TRUE(pback);
    EXPECT_EQ(pback->cert_type, ct::RoundCertificateType::Precommit);
}

// Throws the decoded value away and keeps the error, so decoders with different result types fit
// the one function type in Refusal. A success becomes 0.
template <class T>
ProtoResult<int> drop(ProtoResult<T> r) {
    if (!r) return r.error();
    return 0;
}

struct Refusal {
    const char* name;
    std::function<ProtoResult<int>()> run;
    const char* text;
};

msg::CommitCertificate good_commit(std::size_t n) { return encode_commit_certificate(commit(n)); }
msg::SignedMessage signed_vote_msg() {
    const Vote v{VoteType::Prevote, Height(1), Round::some(0), NilOrVal<ValueId>::nil(), addr(1), std::nullopt};
    return encode_vote(SignedVote{v, sig(1)});
}

TEST(CertificateCodec, RefusalsInCheckOrder) {
    // A case with two faults fixes the order of the checks, since only the first fault found is
    // reported. A case with one fault fixes the text for that fault.
    const std::vector<Refusal> cases = {
        {"commit without value id",
         [] {
             auto m = good_commit(1);
             // The only entry loses its signature as well, yet value_id is named: the
             // certificate's own fields are checked before its entries.
             m.value_id.reset();
             m.signatures[0].signature.reset();
             return drop(decode_commit_certificate(m));
         },
         "Unable to decode Protobuf message `tessaril.CommitCertificate`: missing field `value_id`"},
        {"polka names its own type",
         [] {
             auto m = encode_polka_certificate(PolkaCertificate{Height(1), Round::some(0), vid(1), {}});
             m.value_id.reset();
             return drop(decode_polka_certificate(m));
         },
         "Unable to decode Protobuf message `tessaril.PolkaCertificate`: missing field `value_id`"},
        {"commit value id of 31 bytes",
         [] {
             auto m = good_commit(1);
             m.value_id = msg::ValueId{sb(31)};
             return drop(decode_commit_certificate(m));
         },
         "Invalid value id length 31, expected 32"},
        {"entry without address before its signature",
         [] {
             auto m = good_commit(2);
             // Entry 0 stays whole, so the check has to move on to entry 1; there a missing
             // address is reported ahead of a missing signature.
             m.signatures[1].validator_address.reset();
             m.signatures[1].signature.reset();
             return drop(decode_commit_certificate(m));
         },
         "Unable to decode Protobuf message `tessaril.CommitCertificate`: missing field `validator_address`"},
        {"entry without signature",
         [] {
             auto m = good_commit(2);
             m.signatures[1].signature.reset();
             return drop(decode_commit_certificate(m));
         },
         "Unable to decode Protobuf message `tessaril.CommitCertificate`: missing field `signature`"},
        {"signature length before address length",
         [] {
             auto m = good_commit(1);
             // Lengths are checked in the opposite order to presence: with both fields present but
             // one byte short, the signature of 63 bytes is reported before the address of 19.
             m.signatures[0].signature = msg::Signature{sb(63)};
             m.signatures[0].validator_address = msg::Address{sb(19)};
             return drop(decode_commit_certificate(m));
         },
         "Invalid signature length"},
        {"third entry with a 19-byte address",
         [] {
             auto m = good_commit(3);
             m.signatures[2].validator_address = msg::Address{sb(19)};
             return drop(decode_commit_certificate(m));
         },
         "Invalid address length: expected 20, got 19"},
        {"unknown round certificate type without signatures",
         [] {
             msg::RoundCertificate m;
             // Skip is 1 and an absent type is Precommit, so 2 names no type. It is refused
             // although no signature entry follows.
             m.cert_type = 2;
             return drop(decode_round_certificate(m));
         },
         "Unknown RoundCertificateType"},
        {"round entry without address",
         [] {
             msg::RoundCertificate m;
             // The members are vote type, address, signature and value id, in that order, so the
             // first nullopt is the address and the last one a nil vote.
             m.signatures.push_back({1, std::nullopt, msg::Signature{sb(64)}, std::nullopt});
             return drop(decode_round_certificate(m));
         },
         "Unable to decode Protobuf message `tessaril.RoundCertificate`: missing field `validator_address`"},
        {"round entry without signature",
         [] {
             msg::RoundCertificate m;
             m.signatures.push_back({1, msg::Address{sb(20)}, std::nullopt, std::nullopt});
             return drop(decode_round_certificate(m));
         },
         "Unable to decode Protobuf message `tessaril.RoundCertificate`: missing field `signature`"},
        {"round entry value id before signature length",
         [] {
             msg::RoundCertificate m;
             // Three lengths are in play: the address is right, the signature has 10 bytes and the
             // value id 33. The value id is reported, so it is checked before the signature.
             m.signatures.push_back({1, msg::Address{sb(20)}, msg::Signature{sb(10)}, msg::ValueId{sb(33)}});
             return drop(decode_round_certificate(m));
         },
         "Invalid value id length 33, expected 32"},
        {"round entry signature length before address length",
         [] {
             msg::RoundCertificate m;
             m.signatures.push_back({1, msg::Address{sb(2)}, msg::Signature{sb(10)}, std::nullopt});
             return drop(decode_round_certificate(m));
         },
         "Invalid signature length"},
        {"round entry address length",
         [] {
             msg::RoundCertificate m;
             m.signatures.push_back({1, msg::Address{sb(2)}, msg::Signature{sb(64)}, std::nullopt});
             return drop(decode_round_certificate(m));
         },
         "Invalid address length: expected 20, got 2"},
        {"liveness vote without signature",
         [] {
             auto m = signed_vote_msg();
             m.signature.reset();
             m.message = std::monostate{};
             return drop(decode_vote(m));
         },
         "Unable to decode Protobuf message `tessaril.SignedMessage`: missing field `signature`"},
        {"liveness member is a proposal, before the signature's length",
         [] {
             auto m = signed_vote_msg();
             // A present signature of 10 bytes would fail on length, but the member is looked at
             // between the signature's presence and its length.
             m.message = msg::Proposal{};
             m.signature = msg::Signature{sb(10)};
             return drop(decode_vote(m));
         },
         "Invalid message type: not a vote"},
        {"liveness signature without member", [] {
             auto m = signed_vote_msg();
             // With a full-length signature left in place, an absent member gets the same text as
             // a wrong one, not a missing field error.
             m.message = std::monostate{};
             return drop(decode_vote(m));
         },
         "Invalid message type: not a vote"},
        {"liveness vote signature of 63 bytes",
         [] {
             auto m = signed_vote_msg();
             m.signature = msg::Signature{sb(63)};
             return drop(decode_vote(m));
         },
         "Invalid signature length"},
        {"liveness vote mapping",
         [] {
             auto m = signed_vote_msg();
             // The signature is good, so the error comes from mapping the vote itself and names
             // tessaril.Vote, not the outer message.
             std::get<msg::Vote>(m.message).validator_address.reset();
             return drop(decode_vote(m));
         },
         "Unable to decode Protobuf message `tessaril.Vote`: missing field `validator_address`"},
        {"malformed certificate bytes",
         [] { return drop(ProtobufCodec{}.decode<CommitCertificate>(SharedBytes(Bytes{0x1a, 0x05}))); },
         "Failed to decode Protobuf message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.run();
        // error() may be read only from a failed result, so this has to stop the test when a case
        // is accepted; the cases after it then do not run.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.text);
    }
}

TEST(CertificateCodec, LenientReads) {
    // Empty polka signature list, vote type 5 as prevote, no value id as nil.
    auto p = decode_polka_certificate(encode_polka_certificate(PolkaCertificate{Height(1), Round::some(0), vid(1), {}}));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->polka_signatures.empty());
    msg::RoundCertificate m;
    // A vote type is read more loosely than a certificate type: 5 passes here, while cert_type 2
    // is refused in the cases above.
    m.signatures.push_back({5, msg::Address{sb(20)}, msg::Signature{sb(64)}, std::nullopt});
    auto r = decode_round_certificate(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->round_signatures[0].vote_type, VoteType::Prevote);
    EXPECT_TRUE(r->round_signatures[0].value_id.is_nil());
}

}  // namespace

namespace {

TEST(ConsensusCodec, ChannelOrdersOfChecks) {
    const ProtobufCodec codec;
    // Both helpers go through encoded bytes, so the same SignedMessage meets the full decode path
    // of each channel. The consensus one takes it bare, the liveness one wrapped in a
    // LivenessMessage.
    auto consensus = [&](const msg::SignedMessage& m) {
        return codec.decode<SignedConsensusMsg>(SharedBytes(tessaril::proto::encode(m)));
    };
    auto liveness = [&](const msg::LivenessMessage& m) {
        return codec.decode<LivenessMsg>(SharedBytes(tessaril::proto::encode(m)));
    };
    // A proposal member with a 10-byte signature: the length on the
    // consensus channel, the member type on the liveness channel.
    msg::SignedMessage m;
    m.message = msg::Proposal{};
    m.signature = msg::Signature{sb(10)};
    EXPECT_EQ(consensus(m).error().message(), "Invalid signature length");
    EXPECT_EQ(liveness(msg::LivenessMessage{m}).error().message(), "Invalid message type: not a vote");
    // A signature without member.
    m.message = std::monostate{};
    m.signature = msg::Signature{sb(64)};
    EXPECT_EQ(consensus(m).error().message(),
              "Unable to decode Protobuf message `tessaril.SignedMessage`: missing field `message`");
    EXPECT_EQ(liveness(msg::LivenessMessage{m}).error().message(), "Invalid message type: not a vote");
    EXPECT_EQ(liveness(msg::LivenessMessage{}).error().message(),
              "Unable to decode Protobuf message `tessaril.LivenessMessage`: missing field `message`");
}

TEST(ConsensusCodec, RoundTripsAreTheIdentity) {
    const ProtobufCodec codec;
    const Vote v{VoteType::Precommit, Height(5), Round::some(1), NilOrVal<ValueId>::val(vid(3)), addr(1), std::nullopt};
    // The second round is 0, which must come back as a round and not as nil.
    const Proposal p{Height(5), Round::some(1), Value{vid(3), SharedBytes(Bytes(1000, '7'))}, Round::some(0), addr(2)};
    const std::vector<SignedConsensusMsg> msgs = {SignedConsensusMsg::vote({v, sig(1)}),
                                                  SignedConsensusMsg::proposal({p, sig(2)})};
    for (const auto& m : msgs) {
        const auto bytes = *codec.encode(m);
        const SharedBytes shared(bytes);
        auto back = codec.decode<SignedConsensusMsg>(shared);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, m);
        EXPECT_EQ(*codec.encode(*back), bytes);
        // Only a proposal carries a block. Its 1000 bytes must point into the input buffer, which
        // is why the input is kept in the named variable shared.
        if (const auto* sp = back->as_proposal()) {
            EXPECT_TRUE(sp->message.value.block.shares_storage_with(shared));
        }
    }
    RoundCertificate rc{Height(3), Round::some(4), ct::RoundCertificateType::Skip, {}};
    rc.round_signatures.push_back({VoteType::Prevote, NilOrVal<ValueId>::nil(), addr(1), sig(5)});
    const std::vector<LivenessMsg> live = {LivenessMsg{SignedVote{v, sig(1)}},
                                           LivenessMsg{PolkaCertificate{Height(3), Round::some(0), vid(4), {{addr(1), sig(2)}}}},
                                           LivenessMsg{rc}};
    for (const auto& m : live) {
        const auto bytes = *codec.encode(m);
        auto back = codec.decode<LivenessMsg>(SharedBytes(bytes));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, m);
        EXPECT_EQ(*codec.encode(*back), bytes);
    }
}

}  // namespace

namespace {

namespace es = qor_rarodadezuva_engine::streaming;

TEST(PartCodec, StreamMessages) {
    const ProtobufCodec codec;
    const es::StreamId id{SharedBytes(Bytes{1, 2, 3, 4, 5})};
    const StreamMessage fin{id, 3, es::StreamContent<ProposalPart>::fin()};
    const auto fin_bytes = *codec.encode(fin);
    EXPECT_EQ(hex(fin_bytes), "0a0501020304051003" "2001");
    auto back = codec.decode<StreamMessage>(SharedBytes(fin_bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, fin);
    // fin written false is an end marker all the same.
    auto f = codec.decode<StreamMessage>(SharedBytes(Bytes{0x10, 0x03, 0x20, 0x00}));
    ASSERT_TRUE(f);
    // The key 20 being present decides, not the 0 after it. The input also has no field 1, so an
    // absent stream id is not refused.
    EXPECT_TRUE(f->content.is_fin());

    const StreamMessage data{id, 1, es::StreamContent<ProposalPart>::data({ProposalData{SharedBytes(Bytes{'a'})}})};
    auto d = codec.decode<StreamMessage>(SharedBytes(*codec.encode(data)));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, data);

    struct Case {
        const char* name;
        Bytes bytes;
        const char* text;
    };
    // In the second case 1a 00 is a data part that is present but empty, so the error names
    // ProposalPart. In the third the part's single byte 0a is a key with nothing after it, so
    // reading fails before any field is checked.
    const Case cases[] = {
        {"no content", Bytes{0x10, 0x01}, "Unable to decode Protobuf message `tessaril.StreamMessage`: missing field `content`"},
        {"data without bytes", Bytes{0x1a, 0x00}, "Unable to decode Protobuf message `tessaril.ProposalPart`: missing field `part`"},
        {"data that is no message", Bytes{0x1a, 0x01, 0x0a}, "Failed to decode Protobuf message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = codec.decode<StreamMessage>(SharedBytes(c.bytes));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.text);
    }
}

TEST(PartCodec, ProposedValues) {
    const ProtobufCodec codec;
    ProposedValue v{Height(4), Round::some(1), Round::some(0), addr(3), Value{vid(2), SharedBytes(Bytes{'{', '}'})},
                    ct::Validity::Valid};
    auto bytes = *codec.encode(v);
    EXPECT_NE(hex(bytes).find("1800"), std::string::npos);  // valid round 0 written
    EXPECT_EQ(*codec.decode<ProposedValue>(SharedBytes(bytes)), v);
    // A nil valid round leaves its field out, where round 0 above was written as 18 00; that keeps
    // the two apart on the wire.
    v.valid_round = Round::nil();
    v.validity = ct::Validity::Invalid;
    bytes = *codec.encode(v);
    auto back = codec.decode<ProposedValue>(SharedBytes(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
    EXPECT_EQ(hex(bytes).substr(0, 8), "08041001");  // no field 3 next

    msg::ProposedValue none;
    EXPECT_EQ(decode_proposed_value(none).error().message(),
              "Unable to decode Protobuf message `tessaril.ProposedValue`: missing field `proposer`");
    // The address is already too short, but the absent value is reported: presence of both fields
    // comes before any length.
    none.proposer = msg::Address{sb(19)};
    EXPECT_EQ(decode_proposed_value(none).error().message(),
              "Unable to decode Protobuf message `tessaril.ProposedValue`: missing field `value`");
    // Now both fields are present and both are too short; the address is reported first, and the
    // value's length only once the address has 20 bytes.
    none.value = msg::Value{sb(2)};
    EXPECT_EQ(decode_proposed_value(none).error().message(), "Invalid address length: expected 20, got 19");
    none.proposer = msg::Address{sb(20)};
    EXPECT_EQ(decode_proposed_value(none).error().message(), "value shorter than its 32-byte id");
}

TEST(PartCodec, ValidatorProofs) {
    const ProtobufCodec codec;
    // The first field has 31 bytes and still comes back unchanged: it is not held to 32 bytes,
    // whereas the signature's length is checked below.
    const ValidatorProof p{Bytes(31, 7), Bytes{0, 1}, sig(9)};
    auto back = codec.decode<ValidatorProof>(SharedBytes(*codec.encode(p)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
    msg::ValidatorProof m{sb(32), sb(2), std::nullopt};
    EXPECT_EQ(decode_validator_proof(m).error().message(),
              "Unable to decode Protobuf message `tessaril.ValidatorProof`: missing field `signature`");
    m.signature = msg::Signature{sb(65)};
    EXPECT_EQ(decode_validator_proof(m).error().message(), "Invalid signature length");
}

TEST(PartCodec, ValueBytesShareTheInput) {
    const ProtobufCodec codec;
    const Value v{vid(5), SharedBytes(Bytes{'x', 'y'})};
    const auto bytes = *codec.encode(v);
    // 0x22 is 34: the 32-byte id and the 2 block bytes travel in one field.
    EXPECT_EQ(hex(bytes).substr(0, 4), "0a22");
    const SharedBytes shared(bytes);
    auto back = codec.decode<Value>(shared);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
    EXPECT_TRUE(back->block.shares_storage_with(shared));
}

}  // namespace

namespace {

// A message of empty two-byte entries: what it makes the decoder hold stays
// a small multiple of its size, and the first entry's error is reported.
TEST(CertificateCodec, EmptyEntriesStayCheap) {
    Bytes bytes;
    // Each entry is the key 22 and the length 0, two bytes, so the input is 200,000 bytes long.
    for (int i = 0; i < 100'000; ++i) {
        bytes.push_back(0x22);
        bytes.push_back(0x00);
    }
    const SharedBytes shared(bytes);
    auto m = read_message<msg::CommitCertificate>(shared);
    ASSERT_TRUE(m);
    // Entries read from bytes are kept in read_signatures as RawEntry, apart from the signatures
    // list that other tests fill by hand.
    EXPECT_EQ(m->read_signatures.size(), 100'000u);
    // 16 times 200,000 bytes is 3,200,000, or 32 bytes for each entry with the vector's spare
    // capacity included. Using capacity instead of size counts what is really held.
    EXPECT_LE(m->read_signatures.capacity() * sizeof(msg::RawEntry), 16 * bytes.size());
    // Puts a value id in front: 1a 22 announces 34 bytes, 0a 20 the 32 zero bytes inserted behind
    // them at offset 4. Without it the missing value_id would be reported and the entries never
    // reached.
    bytes.insert(bytes.begin(), {0x1a, 0x22, 0x0a, 0x20});
    bytes.insert(bytes.begin() + 4, 32, 0);
    auto r = ProtobufCodec{}.decode<CommitCertificate>(SharedBytes(bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unable to decode Protobuf message `tessaril.CommitCertificate`: missing field `validator_address`");
}

// Well-formedness of every entry comes before any content check.
TEST(CertificateCodec, MalformedEntryBeforeMissingValueId) {
    const Bytes bytes{0x22, 0x02, 0x0a, 0x05};  // an entry whose address runs past its end
    auto r = ProtobufCodec{}.decode<CommitCertificate>(SharedBytes(bytes));
    ASSERT_FALSE(r);
    // The value id is missing as well, but the broken entry wins because the bytes are read before
    // fields are checked.
    EXPECT_EQ(r.error().kind, tessaril::proto::Error::Kind::Decode);
    const Bytes round{0x18, 0x07, 0x22, 0x01, 0x0f};  // cert_type 7, then an entry with wire type 7
    auto rr = read_message<msg::RoundCertificate>(SharedBytes(round));
    ASSERT_FALSE(rr);
    EXPECT_EQ(rr.error().kind, tessaril::proto::Error::Kind::Decode);
}

}  // namespace

namespace {

// resize keeps the two leading bytes and adds 32 bytes of 3, which gives 34 bytes; the second
// byte, 0x20, is 32, the count of bytes behind it. from_bytes has to accept this, since the result
// is dereferenced.
qor_rarodadezuva_peer::PeerId a_peer() {
    Bytes b{0x12, 0x20};
    b.resize(34, 3);
    return *qor_rarodadezuva_peer::PeerId::from_bytes(b);
}

TEST(SyncCodec, StatusAndRequests) {
    const ProtobufCodec codec;
    const sync::Status st{a_peer(), Height(10), Height(2)};
    EXPECT_EQ(*codec.decode<sync::Status>(SharedBytes(*codec.encode(st))), st);
    auto bad = codec.decode<sync::Status>(SharedBytes(tessaril::proto::encode(msg::Status{msg::PeerId{sb(3)}, 1, 0})));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("bad peer id: ", 0), 0u);
    EXPECT_EQ(codec.decode<sync::Status>(SharedBytes(Bytes{0x10, 0x01})).error().message(),
              "Unable to decode Protobuf message `tessaril.Status`: missing field `peer_id`");

    // end_height 0 is still written.
    const sync::Request zero{sync::ValueRequest{{Height(0), Height(0)}}};
    // The inner message is just 10 00: start 0 leaves no bytes at all, while end 0 is written so
    // that it differs from a request without end.
    EXPECT_EQ(hex(*codec.encode(zero)), "0a021000");
    struct Case {
        const char* name;
        msg::ValueRequest m;
        std::string expect;
    };
    // A missing end takes the start's value, so a start of 10 alone gives 10..10, the same as an
    // explicit end of 10. An end of 9 is below start 10 and is refused.
    const Case cases[] = {
        {"end below start", {10, 9}, "Unable to decode Protobuf message `tessaril.SyncRequest`: invalid data in field `end_height`"},
        {"end equal to start", {10, 10}, "10..10"},
        {"no end", {10, std::nullopt}, "10..10"},
        {"a range", {3, 7}, "3..7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = codec.decode<sync::Request>(SharedBytes(tessaril::proto::encode(msg::SyncRequest{c.m})));
        const std::string got = r ? fmt::format("{}..{}", r->value_request.range.start, r->value_request.range.end)
                                  : r.error().message();
        EXPECT_EQ(got, c.expect);
    }
    EXPECT_EQ(codec.decode<sync::Request>(SharedBytes(Bytes{})).error().message(),
              "Unable to decode Protobuf message `tessaril.SyncRequest`: missing field `request`");
}

TEST(SyncCodec, Responses) {
    const ProtobufCodec codec;
    sync::ValueResponse r{Height(5), {}};
    for (int i = 0; i < 3; ++i) {
        const Value v{vid(static_cast<std::uint8_t>(i)), SharedBytes(Bytes(100, 'b'))};
        r.values.push_back({SharedBytes(*codec.encode(v)), commit(2)});
    }
    const sync::Response resp{r};
    const auto bytes = *codec.encode(resp);
    EXPECT_EQ(*codec.encoded_len(resp), bytes.size());
    const SharedBytes shared(bytes);
    auto back = codec.decode<sync::Response>(shared);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, resp);
    // Looks at the middle value, whose bytes lie inside nested messages, and still expects no
    // copy.
    EXPECT_TRUE(back->value_response.values[1].value_bytes.shares_storage_with(shared));

    // A response without values must still write its member, since zero bytes are read as a
    // missing response below.
    const sync::Response empty{sync::ValueResponse{Height(1), {}}};
    EXPECT_EQ(*codec.encoded_len(empty), codec.encode(empty)->size());
    EXPECT_TRUE(codec.decode<sync::Response>(SharedBytes(*codec.encode(empty)))->value_response.values.empty());
    EXPECT_EQ(codec.decode<sync::Response>(SharedBytes(Bytes{})).error().message(),
              "Unable to decode Protobuf message `tessaril.SyncResponse`: missing field `response`");

    auto m = msg::SyncResponse{encode_sync_response(r)};
    m.value_response->values[1].certificate.reset();
    auto broken = codec.decode<sync::Response>(SharedBytes(tessaril::proto::encode(m)));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "Unable to decode Protobuf message `tessaril.SyncedValue`: missing field `certificate`");
}

}  // namespace
