#pragma once
// Hex text forms. Writing is always lower case; reading takes either case.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"

namespace tessaril::hex {

/// Why a hex text did not decode. The texts are the ones wallets and peers
/// see in JSON reader errors, so they are fixed.
struct HexError {
    enum class Kind : std::uint8_t {
        OddLength,     ///< "odd number of digits"
        InvalidLength, ///< "invalid string length" (even, but not the size wanted)
        InvalidChar,   ///< "invalid character {:?} at position {}"
    };
    Kind kind = Kind::OddLength;
    char32_t character = 0;     ///< the offending character (InvalidChar)
    std::size_t position = 0;   ///< its index, counted after any prefix (InvalidChar)

    [[nodiscard]] std::string message() const;
    friend bool operator==(const HexError&, const HexError&) = default;
};

/// Lower-case digits, no prefix.
[[nodiscard]] std::string encode(ByteView bytes);
/// "0x" followed by lower-case digits; the empty input gives "0x".
[[nodiscard]] std::string encode_prefixed(ByteView bytes);
/// Appends lower-case digits of `bytes` to `out`.
void append(std::string& out, ByteView bytes);

/// Drops one leading "0x" or "0X".
[[nodiscard]] std::string_view strip_prefix(std::string_view text) noexcept;

/// Decodes digits of either case. `text` must not carry a prefix (see
/// strip_prefix). An odd count of digits is refused before any character is
/// looked at; then the first non-digit is reported with its byte index.
[[nodiscard]] Result<Bytes, HexError> decode(std::string_view text);
/// Decodes into exactly out.size() bytes. Checks in this order: an odd count
/// of digits (OddLength), a count other than 2 * out.size() (InvalidLength),
/// then the characters (InvalidChar). `out` is unspecified after a failure.
[[nodiscard]] Result<void, HexError> decode_into(std::string_view text, std::span<std::uint8_t> out);

/// The value of one hex digit, or -1.
[[nodiscard]] constexpr int digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace tessaril::hex
