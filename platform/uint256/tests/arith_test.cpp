// Wrapping, checked and full-width arithmetic against GMP.

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "gmp_oracle.hpp"
#include "tessaril/testing/seed.hpp"
#include "tessaril/uint256.hpp"

namespace tessaril {
namespace {

using test::Mpz;
using test::OperandGen;
using test::ROUNDS;
using test::wrap;

// GMP computes without a width limit and may go negative; wrap brings its result back to 256 bits,
// which is what the operators must return.
TEST(Uint256Arith, WrappingOperatorsMatchGmp) {
    OperandGen gen(testing::test_seed("Uint256Arith.WrappingOperatorsMatchGmp"));
    for (int round = 0; round < ROUNDS; ++round) {
        const Uint256 a = gen.next();
        const Uint256 b = gen.next();
        SCOPED_TRACE(a.to_hex() + " , " + b.to_hex());
        const Mpz ma(a), mb(b);
        Mpz t;
        mpz_add(t.get(), ma.get(), mb.get());
        EXPECT_EQ(a + b, wrap(t));
        mpz_sub(t.get(), ma.get(), mb.get());
        EXPECT_EQ(a - b, wrap(t));
        mpz_mul(t.get(), ma.get(), mb.get());
        EXPECT_EQ(a * b, wrap(t));
        // The exact result is zero or negative here, so for a = 1 the wrapped expectation is 2^256
        // - 1. The same applies to mpz_com below, which yields -a - 1.
        mpz_neg(t.get(), ma.get());
        EXPECT_EQ(-a, wrap(t));
        mpz_and(t.get(), ma.get(), mb.get());
        EXPECT_EQ(a & b, wrap(t));
        mpz_ior(t.get(), ma.get(), mb.get());
        EXPECT_EQ(a | b, wrap(t));
        mpz_xor(t.get(), ma.get(), mb.get());
        EXPECT_EQ(a ^ b, wrap(t));
        mpz_com(t.get(), ma.get());
        EXPECT_EQ(~a, wrap(t));

        // Both operands are non-negative in GMP, so the sign of mpz_cmp gives the unsigned order
        // directly.
        const int cmp = mpz_cmp(ma.get(), mb.get());
        EXPECT_EQ(a == b, cmp == 0);
        EXPECT_EQ(a < b, cmp < 0);
        EXPECT_EQ(a > b, cmp > 0);
        EXPECT_EQ(a <= b, cmp <= 0);

        // Chains the compound operators on one variable, so each works on the wrapped result of
        // the one before.
        Uint256 c = a;
        c += b;
        c *= b;
        c -= a;
        c ^= b;
        mpz_add(t.get(), ma.get(), mb.get());
        mpz_mul(t.get(), t.get(), mb.get());
        mpz_sub(t.get(), t.get(), ma.get());
        // Sum, product and difference can stay unreduced until the end, because reducing modulo
        // 2^256 early or late gives the same result. The xor comes after the wrap, on the 256-bit
        // pattern that c holds at that point.
        Uint256 expect = wrap(t) ^ b;
        EXPECT_EQ(c, expect);
        Uint256 inc = a;
        // Postfix must return the old value and prefix the new one. If a is the maximum, inc
        // passes through zero and comes back.
        EXPECT_EQ(inc++, a);
        EXPECT_EQ(inc, a + 1);
        EXPECT_EQ(--inc, a);
    }
}

// Counts of 256 and above must give zero rather than wrap around, for plain integer counts and for
// Uint256 counts alike.
TEST(Uint256Arith, ShiftsMatchGmpForEveryCount) {
    OperandGen gen(testing::test_seed("Uint256Arith.ShiftsMatchGmpForEveryCount"));
    for (int round = 0; round < 200; ++round) {
        const Uint256 x = gen.next();
        const Mpz mx(x);
        // Every count up to and past the width, then a few huge ones.
        for (std::uint64_t count = 0; count <= 260; ++count) {
            SCOPED_TRACE(x.to_hex() + " by " + std::to_string(count));
            Mpz t;
            mpz_mul_2exp(t.get(), mx.get(), count);
            EXPECT_EQ(x << count, wrap(t));
            EXPECT_EQ(x << Uint256(count), wrap(t));
            mpz_fdiv_q_2exp(t.get(), mx.get(), count);
            EXPECT_EQ(x >> count, wrap(t));
            EXPECT_EQ(x >> Uint256(count), wrap(t));
        }
        // 2^64 has a zero low limb, so a shift that looked at that limb alone would return x
        // unchanged. GMP is left out because it would have to build numbers of that many bits.
        for (const Uint256 huge : {Uint256(~0ULL), Uint256(1) << 64, Uint256::max()}) {
            EXPECT_TRUE((x << huge).is_zero());
            EXPECT_TRUE((x >> huge).is_zero());
        }
    }
}

TEST(Uint256Arith, DivisionMatchesGmp) {
    OperandGen gen(testing::test_seed("Uint256Arith.DivisionMatchesGmp"));
    for (int round = 0; round < 4 * ROUNDS; ++round) {
        const Uint256 a = gen.next();
        // Half the divisors are no wider than the dividend, so the long
        // division runs for every pair of limb counts.
        Uint256 b = gen.next();
        // A zero dividend has bit length 0 and so offers no width to draw from; it keeps the
        // general divisor.
        if (round % 2 == 0 && !a.is_zero()) b = gen.of_width(1 + gen.below(a.bit_length()));
        // GMP raises an error on division by zero, so zero divisors are kept out of this
        // comparison and have a test of their own.
        if (b.is_zero()) b = 1;
        SCOPED_TRACE(a.to_hex() + " / " + b.to_hex());
        const Mpz ma(a), mb(b);
        Mpz q, r;
        // The operands are non-negative, so GMP's truncating division is the same as unsigned
        // division.
        mpz_tdiv_qr(q.get(), r.get(), ma.get(), mb.get());
        const auto [ours_q, ours_r] = divmod(a, b);
        EXPECT_EQ(ours_q, wrap(q));
        EXPECT_EQ(ours_r, wrap(r));
        EXPECT_EQ(a / b, wrap(q));
        EXPECT_EQ(a % b, wrap(r));
    }
}

// Dividends whose partial remainder repeats the divisor's top limbs, and the
// classic shapes where the first quotient digit estimate is one too large:
// the rare correction branches of the long division.
TEST(Uint256Arith, DivisionCorrectionCases) {
    using L = std::array<std::uint64_t, 4>;
    // The highest bit of a limb. A divisor whose top limb has it set is already normalised; TOP >>
    // 1 needs a shift by one.
    constexpr std::uint64_t TOP = 0x8000000000000000ULL;
    struct Case {
        const char* name;
        L a, b;
    };
    // Limbs are listed least significant first. In the 4-limb estimate case a is 2^255 and b is
    // 2^254 + 1: the top limbs alone suggest a quotient of 2, but 2b is 2^255 + 2, so the true
    // quotient is 1 and the remainder 2^254 - 1.
    const Case cases[] = {
        {"remainder top equals divisor top, 3 limbs", {5, 1, 0x1234, TOP | 7}, {2, 0x1234, TOP | 7, 0}},
        {"remainder top equals divisor top, all ones", {~0ULL, 0, ~0ULL, ~0ULL}, {1, ~0ULL, ~0ULL, 0}},
        {"estimate one too large, add back", {0, 0, TOP, TOP - 1}, {1, 0, TOP, 0}},
        {"estimate one too large, 2 limbs", {3, 0, TOP, 0}, {1, TOP >> 1, 0, 0}},
        {"estimate one too large, 4 limbs", {0, 0, 0, TOP}, {1, 0, 0, TOP >> 1}},
        {"divisor of all ones", {~0ULL, ~0ULL, ~0ULL, ~0ULL}, {~0ULL, ~0ULL, ~0ULL, 0}},
        {"unnormalised top limb 1", {0, 0, 0, 1}, {~0ULL, ~0ULL, 1, 0}},
        {"equal operands", {9, 8, 7, TOP}, {9, 8, 7, TOP}},
        {"one less than divisor", {8, 8, 7, TOP}, {9, 8, 7, TOP}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Uint256 a(c.a), b(c.b);
        Mpz q, r;
        // The temporary Mpz operands live until the end of the full expression, so the pointers
        // from get() stay valid during the call.
        mpz_tdiv_qr(q.get(), r.get(), Mpz(a).get(), Mpz(b).get());
        const auto [ours_q, ours_r] = divmod(a, b);
        EXPECT_EQ(ours_q, wrap(q));
        EXPECT_EQ(ours_r, wrap(r));
    }
    // A 512-bit dividend reaches the same branch with a four-limb divisor.
    const Uint256 d(L{3, 5, 0x77, TOP | 1});
    // The top four nonzero limbs start with the same two limbs as d but are smaller than d in the
    // third (4 against 5), so the quotient fits in one limb while its first estimate meets equal
    // top limbs.
    const Uint512 x{{0xabc, 1, 4, 0x77, TOP | 1, 0, 0, 0}};
    Mpz r;
    mpz_tdiv_r(r.get(), Mpz(x).get(), Mpz(d).get());
    EXPECT_EQ(mod512(x, d), wrap(r));
}

// The division's digit steps all rest on this reciprocal; a wrong one for a
// rare divisor would hide among random 256-bit operands.
TEST(Uint256Arith, ReciprocalMatchesWideDivision) {
    // For d with its top bit set, floor((2^128 - 1) / d) lies between 2^64 and 2^65 - 1, so
    // subtracting 2^64 leaves a value that fits in one limb. For d = 2^64 - 1 the quotient is 2^64
    // + 1 and the result is 1.
    const auto expect = [](std::uint64_t d) {
        return static_cast<std::uint64_t>(~static_cast<u128>(0) / d - (static_cast<u128>(1) << 64));
    };
    const auto check = [&](std::uint64_t d) {
        // The reciprocal is checked for normalised divisors, so the top bit is forced on and
        // callers may pass any value.
        d |= 1ULL << 63;
        // A failed ASSERT returns from this lambda but not from the test, so the remaining
        // divisors are still tried.
        ASSERT_EQ(detail_uint256::reciprocal_2by1(d), expect(d)) << std::hex << d;
    };
    std::mt19937_64 rng(testing::test_seed("Uint256Arith.ReciprocalMatchesWideDivision"));
    for (int i = 0; i < 200000; ++i) check(rng());
    // Every table seed's boundaries, and runs of ones and zeros.
    for (std::uint64_t top9 = 256; top9 < 512; ++top9) {
        for (std::uint64_t low : {0ULL, 1ULL, (1ULL << 55) - 1, (1ULL << 24) - 1, 1ULL << 24}) {
            check((top9 << 55) | low);
        }
    }
    // The first form is a run of ones above b zeros, the second has a single zero at bit b. At b =
    // 63 check sets that bit again, which makes it all ones.
    for (unsigned b = 0; b < 64; ++b) {
        check(~0ULL << b);
        check(~(1ULL << b));
    }
    // Both ends of the divisor range, evaluated at compile time, so the function must also stay
    // usable in constant expressions.
    static_assert(detail_uint256::reciprocal_2by1(~0ULL) == 1);
    static_assert(detail_uint256::reciprocal_2by1(1ULL << 63) == ~0ULL);
}

// Fixes the convention for a zero divisor: quotient and remainder are both zero, so a % 0 is not
// a. No GMP value is compared, as GMP has no result for this.
TEST(Uint256Arith, ZeroDivisorGivesZero) {
    OperandGen gen(testing::test_seed("Uint256Arith.ZeroDivisorGivesZero"));
    for (int round = 0; round < 100; ++round) {
        const Uint256 a = gen.next();
        EXPECT_EQ(a / 0, Uint256{});
        EXPECT_EQ(a % 0, Uint256{});
        EXPECT_EQ(divmod(a, 0), std::make_pair(Uint256{}, Uint256{}));
        // The upper limbs are nonzero, so the dividend is nonzero even when a is zero.
        EXPECT_EQ(mod512(Uint512{{a.w[0], 1, 2, 3, 4, 5, 6, 7}}, 0), Uint256{});
    }
}

TEST(Uint256Arith, FullWidthMatchesGmp) {
    OperandGen gen(testing::test_seed("Uint256Arith.FullWidthMatchesGmp"));
    for (int round = 0; round < ROUNDS; ++round) {
        const Uint256 a = gen.next();
        const Uint256 b = gen.next();
        SCOPED_TRACE(a.to_hex() + " , " + b.to_hex());
        Mpz t;
        mpz_mul(t.get(), Mpz(a).get(), Mpz(b).get());
        // The product of two 256-bit values always fits in 512 bits, so nothing is lost and the
        // whole result is compared.
        EXPECT_EQ(mul_wide(a, b), test::wrap512(t));

        const Uint512 x = gen.next512();
        Uint256 m = gen.next();
        // Every other round draws a modulus of a chosen bit width, so that short moduli are
        // covered as well as whatever the generator yields.
        if (round % 2 == 0) m = gen.of_width(1 + gen.below(256));
        if (m.is_zero()) m = 3;
        mpz_tdiv_r(t.get(), Mpz(x).get(), Mpz(m).get());
        EXPECT_EQ(mod512(x, m), wrap(t)) << "mod " << m.to_hex();
    }
}

TEST(Uint256Arith, CheckedAndSaturatingMatchGmp) {
    OperandGen gen(testing::test_seed("Uint256Arith.CheckedAndSaturatingMatchGmp"));
    for (int round = 0; round < ROUNDS; ++round) {
        const Uint256 a = gen.next();
        const Uint256 b = gen.next();
        SCOPED_TRACE(a.to_hex() + " , " + b.to_hex());
        const Mpz ma(a), mb(b);
        Mpz sum, diff, prod;
        mpz_add(sum.get(), ma.get(), mb.get());
        mpz_sub(diff.get(), ma.get(), mb.get());
        mpz_mul(prod.get(), ma.get(), mb.get());

        Uint256 out;
        // The overflow functions do two jobs: they report whether the exact result lies outside
        // 256 bits, and they store the wrapped result in out either way. The check of out after
        // each call holds them to the second.
        EXPECT_EQ(add_overflow(a, b, out), !test::fits_256(sum));
        EXPECT_EQ(out, wrap(sum));
        EXPECT_EQ(sub_overflow(a, b, out), !test::fits_256(diff));
        EXPECT_EQ(out, wrap(diff));

        // A negative difference counts as not fitting, so checked_sub is expected to give nullopt
        // whenever a < b.
        const auto expect_opt = [](const Mpz& v) {
            return test::fits_256(v) ? std::optional<Uint256>(wrap(v)) : std::nullopt;
        };
        EXPECT_EQ(checked_add(a, b), expect_opt(sum));
        EXPECT_EQ(checked_sub(a, b), expect_opt(diff));
        EXPECT_EQ(checked_mul(a, b), expect_opt(prod));
        // Saturation clamps to the end that was crossed: zero for a subtraction that goes below
        // it, the maximum for an addition that goes beyond it.
        EXPECT_EQ(saturating_sub(a, b), test::fits_256(diff) ? wrap(diff) : Uint256{});
        EXPECT_EQ(saturating_add(a, b), test::fits_256(sum) ? wrap(sum) : Uint256::max());
    }
}

TEST(Uint256Arith, SizeQueriesMatchGmp) {
    OperandGen gen(testing::test_seed("Uint256Arith.SizeQueriesMatchGmp"));
    for (int round = 0; round < ROUNDS; ++round) {
        const Uint256 x = gen.next();
        SCOPED_TRACE(x.to_hex());
        const Mpz mx(x);
        // mpz_sizeinbase returns 1 for zero, while bit_length must be 0 there, hence the separate
        // case.
        const unsigned bits = x.is_zero() ? 0 : static_cast<unsigned>(mpz_sizeinbase(mx.get(), 2));
        EXPECT_EQ(x.bit_length(), bits);
        EXPECT_EQ(x.count_leading_zeros(), 256 - bits);
        EXPECT_EQ(x.byte_length(), (bits + 7) / 8);
        EXPECT_EQ(x.is_zero(), bits == 0);
        EXPECT_EQ(x.fits_u64(), bits <= 64);
        EXPECT_EQ(x.fits_u128(), bits <= 128);
        // Relies on GMP limbs being 64 bits wide, so that limb 0 covers the same bits as low_u64.
        EXPECT_EQ(x.low_u64(), mpz_getlimbn(mx.get(), 0) * (bits != 0));
        EXPECT_EQ(Uint256::from_u128(x.low_u128()), x & ((Uint256(1) << 128) - 1));
        // Steps of 7 end at 252 and 259. The last lies beyond the width and must read as false.
        for (unsigned i = 0; i < 260; i += 7) EXPECT_EQ(x.bit(i), i < 256 && mpz_tstbit(mx.get(), i) != 0);
    }
}

TEST(Uint256Arith, BigEndianBytesMatchGmp) {
    OperandGen gen(testing::test_seed("Uint256Arith.BigEndianBytesMatchGmp"));
    for (int round = 0; round < ROUNDS; ++round) {
        const Uint256 x = gen.next();
        SCOPED_TRACE(x.to_hex());
        std::array<std::uint8_t, 32> expect{};
        std::size_t count = 0;
        std::uint8_t buf[32];
        // The arguments ask for single bytes, most significant first, with no unused bits. Leading
        // zero bytes are not written, and for zero count is 0.
        mpz_export(buf, &count, 1, 1, 1, 0, Mpz(x).get());
        // Aligns the bytes to the right: 0x1234 exports as two bytes, which land at positions 30
        // and 31 behind 30 zeros.
        std::copy(buf, buf + count, expect.begin() + (32 - static_cast<std::ptrdiff_t>(count)));
        EXPECT_EQ(x.to_be_bytes(), expect);
        EXPECT_EQ(x.byte_length(), count);
        EXPECT_EQ(Uint256::from_be_bytes(expect), x);
        // The minimal form, left-padded back, gives the same value.
        EXPECT_EQ(Uint256::from_be_bytes(ByteView(buf, count)), x);
    }
    EXPECT_EQ(Uint256::from_be_bytes({}), Uint256{});
}

TEST(Uint256Arith, ConstantsAndConversions) {
    // These run at compile time, so they also pin down that the operators used are constexpr.
    static_assert(Uint256::max() + 1 == Uint256{});
    static_assert(Uint256::from_u128(~static_cast<u128>(0)) == (Uint256(1) << 128) - 1);
    // 2^256 - 1 is a multiple of 3, because 4 is 1 mod 3 and 2^256 is 4^128. The division is
    // therefore exact and multiplying back restores the maximum.
    static_assert(Uint256::max() / 3 * 3 == Uint256::max());
    static_assert(mulmod(Uint256::max(), Uint256::max(), 7) == 1);  // 2^256 - 1 is 1 mod 7
    constexpr u128 big = (static_cast<u128>(5) << 64) | 9;
    const Uint256 from_u128 = big;  // implicit and lossless
    // big is 5 * 2^64 + 9, so the low limb holds 9 and the next one 5.
    EXPECT_EQ(from_u128.w, (std::array<std::uint64_t, 4>{9, 5, 0, 0}));
    EXPECT_TRUE(std::is_trivially_copyable_v<Uint256>);
}

TEST(Uint256Arith, HashSeparatesNearbyValues) {
    std::unordered_set<Uint256> set;
    // Powers of two and their predecessors differ from each other in a single bit or in a long run
    // of bits. A hash that merely xored the limbs would give 2^0 and 2^64 the same result.
    for (unsigned i = 0; i < 256; ++i) {
        set.insert(Uint256(1) << i);
        set.insert((Uint256(1) << i) - 1);
    }
    EXPECT_EQ(set.size(), 511U);  // 2^0 - 1 == 0 and 2^1 - 1 == 1 == 2^0
    std::unordered_set<std::size_t> hashes;
    for (const auto& v : set) hashes.insert(std::hash<Uint256>{}(v));
    // This demands more than std::hash promises, which allows collisions. A changed hash function
    // could be valid and still fail here if two of these 511 values happened to collide.
    EXPECT_EQ(hashes.size(), set.size());
}

}  // namespace
}  // namespace tessaril
