/*
 * Turns a sample block into a consensus value and back, and checks which altered values are
 * refused. value_from_block writes the block as JSON text and takes the header's hash as the id;
 * block_from_value parses that text and refuses it when the id no longer fits. Each test starts
 * from the same block, so a difference in outcome comes from what that test changes.
 */
#include "tessaril/consensus_bft/block_codec.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace tessaril_bft;
using namespace tessaril_bft::block_codec;

Block sample() {
    Block b;
    b.header.number = 7;
    b.header.gas_limit = 30'000'000;
    b.header.timestamp = 1'700'000'000;
    b.header.parent_hash.bytes.fill(0x11);
    return b;
}

// Keeps v's id and swaps only the text, so a refusal in the cases below comes from the text.
Value with_text(const Value& v, const std::string& text) {
    Value out = v;
    out.block = SharedBytes(tessaril::Bytes(text.begin(), text.end()));
    return out;
}

std::string text_of(const Value& v) { return std::string(v.block.view().begin(), v.block.view().end()); }

TEST(BlockCodec, ValueRoundTrip) {
    const auto b = sample();
    const auto v = value_from_block(b);
    EXPECT_EQ(v.value_id.bytes, b.header.hash().bytes);
    auto back = block_from_value(v);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
    EXPECT_EQ(JsonBlockCodec{}.encode(*back), v.block);
    EXPECT_EQ(text_of(v).rfind("{\"header\":", 0), 0u);
}

TEST(BlockCodec, RefusedValues) {
    const auto v = value_from_block(sample());
    const std::string text = text_of(v);
    auto changed_id = v;
    changed_id.value_id.bytes[31] ^= 1;
    struct Case {
        const char* name;
        Value value;
        bool accepted;
    };
    const Case cases[] = {
        {"one id byte changed", changed_id, false},
        {"trailing whitespace", with_text(v, " \n" + text + " \t\r\n"), true},
        {"a second value after the block", with_text(v, text + " {}"), false},
        {"empty text", with_text(v, ""), false},
        {"not JSON", with_text(v, "{\"header\""), false},
        {"wrong shape", with_text(v, "[1,2]"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(block_from_value(c.value).has_value(), c.accepted);
    }
}

TEST(BlockCodec, SealIsNotPartOfTheId) {
    auto b = sample();
    const auto v = value_from_block(b);
    // A default seal is enough to change the JSON, but the header stays as it was, and with it the
    // id.
    b.seal = tessaril_types::Signature{};
    const auto sealed = value_from_block(b);
    EXPECT_EQ(sealed.value_id, v.value_id);
    EXPECT_NE(sealed.block, v.block);
    // Pairs the unsealed value's id with the sealed text, which is accepted because the seal has
    // no part in the id.
    auto back = block_from_value(with_text(v, text_of(sealed)));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->seal.has_value());
}

}  // namespace
