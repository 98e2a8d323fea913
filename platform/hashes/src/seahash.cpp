#include "tessaril/hashes/seahash.hpp"

#include <cstring>

namespace tessaril::hashes {
namespace {

constexpr std::array<std::uint64_t, 4> DEFAULT_SEEDS = {
    0x16f11fe89b0d677cULL, 0xb480a793d8e6c86cULL, 0x6fe2e5aaf078ebc9ULL, 0x14f994a4c5259381ULL};
constexpr std::uint64_t MULTIPLIER = 0x6eed0e9da4d94a4fULL;

// A bijection on 64-bit words: multiply, a data-dependent shift, multiply.
constexpr std::uint64_t diffuse(std::uint64_t x) noexcept {
    x *= MULTIPLIER;
    x ^= (x >> 32) >> (x >> 60);
    x *= MULTIPLIER;
    return x;
}

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return w;
}

}  // namespace

SeaHasher::SeaHasher() noexcept : m_lanes(DEFAULT_SEEDS) {}

// The word goes through the first lane, which then moves to the back: four
// words in a row touch four different lanes.
void SeaHasher::absorb(std::uint64_t word) noexcept {
    const std::uint64_t mixed = diffuse(m_lanes[0] ^ word);
    m_lanes[0] = m_lanes[1];
    m_lanes[1] = m_lanes[2];
    m_lanes[2] = m_lanes[3];
    m_lanes[3] = mixed;
}

void SeaHasher::update(ByteView data) noexcept {
    m_length += data.size();
    std::size_t i = 0;
    if (m_pending_len != 0) {
        while (m_pending_len < 8 && i < data.size()) {
            m_pending |= static_cast<std::uint64_t>(data[i++]) << (8 * m_pending_len++);
        }
        if (m_pending_len < 8) return;
        absorb(m_pending);
        m_pending = 0;
        m_pending_len = 0;
    }
    for (; i + 8 <= data.size(); i += 8) absorb(load_le(data.data() + i, 8));
    m_pending_len = data.size() - i;
    m_pending = load_le(data.data() + i, m_pending_len);
}

void SeaHasher::update_u64(std::uint64_t value) noexcept {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    update(bytes);
}

std::uint64_t SeaHasher::finish() const noexcept {
    SeaHasher copy = *this;
    // The last partial word is padded with zero bytes.
    if (copy.m_pending_len != 0) copy.absorb(copy.m_pending);
    const auto& l = copy.m_lanes;
    return diffuse(l[0] ^ l[1] ^ l[2] ^ l[3] ^ m_length);
}

std::uint64_t seahash(ByteView data) noexcept {
    SeaHasher h;
    h.update(data);
    return h.finish();
}

}  // namespace tessaril::hashes
