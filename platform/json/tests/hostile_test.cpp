// Random bytes and random edits of valid documents: the reader must refuse
// cleanly (never crash, never read out of bounds), and whatever the full
// reader accepts, the grammar-only skip must accept too.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tessaril/json/read.hpp"
#include "tessaril/json/value.hpp"
#include "tessaril/testing/seed.hpp"

namespace tessaril::json {
namespace {

const std::string_view SEEDS[] = {
    R"({"header":{"number":1,"hash":"0xabcdef","list":[1,2,3,{"x":null}]},"transactions":[],"seal":null})",
    R"([1,-2,3.5e-7,"s\u00e9\ud83d\ude00",true,false,null,{"a":{"b":[[]]}}])",
    R"({"a":"x\"y\\z\n","b":18446744073709551616,"c":-0,"d":[{},[]]})",
};

void exercise(std::string_view text) {
    auto full = Value::parse(text);
    Reader skip(text);
    Status skipped = skip.skip_value();
    // skip_value stops after one value; finish() then refuses trailing text, as parse does, so the
    // two verdicts can be compared.
    if (skipped) skipped = skip.finish();
    if (full) {
        EXPECT_TRUE(skipped) << text;
        // Round trip: what was accepted must write out as text that parses to an equal tree.
        auto again = Value::parse(full->dump());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *full);
    } else {
        EXPECT_TRUE(full.error().placed());
        // A text of n bytes has at most n newlines, so no line number can exceed n + 1.
        EXPECT_LE(full.error().line, text.size() + 1);
    }
    // Typed readers over arbitrary text.
    Reader r(text);
    // The outcome is ignored; this run is there to catch crashes and bad reads.
    std::vector<std::optional<std::uint64_t>> list;
    (void)read_value(r, list);
}

TEST(JsonHostile, RandomBytes) {
    std::mt19937_64 rng(tessaril::testing::test_seed("JsonHostile.RandomBytes"));
    const std::string alphabet = "{}[]:,\"\\ntrufalse0123456789-+.eE \t\n\x01\xff\xc3\xa9u";
    for (int i = 0; i < 4000; ++i) {
        std::string text;
        const std::size_t len = rng() % 40;
        for (std::size_t j = 0; j < len; ++j) {
            // One byte in four is arbitrary; the rest come from JSON's own characters, so that
            // some texts get past the first token.
            text += (rng() % 4 == 0) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
        }
        exercise(text);
    }
}

TEST(JsonHostile, MutatedDocuments) {
    std::mt19937_64 rng(tessaril::testing::test_seed("JsonHostile.MutatedDocuments"));
    for (int i = 0; i < 6000; ++i) {
        std::string text(SEEDS[rng() % std::size(SEEDS)]);
        const int edits = 1 + static_cast<int>(rng() % 3);
        // Erasing or truncating can empty the text, and the modulo below would then divide by
        // zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 4) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, 1, static_cast<char>(rng() % 256)); break;
                case 2: text[at] = static_cast<char>(rng() % 128); break;
                // Cuts the document off at a random point.
                default: text.resize(at); break;
            }
        }
        exercise(text);
    }
}

TEST(JsonHostile, DeepNestingIsRefusedNotOverflowed) {
    // The reader recurses per level, so it must stop at its limit long before 100000 frames.
    const std::string deep(100000, '[');
    auto v = Value::parse(deep);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "recursion limit exceeded");
    const std::string balanced = std::string(50000, '[') + std::string(50000, ']');
    Reader r(balanced);
    // skip_value is not held to that limit: 50000 balanced levels pass.
    EXPECT_TRUE(r.skip_value());
}

}  // namespace
}  // namespace tessaril::json
