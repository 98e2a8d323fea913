/*
 * Checks the varint, multihash and base-58 codecs against fixed encodings, malformed inputs and
 * random round trips. The tables pair each input with its exact output or error, so message
 * wording and error positions are part of what is fixed here. Multihash cases also pass through
 * the varint reader, so a change there can fail both groups.
 */
#include <gtest/gtest.h>

#include <random>

#include "tessaril/hex.hpp"
#include "tessaril/multiformats/base58.hpp"
#include "tessaril/multiformats/multihash.hpp"
#include "tessaril/multiformats/varint.hpp"
#include "tessaril/testing/seed.hpp"

namespace tessaril::multiformats {
namespace {

Bytes from_hex(std::string_view h) { return hex::decode(h).value(); }

// The values sit on the length boundaries: 127 is the last one-byte number and 16384 the first of
// three bytes. For 300, the low seven bits are 44, written with the high bit as ac, and the
// remaining 2 follows.
TEST(Varint, EncodesAndReadsBack) {
    struct Case { std::uint64_t value; std::string_view hex; };
    constexpr Case CASES[] = {
        {0, "00"},
        {1, "01"},
        {127, "7f"},
        {128, "8001"},
        {300, "ac02"},
        {16384, "808001"},
        {0xffffffffULL, "ffffffff0f"},
        {~0ULL, "ffffffffffffffffff01"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.hex);
        Bytes out;
        append_varint(out, c.value);
        EXPECT_EQ(hex::encode(out), c.hex);
        EXPECT_EQ(varint_len(c.value), out.size());
        out.push_back(0xaa);  // what follows the varint is left alone
        auto r = read_varint(out);
        ASSERT_TRUE(r);
        // The length leaves out the 0xaa appended above, hence the minus one.
        EXPECT_EQ(*r, (VarintRead{c.value, out.size() - 1}));
    }
}

// The long cases turn on the tenth byte. In the eleven-byte input it is 0x81, above 1, so overflow
// is reported before the last byte is read; a tenth byte of 00 passes that check and fails as not
// minimal instead.
TEST(Varint, RefusesMalformedInput) {
    struct Case { std::string_view name, hex; VarintError expect; std::string_view text; };
    constexpr Case CASES[] = {
        {"empty input", "", VarintError::Insufficient, "not enough input bytes"},
        {"input ends after a continuation bit", "8080", VarintError::Insufficient, "not enough input bytes"},
        {"zero written in two bytes", "8000", VarintError::NotMinimal,
         "encoding is not minimal (has trailing zero bytes)"},
        {"one written in three bytes", "818000", VarintError::NotMinimal,
         "encoding is not minimal (has trailing zero bytes)"},
        {"65 bits", "ffffffffffffffffff02", VarintError::Overflow, "input bytes exceed maximum"},
        {"eleven bytes", "ffffffffffffffffff8101", VarintError::Overflow, "input bytes exceed maximum"},
        {"ten bytes whose last is zero", "80808080808080808000", VarintError::NotMinimal,
         "encoding is not minimal (has trailing zero bytes)"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        auto r = read_varint(from_hex(c.hex));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.expect);
        EXPECT_EQ(message(r.error()), c.text);
    }
}

TEST(Multihash, ReadsAndWritesPeerIdForms) {
    const Bytes key(36, 0x5a);
    auto id = Multihash::identity(key);
    ASSERT_TRUE(id);
    const Bytes bytes = id->to_bytes();
    // One byte of code, one of size (0x24 is 36) and the 36 key bytes.
    ASSERT_EQ(bytes.size(), 38u);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x24);
    auto back = Multihash::from_bytes(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *id);

    const auto sha = Multihash::sha2_256(as_bytes("abc"));
    EXPECT_EQ(hex::encode(sha.to_bytes()),
              "1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha.encoded_len(), 34u);

    // Five bytes under the SHA2-256 code are accepted, because parsing does not tie the digest
    // size to the code.
    auto short_sha = Multihash::from_bytes(from_hex("12050102030405"));
    ASSERT_TRUE(short_sha);
    EXPECT_EQ(short_sha->size, 5);
    EXPECT_EQ(short_sha->digest[5], 0);  // unused digest bytes stay zero

    // The groups 0x30, 0x64 and 0x02 give 48 + 12800 + 32768 = 45616, which is 0xb230.
    auto big_code = Multihash::from_bytes(from_hex("b0e40200"));  // a three-byte code, size 0
    ASSERT_TRUE(big_code);
    EXPECT_EQ(big_code->code, 0xb230u);
}

// The two size errors report different numbers: 65 is the announced size, while the 1 in the next
// case counts the bytes left after the digest. The last case spells 0x12 in two bytes, so it fails
// on the code before any size is read.
TEST(Multihash, RefusesMalformedInput) {
    struct Case { std::string_view name, hex; std::string_view text; };
    constexpr Case CASES[] = {
        {"empty input", "", "not enough input bytes"},
        {"no size", "12", "not enough input bytes"},
        {"size over 64", "1241", "Invalid multihash size 65."},
        {"one byte more than the size", "120100aa", "Invalid multihash size 1."},
        {"digest cut short", "12030102", "failed to fill whole buffer"},
        {"code not minimal", "9200" "00", "encoding is not minimal (has trailing zero bytes)"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        auto r = Multihash::from_bytes(from_hex(c.hex));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.text);
    }
    // One byte over the limit.
    EXPECT_FALSE(Multihash::identity(Bytes(65, 1)));
}

// The defaulted comparison follows member declaration order, so reordering the fields would change
// the sorting. The first value has the larger size and digest bytes yet sorts first by its lower
// code; the other two differ in size alone.
TEST(Multihash, OrdersByCodeThenSizeThenDigest) {
    const auto a = Multihash::wrap(0x00, Bytes(40, 0xff)).value();
    const auto b = Multihash::wrap(0x12, Bytes(1, 0x00)).value();
    const auto c = Multihash::wrap(0x12, Bytes(2, 0x00)).value();
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

// Covers empty input, zero bytes alone and zeros ahead of a number: the four leading zero bytes of
// 00000000287fb4cd become the four ones of its text.
TEST(Base58, KnownTexts) {
    struct Case { std::string_view hex, text; };
    constexpr Case CASES[] = {
        {"", ""},
        {"00", "1"},
        {"0000", "11"},
        {"61", "2g"},
        {"626262", "a3gV"},
        {"00000000287fb4cd", "1111233QC4"},
        {"68656c6c6f20776f726c64", "StV1DL6CwTryKyV"},
        {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.text);
        const Bytes bytes = from_hex(c.hex);
        EXPECT_EQ(base58_encode(bytes), c.text);
        auto back = base58_decode(c.text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, bytes);
    }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
    struct Case { std::string_view text; char ch; std::size_t pos; };
    // In "11O" the bad character is at 2, which shows that leading ones count towards the
    // position.
    constexpr Case CASES[] = {{"0", '0', 0}, {"11O", 'O', 2}, {"abIc", 'I', 2}, {"2g l", ' ', 2}};
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.text);
        auto r = base58_decode(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (Base58Error{c.ch, c.pos}));
    }
    EXPECT_EQ(base58_decode("11O").error().message(), "invalid base-58 character 'O' at position 2");
}

TEST(Base58, RandomRoundTrip) {
    std::mt19937_64 rng(testing::test_seed("Base58.RandomRoundTrip"));
    for (int i = 0; i < 200; ++i) {
        Bytes b(rng() % 50);
        // Forcing about a quarter of the bytes to zero makes leading zeros frequent; lengths run
        // from 0 to 49, so empty input can occur too.
        for (auto& x : b) x = (rng() % 4 == 0) ? 0 : static_cast<std::uint8_t>(rng());
        auto back = base58_decode(base58_encode(b));
        ASSERT_TRUE(back);
        ASSERT_EQ(*back, b);
    }
}

}  // namespace
}  // namespace tessaril::multiformats
