// Random edits of valid value texts into the value readers: a refusal is
// fine, a crash or an out-of-bounds read is not, and whatever reads must
// write back to a text that reads the same.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tessaril/testing/seed.hpp"
#include "tessaril/types/value.hpp"

namespace tessaril_types {
namespace {

template <class T>
void exercise(const std::string& text) {
    auto v = from_json<T>(text);
    if (!v) {
        EXPECT_TRUE(v.error().placed() || v.error().message.find("expected") != std::string::npos) << text;
        return;
    }
    auto again = from_json<T>(to_json(*v));
    ASSERT_TRUE(again) << text;
    EXPECT_TRUE(*again == *v) << text;
}

TEST(ValueJsonHostile, MutatedTexts) {
    std::mt19937_64 rng(tessaril::testing::test_seed("ValueJsonHostile.MutatedTexts"));
    const std::string seeds[] = {
        "\"0x" + std::string(40, 'a') + "\"",
        "\"0x" + std::string(64, 'F') + "\"",
        "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]",
        "\"0x0123456789abcdef\"",
        "\"0b1010_1010\"",
        "18446744073709551615",
        "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255]",
    };
    for (int i = 0; i < 5000; ++i) {
        std::string text = seeds[rng() % std::size(seeds)];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 4) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, 1, static_cast<char>(rng() % 256)); break;
                case 2: text[at] = "0123456789abcdefxXoOb_[],\" -.e{}"[rng() % 33]; break;
                default: text.resize(at); break;
            }
        }
        exercise<AccountAddress>(text);
        exercise<Bytes32>(text);
        exercise<LogsBloom>(text);
        exercise<ByteArray32>(text);
        exercise<ByteString>(text);
        exercise<Uint256>(text);
    }
}

}  // namespace
}  // namespace tessaril_types
