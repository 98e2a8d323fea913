#pragma once
// SeaHash: a fast non-cryptographic 64-bit hash. The gossip network of the
// BFT node names every message by it, so every node must compute it the same
// way: four 64-bit lanes with fixed seeds, little-endian 8-byte words, a zero
// padded last word and the total length folded in at the end.

#include <array>
#include <cstddef>
#include <cstdint>

#include "tessaril/bytes.hpp"

namespace tessaril::hashes {

/// SeaHash of `data` with the default seeds.
[[nodiscard]] std::uint64_t seahash(ByteView data) noexcept;

/// Streaming SeaHash with the default seeds. Any split of the input into
/// `update` calls gives the same result as `seahash` of the concatenation.
/// Not thread-safe; cheap to copy. `finish` does not change the state, so
/// more input may follow.
class SeaHasher {
public:
    SeaHasher() noexcept;

    void update(ByteView data) noexcept;
    /// Feeds `value` as 8 bytes little-endian.
    void update_u64(std::uint64_t value) noexcept;
    [[nodiscard]] std::uint64_t finish() const noexcept;

private:
    void absorb(std::uint64_t word) noexcept;

    std::array<std::uint64_t, 4> m_lanes;
    std::uint64_t m_length = 0;     ///< bytes fed so far
    std::uint64_t m_pending = 0;    ///< bytes of a partial word, little-endian
    std::size_t m_pending_len = 0;  ///< 0..7
};

}  // namespace tessaril::hashes
