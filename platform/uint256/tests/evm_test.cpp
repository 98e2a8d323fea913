// The EVM word operations against GMP; signed results are computed on mpz
// values read as two's complement and wrapped back to 256 bits.

#include <gtest/gtest.h>

#include "gmp_oracle.hpp"
#include "tessaril/testing/seed.hpp"
#include "tessaril/uint256.hpp"

namespace tessaril {
namespace {

using test::Mpz;
using test::OperandGen;
using test::ROUNDS;
using test::signed_value;
using test::wrap;

// The word with nothing but its sign bit set, read as -2^255. Its negation, 2^255, has no signed
// 256-bit form, which is why the division conventions below use it.
const Uint256 MIN_SIGNED = Uint256(1) << 255;

TEST(Uint256Evm, ModularOperationsMatchGmp) {
    OperandGen gen(testing::test_seed("Uint256Evm.ModularOperationsMatchGmp"));
    for (int round = 0; round < ROUNDS; ++round) {
        const Uint256 a = gen.next();
        const Uint256 b = gen.next();
        Uint256 m = gen.next();
        // A third of the rounds replace the modulus with one of evenly chosen width from 1 to 256
        // bits; of_width sets the top bit, so it is never zero. The other rounds keep next(),
        // which can return zero and so reaches the branch below.
        if (round % 3 == 0) m = gen.of_width(1 + gen.below(256));
        SCOPED_TRACE(a.to_hex() + " , " + b.to_hex() + " mod " + m.to_hex());
        if (m.is_zero()) {
            // GMP treats a zero modulus as a fatal division by zero, so this case is settled by
            // constants and must leave the round before mpz_mod runs.
            EXPECT_EQ(addmod(a, b, m), Uint256{});
            EXPECT_EQ(mulmod(a, b, m), Uint256{});
            continue;
        }
        const Mpz ma(a), mb(b), mm(m);
        Mpz t;
        // The mpz sum is unbounded and keeps its 257th bit, as the product below keeps all 512, so
        // reduction sees the full value. The remainder is below m, and wrap merely converts it.
        mpz_add(t.get(), ma.get(), mb.get());
        mpz_mod(t.get(), t.get(), mm.get());
        EXPECT_EQ(addmod(a, b, m), wrap(t));
        mpz_mul(t.get(), ma.get(), mb.get());
        mpz_mod(t.get(), t.get(), mm.get());
        EXPECT_EQ(mulmod(a, b, m), wrap(t));
    }
}

TEST(Uint256Evm, ExpMatchesGmp) {
    OperandGen gen(testing::test_seed("Uint256Evm.ExpMatchesGmp"));
    const Mpz modulus = test::pow2(256);
    for (int round = 0; round < ROUNDS; ++round) {
        const Uint256 base = round % 5 == 0 ? Uint256(gen.below(4)) : gen.next();
        // Half the exponents stay below 300 to straddle 256: an even base raised to 256 or more is
        // zero modulo 2^256, so large exponents alone would seldom test a nonzero power of an even
        // base.
        const Uint256 exponent = round % 2 == 0 ? Uint256(gen.below(300)) : gen.next();
        SCOPED_TRACE(base.to_hex() + " ** " + exponent.to_hex());
        Mpz t;
        mpz_powm(t.get(), Mpz(base).get(), Mpz(exponent).get(), modulus.get());
        EXPECT_EQ(exp(base, exponent), wrap(t));
    }
}

TEST(Uint256Evm, SignedOperationsMatchGmp) {
    OperandGen gen(testing::test_seed("Uint256Evm.SignedOperationsMatchGmp"));
    for (int round = 0; round < ROUNDS; ++round) {
        const Uint256 a = gen.next();
        // Negating every fourth divisor turns small values into small negative ones: 3 becomes
        // 2^256 - 3, read as -3.
        const Uint256 b = round % 4 == 0 ? -gen.next() : gen.next();
        SCOPED_TRACE(a.to_hex() + " , " + b.to_hex());
        const Mpz sa = signed_value(a), sb = signed_value(b);
        const int cmp = mpz_cmp(sa.get(), sb.get());
        EXPECT_EQ(slt(a, b), cmp < 0);
        EXPECT_EQ(sgt(a, b), cmp > 0);
        EXPECT_EQ(is_negative(a), mpz_sgn(sa.get()) < 0);
        if (b.is_zero()) {
            EXPECT_EQ(sdiv(a, b), Uint256{});
            EXPECT_EQ(smod(a, b), Uint256{});
            continue;
        }
        Mpz q, r;
        mpz_tdiv_qr(q.get(), r.get(), sa.get(), sb.get());  // truncates toward zero
        // The quotient can leave the signed range: -2^255 / -1 is +2^255, which wraps back to the
        // word for -2^255. A negative remainder such as -1 becomes 2^256 - 1.
        EXPECT_EQ(sdiv(a, b), wrap(q));
        EXPECT_EQ(smod(a, b), wrap(r));
    }
}

// Shift counts, sign-extension byte indices and byte indices are small
// domains: every one of them is checked, plus values past the end.
TEST(Uint256Evm, SarSignextendAndByteOverEveryIndex) {
    OperandGen gen(testing::test_seed("Uint256Evm.SarSignextendAndByteOverEveryIndex"));
    // Each round walks 261 indices, so 200 rounds already make 52,200 checks per operation.
    for (int round = 0; round < 200; ++round) {
        const Uint256 x = round % 2 == 0 ? gen.next() : -gen.next();
        const Mpz sx = signed_value(x), ux(x);
        for (std::uint64_t i = 0; i <= 260; ++i) {
            SCOPED_TRACE(x.to_hex() + " at " + std::to_string(i));
            Mpz t;
            // Flooring matters for negative values: -5 shifted by 1 gives -3, where truncation
            // would give -2, and from 256 on the result settles at -1 or 0.
            mpz_fdiv_q_2exp(t.get(), sx.get(), i);  // floor: the arithmetic shift
            EXPECT_EQ(sar(i, x), wrap(t));

            // Index 30 is the last that can change the word, keeping 248 bits; byte 31 holds the
            // word's own sign bit.
            if (i < 31) {
                // Keep the low i+1 bytes and read them as a signed number.
                const auto bits = static_cast<unsigned>(8 * (i + 1));
                mpz_fdiv_r_2exp(t.get(), ux.get(), bits);
                // With i = 0 and a low byte of 0xff, bit 7 is set and 255 - 256 gives -1; a low
                // byte of 0x7f stays 127.
                if (mpz_tstbit(t.get(), bits - 1)) mpz_sub(t.get(), t.get(), test::pow2(bits).get());
                EXPECT_EQ(signextend(i, x), wrap(t));
            } else {
                EXPECT_EQ(signextend(i, x), x);
            }

            if (i < 32) {
                // Bytes count from the most significant end: i = 0 shifts by 248 and i = 31 by
                // nothing.
                mpz_fdiv_q_2exp(t.get(), ux.get(), 8 * (31 - i));
                mpz_fdiv_r_2exp(t.get(), t.get(), 8);
                EXPECT_EQ(byte_at(i, x), wrap(t));
            } else {
                EXPECT_EQ(byte_at(i, x), Uint256{});
            }
        }
        // The low limb of 2^64 is zero, so code that looked at that limb alone would take it for
        // index 0.
        for (const Uint256 huge : {Uint256(1) << 64, Uint256::max()}) {
            EXPECT_EQ(sar(huge, x), is_negative(x) ? Uint256::max() : Uint256{});
            EXPECT_EQ(signextend(huge, x), x);
            EXPECT_EQ(byte_at(huge, x), Uint256{});
        }
    }
}

// The EVM's own conventions, where no library's default applies.
TEST(Uint256Evm, Conventions) {
    struct Case {
        const char* name;
        Uint256 got, expect;
    };
    const Uint256 minus_one = Uint256::max();
    // All results are computed while this table is built, before the loop runs. In the MULMOD row
    // 2^256 - 1 leaves 3 modulo 12 and 3 * 3 gives 9, while the low half of the product is 1 and
    // would give 1. In the 257th-bit row each operand leaves 1, hence 2.
    const Case cases[] = {
        {"DIV by zero is zero", Uint256(7) / 0, 0},
        {"MOD by zero is zero", Uint256(7) % 0, 0},
        {"SDIV by zero is zero", sdiv(minus_one, 0), 0},
        {"SMOD by zero is zero", smod(minus_one, 0), 0},
        {"ADDMOD by zero is zero", addmod(1, 2, 0), 0},
        {"MULMOD by zero is zero", mulmod(3, 4, 0), 0},
        {"SDIV of the most negative by -1 wraps", sdiv(MIN_SIGNED, minus_one), MIN_SIGNED},
        {"SMOD of the most negative by -1 is zero", smod(MIN_SIGNED, minus_one), 0},
        {"SDIV rounds toward zero", sdiv(-Uint256(7), 2), -Uint256(3)},
        {"SMOD takes the dividend's sign", smod(-Uint256(7), 3), -Uint256(1)},
        {"SMOD ignores the divisor's sign", smod(Uint256(7), -Uint256(3)), 1},
        {"ADDMOD keeps the 257th bit", addmod(minus_one, minus_one, minus_one - 1), 2},
        {"ADDMOD of reduced operands whose sum carries", addmod(minus_one - 1, minus_one - 1, minus_one), minus_one - 2},
        {"ADDMOD of reduced operands without carry", addmod(5, 6, 7), 4},
        {"MULMOD keeps the high half", mulmod(minus_one, minus_one, 12), 9},
        {"EXP zero to the zero is one", exp(0, 0), 1},
        {"EXP two to the 255", exp(2, 255), MIN_SIGNED},
        {"EXP two to the 256 wraps to zero", exp(2, 256), 0},
        {"EXP -1 to an odd power", exp(minus_one, Uint256::max()), minus_one},
        {"SAR of -1 by any count is -1", sar(Uint256::max(), minus_one), minus_one},
        {"SIGNEXTEND of 0xff from byte 0 is -1", signextend(0, 0xff), minus_one},
        {"SIGNEXTEND of 0x7f from byte 0 stays", signextend(0, 0x17f), 0x7f},
        {"BYTE 31 is the lowest byte", byte_at(31, 0x1234), 0x34},
        {"BYTE 0 is the highest byte", byte_at(0, MIN_SIGNED), 0x80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expect);
    }
}

}  // namespace
}  // namespace tessaril
