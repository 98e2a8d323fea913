/*
 * Turns a seed into a stream of random numbers with the ChaCha20 block function. A refill computes
 * one 64-byte block, and next_u64 and fill both consume it through the shared position m_used, so
 * the order of calls decides which bytes each one gets. Bounded numbers are drawn from the same
 * stream, and thread_rng keeps one generator per thread, seeded through getrandom on first use.
 */
#include "tessaril/runtime/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tessaril::runtime {

namespace {

// c must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; the callers pass
// 16, 12, 8 and 7.
constexpr std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

void quarter(std::uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

std::uint32_t load_le(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

std::array<std::uint8_t, 64> Rng::chacha20_block(const Seed& key, std::uint32_t counter,
                                                 const std::array<std::uint8_t, 12>& nonce) {
    std::uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) state[4 + i] = load_le(key.data() + 4 * i);
    state[12] = counter;
    for (int i = 0; i < 3; ++i) state[13 + i] = load_le(nonce.data() + 4 * i);
    std::uint32_t x[16];
    std::memcpy(x, state, sizeof x);
    // Each pass is two rounds, first the columns and then the diagonals, so ten passes give the 20
    // rounds.
    for (int round = 0; round < 10; ++round) {
        quarter(x, 0, 4, 8, 12); quarter(x, 1, 5, 9, 13); quarter(x, 2, 6, 10, 14); quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15); quarter(x, 1, 6, 11, 12); quarter(x, 2, 7, 8, 13); quarter(x, 3, 4, 9, 14);
    }
    std::array<std::uint8_t, 64> out{};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t v = x[i] + state[i];
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    return out;
}

void Rng::refill() {
    // 32-bit block counter plus the upper counter bits in the nonce: a stream
    // of 2^96 blocks before it would repeat.
    std::array<std::uint8_t, 12> nonce{};
    const std::uint64_t hi = m_counter >> 32;
    for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<std::uint8_t>(hi >> (8 * b));
    m_block = chacha20_block(m_key, static_cast<std::uint32_t>(m_counter), nonce);
    ++m_counter;
    m_used = 0;
}

std::uint64_t Rng::next_u64() {
    // A tail shorter than 8 bytes is dropped: with m_used at 60 a new block starts and 4 bytes go
    // unused.
    if (m_used + 8 > m_block.size()) refill();
    std::uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v |= std::uint64_t(m_block[m_used + b]) << (8 * b);
    m_used += 8;
    return v;
}

std::uint64_t Rng::below(std::uint64_t n) {
    TESSARIL_CHECK(n > 0);
    // Values above limit would favour the small remainders, so they are drawn again. For n = 10
    // and a max() of 2^64 - 1 the top 6 values are rejected; for a power of two none is.
    const std::uint64_t limit = max() - (max() % n + 1) % n;  // largest multiple of n, minus one
    for (;;) {
        const std::uint64_t v = next_u64();
        if (v <= limit) return v % n;
    }
}

void Rng::fill(std::span<std::uint8_t> out) {
    for (auto& b : out) {
        if (m_used == m_block.size()) refill();
        b = m_block[m_used++];
    }
}

Result<void, RuntimeError> os_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver fewer bytes than asked, so the next call goes on behind those
        // already written.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return RuntimeError{RuntimeError::Kind::RandomSource, std::strerror(errno)};
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<Rng, RuntimeError> Rng::from_os() {
    Seed seed{};
    auto r = os_random(seed);
    if (!r) return r.error();
    return Rng(seed);
}

Rng& thread_rng() {
    thread_local Rng rng = [] {
        auto r = Rng::from_os();
        TESSARIL_CHECK(r.has_value());
        return std::move(r).value();
    }();
    return rng;
}

}  // namespace tessaril::runtime
