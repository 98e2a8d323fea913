/*
 * Packs input bytes into little-endian 64-bit words and mixes each full word into the four-word
 * state; the one-shot form drives the streaming class. A partial word waits in m_pending between
 * calls, so split points do not affect the result. Finalization works on a copy.
 */
#include "tessaril/hashes/siphash.hpp"

#include <bit>

namespace tessaril::hashes {
namespace {

struct SipRound {
    static void apply(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
};

}  // namespace

// The initial state is the key xor'ed with the ASCII of "somepseudorandomlygeneratedbytes".
SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
    : m_v0(k0 ^ 0x736f6d6570736575ULL),
      m_v1(k1 ^ 0x646f72616e646f6dULL),
      m_v2(k0 ^ 0x6c7967656e657261ULL),
      m_v3(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t word) noexcept {
    // The word enters m_v3 before the round and m_v0 after it; changing this order changes every
    // hash.
    m_v3 ^= word;
    SipRound::apply(m_v0, m_v1, m_v2, m_v3);
    m_v0 ^= word;
}

void SipHasher13::update(ByteView data) noexcept {
    m_length += data.size();
    for (std::uint8_t byte : data) {
        // Earlier bytes take lower bits: 01 then 02 gives 0x0201. The count is back below 8 before
        // the next byte, so the shift never exceeds 56.
        m_pending |= static_cast<std::uint64_t>(byte) << (8 * m_pending_len);
        if (++m_pending_len == 8) {
            compress(m_pending);
            m_pending = 0;
            m_pending_len = 0;
        }
    }
}

void SipHasher13::update_u64(std::uint64_t value) noexcept {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    update(bytes);
}

std::uint64_t SipHasher13::finish() const noexcept {
    SipHasher13 s = *this;
    // Last word: the pending bytes with the input length (mod 256) in the top byte.
    s.compress(s.m_pending | (m_length << 56));
    // Marks the switch from compression to finalization, so it must come after the last word.
    s.m_v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) SipRound::apply(s.m_v0, s.m_v1, s.m_v2, s.m_v3);
    return s.m_v0 ^ s.m_v1 ^ s.m_v2 ^ s.m_v3;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView data) noexcept {
    SipHasher13 h(k0, k1);
    h.update(data);
    return h.finish();
}

}  // namespace tessaril::hashes
