// Four Keccak-f[1600] permutations side by side. With AVX2 each 256-bit
// register holds the same lane of the four states, so one instruction stream
// permutes all four; elsewhere the states are permuted one after another.
//
// The AVX2 body is compiled only into functions marked with the target
// attribute, so the library still runs on baseline x86-64.

#include "tessaril/keccak.hpp"


#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TESSARIL_KECCAK_HAVE_AVX2 1
#endif

namespace tessaril::keccak {
namespace {

constexpr std::uint64_t ROUND_CONSTANTS_X4[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

void permute_x4_scalar(std::uint64_t states[100]) noexcept {
    std::uint64_t one[25];
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 25; ++i) one[i] = states[4 * i + j];
        keccak_f1600(one);
        for (int i = 0; i < 25; ++i) states[4 * i + j] = one[i];
    }
}

#if TESSARIL_KECCAK_HAVE_AVX2

#define TESSARIL_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Rotation amounts by lane index x + 5 y.
constexpr int RHO[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

template <int N>
TESSARIL_AVX2 __m256i rol(__m256i x) {
    if constexpr (N == 0) {
        return x;
    } else if constexpr (N == 8) {
        // Byte-granular rotations are one shuffle instead of two shifts and an or.
        const __m256i m = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,
                                           7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
        return _mm256_shuffle_epi8(x, m);
    } else if constexpr (N == 56) {
        const __m256i m = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                           1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
        return _mm256_shuffle_epi8(x, m);
    } else {
        return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
    }
}

// One output row Y of a round: theta's column fold, rho's rotation and pi's
// move for the five lanes that land in row Y (lane (x, y) goes to column y,
// row 2x + 3y), then chi along the row. Rows are done one at a time so only a
// handful of registers are live beside the column parities.
template <int Y, int COL>
TESSARIL_AVX2 __m256i gather(const __m256i* a, const __m256i* d) {
    constexpr int x = (3 * (Y - 3 * COL + 15)) % 5;  // solves 2x + 3 COL = Y (mod 5)
    constexpr int i = x + 5 * COL;
    return rol<RHO[i]>(_mm256_xor_si256(a[i], d[x]));
}

template <int Y>
TESSARIL_AVX2 void row(const __m256i* a, const __m256i* d, __m256i* e, __m256i* c) {
    const __m256i b0 = gather<Y, 0>(a, d), b1 = gather<Y, 1>(a, d), b2 = gather<Y, 2>(a, d),
                  b3 = gather<Y, 3>(a, d), b4 = gather<Y, 4>(a, d);
    const __m256i e0 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
    const __m256i e1 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
    const __m256i e2 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
    const __m256i e3 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
    const __m256i e4 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
    e[5 * Y + 0] = e0, e[5 * Y + 1] = e1, e[5 * Y + 2] = e2, e[5 * Y + 3] = e3, e[5 * Y + 4] = e4;
    // The next round's column parities, folded in while the row is at hand
    // (row 0's before the round constant; round_x4 adds it to c[0] too).
    if constexpr (Y == 0) {
        c[0] = e0, c[1] = e1, c[2] = e2, c[3] = e3, c[4] = e4;
    } else {
        c[0] = _mm256_xor_si256(c[0], e0), c[1] = _mm256_xor_si256(c[1], e1), c[2] = _mm256_xor_si256(c[2], e2);
        c[3] = _mm256_xor_si256(c[3], e3), c[4] = _mm256_xor_si256(c[4], e4);
    }
}

// One round from state a into state e; c holds a's column parities on entry
// and e's on return.
TESSARIL_AVX2 void round_x4(const __m256i* a, __m256i* e, __m256i* c, std::uint64_t rc) {
    __m256i d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], rol<1>(c[(x + 1) % 5]));
    row<0>(a, d, e, c);
    row<1>(a, d, e, c);
    row<2>(a, d, e, c);
    row<3>(a, d, e, c);
    row<4>(a, d, e, c);
    const __m256i k = _mm256_set1_epi64x(static_cast<long long>(rc));
    e[0] = _mm256_xor_si256(e[0], k);
    c[0] = _mm256_xor_si256(c[0], k);
}

__attribute__((target("avx2"))) void permute_x4_avx2(std::uint64_t states[100]) noexcept {
    __m256i a[25], e[25], c[5];
    for (int i = 0; i < 25; ++i) a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states + 4 * i));
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)
        c[x] = _mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]),
                                _mm256_xor_si256(_mm256_xor_si256(a[x + 10], a[x + 15]), a[x + 20]));
    for (int r = 0; r < 24; r += 2) {
        round_x4(a, e, c, ROUND_CONSTANTS_X4[r]);
        round_x4(e, a, c, ROUND_CONSTANTS_X4[r + 1]);
    }
    for (int i = 0; i < 25; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(states + 4 * i), a[i]);
}

#undef TESSARIL_AVX2
#endif

using PermutationX4Fn = void (*)(std::uint64_t*) noexcept;

PermutationX4Fn select_permutation_x4() noexcept {
#if TESSARIL_KECCAK_HAVE_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return permute_x4_avx2;
#endif
    return permute_x4_scalar;
}

}  // namespace

void keccak_f1600_x4(std::uint64_t states[100]) noexcept {
    // Chosen once per process from the CPU's features, read-only afterwards.
    static const PermutationX4Fn permutation = select_permutation_x4();
    permutation(states);
}

}  // namespace tessaril::keccak
