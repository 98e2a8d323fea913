// The AVX2 back end: eight coefficients per 256-bit register. Every value it
// computes equals the portable back end's, bit for bit (the same Montgomery
// products and reductions in the same order), so the two can be compared
// coefficient by coefficient.
//
// Only functions carrying the target attribute use AVX2 instructions; the
// kernels' entry points are plain functions that call them, so this file
// builds for baseline x86-64 and nothing in it runs unless verify() has seen
// AVX2 on the CPU.

#include <cstring>

#include "mldsa_impl.hpp"
#include "tessaril/keccak.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace tessaril::mldsa::detail {
namespace {

#define TESSARIL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define TESSARIL_AVX2 __attribute__((target("avx2")))

using V = __m256i;

TESSARIL_AVX2_INLINE V load(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
TESSARIL_AVX2_INLINE void store(std::int32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }

// ---- Montgomery products in eight lanes --------------------------------------
// _mm256_mul_epi32 multiplies the even 32-bit lanes into 64-bit products, so
// even and odd lanes go separately and are blended back. The low halves of
// p - t Q cancel, leaving the reduced value in each product's high half.

TESSARIL_AVX2_INLINE V combine(V even, V odd) {
    return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

// a * b / R with b' = b * QINV mod 2^32 given, b the same in every lane.
TESSARIL_AVX2_INLINE V mont_mul_broadcast(V a, V b, V b_qinv) {
    const V q = _mm256_set1_epi32(Q);
    const V a_odd = _mm256_srli_epi64(a, 32);
    const V p_even = _mm256_mul_epi32(a, b);
    const V p_odd = _mm256_mul_epi32(a_odd, b);
    const V t_even = _mm256_mul_epi32(a, b_qinv);
    const V t_odd = _mm256_mul_epi32(a_odd, b_qinv);
    const V r_even = _mm256_sub_epi64(p_even, _mm256_mul_epi32(t_even, q));
    const V r_odd = _mm256_sub_epi64(p_odd, _mm256_mul_epi32(t_odd, q));
    return combine(r_even, r_odd);
}

// The same with a factor per lane.
TESSARIL_AVX2_INLINE V mont_mul_lanes(V a, V b, V b_qinv) {
    const V q = _mm256_set1_epi32(Q);
    const V a_odd = _mm256_srli_epi64(a, 32);
    const V p_even = _mm256_mul_epi32(a, b);
    const V p_odd = _mm256_mul_epi32(a_odd, _mm256_srli_epi64(b, 32));
    const V t_even = _mm256_mul_epi32(a, b_qinv);
    const V t_odd = _mm256_mul_epi32(a_odd, _mm256_srli_epi64(b_qinv, 32));
    const V r_even = _mm256_sub_epi64(p_even, _mm256_mul_epi32(t_even, q));
    const V r_odd = _mm256_sub_epi64(p_odd, _mm256_mul_epi32(t_odd, q));
    return combine(r_even, r_odd);
}

// a * b / R for two variable operands: t comes from the product's low half.
TESSARIL_AVX2_INLINE V mont_mul(V a, V b) {
    const V q = _mm256_set1_epi32(Q);
    const V qinv = _mm256_set1_epi32(static_cast<std::int32_t>(QINV));
    const V p_even = _mm256_mul_epi32(a, b);
    const V p_odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    const V t_even = _mm256_mul_epi32(p_even, qinv);
    const V t_odd = _mm256_mul_epi32(p_odd, qinv);
    const V r_even = _mm256_sub_epi64(p_even, _mm256_mul_epi32(t_even, q));
    const V r_odd = _mm256_sub_epi64(p_odd, _mm256_mul_epi32(t_odd, q));
    return combine(r_even, r_odd);
}

TESSARIL_AVX2_INLINE V reduce32_v(V a) {
    const V t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
    return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, _mm256_set1_epi32(Q)));
}

// ---- transform tables --------------------------------------------------------

constexpr std::int32_t times_qinv(std::int32_t z) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(z) * QINV);
}

// A factor with its QINV multiple, for the broadcast products.
struct Factor {
    std::int32_t z, z_qinv;
};
constexpr Factor forward_factor(int m) { return {ZETAS[m], times_qinv(ZETAS[m])}; }
constexpr Factor inverse_factor(int m) { return {-ZETAS[m], times_qinv(-ZETAS[m])}; }

// The last three layers run on 8 x 8 blocks transposed so that lane k holds
// row k of the block (coefficients 64 b + 8 k .. + 7); their factors then vary
// by lane and are laid out here in that order: per block b, per butterfly
// pattern h, eight lanes, then the same eight times QINV.
struct LaneFactors {
    // [block][pattern][0 = factor, 1 = times QINV][lane]
    std::int32_t len4[4][1][2][8];
    std::int32_t len2[4][2][2][8];
    std::int32_t len1[4][4][2][8];
};

template <bool INVERSE>
constexpr LaneFactors lane_factors() {
    LaneFactors t{};
    auto put = [](std::int32_t (&dst)[2][8], int k, int m) {
        const std::int32_t z = INVERSE ? -ZETAS[m] : ZETAS[m];
        dst[0][k] = z;
        dst[1][k] = times_qinv(z);
    };
    for (int b = 0; b < 4; ++b)
        for (int k = 0; k < 8; ++k) {
            // Group g of the layer with half-length L is factor N / (2 L) + g
            // forward and N / L - 1 - g inverse.
            const int g4 = 8 * b + k;
            put(t.len4[b][0], k, INVERSE ? 63 - g4 : 32 + g4);
            for (int h = 0; h < 2; ++h) {
                const int g2 = 16 * b + 2 * k + h;
                put(t.len2[b][h], k, INVERSE ? 127 - g2 : 64 + g2);
            }
            for (int h = 0; h < 4; ++h) {
                const int g1 = 32 * b + 4 * k + h;
                put(t.len1[b][h], k, INVERSE ? 255 - g1 : 128 + g1);
            }
        }
    return t;
}

constexpr LaneFactors FORWARD_LANES = lane_factors<false>();
constexpr LaneFactors INVERSE_LANES = lane_factors<true>();

TESSARIL_AVX2_INLINE V splat(std::int32_t v) { return _mm256_set1_epi32(v); }

// Butterflies between two registers.
TESSARIL_AVX2_INLINE void forward_bf(V& a, V& b, Factor f) {
    const V t = mont_mul_broadcast(b, splat(f.z), splat(f.z_qinv));
    b = _mm256_sub_epi32(a, t);
    a = _mm256_add_epi32(a, t);
}
TESSARIL_AVX2_INLINE void forward_bf_lanes(V& a, V& b, const std::int32_t (&f)[2][8]) {
    const V t = mont_mul_lanes(b, load(f[0]), load(f[1]));
    b = _mm256_sub_epi32(a, t);
    a = _mm256_add_epi32(a, t);
}
TESSARIL_AVX2_INLINE void inverse_bf(V& a, V& b, Factor f) {
    const V t = a;
    a = reduce32_v(_mm256_add_epi32(t, b));
    b = mont_mul_broadcast(_mm256_sub_epi32(t, b), splat(f.z), splat(f.z_qinv));
}
TESSARIL_AVX2_INLINE void inverse_bf_lanes(V& a, V& b, const std::int32_t (&f)[2][8]) {
    const V t = a;
    a = reduce32_v(_mm256_add_epi32(t, b));
    b = mont_mul_lanes(_mm256_sub_epi32(t, b), load(f[0]), load(f[1]));
}

// Transposes eight registers as an 8 x 8 matrix of 32-bit values.
TESSARIL_AVX2_INLINE void transpose(V r[8]) {
    const V t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const V t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const V t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const V t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const V u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const V u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const V u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const V u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// ---- the transforms ------------------------------------------------------------
// Register v holds coefficients 8 v .. 8 v + 7. The three widest layers pair
// registers 16, 8 and 4 apart and run on the eight registers {s + 4 j}; the
// next two pair neighbours within a block of eight registers; the last three
// pair coefficients within a register, so the block is transposed, they run
// across registers, and it is transposed back.

TESSARIL_AVX2 void ntt_avx2(std::int32_t* w) {
    for (int s = 0; s < 4; ++s) {
        V r[8];
        for (int j = 0; j < 8; ++j) r[j] = load(w + 8 * (s + 4 * j));
        for (int j = 0; j < 4; ++j) forward_bf(r[j], r[j + 4], forward_factor(1));
        for (int j : {0, 1, 4, 5}) forward_bf(r[j], r[j + 2], forward_factor(2 + j / 4));
        for (int j : {0, 2, 4, 6}) forward_bf(r[j], r[j + 1], forward_factor(4 + j / 2));
        for (int j = 0; j < 8; ++j) store(w + 8 * (s + 4 * j), r[j]);
    }
    for (int b = 0; b < 4; ++b) {
        V r[8];
        for (int j = 0; j < 8; ++j) r[j] = load(w + 64 * b + 8 * j);
        for (int j : {0, 1, 4, 5}) forward_bf(r[j], r[j + 2], forward_factor(8 + 2 * b + j / 4));
        for (int j : {0, 2, 4, 6}) forward_bf(r[j], r[j + 1], forward_factor(16 + 4 * b + j / 2));
        transpose(r);
        for (int j = 0; j < 4; ++j) forward_bf_lanes(r[j], r[j + 4], FORWARD_LANES.len4[b][0]);
        for (int j : {0, 1, 4, 5}) forward_bf_lanes(r[j], r[j + 2], FORWARD_LANES.len2[b][j / 4]);
        for (int j : {0, 2, 4, 6}) forward_bf_lanes(r[j], r[j + 1], FORWARD_LANES.len1[b][j / 2]);
        transpose(r);
        for (int j = 0; j < 8; ++j) store(w + 64 * b + 8 * j, r[j]);
    }
}

TESSARIL_AVX2 void inverse_ntt_avx2(std::int32_t* w) {
    for (int b = 0; b < 4; ++b) {
        V r[8];
        for (int j = 0; j < 8; ++j) r[j] = load(w + 64 * b + 8 * j);
        transpose(r);
        for (int j : {0, 2, 4, 6}) inverse_bf_lanes(r[j], r[j + 1], INVERSE_LANES.len1[b][j / 2]);
        for (int j : {0, 1, 4, 5}) inverse_bf_lanes(r[j], r[j + 2], INVERSE_LANES.len2[b][j / 4]);
        for (int j = 0; j < 4; ++j) inverse_bf_lanes(r[j], r[j + 4], INVERSE_LANES.len4[b][0]);
        transpose(r);
        for (int j : {0, 2, 4, 6}) inverse_bf(r[j], r[j + 1], inverse_factor(31 - (4 * b + j / 2)));
        for (int j : {0, 1, 4, 5}) inverse_bf(r[j], r[j + 2], inverse_factor(15 - (2 * b + j / 4)));
        for (int j = 0; j < 8; ++j) store(w + 64 * b + 8 * j, r[j]);
    }
    const Factor scale{INVERSE_SCALE, times_qinv(INVERSE_SCALE)};
    for (int s = 0; s < 4; ++s) {
        V r[8];
        for (int j = 0; j < 8; ++j) r[j] = load(w + 8 * (s + 4 * j));
        for (int j : {0, 2, 4, 6}) inverse_bf(r[j], r[j + 1], inverse_factor(7 - j / 2));
        for (int j : {0, 1, 4, 5}) inverse_bf(r[j], r[j + 2], inverse_factor(3 - j / 4));
        for (int j = 0; j < 4; ++j) inverse_bf(r[j], r[j + 4], inverse_factor(1));
        for (int j = 0; j < 8; ++j)
            store(w + 8 * (s + 4 * j), mont_mul_broadcast(r[j], splat(scale.z), splat(scale.z_qinv)));
    }
}

TESSARIL_AVX2 void multiply_add_avx2(std::int32_t* acc, const std::int32_t* a, const std::int32_t* b) {
    for (int j = 0; j < N; j += 8) store(acc + j, _mm256_add_epi32(load(acc + j), mont_mul(load(a + j), load(b + j))));
}

TESSARIL_AVX2 void multiply_subtract_reduce_avx2(std::int32_t* acc, const std::int32_t* c, const std::int32_t* t1) {
    for (int j = 0; j < N; j += 8)
        store(acc + j, reduce32_v(_mm256_sub_epi32(load(acc + j), mont_mul(load(c + j), load(t1 + j)))));
}

// ---- unpacking ---------------------------------------------------------------

// Eight BITS-bit little-endian values from the BITS bytes at p (p readable for
// 32 bytes). The low four come from the first 16 bytes, the high four from
// the 16 bytes at HIGH, each gathered into its lane with a byte shuffle and
// then shifted into place.
template <int BITS>
struct UnpackPlan {
    static constexpr int HIGH = (4 * BITS / 8) / 8 * 8;
    std::int8_t shuffle[32];
    std::int32_t shift[8];
};

template <int BITS>
constexpr UnpackPlan<BITS> unpack_plan() {
    UnpackPlan<BITS> plan{};
    for (int i = 0; i < 8; ++i) {
        const int bit = i * BITS;
        const int offset = bit / 8 - (i >= 4 ? UnpackPlan<BITS>::HIGH : 0);
        for (int b = 0; b < 4; ++b) plan.shuffle[4 * i + b] = static_cast<std::int8_t>(offset + b);
        plan.shift[i] = bit % 8;
    }
    return plan;
}

template <int BITS>
TESSARIL_AVX2_INLINE V unpack8(const std::uint8_t* p) {
    static constexpr UnpackPlan<BITS> PLAN = unpack_plan<BITS>();
    static_assert(UnpackPlan<BITS>::HIGH % 8 == 0 && UnpackPlan<BITS>::HIGH <= 8);
    constexpr int H = UnpackPlan<BITS>::HIGH / 8;
    V x = _mm256_loadu_si256(reinterpret_cast<const V*>(p));
    x = _mm256_permute4x64_epi64(x, 0 | (1 << 2) | (H << 4) | ((H + 1) << 6));
    x = _mm256_shuffle_epi8(x, _mm256_loadu_si256(reinterpret_cast<const V*>(PLAN.shuffle)));
    x = _mm256_srlv_epi32(x, load(PLAN.shift));
    return _mm256_and_si256(x, _mm256_set1_epi32((1 << BITS) - 1));
}

template <int BITS>
TESSARIL_AVX2 bool unpack_z_avx2(const std::uint8_t* bytes, std::int32_t gamma1, std::int32_t bound, std::int32_t* z) {
    // A padded copy, so the last group's 32-byte load stays inside our buffer.
    alignas(32) std::uint8_t buf[32 * BITS + 32] = {};
    std::memcpy(buf, bytes, 32 * BITS);
    const V g = splat(gamma1);
    const V hi = splat(bound - 1), lo = splat(1 - bound);
    V bad = _mm256_setzero_si256();
    for (int j = 0; j < N; j += 8) {
        const V v = _mm256_sub_epi32(g, unpack8<BITS>(buf + j * BITS / 8));
        bad = _mm256_or_si256(bad, _mm256_or_si256(_mm256_cmpgt_epi32(v, hi), _mm256_cmpgt_epi32(lo, v)));
        store(z + j, v);
    }
    return _mm256_testz_si256(bad, bad) != 0;
}

TESSARIL_AVX2 void unpack_t1_avx2(const std::uint8_t* bytes, std::int32_t* t1) {
    alignas(32) std::uint8_t buf[320 + 32] = {};
    std::memcpy(buf, bytes, 320);
    for (int j = 0; j < N; j += 8) store(t1 + j, _mm256_slli_epi32(unpack8<10>(buf + j * 10 / 8), D));
}

// ---- hints -------------------------------------------------------------------
// High bits r1 = floor((r + gamma2 - 1) / (2 gamma2)) for r in [0, Q); the
// division is a multiply and shifts, exact over that range (the tests run it
// on every r against the portable rule).

template <std::int32_t GAMMA2>
TESSARIL_AVX2_INLINE V high_bits(V y) {
    if constexpr (GAMMA2 == (Q - 1) / 88) {
        // 2 gamma2 = 2^11 * 93
        return _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_srai_epi32(y, 11), splat(180401)), 24);
    } else {
        static_assert(GAMMA2 == (Q - 1) / 32);
        // 2 gamma2 = 2^9 * 1023
        return _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_srai_epi32(y, 9), splat(32801)), 25);
    }
}

template <std::int32_t GAMMA2>
TESSARIL_AVX2_INLINE V use_hint8(V w, V hint) {
    constexpr std::int32_t M = (Q - 1) / (2 * GAMMA2);
    const V r = _mm256_add_epi32(w, _mm256_and_si256(_mm256_srai_epi32(w, 31), splat(Q)));  // into [0, Q)
    V r1 = high_bits<GAMMA2>(_mm256_add_epi32(r, splat(GAMMA2 - 1)));
    V r0 = _mm256_sub_epi32(r, _mm256_mullo_epi32(r1, splat(2 * GAMMA2)));
    // r - r0 = Q - 1 wraps to high bits 0 with the low bits one less.
    const V top = _mm256_cmpeq_epi32(r1, splat(M));
    r1 = _mm256_andnot_si256(top, r1);
    r0 = _mm256_add_epi32(r0, top);
    // A hint steps r1 towards r0's sign, modulo M.
    const V step = _mm256_sub_epi32(_mm256_and_si256(_mm256_cmpgt_epi32(r0, _mm256_setzero_si256()), splat(2)), splat(1));
    r1 = _mm256_add_epi32(r1, _mm256_and_si256(_mm256_cmpgt_epi32(hint, _mm256_setzero_si256()), step));
    r1 = _mm256_andnot_si256(_mm256_cmpeq_epi32(r1, splat(M)), r1);
    return _mm256_add_epi32(r1, _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), r1), splat(M)));
}

template <std::int32_t GAMMA2>
TESSARIL_AVX2 void use_hint_pack_avx2(const std::int32_t* w, const std::uint8_t* hint, std::uint8_t* packed) {
    constexpr int BITS = GAMMA2 == (Q - 1) / 88 ? 6 : 4;
    alignas(32) std::int32_t w1[N];
    for (int j = 0; j < N; j += 8) {
        std::int64_t h8;
        std::memcpy(&h8, hint + j, 8);
        store(w1 + j, use_hint8<GAMMA2>(load(w + j), _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(h8))));
    }
    if constexpr (BITS == 4) {
        for (int j = 0; j < N; j += 2) packed[j / 2] = static_cast<std::uint8_t>(w1[j] | (w1[j + 1] << 4));
    } else {
        for (int j = 0; j < N; j += 4) {
            const std::uint32_t v = static_cast<std::uint32_t>(w1[j] | (w1[j + 1] << 6) | (w1[j + 2] << 12) | (w1[j + 3] << 18));
            packed[3 * j / 4] = static_cast<std::uint8_t>(v);
            packed[3 * j / 4 + 1] = static_cast<std::uint8_t>(v >> 8);
            packed[3 * j / 4 + 2] = static_cast<std::uint8_t>(v >> 16);
        }
    }
}

// ---- the matrix, four entries at a time ----------------------------------------

// For each of the 256 patterns of accepted lanes, the lanes' indices packed
// to the front: compacts the accepted candidates of eight with one permute.
struct CompactTable {
    std::uint8_t index[256][8];
};
constexpr CompactTable compact_table() {
    CompactTable t{};
    for (int mask = 0; mask < 256; ++mask) {
        int n = 0;
        for (int i = 0; i < 8; ++i)
            if (mask & (1 << i)) t.index[mask][n++] = static_cast<std::uint8_t>(i);
    }
    return t;
}
constexpr CompactTable COMPACT = compact_table();

// Rejection sampling of 23-bit candidates below Q from `len` bytes (a
// multiple of 3, readable for 8 more), appending to a from position n.
TESSARIL_AVX2 int reject_sample(const std::uint8_t* bytes, std::size_t len, std::int32_t* a, int n) {
    // Candidates 0..3 from bytes 0..11 in the low half, 4..7 from bytes
    // 12..23, which the permute below puts at 4..15 of the high half.
    const V gather = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                      4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const V mask23 = splat(0x7fffff);
    const V q = splat(Q);
    std::size_t pos = 0;
    while (n <= N - 8 && pos + 24 <= len) {
        V x = _mm256_loadu_si256(reinterpret_cast<const V*>(bytes + pos));
        x = _mm256_permute4x64_epi64(x, 0 | (1 << 2) | (1 << 4) | (2 << 6));
        x = _mm256_and_si256(_mm256_shuffle_epi8(x, gather), mask23);
        const int accepted = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, x)));
        std::int64_t idx;
        std::memcpy(&idx, COMPACT.index[accepted], 8);
        const V perm = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(idx));
        _mm256_storeu_si256(reinterpret_cast<V*>(a + n), _mm256_permutevar8x32_epi32(x, perm));
        n += __builtin_popcount(static_cast<unsigned>(accepted));
        pos += 24;
    }
    for (; n < N && pos + 3 <= len; pos += 3) {
        const std::int32_t v = bytes[pos] | (bytes[pos + 1] << 8) | ((bytes[pos + 2] & 0x7f) << 16);
        if (v < Q) a[n++] = v;
    }
    return n;
}

constexpr std::size_t RATE = keccak::SHAKE128_RATE;
constexpr int FIRST_BLOCKS = 5;  // 280 candidates: enough unless more than 24 are rejected

// Copies the rate part of state j out of the interleaved states (x86 is
// little-endian, so a lane's bytes are its memory).
void squeeze_lane_block(const std::uint64_t* states, int j, std::uint8_t* out) {
    for (std::size_t i = 0; i < RATE / 8; ++i) std::memcpy(out + 8 * i, &states[4 * i + static_cast<std::size_t>(j)], 8);
}

void sample_four(const std::uint8_t rho[32], int l, Poly* entries, int first, int count) {
    // SHAKE128 over the 34-byte seed rho || column || row: one block, padded.
    std::uint64_t states[100] = {};
    for (int j = 0; j < 4; ++j) {
        const int flat = first + (j < count ? j : 0);  // spare lanes repeat the first seed
        for (int i = 0; i < 4; ++i) {
            std::uint64_t v = 0;
            for (int b = 7; b >= 0; --b) v = (v << 8) | rho[8 * i + b];
            states[4 * i + j] = v;
        }
        states[4 * 4 + j] = static_cast<std::uint64_t>(flat % l) | (static_cast<std::uint64_t>(flat / l) << 8) |
                            (std::uint64_t{0x1f} << 16);
        states[4 * (RATE / 8 - 1) + j] = std::uint64_t{0x80} << 56;
    }
    // Eight spare bytes after each stream: the sampler's loads run past the
    // last candidate it uses.
    alignas(32) std::uint8_t bytes[4][FIRST_BLOCKS * RATE + 8];
    for (auto& b : bytes) std::memset(b + FIRST_BLOCKS * RATE, 0, 8);
    for (int block = 0; block < FIRST_BLOCKS; ++block) {
        keccak::keccak_f1600_x4(states);
        for (int j = 0; j < count; ++j) squeeze_lane_block(states, j, bytes[j] + block * RATE);
    }
    int n[4] = {};
    bool short_of = false;
    for (int j = 0; j < count; ++j) {
        n[j] = reject_sample(bytes[j], FIRST_BLOCKS * RATE, entries[j].data(), 0);
        short_of |= n[j] < N;
    }
    // Rarely, more blocks: all four sponges step on together.
    while (short_of) {
        keccak::keccak_f1600_x4(states);
        short_of = false;
        for (int j = 0; j < count; ++j) {
            if (n[j] >= N) continue;
            squeeze_lane_block(states, j, bytes[j]);
            n[j] = reject_sample(bytes[j], RATE, entries[j].data(), n[j]);
            short_of |= n[j] < N;
        }
    }
}

}  // namespace

using Avx2 = Kernels<Avx2Arith>;

void Avx2::ntt(Poly& w) noexcept { ntt_avx2(w.data()); }
void Avx2::inverse_ntt(Poly& w) noexcept { inverse_ntt_avx2(w.data()); }
void Avx2::multiply_add(Poly& acc, const Poly& a, const Poly& b) noexcept {
    multiply_add_avx2(acc.data(), a.data(), b.data());
}
void Avx2::multiply_subtract_reduce(Poly& acc, const Poly& c, const Poly& t1) noexcept {
    multiply_subtract_reduce_avx2(acc.data(), c.data(), t1.data());
}

bool Avx2::unpack_z(const Params& p, const std::uint8_t* bytes, Poly& z) noexcept {
    const std::int32_t bound = p.gamma1() - p.beta();
    return p.z_bits() == 18 ? unpack_z_avx2<18>(bytes, p.gamma1(), bound, z.data())
                            : unpack_z_avx2<20>(bytes, p.gamma1(), bound, z.data());
}

void Avx2::unpack_t1(const std::uint8_t* bytes, Poly& t1) noexcept { unpack_t1_avx2(bytes, t1.data()); }

void Avx2::use_hint_pack(const Params& p, const Poly& w, const std::array<std::uint8_t, N>& hint,
                         std::uint8_t* packed) noexcept {
    if (p.gamma2 == (Q - 1) / 88)
        use_hint_pack_avx2<(Q - 1) / 88>(w.data(), hint.data(), packed);
    else
        use_hint_pack_avx2<(Q - 1) / 32>(w.data(), hint.data(), packed);
}

void Avx2::sample_matrix(const std::uint8_t rho[32], int, int l, Poly* entries, int first, int count) noexcept {
    sample_four(rho, l, entries, first, count);
}

}  // namespace tessaril::mldsa::detail

#else

// Elsewhere the AVX2 kernels are never chosen; they forward to the portable
// ones so both instantiations of the verifier still link.
namespace tessaril::mldsa::detail {
using Avx2 = Kernels<Avx2Arith>;
using Portable = Kernels<PortableArith>;
void Avx2::ntt(Poly& w) noexcept { Portable::ntt(w); }
void Avx2::inverse_ntt(Poly& w) noexcept { Portable::inverse_ntt(w); }
void Avx2::multiply_add(Poly& acc, const Poly& a, const Poly& b) noexcept { Portable::multiply_add(acc, a, b); }
void Avx2::multiply_subtract_reduce(Poly& acc, const Poly& c, const Poly& t1) noexcept {
    Portable::multiply_subtract_reduce(acc, c, t1);
}
bool Avx2::unpack_z(const Params& p, const std::uint8_t* bytes, Poly& z) noexcept { return Portable::unpack_z(p, bytes, z); }
void Avx2::unpack_t1(const std::uint8_t* bytes, Poly& t1) noexcept { Portable::unpack_t1(bytes, t1); }
void Avx2::use_hint_pack(const Params& p, const Poly& w, const std::array<std::uint8_t, N>& hint,
                         std::uint8_t* packed) noexcept {
    Portable::use_hint_pack(p, w, hint, packed);
}
void Avx2::sample_matrix(const std::uint8_t rho[32], int k, int l, Poly* entries, int first, int count) noexcept {
    Portable::sample_matrix(rho, k, l, entries, first, count);
}
}  // namespace tessaril::mldsa::detail
#endif
