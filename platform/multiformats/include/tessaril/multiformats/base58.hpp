#pragma once
// Base 58 with the Bitcoin alphabet
// "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz": the bytes as
// one big-endian number, most significant digit first, and one "1" for each
// leading zero byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"

namespace tessaril::multiformats {

struct Base58Error {
    char character = 0;       ///< the first character outside the alphabet
    std::size_t position = 0; ///< its byte index in the text

    /// "invalid base-58 character '{}' at position {}"
    [[nodiscard]] std::string message() const;
    friend bool operator==(const Base58Error&, const Base58Error&) = default;
};

[[nodiscard]] std::string base58_encode(ByteView bytes);
[[nodiscard]] Result<Bytes, Base58Error> base58_decode(std::string_view text);

}  // namespace tessaril::multiformats
