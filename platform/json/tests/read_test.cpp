/*
 * Checks the typed JSON readers and the exact wording and position of their errors. Most tests
 * walk a table whose rows pair an input with either an expected value or an error text, where an
 * empty error means the input must be accepted. Records are read through a field table, as an
 * object or as a positional array; tagged enums go through begin_enum, a body and end_enum.
 * Smaller tables cover integer widths, 128-bit numbers, float formatting and the phrases used in
 * messages.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tessaril/json/read.hpp"

namespace tessaril::json {
namespace {

// One member per kind of field: a required integer, an optional one, a bool, a string and a list.
// Its defaults are what a field left out of the input must read as.
struct Sample {
    std::uint64_t a = 0;
    std::optional<std::uint32_t> b;
    bool c = false;
    std::string d;
    std::vector<std::uint8_t> e;
    friend bool operator==(const Sample&, const Sample&) = default;
};

// The order matters twice: it is the item order of the positional form, and the first missing
// field in this order is the one reported. Fields without a Presence are required.
constexpr std::array<Field<Sample>, 5> SAMPLE_FIELDS = {
    field<&Sample::a>("a"),
    field<&Sample::b>("b", Presence::Optional),
    field<&Sample::c>("c", Presence::Defaulted),
    field<&Sample::d>("d"),
    field<&Sample::e>("e", Presence::Defaulted),
};

// Gives Sample the same read_value form the library's types have. The quoted name is what error
// messages print after "expected".
Status read_value(Reader& r, Sample& out) { return read_record(r, "struct Sample", SAMPLE_FIELDS, out); }

Result<Sample> read_sample(std::string_view text) {
    Reader r(text);
    Sample s;
    if (auto st = read_value(r, s); !st) return std::move(st).error();
    // The record may end before the text does; this is where `{"a":1,"d":"x"} 1` fails, with
    // trailing characters at column 17.
    if (auto st = r.finish(); !st) return std::move(st).error();
    return s;
}

struct RecordCase {
    std::string_view name;
    std::string_view input;
    std::string_view error;  // display text; empty: reads as `expect`
    Sample expect{};
};

// Columns count the bytes consumed when the error is raised. A wrong scalar is reported after its
// token: `{"a":"1"` gives column 8. A wrong container is reported before its bracket: `{"a":[1]}`
// gives column 5. The positional form is stricter about optional fields: `[1]` fails at index 1
// because b must be present, if only as null. In `[1,2]` the defaulted c is passed over and the
// failure is at d, so the length reads 3 although two items were given.
const RecordCase RECORDS[] = {
    {"object with required keys", R"({"a":1,"d":"x"})", "", {1, std::nullopt, false, "x", {}}},
    {"keys in any order, unknown keys skipped", R"({"zz":[1,{"q":null}],"d":"x","b":7,"a":2,"c":true})", "",
     {2, 7u, true, "x", {}}},
    {"optional given as null", R"({"a":1,"b":null,"d":""})", "", {1, std::nullopt, false, "", {}}},
    {"whitespace between tokens", " {\n \"a\" : 1 ,\t\"d\" : \"x\" } ", "", {1, std::nullopt, false, "x", {}}},
    {"positional form", R"([3,4,true,"y",[1,2]])", "", {3, 4u, true, "y", {1, 2}}},
    {"positional form, defaulted tail left out", R"([3,null,false,"y"])", "", {3, std::nullopt, false, "y", {}}},
    {"escaped key matches", R"({"\u0061":1,"d":"x"})", "", {1, std::nullopt, false, "x", {}}},
    {"missing required key", R"({"a":1})", "missing field `d` at line 1 column 7"},
    {"first missing key in declaration order", R"({"b":1})", "missing field `a` at line 1 column 7"},
    {"duplicate key", R"({"a":1,"a":2,"d":"x"})", "duplicate field `a` at line 1 column 10"},
    {"duplicate key placed after the whitespace that follows it", R"({"a":1,"a"  :2})",
     "duplicate field `a` at line 1 column 12"},
    {"key case matters", R"({"A":1,"d":"x"})", "missing field `a` at line 1 column 15"},
    {"too few items", R"([1])", "invalid length 1, expected struct Sample with 5 elements at line 1 column 3"},
    {"too few items before a required tail", R"([1,2])", "invalid length 3, expected struct Sample with 5 elements at line 1 column 5"},
    {"too many items", R"([1,2,true,"x",[],5])", "trailing characters at line 1 column 18"},
    {"trailing comma after last item", R"([1,2,true,"x",[],])", "trailing comma at line 1 column 18"},
    {"string instead of record", R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
    {"number instead of record", "5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
    {"null instead of record", "null", "invalid type: unit value, expected struct Sample at line 1 column 4"},
    {"u64 given as string", R"({"a":"1","d":"x"})", "invalid type: string \"1\", expected u64 at line 1 column 8"},
    {"u64 negative", R"({"a":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
    {"u64 fraction", R"({"a":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 8"},
    {"u64 exponent", R"({"a":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 8"},
    {"u64 above 2^64 - 1 reads as a float", R"({"a":18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25"},
    {"u64 given as array", R"({"a":[1]})", "invalid type: sequence, expected u64 at line 1 column 5"},
    {"u64 given as null", R"({"a":null})", "invalid type: unit value, expected u64 at line 1 column 9"},
    {"u32 above range", R"({"a":1,"b":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
    {"u8 above range in a list", R"({"a":1,"d":"","e":[1,256]})", "invalid value: integer `256`, expected u8 at line 1 column 24"},
    {"list given as object", R"({"a":1,"d":"","e":{}})", "invalid type: map, expected a sequence at line 1 column 18"},
    {"bool given as number", R"({"a":1,"c":1})", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
    {"string given as bool", R"({"d":true})", "invalid type: boolean `true`, expected a string at line 1 column 9"},
    {"string with quote in message", R"({"a":"x\"y"})", "invalid type: string \"x\\\"y\", expected u64 at line 1 column 11"},
    {"unknown key with malformed value", R"({"x":-})", "invalid number at line 1 column 7"},
    {"object cut", R"({"a":1,"d":"x")", "EOF while parsing an object at line 1 column 14"},
    {"record then trailing text", R"({"a":1,"d":"x"} 1)", "trailing characters at line 1 column 17"},
};

TEST(JsonRecord, ReadsObjectAndArrayForms) {
    for (const auto& c : RECORDS) {
        SCOPED_TRACE(c.name);
        auto s = read_sample(c.input);
        // The table leaves `error` empty for inputs that must be read, and then `expect` is
        // compared.
        if (c.error.empty()) {
            ASSERT_TRUE(s) << s.error().to_string();
            EXPECT_EQ(*s, c.expect);
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().to_string(), c.error);
        }
    }
}

TEST(JsonRecord, NestingLimitCountsTheRecordItself) {
    // The record is one level itself: 126 arrays around it make 127 and pass, 127 make 128 and are
    // refused.
    for (const std::size_t outer : {std::size_t{126}, std::size_t{127}}) {
        SCOPED_TRACE(outer);
        const std::string text = std::string(outer, '[') + R"({"a":1,"d":"x"})";
        Reader r(text);
        // Opens the outer arrays by hand, so the reader arrives at the record with that depth
        // already used. The arrays are left unclosed, which is fine because finish() is not
        // called.
        for (std::size_t i = 0; i < outer; ++i) {
            ASSERT_TRUE(r.begin_array());
            ASSERT_TRUE(*r.has_next_element());
        }
        Sample s;
        auto st = read_value(r, s);
        if (outer == 126) {
            EXPECT_TRUE(st);
        } else {
            ASSERT_FALSE(st);
            // Column 128 is the record's own brace, after 127 brackets.
            EXPECT_EQ(st.error().to_string(), "recursion limit exceeded at line 1 column 128");
        }
    }
}

TEST(JsonRecord, ElementCountText) {
    // One element takes the singular, any other count the plural.
    EXPECT_EQ(with_elements("struct variant TxKind::Legacy", 1), "struct variant TxKind::Legacy with 1 element");
    EXPECT_EQ(with_elements("struct Transaction", 8), "struct Transaction with 8 elements");
}

struct U128Case {
    std::string_view input;
    std::string_view error;  // empty: accepted
    unsigned __int128 value = 0;
};

// All 128 bits set, which is 2^128 - 1.
constexpr unsigned __int128 U128_MAX = ~static_cast<unsigned __int128>(0);

// 10^21 does not fit a 64-bit literal, so it is built as 10^18 times 1000. The largest value
// passes and the next one up fails after its 39 digits. Unlike the narrower readers, this one
// answers a string or null with "invalid number" and does not name the type it found.
const U128Case U128S[] = {
    {"0", "", 0},
    {"1000000000000000000000", "", static_cast<unsigned __int128>(1000000000000000000ULL) * 1000},
    {"340282366920938463463374607431768211455", "", U128_MAX},
    {"340282366920938463463374607431768211456", "number out of range at line 1 column 39"},
    {"-1", "number out of range at line 1 column 1"},
    {"\"5\"", "invalid number at line 1 column 1"},
    {"null", "invalid number at line 1 column 1"},
    {"01", "invalid number at line 1 column 2"},
    {"", "EOF while parsing a value at line 1 column 0"},
};

TEST(JsonPrimitive, U128IsBareDigits) {
    for (const auto& c : U128S) {
        SCOPED_TRACE(c.input);
        Reader r(c.input);
        auto v = read_u128(r);
        if (c.error.empty()) {
            ASSERT_TRUE(v) << v.error().to_string();
            EXPECT_TRUE(*v == c.value);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().to_string(), c.error);
        }
    }
}

TEST(JsonPrimitive, UnsignedRanges) {
    // `width` picks the reader to call: 8, 32 or 64 bits. "-0" counts as a floating point value
    // and is refused even though it equals zero, and `{}` is refused at column 0, before anything
    // is consumed.
    struct Row { std::string_view text; int width; std::string_view error; };
    const Row rows[] = {
        {"255", 8, ""},
        {"256", 8, "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"4294967295", 32, ""},
        {"-0", 32, "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
        {"18446744073709551615", 64, ""},
        {"\"7\"", 64, "invalid type: string \"7\", expected u64 at line 1 column 3"},
        {"true", 8, "invalid type: boolean `true`, expected u8 at line 1 column 4"},
        {"{}", 64, "invalid type: map, expected u64 at line 1 column 0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        Reader r(row.text);
        // Stays empty when the read succeeds, so one comparison covers both outcomes. The numbers
        // themselves are not compared here.
        std::string err;
        if (row.width == 8) { auto v = read_u8(r); if (!v) err = v.error().to_string(); }
        if (row.width == 32) { auto v = read_u32(r); if (!v) err = v.error().to_string(); }
        if (row.width == 64) { auto v = read_u64(r); if (!v) err = v.error().to_string(); }
        EXPECT_EQ(err, row.error);
    }
}

TEST(JsonPrimitive, OptionalReadsNullAsAbsent) {
    // Starts out filled, so the test shows that null clears an old value and does not merely leave
    // it alone.
    std::optional<std::uint64_t> v = 5;
    Reader r("null");
    ASSERT_TRUE(read_value(r, v));
    EXPECT_FALSE(v);
    Reader r2(" 9");
    ASSERT_TRUE(read_value(r2, v));
    EXPECT_EQ(v, 9u);
    // A cut-off null is an error, not an absent value.
    Reader r3("nul");
    EXPECT_EQ(read_value(r3, v).error().to_string(), "EOF while parsing a value at line 1 column 3");
}

struct FloatCase { double value; std::string_view text; };
// Whole numbers keep a ".0" so they still look like floats, and negative zero keeps its sign. The
// rows pin both ends of plain notation: 1e15 is written out but 1e16 is not, and 0.00001 is
// written out but 1e-6 is not. 2^64 shows that the shortest digits that identify the double are
// used, not all twenty.
const FloatCase FLOATS[] = {
    {1000.0, "1000.0"}, {1.5, "1.5"}, {0.1, "0.1"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {1e15, "1000000000000000.0"},
    {1e16, "1e16"}, {1.5e300, "1.5e300"}, {0.0001, "0.0001"}, {0.00001, "0.00001"}, {1e-6, "1e-6"},
    {1.25e-7, "1.25e-7"}, {123.456, "123.456"}, {18446744073709551616.0, "1.8446744073709552e19"},
};

TEST(JsonPrimitive, FloatsInMessages) {
    for (const auto& c : FLOATS) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_float(c.value), c.text);
    }
}

TEST(JsonPrimitive, FoundValueDescriptors) {
    EXPECT_EQ(Unexpected::of_str("a\nb\x01").to_string(), "string \"a\\nb\\u{1}\"");
    EXPECT_EQ(Unexpected::of_str("\xc3\xa9").to_string(), "string \"\xc3\xa9\"");
    EXPECT_EQ(Unexpected::of_signed(-5).to_string(), "integer `-5`");
    EXPECT_EQ(Unexpected::of_bool(false).to_string(), "boolean `false`");
    EXPECT_EQ(Unexpected::unit_variant().to_string(), "unit variant");
}

// An externally tagged enum as record readers use it: a variant with fields
// and a variant without.
struct Kindish {
    std::size_t variant = 0;
    // Stays 0 for the variant without fields.
    std::uint64_t fee = 0;
};
struct Fee {
    std::uint64_t gas_price = 0;
};
constexpr std::array<Field<Fee>, 1> FEE_FIELDS = {field<&Fee::gas_price>("gas_price")};
// The position in this list is the index begin_enum reports, so index 2 in read_kindish is "Nil".
constexpr std::array<std::string_view, 3> VARIANTS = {"Legacy", "Eip1559", "Nil"};

Result<Kindish> read_kindish(std::string_view text) {
    Reader r(text);
    // Accepts both spellings: a bare string such as "Nil", or an object whose single key is the
    // variant's name. After the object form the reader stands at the body.
    auto tag = begin_enum(r, VARIANTS);
    if (!tag) return std::move(tag).error();
    Kindish k{tag->index};
    // The first two variants share one body type and one error text, so a bad Eip1559 body is also
    // reported under the Legacy name.
    if (tag->index != 2) {
        // A bare string cannot carry fields. This error is built without the reader, so its text
        // has no line and column.
        if (tag->bare) return bare_variant_error("struct variant");
        Fee f;
        if (auto s = read_record(r, "struct variant TxKind::Legacy", FEE_FIELDS, f); !s) return std::move(s).error();
        k.fee = f.gas_price;
    } else if (!tag->bare) {
        // In the object form, a variant without fields must have null as its body.
        if (auto s = r.read_null(); !s) return std::move(s).error();
    }
    // Must follow the body. It is given the tag because an object form still has its closing brace
    // to read, while a bare string has nothing left.
    if (auto s = end_enum(r, *tag); !s) return std::move(s).error();
    if (auto s = r.finish(); !s) return std::move(s).error();
    return k;
}

TEST(JsonEnum, ExternallyTagged) {
    struct Row { std::string_view text; std::string_view error; std::size_t variant = 0; };
    // The second row gives the body in positional form. An unknown name is reported right after
    // its string, so the column is 5 when bare and 6 inside an object. A second key after the
    // variant fails at column 25, the end of the first body, because the enum object holds exactly
    // one entry.
    const Row rows[] = {
        {R"({"Legacy":{"gas_price":5}})", "", 0},
        {R"( { "Eip1559" : [5] } )", "", 1},
        {R"("Nil")", "", 2},
        {R"({"Foo":{}})", "unknown variant `Foo`, expected one of `Legacy`, `Eip1559`, `Nil` at line 1 column 6"},
        {R"("Foo")", "unknown variant `Foo`, expected one of `Legacy`, `Eip1559`, `Nil` at line 1 column 5"},
        {R"({})", "expected value at line 1 column 2"},
        {R"(5)", "expected value at line 1 column 1"},
        {R"({5:1})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {R"({"Legacy":{"gas_price":5},"x":1})", "expected value at line 1 column 25"},
        {R"({"Legacy":{"gas_price":5})", "EOF while parsing an object at line 1 column 25"},
        {R"("Legacy")", "invalid type: unit variant, expected struct variant"},
        {R"({"Legacy":{"gas_price":"5"}})", "invalid type: string \"5\", expected u64 at line 1 column 26"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto k = read_kindish(row.text);
        if (row.error.empty()) {
            // On failure this prints the reader's message, which says more than a bare false.
            ASSERT_TRUE(k) << k.error().to_string();
            EXPECT_EQ(k->variant, row.variant);
        } else {
            ASSERT_FALSE(k);
            EXPECT_EQ(k.error().to_string(), row.error);
        }
    }
}

TEST(JsonEnum, VariantListWording) {
    // The wording depends on how many names there are: one stands alone, two are joined by "or",
    // and an empty list gets its own sentence. The longer "one of" form is covered by the rows of
    // the test above.
    const std::string_view one[] = {"A"};
    const std::string_view two[] = {"A", "B"};
    EXPECT_EQ(unknown_variant("x", one).message, "unknown variant `x`, expected `A`");
    EXPECT_EQ(unknown_variant("x", two).message, "unknown variant `x`, expected `A` or `B`");
    EXPECT_EQ(unknown_variant("x", {}).message, "unknown variant `x`, there are no variants");
}

}  // namespace
}  // namespace tessaril::json
