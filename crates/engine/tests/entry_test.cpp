/*
 * Pins the byte format of log entries from both sides: sample entries go through the encoder and
 * are compared with fixed bytes, and hand-written bytes go through the decoder. An entry is a tag
 * byte followed either by a step byte and a signed 64-bit big-endian round, for timeouts, or by a
 * 64-bit big-endian length and an encoded body, for messages. The decoder accepts somewhat more
 * than the encoder produces, and its refusals are checked by kind and exact text. Random round
 * trips and a death test for the one timeout that must not be written complete the picture.
 */
#include "tessaril/engine/wal/entry.hpp"

#include <gtest/gtest.h>

#include "samples.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/testing/seed.hpp"

namespace {

using namespace engine_test;
namespace we = qor_rarodadezuva_engine::wal::entry;
using Kind = qor_rarodadezuva_wal::IoError::Kind;

// Dereferences the decode result unchecked, so it is meant for well-formed hex literals only.
Bytes hex(std::string_view s) { return *tessaril::hex::decode(s); }
std::string hex(const Bytes& b) { return tessaril::hex::encode(b); }

// A failed encoding is recorded as a non-fatal failure and yields empty bytes, so the caller's
// later comparisons still run.
Bytes encode(const Entry& e) {
    auto r = we::encode_entry<Ctx>(e, Codec{});
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Bytes{};
}
auto decode(const Bytes& b) { return we::decode_entry<Ctx>(SharedBytes(b), Codec{}); }

// For prevote at round 3: tag 02, step 02, then 3 in eight bytes. A nil round is stored as -1,
// hence eight ff bytes.
TEST(WalEntryCodec, TimeoutsAreTenRawBytes) {
    struct Case {
        ct::Timeout timeout;
        const char* bytes;
    } cases[] = {
        {ct::Timeout::prevote(Round::some(3)), "02020000000000000003"},
        {ct::Timeout::propose(Round::nil()), "0201ffffffffffffffff"},
        {ct::Timeout::precommit(Round::some(0)), "02030000000000000000"},
        {ct::Timeout::rebroadcast(Round::some(9)), "02070000000000000009"},
        {ct::Timeout::prevote(Round::some(4294967295u)), "020200000000ffffffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Entry e{c.timeout};
        // Checking each direction against the literal catches a format change made to encoder and
        // decoder together, which a round trip would miss.
        EXPECT_EQ(hex(encode(e)), c.bytes);
        auto back = decode(hex(c.bytes));
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, e);
    }
}

// These inputs do not re-encode to themselves: ...fb is -5, which decodes to nil, and nil is
// written as -1.
TEST(WalEntryCodec, DecodingAcceptsWhatTheWriterNeverWrites) {
    struct Case {
        const char* bytes;
        ct::Timeout timeout;
    } cases[] = {
        {"0201fffffffffffffffb", ct::Timeout::propose(Round::nil())},     // any negative round is nil
        {"02018000000000000000", ct::Timeout::propose(Round::nil())},     // the most negative
        {"02020000000000000003aabbcc", ct::Timeout::prevote(Round::some(3))},  // trailing bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto back = decode(hex(c.bytes));
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, Entry{c.timeout});
    }
    // A message entry with bytes after its body reads as without them.
    auto bytes = encode(vote_entry(3, 1, 9));
    // The length prefix still gives the original body size, so the three extra bytes lie outside
    // what the body decoder is given.
    bytes.insert(bytes.end(), {1, 2, 3});
    auto back = decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, vote_entry(3, 1, 9));
}

// The cases also fix the order of checks: "0204" has no round bytes yet reports its step, while
// "0201", a valid step, reports the missing round.
TEST(WalEntryCodec, RefusalsFailTheirEntryOnly) {
    const auto vote = encode(vote_entry(3, 1, 9));
    // Skips the header: one tag byte and eight length bytes, at two hex digits each, make 18
    // characters.
    const std::string vote_body = hex(vote).substr(18);
    struct Case {
        std::string bytes;
        Kind kind;
        std::string text;
    } cases[] = {
        {"", Kind::UnexpectedEof, "failed to fill whole buffer"},
        {"00", Kind::InvalidData, "invalid tag"},
        {"03", Kind::InvalidData, "invalid tag"},
        {"10", Kind::InvalidData, "invalid tag"},
        {"ff0000000000000000", Kind::InvalidData, "invalid tag"},
        {"01", Kind::UnexpectedEof, "failed to fill whole buffer"},
        {"0100000000000000", Kind::UnexpectedEof, "failed to fill whole buffer"},
        {"01000000000000000300", Kind::UnexpectedEof, "failed to fill whole buffer"},
        // A length claiming up to 2^64 - 1 bytes: refused before any buffer is made.
        {"01ffffffffffffffff" + vote_body, Kind::UnexpectedEof, "failed to fill whole buffer"},
        {"04ffffffffffffff00", Kind::UnexpectedEof, "failed to fill whole buffer"},
        {"08", Kind::UnexpectedEof, "failed to fill whole buffer"},
        {"02", Kind::UnexpectedEof, "failed to fill whole buffer"},
        {"0201", Kind::UnexpectedEof, "failed to fill whole buffer"},
        {"0201000000000000", Kind::UnexpectedEof, "failed to fill whole buffer"},
        {"0200", Kind::InvalidData, "invalid timeout step"},
        {"0204", Kind::InvalidData, "commit timeouts are no longer supported, ignoring"},
        {"0205", Kind::InvalidData, "prevote/precommit time limit timeouts are no longer supported, ignoring"},
        {"0206", Kind::InvalidData, "prevote/precommit time limit timeouts are no longer supported, ignoring"},
        {"0208", Kind::InvalidData, "FinalizeHeight timeouts are not persisted to WAL, ignoring"},
        {"0209", Kind::InvalidData, "invalid timeout step"},
        {"02ff0000000000000001", Kind::InvalidData, "invalid timeout step"},
        // A round no Round can hold.
        {"02020000000100000000", Kind::InvalidData, "round 4294967296 out of range"},
        {"02027fffffffffffffff", Kind::InvalidData, "round 9223372036854775807 out of range"},
        {"010000000000000002ffff", Kind::InvalidData, "failed to decode consensus msg: Failed to decode Protobuf message"},
        {"040000000000000000", Kind::InvalidData,
         "failed to decode proposed value: Unable to decode Protobuf message `tessaril.ProposedValue`: missing field "
         "`proposer`"},
        {"080000000000000002ffff", Kind::InvalidData,
         "failed to decode polka certificate: Failed to decode Protobuf message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto r = decode(hex(c.bytes));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.text);
    }
}

TEST(WalEntryCodec, MessagesAreTagLengthBody) {
    const Codec codec;
    const auto vote = vote_entry(5, 2, 1);
    // Encoded separately from the entry, so the test can tell framing bytes from body bytes.
    const auto body = *codec.encode(std::get<0>(vote.entry));
    const auto bytes = encode(vote);
    // Must be fatal, because the lines below index and slice the first nine bytes.
    ASSERT_EQ(bytes.size(), 9 + body.size());
    EXPECT_EQ(bytes[0], 0x01);
    // Sixteen zero-padded hex digits are the big-endian length; a 200-byte body would give
    // 00000000000000c8.
    EXPECT_EQ(hex(Bytes(bytes.begin() + 1, bytes.begin() + 9)), fmt::format("{:016x}", body.size()));
    EXPECT_EQ(Bytes(bytes.begin() + 9, bytes.end()), body);
    EXPECT_EQ(encode(value_entry(1, 0))[0], 0x04);
    EXPECT_EQ(encode(polka_entry(1, 0))[0], 0x08);
}

// Only consensus messages carry their inner kind in the label.
TEST(WalEntryCodec, TypeLabels) {
    EXPECT_EQ(we::type_label(vote_entry(1, 0, 1)), "Consensus(Vote)");
    EXPECT_EQ(we::type_label(proposal_entry(1, 0)), "Consensus(Proposal)");
    EXPECT_EQ(we::type_label(timeout_entry(ct::Timeout::propose(Round::some(0)))), "Timeout");
    EXPECT_EQ(we::type_label(value_entry(1, 0)), "LocallyProposedValue");
    EXPECT_EQ(we::type_label(polka_entry(1, 0)), "PolkaCertificate");
}

TEST(WalEntryCodec, RandomEntriesRoundTrip) {
    std::mt19937_64 rng(tessaril::testing::test_seed("RandomEntriesRoundTrip"));
    for (int i = 0; i < 2000; ++i) {
        const auto e = random_entry(rng, rng() % 1000);
        const auto bytes = encode(e);
        auto back = decode(bytes);
        ASSERT_TRUE(back) << back.error().text << " " << debug_string(e);
        ASSERT_EQ(*back, e) << debug_string(e);
    }
}

// The encoder ends the process here instead of returning an error, whereas the decoder refuses the
// matching step, 08, with an ordinary error. The statement runs in a child process, whose stderr
// must match the text.
TEST(WalEntryCodecDeathTest, FinalizeHeightIsNeverWritten) {
    const Entry e{ct::Timeout{ct::TimeoutKind::finalize_height(ct::Duration::from_secs(1)), Round::some(0)}};
    EXPECT_DEATH((void)we::encode_entry<Ctx>(e, Codec{}), "FinalizeHeight timeout should not be written to WAL");
}

}  // namespace
