#pragma once
// SipHash-1-3 (one compression round per word, three finalization rounds),
// the keyed 64-bit hash that names gossip messages of the chain network.

#include <cstddef>
#include <cstdint>

#include "tessaril/bytes.hpp"

namespace tessaril::hashes {

/// SipHash-1-3 of `data` under the 128-bit key (k0, k1), each half read as
/// a little-endian 64-bit number.
[[nodiscard]] std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView data) noexcept;

/// Streaming SipHash-1-3: any split of the input gives the same result as
/// the one-shot form over the concatenation. Not thread-safe; `finish` does
/// not change the state.
class SipHasher13 {
public:
    SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept;

    void update(ByteView data) noexcept;
    /// Feeds `value` as 8 bytes little-endian.
    void update_u64(std::uint64_t value) noexcept;
    [[nodiscard]] std::uint64_t finish() const noexcept;

private:
    void compress(std::uint64_t word) noexcept;

    std::uint64_t m_v0, m_v1, m_v2, m_v3;
    std::uint64_t m_length = 0;
    std::uint64_t m_pending = 0;
    std::size_t m_pending_len = 0;
};

}  // namespace tessaril::hashes
