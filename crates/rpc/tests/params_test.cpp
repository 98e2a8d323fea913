/*
 * Tables of inputs and expected outcomes drive the checks on RPC parameter handling. JSON text is
 * parsed first, then matched against a fixed positional shape, with refusals compared down to the
 * code and full message. The same kind of parsed value is also walked element by element without a
 * shape. Block tags are checked in two stages, first as text turned into a tag, then as a tag
 * turned into a height, where the head is supplied by a callback. The last test pins the exact
 * error objects that callers receive.
 */
#include "tessaril/rpc/params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace server = tessaril_rpc::server;
namespace json = tessaril::json;

// One request against one shape; the name appears in the trace, so a failing row can be told apart
// from its neighbours in the loop.
struct ShapeCase {
    std::string_view name;
    const server::Shape* shape;
    std::string_view params;  // JSON text; empty: no "params" member
    bool accepted;
};

// Both the element count and the type of each element must fit. Null passes only where the shape
// allows it, so ["0xaa",null] fits ADDRESS_BLOCK while ["0xaa"] is one element short. Heights must
// be whole numbers within 64 bits: 18446744073709551615 (2^64 - 1) is accepted and the next
// integer is refused.
TEST(ReadPositional, AcceptsExactlyTheShape) {
    const ShapeCase cases[] = {
        {"address alone misses the block", &server::ADDRESS_BLOCK, R"(["0xaa"])", false},
        {"address and null", &server::ADDRESS_BLOCK, R"(["0xaa",null])", true},
        {"address and tag", &server::ADDRESS_BLOCK, R"(["0xaa","latest"])", true},
        {"block as a number", &server::ADDRESS_BLOCK, R"(["0xaa",1])", false},
        {"one too many", &server::ADDRESS_BLOCK, R"(["0xaa","latest",1])", false},
        {"named parameters", &server::ADDRESS_BLOCK, R"({"address":"0xaa","block":"latest"})", false},
        {"absent parameters", &server::ADDRESS, "", false},
        {"null parameters", &server::ADDRESS, "null", false},
        {"address as number", &server::ADDRESS, "[5]", false},
        {"tag without flag", &server::BLOCK_FULL, R"(["latest"])", false},
        {"flag as string", &server::BLOCK_FULL, R"(["latest","false"])", false},
        {"tag and flag", &server::BLOCK_FULL, R"(["latest",false])", true},
        {"hash and flag", &server::HASH_FULL, R"(["0x00",true])", true},
        {"height as hex string", &server::HEIGHT, R"(["0x10"])", false},
        {"height as number", &server::HEIGHT, "[16]", true},
        {"negative height", &server::HEIGHT, "[-1]", false},
        {"fractional height", &server::HEIGHT, "[1.5]", false},
        {"height beyond 64 bits", &server::HEIGHT, "[18446744073709551616]", false},
        {"largest height", &server::HEIGHT, "[18446744073709551615]", true},
        {"slot shape needs all three", &server::ADDRESS_SLOT_BLOCK, R"(["0xaa","0x0"])", false},
        {"slot shape with null block", &server::ADDRESS_SLOT_BLOCK, R"(["0xaa","0x0",null])", true},
        {"slot as null", &server::ADDRESS_SLOT_BLOCK, R"(["0xaa",null,null])", false},
        {"filter takes any value", &server::FILTER, R"([{"address":5}])", true},
        {"filter takes a string", &server::FILTER, R"(["x"])", true},
        {"filter missing", &server::FILTER, "[]", false},
        {"filter id as number", &server::FILTER_ID, "[1]", false},
        {"raw tx", &server::RAW_TX, R"(["0x02"])", true},
        {"block tag alone", &server::BLOCK, R"(["earliest"])", true},
        {"hash as null", &server::HASH, "[null]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty for a row without params, which keeps an absent member apart from the row
        // whose params parse to a JSON null.
        std::optional<json::Value> params;
        if (!c.params.empty()) {
            auto parsed = json::Value::parse(c.params);
            ASSERT_TRUE(parsed);
            params = std::move(parsed).value();
        }
        // A null pointer stands for a request that has no params member at all.
        auto r = server::read_positional(params ? &*params : nullptr, *c.shape);
        EXPECT_EQ(r.has_value(), c.accepted);
        if (!r) {
            EXPECT_EQ(r.error().code, -32602);
            // The text comes from the shape, not from the mismatch found, so a wrong count and a
            // wrong type give the same message.
            EXPECT_EQ(r.error().message, "invalid params: " + std::string(c.shape->message));
            EXPECT_FALSE(r.error().data);
        }
    }
}

TEST(ReadPositional, AccessorsReadTheElements) {
    auto params = json::Value::parse(R"(["0xaa",null,16,true])");
    ASSERT_TRUE(params);
    // The trailing 2 is the element count: the four-element array is refused although its first
    // two elements would fit.
    static constexpr server::Shape shape{"expected [x]", {server::Elem::String, server::Elem::StringOrNull}, 2};
    auto r = server::read_positional(&*params, shape);
    EXPECT_FALSE(r);  // four elements for a shape of two
    auto two = json::Value::parse(R"(["0xaa",null])");
    auto ok = server::read_positional(&*two, shape);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->string(0), "0xaa");
    // A null element is accepted by StringOrNull and then reads as an empty optional, not as an
    // empty string.
    EXPECT_FALSE(ok->optional_string(1));
    auto h = json::Value::parse("[16]");
    auto height = server::read_positional(&*h, server::HEIGHT);
    ASSERT_TRUE(height);
    EXPECT_EQ(height->height(0), 16u);
}

// Walks an array without a shape, so elements of mixed types come out in order and the caller
// checks each type.
TEST(ParamSequence, YieldsElementsThenNothing) {
    auto arr = json::Value::parse(R"([{"to":"0x1"},"latest"])");
    server::ParamSequence seq(&*arr);
    const auto* first = seq.next();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->as_object(), nullptr);
    const auto* second = seq.next();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second->as_string(), "latest");
    EXPECT_EQ(seq.next(), nullptr);
    // Reading past the end is repeatable: a second call still gives null and does not start over.
    EXPECT_EQ(seq.next(), nullptr);

    // Only arrays have elements to give; the member of the object {"a":1} is not yielded as a
    // parameter.
    for (std::string_view text : {"null", R"({"a":1})", "5"}) {
        SCOPED_TRACE(text);
        auto v = json::Value::parse(text);
        server::ParamSequence other(&*v);
        EXPECT_EQ(other.next(), nullptr);
    }
    server::ParamSequence none(nullptr);
    EXPECT_EQ(none.next(), nullptr);
}

// An empty error marks a row that must succeed; otherwise the tag field is left at its default and
// not compared.
struct TagCase {
    std::string_view text;
    server::BlockTag tag;
    std::string error;
};

// Tags match by exact case and without trimming. Other text is read as hexadecimal, with or
// without the prefix, so "10" gives 16, not ten. "LATEST" therefore fails as a bad digit, and "0x"
// fails because nothing is left after the prefix.
TEST(BlockTag, ReadsTagsExactlyAndNumbersAsQuantities) {
    using K = server::BlockTag::Kind;
    const TagCase cases[] = {
        {"earliest", {K::Number, 0}, ""},
        {"latest", {K::Head, 0}, ""},
        {"pending", {K::Head, 0}, ""},
        {"safe", {K::Head, 0}, ""},
        {"finalized", {K::Head, 0}, ""},
        {"0x10", {K::Number, 16}, ""},
        {"10", {K::Number, 16}, ""},
        {"LATEST", {}, "invalid digit found in string"},
        {"Earliest", {}, "invalid digit found in string"},
        {" latest", {}, "invalid digit found in string"},
        {"0x", {}, "cannot parse integer from empty string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = server::read_block_tag(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, c.tag);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(BlockTag, ResolvesTheHeadOnlyForHeadTags) {
    // Counts callback runs, to show that "0x5" resolves without touching the head and "latest"
    // reads it once.
    int reads = 0;
    auto head = [&]() -> tessaril::Result<std::uint64_t, std::string> {
        ++reads;
        return std::uint64_t{42};
    };
    EXPECT_EQ(*server::resolve_block_tag("0x5", head), 5u);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(*server::resolve_block_tag("latest", head), 42u);
    EXPECT_EQ(reads, 1);
    // A head that can't be read must surface its own error text unchanged instead of falling back
    // to some height.
    auto failing = []() -> tessaril::Result<std::uint64_t, std::string> { return std::string("not initialised"); };
    auto r = server::resolve_block_tag("pending", failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not initialised");
}

TEST(ErrorObjects, CarryTheirCodesAndPrefixes) {
    EXPECT_EQ(server::invalid_params("unknown block"),
              (server::RpcError{-32602, "invalid params: unknown block", std::nullopt}));
    EXPECT_EQ(server::internal("storage error: boom"),
              (server::RpcError{-32603, "internal error: storage error: boom", std::nullopt}));
    // Empty revert output still carries data, as "0x"; the other two error kinds have no data at
    // all.
    EXPECT_EQ(server::revert_error({}), (server::RpcError{3, "execution reverted", std::string("0x")}));
    // The leading zero digit of the first byte must survive, giving 0x08c3 and not 0x8c3.
    const std::uint8_t out[] = {0x08, 0xc3};
    EXPECT_EQ(server::revert_error(out).data, std::string("0x08c3"));
}

}  // namespace
