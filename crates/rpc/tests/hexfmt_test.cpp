/*
 * Pins down the hex readers and writers of the RPC layer: which texts a reader accepts, the value
 * it returns and the exact wording of a refusal. The readers run over tables of rows, where an
 * empty error text selects the success branch and a filled one is compared with the message word
 * for word. Readers may judge the same text differently, so the tables are best read side by side:
 * a doubled prefix passes as data but fails in the fixed-length reader. The writers are checked on
 * fixed values, and quantities also go back through their reader.
 */
#include "tessaril/rpc/hexfmt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace hexfmt = tessaril_rpc::hexfmt;
using tessaril::Uint256;

// These texts are compared whole with the readers' messages, so rewording one there breaks the
// rows that use it here.
const std::string EMPTY_INT = "cannot parse integer from empty string";
const std::string BAD_DIGIT = "invalid digit found in string";
const std::string TOO_LARGE = "number too large to fit in target type";
const std::string ODD = "odd number of digits";

// In a refused row the value is not read, so the 0 written there carries no meaning.
struct QuantityCase {
    std::string_view name;
    std::string text;
    std::uint64_t value;
    std::string error;  // empty: accepted
};

// Digits are judged from left to right and the first fault decides. A g straight after a full
// 64-bit value is a bad digit, while 0x1000000000000000000g has already overflowed at its 17th
// digit, before the g is reached. Length alone is no fault: a long run of zeros ending in 1 still
// gives 1.
TEST(ParseQuantity, ReadsAndRefusesByTheTable) {
    const QuantityCase cases[] = {
        {"zero with prefix", "0x0", 0, ""},
        {"zero without prefix", "0", 0, ""},
        {"no prefix is still hex", "10", 16, ""},
        {"upper-case digits", "0xABcd", 0xabcd, ""},
        {"prefix alone", "0x", 0, EMPTY_INT},
        {"empty text", "", 0, EMPTY_INT},
        {"upper-case X is no prefix", "0X1a", 0, BAD_DIGIT},
        {"plus sign dropped", "0x+1f", 31, ""},
        {"minus sign is a bad digit", "0x-1", 0, BAD_DIGIT},
        {"lone plus", "+", 0, BAD_DIGIT},
        {"lone minus after prefix", "0x-", 0, BAD_DIGIT},
        {"double plus", "++1", 0, BAD_DIGIT},
        {"largest u64", "0xffffffffffffffff", UINT64_MAX, ""},
        {"one past u64", "0x10000000000000000", 0, TOO_LARGE},
        {"many leading zeros", "0x000000000000000000001", 1, ""},
        {"blank around is a bad digit", " 0x1", 0, BAD_DIGIT},
        {"bad digit at the overflow point wins", "0xffffffffffffffffg", 0, BAD_DIGIT},
        {"overflow before a later bad digit", "0x1000000000000000000g", 0, TOO_LARGE},
        {"tag in capitals", "LATEST", 0, BAD_DIGIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = hexfmt::parse_quantity(c.text);
        if (c.error.empty()) {
            // This has to be an ASSERT, because the next line dereferences r. It leaves the whole
            // test, so the rows after a failing one are not run.
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.value);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// The expected bytes are kept as text because the test writes the parsed bytes back with
// hexfmt::data. That writer gives lower-case digits and a single prefix, so 0xaBcD is expected as
// 0xabcd.
struct DataCase {
    std::string_view name;
    std::string text;
    std::string hex;    // the bytes expected, as data text
    std::string error;  // empty: accepted
};

// Positions count from zero after up to two prefixes are taken off, so the z of 0x0X1z is at
// position 1. The byte 0xe9 is reported as the character with that code point, which takes the two
// bytes c3 a9 in UTF-8.
TEST(ParseData, ReadsAndRefusesByTheTable) {
    const DataCase cases[] = {
        {"prefix alone is empty", "0x", "0x", ""},
        {"empty text is empty", "", "0x", ""},
        {"odd digit count", "0x0", "", ODD},
        {"bad first character", "0xzz", "", "invalid character 'z' at position 0"},
        {"bad later character", "0x12g4", "", "invalid character 'g' at position 2"},
        {"prefix twice", "0x0x12", "0x12", ""},
        {"upper-case prefix alone", "0X12", "0x12", ""},
        {"no prefix", "12", "0x12", ""},
        {"mixed case", "0xaBcD", "0xabcd", ""},
        {"line feed shown escaped", "0x1\n", "", "invalid character '\\n' at position 1"},
        {"byte above 127 shown as its code point", "0x1\xe9", "", "invalid character '\xc3\xa9' at position 1"},
        {"position counts after both prefixes", "0x0X1z", "", "invalid character 'z' at position 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = hexfmt::parse_data(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(hexfmt::data(*r), c.hex);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// Serves both address readers, which take similar texts but check them in a different order.
struct FixedCase {
    std::string_view name;
    std::string text;
    std::string error;  // empty: accepted
};

// The text is first read as data and only then measured. So 39 digits fail for their odd count,
// and 37 digits with a final z fail for the character, although both are also too short for an
// address.
TEST(ParseAddressAndHash, RequireTheirLengthAfterTheDataRules) {
    const std::string a40(40, 'a');
    const FixedCase addresses[] = {
        {"40 digits without prefix", a40, ""},
        {"mixed case without checksum", "0x" + std::string(20, 'A') + std::string(20, 'b'), ""},
        {"38 digits", "0x" + std::string(38, 'a'), "address must be 20 bytes"},
        {"42 digits", "0x" + std::string(42, 'a'), "address must be 20 bytes"},
        {"odd count first", "0x" + std::string(39, 'a'), ODD},
        {"bad character before length", "0x" + std::string(37, 'a') + "z", "invalid character 'z' at position 37"},
        {"prefix twice", "0x0x" + a40, ""},
    };
    for (const auto& c : addresses) {
        SCOPED_TRACE(c.name);
        auto r = hexfmt::parse_address(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            // Among the accepted rows only the mixed-case one ends in b, so its last byte is 0xbb
            // and the others end in 0xaa.
            EXPECT_EQ(r->bytes[19], c.text.back() == 'b' ? 0xbb : 0xaa);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    // Forty digits are sound data but give 20 bytes, which is too short for a hash.
    auto short_hash = hexfmt::parse_b256("0x" + a40);
    ASSERT_FALSE(short_hash);
    EXPECT_EQ(short_hash.error().message(), "hash must be 32 bytes");
    // The 62 zeros and 01 make 64 digits; finding the 1 in byte 31 shows that bytes keep the order
    // of the text.
    auto hash = hexfmt::parse_b256(std::string(62, '0') + "01");
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->bytes[31], 1);
}

// Only one prefix is taken off here, and the length is settled before the characters. With 0x0x
// and 38 digits, 40 characters remain after the first prefix, so the length passes and the second
// x is refused at position 1.
TEST(ParseFixed, ChecksParityOfTheWholeTextThenLengthThenCharacters) {
    const std::string a40(40, 'a');
    const FixedCase cases[] = {
        {"lower prefix", "0x" + a40, ""},
        {"upper prefix", "0X" + a40, ""},
        {"no prefix", a40, ""},
        {"two bytes", "0x12", "invalid string length"},
        {"41 characters", "0x" + std::string(39, 'a'), ODD},
        {"prefix twice is a bad character", "0x0x" + std::string(38, 'a'), "invalid character 'x' at position 1"},
        {"bad character", "0x" + std::string(39, 'a') + "g", "invalid character 'g' at position 39"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = hexfmt::parse_fixed_address(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    // The hash reader gives the same general length message as the address reader, whereas
    // parse_b256 names the size it wants.
    auto topic = hexfmt::parse_fixed_b256("0x" + a40);
    ASSERT_FALSE(topic);
    EXPECT_EQ(topic.error().message(), "invalid string length");
}

// The call value table below uses this type too; there slot holds the expected amount.
struct SlotCase {
    std::string_view name;
    std::string text;
    Uint256 slot;
    std::string error;  // empty: accepted
};

// An odd digit count is no error here, unlike in parse_data: 0x1f4 is read as the number 500.
TEST(ParseStorageSlot, ReadsOddLengthsAsNumbers) {
    const std::string hashed = "0x0" + std::string(62, 'f') + "e";  // a hashed slot with a leading zero nibble
    // For the hashed slot, taking 1 from the maximum turns the last f into e, and taking off 0xf
    // shifted by 252 bits clears the top digit. That leaves 0, 62 times f, and e. The 33-byte row
    // loses its leading ff, so 7 remains.
    const SlotCase cases[] = {
        {"prefix alone is slot 0", "0x", 0, ""},
        {"one digit, as ethers sends slot 0", "0x0", 0, ""},
        {"two digits", "0x01", 1, ""},
        {"odd quantity", "0x1f4", 500, ""},
        {"odd without prefix", "5", 5, ""},
        {"prefix twice odd", "0x0x1", 1, ""},
        {"hashed slot with leading zero nibble, 63 digits", "0x" + std::string(62, 'f') + "e",
         Uint256::max() - Uint256(1) - (Uint256(0xf) << 252), ""},
        {"hashed slot, 64 digits", hashed, Uint256::max() - Uint256(1) - (Uint256(0xf) << 252), ""},
        {"33 bytes keep the last 32", "0xff" + std::string(62, '0') + "07", 7, ""},
        {"bad character in odd text at its own position", "0x1z3", 0, "invalid character 'z' at position 1"},
        {"bad character in even text", "0x1z", 0, "invalid character 'z' at position 1"},
        {"stray x in odd text", "x12", 0, "invalid character 'x' at position 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = hexfmt::parse_storage_slot(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.slot) << r->to_hex();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// Characters are taken from the right, so the rightmost fault is the one reported: h in 0xg1h.
// With 0xz1 and 64 zeros, the 1 is the 65th digit from the right and is met before the z, so the
// size error wins.
TEST(ParseCallValue, ReadsFromTheRightWithItsOwnTexts) {
    const SlotCase cases[] = {
        {"prefix alone is zero", "0x", 0, ""},
        {"empty is zero", "", 0, ""},
        {"prefix twice", "0x0x10", 16, ""},
        {"underscore skipped", "0x1_0", 16, ""},
        {"upper-case digits", "0xFF", 255, ""},
        {"rightmost bad character decides", "0xg1h", 0, "value: invalid digit: h"},
        {"upper-case X prefix is a bad digit", "0X1", 0, "value: invalid digit: X"},
        {"non-ASCII character named whole", "0x1\xc3\xa9", 0, "value: invalid digit: \xc3\xa9"},
        {"64 digits fit", "0x" + std::string(64, 'f'), Uint256::max(), ""},
        {"leading zeros beyond 64 digits", "0x00" + std::string(64, 'f'), Uint256::max(), ""},
        {"non-zero 65th digit", "0x1" + std::string(64, '0'), 0,
         "value: the value is too large to fit the target type"},
        {"too large met before a bad character further left", "0xz1" + std::string(64, '0'), 0,
         "value: the value is too large to fit the target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = hexfmt::parse_call_value(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.slot) << r->to_hex();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(HexWriters, WriteQuantitiesDataAndNonces) {
    EXPECT_EQ(hexfmt::quantity(std::uint64_t{0}), "0x0");
    EXPECT_EQ(hexfmt::quantity(std::uint64_t{255}), "0xff");
    EXPECT_EQ(hexfmt::quantity(UINT64_MAX), "0xffffffffffffffff");
    // This is the smallest value that needs 17 digits, one past the 64-bit maximum above.
    EXPECT_EQ(hexfmt::quantity(static_cast<unsigned __int128>(1) << 64), "0x10000000000000000");
    EXPECT_EQ(hexfmt::quantity(Uint256{}), "0x0");
    EXPECT_EQ(hexfmt::quantity(Uint256(1) << 255), "0x8" + std::string(63, '0'));
    // The words run from the least significant up: 5 is the lowest, and the 1 at index 2 stands
    // for 2^128. In hex that is a 1 followed by 32 digits, of which the last is 5.
    EXPECT_EQ(hexfmt::quantity(Uint256(std::array<std::uint64_t, 4>{5, 0, 1, 0})),
              "0x1" + std::string(16, '0') + std::string(15, '0') + "5");
    EXPECT_EQ(hexfmt::data({}), "0x");
    // Data keeps its leading zero byte, which a quantity would drop.
    const std::uint8_t two[] = {0x00, 0xab};
    EXPECT_EQ(hexfmt::data(two), "0x00ab");
    EXPECT_EQ(hexfmt::block_nonce(0), "0x0000000000000000");
    EXPECT_EQ(hexfmt::block_nonce(1), "0x0000000000000001");
    EXPECT_EQ(hexfmt::block_nonce(UINT64_MAX), "0xffffffffffffffff");
}

TEST(HexWriters, QuantityRoundTripsThroughTheReader) {
    std::uint64_t v = 1;
    // The values run 1, 4, 13, 40 and outgrow 64 bits before the loop ends. Unsigned arithmetic
    // then wraps by definition, so short and full-width numbers are both covered.
    for (int i = 0; i < 64; ++i, v = v * 3 + 1) {
        auto r = hexfmt::parse_quantity(hexfmt::quantity(v));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, v);
    }
}

}  // namespace
