/*
 * Checks the Writer against exact output: strings are escaped, and a sequence of calls comes out
 * as compact JSON whose commas and colons the writer supplies itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "tessaril/json/writer.hpp"

namespace tessaril::json {
namespace {

struct EscapeCase {
    std::string_view name;
    // Owned, with an explicit length where needed, so that a zero byte can be part of the text.
    std::string text;
    std::string_view json;
};

const EscapeCase ESCAPES[] = {
    {"plain", "abc", R"("abc")"},
    {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
    {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
    {"other control characters", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
    {"delete and slash stay raw", "\x7f/", "\"\x7f/\""},
    {"utf-8 stays raw", "\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
};

TEST(JsonWriter, EscapesStrings) {
    for (const auto& c : ESCAPES) {
        SCOPED_TRACE(c.name);
        std::string out;
        Writer w(out);
        w.string(c.text);
        EXPECT_EQ(out, c.json);
    }
}

TEST(JsonWriter, CompactWithKeysInCallOrder) {
    // Existing text must survive, since the writer appends to the caller's string.
    std::string out = "prefix:";
    Writer w(out);
    w.begin_object();
    w.key("z");
    w.u64(18446744073709551615ULL);
    w.key("a");
    w.begin_array();
    w.end_array();
    w.key("n");
    w.begin_array();
    w.null();
    w.boolean(true);
    w.boolean(false);
    w.i64(INT64_MIN);
    // All 128 bits set is 2^128 - 1, a 39-digit number that no 64-bit conversion could produce.
    w.u128(~static_cast<unsigned __int128>(0));
    w.u128(0);
    // Raw text is inserted unchanged but still gets its separating comma.
    w.raw("1.5");
    w.begin_object();
    w.end_object();
    w.end_array();
    w.end_object();
    EXPECT_EQ(out,
              "prefix:{\"z\":18446744073709551615,\"a\":[],\"n\":[null,true,false,-9223372036854775808,"
              "340282366920938463463374607431768211455,0,1.5,{}]}");
}

}  // namespace
}  // namespace tessaril::json
