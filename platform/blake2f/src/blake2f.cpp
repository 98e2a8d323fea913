/*
 * Mixes one 128-byte block into an eight-word state and wraps that in the precompile's byte
 * format. The precompile checks length, then final flag, before any hashing, takes the round count
 * from the shared big-endian reader, loads the other words little-endian and runs the compression
 * on local arrays. The input is never modified, and the same state array carries the chaining
 * value in and the result out.
 */
#include "tessaril/blake2f.hpp"

#include <bit>

namespace tessaril::blake2f {
namespace {

constexpr std::uint64_t IV[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// Message word order per round; round i uses row i mod 10.
constexpr std::uint8_t SIGMA[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// The four indices must differ. Each step uses the word just updated, so the order is fixed;
// additions wrap modulo 2^64.
inline void mix(std::uint64_t v[16], int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) noexcept {
    v[a] = v[a] + v[b] + x;
    v[d] = std::rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = std::rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 63);
}

// Starts from p[7] so that p[0] ends up lowest: bytes 01 02 00... give 0x0201 on any host, with no
// alignment needed.
std::uint64_t load_le64(const std::uint8_t* p) noexcept {
    std::uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
    return x;
}

}  // namespace

std::string message(Blake2fError e) {
    switch (e) {
    case Blake2fError::InvalidInputLength: return "invalid input length";
    case Blake2fError::InvalidFinalFlag: return "invalid final flag";
    }
    return "unknown blake2f error";
}

void compress(std::uint32_t rounds, std::uint64_t h[8], const std::uint64_t m[16],
              const std::uint64_t t[2], bool final) noexcept {
    std::uint64_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = h[i];
        v[i + 8] = IV[i];
    }
    // The counter's low word goes into v[12] and its high word into v[13].
    v[12] ^= t[0];
    v[13] ^= t[1];
    if (final) v[14] = ~v[14];
    std::uint32_t row = 0;
    for (std::uint32_t r = 0; r < rounds; ++r) {
        const std::uint8_t* s = SIGMA[row];
        mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        // The four calls above mix columns, these four mix diagonals, so every word reaches other
        // columns within one round.
        mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
        // Wraps without a division: round 10 uses row 0 again.
        row = row == 9 ? 0 : row + 1;
    }
    // With zero rounds h[0] cancels itself out and becomes IV[0].
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

Result<std::uint32_t, Blake2fError> rounds_of(ByteView input) {
    // Only the first four bytes matter here; longer input of any length is accepted.
    if (input.size() < 4) return Blake2fError::InvalidInputLength;
    return (std::uint32_t{input[0]} << 24) | (std::uint32_t{input[1]} << 16) |
           (std::uint32_t{input[2]} << 8) | std::uint32_t{input[3]};
}

Result<std::array<std::uint8_t, 64>, Blake2fError> precompile(ByteView input) {
    if (input.size() != INPUT_SIZE) return Blake2fError::InvalidInputLength;
    const std::uint8_t flag = input[212];
    if (flag > 1) return Blake2fError::InvalidFinalFlag;
    // Cannot fail, since the length was checked above.
    const std::uint32_t rounds = rounds_of(input).value();
    std::uint64_t h[8];
    std::uint64_t m[16];
    std::uint64_t t[2];
    // Byte ranges: h 4..67, m 68..195, t 196..211, flag 212.
    for (int i = 0; i < 8; ++i) h[i] = load_le64(input.data() + 4 + 8 * i);
    for (int i = 0; i < 16; ++i) m[i] = load_le64(input.data() + 68 + 8 * i);
    t[0] = load_le64(input.data() + 196);
    t[1] = load_le64(input.data() + 204);
    compress(rounds, h, m, t, flag == 1);
    std::array<std::uint8_t, 64> out{};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(h[i] >> (8 * j));
    return out;
}

}  // namespace tessaril::blake2f
