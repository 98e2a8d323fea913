/*
 * Checks the exact JSON text that 256-bit numbers, fixed-size byte values and byte strings are
 * read from and written as, down to the line and column in each error message. Most reading tests
 * walk a table whose rows pair an input with an expected error, and read_error turns a successful
 * read into an empty string, so one comparison covers accepted and rejected rows alike. The later
 * tests combine the same values in a record and check the message texts of TypeError. Tables are
 * initialized from top to bottom, so the constants they use must stay above them.
 */
#include <gtest/gtest.h>

// gcc 12 warns falsely on "literal" + std::string temporaries (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <string>

#include "tessaril/types/error.hpp"
#include "tessaril/types/value.hpp"

namespace tessaril_types {
namespace {

std::string zeros(std::size_t n) { return std::string(n, '0'); }
// Adds the quotes without escaping anything, so s must not itself hold a quote or a backslash. The
// two quotes count towards the columns in the expected errors.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }
// Builds a JSON array without spaces. With one-digit values the text is 2n + 1 characters long, so
// numbers(31) has 63, which is where the column in the 31-number rows comes from.
std::string numbers(std::size_t n, int value = 0) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(value);
    return s + "]";
}

// Reads `text` as T and returns the error display text ("" on success).
template <class T>
std::string read_error(const std::string& text, T* out = nullptr) {
    // On failure the function returns before it touches out, so a caller's preset value survives a
    // rejected read.
    auto r = from_json<T>(text);
    if (!r) return r.error().to_string();
    if (out) *out = *r;
    return "";
}

// One input for Uint256. A row that gives no value expects zero, because the member's initializer
// is the zero value.
struct Uint256Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads as `value`
    Uint256 value{};
};

const Uint256 E18 = Uint256(1000000000000000000ULL);
// 2^64 is one more than a 64-bit literal can hold, so it is made by a shift.
const Uint256 TWO_64 = Uint256(1) << 64;

// The string rows show that the base follows the prefix, with decimal as the default, and that a
// prefix without digits or an empty string reads as zero. A bare number works only while it fits
// 64 bits: 2^64 arrives as floating point and is refused, while the same digits in quotes are
// accepted. In the row above 2^256 - 1, the column is 69 because 0x1 and 64 zeros make 67
// characters and the quotes add two.
const Uint256Case UINT256S[] = {
    {"hex zero", "\"0x0\"", ""},
    {"prefix alone", "\"0x\"", ""},
    {"decimal zero", "\"0\"", ""},
    {"empty string", "\"\"", ""},
    {"hex with leading zeros", "\"0x0000\"", ""},
    {"bare zero", "0", ""},
    {"decimal string", "\"1000000000000000000\"", "", E18},
    {"bare number", "1000000000000000000", "", E18},
    {"2^64 as a string", "\"18446744073709551616\"", "", TWO_64},
    {"upper-case prefix and digits", "\"0XFF\"", "", Uint256(255)},
    {"octal", "\"0o17\"", "", Uint256(15)},
    {"binary with underscores", "\"0b1_0000_0000\"", "", Uint256(256)},
    {"bare 2^64 is a float", "18446744073709551616",
     "invalid type: floating point `1.8446744073709552e19`, expected a 32 byte hex string at line 1 column 20"},
    {"negative", "-1", "invalid type: integer `-1`, expected a 32 byte hex string at line 1 column 2"},
    {"fraction", "1.5", "invalid type: floating point `1.5`, expected a 32 byte hex string at line 1 column 3"},
    {"null", "null", "invalid type: unit value, expected a 32 byte hex string at line 1 column 4"},
    {"bool", "true", "invalid type: boolean `true`, expected a 32 byte hex string at line 1 column 4"},
    {"array", "[1]", "invalid type: sequence, expected a 32 byte hex string at line 1 column 1"},
    {"empty object", "{}", "invalid type: map, expected a 32 byte hex string at line 1 column 2"},
    {"digit outside the base", "\"0xg\"", "invalid value: string \"0xg\", expected a 32 byte hex string at line 1 column 5"},
    {"above 2^256 - 1", quoted("0x1" + zeros(64)),
     "invalid value: string \"0x1" + zeros(64) + "\", expected a 32 byte hex string at line 1 column 69"},
};

TEST(Uint256Json, Reads) {
    for (const auto& c : UINT256S) {
        SCOPED_TRACE(c.name);
        // Starts at a nonzero value so that the rows expecting zero fail if the reader reports
        // success without storing anything.
        Uint256 v(7);
        EXPECT_EQ(read_error<Uint256>(c.text, &v), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// Writing drops leading zeros but keeps one digit for zero, so 256 becomes 0x100 with an odd
// number of digits. The fixed-size types below always write every byte as two digits instead.
TEST(Uint256Json, WritesMinimalHex) {
    EXPECT_EQ(to_json(Uint256(0)), "\"0x0\"");
    EXPECT_EQ(to_json(Uint256(255)), "\"0xff\"");
    EXPECT_EQ(to_json(Uint256(256)), "\"0x100\"");
    EXPECT_EQ(to_json(Uint256::max()), quoted("0x" + std::string(64, 'f')));
    EXPECT_EQ(to_json(TWO_64), "\"0x10000000000000000\"");
}

// One input for a fixed-size type. There is no value member because the accepted rows all encode
// the same bytes.
struct FixedCase {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
};

// Each accepted row spells 31 zero bytes and then 0xab. The array row drops the closing bracket of
// numbers(31), which leaves 62 characters, and appends 171, the decimal form of 0xab. The row with
// 63 digits is both odd and too short, and shows that the odd count is reported first. The
// position in the non-hex row is counted after the 0x prefix, so ten zeros put the g at position
// 10.
const FixedCase BYTES32S[] = {
    {"lower case with prefix", quoted("0x" + std::string(62, '0') + "ab"), ""},
    {"upper-case prefix and digits", quoted("0X" + std::string(62, '0') + "AB"), ""},
    {"no prefix", quoted(std::string(62, '0') + "ab"), ""},
    {"array of 32 numbers", numbers(31).substr(0, 62) + ",171]", ""},
    {"63 digits", quoted("0x" + zeros(63)), "odd number of digits at line 1 column 67"},
    {"62 digits", quoted("0x" + zeros(62)), "invalid string length at line 1 column 66"},
    {"66 digits", quoted("0x" + zeros(66)), "invalid string length at line 1 column 70"},
    {"non-hex character", quoted("0x" + zeros(10) + "g" + zeros(53)), "invalid character 'g' at position 10 at line 1 column 68"},
    {"31 numbers", numbers(31), "invalid length 31, expected exactly 32 bytes at line 1 column 63"},
    {"33 numbers", numbers(33), "invalid length 33, expected exactly 32 bytes at line 1 column 67"},
    {"number above 255", "[256]", "invalid value: integer `256`, expected u8 at line 1 column 4"},
    {"number", "5",
     "invalid type: integer `5`, expected 32 bytes, represented as a hex string of length 64, an array of u8, or raw "
     "bytes at line 1 column 1"},
    {"object", "{}",
     "invalid type: map, expected 32 bytes, represented as a hex string of length 64, an array of u8, or raw bytes at "
     "line 1 column 2"},
    {"null", "null",
     "invalid type: unit value, expected 32 bytes, represented as a hex string of length 64, an array of u8, or raw "
     "bytes at line 1 column 4"},
};

TEST(Bytes32Json, Reads) {
    for (const auto& c : BYTES32S) {
        SCOPED_TRACE(c.name);
        Bytes32 v;
        EXPECT_EQ(read_error<Bytes32>(c.text, &v), c.error);
        if (c.error.empty()) {
            // The last byte is the only nonzero one in the accepted rows, so it shows that the
            // digits were stored in order up to the end.
            EXPECT_EQ(v.bytes[31], 0xab);
        }
    }
}

TEST(Bytes32Json, RoundTrips) {
    Bytes32 v;
    // Gives each byte a different value, from 1 up to 31 * 7 + 1 = 218, so swapped or repeated
    // bytes would show. None exceeds 255, so the cast loses nothing.
    for (std::size_t i = 0; i < 32; ++i) v.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::string text = to_json(v);
    EXPECT_EQ(text.size(), 66u + 2);
    // The seven characters are the opening quote, 0x and the first two bytes, 1 and 8, each padded
    // to two digits.
    EXPECT_EQ(text.substr(0, 7), "\"0x0108");
    auto back = from_json<Bytes32>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
    EXPECT_EQ(to_json(Bytes32{}), quoted("0x" + zeros(64)));
}

TEST(AccountAddressJson, FormsAndTexts) {
    AccountAddress a;
    // Marks both ends of the 20 bytes; the 18 zero bytes between them are the 36 zeros in the
    // text. Output is lower case, while the read below takes upper-case digits and must give the
    // same address.
    a.bytes[0] = 0xAB;
    a.bytes[19] = 0x01;
    EXPECT_EQ(to_json(a), quoted("0xab" + zeros(36) + "01"));
    auto back = from_json<AccountAddress>(quoted("0xAB" + zeros(36) + "01"));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
    EXPECT_EQ(read_error<AccountAddress>("true"),
              "invalid type: boolean `true`, expected 20 bytes, represented as a hex string of length 40, an array "
              "of u8, or raw bytes at line 1 column 4");
    EXPECT_EQ(read_error<AccountAddress>(quoted("0x" + zeros(38))), "invalid string length at line 1 column 42");
    // 255 is the largest number an item may have, and 20 items fill the address exactly.
    EXPECT_TRUE(from_json<AccountAddress>(numbers(20, 255)));
}

TEST(LogsBloomJson, FormsAndTexts) {
    LogsBloom b;
    // Sets only the last byte, so the text must be 255 zero bytes, or 510 digits, followed by 80.
    b.bytes[255] = 0x80;
    const std::string text = to_json(b);
    EXPECT_EQ(text, quoted("0x" + zeros(510) + "80"));
    auto back = from_json<LogsBloom>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
    EXPECT_EQ(read_error<LogsBloom>("[]"), "invalid length 0, expected exactly 256 bytes at line 1 column 2");
    EXPECT_EQ(read_error<LogsBloom>("1"),
              "invalid type: integer `1`, expected 256 bytes, represented as a hex string of length 512, an array "
              "of u8, or raw bytes at line 1 column 1");
}

// One input for ByteString, whose length may vary; a row without a value expects no bytes.
struct ByteStringCase {
    std::string name;
    std::string text;
    std::string error;
    tessaril::Bytes value{};
};

// The part of the message shared by the type errors and by the bad hex strings. Unlike Bytes32, a
// string with odd or bad digits is quoted back as an invalid value.
const std::string BS = "a variable number of bytes represented as a hex string, an array of u8, or raw bytes";

const ByteStringCase BYTE_STRINGS[] = {
    {"prefix alone", "\"0x\"", ""},
    {"empty string", "\"\"", ""},
    {"two bytes", "\"0x000a\"", "", {0x00, 0x0a}},
    {"upper case without prefix", "\"FF0A\"", "", {0xff, 0x0a}},
    {"array of numbers", "[1,2]", "", {1, 2}},
    {"odd digits", "\"0x0\"", "invalid value: string \"0x0\", expected " + BS + " at line 1 column 5"},
    {"bad digit", "\"0xzz\"", "invalid value: string \"0xzz\", expected " + BS + " at line 1 column 6"},
    {"number", "12", "invalid type: integer `12`, expected " + BS + " at line 1 column 2"},
    {"object", "{ }", "invalid type: map, expected " + BS + " at line 1 column 3"},
    {"array item not a byte", "[1,-1]", "invalid value: integer `-1`, expected u8 at line 1 column 5"},
};

TEST(ByteStringJson, Reads) {
    for (const auto& c : BYTE_STRINGS) {
        SCOPED_TRACE(c.name);
        // Starts with one byte in place, so a read that appended to the old content or left it
        // alone would fail, also in the rows that expect an empty result.
        ByteString v(tessaril::Bytes{9});
        EXPECT_EQ(read_error<ByteString>(c.text, &v), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(v.bytes, c.value);
        }
    }
}

TEST(ByteStringJson, Writes) {
    EXPECT_EQ(to_json(ByteString{}), "\"0x\"");
    // Leading zero bytes are data here and must be written, so a single zero byte differs from the
    // empty string of bytes.
    EXPECT_EQ(to_json(ByteString(tessaril::Bytes{0x00})), "\"0x00\"");
    EXPECT_EQ(to_json(ByteString(tessaril::Bytes{0x00, 0x0a})), "\"0x000a\"");
}

// This type is written as an array of 32 numbers and refuses the hex string that Bytes32 takes.
TEST(ByteArray32Json, FormsAndTexts) {
    EXPECT_EQ(to_json(ByteArray32{}), numbers(32));
    ByteArray32 k;
    k.bytes[0] = 255;
    auto back = from_json<ByteArray32>(to_json(k));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, k);

    struct Row { std::string text, error; };
    // The reader stops after 32 items, so an extra one counts as trailing characters: with
    // one-digit items the 33rd number stands at column 66. Bytes32 instead reports the length of
    // 33 at the closing bracket, column 67.
    const Row rows[] = {
        {numbers(31), "invalid length 31, expected an array of length 32 at line 1 column 63"},
        {numbers(33), "trailing characters at line 1 column 66"},
        {quoted(zeros(64)), "invalid type: string \"" + zeros(64) + "\", expected an array of length 32 at line 1 column 66"},
        {"{}", "invalid type: map, expected an array of length 32 at line 1 column 0"},
        {"[256]", "invalid value: integer `256`, expected u8 at line 1 column 4"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(read_error<ByteArray32>(row.text), row.error);
    }
}

// Value types inside a record, as record readers will use them.
struct Holder {
    AccountAddress to;
    std::optional<AccountAddress> maybe;
    Uint256 value;
    ByteString input;
    std::vector<Bytes32> topics;
};
// Maps each JSON key to its member. The array size must match the number of entries, and only
// "maybe" is marked as one that may be left out.
constexpr std::array<json::Field<Holder>, 5> HOLDER_FIELDS = {
    json::field<&Holder::to>("to"),
    json::field<&Holder::maybe>("maybe", json::Presence::Optional),
    json::field<&Holder::value>("value"),
    json::field<&Holder::input>("input"),
    json::field<&Holder::topics>("topics"),
};

TEST(ValueJson, ComposeInRecords) {
    // The keys come in another order than the field table, "maybe" is absent, and "extra" is
    // unknown and holds nested values that the reader has to step over.
    const std::string text = "{\"topics\":[" + quoted("0x" + zeros(64)) + "],\"value\":\"0x10\",\"input\":\"0x01\",\"to\":" +
                             quoted("0x" + zeros(40)) + ",\"extra\":{\"x\":[1]}}";
    json::Reader r(text);
    Holder h;
    ASSERT_TRUE(json::read_record(r, "struct Holder", HOLDER_FIELDS, h));
    EXPECT_FALSE(h.maybe);
    EXPECT_EQ(h.value, Uint256(16));
    EXPECT_EQ(h.topics.size(), 1u);

    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("maybe");
    // An empty optional is written as null here, because the key has already been written and
    // needs a value.
    write_value(w, h.maybe);
    w.key("value");
    write_value(w, h.value);
    w.key("topics");
    write_value(w, h.topics);
    w.end_object();
    EXPECT_EQ(out, "{\"maybe\":null,\"value\":\"0x10\",\"topics\":[" + quoted("0x" + zeros(64)) + "]}");

    const std::string bad = "{\"to\":" + quoted("0x" + zeros(39)) + "}";
    json::Reader rb(bad);
    Holder hb;
    // The column counts from the start of the whole document: six characters up to the colon plus
    // 43 for the quoted string give 49. The bad value is reported although the other required keys
    // are absent too.
    EXPECT_EQ(json::read_record(rb, "struct Holder", HOLDER_FIELDS, hb).error().to_string(),
              "odd number of digits at line 1 column 49");
}

TEST(TypeErrorText, EveryVariant) {
    struct Row { TypeError e; std::string_view text; };
    const Row rows[] = {
        {TypeError::rlp_decode("input too short"), "rlp decode error: input too short"},
        {TypeError::bad_signature("invalid v"), "invalid signature: invalid v"},
        {TypeError::recover_failed(), "failed to recover signer from signature"},
        {TypeError::wrong_chain_id(734861, 1), "invalid chain id: expected 734861, got 1"},
        {TypeError::hex_decode("odd number of digits"), "hex decode error: odd number of digits"},
        {TypeError::bad_transaction("gas limit"), "invalid transaction: gas limit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.e.message(), row.text);
    }
    // Pins the number behind the enumerator, so inserting or reordering kinds before it is
    // noticed.
    EXPECT_EQ(static_cast<int>(TypeError::Kind::BadTransaction), 5);
}

}  // namespace
}  // namespace tessaril_types
