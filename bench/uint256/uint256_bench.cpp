// Uint256 against GMP's mpn functions (no allocation on either side) on a
// fixed pool of operands, cycled so that branch prediction sees varied data.

#include <benchmark/benchmark.h>
#include <gmp.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "tessaril/uint256.hpp"

namespace {

using tessaril::Uint256;
using tessaril::Uint512;

// Times each Uint256 operation and its GMP counterpart over pools of 256 random operands. Every
// benchmark builds its own Pool before the loop, and the seed depends only on the requested
// widths, so both sides of a pair work on identical numbers. The mpn versions read the Uint256
// limbs in place through limbs() and write to stack arrays sized for the largest result. Results
// go to DoNotOptimize so that the compiler cannot drop the work.
constexpr std::size_t POOL = 256;

// Returns a number of exactly `bits` bits, for 1 to 256: the mask clears everything above and the
// last step forces the top bit. With bits = 4, a random 0101 becomes 1101. The result is therefore
// never zero and can serve as a divisor.
Uint256 random_of_width(std::mt19937_64& rng, unsigned bits) {
    // Braced initializers are evaluated left to right, so the limbs come out in the same order
    // with every compiler.
    Uint256 x(std::array<std::uint64_t, 4>{rng(), rng(), rng(), rng()});
    if (bits < 256) x = x & ((Uint256(1) << bits) - 1);
    return x | (Uint256(1) << (bits - 1));
}

/// Pairs of (a, b) with a of `a_bits` and b of a width in [b_min, b_max].
struct Pool {
    std::vector<Uint256> a, b, m;
    Pool(unsigned a_bits, unsigned b_min, unsigned b_max, unsigned m_bits = 256) {
        // b_max and m_bits do not enter the seed; pools that differ only in those start from the
        // same random stream.
        std::mt19937_64 rng(0x75696e74323536ULL + a_bits * 1000 + b_min);
        for (std::size_t i = 0; i < POOL; ++i) {
            a.push_back(random_of_width(rng, a_bits));
            // Both ends are included: 33 and 64 give 33 + (0 to 31) bits.
            b.push_back(random_of_width(rng, b_min + static_cast<unsigned>(rng() % (b_max - b_min + 1))));
            // Moduli are 249 to 256 bits wide by default, so they always fill four limbs.
            m.push_back(random_of_width(rng, m_bits - static_cast<unsigned>(rng() % 8)));
        }
    }
};

// Works because both sides store 64-bit limbs, least significant first.
const mp_limb_t* limbs(const Uint256& x) { return reinterpret_cast<const mp_limb_t*>(x.w.data()); }
// Rounds up to whole limbs: 64 bits give 1, 65 give 2. mpn division needs the divisor's top limb
// to be nonzero, so a fixed 4 would break on short divisors.
mp_size_t size_of(const Uint256& x) { return static_cast<mp_size_t>((x.bit_length() + 63) / 64); }

// --- mul -----------------------------------------------------------------------

void mul_ours(benchmark::State& state) {
    const Pool p(256, 256, 256);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.a[i] * p.b[i]);
        i = (i + 1) % POOL;
    }
}
void mul_gmp(benchmark::State& state) {
    const Pool p(256, 256, 256);
    std::size_t i = 0;
    mp_limb_t out[8];
    for (auto _ : state) {
        // GMP has no public truncated product; the full one is the nearest.
        mpn_mul_n(out, limbs(p.a[i]), limbs(p.b[i]), 4);
        benchmark::DoNotOptimize(out);
        i = (i + 1) % POOL;
    }
}
void mul_wide_ours(benchmark::State& state) {
    const Pool p(256, 256, 256);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tessaril::mul_wide(p.a[i], p.b[i]));
        i = (i + 1) % POOL;
    }
}

// --- divmod --------------------------------------------------------------------

void divmod_ours(benchmark::State& state, unsigned b_min, unsigned b_max) {
    const Pool p(256, b_min, b_max);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tessaril::divmod(p.a[i], p.b[i]));
        i = (i + 1) % POOL;
    }
}
void divmod_gmp(benchmark::State& state, unsigned b_min, unsigned b_max) {
    const Pool p(256, b_min, b_max);
    std::size_t i = 0;
    // The quotient takes 4 - dn + 1 limbs, so a one-limb divisor fills all four.
    mp_limb_t q[4], r[4];
    for (auto _ : state) {
        const mp_size_t dn = size_of(p.b[i]);
        mpn_tdiv_qr(q, r, 0, limbs(p.a[i]), 4, limbs(p.b[i]), dn);
        benchmark::DoNotOptimize(q);
        benchmark::DoNotOptimize(r);
        i = (i + 1) % POOL;
    }
}

// --- addmod / mulmod -----------------------------------------------------------

void addmod_ours(benchmark::State& state) {
    const Pool p(256, 256, 256);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tessaril::addmod(p.a[i], p.b[i], p.m[i]));
        i = (i + 1) % POOL;
    }
}
void addmod_gmp(benchmark::State& state) {
    const Pool p(256, 256, 256);
    std::size_t i = 0;
    mp_limb_t sum[5], q[2], r[4];
    for (auto _ : state) {
        // The carry becomes the fifth limb; without it the sum would be reduced modulo 2^256
        // first. Both operands have bit 255 set, so it is 1 for every pair.
        sum[4] = mpn_add_n(sum, limbs(p.a[i]), limbs(p.b[i]), 4);
        const mp_size_t dn = size_of(p.m[i]);
        mpn_tdiv_qr(q, r, 0, sum, 5, limbs(p.m[i]), dn);
        benchmark::DoNotOptimize(r);
        i = (i + 1) % POOL;
    }
}
void mulmod_ours(benchmark::State& state) {
    const Pool p(256, 256, 256);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tessaril::mulmod(p.a[i], p.b[i], p.m[i]));
        i = (i + 1) % POOL;
    }
}
void mulmod_gmp(benchmark::State& state) {
    const Pool p(256, 256, 256);
    std::size_t i = 0;
    // Eight limbs divided by four leave a quotient of 8 - 4 + 1 = 5 limbs.
    mp_limb_t prod[8], q[5], r[4];
    for (auto _ : state) {
        mpn_mul_n(prod, limbs(p.a[i]), limbs(p.b[i]), 4);
        const mp_size_t dn = size_of(p.m[i]);
        mpn_tdiv_qr(q, r, 0, prod, 8, limbs(p.m[i]), dn);
        benchmark::DoNotOptimize(r);
        i = (i + 1) % POOL;
    }
}

// --- exp -----------------------------------------------------------------------
// A full-width base to a full-width exponent: 255 squarings and about 128
// multiplications mod 2^256, as the EVM's most expensive EXP.

void exp_ours(benchmark::State& state) {
    const Pool p(256, 256, 256);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tessaril::exp(p.a[i], p.b[i]));
        i = (i + 1) % POOL;
    }
}
void exp_gmp(benchmark::State& state) {
    const Pool p(256, 256, 256);
    std::size_t i = 0;
    for (auto _ : state) {
        // Square and multiply on mpn, keeping the low four limbs.
        mp_limb_t result[4] = {1, 0, 0, 0}, base[4], tmp[8];
        std::copy(limbs(p.a[i]), limbs(p.a[i]) + 4, base);
        const Uint256& e = p.b[i];
        const unsigned bits = e.bit_length();
        // Walks the exponent from its lowest bit, with base holding a^(2^k) at step k. For
        // exponent 5 (binary 101), step 0 multiplies in a and step 2 multiplies in a^4.
        for (unsigned k = 0; k < bits; ++k) {
            if (e.bit(k)) {
                // The product goes through tmp because mpn_mul_n must not write over its inputs.
                mpn_mul_n(tmp, result, base, 4);
                std::copy(tmp, tmp + 4, result);
            }
            // The square after the top bit would go unused, so 256 bits cost 255 squarings.
            if (k + 1 < bits) {
                mpn_sqr(tmp, base, 4);
                std::copy(tmp, tmp + 4, base);
            }
        }
        benchmark::DoNotOptimize(result);
        i = (i + 1) % POOL;
    }
}
void exp_gmp_powm(benchmark::State& state) {
    const Pool p(256, 256, 256);
    std::size_t i = 0;
    mpz_t r, b, e, m;
    mpz_inits(r, b, e, m, nullptr);
    // Turns the zero from mpz_inits into 2^256, making powm wrap as Uint256 does.
    mpz_setbit(m, 256);
    for (auto _ : state) {
        // Four 8-byte words, least significant first, in native byte order with no spare bits. The
        // conversion is inside the loop and so part of the time.
        mpz_import(b, 4, -1, 8, 0, 0, p.a[i].w.data());
        mpz_import(e, 4, -1, 8, 0, 0, p.b[i].w.data());
        mpz_powm(r, b, e, m);
        benchmark::DoNotOptimize(r);
        i = (i + 1) % POOL;
    }
    mpz_clears(r, b, e, m, nullptr);
}

}  // namespace

BENCHMARK(mul_ours)->Name("mul/ours");
BENCHMARK(mul_gmp)->Name("mul/gmp");
BENCHMARK(mul_wide_ours)->Name("mul_wide/ours");
// The same function as mul/gmp, since it already computes the full 512-bit product.
BENCHMARK(mul_gmp)->Name("mul_wide/gmp");
// The last two arguments are the divisor's width range: these divisors take one limb, the 97 to
// 128 bit ones two, the 193 to 256 bit ones four.
BENCHMARK_CAPTURE(divmod_ours, 256_64, 33, 64)->Name("divmod_256_64/ours");
BENCHMARK_CAPTURE(divmod_gmp, 256_64, 33, 64)->Name("divmod_256_64/gmp");
BENCHMARK_CAPTURE(divmod_ours, 256_128, 97, 128)->Name("divmod_256_128/ours");
BENCHMARK_CAPTURE(divmod_gmp, 256_128, 97, 128)->Name("divmod_256_128/gmp");
BENCHMARK_CAPTURE(divmod_ours, 256_256, 193, 256)->Name("divmod_256_256/ours");
BENCHMARK_CAPTURE(divmod_gmp, 256_256, 193, 256)->Name("divmod_256_256/gmp");
BENCHMARK(addmod_ours)->Name("addmod/ours");
BENCHMARK(addmod_gmp)->Name("addmod/gmp");
BENCHMARK(mulmod_ours)->Name("mulmod/ours");
BENCHMARK(mulmod_gmp)->Name("mulmod/gmp");
BENCHMARK(exp_ours)->Name("exp/ours");
BENCHMARK(exp_gmp)->Name("exp/gmp");
BENCHMARK(exp_gmp_powm)->Name("exp/gmp_powm");
