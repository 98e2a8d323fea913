#pragma once
// Keccak-f[1600] and the sponge constructions the node uses: Keccak-256 (the
// chain's hash), SHA3-256, and the SHAKE128/SHAKE256 extendable-output
// functions that lattice signature verification samples from.
//
// All types are plain values: no heap, no global state, safe to use on any
// number of threads as long as one object is not shared while being updated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tessaril/bytes.hpp"

namespace tessaril::keccak {

/// The 24-round Keccak-f[1600] permutation over 25 little-endian lanes, in
/// place. Lane i holds x = i % 5, y = i / 5.
void keccak_f1600(std::uint64_t state[25]) noexcept;

/// Four independent Keccak-f[1600] permutations at once, interleaved by lane:
/// lane i of state j is states[4 * i + j]. Gives the same result as
/// keccak_f1600 on each state; on CPUs with AVX2 it costs little more than
/// one, which is what bulk sampling from four seeds (lattice matrices) wants.
void keccak_f1600_x4(std::uint64_t states[100]) noexcept;

/// Block sizes (the sponge rate) in bytes.
inline constexpr std::size_t KECCAK256_RATE = 136;
inline constexpr std::size_t SHAKE128_RATE = 168;
inline constexpr std::size_t SHAKE256_RATE = 136;

namespace detail {

/// A sponge over Keccak-f[1600] with a byte-granular absorb and squeeze.
/// `pad` is the domain byte that starts the padding (0x01 Keccak, 0x06 SHA-3,
/// 0x1f SHAKE); the final pad bit 0x80 is always set at the last rate byte.
class Sponge {
public:
    Sponge(std::size_t rate, std::uint8_t pad) noexcept
        : m_rate(static_cast<std::uint32_t>(rate)), m_pad(pad) {}

    /// Absorbs more input. Must not be called once squeezing has started.
    void absorb(ByteView data) noexcept;
    /// Pads and switches to squeezing; a second call does nothing.
    void finish() noexcept;
    /// Writes the next out.size() output bytes (finishing first if needed).
    void squeeze(std::span<std::uint8_t> out) noexcept;
    /// Restores the empty state, ready to absorb again.
    void reset() noexcept;

private:
    std::uint64_t m_state[25] = {};
    std::uint32_t m_rate;
    std::uint32_t m_pos = 0;  ///< bytes absorbed into, or squeezed from, the current block
    std::uint8_t m_pad;
    bool m_squeezing = false;
};

/// A fixed-output hash over a sponge.
template <std::size_t RATE, std::uint8_t PAD>
class FixedHash {
public:
    FixedHash() noexcept : m_sponge(RATE, PAD) {}
    void update(ByteView data) noexcept { m_sponge.absorb(data); }
    /// The digest. The object then starts over empty, so it can be reused.
    [[nodiscard]] std::array<std::uint8_t, 32> finalize() noexcept {
        std::array<std::uint8_t, 32> out;
        m_sponge.squeeze(out);
        m_sponge.reset();
        return out;
    }

private:
    Sponge m_sponge;
};

/// An extendable-output function over a sponge.
template <std::size_t RATE>
class Xof {
public:
    Xof() noexcept : m_sponge(RATE, 0x1f) {}
    /// Absorbs more input; only before the first squeeze.
    void absorb(ByteView data) noexcept { m_sponge.absorb(data); }
    /// Ends the input. Optional: the first squeeze does it too.
    void finalize() noexcept { m_sponge.finish(); }
    /// The next out.size() bytes of output. Any split of calls gives the same
    /// byte stream as one call for the total length.
    void squeeze(std::span<std::uint8_t> out) noexcept { m_sponge.squeeze(out); }
    /// Restores the empty state.
    void reset() noexcept { m_sponge.reset(); }

private:
    Sponge m_sponge;
};

}  // namespace detail

/// Incremental Keccak-256 as Ethereum uses it (pad byte 0x01, not SHA-3).
using Keccak256 = detail::FixedHash<KECCAK256_RATE, 0x01>;
/// Incremental SHA3-256 (pad byte 0x06).
using Sha3_256 = detail::FixedHash<KECCAK256_RATE, 0x06>;
/// SHAKE128: rate 168 bytes.
using Shake128 = detail::Xof<SHAKE128_RATE>;
/// SHAKE256: rate 136 bytes.
using Shake256 = detail::Xof<SHAKE256_RATE>;

/// One-shot Keccak-256.
[[nodiscard]] std::array<std::uint8_t, 32> keccak256(ByteView data) noexcept;
/// One-shot SHA3-256.
[[nodiscard]] std::array<std::uint8_t, 32> sha3_256(ByteView data) noexcept;
/// One-shot SHAKE128 / SHAKE256 into out.size() bytes.
void shake128(ByteView data, std::span<std::uint8_t> out) noexcept;
void shake256(ByteView data, std::span<std::uint8_t> out) noexcept;

}  // namespace tessaril::keccak
