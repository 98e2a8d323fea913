/*
 * Builds peer ids from multihashes, bytes, base58 text and public keys, and turns them back into
 * text or a key. Input is narrowed in steps: parse decodes the text and passes the bytes to
 * from_bytes, which decodes a multihash and passes it to from_multihash, where the hash code is
 * checked. from_public_key builds an accepted form itself and so skips that check. Each stage
 * reports its failure as a PeerIdError of its own kind.
 */
#include "tessaril/libp2p/peer_id.hpp"

#include <string_view>

#include "tessaril/multiformats/base58.hpp"

namespace tessaril::libp2p {

namespace {
// The longest base58 text of a peer id's byte form (10 + 1 + 64 bytes);
// anything longer is refused before it is decoded.
constexpr std::size_t MAX_PEER_ID_TEXT = 110;
}  // namespace

std::string PeerIdError::message() const {
    switch (kind) {
        case Kind::B58: return "base-58 decode error: " + detail;
        case Kind::UnsupportedCode: return "unsupported multihash code '" + std::to_string(code) + "'";
        case Kind::InvalidMultihash: return "invalid multihash: " + detail;
    }
    return "invalid peer id";
}

Result<PeerId, PeerIdError> PeerId::from_multihash(const multiformats::Multihash& mh) {
    // An identity digest counts only up to MAX_INLINE_KEY_LENGTH, the same bound at which
    // from_public_key switches to hashing. An id with a longer inlined key could never equal the
    // one derived from that key.
    const bool accepted = mh.code == multiformats::MULTIHASH_SHA2_256 ||
                          (mh.code == multiformats::MULTIHASH_IDENTITY && mh.size <= MAX_INLINE_KEY_LENGTH);
    if (!accepted) return PeerIdError{PeerIdError::Kind::UnsupportedCode, mh.code, {}};
    return PeerId(mh);
}

Result<PeerId, PeerIdError> PeerId::from_bytes(ByteView bytes) {
    auto mh = multiformats::Multihash::from_bytes(bytes);
    if (!mh) return PeerIdError{PeerIdError::Kind::InvalidMultihash, 0, mh.error().message()};
    return from_multihash(*mh);
}

Result<PeerId, PeerIdError> PeerId::parse(std::string_view text) {
    if (text.size() > MAX_PEER_ID_TEXT) {
        return PeerIdError{PeerIdError::Kind::B58, 0, "text of " + std::to_string(text.size()) + " characters is too long"};
    }
    auto bytes = multiformats::base58_decode(text);
    if (!bytes) return PeerIdError{PeerIdError::Kind::B58, 0, bytes.error().message()};
    return from_bytes(*bytes);
}

PeerId PeerId::from_public_key(const PublicKey& key) {
    const Bytes encoded = key.encode_protobuf();
    if (encoded.size() <= MAX_INLINE_KEY_LENGTH) {
        auto mh = multiformats::Multihash::identity(encoded);
        return PeerId(*mh);
    }
    return PeerId(multiformats::Multihash::sha2_256(encoded));
}

std::string PeerId::to_base58() const { return multiformats::base58_encode(to_bytes()); }

std::optional<PublicKey> PeerId::inline_public_key() const {
    if (m_mh.code != multiformats::MULTIHASH_IDENTITY) return std::nullopt;
    // The digest of an accepted identity hash can still be bytes that decode to no key, so a
    // failure here means no key rather than an error.
    auto key = PublicKey::decode_protobuf(m_mh.digest_bytes());
    if (!key) return std::nullopt;
    return std::move(*key);
}

bool PeerId::is_public_key(const PublicKey& key) const { return from_public_key(key) == *this; }

}  // namespace tessaril::libp2p

std::size_t std::hash<tessaril::libp2p::PeerId>::operator()(const tessaril::libp2p::PeerId& id) const noexcept {
    const auto& mh = id.multihash();
    const auto d = mh.digest_bytes();
    const std::size_t h = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    // Mixing in the code keeps equal digests under different codes apart.
    return h ^ (static_cast<std::size_t>(mh.code) * 0x9e3779b97f4a7c15ULL);
}
