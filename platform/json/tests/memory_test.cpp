// The document tree's heap cost, counted by a replaced operator new: a parse
// holds a small multiple of the text it reads, whatever the text's shape, so
// a server that admits a request body knows what its tree can cost.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tessaril/json/value.hpp"
#include "tessaril/testing/alloc_counter.hpp"

namespace tessaril::json {
namespace {

// Heap bytes per byte of text a parse may hold at its peak. The densest
// shapes take 12: one-digit numbers (a 24-byte value per two bytes) and
// one-number arrays (a value and a one-item block per four bytes); the
// first pass adds its item count of 4 bytes per array or object.
constexpr std::size_t BYTES_PER_TEXT_BYTE = 14;
constexpr std::size_t SLACK = 4096;

std::string repeated(std::string_view open, std::string_view item, std::size_t count, std::string_view close) {
    std::string out(open);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ',';
        out += item;
    }
    out += close;
    return out;
}

std::string request_of(std::string_view item, std::size_t count) {
    return repeated(R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[[)", item, count, "]]}");
}

std::string wide_object(std::size_t keys, std::size_t key_length) {
    std::string out = "{";
    for (std::size_t i = 0; i < keys; ++i) {
        if (i != 0) out += ',';
        const std::string digits = std::to_string(i);
        out += '"';
        out.append(key_length > digits.size() ? key_length - digits.size() : 0, 'k');
        out += digits;
        out += "\":1";
    }
    out += '}';
    return out;
}

TEST(JsonValueMemory, AParseHoldsASmallMultipleOfItsText) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"one-digit numbers", request_of("1", 100'000)},
        {"one-letter strings", request_of("\"a\"", 60'000)},
        {"empty arrays", request_of("[]", 60'000)},
        {"empty objects", request_of("{}", 60'000)},
        {"arrays of one number", request_of("[1]", 50'000)},
        {"small objects", request_of(R"({"a":1})", 30'000)},
        {"escaped strings", request_of(R"("\n")", 50'000)},
        {"escaped quotes, backslashes and commas in strings", request_of(R"("\"\\\",[")", 30'000)},
        {"strings past the inline size", request_of("\"0123456789abcdef\"", 20'000)},
        {"an object of many short keys", wide_object(50'000, 1)},
        {"an object of many long keys", wide_object(20'000, 20)},
        {"repeated keys", repeated("{", R"("k":[1,2,3])", 20'000, "}")},
        {"deep nesting", repeated(std::string(100, '['), "1", 1, std::string(100, ']'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tessaril::testing::AllocScope scope;
        auto v = Value::parse(c.text);
        ASSERT_TRUE(v) << v.error().to_string();
        const std::size_t bound = BYTES_PER_TEXT_BYTE * c.text.size() + SLACK;
        EXPECT_LE(scope.peak_bytes(), bound) << "text of " << c.text.size() << " bytes";
        EXPECT_LE(scope.live_bytes(), bound);
    }
}

// Failing parses hold no more than passing ones, and free what they took.
TEST(JsonValueMemory, AFailedParseLeavesNothing) {
    const std::string object = wide_object(30'000, 3);
    const std::size_t cut = object.find(',', object.size() / 2);
    std::string doubled_comma = object.substr(0, cut);
    doubled_comma += ',';
    doubled_comma += object.substr(cut);
    const std::string texts[] = {
        request_of("1", 50'000).substr(0, 60'000),
        request_of("1", 50'000) + "x",
        doubled_comma,
    };
    for (const auto& t : texts) {
        tessaril::testing::AllocScope scope;
        {
            auto v = Value::parse(t);
            EXPECT_FALSE(v);
        }
        EXPECT_LE(scope.peak_bytes(), BYTES_PER_TEXT_BYTE * t.size() + SLACK);
        EXPECT_EQ(scope.live_bytes(), 0u);
    }
}

}  // namespace
}  // namespace tessaril::json
