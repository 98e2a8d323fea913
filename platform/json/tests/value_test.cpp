#include <gtest/gtest.h>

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
        EXPECT_EQ(*again, *v);
    }
    EXPECT_EQ(Value::parse(" { \"k\" : [ 1 , 2 ] } ")->dump(), R"({"k":[1,2]})");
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
        want += "\"k" + std::to_string(i) + "\":" + std::to_string(i == 3 ? 100 : i == 30 ? 200 : i) + ",";
    }
    text += "\"k3\":100,\"k30\":200}";
    want.back() = '}';
    auto big = Value::parse(text);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->dump(), want);
}

TEST(JsonValue, Accessors) {
    auto v = Value::parse(R"({"n":42,"neg":-7,"big":18446744073709551616,"s":"x","f":1.5})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("n")->as_u64(), 42u);
    EXPECT_EQ(v->find("neg")->as_i64(), -7);
    EXPECT_FALSE(v->find("neg")->as_u64());
    EXPECT_FALSE(v->find("big")->as_u64());
    EXPECT_FALSE(v->find("f")->as_u64());
    EXPECT_EQ(*v->find("s")->as_string(), "x");
    EXPECT_EQ(v->find("missing"), nullptr);
    EXPECT_EQ(v->find("s")->kind(), Kind::String);

    Value built{Value::Object{}};
    built.set("x", Value::number(std::uint64_t{1}));
    built.set("y", Value{Value::Array{Value{true}, Value{}}});
    built.set("x", Value{"two"});
    EXPECT_EQ(built.dump(), R"({"x":"two","y":[true,null]})");
}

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
