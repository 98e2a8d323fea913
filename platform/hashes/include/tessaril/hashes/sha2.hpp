#pragma once
// SHA-256, SHA-512 and HMAC-SHA256, computed by OpenSSL. The rest of the tree
// calls these instead of OpenSSL directly, so there is one place that knows
// how. All functions are thread-safe and never fail.

#include <array>
#include <cstdint>

#include "tessaril/bytes.hpp"

namespace tessaril::hashes {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

[[nodiscard]] Sha256Digest sha256(ByteView data);
[[nodiscard]] Sha512Digest sha512(ByteView data);
/// HMAC-SHA256 with a key of any length (RFC 2104).
[[nodiscard]] Sha256Digest hmac_sha256(ByteView key, ByteView message);

}  // namespace tessaril::hashes
