// Text forms of Uint256 and the 128-bit helpers.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "gmp_oracle.hpp"
#include "tessaril/testing/seed.hpp"
#include "tessaril/uint128.hpp"
#include "tessaril/uint256.hpp"
#include "tessaril/uint256_fmt.hpp"

namespace tessaril {
namespace {

using Kind = Uint256ParseError::Kind;

const std::string MAX_HEX = std::string("0x").append(64, 'f');
const std::string MAX_DEC = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
// One more than MAX_DEC and equally long at 78 digits, so the two cannot be told apart by length;
// the overflow has to be found in the value.
const std::string POW256_DEC = "115792089237316195423570985008687907853269984665640564039457584007913129639936";

struct ParseCase {
    const char* name;
    std::string text;
    std::optional<Uint256> value;  // nullopt: refused with `error`
    // Read only when `value` is empty, so rows that expect success can leave it out.
    Kind error = Kind::InvalidDigit;
};

TEST(Uint256Text, FromStringRules) {
    const Uint256 max = Uint256::max();
    // Octal digits carry three bits: 85 sevens fill 255 bits and a leading 1 makes 256, while 2
    // followed by 85 zeros is 2 * 2^255, one past the maximum. Leading zeros do not count towards
    // the limit. A hundred nines already overflow, yet the trailing z must still be reported as
    // InvalidDigit, so scanning has to go on after an overflow. The NUL row passes its length
    // explicitly, since a plain literal would end at the NUL.
    const ParseCase cases[] = {
        {"empty text is zero", "", 0},
        {"prefix alone is zero", "0x", 0},
        {"upper-case prefix alone is zero", "0X", 0},
        {"octal prefix alone is zero", "0o", 0},
        {"binary prefix alone is zero", "0b", 0},
        {"decimal zero", "0", 0},
        {"hex zero", "0x0", 0},
        {"hex leading zeros", "0x0000", 0},
        {"decimal leading zeros", "000123", 123},
        {"ten to the eighteen", "1000000000000000000", Uint256(1'000'000'000'000'000'000ULL)},
        {"two to the 64 as a string", "18446744073709551616", Uint256(1) << 64},
        {"binary", "0b101", 5},
        {"upper-case binary prefix", "0B11", 3},
        {"octal", "0o17", 15},
        {"upper-case octal prefix", "0O777", 511},
        {"underscores in decimal", "1_000", 1000},
        {"underscores everywhere", "_1__0_", 10},
        {"underscores in hex", "0xde_ad", 0xdead},
        {"underscore alone after the prefix", "0x_", 0},
        {"mixed-case hex digits", "0xAbCd", 0xabcd},
        {"64 hex digits of all ones", MAX_HEX, max},
        {"upper-case 64 digits", std::string("0X").append(64, 'F'), max},
        {"leading zeros before 64 digits", std::string("0x000").append(64, 'f'), max},
        {"2^256 - 1 in decimal", MAX_DEC, max},
        {"256 binary digits", std::string("0b").append(256, '1'), max},
        {"2^256 - 1 in octal", std::string("0o1").append(85, '7'), max},
        {"65 significant hex digits", std::string("0x1").append(64, '0'), std::nullopt, Kind::Overflow},
        {"2^256 in decimal", POW256_DEC, std::nullopt, Kind::Overflow},
        {"far too many decimal digits", std::string(200, '9'), std::nullopt, Kind::Overflow},
        {"257 binary digits", std::string("0b1").append(256, '0'), std::nullopt, Kind::Overflow},
        {"2^256 in octal", std::string("0o2").append(85, '0'), std::nullopt, Kind::Overflow},
        {"non-hex digit", "0xg", std::nullopt, Kind::InvalidDigit},
        {"negative", "-1", std::nullopt, Kind::InvalidDigit},
        {"plus sign", "+1", std::nullopt, Kind::InvalidDigit},
        {"hex digit in decimal", "12a", std::nullopt, Kind::InvalidDigit},
        {"8 in octal", "0o8", std::nullopt, Kind::InvalidDigit},
        {"2 in binary", "0b2", std::nullopt, Kind::InvalidDigit},
        {"whitespace", " 1", std::nullopt, Kind::InvalidDigit},
        {"prefix twice", "0x0x1", std::nullopt, Kind::InvalidDigit},
        {"prefix after underscore", "0_x1", std::nullopt, Kind::InvalidDigit},
        {"bad digit wins over overflow", std::string(100, '9') + "z", std::nullopt, Kind::InvalidDigit},
        {"embedded NUL", std::string("1\0", 2), std::nullopt, Kind::InvalidDigit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = Uint256::from_string(c.text);
        if (c.value) {
            // ASSERT leaves the test function on failure, so the result is not dereferenced when
            // parsing was refused; the rows after it then do not run.
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r) << r->to_hex();
            EXPECT_EQ(r.error().kind, c.error);
        }
    }
}

TEST(Uint256Text, StrictReaders) {
    // Each text goes to both readers, and an empty optional means that reader refuses it.
    struct Case {
        const char* name;
        std::string text;
        std::optional<Uint256> hex, decimal;
    };
    // The same digits can pass one reader and fail the other. A 1 followed by 64 zeros is 16^64 =
    // 2^256 in hex, one too large, but 10^64 in decimal, which fits. The 66-character row shows
    // that the hex limit counts significant digits, not the length of the text.
    const Case cases[] = {
        {"empty", "", std::nullopt, std::nullopt},
        {"zero", "0", 0, 0},
        {"digits common to both", "10", 16, 10},
        {"leading zeros", "00ff", 255, std::nullopt},
        {"prefix is not a digit", "0x1", std::nullopt, std::nullopt},
        {"underscore", "1_0", std::nullopt, std::nullopt},
        {"sign", "-1", std::nullopt, std::nullopt},
        {"64 hex digits", std::string(64, 'f'), Uint256::max(), std::nullopt},
        {"65 hex digits", std::string("1").append(64, '0'), std::nullopt, exp(10, 64)},
        {"zeros before 64 digits", std::string("00").append(64, 'F'), Uint256::max(), std::nullopt},
        {"2^256 - 1 decimal", MAX_DEC, std::nullopt, Uint256::max()},
        {"2^256 decimal", POW256_DEC, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole optionals checks both acceptance and value, so a refused text needs no
        // separate branch.
        EXPECT_EQ(Uint256::from_hex(c.text), c.hex);
        EXPECT_EQ(Uint256::from_decimal(c.text), c.decimal);
    }
}

TEST(Uint256Text, WrittenForms) {
    struct Case {
        Uint256 value;
        const char* hex;
        const char* decimal;
    };
    // 2^64 is the first value that needs a second limb. 10^19 is the largest power of ten within
    // one 64-bit limb, and its nineteen zeros would be lost if a low group of digits were printed
    // without padding.
    const Case cases[] = {
        {0, "0x0", "0"},
        {255, "0xff", "255"},
        {256, "0x100", "256"},
        {Uint256(1) << 64, "0x10000000000000000", "18446744073709551616"},
        {Uint256(10'000'000'000'000'000'000ULL), "0x8ac7230489e80000", "10000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decimal);
        EXPECT_EQ(c.value.to_hex(), c.hex);
        EXPECT_EQ(c.value.to_decimal(), c.decimal);
        // The stream operator and fmt must give the same decimal text as to_decimal, not the hex
        // form.
        std::ostringstream os;
        os << c.value;
        EXPECT_EQ(os.str(), c.decimal);
        EXPECT_EQ(fmt::format("{}", c.value), c.decimal);
    }
    EXPECT_EQ(Uint256::max().to_hex(), MAX_HEX);
    EXPECT_EQ(Uint256::max().to_decimal(), MAX_DEC);
    // A width and alignment are honoured: 42 takes two of five columns and gets three spaces on
    // its left.
    EXPECT_EQ(fmt::format("[{:>5}]", Uint256(42)), "[   42]");
}

TEST(Uint256Text, RoundTripsMatchGmp) {
    test::OperandGen gen(testing::test_seed("Uint256Text.RoundTripsMatchGmp"));
    for (int round = 0; round < test::ROUNDS; ++round) {
        const Uint256 x = gen.next();
        const test::Mpz mx(x);
        // Mpz::str gives lower-case digits without prefix or leading zeros, and "0" for zero, so
        // it can be compared directly with the written forms once hex gets its "0x".
        const std::string dec = mx.str(10);
        const std::string hex = mx.str(16);
        SCOPED_TRACE(dec);
        EXPECT_EQ(x.to_decimal(), dec);
        EXPECT_EQ(x.to_hex(), "0x" + hex);
        EXPECT_EQ(Uint256::from_string(dec).value(), x);
        EXPECT_EQ(Uint256::from_string("0x" + hex).value(), x);
        // from_string picks the base from the prefix, so one is added for octal and binary;
        // without it the digits would be read as decimal. from_hex below takes the bare digits, as
        // it refuses a prefix.
        EXPECT_EQ(Uint256::from_string("0o" + mx.str(8)).value(), x);
        EXPECT_EQ(Uint256::from_string("0b" + mx.str(2)).value(), x);
        EXPECT_EQ(Uint256::from_hex(hex), x);
        EXPECT_EQ(Uint256::from_decimal(dec), x);
    }
}

TEST(Uint256Text, ErrorMessages) {
    // Both messages are compared in full, so any rewording has to be made here too.
    EXPECT_EQ(Uint256ParseError{Kind::InvalidDigit}.message(), "invalid digit found in string");
    EXPECT_EQ(Uint256ParseError{Kind::Overflow}.message(), "number too large to fit in 256 bits");
}

TEST(Uint128, DecimalAndBytes) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<u128> value;
    };
    // The two rows just past the maximum overflow at different steps when digits are added one by
    // one. For 2^128, ten times the leading digits is 2^128 - 6, which still fits, and adding 6
    // overflows. For 2^128 + 9, the multiplication alone already reaches 2^128 + 4.
    const Case cases[] = {
        {"zero", "0", 0},
        {"leading zeros", "0042", 42},
        {"2^64", "18446744073709551616", static_cast<u128>(1) << 64},
        {"2^128 - 1", "340282366920938463463374607431768211455", U128_MAX},
        {"2^128", "340282366920938463463374607431768211456", std::nullopt},
        {"2^128 + 9", "340282366920938463463374607431768211465", std::nullopt},
        {"far too long", std::string(60, '9'), std::nullopt},
        {"empty", "", std::nullopt},
        {"sign", "-1", std::nullopt},
        {"hex prefix", "0x1", std::nullopt},
        {"underscore", "1_0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(u128_from_decimal(c.text), c.value);
        // Refused rows hold no value to dereference, so the writing checks are for accepted rows.
        if (c.value) {
            // The writer drops leading zeros, so "0042" is expected back as "42". A text of zeros
            // alone has no other digit to start from: find_first_not_of returns npos, on which
            // substr would throw, hence the fixed "0".
            const std::string canonical = c.text.find_first_not_of('0') == std::string::npos
                                              ? "0"
                                              : c.text.substr(c.text.find_first_not_of('0'));
            EXPECT_EQ(u128_to_decimal(*c.value), canonical);
            // Bytes agree with the 256-bit form's low 16 bytes.
            const auto be32 = Uint256(*c.value).to_be_bytes();
            const auto be16 = u128_to_be_bytes(*c.value);
            // Big-endian order puts the low 128 bits in bytes 16 to 31 of the wider form, so the
            // comparison starts at offset 16.
            EXPECT_TRUE(std::equal(be16.begin(), be16.end(), be32.begin() + 16));
            EXPECT_EQ(u128_byte_length(*c.value), Uint256(*c.value).byte_length());
        }
    }
    // A single set bit moves through all 128 positions to hit each byte boundary: bit 7 still
    // needs one byte, bit 8 needs two, and bit 127 needs sixteen.
    for (unsigned i = 0; i < 128; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(u128_byte_length(static_cast<u128>(1) << i), i / 8 + 1);
    }
}

}  // namespace
}  // namespace tessaril
