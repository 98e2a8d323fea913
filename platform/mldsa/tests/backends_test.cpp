// The AVX2 back end against the portable one on the same inputs: every
// kernel coefficient by coefficient, then whole verifications on random keys,
// messages and signatures of all three parameter sets, valid encodings and
// refused ones. Skipped where the CPU lacks AVX2.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "mldsa_impl.hpp"
#include "tessaril/testing/seed.hpp"

namespace tessaril::mldsa::detail {
namespace {

using Portable = Kernels<PortableArith>;
using Avx2 = Kernels<Avx2Arith>;

class BackEnds : public ::testing::Test {
protected:
    // Skipping here stops the test body from running, so any test that uses Kernels<Avx2Arith> has
    // to be a TEST_F on this fixture.
    void SetUp() override {
        if (!cpu_has_avx2()) GTEST_SKIP() << "this CPU lacks AVX2";
    }
};

constexpr ParamSet SETS[] = {ParamSet::MlDsa44, ParamSet::MlDsa65, ParamSet::MlDsa87};

std::string set_name(ParamSet set) {
    switch (set) {
    case ParamSet::MlDsa44: return "ML-DSA-44";
    case ParamSet::MlDsa65: return "ML-DSA-65";
    case ParamSet::MlDsa87: return "ML-DSA-87";
    }
    return "?";
}

// `below` is a strict bound on the magnitude, the form in which the kernels state their
// preconditions. The largest one used, 9 Q = 75423753, still fits in 32 bits.
Poly random_poly(std::mt19937_64& rng, std::int32_t below) {
    Poly p;
    std::uniform_int_distribution<std::int32_t> d(-(below - 1), below - 1);
    for (auto& c : p) c = d(rng);
    return p;
}

// Random polynomials with coefficients of magnitude below Q, and the extremes.
std::vector<Poly> transform_inputs(std::mt19937_64& rng) {
    std::vector<Poly> inputs;
    Poly p;
    for (std::int32_t v : {Q - 1, -(Q - 1), 0}) {
        p.fill(v);
        inputs.push_back(p);
    }
    // Neighbours at opposite ends of the range differ by 2 (Q - 1), the most the precondition
    // allows, where the constant polynomials give differences of zero.
    for (int i = 0; i < N; ++i) p[static_cast<std::size_t>(i)] = i % 2 ? Q - 1 : -(Q - 1);
    inputs.push_back(p);
    for (int i = 0; i < 200; ++i) inputs.push_back(random_poly(rng, Q));
    return inputs;
}

TEST_F(BackEnds, TransformsAgreeBitForBit) {
    std::mt19937_64 rng(testing::test_seed("BackEnds.TransformsAgreeBitForBit"));
    for (const Poly& input : transform_inputs(rng)) {
        Poly a = input, b = input;
        Portable::ntt(a);
        Avx2::ntt(b);
        ASSERT_EQ(a, b) << "forward";
        // The inverse starts again from the input and not from the forward result: forward outputs
        // may reach nearly 9 Q, while inverse_ntt requires magnitudes below Q. Comparing raw
        // integers also demands the same representative from both, not merely values congruent mod
        // Q.
        a = input, b = input;
        Portable::inverse_ntt(a);
        Avx2::inverse_ntt(b);
        ASSERT_EQ(a, b) << "inverse";
    }
}

TEST_F(BackEnds, PointwiseProductsAgree) {
    std::mt19937_64 rng(testing::test_seed("BackEnds.PointwiseProductsAgree"));
    for (int i = 0; i < 200; ++i) {
        // Operands as verification has them: matrix entries below Q, transform
        // outputs below 9 Q, an accumulator of a few products.
        const Poly a = random_poly(rng, Q), b = random_poly(rng, 9 * Q), acc = random_poly(rng, 6 * Q);
        Poly x = acc, y = acc;
        Portable::multiply_add(x, a, b);
        Avx2::multiply_add(y, a, b);
        ASSERT_EQ(x, y) << "multiply_add";
        x = acc, y = acc;
        Portable::multiply_subtract_reduce(x, a, b);
        Avx2::multiply_subtract_reduce(y, a, b);
        ASSERT_EQ(x, y) << "multiply_subtract_reduce";
    }
}

// Little-endian packing of `bits`-bit values.
void pack(const std::vector<std::uint32_t>& values, int bits, std::uint8_t* out) {
    // The loop only sets bits, so the output must start as zeros.
    std::fill(out, out + values.size() * static_cast<std::size_t>(bits) / 8, std::uint8_t{0});
    for (std::size_t i = 0; i < values.size(); ++i)
        for (int b = 0; b < bits; ++b)
            if ((values[i] >> b) & 1) {
                // Value i starts at stream bit i * bits, lowest bit first. With 18-bit values, bit
                // 0 of value 1 is stream bit 18, which is bit 2 of byte 2.
                const std::size_t bit = i * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
                out[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
            }
}

TEST_F(BackEnds, UnpackingAgrees) {
    std::mt19937_64 rng(testing::test_seed("BackEnds.UnpackingAgrees"));
    for (ParamSet set : SETS) {
        SCOPED_TRACE(set_name(set));
        const Params& p = params_of(set);
        const std::int32_t bound = p.gamma1() - p.beta();
        const std::size_t bytes = 32 * static_cast<std::size_t>(p.z_bits());
        for (int i = 0; i < 300; ++i) {
            // In bound (the extremes included), one coefficient out of bound,
            // or random bits, which are out of bound almost surely.
            std::vector<std::uint32_t> raw(N);
            std::uniform_int_distribution<std::int32_t> in_bound(-(bound - 1), bound - 1);
            // A coefficient v is stored as gamma1 - v, which is not negative here. For ML-DSA-44
            // the in-bound values become 79 to 262065, all within 18 bits.
            for (auto& r : raw) r = static_cast<std::uint32_t>(p.gamma1() - in_bound(rng));
            raw[rng() % N] = static_cast<std::uint32_t>(p.gamma1() - (rng() % 2 ? bound - 1 : 1 - bound));
            const int kind = i % 3;
            if (kind == 1) {
                // The first two sit exactly on the bound, where a comparison off by one would
                // show. The others are the ends of the encoding: gamma1 is stored as 0 and
                // -(gamma1 - 1) as 2 * gamma1 - 1, with all bits set.
                const std::int32_t outside[] = {bound, -bound, p.gamma1(), -(p.gamma1() - 1)};
                raw[rng() % N] = static_cast<std::uint32_t>(p.gamma1() - outside[rng() % 4]);
            }
            std::vector<std::uint8_t> buf(bytes);
            pack(raw, p.z_bits(), buf.data());
            // Random bytes may land on either side of the bound, so no verdict is asserted for
            // them below; the back ends only have to agree.
            if (kind == 2)
                for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
            Poly a{}, b{};
            const bool ok_a = Portable::unpack_z(p, buf.data(), a);
            const bool ok_b = Avx2::unpack_z(p, buf.data(), b);
            ASSERT_EQ(ok_a, ok_b) << "case " << i;
            // Agreement alone would not notice both back ends being wrong together, so a known
            // verdict is asserted. Checking ok_a is enough, since ok_b was just found equal.
            if (kind == 0) {
                EXPECT_TRUE(ok_a);
            } else if (kind == 1) {
                EXPECT_FALSE(ok_a);
            }
            // After a refusal the coefficients are not compared, which leaves a back end free to
            // stop early.
            if (ok_a) {
                ASSERT_EQ(a, b) << "case " << i;
            }
        }
    }
    for (int i = 0; i < 100; ++i) {
        std::uint8_t buf[320];
        for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
        Poly a, b;
        Portable::unpack_t1(buf, a);
        Avx2::unpack_t1(buf, b);
        ASSERT_EQ(a, b);
    }
}

TEST_F(BackEnds, UseHintAgreesOnEveryCoefficient) {
    // Every r in [0, Q) with and without a hint, for both rounding ranges,
    // and a stride of the negative representatives the inverse transform
    // leaves; compared through the packed bytes, which hold every w1 value.
    for (ParamSet set : {ParamSet::MlDsa44, ParamSet::MlDsa65}) {
        // ML-DSA-87 has the same gamma2 as ML-DSA-65, so these two sets cover both ranges.
        SCOPED_TRACE(set_name(set));
        const Params& p = params_of(set);
        const std::size_t packed_size = 32 * static_cast<std::size_t>(p.w1_bits());
        std::array<std::uint8_t, N> hint;
        for (int phase = 0; phase < 2; ++phase) {
            // Phase 0 puts the hint on odd positions and phase 1 on even ones, so each tested
            // coefficient is met both with and without it.
            for (int j = 0; j < N; ++j) hint[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>((j + phase) % 2);
            // Q - 1 = 256 * 32736, so stepping by N from -(Q - 1) lands exactly on 0, and the
            // blocks from there on cover [0, Q) without a gap.
            for (std::int32_t start = -(Q - 1); start < Q; start += N) {
                const bool negative = start < 0;
                if (negative && (start / N) % 7 != 0) continue;
                Poly w;
                // The last block starts at Q - 1 itself; without the clamp its other 255
                // coefficients would leave the range use_hint_pack accepts.
                for (int j = 0; j < N; ++j) w[static_cast<std::size_t>(j)] = std::min(start + j, Q - 1);
                std::uint8_t a[32 * 6], b[32 * 6];
                Portable::use_hint_pack(p, w, hint, a);
                Avx2::use_hint_pack(p, w, hint, b);
                // At 4 bits per coefficient only the first 128 of the 192 bytes are compared, as
                // the buffers start uninitialised.
                ASSERT_TRUE(std::equal(a, a + packed_size, b)) << "coefficients from " << start << ", phase " << phase;
            }
        }
    }
}

TEST_F(BackEnds, MatrixSamplingAgrees) {
    std::mt19937_64 rng(testing::test_seed("BackEnds.MatrixSamplingAgrees"));
    for (ParamSet set : SETS) {
        SCOPED_TRACE(set_name(set));
        const Params& p = params_of(set);
        for (int i = 0; i < 4; ++i) {
            std::uint8_t rho[32];
            for (auto& b : rho) b = static_cast<std::uint8_t>(rng());
            const int entries = p.k * p.l;
            // Every batch size, at every start verification may use and more.
            for (int first = 0; first < entries; ++first)
                for (int count = 1; count <= std::min(4, entries - first); ++count) {
                    std::array<Poly, 4> a, b;
                    Portable::sample_matrix(rho, p.k, p.l, a.data(), first, count);
                    Avx2::sample_matrix(rho, p.k, p.l, b.data(), first, count);
                    // Entries past count are uninitialised here, so only those asked for are
                    // compared.
                    for (int e = 0; e < count; ++e)
                        ASSERT_EQ(a[static_cast<std::size_t>(e)], b[static_cast<std::size_t>(e)])
                            << "entry " << first + e << " of a batch of " << count;
                }
        }
    }
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// A signature with random parts that passes every encoding check: a random
// commitment hash, responses inside the bound, well-formed hints.
Bytes well_formed_signature(std::mt19937_64& rng, const Params& p) {
    Bytes sig = random_bytes(rng, p.sig_size());
    const std::int32_t bound = p.gamma1() - p.beta();
    std::uniform_int_distribution<std::int32_t> in_bound(-(bound - 1), bound - 1);
    const std::size_t z_poly_bytes = 32 * static_cast<std::size_t>(p.z_bits());
    std::uint8_t* z = sig.data() + p.ctilde_bytes;
    for (int i = 0; i < p.l; ++i) {
        std::vector<std::uint32_t> raw(N);
        for (auto& r : raw) {
            const std::int32_t v = rng() % 16 == 0 ? (rng() % 2 ? bound - 1 : 1 - bound) : in_bound(rng);
            r = static_cast<std::uint32_t>(p.gamma1() - v);
        }
        pack(raw, p.z_bits(), z + static_cast<std::size_t>(i) * z_poly_bytes);
    }
    std::uint8_t* hints = z + static_cast<std::size_t>(p.l) * z_poly_bytes;
    // Unused hint positions must be zero for the encoding to be accepted, and the rows below may
    // fill fewer than omega.
    std::fill(hints, hints + p.omega + p.k, std::uint8_t{0});
    int used = 0;
    for (int row = 0; row < p.k; ++row) {
        // A row takes up to half of omega, but no more than is left. For ML-DSA-44, after rows of
        // 38 and 30 only 12 of the 80 remain.
        const int count = std::min(static_cast<int>(rng() % (p.omega / 2 + 1)), p.omega - used);
        std::vector<int> idx(N);
        for (int j = 0; j < N; ++j) idx[static_cast<std::size_t>(j)] = j;
        std::shuffle(idx.begin(), idx.end(), rng);
        // The front of a shuffled 0..255 gives distinct positions, and sorting them puts each row
        // in the strictly increasing order the encoding demands.
        std::sort(idx.begin(), idx.begin() + count);
        for (int j = 0; j < count; ++j) hints[used + j] = static_cast<std::uint8_t>(idx[static_cast<std::size_t>(j)]);
        used += count;
        // Each row stores the running total, not its own count: rows of 3, 0 and 2 hints store 3,
        // 3 and 5.
        hints[p.omega + row] = static_cast<std::uint8_t>(used);
    }
    return sig;
}

TEST_F(BackEnds, CommitmentsAgreeOnRandomInputs) {
    std::mt19937_64 rng(testing::test_seed("BackEnds.CommitmentsAgreeOnRandomInputs"));
    for (ParamSet set : SETS) {
        const Params& p = params_of(set);
        for (int i = 0; i < 60; ++i) {
            SCOPED_TRACE(set_name(set) + " case " + std::to_string(i));
            const Bytes pk = random_bytes(rng, p.pk_size());
            const Bytes msg = random_bytes(rng, rng() % 300);
            const Bytes ctx = random_bytes(rng, rng() % 256);
            Bytes sig = well_formed_signature(rng, p);
            const std::size_t z_end = static_cast<std::size_t>(p.ctilde_bytes) + 32 * static_cast<std::size_t>(p.z_bits() * p.l);
            // Kind 0 keeps the well-formed signature. The XOR masks of kinds 1 and 2 are 1 to 255,
            // so the chosen byte does change.
            const int kind = i % 4;
            if (kind == 1) {
                // A response byte changed: in bound or not, both must say the same.
                sig[static_cast<std::size_t>(p.ctilde_bytes) + rng() % (z_end - p.ctilde_bytes)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            } else if (kind == 2) {
                // A hint byte changed: mostly refused, sometimes a different hint.
                sig[z_end + rng() % (sig.size() - z_end)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            } else if (kind == 3) {
                sig = random_bytes(rng, p.sig_size());
            }
            // With random keys and hashes, verdicts would practically always be false on both
            // sides, whatever the arithmetic did. Comparing the recomputed hashes makes a
            // difference in the computation visible.
            const auto a = recompute_commitment<PortableArith>(set, pk, msg, ctx, sig);
            const auto b = recompute_commitment<Avx2Arith>(set, pk, msg, ctx, sig);
            // Without this, two refusals would compare equal and the full computation might go
            // untested.
            if (kind == 0) {
                ASSERT_TRUE(a.has_value());
            }
            ASSERT_EQ(a, b);
            EXPECT_EQ(verify_with<PortableArith>(set, pk, msg, ctx, sig), verify_with<Avx2Arith>(set, pk, msg, ctx, sig));
        }
    }
}

}  // namespace
}  // namespace tessaril::mldsa::detail
