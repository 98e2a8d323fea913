#pragma once
// Unsigned varint of the multiformats kind: 7 bits per byte, least
// significant group first, the high bit set on every byte but the last; at
// most 64 bits (ten bytes) and only the shortest encoding of a number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"

namespace tessaril::multiformats {

enum class VarintError : std::uint8_t {
    Insufficient,  ///< "not enough input bytes": the input ends inside the varint
    Overflow,      ///< "input bytes exceed maximum": more than 64 bits
    NotMinimal,    ///< "encoding is not minimal (has trailing zero bytes)"
};
[[nodiscard]] std::string_view message(VarintError e) noexcept;

inline constexpr std::size_t MAX_VARINT_LEN = 10;

/// A number read from the front of a byte string and the bytes it took.
struct VarintRead {
    std::uint64_t value = 0;
    std::size_t length = 0;
    friend bool operator==(const VarintRead&, const VarintRead&) = default;
};

/// Reads one varint from the front of `input`; the rest is left alone.
[[nodiscard]] Result<VarintRead, VarintError> read_varint(ByteView input) noexcept;

/// The number of bytes `write_varint` produces for `value` (1 to 10).
[[nodiscard]] constexpr std::size_t varint_len(std::uint64_t value) noexcept {
    std::size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

/// Writes `value` into `out`, which must hold varint_len(value) bytes;
/// returns the number of bytes written.
std::size_t write_varint(std::uint64_t value, std::uint8_t* out) noexcept;

/// Appends the encoding of `value` to `out`.
void append_varint(Bytes& out, std::uint64_t value);

}  // namespace tessaril::multiformats
