#pragma once
// Helpers shared by the block store and the state database: the width rule for
// fixed-width stored values and the codec error of a damaged record.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "tessaril/bytes.hpp"
#include "tessaril/json/error.hpp"
#include "tessaril/storage/error.hpp"
#include "tessaril/types/value.hpp"

namespace tessaril_storage::records {

/// A stored hash counts only at exactly 32 bytes; any other length is absent.
[[nodiscard]] inline std::optional<tessaril_types::Bytes32> hash_of(const std::optional<tessaril::Bytes>& value) {
    if (!value || value->size() != tessaril_types::Bytes32::SIZE) return std::nullopt;
    tessaril_types::Bytes32 out;
    std::memcpy(out.bytes.data(), value->data(), out.bytes.size());
    return out;
}

/// A stored number counts only at exactly 8 bytes (big-endian); any other length reads 0.
[[nodiscard]] inline std::uint64_t number_of(const std::optional<tessaril::Bytes>& value) noexcept {
    if (!value || value->size() != 8) return 0;
    std::uint64_t n = 0;
    for (const std::uint8_t byte : *value) n = (n << 8) | byte;
    return n;
}

[[nodiscard]] inline std::array<std::uint8_t, 8> be64(std::uint64_t n) noexcept {
    std::array<std::uint8_t, 8> out{};
    for (int i = 7; i >= 0; --i, n >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
    return out;
}

/// The reader's message, with " at line L column C" when it knows the position.
[[nodiscard]] inline db::StorageError codec(const tessaril::json::Error& error) {
    return db::StorageError::codec(error.to_string());
}

[[nodiscard]] inline std::string_view text_of(const tessaril::Bytes& value) noexcept {
    return tessaril::as_chars(value);
}

}  // namespace tessaril_storage::records
