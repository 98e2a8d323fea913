/*
 * Checks the Value tree: parsing into it, writing it back with dump, looking up and setting
 * members, and copying, moving and assigning values. Many expectations compare dumped text, so
 * they also depend on members keeping their order. Several tests choose sizes on both sides of a
 * storage change, in text length or member count, because results must not depend on how a value
 * is held.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tessaril/json/value.hpp"

namespace tessaril::json {
namespace {

TEST(JsonValue, RoundTripsCompactText) {
    const std::string_view texts[] = {
        "null", "true", "[]", "{}", "-0", "1.50", "123456789012345678901234567890",
        R"({"b":[1,{"c":"x\"\n"}],"a":null})", R"(["\u0001é"])",
    };
    for (auto t : texts) {
        SCOPED_TRACE(t);
        auto v = Value::parse(t);
        ASSERT_TRUE(v) << v.error().to_string();
        auto again = Value::parse(v->dump());
        ASSERT_TRUE(again);
        // Compares trees, not texts: this loop asks only that dump loses nothing that equality can
        // see.
        EXPECT_EQ(*again, *v);
    }
    EXPECT_EQ(Value::parse(" { \"k\" : [ 1 , 2 ] } ")->dump(), R"({"k":[1,2]})");
    // An escape is decoded on reading and written back as raw UTF-8, so dump need not reproduce
    // the input's spelling.
    EXPECT_EQ(Value::parse(R"("\u00e9")")->dump(), "\"\xc3\xa9\"");
}

TEST(JsonValue, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    auto v = Value::parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dump(), R"({"a":3,"b":2})");

    // The same rule once the object is large enough to be indexed.
    std::string text = "{", want = "{";
    for (int i = 0; i < 40; ++i) {
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        // Keys 3 and 30 are repeated at the end of the input with 100 and 200; the expected text
        // shows those values in the original places.
        want += "\"k" + std::to_string(i) + "\":" + std::to_string(i == 3 ? 100 : i == 30 ? 200 : i) + ",";
    }
    text += "\"k3\":100,\"k30\":200}";
    // Replaces the comma left by the loop. The input keeps its comma because the repeated members
    // follow it.
    want.back() = '}';
    auto big = Value::parse(text);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->dump(), want);

    // Keys long enough to be held on the heap, repeated past the index's
    // first size.
    std::string long_text = "{", long_want = "{";
    // With at least one digit added, each key has 21 bytes or more, past the 15 held inline.
    const std::string prefix(20, 'p');
    for (int i = 0; i < 200; ++i) {
        long_text += "\"" + prefix + std::to_string(i) + "\":" + std::to_string(i) + ",";
        long_want += "\"" + prefix + std::to_string(i) + "\":" + std::to_string(i % 7 == 0 ? -i : i) + ",";
    }
    // Repeats every seventh key with its value negated, so 7 becomes -7, while 0 stays 0 because
    // an int has no negative zero.
    for (int i = 0; i < 200; i += 7) long_text += "\"" + prefix + std::to_string(i) + "\":" + std::to_string(-i) + ",";
    long_text.back() = '}';
    long_want.back() = '}';
    auto wide = Value::parse(long_text);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->dump(), long_want);
    // The input has 229 members, 29 of them repeats, which must replace values and not add
    // members.
    EXPECT_EQ(wide->as_object()->size(), 200u);
}

TEST(JsonValue, Accessors) {
    auto v = Value::parse(R"({"n":42,"neg":-7,"big":18446744073709551616,"s":"x","f":1.5})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("n")->as_u64(), 42u);
    EXPECT_EQ(v->find("neg")->as_i64(), -7);
    // A number that is negative, above 2^64 - 1 or fractional yields no value here; it is not
    // wrapped or truncated.
    EXPECT_FALSE(v->find("neg")->as_u64());
    EXPECT_FALSE(v->find("big")->as_u64());
    EXPECT_FALSE(v->find("f")->as_u64());
    EXPECT_EQ(*v->find("s")->as_string(), "x");
    EXPECT_EQ(v->find("missing"), nullptr);
    EXPECT_EQ(v->find("s")->kind(), Kind::String);

    Value built{Value::Object{}};
    built.set("x", Value::number(std::uint64_t{1}));
    built.set("y", Value{Value::Array{Value{true}, Value{}}});
    // Setting an existing key replaces its value in place, so "x" stays ahead of "y".
    built.set("x", Value{"two"});
    EXPECT_EQ(built.dump(), R"({"x":"two","y":[true,null]})");
}

// Texts up to 15 bytes are held inside the value, longer ones on the heap:
// both sides of the edge copy, move and compare alike.
TEST(JsonValue, TextsOnBothSidesOfTheInlineSize) {
    for (std::size_t n : {0, 1, 14, 15, 16, 17, 100}) {
        SCOPED_TRACE(n);
        const std::string s(n, 'x');
        Value v{s};
        Value copy = v;
        Value moved = std::move(copy);
        EXPECT_EQ(*moved.as_string(), s);
        EXPECT_EQ(moved, v);
        Value assigned{"other"};
        assigned = v;
        EXPECT_EQ(assigned, v);
        const Value& same = assigned;
        assigned = same;  // self-assignment keeps the value
        EXPECT_EQ(*assigned.as_string(), s);
        EXPECT_EQ(Value::parse(v.dump())->dump(), v.dump());
        const std::string key(n, 'k');
        auto object = Value::parse("{\"" + key + "\":\"" + s + "\"}");
        ASSERT_TRUE(object);
        EXPECT_EQ(*object->find(key)->as_string(), s);
        // The token is one byte longer than n, so it crosses the inline size between n = 14 and n
        // = 15. All digits must come back, even the 101 of the last case.
        EXPECT_EQ(Value::number_token("1" + std::string(n, '0')).dump(), "1" + std::string(n, '0'));
    }
}

TEST(JsonValue, ItemsGrowAndTakeTheirOwnItems) {
    Value::Array items;
    items.push_back(Value{"0123456789abcdef0123"});
    // The argument lives in the storage being grown, so its value must be taken before the old
    // storage is released.
    for (int i = 0; i < 40; ++i) items.push_back(items.front());  // may reallocate under the reference
    EXPECT_EQ(items.size(), 41u);
    for (const auto& v : items) EXPECT_EQ(*v.as_string(), "0123456789abcdef0123");
    EXPECT_THROW((void)items.at(41), std::out_of_range);

    // A value assigned one of its own items.
    auto tree = Value::parse(R"([[1,[2,"a long string past the inline size"]],3])");
    ASSERT_TRUE(tree);
    // Copied first as the expected value, since the assignment below replaces the tree that holds
    // the item.
    Value inner = (*tree->as_array())[0];
    *tree = (*tree->as_array())[0];
    EXPECT_EQ(*tree, inner);
    EXPECT_EQ(tree->dump(), R"([1,[2,"a long string past the inline size"]])");
}

// Two values follow each other in one input; the second read starts where the first stopped.
TEST(JsonValue, ReadLeavesReaderAfterTheValue) {
    Reader r(R"([1,2] {"a":1})");
    auto first = Value::read(r);
    ASSERT_TRUE(first);
    auto second = Value::read(r);
    ASSERT_TRUE(second);
    EXPECT_TRUE(r.finish());
    EXPECT_EQ(second->dump(), R"({"a":1})");
}

}  // namespace
}  // namespace tessaril::json
