/*
 * Exercises JSON reading from two sides: Value::parse over whole texts, and a Reader driven
 * directly through its string, number, skip and peek calls. The larger tests walk a table and put
 * the current row into the trace, so a failure in the shared loop names its input. Messages and
 * positions are compared exactly, so rewording an error or changing when a byte counts as consumed
 * breaks rows here. After a successful direct read, finish() usually confirms that no part of the
 * value was left behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tessaril/json/reader.hpp"
#include "tessaril/json/value.hpp"

namespace tessaril::json {
namespace {

// One rejected text with its expected error. The input is an owned string because some rows build
// theirs at run time, and a view of such a temporary would dangle; the name and message are
// literals, so views are enough.
struct SyntaxCase {
    std::string_view name;
    std::string input;
    std::string_view message;
    // Lines count from 1, but a column of 0 is valid: nothing has been consumed yet on that line,
    // as with empty input or right after a line feed.
    std::size_t line, column;
};

// Positions: the column counts the bytes consumed on the line when reading
// stopped; a failure found by looking at a byte counts that byte too.
const SyntaxCase SYNTAX_ERRORS[] = {
    {"empty input", "", "EOF while parsing a value", 1, 0},
    {"whitespace only", "  \t", "EOF while parsing a value", 1, 3},
    {"cut literal", "nul", "EOF while parsing a value", 1, 3},
    {"misspelt literal", "nulx", "expected ident", 1, 4},
    {"misspelt true", "[tru]", "expected ident", 1, 5},
    {"no value start", "x", "expected value", 1, 1},
    {"error on a later line", "\n\n  x", "expected value", 3, 3},
    {"error column restarts after a line feed", "{\n\"a\":tru}", "expected ident", 2, 8},
    {"trailing comma in list", "[1,]", "trailing comma", 1, 4},
    {"missing comma in list", "[1 2]", "expected `,` or `]`", 1, 4},
    {"open list", "[", "EOF while parsing a list", 1, 1},
    {"list cut after comma", "[1,", "EOF while parsing a value", 1, 3},
    {"open object", "{", "EOF while parsing an object", 1, 1},
    {"missing colon", "{\"a\" 1}", "expected `:`", 1, 6},
    {"object cut after key", "{\"a\"", "EOF while parsing an object", 1, 4},
    {"object cut after colon", "{\"a\":", "EOF while parsing a value", 1, 5},
    {"key not a string", "{1:2}", "key must be a string", 1, 2},
    {"second key not a string", "{\"a\":1,2:3}", "key must be a string", 1, 8},
    {"trailing comma in object", "{\"a\":1,}", "trailing comma", 1, 8},
    {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
    {"open string", "\"abc", "EOF while parsing a string", 1, 4},
    {"control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
    {"raw line feed in string", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
    {"unknown escape", "\"\\x\"", "invalid escape", 1, 3},
    {"cut hex escape", "\"\\u12\"", "EOF while parsing a string", 1, 6},
    {"bad hex digit", "\"\\u12x4\"", "invalid escape", 1, 6},
    {"lone trailing surrogate", "\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
    {"leading surrogate alone", "\"\\ud800\"", "unexpected end of hex escape", 1, 8},
    {"leading surrogate then letter escape", "\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
    {"leading surrogate then no surrogate", "\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
    {"invalid utf-8", "\"\xff\"", "invalid unicode code point", 1, 3},
    {"overlong utf-8", "\"\xc0\x80\"", "invalid unicode code point", 1, 4},
    {"leading zero", "01", "invalid number", 1, 2},
    {"minus alone", "-", "EOF while parsing a value", 1, 1},
    {"minus then letter", "-a", "invalid number", 1, 2},
    {"point at end", "1.", "EOF while parsing a value", 1, 2},
    {"point then letter", "1.a", "invalid number", 1, 3},
    {"exponent at end", "1e", "EOF while parsing a value", 1, 2},
    {"exponent sign at end", "1e+", "EOF while parsing a value", 1, 3},
    {"exponent then letter", "1ex", "invalid number", 1, 3},
    {"float overflow", "[1e400]", "number out of range", 1, 6},
    {"trailing value", "[1] x", "trailing characters", 1, 5},
    {"two values", "1 2", "trailing characters", 1, 3},
    {"128 levels", std::string(128, '['), "recursion limit exceeded", 1, 128},
    {"128 levels of objects", [] {
         // Each level is the five bytes of an opening brace, a quoted one-letter key and a colon.
         // After 127 levels, 635 bytes are consumed, and the brace that would open level 128 is
         // byte 636.
         std::string s;
         for (int i = 0; i < 127; ++i) s += "{\"a\":";
         return s + "{";
     }(), "recursion limit exceeded", 1, 127 * 5 + 1},
};

TEST(JsonReader, SyntaxErrorsCarryMessageAndPosition) {
    for (const auto& c : SYNTAX_ERRORS) {
        SCOPED_TRACE(c.name);
        auto v = Value::parse(c.input);
        // The assertion has to come before error() is read, and it ends the whole test, so rows
        // after an accepted text are not run.
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().message, c.message);
        EXPECT_EQ(v.error().line, c.line);
        // In the row with "tru" on the second line, the key with its quotes, the colon and the
        // three letters make seven bytes; the brace that breaks the literal is looked at too,
        // giving column 8.
        EXPECT_EQ(v.error().column, c.column);
    }
}

TEST(JsonReader, ErrorDisplayAppendsPosition) {
    auto v = Value::parse("[1,]");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().to_string(), "trailing comma at line 1 column 4");
    // An error made from a message alone has no position, so nothing is appended to it.
    EXPECT_EQ(Error{"bare"}.to_string(), "bare");
}

// Pins the accepted side of the limit; the 128-level rows of the syntax table pin the refused
// side. Arrays and objects are both tried because each must count its own levels.
TEST(JsonReader, NestingLimitIs127Levels) {
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(Value::parse(ok));
    std::string objects;
    for (int i = 0; i < 127; ++i) objects += "{\"a\":";
    // The innermost object needs a value after its colon, and a scalar there adds no level, so the
    // depth stays at 127.
    objects += "1" + std::string(127, '}');
    EXPECT_TRUE(Value::parse(objects));
    // Levels are given back when a container closes.
    std::string siblings = "[" + std::string(126, '[') + std::string(126, ']') + "," + std::string(126, '[') +
                           std::string(126, ']') + "]";
    // Each inner run reaches 1 + 126 = 127 levels. If closing did not give levels back, the second
    // run would count up to 253 and be refused.
    EXPECT_TRUE(Value::parse(siblings));
}

// Both texts are owned strings so that a row can hold a zero byte: the "nul escape" row passes an
// explicit length of 3, since a conversion from a plain literal would stop after the first letter.
struct StringCase {
    std::string_view name;
    std::string input;
    std::string decoded;
};

// Expected results are UTF-8 bytes. For the surrogate pair, d83d gives 0x3d and de00 gives 0x200,
// so the code point is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which takes four bytes.
const StringCase STRINGS[] = {
    {"plain", "\"abc\"", "abc"},
    {"empty", "\"\"", ""},
    {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
    {"basic plane escape", R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
    {"nul escape", R"("a\u0000b")", std::string("a\0b", 3)},
    {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
    {"raw utf-8", "\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
    {"escape between raw runs", R"("ab\ncd")", "ab\ncd"},
};

TEST(JsonReader, DecodesStrings) {
    for (const auto& c : STRINGS) {
        SCOPED_TRACE(c.name);
        Reader r(c.input);
        auto s = r.read_string();
        ASSERT_TRUE(s) << s.error().to_string();
        EXPECT_EQ(*s, c.decoded);
        // Succeeds only if the closing quote was consumed along with the contents.
        EXPECT_TRUE(r.finish());
    }
}

TEST(JsonReader, UnescapedStringIsAViewIntoTheInput) {
    // Must outlive both the reader and the result, because the result points into this buffer.
    const std::string text = "  \"abc\"";
    Reader r(text);
    auto s = r.read_string();
    ASSERT_TRUE(s);
    // Comparing addresses rather than contents is what proves that nothing was copied. The offset
    // 3 is two blanks plus the opening quote.
    EXPECT_EQ(s->data(), text.data() + 3);
}

// Only the value field that matches the form is compared; the other two are zero fillers.
struct NumberCase {
    std::string_view input;
    Number::Form form;
    std::uint64_t u;
    std::int64_t i;
    double f;
};

// Integers without a minus are Unsigned up to 2^64 - 1, negative ones Signed down to -2^63, and
// one step past either end becomes Float. A fraction or exponent also gives Float, even for a
// whole value such as 1e3. "-0" is Float because an integer cannot keep its sign. 1e-400
// underflows to zero and is accepted, while 1e400 is an error in the syntax table.
const NumberCase NUMBERS[] = {
    {"0", Number::Form::Unsigned, 0, 0, 0},
    {"18446744073709551615", Number::Form::Unsigned, ~0ULL, 0, 0},
    {"18446744073709551616", Number::Form::Float, 0, 0, 18446744073709551616.0},
    {"-1", Number::Form::Signed, 0, -1, 0},
    {"-9223372036854775808", Number::Form::Signed, 0, INT64_MIN, 0},
    {"-9223372036854775809", Number::Form::Float, 0, 0, -9223372036854775809.0},
    {"-0", Number::Form::Float, 0, 0, -0.0},
    {"1.5", Number::Form::Float, 0, 0, 1.5},
    {"1e3", Number::Form::Float, 0, 0, 1000.0},
    {"1E-2", Number::Form::Float, 0, 0, 0.01},
    {"1e-400", Number::Form::Float, 0, 0, 0.0},
};

TEST(JsonReader, ClassifiesNumbers) {
    for (const auto& c : NUMBERS) {
        SCOPED_TRACE(c.input);
        Reader r(c.input);
        auto n = r.read_number("u64");
        ASSERT_TRUE(n) << n.error().to_string();
        EXPECT_EQ(n->form, c.form);
        // The source text is kept whatever the form, so the digits of an integer too large for 64
        // bits are not lost to rounding.
        EXPECT_EQ(n->text, c.input);
        if (c.form == Number::Form::Unsigned) {
            EXPECT_EQ(n->unsigned_value, c.u);
        }
        if (c.form == Number::Form::Signed) {
            EXPECT_EQ(n->signed_value, c.i);
        }
        if (c.form == Number::Form::Float) {
            EXPECT_EQ(n->float_value, c.f);
            // Zero and negative zero compare equal, so only the sign bit tells "-0" from "0.0".
            EXPECT_EQ(std::signbit(n->float_value), std::signbit(c.f));
        }
    }
}

struct SkipCase {
    std::string_view name;
    std::string input;
    std::string_view message;  // empty: accepted
    // The line is not recorded because no row contains a line feed; the column is unused for
    // accepted rows.
    std::size_t column;
};

// The skipping reader checks grammar only, so it differs from full reading
// in a few places: no range for numbers, no surrogate pairing, no nesting
// limit, and a cut number is "invalid number".
const SkipCase SKIPS[] = {
    {"nested containers", R"({"a":[1,{"b":null}],"c":"\ud800x"})", "", 0},
    {"huge exponent", "1e400", "", 0},
    {"deep nesting", std::string(1000, '[') + std::string(1000, ']'), "", 0},
    {"empty containers", "[{},[],{\"a\":{}}]", "", 0},
    {"minus alone", "-", "invalid number", 1},
    {"point at end", "1.", "invalid number", 2},
    {"exponent at end", "1e", "invalid number", 2},
    {"bad escape", "\"\\q\"", "invalid escape", 3},
    {"comma first in list", "[,1]", "expected value", 2},
    {"comma first in object", "{,}", "key must be a string", 2},
    {"missing comma in list", "[1 2]", "expected `,` or `]`", 4},
    {"missing comma in object", "{\"a\":1 \"b\":1}", "expected `,` or `}`", 8},
    {"missing colon", "{\"a\" 1}", "expected `:`", 6},
    {"trailing comma", "[1,]", "expected value", 4},
    {"open list", "[1", "EOF while parsing a list", 2},
    {"open object", "{\"a\":1", "EOF while parsing an object", 6},
    {"mismatched bracket", "[1}", "expected `,` or `]`", 3},
};

// Uses the same position rule as full reading, but some wording differs: "[1,]" is "expected
// value" here and "trailing comma" in Value::parse, both at column 4.
TEST(JsonReader, SkipValueChecksGrammar) {
    for (const auto& c : SKIPS) {
        SCOPED_TRACE(c.name);
        Reader r(c.input);
        auto s = r.skip_value();
        if (c.message.empty()) {
            ASSERT_TRUE(s) << s.error().to_string();
            // An accepted skip must also have consumed the complete value, including its last
            // closing bracket.
            EXPECT_TRUE(r.finish());
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message, c.message);
            EXPECT_EQ(s.error().column, c.column);
        }
    }
}

TEST(JsonReader, ReadsOneValueAndStopsAfterIt) {
    const std::string text = R"( {"a":[1,2]}  [3])";
    Reader r(text);
    EXPECT_TRUE(r.skip_value());
    // The leading blank and the eleven bytes of the object are consumed, so the offset is 12.
    // Blanks after a value are left for the next call.
    EXPECT_EQ(text.substr(r.offset()), "  [3]");
    auto f = r.finish();
    ASSERT_FALSE(f);
    // finish() passes over the two blanks and then looks at the bracket, which is byte 15.
    EXPECT_EQ(f.error().to_string(), "trailing characters at line 1 column 15");
}

// Both boolean literals map to one kind, a minus sign already means a number, and the row with a
// leading blank shows that whitespace is passed over first.
TEST(JsonReader, PeekKind) {
    struct Row { std::string_view text; Kind kind; };
    const Row rows[] = {{"null", Kind::Null}, {" true", Kind::Bool}, {"false", Kind::Bool}, {"-1", Kind::Number},
                        {"7", Kind::Number}, {"\"s\"", Kind::String}, {"[]", Kind::Array}, {"{}", Kind::Object}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        Reader r(row.text);
        auto k = r.peek_kind();
        ASSERT_TRUE(k);
        EXPECT_EQ(*k, row.kind);
    }
    Reader bad("?");
    // The byte that cannot start a value is counted although it was only looked at, hence column
    // 1.
    EXPECT_EQ(bad.peek_kind().error().to_string(), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace tessaril::json
