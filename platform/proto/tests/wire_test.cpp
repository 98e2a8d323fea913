/*
 * Pins the protobuf wire format of the test messages from both sides: encode against hand-worked
 * hex, decode against accepted and refused byte strings. Small builders at the top supply values
 * whose hex is known in advance, and table tests run named rows through one loop. Later tests feed
 * cut, altered and random bytes to the decoders. The last group compares results with the protoc
 * tool through files in a scratch directory, and is skipped where protoc cannot be run. The tests
 * keep no state between them, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "tessaril/hex.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/testing/seed.hpp"
#include "test_messages.hpp"

namespace tessaril::proto {
namespace {

using namespace test;

Bytes from_hex(std::string_view h) { return hex::decode(h).value(); }
SharedBytes shared(std::string_view text) { return SharedBytes::copy_of(as_bytes(text)); }
// The parentheses matter: Bytes(n, b) means n copies of b, while braces would ask for a list of
// two elements.
SharedBytes filled(std::size_t n, std::uint8_t b) { return SharedBytes(Bytes(n, b)); }

// Has to stay in step with the 20 bytes of 0xaa that vote() puts in the address, as V32 does with
// its 32 bytes of 0xbb.
const std::string A20 = std::string(40, 'a');  // hex of 20 bytes 0xaa
const std::string V32 = std::string(64, 'b');  // hex of 32 bytes 0xbb

// The address is set in every vote built here, so an encoding always ends in 2a16 0a14 and the
// twenty address bytes; the value part appears only on request.
Vote vote(std::int32_t type, std::uint64_t height, std::uint32_t round, bool with_value) {
    Vote v;
    v.vote_type = type;
    v.height = height;
    v.round = round;
    if (with_value) v.value = ValueId{filled(32, 0xbb)};
    v.validator_address = Address{filled(20, 0xaa)};
    return v;
}

// Checks the length computed in advance as well as the bytes, so a change to the writer that is
// not matched in encoded_len fails here.
template <class M>
void expect_encoding(const M& m, const std::string& want_hex) {
    const Bytes bytes = encode(m);
    EXPECT_EQ(hex::encode(bytes), want_hex);
    EXPECT_EQ(encoded_len(m), bytes.size());
}

TEST(ProtoWriter, WorkedVoteEncodings) {
    // A key is field number * 8 + wire type. 10 is field 2 as a varint, holding 5; 2a is field 5
    // with a length, 0x16 = 22 bytes, made of the inner key 0a, the length 0x14 and 20 address
    // bytes. Type 0 and round 0 equal their defaults and leave no bytes.
    expect_encoding(vote(0, 5, 0, false), "1005" "2a16" "0a14" + A20);
    // Fields come out in number order 1 to 5. The value in field 4 has length 0x22 = 34: two bytes
    // of inner key and length, then 32 bytes.
    expect_encoding(vote(1, 5, 1, true), "0801" "1005" "1801" "2222" "0a20" + V32 + "2a16" "0a14" + A20);
}

// Separates plain fields, which vanish at their default, from fields that track presence, which
// are written once set, whatever they hold. The expected strings are split at field boundaries for
// reading; the compiler joins the pieces.
TEST(ProtoWriter, PresenceRules) {
    struct Case { std::string name; Bytes got; std::string want; };
    Proposal pol0;
    pol0.height = 1;
    pol0.pol_round = 0;
    Proposal no_pol;
    no_pol.height = 1;
    Vote empty_address;
    empty_address.validator_address = Address{};
    Vote negative;
    // The int32 is widened to 64 bits before it becomes a varint. Sixty-four one bits at seven per
    // byte need ten bytes: nine times ff, then 01 for the last bit.
    negative.vote_type = -1;
    ValueId empty_id{SharedBytes{}};
    StreamMessage empty_data;
    empty_data.content = SharedBytes{};
    StreamMessage fin;
    fin.sequence = 3;
    fin.content = true;
    PolkaCertificate two;
    // The first entry stays empty and must still appear, as 2200, or the list would shrink on
    // reading. The second is 2205: five bytes, namely 1203 for the signature and 0a0107 inside it.
    two.signatures.resize(2);
    two.signatures[1].signature = Signature{filled(1, 0x07)};
    const Case CASES[] = {
        {"optional field set to 0 is written", encode(pol0), "0801" "2000"},
        {"unset optional field is left out", encode(no_pol), "0801"},
        {"present sub-message with default fields is tag and zero length", encode(empty_address), "2a00"},
        {"negative int32 is sign-extended to ten bytes", encode(negative), "08ffffffffffffffffff01"},
        {"optional bytes set to empty is written", encode(empty_id), "0a00"},
        {"oneof bytes member is written even empty", encode(empty_data), "1a00"},
        {"oneof bool member", encode(fin), "1003" "2001"},
        {"repeated messages in list order, empty ones too", encode(two), "2200" "2205" "1203" "0a0107"},
        {"default message is empty", encode(Vote{}), ""},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex::encode(c.got), c.want);
    }
}

TEST(ProtoWriter, SharesBytesInsteadOfCopying) {
    const SharedBytes block = filled(1000, 0x42);
    StreamMessage a, b;
    a.content = block;
    b.content = block;
    // Assigning the block to a message must share its storage, so one large payload can sit in
    // several messages without being duplicated.
    EXPECT_TRUE(std::get<SharedBytes>(a.content).shares_storage_with(block));
    EXPECT_EQ(encode(a), encode(b));
    // One byte of key, two of length, then the payload. The length 1000 is above 127, so its
    // varint takes two bytes, e8 07.
    EXPECT_EQ(encoded_len(a), 1u + 2u + 1000u);
}

TEST(ProtoReader, ReadsBackWhatItWrites) {
    SignedMessage sm;
    sm.message = vote(1, 9, 2, true);
    sm.signature = Signature{filled(64, 0x11)};
    auto back = decode<SignedMessage>(encode(sm));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sm);

    Proposal p;
    p.height = 7;
    // Zero and the empty value below are the cases a reader could confuse with unset, so presence
    // is also asserted directly after the comparison.
    p.pol_round = 0;
    p.value = ValueId{SharedBytes{}};
    auto pb = decode<Proposal>(encode(p));
    ASSERT_TRUE(pb);
    EXPECT_EQ(*pb, p);
    ASSERT_TRUE(pb->pol_round.has_value());
    ASSERT_TRUE(pb->value && pb->value->value.has_value());  // present though empty
}

TEST(ProtoReader, StandardProto3Rules) {
    // Each row decodes to the Vote written as `want`.
    struct Case { std::string name; std::string hex; Vote want; };
    // Expected by the unknown-field rows too. Their skipped field comes before 1007, so height is
    // 7 only if the reader resumed at exactly the right byte.
    Vote h7;
    h7.height = 7;
    Vote r7;
    r7.round = 7;
    Vote neg;
    neg.vote_type = -1;
    // The value arrives first as an empty message (2200) and then with one byte (2203 0a0102); the
    // second occurrence fills in the first.
    Vote merged;
    merged.validator_address = Address{filled(1, 0x01)};
    merged.value = ValueId{filled(1, 0x02)};
    Vote addr_last;
    addr_last.validator_address = Address{filled(1, 0x02)};
    // Field numbers 6 and up are unknown to Vote. In the group row 33 opens field 6, 43 opens
    // field 8 inside it, and 44 and 34 close them in reverse. In the uint32 row, 87 80 80 80 10 is
    // 7 + 16 * 2^28 = 2^32 + 7, which leaves 7 after the cut to 32 bits.
    const Case CASES[] = {
        {"last scalar wins", "1005" "1007", h7},
        {"fields out of order", "1807", r7},
        {"unknown varint field", "3001" "1007", h7},
        {"unknown fixed64 field", "31" "0102030405060708" "1007", h7},
        {"unknown fixed32 field", "35" "01020304" "1007", h7},
        {"unknown length-delimited field", "3a03" "010203" "1007", h7},
        {"unknown group with nested fields and groups", "33" "0801" "43" "1202aabb" "44" "34" "1007", h7},
        {"uint32 keeps the low 32 bits", "18" "8780808010", r7},
        {"ten-byte varint of a negative enum", "08ffffffffffffffffff01", neg},
        {"non-minimal varint is legal", "10" "8780808000", h7},
        {"sub-message that occurs twice is merged", "2a03" "0a0101" "2200" "2203" "0a0102", merged},
        {"bytes inside a repeated sub-message: last wins", "2a03" "0a0101" "2a03" "0a0102", addr_last},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        auto r = decode<Vote>(from_hex(c.hex));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.want);
    }
}

TEST(ProtoReader, OneofAndRepeatedRules) {
    // proposal {height 1}, then vote {height 2}, then vote {round 3}:
    // the vote replaces the proposal, and the second vote merges into it.
    auto r = decode<SignedMessage>(from_hex("0a020801" "12021002" "12021803"));
    ASSERT_TRUE(r);
    const Vote* v = std::get_if<Vote>(&r->message);
    ASSERT_NE(v, nullptr);
    // Height 2 comes from the first vote and must survive the second, which carries no height; the
    // proposal's 1 must not leak through.
    EXPECT_EQ(v->height, 2u);
    EXPECT_EQ(v->round, 3u);

    // Data 01, then the bool member, then empty data. Unlike messages, bytes are replaced and not
    // merged, so the result is empty.
    auto s = decode<StreamMessage>(from_hex("1a0101" "2001" "1a00"));
    ASSERT_TRUE(s);
    ASSERT_TRUE(std::holds_alternative<SharedBytes>(s->content));  // the last member wins
    EXPECT_TRUE(std::get<SharedBytes>(s->content).empty());

    // Field 1 stands between the two entries: elements of a repeated message need not be adjacent,
    // and they keep their arrival order.
    auto c = decode<PolkaCertificate>(from_hex("2205" "12030a0101" "0801" "2205" "12030a0102"));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->signatures.size(), 2u);
    EXPECT_EQ(c->signatures[0].signature->bytes, filled(1, 1));
    EXPECT_EQ(c->signatures[1].signature->bytes, filled(1, 2));
}

TEST(ProtoReader, BytesFieldsShareTheInput) {
    StreamMessage m;
    m.stream_id = shared("stream-id-12");
    m.content = filled(300, 0x5c);
    // Held as SharedBytes so that decoded fields can point into this buffer and keep it alive.
    const SharedBytes wire(encode(m));
    auto r = decode<StreamMessage>(wire);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, m);
    EXPECT_TRUE(std::get<SharedBytes>(r->content).shares_storage_with(wire));
    EXPECT_TRUE(r->stream_id.shares_storage_with(wire));

    // A plain view has no ownership to share, so this form of decode must copy the bytes it keeps.
    auto copied = decode<StreamMessage>(wire.view());
    ASSERT_TRUE(copied);
    EXPECT_FALSE(std::get<SharedBytes>(copied->content).shares_storage_with(wire));
}

// Returns the hex of a message holding the given number of nested field 1 messages: 0 gives an
// empty string, 1 gives 0a00, 2 gives 0a020a00.
std::string nest_hex(int levels) {
    // Built from the inside out: each level wraps the previous bytes.
    Bytes inner;
    for (int i = 0; i < levels; ++i) {
        Bytes outer = {0x0a};
        std::uint64_t n = inner.size();
        // Writes the length as a varint, low seven bits first, with the top bit set while more
        // follow. A length of 128 becomes 80 01. Sixty-four levels already make 128 bytes, so the
        // depth-limit test needs this loop.
        while (n >= 0x80) {
            outer.push_back(static_cast<std::uint8_t>(n | 0x80));
            n >>= 7;
        }
        outer.push_back(static_cast<std::uint8_t>(n));
        outer.insert(outer.end(), inner.begin(), inner.end());
        inner = std::move(outer);
    }
    return hex::encode(inner);
}

TEST(ProtoReader, RefusalsAndTheirTexts) {
    using K = DecodeError::Kind;
    struct Case { std::string name; std::string hex; K kind; std::string text; };
    // The text shows where reading stopped. Errors in a key or an unknown field name only the
    // message, errors in a known field add its name, and errors in a sub-message name the inner
    // type, as in Address.value. For the varint above 64 bits, the tenth byte has room for bit 63
    // alone, so 02 there is too large.
    const Case CASES[] = {
        {"field number 0", "0001", K::ZeroFieldNumber, "tessaril.test.Vote: invalid field number 0"},
        {"wire type 6", "0e", K::InvalidWireType, "tessaril.test.Vote: invalid wire type 6"},
        {"wire type 7", "0f", K::InvalidWireType, "tessaril.test.Vote: invalid wire type 7"},
        {"known varint field sent length-delimited", "1200", K::WrongWireType,
         "tessaril.test.Vote.height: wire type 2 where 0 was expected"},
        {"known message field sent as varint", "2801", K::WrongWireType,
         "tessaril.test.Vote.validator_address: wire type 0 where 2 was expected"},
        {"known field sent as fixed32", "1501020304", K::WrongWireType,
         "tessaril.test.Vote.height: wire type 5 where 0 was expected"},
        {"wrong wire type inside a sub-message", "2a020801", K::WrongWireType,
         "tessaril.test.Address.value: wire type 0 where 2 was expected"},
        {"truncated varint value", "1080", K::Truncated, "tessaril.test.Vote.height: buffer ends inside a field"},
        {"truncated key", "80", K::Truncated, "tessaril.test.Vote: buffer ends inside a field"},
        {"varint over ten bytes", "10ffffffffffffffffffff01", K::InvalidVarint,
         "tessaril.test.Vote.height: invalid varint"},
        {"varint above 64 bits", "10ffffffffffffffffff02", K::InvalidVarint,
         "tessaril.test.Vote.height: invalid varint"},
        {"length past the end", "2a05" "0a01", K::LengthOverrun,
         "tessaril.test.Vote.validator_address: length 5 runs past the end of the input"},
        {"unknown bytes field past the end", "3a05", K::LengthOverrun,
         "tessaril.test.Vote: length 5 runs past the end of the input"},
        {"truncated unknown fixed64", "31010203", K::Truncated, "tessaril.test.Vote: buffer ends inside a field"},
        {"group end without a start", "34", K::UnmatchedGroup, "tessaril.test.Vote: group end does not match its start"},
        {"group closed by another number", "33" "44", K::UnmatchedGroup,
         "tessaril.test.Vote: group end does not match its start"},
        {"group never closed", "33" "0801", K::Truncated, "tessaril.test.Vote: buffer ends inside a field"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        auto r = decode<Vote>(from_hex(c.hex));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message(), c.text);
    }
}

TEST(ProtoReader, NestingLimit) {
    // The outermost message is not counted: MAX_DEPTH children inside it are accepted, and one
    // more is refused.
    auto ok = decode<Nest>(from_hex(nest_hex(MAX_DEPTH)));
    ASSERT_TRUE(ok) << ok.error().message();
    auto deep = decode<Nest>(from_hex(nest_hex(MAX_DEPTH + 1)));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, DecodeError::Kind::RecursionLimit);
    EXPECT_EQ(deep.error().message(), "tessaril.test.Nest.child: messages nested deeper than 100");
    // Unknown groups count toward the same limit.
    std::string groups;
    // The inclusive bound gives MAX_DEPTH + 1 groups. The next loop closes all of them, so depth
    // is the sole reason left for a refusal, not truncation.
    for (int i = 0; i <= MAX_DEPTH; ++i) groups += "33";
    for (int i = 0; i <= MAX_DEPTH; ++i) groups += "34";
    auto g = decode<Vote>(from_hex(groups));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind, DecodeError::Kind::RecursionLimit);
}

TEST(ProtoError, DisplayTexts) {
    struct Case { Error e; std::string text; };
    const Case CASES[] = {
        {Error::from_decode(DecodeError{}), "Failed to decode Protobuf message"},
        {Error{Error::Kind::Encode, {}, {}, "buffer too small", {}}, "Failed to encode Protobuf message"},
        {Error::missing_field("tessaril.Proposal", "value"),
         "Unable to decode Protobuf message `tessaril.Proposal`: missing field `value`"},
        {Error::invalid_data("tessaril.Vote", "value"),
         "Unable to decode Protobuf message `tessaril.Vote`: invalid data in field `value`"},
        {Error::unknown_message_type("tessaril.Nope"), "Unknown message type: `tessaril.Nope`"},
        {Error::other("Invalid signature length"), "Invalid signature length"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.e.message(), c.text);
    }
    // The top-level text stays general for decode failures; the precise cause has to remain
    // reachable through source_message.
    auto r = decode<Vote>(from_hex("0e"));
    ASSERT_FALSE(r);
    const Error e = Error::from_decode(r.error());
    EXPECT_EQ(e.message(), "Failed to decode Protobuf message");
    EXPECT_EQ(e.source_message(), "tessaril.test.Vote: invalid wire type 6");
}

// Hostile input: random bytes and every truncation of good encodings reach
// every decoder. A refusal is fine; a crash or sanitizer report is not.
template <class M>
void decode_quietly(ByteView bytes) {
    // Runs the view form and the sharing form on the same bytes; they may differ in ownership but
    // must agree on whether the input is accepted.
    auto r = decode<M>(bytes);
    if (r) (void)encode(*r);  // whatever was accepted must also write out
    auto s = decode<M>(SharedBytes::copy_of(bytes));
    EXPECT_EQ(static_cast<bool>(r), static_cast<bool>(s));
}
// Bytes made for one message type also go to the other decoders, which meet well-formed fields of
// the wrong type that way.
void decode_with_every_decoder(ByteView bytes) {
    decode_quietly<Address>(bytes);
    decode_quietly<ValueId>(bytes);
    decode_quietly<Vote>(bytes);
    decode_quietly<Proposal>(bytes);
    decode_quietly<SignedMessage>(bytes);
    decode_quietly<StreamMessage>(bytes);
    decode_quietly<PolkaCertificate>(bytes);
    decode_quietly<Nest>(bytes);
}

TEST(ProtoReader, HostileInputGetsAnError) {
    std::mt19937_64 rng(testing::test_seed("ProtoReader.HostileInputGetsAnError"));
    SignedMessage sm;
    // 2^40 takes six varint bytes, so the truncations below also cut inside a long varint.
    sm.message = vote(1, 1ULL << 40, 3, true);
    sm.signature = Signature{filled(64, 0x33)};
    PolkaCertificate pc;
    pc.height = 12;
    pc.value_id = ValueId{filled(32, 1)};
    pc.signatures.push_back({Address{filled(20, 2)}, Signature{filled(64, 3)}});
    pc.signatures.push_back({Address{filled(20, 4)}, Signature{filled(64, 5)}});
    for (const Bytes& good : {encode(sm), encode(pc), from_hex(nest_hex(30))}) {
        // Runs from zero bytes up to and including the whole encoding.
        for (std::size_t n = 0; n <= good.size(); ++n) decode_with_every_decoder(ByteView(good).first(n));
        for (int i = 0; i < 200; ++i) {
            // Starts from the good bytes each round, so at most one byte differs and the input
            // stays close to valid, reaching deeper than random bytes tend to. The modulo needs a
            // non-empty encoding, which the three inputs are.
            Bytes mutated = good;
            mutated[rng() % mutated.size()] = static_cast<std::uint8_t>(rng());
            decode_with_every_decoder(mutated);
        }
    }
    for (int i = 0; i < 2000; ++i) {
        Bytes b(rng() % 64);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        decode_with_every_decoder(b);
    }
}

// ---- protoc interop ----

class Protoc : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp before the scratch directory exists, and the test body is
        // then not run, so run() can count on m_dir being set.
        if (std::system("protoc --version > /dev/null 2>&1") != 0) {
            GTEST_SKIP() << "protoc not found: install protobuf-compiler to run the protoc checks";
        }
        m_scratch.emplace("tessaril-proto");
        m_dir = m_scratch->path();
    }

    // Runs protoc with `mode` (--decode=... or --encode=...) on `input`.
    std::string run(const std::string& mode, const std::string& input) {
        const auto in = m_dir / "in", out = m_dir / "out";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before protoc reads it.
        std::ofstream(in, std::ios::binary) << input;
        const std::string cmd = "protoc " + mode + " -I " + std::string(TESSARIL_TEST_DATA_DIR) +
                                " test_messages.proto < " + in.string() + " > " + out.string();
        // ASSERT macros need a function returning void, so this is an EXPECT: after a failed
        // command the function still returns whatever the output file holds.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream o(out, std::ios::binary);
        std::stringstream ss;
        ss << o.rdbuf();
        return ss.str();
    }
    // Builds from the iterator range, so zero bytes inside an encoding are kept.
    static std::string chars(const Bytes& b) { return std::string(b.begin(), b.end()); }
    static Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

    std::optional<tessaril::testing::ScratchDir> m_scratch;  ///< made once protoc is known to be there
    std::filesystem::path m_dir;
};

TEST_F(Protoc, DecodesOurBytes) {
    Proposal p;
    p.height = 5;
    p.round = 1;
    // Protoc prints pol_round: 0 because the field is present on the wire; had the writer dropped
    // the zero, the line would be missing from the text.
    p.pol_round = 0;
    p.validator_address = Address{shared("AAAAAAAAAAAAAAAAAAAA")};
    EXPECT_EQ(run("--decode=tessaril.test.Proposal", chars(encode(p))),
              "height: 5\nround: 1\npol_round: 0\nvalidator_address {\n  value: \"AAAAAAAAAAAAAAAAAAAA\"\n}\n");

    Vote neg;
    neg.vote_type = -1;
    neg.validator_address = Address{};
    EXPECT_EQ(run("--decode=tessaril.test.Vote", chars(encode(neg))), "vote_type: -1\nvalidator_address {\n}\n");

    StreamMessage s;
    s.content = SharedBytes{};
    EXPECT_EQ(run("--decode=tessaril.test.StreamMessage", chars(encode(s))), "data: \"\"\n");

    // A larger message survives protoc's decode and encode unchanged.
    SignedMessage sm;
    sm.message = vote(1, 1ULL << 40, 3, true);
    sm.signature = Signature{filled(64, 0x33)};
    const std::string text = run("--decode=tessaril.test.SignedMessage", chars(encode(sm)));
    // Equality here means that field order and length forms match protoc's own output, not just
    // that the bytes can be read.
    EXPECT_EQ(bytes(run("--encode=tessaril.test.SignedMessage", text)), encode(sm));
}

TEST_F(Protoc, OurReaderTakesProtocBytes) {
    // The signatures are split around other fields, yet must arrive in the order given. The second
    // has no address, which must read as unset and not as an empty one; round is the largest
    // uint32.
    const std::string text =
        "signatures { validator_address { value: \"B\" } signature { bytes: \"sig1\" } }\n"
        "height: 12\n"
        "value_id { value: \"\" }\n"
        "signatures { signature { bytes: \"sig2\" } }\n"
        "round: 4294967295\n";
    auto r = decode<PolkaCertificate>(bytes(run("--encode=tessaril.test.PolkaCertificate", text)));
    ASSERT_TRUE(r) << r.error().message();
    PolkaCertificate want;
    want.height = 12;
    want.round = 4294967295u;
    want.value_id = ValueId{SharedBytes{}};
    want.signatures.push_back({Address{shared("B")}, Signature{shared("sig1")}});
    want.signatures.push_back({std::nullopt, Signature{shared("sig2")}});
    EXPECT_EQ(*r, want);

    // Both numbers need ten-byte varints: the sign-extended -5 and the largest uint64.
    auto v = decode<Vote>(bytes(run("--encode=tessaril.test.Vote", "vote_type: -5 height: 18446744073709551615")));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->vote_type, -5);
    EXPECT_EQ(v->height, ~0ULL);
}

}  // namespace
}  // namespace tessaril::proto
