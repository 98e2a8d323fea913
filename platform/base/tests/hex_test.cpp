/*
 * Pins the hex encoding, the decoding of either case and the exact error texts. The refusals run
 * as a table, so decode and decode_into share one loop, and where an input has two faults the
 * expected message shows which check comes first.
 */
#include "tessaril/hex.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tessaril::hex {
namespace {

TEST(Hex, EncodesLowerCase) {
    const Bytes b{0x00, 0x0a, 0xff, 0xAB};
    EXPECT_EQ(encode(b), "000affab");
    EXPECT_EQ(encode_prefixed(b), "0x000affab");
    EXPECT_EQ(encode_prefixed({}), "0x");
}

TEST(Hex, DecodesEitherCaseAfterPrefix) {
    // strip_prefix has to run first, because decode would report the 'X' as a bad digit.
    EXPECT_EQ(*decode(strip_prefix("0XaBcD")), (Bytes{0xab, 0xcd}));
    EXPECT_EQ(*decode(strip_prefix("0x")), Bytes{});
    EXPECT_EQ(*decode(""), Bytes{});
}

struct Refusal {
    const char* name;
    std::string_view text;
    std::size_t fixed;  // 0: variable length
    const char* message;
};

TEST(Hex, RefusalsCarryTheirFixedTexts) {
    // The control character's literal is split so that the digit 0 isn't read as part of the \x01
    // escape.
    const Refusal cases[] = {
        {"odd count", "abc", 0, "odd number of digits"},
        {"odd count beats a bad digit", "zzz", 0, "odd number of digits"},
        {"bad digit with its index", "00g0", 0, "invalid character 'g' at position 2"},
        {"bad low nibble", "0z", 0, "invalid character 'z' at position 1"},
        {"quote is escaped", "'0", 0, "invalid character '\\'' at position 0"},
        {"control char is escaped", std::string_view("\x01" "0", 2), 0, "invalid character '\\u{1}' at position 0"},
        {"fixed: odd beats length", "000", 2, "odd number of digits"},
        {"fixed: wrong even length", "00", 2, "invalid string length"},
        {"fixed: length beats bad digit", "zz", 2, "invalid string length"},
        {"fixed: bad digit", "00zz", 2, "invalid character 'z' at position 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fixed == 0) {
            auto r = decode(c.text);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.message);
        } else {
            // The span, not the buffer, sets the length wanted; eight bytes are ample for the
            // table's largest fixed size, 2.
            std::array<std::uint8_t, 8> buf{};
            auto r = decode_into(c.text, std::span(buf.data(), c.fixed));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

}  // namespace
}  // namespace tessaril::hex
