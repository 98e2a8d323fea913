/*
 * Feeds a running CRC through zlib one piece at a time; the one-shot form is the same loop started
 * from 0.
 */
#include "tessaril/hashes/crc32.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace tessaril::hashes {

std::uint32_t crc32_update(std::uint32_t crc, ByteView data) noexcept {
    // zlib takes a 32-bit length; longer inputs go in pieces.
    constexpr std::size_t CHUNK = std::numeric_limits<uInt>::max() / 2;
    uLong value = crc;
    // Empty input skips the loop and returns crc unchanged, whereas zlib given a null buffer would
    // return 0.
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), CHUNK);
        value = ::crc32(value, data.data(), static_cast<uInt>(n));
        data = data.subspan(n);
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t crc32(ByteView data) noexcept { return crc32_update(0, data); }

}  // namespace tessaril::hashes
