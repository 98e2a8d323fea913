#pragma once
// Small helpers shared by the RLP tests.

#include <string>
#include <string_view>

#include "tessaril/bytes.hpp"
#include "tessaril/check.hpp"
#include "tessaril/hex.hpp"

namespace tessaril::rlp::testutil {

/// Bytes from hex digits, with or without "0x"; the tests' own tables only.
inline Bytes from_hex(std::string_view text) {
    auto r = hex::decode(hex::strip_prefix(text));
    TESSARIL_CHECK(r.has_value());
    return *r;
}

/// `n` copies of `byte`, as hex digits.
inline std::string repeat_hex(std::string_view byte, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += byte;
    return s;
}

}  // namespace tessaril::rlp::testutil
