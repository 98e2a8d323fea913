#pragma once
// SHA-256, SHA-512 and HMAC-SHA256, computed by OpenSSL. The rest of the tree
// calls these instead of OpenSSL directly, so there is one place that knows
// how. All functions are thread-safe and never fail.

#include <array>
#include <cstdint>
#include <memory>

#include "tessaril/bytes.hpp"

namespace tessaril::hashes {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

[[nodiscard]] Sha256Digest sha256(ByteView data);
[[nodiscard]] Sha512Digest sha512(ByteView data);
/// HMAC-SHA256 with a key of any length (RFC 2104).
[[nodiscard]] Sha256Digest hmac_sha256(ByteView key, ByteView message);

/// SHA-256 fed in pieces: the digest of the concatenation of every `update`.
/// Not thread-safe; movable, not copyable. `finish` ends the state: a
/// finished hasher is fed nothing more.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(ByteView data);
    [[nodiscard]] Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace tessaril::hashes
