#pragma once
// PeerId: a node on the BFT network, named by the multihash of its network
// public key, independently of the network library.
//
// Byte form: the multihash (code varint, one size byte, digest). Text form:
// base 58 of the byte form. Accepted: code 0x12 (any size up to 64) and the
// identity code 0x00 with at most 42 digest bytes. Order: code, then size,
// then the 64-byte digest buffer (zero past the size).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "tessaril/bytes.hpp"
#include "tessaril/multiformats/multihash.hpp"
#include "tessaril/result.hpp"

namespace qor_rarodadezuva_peer {

/// Why bytes are not a peer id.
struct ParseError {
    enum class Kind : std::uint8_t {
        B58,               ///< "base-58 decode error: {}"
        UnsupportedCode,   ///< "unsupported multihash code '{}'"
        InvalidMultihash,  ///< "invalid multihash: {}" (the multihash reader's text)
    };
    Kind kind = Kind::InvalidMultihash;
    std::string text;         ///< B58, InvalidMultihash
    std::uint64_t code = 0;   ///< UnsupportedCode

    [[nodiscard]] std::string message() const;
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

/// "B58(\"...\")", "UnsupportedCode(19)", "InvalidMultihash(\"...\")".
[[nodiscard]] std::string debug_string(const ParseError& e);

class PeerId {
public:
    [[nodiscard]] static tessaril::Result<PeerId, ParseError> from_bytes(tessaril::ByteView bytes);
    /// The network library's peer id bytes; every one it makes passes
    /// from_bytes, so a refusal is a broken invariant ("valid PeerId").
    [[nodiscard]] static PeerId from_libp2p_bytes(tessaril::ByteView bytes);

    [[nodiscard]] tessaril::Bytes to_bytes() const { return m_multihash.to_bytes(); }
    [[nodiscard]] std::string to_base58() const;
    [[nodiscard]] const tessaril::multiformats::Multihash& multihash() const noexcept { return m_multihash; }

    friend bool operator==(const PeerId&, const PeerId&) = default;
    friend auto operator<=>(const PeerId&, const PeerId&) = default;

private:
    explicit PeerId(tessaril::multiformats::Multihash mh) : m_multihash(mh) {}
    tessaril::multiformats::Multihash m_multihash;
};

/// "PeerId(\"12D3Koo...\")".
[[nodiscard]] std::string debug_string(const PeerId& p);

}  // namespace qor_rarodadezuva_peer

template <>
struct std::hash<qor_rarodadezuva_peer::PeerId> {
    std::size_t operator()(const qor_rarodadezuva_peer::PeerId& p) const noexcept {
        const auto& mh = p.multihash();
        std::uint64_t h = 1469598103934665603ULL ^ mh.code;
        h = (h ^ mh.size) * 1099511628211ULL;
        for (std::size_t i = 0; i < mh.size; ++i) h = (h ^ mh.digest[i]) * 1099511628211ULL;
        return static_cast<std::size_t>(h);
    }
};

/// Display: the base-58 text, padded and aligned as the format asks.
template <>
struct fmt::formatter<qor_rarodadezuva_peer::PeerId> : fmt::formatter<std::string_view> {
    auto format(const qor_rarodadezuva_peer::PeerId& p, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(p.to_base58(), ctx);
    }
};
