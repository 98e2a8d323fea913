/*
 * Checks the round type, which is either Nil or a 32-bit number. The first tests cover conversion
 * from signed numbers, order and increment, and the rest the text and JSON forms. TextForms sends
 * each value through to_json's expected text and back through round_from_json. The last two tests
 * feed the reader input that differs from the writer's form: variants it must accept, and values
 * it must refuse with an error.
 */
#include "tessaril/core_types/round.hpp"

#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using qor_rarodadezuva_core_types::Round;
using qor_rarodadezuva_core_types::round_from_json;
using qor_rarodadezuva_core_types::to_json;
using qor_rarodadezuva_core_types::debug_string;

TEST(Round, ConvertsFromSignedNumbers) {
    struct Case {
        std::int64_t in;
        Round out;
    };
    // Every negative number becomes Nil, so -7 comes back from as_i64 as -1 and the original is
    // lost. 4294967295 is the largest 32-bit value and still an ordinary round, not a marker for
    // Nil.
    const Case cases[] = {{-1, Round::nil()}, {-7, Round::nil()}, {0, Round::some(0)}, {4294967295, Round::some(4294967295u)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Round::from_i64(c.in), c.out);
        EXPECT_EQ(Round::from_i64(c.in).as_i64(), c.in < 0 ? -1 : c.in);
    }
}

TEST(Round, NilSortsFirstInEveryOrderedCollection) {
    EXPECT_LT(Round::nil(), Round::some(0));
    EXPECT_LT(Round::some(0), Round::some(4294967295u));
    // Listed from highest to lowest, so the expected order can come only from the comparison.
    std::set<Round> s = {Round::some(4294967295u), Round::some(0), Round::nil()};
    std::vector<Round> order(s.begin(), s.end());
    EXPECT_EQ(order, (std::vector<Round>{Round::nil(), Round::some(0), Round::some(4294967295u)}));
    std::map<Round, int> m = {{Round::some(1), 1}, {Round::nil(), 0}};
    EXPECT_EQ(m.begin()->first, Round::nil());
}

// Nil steps to 0, not 1. At the top the round stays at 4294967295; wrapping to 0 would make a
// later round sort before earlier ones.
TEST(Round, IncrementStartsAtZeroAndSaturates) {
    EXPECT_EQ(Round::nil().increment(), Round::some(0));
    EXPECT_EQ(Round::some(4).increment(), Round::some(5));
    EXPECT_EQ(Round::some(4294967295u).increment(), Round::some(4294967295u));
}

TEST(Round, TextForms) {
    struct Case {
        Round r;
        const char* display;
        const char* debug;
        const char* json;
    };
    // Nil displays as -1, the same number as_i64 gives, while the debug and JSON forms name the
    // variant.
    const Case cases[] = {
        {Round::nil(), "-1", "Nil", "\"Nil\""},
        {Round::some(0), "0", "Some(0)", "{\"Some\":0}"},
        {Round::some(3), "3", "Some(3)", "{\"Some\":3}"},
        {Round::some(4294967295u), "4294967295", "Some(4294967295)", "{\"Some\":4294967295}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(fmt::format("{}", c.r), c.display);
        EXPECT_EQ(c.r.to_string(), c.display);
        EXPECT_EQ(debug_string(c.r), c.debug);
        EXPECT_EQ(to_json(c.r), c.json);
        auto back = round_from_json(c.json);
        // Stops the test on a parse error, since the next line dereferences the result.
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, c.r);
    }
}

TEST(RoundJson, AcceptsTheOtherNilFormAndWhiteSpace) {
    struct Case {
        const char* text;
        Round expect;
    };
    // to_json writes Nil as a bare string; the reader also takes an object with a null value, and
    // white space around any token.
    const Case cases[] = {
        {"{\"Nil\":null}", Round::nil()},
        {" { \"Nil\" : null } ", Round::nil()},
        {" \"Nil\"", Round::nil()},
        {"{ \"Some\" : 7 }", Round::some(7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = round_from_json(c.text);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, c.expect);
    }
}

TEST(RoundJson, RefusesOtherValues) {
    struct Case {
        const char* name;
        const char* text;
        // An empty part is found in any message, so those cases check only that the text is
        // refused.
        const char* message_part;
    };
    // -1 is how Nil is displayed, yet as a JSON round it is an error. 4294967296 is one above the
    // 32-bit limit and is refused rather than cut to 0. Variant names are case-sensitive, and a
    // valid value followed by more text fails as a whole.
    const Case cases[] = {
        {"bare Some", "\"Some\"", "invalid type: unit variant, expected newtype variant"},
        {"negative round", "{\"Some\":-1}", "invalid value"},
        {"above 32 bits", "{\"Some\":4294967296}", "invalid value"},
        {"unknown key names both variants", "{\"Round\":1}", "unknown variant `Round`, expected `Nil` or `Some`"},
        {"unknown string names both variants", "\"nil\"", "unknown variant `nil`, expected `Nil` or `Some`"},
        {"a number", "3", ""},
        {"an array", "[3]", ""},
        {"two keys", "{\"Some\":1,\"Nil\":null}", ""},
        {"Nil with a value", "{\"Nil\":1}", ""},
        {"trailing text", "\"Nil\" x", "trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = round_from_json(c.text);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
    }
}

}  // namespace
