#pragma once
// A seeded cryptographically secure generator: ChaCha20 in counter mode over a
// 32-byte seed drawn from the OS random source (or given, for tests).
//
// Not thread-safe: each owner keeps its own (an actor in its state; a thread
// through thread_rng()).

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "tessaril/result.hpp"
#include "tessaril/runtime/error.hpp"

namespace tessaril::runtime {

class Rng {
public:
    using result_type = std::uint64_t;
    using Seed = std::array<std::uint8_t, 32>;

    /// Seeds from the OS random source; fails only if that source fails.
    static Result<Rng, RuntimeError> from_os();
    /// A reproducible stream for tests and replays.
    static Rng from_seed(const Seed& seed) { return Rng(seed); }

    std::uint64_t next_u64();
    std::uint32_t next_u32() { return static_cast<std::uint32_t>(next_u64() >> 32); }
    /// Uniform in [0, n); n must be positive. Unbiased (rejection sampling).
    std::uint64_t below(std::uint64_t n);
    /// Uniform in [0, 1) with 53 random bits.
    double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }
    void fill(std::span<std::uint8_t> out);

    // UniformRandomBitGenerator, for <random> distributions and std::shuffle.
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type operator()() { return next_u64(); }

    /// The ChaCha20 block function: 64 bytes of keystream for key, counter
    /// and 96-bit nonce.
    static std::array<std::uint8_t, 64> chacha20_block(const Seed& key, std::uint32_t counter,
                                                       const std::array<std::uint8_t, 12>& nonce);

private:
    explicit Rng(const Seed& seed) : m_key(seed) {}
    void refill();

    Seed m_key{};
    std::uint64_t m_counter = 0;
    std::array<std::uint8_t, 64> m_block{};
    std::size_t m_used = 64;
};

/// The calling thread's own generator, seeded from the OS random source on
/// first use. Aborts the process if the OS source fails there.
Rng& thread_rng();

/// Fills `out` from the OS random source.
Result<void, RuntimeError> os_random(std::span<std::uint8_t> out);

}  // namespace tessaril::runtime
