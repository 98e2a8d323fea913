#include <gtest/gtest.h>

#include "test_util.hpp"
#include "tessaril/precompiles.hpp"

namespace tessaril::precompiles {
namespace {

using namespace testing;

std::string header(std::uint64_t base_len, std::uint64_t exp_len, std::uint64_t mod_len) {
    return word(base_len) + word(exp_len) + word(mod_len);
}
std::string filled(std::size_t bytes, char digit) { return std::string(2 * bytes, digit); }

const std::string TWO_255 = "8" + std::string(63, '0');  // 2^255 as a word
const std::string TWO_64 = std::string(47, '0') + "1" + std::string(16, '0');
const std::string SECP_P = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
const std::string SECP_P_MINUS_1 = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2e";

TEST(Modexp, MatchesTheOracle) {
    // Random lengths and values answered by BigInt, priced by the formula in
    // unbounded integers; includes zero, one and even moduli, zero exponents
    // and inputs cut short inside the values.
    for (const auto& c : fixture()["modexp"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const Bytes input = from_hex(c["input"].get<std::string>());
        const std::uint64_t price = c["gas"].get<std::uint64_t>();
        const auto r = modexp(input, price);
        EXPECT_EQ(status_name(r.status), "Success");
        EXPECT_EQ(r.gas_used, price);
        EXPECT_EQ(to_hex(r.output), c["output"].get<std::string>());
        expect_refused(modexp(input, price - 1), Status::OutOfGas, price - 1);
    }
}

struct ModexpCase {
    const char* name;
    std::string input_hex;
    std::uint64_t gas;
    std::string output_hex;
};

TEST(Modexp, PublishedExamplesAndPrices) {
    const ModexpCase cases[] = {
        // Fermat: 3^(p-1) mod p = 1 for the secp256k1 field prime.
        {"3^(p-1) mod p", header(1, 32, 32) + "03" + SECP_P_MINUS_1 + SECP_P, 1360, word(1)},
        {"empty base: 0^(p-1) mod p", header(0, 32, 32) + SECP_P_MINUS_1 + SECP_P, 1360, word(0)},
        // The repricing's table over 64..1024-byte operands: square, cube and
        // 0x10001 exponents (only the price depends on the lengths here).
        {"64 bytes, square", header(64, 1, 64) + filled(64, '7') + "02" + filled(64, 'e'), 200, ""},
        {"64 bytes, cube", header(64, 1, 64) + filled(64, '7') + "03" + filled(64, 'e'), 200, ""},
        {"64 bytes, 0x10001", header(64, 3, 64) + filled(64, '7') + "010001" + filled(64, 'e'), 341, ""},
        {"128 bytes, square", header(128, 1, 128) + filled(128, '7') + "02" + filled(128, 'e'), 200, ""},
        {"128 bytes, 0x10001", header(128, 3, 128) + filled(128, '7') + "010001" + filled(128, 'e'), 1365, ""},
        {"256 bytes, square", header(256, 1, 256) + filled(256, '7') + "02" + filled(256, 'e'), 341, ""},
        {"256 bytes, 0x10001", header(256, 3, 256) + filled(256, '7') + "010001" + filled(256, 'e'), 5461, ""},
        {"512 bytes, cube", header(512, 1, 512) + filled(512, '7') + "03" + filled(512, 'e'), 1365, ""},
        {"512 bytes, 0x10001", header(512, 3, 512) + filled(512, '7') + "010001" + filled(512, 'e'), 21845, ""},
        {"1024 bytes, square", header(1024, 1, 1024) + filled(1024, '7') + "02" + filled(1024, 'e'), 5461, ""},
        {"1024 bytes, 0x10001", header(1024, 3, 1024) + filled(1024, '7') + "010001" + filled(1024, 'e'), 87381,
         ""},
        // Exponents past 32 bytes: 8 per extra byte plus the index of the top
        // bit of the first 32 bytes; an all-zero head adds nothing. For a head
        // 00 00 01 00.. that index is 232 (29 whole bytes below the set bit),
        // so 8 * 68 + 232 = 776 iterations over one word: 258 gas.
        {"100-byte exponent with head 0x000001..", header(8, 100, 8) + filled(8, '3') + "000001" + filled(97, '0') +
                                                        filled(8, 'f'),
         258, ""},
        {"zero head, 33-byte exponent", header(32, 33, 32) + filled(32, '3') + filled(33, '0') + filled(32, 'f'),
         16 * 8 / 3 < 200 ? 200 : 16 * 8 / 3, ""},
        {"zero head, 1000-byte exponent", header(32, 1000, 32) + filled(32, '3') + filled(1000, '0') +
                                              filled(32, 'f'),
         16 * 8 * 968 / 3, ""},
        // Everything absent: nothing to compute, the minimum price.
        {"empty input", "", 200, ""},
        {"zero lengths", header(0, 0, 0), 200, ""},
        {"modulus of length zero answers empty", header(32, 1, 0) + filled(32, '5') + "07", 200, ""},
        {"zero modulus answers its length in zeros", header(1, 1, 5) + "0203" + filled(5, '0'), 200,
         filled(5, '0')},
        {"modulus one", header(1, 1, 2) + "0203" + "0001", 200, "0000"},
        {"modulus one, zero exponent", header(1, 0, 1) + "05" + "01", 200, "00"},
        {"zero exponent: 1 mod m", header(1, 0, 2) + "09" + "00ff", 200, "0001"},
        {"zero exponent with zero base: still 1", header(0, 1, 1) + "00" + "07", 200, "01"},
        {"bytes past the modulus are ignored", header(1, 1, 1) + "02" + "03" + "07" + "ffff", 200, "01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = modexp(from_hex(c.input_hex), 10'000'000);
        EXPECT_EQ(status_name(r.status), "Success");
        EXPECT_EQ(r.gas_used, c.gas);
        if (!c.output_hex.empty()) {
            EXPECT_EQ(to_hex(r.output), c.output_hex);
        }
        expect_refused(modexp(from_hex(c.input_hex), c.gas - 1), Status::OutOfGas, c.gas - 1);
    }
}

TEST(Modexp, HugeDeclaredLengthsCostGasNotMemory) {
    // Under ASan a 2^255-byte allocation (or anything near it) would abort the
    // test; these must be refused from the three length words alone.
    struct Case {
        const char* name;
        std::string input_hex;
    };
    const Case cases[] = {
        {"base length 2^255", TWO_255 + word(1) + word(1) + "0203"},
        {"modulus length 2^255", word(1) + word(1) + TWO_255 + "0203"},
        {"exponent length 2^255", word(1) + TWO_255 + word(1) + "0203"},
        {"all three 2^255", TWO_255 + TWO_255 + TWO_255},
        {"base length 2^64", TWO_64 + word(1) + word(1)},
        {"modulus length 2^64 - 1", word(1) + word(1) + std::string(48, '0') + std::string(16, 'f')},
        {"modulus length 2^40", word(0) + word(0) + word(1ULL << 40) + "01"},
        {"exponent length 2^63 over one-byte operands", word(1) + word(1ULL << 63) + word(1) + "0203"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = from_hex(c.input_hex);
        for (const std::uint64_t gas : {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{30'000'000}, MAX_GAS}) {
            expect_refused(modexp(input, gas), Status::OutOfGas, gas);
        }
    }
}

TEST(Modexp, HugeExponentOverEmptyOperandsCostsTheMinimum) {
    // With no base and no modulus the price has no multiplication to scale,
    // whatever the exponent length: 200 gas, empty answer.
    const auto r = modexp(from_hex(word(0) + TWO_255 + word(0)), 200);
    EXPECT_EQ(status_name(r.status), "Success");
    EXPECT_EQ(r.gas_used, 200u);
    EXPECT_TRUE(r.output.empty());
}

}  // namespace
}  // namespace tessaril::precompiles
