/*
 * Fixes the byte forms and text forms of the consensus types and the errors given for malformed
 * messages. The encoding tests compare votes, proposals and values with hex written out by hand,
 * then decode the bytes into a message, pass it through from_proto and expect an equal object.
 * Some also check that a block shares storage with the buffer it came from instead of being
 * copied. The refusal table damages messages and compares the exact error text, which also shows
 * which of two faults is found first. The remaining tests cover accepted edge cases, round trips
 * of proposal parts, and the debug and format strings.
 */
#include "tessaril/consensus_bft/types.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "tessaril/consensus_bft/codec/messages.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/proto/wire.hpp"

namespace {

using namespace tessaril_bft;
using tessaril::Bytes;
using tessaril::ByteView;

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
std::string hex(ByteView b) { return tessaril::hex::encode(b); }
std::string rep(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
// The refusal cases depend on the length n; the fill matters only where a test compares the
// content.
SharedBytes sb(std::size_t n, std::uint8_t fill = 0x11) { return SharedBytes(Bytes(n, fill)); }

TEST(VoteEncoding, MatchesTheWorkedBytes) {
    const Vote nil_prevote{VoteType::Prevote, Height(5), Round::some(0), NilOrVal<ValueId>::nil(), addr(0xAA), std::nullopt};
    const auto a = nil_prevote.to_sign_bytes();
    EXPECT_EQ(a.size(), 26u);
    // 10 05 is field 2, the height. 2a 16 opens field 5 with 22 bytes, which hold 0a 14 and the 20
    // address bytes. Prevote, round 0 and the nil value write nothing, so the size is 2 + 2 + 2 +
    // 20 = 26.
    EXPECT_EQ(hex(a), "10052a160a14" + rep("aa", 20));

    const Vote precommit{VoteType::Precommit, Height(5), Round::some(1), NilOrVal<ValueId>::val(vid(0xBB)), addr(0xAA),
                         std::nullopt};
    const auto b = precommit.to_sign_bytes();
    EXPECT_EQ(b.size(), 66u);
    // 08 01 is the type, 10 05 the height and 18 01 the round. 22 22 opens field 4 with 34 bytes:
    // 0a 20 and the 32 id bytes. The sum is 6 + 2 + 34 + 24 = 66.
    EXPECT_EQ(hex(b), "08011005180122220a20" + rep("bb", 32) + "2a160a14" + rep("aa", 20));

    // Height 0, round 0, nil: the address field alone.
    const Vote zero{VoteType::Prevote, Height(0), Round::some(0), NilOrVal<ValueId>::nil(), addr(0xAA), std::nullopt};
    // Zero-valued fields are left out of the bytes, so even the height disappears here.
    EXPECT_EQ(hex(zero.to_sign_bytes()), "2a160a14" + rep("aa", 20));
}

TEST(VoteEncoding, ExtensionIsNeverSigned) {
    Vote v{VoteType::Precommit, Height(9), Round::some(2), NilOrVal<ValueId>::val(vid(1)), addr(2), std::nullopt};
    const auto plain = v.to_sign_bytes();
    v.extension = SignedVoteExtension{Bytes{1, 2, 3}, {}};
    // Attaching an extension must leave the signed bytes unchanged, or a signature made before it
    // was attached would no longer match.
    EXPECT_EQ(v.to_sign_bytes(), plain);
    auto back = Vote::from_sign_bytes(plain);
    ASSERT_TRUE(back);
    // The extension is not in the signed bytes and cannot come back from them, so it is cleared
    // before the comparison.
    v.extension.reset();
    EXPECT_EQ(*back, v);
}

TEST(ProposalEncoding, PolRoundPresenceAndRoundTrip) {
    Proposal p{Height(3), Round::some(1), Value{vid(7), SharedBytes(Bytes{'{', '}'})}, Round::some(0), addr(4)};
    const auto with_pol = p.to_sign_bytes();
    // height, round, value (34 bytes), pol_round 0 written, address.
    EXPECT_EQ(hex(with_pol), "080310011a240a22" + rep("07", 32) + "7b7d" + "2000" + "2a160a14" + rep("04", 20));
    p.pol_round = Round::nil();
    const auto without = p.to_sign_bytes();
    // A nil pol_round is left out entirely, while round 0 is written as tag and value. Those two
    // bytes are what keeps the two cases apart.
    EXPECT_EQ(with_pol.size() - without.size(), 2u);

    // Decoding from a SharedBytes lets the block refer to the received buffer, which the storage
    // check at the end relies on.
    const SharedBytes received(without);
    auto m = tessaril::proto::decode<msg::Proposal>(received);
    ASSERT_TRUE(m);
    auto back = Proposal::from_proto(*m);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
    EXPECT_TRUE(back->value.block.shares_storage_with(received));
}

TEST(ValueEncoding, IdAndBlockWrittenApartAsOneField) {
    const SharedBytes block(Bytes(300, 'x'));
    const Value v{vid(5), block};
    const auto m = v.to_proto();
    // The message holds the id and the block as two pieces, so a large block needs no joined copy
    // before it is written.
    EXPECT_TRUE(m.value_tail.shares_storage_with(block)) << "the block is not copied before writing";
    const Bytes bytes = tessaril::proto::encode(m);
    // The length must count both pieces, although they are written as a single field.
    EXPECT_EQ(tessaril::proto::encoded_len(m), bytes.size());
    // One field 1 of 332 bytes: the id, then the block.
    EXPECT_EQ(hex(Bytes(bytes.begin(), bytes.begin() + 3)), "0acc02");
    EXPECT_EQ(hex(Bytes(bytes.begin() + 3, bytes.begin() + 35)), rep("05", 32));
    EXPECT_EQ(Bytes(bytes.begin() + 35, bytes.end()), Bytes(300, 'x'));

    const SharedBytes received(bytes);
    auto read = tessaril::proto::decode<msg::Value>(received);
    ASSERT_TRUE(read);
    // After reading, the whole field sits in the first piece. The equality that follows therefore
    // cannot compare piece by piece.
    EXPECT_TRUE(read->value_tail.empty());
    EXPECT_EQ(*read, m) << "the read and the written form compare by the bytes they write";
    auto back = Value::from_proto(*read);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
    // A message that was never written out is accepted as well, and its block still shares the
    // original storage.
    auto direct = Value::from_proto(m);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, v);
    EXPECT_TRUE(direct->block.shares_storage_with(block));

    // Pieces split elsewhere than after the id still read as the joined bytes.
    Bytes head(bytes.begin() + 3, bytes.begin() + 13);
    Bytes tail(bytes.begin() + 13, bytes.end());
    const msg::Value odd{SharedBytes(head), SharedBytes(tail)};
    EXPECT_EQ(odd, m);
    auto odd_back = Value::from_proto(odd);
    ASSERT_TRUE(odd_back);
    EXPECT_EQ(*odd_back, v);
    // 10 + 21 = 31 bytes, one short of an id: the joined length decides, not the length of either
    // piece.
    const msg::Value short_split{SharedBytes(Bytes(10, 1)), SharedBytes(Bytes(21, 2))};
    auto refused = Value::from_proto(short_split);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "value shorter than its 32-byte id");
}

// One row of the refusal table: a label for the failure trace, a call that must fail, and the
// exact error text expected.
struct Refusal {
    const char* name;
    std::function<ProtoResult<int>()> run;
    const char* text;
};

// Discards the decoded value and keeps the error, so that rows for different types fit the one
// std::function signature. A success becomes 0, which the table loop reports as a failure.
template <class T>
ProtoResult<int> drop(ProtoResult<T> r) {
    if (!r) return r.error();
    return 0;
}

// A message that converts without error. Each call builds a new one, so a case can damage its copy
// without touching the others.
msg::Vote good_vote() {
    return Vote{VoteType::Prevote, Height(1), Round::some(0), NilOrVal<ValueId>::val(vid(1)), addr(2), std::nullopt}.to_proto();
}
// Valid like the vote above; its value is a 32-byte id followed by a three-byte block.
msg::Proposal good_proposal() {
    return Proposal{Height(1), Round::some(0), Value{vid(1), sb(3)}, Round::nil(), addr(2)}.to_proto();
}

TEST(ContextMapping, RefusalsInCheckOrder) {
    const std::vector<Refusal> cases = {
        {"value id without bytes", [] { return drop(ValueId::from_proto(msg::ValueId{})); },
         "Unable to decode Protobuf message `tessaril.ValueId`: missing field `value`"},
        {"value id of 33 bytes", [] { return drop(ValueId::from_proto(msg::ValueId{sb(33)})); },
         "Invalid value id length 33, expected 32"},
        {"value without bytes", [] { return drop(Value::from_proto(msg::Value{})); },
         "Unable to decode Protobuf message `tessaril.Value`: missing field `value`"},
        {"value of 31 bytes", [] { return drop(Value::from_proto(msg::Value{sb(31)})); }, "value shorter than its 32-byte id"},
        {"vote value id checked before the address",
         [] {
             auto m = good_vote();
             m.value = msg::ValueId{sb(31)};
             // The address is removed as well, so the message has two faults and the error text
             // shows which check runs first.
             m.validator_address.reset();
             return drop(Vote::from_proto(m));
         },
         "Invalid value id length 31, expected 32"},
        {"vote without address",
         [] {
             auto m = good_vote();
             m.validator_address.reset();
             return drop(Vote::from_proto(m));
         },
         "Unable to decode Protobuf message `tessaril.Vote`: missing field `validator_address`"},
        {"vote with a present empty address",
         [] {
             auto m = good_vote();
             // A present but empty address passes the presence check and fails on length, so the
             // text names 0 bytes and not a missing field.
             m.validator_address = msg::Address{};
             return drop(Vote::from_proto(m));
         },
         "Invalid address length: expected 20, got 0"},
        {"proposal without value",
         [] {
             auto m = good_proposal();
             m.value.reset();
             // Value and address are both missing; the error must name the value.
             m.validator_address.reset();
             return drop(Proposal::from_proto(m));
         },
         "Unable to decode Protobuf message `tessaril.Proposal`: missing field `value`"},
        {"proposal value checked before the address",
         [] {
             auto m = good_proposal();
             // Five bytes cannot hold the id. With the address gone too, the value's error must
             // still come first.
             m.value = msg::Value{sb(5)};
             m.validator_address.reset();
             return drop(Proposal::from_proto(m));
         },
         "value shorter than its 32-byte id"},
        {"proposal without address",
         [] {
             auto m = good_proposal();
             m.validator_address.reset();
             return drop(Proposal::from_proto(m));
         },
         "Unable to decode Protobuf message `tessaril.Proposal`: missing field `validator_address`"},
        {"proposal address of 19 bytes",
         [] {
             auto m = good_proposal();
             m.validator_address = msg::Address{sb(19)};
             return drop(Proposal::from_proto(m));
         },
         "Invalid address length: expected 20, got 19"},
        {"part without member", [] { return drop(ProposalPart::from_proto(msg::ProposalPart{})); },
         "Unable to decode Protobuf message `tessaril.ProposalPart`: missing field `part`"},
        {"init without proposer",
         [] { return drop(ProposalPart::from_proto(msg::ProposalPart{msg::ProposalInit{}})); },
         "Unable to decode Protobuf message `tessaril.ProposalPart`: missing field `proposer`"},
        {"init proposer of 21 bytes",
         [] { return drop(ProposalPart::from_proto(msg::ProposalPart{msg::ProposalInit{1, 0, msg::Address{sb(21)}, {}}})); },
         "Invalid address length: expected 20, got 21"},
        {"fin without signature", [] { return drop(ProposalPart::from_proto(msg::ProposalPart{msg::ProposalFin{}})); },
         "Unable to decode Protobuf message `tessaril.ProposalPart`: missing field `signature`"},
        {"fin signature of 63 bytes",
         [] { return drop(ProposalPart::from_proto(msg::ProposalPart{msg::ProposalFin{msg::Signature{sb(63)}}})); },
         "Invalid signature length"},
        {"vote bytes that are not a message", [] { return drop(Vote::from_sign_bytes(Bytes{0x0a, 0x05, 0x01})); },
         "Failed to decode Protobuf message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.run();
        // This must stop the test, because error() is read next and a row that decoded has none.
        // Rows after a failing one are then not run.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.text);
    }
}

TEST(ContextMapping, VoteTypeOtherThanOneIsPrevote) {
    auto m = good_vote();
    // Unknown numbers, negative ones included, are read as Prevote and not refused, so a wrong
    // type never shows up as an error here.
    for (std::int32_t t : {0, 2, 7, -1}) {
        m.vote_type = t;
        auto v = Vote::from_proto(m);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->typ, VoteType::Prevote) << t;
    }
    m.vote_type = 1;
    EXPECT_EQ(Vote::from_proto(m)->typ, VoteType::Precommit);
}

// The lower bound of a value: 32 bytes are the id alone and are accepted, while 31 are refused in
// the table above.
TEST(ContextMapping, ValueOfExactly32BytesHasEmptyBlock) {
    auto v = Value::from_proto(msg::Value{sb(32, 9)});
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->block.empty());
    EXPECT_EQ(v->value_id, vid(9));
}

TEST(ContextMapping, PartsRoundTripThroughBytes) {
    ed::Signature sig;
    // Every byte differs, so a shifted or reordered signature would not compare equal.
    for (std::size_t i = 0; i < 64; ++i) sig.bytes[i] = static_cast<std::uint8_t>(i);
    // The two Inits differ only in nil against round 0, and the empty ProposalData must come back
    // as a data part; both depend on presence surviving the bytes.
    const std::vector<ProposalPart> parts = {
        {ProposalInit{Height(7), Round::some(2), Round::nil(), addr(3)}},
        {ProposalInit{Height(7), Round::some(2), Round::some(0), addr(3)}},
        {ProposalData{SharedBytes(Bytes{'a', 'b'})}},
        {ProposalData{}},
        {ProposalFin{sig}},
    };
    for (const auto& p : parts) {
        SCOPED_TRACE(debug_string(p));
        const auto bytes = tessaril::proto::encode(p.to_proto());
        auto m = tessaril::proto::decode<msg::ProposalPart>(ByteView(bytes));
        ASSERT_TRUE(m);
        auto back = ProposalPart::from_proto(*m);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, p);
        // Writing the decoded part again must give identical bytes, which is stricter than the
        // equality above.
        EXPECT_EQ(tessaril::proto::encode(back->to_proto()), bytes);
    }
    // Init has no field 3: height 7, round 2, proposer at field 4.
    EXPECT_EQ(hex(tessaril::proto::encode(parts[0].to_proto())), "0a1c0807100222160a14" + rep("03", 20));
}

TEST(TextForms, AddressValueIdHeight) {
    EXPECT_EQ(fmt::format("{}", addr(0xAB)), rep("AB", 20));
    EXPECT_EQ(debug_string(addr(0xAB)), "Address(" + rep("AB", 20) + ")");
    ValueId v = vid(0xFF);
    for (std::uint8_t i = 0; i < 6; ++i) v.bytes[i] = static_cast<std::uint8_t>(i + 1);
    // Formatting shows only the first six bytes, so none of the remaining 0xFF bytes appear.
    EXPECT_EQ(fmt::format("{}", v), "010203040506");
    ValueId small;
    small.bytes[0] = 1;
    small.bytes[31] = 200;
    // The debug form lists all 32 bytes in decimal: the 1, thirty zeros, then 200.
    EXPECT_EQ(debug_string(small), "ValueId([1, " + rep("0, ", 30) + "200])");
    // Width, alignment and fill apply to the height as they would to a plain number.
    EXPECT_EQ(fmt::format("{:>6}", Height(42)), "    42");
    EXPECT_EQ(fmt::format("{:*<4}", Height(7)), "7***");
    EXPECT_EQ(debug_string(Height(5)), "Height(5)");
    // In the block text the quote and the control byte are escaped, while the braces stay as they
    // are.
    EXPECT_EQ(debug_string(Value{small, SharedBytes(Bytes{'{', '"', 0x01, '}'})}),
              "Value { id: " + debug_string(small) + ", block: b\"{\\\"\\x01}\" }");
}

TEST(TextForms, VoteDebugListsFieldsInOrder) {
    const Vote v{VoteType::Precommit, Height(5), Round::some(1), NilOrVal<ValueId>::nil(), addr(1), std::nullopt};
    // The present round prints as Some(1), the nil value as Nil and the absent extension as None,
    // so the three kinds of field read differently.
    EXPECT_EQ(debug_string(v), "Vote { typ: Precommit, height: Height(5), round: Some(1), value: Nil, validator_address: Address(" +
                                   rep("01", 20) + "), extension: None }");
}

}  // namespace
