#pragma once
// The libp2p peer id: the multihash of a peer's PublicKey protobuf, the
// identity multihash when that encoding is at most 42 bytes (Ed25519 keys
// give 36, secp256k1 keys 37) and SHA2-256 otherwise (ECDSA keys, 95).
//
// Every peer id this stack reads (from /p2p/ components, signed records,
// identify, gossip and routing messages) goes through `from_bytes`, which
// accepts exactly the multihashes the engine's own peer id accepts: code
// 0x12 with any digest size up to 64, or code 0x00 with at most 42 bytes.
// So every PeerId converts to the engine's form without failing.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <optional>

#include "tessaril/bytes.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/multiformats/multihash.hpp"
#include "tessaril/result.hpp"

namespace tessaril::libp2p {

/// The longest key protobuf that is kept inline as an identity multihash.
inline constexpr std::size_t MAX_INLINE_KEY_LENGTH = 42;

struct PeerIdError {
    enum class Kind : std::uint8_t {
        B58,               ///< "base-58 decode error: {}"
        UnsupportedCode,   ///< "unsupported multihash code '{}'" with the code in decimal
        InvalidMultihash,  ///< "invalid multihash: {}" with the multihash reader's text
    };
    Kind kind = Kind::InvalidMultihash;
    std::uint64_t code = 0;  ///< for UnsupportedCode
    std::string detail;      ///< for B58 and InvalidMultihash

    [[nodiscard]] std::string message() const;
    friend bool operator==(const PeerIdError&, const PeerIdError&) = default;
};

class PeerId {
public:
    /// Exactly one multihash of an accepted code and size.
    [[nodiscard]] static Result<PeerId, PeerIdError> from_bytes(ByteView bytes);
    /// Base58btc text of the byte form.
    [[nodiscard]] static Result<PeerId, PeerIdError> parse(std::string_view text);
    /// The same acceptance rule applied to a multihash already read.
    [[nodiscard]] static Result<PeerId, PeerIdError> from_multihash(const multiformats::Multihash& mh);
    [[nodiscard]] static PeerId from_public_key(const PublicKey& key);

    [[nodiscard]] const multiformats::Multihash& multihash() const noexcept { return m_mh; }
    /// The multihash byte form (Ed25519 keys: 38 bytes, 00 24 and the key protobuf).
    [[nodiscard]] Bytes to_bytes() const { return m_mh.to_bytes(); }
    /// Base58btc of the byte form, as logs and /p2p/ components write it.
    [[nodiscard]] std::string to_base58() const;
    /// The key inside an identity peer id, when its digest decodes as a
    /// supported key protobuf; none for hashed ids.
    [[nodiscard]] std::optional<PublicKey> inline_public_key() const;
    /// Whether `key` is the key this id names.
    [[nodiscard]] bool is_public_key(const PublicKey& key) const;

    friend bool operator==(const PeerId&, const PeerId&) = default;
    /// By code, then size, then the 64-byte digest buffer.
    friend auto operator<=>(const PeerId&, const PeerId&) = default;

private:
    explicit PeerId(const multiformats::Multihash& mh) : m_mh(mh) {}
    multiformats::Multihash m_mh;
};

}  // namespace tessaril::libp2p

template <>
struct std::hash<tessaril::libp2p::PeerId> {
    std::size_t operator()(const tessaril::libp2p::PeerId& id) const noexcept;
};
