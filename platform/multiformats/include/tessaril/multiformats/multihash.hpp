#pragma once
// Multihash: a digest tagged with the code of its hash function. Byte form:
// the code as a varint, the digest size as a varint, then the digest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessaril/bytes.hpp"
#include "tessaril/multiformats/varint.hpp"
#include "tessaril/result.hpp"

namespace tessaril::multiformats {

inline constexpr std::uint64_t MULTIHASH_IDENTITY = 0x00;  ///< the digest is the data itself
inline constexpr std::uint64_t MULTIHASH_SHA2_256 = 0x12;
inline constexpr std::size_t MAX_MULTIHASH_DIGEST = 64;

struct MultihashError {
    enum class Kind : std::uint8_t {
        Varint,       ///< the code or the size is not a good varint: the varint's text
        InvalidSize,  ///< "Invalid multihash size {}." (a size over 64, or bytes left after the digest)
        Truncated,    ///< "failed to fill whole buffer": fewer digest bytes than the size announces
    };
    Kind kind = Kind::Truncated;
    VarintError varint = VarintError::Insufficient;  ///< for Varint
    std::uint64_t size = 0;                          ///< for InvalidSize: the size, or the count of extra bytes

    [[nodiscard]] std::string message() const;
    friend bool operator==(const MultihashError&, const MultihashError&) = default;
};

/// A multihash with room for a 64-byte digest. The bytes of `digest` past
/// `size` are always zero, so the defaulted comparison is the comparison of
/// code, size and digest.
struct Multihash {
    std::uint64_t code = 0;
    std::uint8_t size = 0;
    std::array<std::uint8_t, MAX_MULTIHASH_DIGEST> digest{};

    /// Checks that `digest` fits (at most 64 bytes); any code is taken.
    [[nodiscard]] static Result<Multihash, MultihashError> wrap(std::uint64_t code, ByteView digest);
    /// The identity multihash of `data` (at most 64 bytes).
    [[nodiscard]] static Result<Multihash, MultihashError> identity(ByteView data);
    /// The SHA2-256 multihash of `data`.
    [[nodiscard]] static Multihash sha2_256(ByteView data);

    /// Reads exactly one multihash: leftover bytes are refused. Any code is
    /// taken; which codes a caller accepts is the caller's rule.
    [[nodiscard]] static Result<Multihash, MultihashError> from_bytes(ByteView bytes);
    [[nodiscard]] Bytes to_bytes() const;
    [[nodiscard]] std::size_t encoded_len() const noexcept { return varint_len(code) + 1 + size; }
    [[nodiscard]] ByteView digest_bytes() const noexcept { return {digest.data(), size}; }

    friend bool operator==(const Multihash&, const Multihash&) = default;
    friend auto operator<=>(const Multihash&, const Multihash&) = default;
};

}  // namespace tessaril::multiformats
