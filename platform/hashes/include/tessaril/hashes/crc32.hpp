#pragma once
// CRC-32 of the zlib kind (reflected polynomial 0xEDB88320, register
// initialised to all ones, final complement); check value of "123456789" is
// 0xCBF43926.

#include <cstdint>

#include "tessaril/bytes.hpp"

namespace tessaril::hashes {

/// CRC-32 of `data`.
[[nodiscard]] std::uint32_t crc32(ByteView data) noexcept;
/// Continues a CRC: crc32_update(crc32(a), b) == crc32(a ‖ b); start from 0.
[[nodiscard]] std::uint32_t crc32_update(std::uint32_t crc, ByteView data) noexcept;

}  // namespace tessaril::hashes
