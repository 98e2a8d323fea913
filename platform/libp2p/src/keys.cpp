/*
 * Builds, encodes and uses public keys and key pairs, reporting failures as KeyError. Both
 * decode_protobuf functions read the message through read_key_message and switch on its type;
 * public keys then go through the checking factory for that type. Ed25519 pairs may start from a
 * given secret, random bytes or a message, and all three meet in ed25519_from_secret. Ed25519 and
 * ECDSA pairs can sign and be encoded, while Secp256k1 is supported for public keys alone and RSA
 * for neither.
 */
#include "tessaril/libp2p/keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "ecdsa.hpp"
#include "key_proto.hpp"
#include "tessaril/ed25519/ed25519.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/runtime/random.hpp"
#include "tessaril/secp256k1.hpp"

namespace tessaril::libp2p {

namespace {

// The number field carries the length that was given, for message() to print.
KeyError invalid_length(KeyType t, std::size_t n) {
    return KeyError{KeyError::Kind::InvalidLength, t, n, {}};
}
KeyError invalid_key(KeyType t, std::string detail) {
    return KeyError{KeyError::Kind::InvalidKey, t, 0, std::move(detail)};
}
KeyError unsupported(KeyType t) { return KeyError{KeyError::Kind::Unsupported, t, 0, {}}; }

// Reads the Type and Data fields, both required, and names the key type.
template <class M>
Result<std::pair<KeyType, ByteView>, KeyError> read_key_message(ByteView bytes) {
    // The view returned at the end points into bytes, not into m, so it survives this function but
    // must not outlive the caller's input.
    auto m = proto::decode<M>(bytes);
    // The key type in these errors carries no meaning, since none has been accepted yet; message()
    // leaves it out for these kinds.
    if (!m) return KeyError{KeyError::Kind::Protobuf, KeyType::Ed25519, 0, m.error().message()};
    if (!m->type) return KeyError{KeyError::Kind::Protobuf, KeyType::Ed25519, 0, std::string(M::NAME) + ": missing field Type"};
    if (!m->data) return KeyError{KeyError::Kind::Protobuf, KeyType::Ed25519, 0, std::string(M::NAME) + ": missing field Data"};
    const std::int32_t t = *m->type;
    // Checked before the cast to KeyType, so a number out of range never becomes an enum value.
    if (t < 0 || t > 3) {
        // The step through uint32 makes a type of -1 show as 4294967295 and not as a number of 64
        // bits.
        return KeyError{KeyError::Kind::UnknownKeyType, KeyType::Ed25519,
                        static_cast<std::uint64_t>(static_cast<std::uint32_t>(t)), {}};
    }
    return std::pair{static_cast<KeyType>(t), *m->data};
}

}  // namespace

std::string_view key_type_name(KeyType t) noexcept {
    switch (t) {
        case KeyType::Rsa: return "RSA";
        case KeyType::Ed25519: return "Ed25519";
        case KeyType::Secp256k1: return "Secp256k1";
        case KeyType::Ecdsa: return "ECDSA";
    }
    return "unknown";
}

std::string KeyError::message() const {
    const std::string name(key_type_name(key_type));
    switch (kind) {
        case Kind::Protobuf: return "key protobuf: " + detail;
        case Kind::UnknownKeyType: return "unknown key type " + std::to_string(number);
        case Kind::Unsupported: return name + " keys are not supported";
        case Kind::InvalidLength: return "invalid " + name + " key length " + std::to_string(number);
        case Kind::InvalidKey: return "invalid " + name + " key: " + detail;
        case Kind::KeyMismatch: return "the public half of the Ed25519 key does not match its secret";
        case Kind::Signing: return "signing failed: " + detail;
        case Kind::Random: return "OS random source: " + detail;
    }
    return "key error";
}

// ---- PublicKey ----

Result<PublicKey, KeyError> PublicKey::ed25519(ByteView key) {
    // The length is tested first, so a wrong size is reported as such and not as a bad curve
    // point.
    if (key.size() != ed25519::PUBLIC_KEY_SIZE) return invalid_length(KeyType::Ed25519, key.size());
    if (!ed25519::PublicKey::from_slice(key)) return invalid_key(KeyType::Ed25519, "not a curve point");
    return PublicKey(KeyType::Ed25519, Bytes(key.begin(), key.end()));
}

Result<PublicKey, KeyError> PublicKey::secp256k1(ByteView key) {
    if (key.size() != secp256k1::COMPRESSED_PUBLIC_KEY_SIZE) return invalid_length(KeyType::Secp256k1, key.size());
    if (!secp256k1::is_valid_compressed_public_key(key)) return invalid_key(KeyType::Secp256k1, "not a curve point");
    return PublicKey(KeyType::Secp256k1, Bytes(key.begin(), key.end()));
}

Result<PublicKey, KeyError> PublicKey::ecdsa(ByteView spki_der) {
    auto canonical = detail::ecdsa_check_public_key(spki_der);
    if (!canonical) return invalid_key(KeyType::Ecdsa, std::move(canonical).error());
    // The DER is stored as given and not re-encoded, so encode_protobuf puts out the very bytes
    // that came in.
    return PublicKey(KeyType::Ecdsa, Bytes(spki_der.begin(), spki_der.end()));
}

// An RSA key gets past read_key_message and fails here as Unsupported, while a type of 4 fails
// earlier as unknown.
Result<PublicKey, KeyError> PublicKey::decode_protobuf(ByteView bytes) {
    const auto [type, data] = TESSARIL_TRY(read_key_message<detail::PublicKeyMessage>(bytes));
    switch (type) {
        case KeyType::Ed25519: return ed25519(data);
        case KeyType::Secp256k1: return secp256k1(data);
        case KeyType::Ecdsa: return ecdsa(data);
        case KeyType::Rsa: break;
    }
    return unsupported(type);
}

Bytes PublicKey::encode_protobuf() const {
    detail::PublicKeyMessage m;
    m.type = static_cast<std::int32_t>(m_type);
    // Only a view of m_data, which is fine because the encoding is finished before this method
    // returns.
    m.data = ByteView(m_data);
    return proto::encode(m);
}

PeerId PublicKey::to_peer_id() const { return PeerId::from_public_key(*this); }

bool PublicKey::verify(ByteView message, ByteView signature) const {
    switch (m_type) {
        case KeyType::Ed25519: return ed25519::verify_strict(m_data, message, signature);
        case KeyType::Secp256k1: return secp256k1::verify_der_sha256(m_data, message, signature);
        case KeyType::Ecdsa: return detail::ecdsa_verify(m_data, message, signature);
        case KeyType::Rsa: break;
    }
    return false;
}

// ---- Keypair ----

struct Keypair::Impl {
    KeyType type;
    PublicKey public_key;
    // Set for Ed25519 alone. encode_protobuf and sign() test it to pick their branch and take its
    // absence to mean ECDSA, so a further key type has to change both.
    std::optional<ed25519::PrivateKey> ed25519_key;
    detail::EcdsaKey ecdsa_key;
};

Keypair Keypair::ed25519_from_secret(const std::array<std::uint8_t, ED25519_SECRET_SIZE>& secret) {
    auto key = ed25519::PrivateKey::from_seed(secret);
    const auto& pub = key.public_key().bytes();
    auto public_key = PublicKey::ed25519(pub);
    TESSARIL_CHECK(public_key.has_value());  // a key derived from a seed is always a point
    return Keypair(std::make_shared<const Impl>(Impl{KeyType::Ed25519, *public_key, std::move(key), {}}));
}

Result<Keypair, KeyError> Keypair::ed25519_from_secret(ByteView secret) {
    if (secret.size() != ED25519_SECRET_SIZE) return invalid_length(KeyType::Ed25519, secret.size());
    std::array<std::uint8_t, ED25519_SECRET_SIZE> s{};
    // The size check above makes this copy fill s exactly; a longer input would write past its
    // end.
    std::copy(secret.begin(), secret.end(), s.begin());
    auto kp = ed25519_from_secret(s);
    // A compiler may drop a plain memset on memory that is about to go out of scope;
    // sodium_memzero is made to survive that.
    sodium_memzero(s.data(), s.size());
    return kp;
}

Result<Keypair, KeyError> Keypair::generate_ed25519() {
    std::array<std::uint8_t, ED25519_SECRET_SIZE> s{};
    auto r = runtime::os_random(s);
    // No key is built unless the random source reported success, as s would otherwise still be all
    // zeros or partly filled.
    if (!r) return KeyError{KeyError::Kind::Random, KeyType::Ed25519, 0, r.error().message()};
    auto kp = ed25519_from_secret(s);
    sodium_memzero(s.data(), s.size());
    return kp;
}

Result<Keypair, KeyError> Keypair::decode_protobuf(ByteView bytes) {
    const auto [type, data] = TESSARIL_TRY(read_key_message<detail::PrivateKeyMessage>(bytes));
    switch (type) {
        case KeyType::Ed25519: {
            // The data is the secret followed by its public key, each ED25519_SECRET_SIZE bytes
            // long.
            if (data.size() != 2 * ED25519_SECRET_SIZE) return invalid_length(KeyType::Ed25519, data.size());
            auto kp = TESSARIL_TRY(ed25519_from_secret(data.first(ED25519_SECRET_SIZE)));
            // The public half is derived again from the secret and must equal the stored one. A
            // pair whose halves disagree would sign with one key and present another.
            if (!std::equal(data.begin() + ED25519_SECRET_SIZE, data.end(), kp.public_key().data().begin())) {
                return KeyError{KeyError::Kind::KeyMismatch, KeyType::Ed25519, 0, {}};
            }
            return kp;
        }
        case KeyType::Ecdsa: {
            auto key = detail::ecdsa_read_private_key(data);
            if (!key) return invalid_key(KeyType::Ecdsa, std::move(key).error());
            // The public key is derived from the private one, then goes through the same check as
            // a key received from outside.
            Bytes spki = detail::ecdsa_public_key_der(*key);
            auto pub = TESSARIL_TRY(PublicKey::ecdsa(spki));
            return Keypair(std::make_shared<const Impl>(Impl{KeyType::Ecdsa, std::move(pub), std::nullopt, std::move(*key)}));
        }
        case KeyType::Rsa:
        // Secp256k1 private keys are refused here, although public ones are accepted.
        case KeyType::Secp256k1: break;
    }
    return unsupported(type);
}

Bytes Keypair::encode_protobuf() const {
    detail::PrivateKeyMessage m;
    m.type = static_cast<std::int32_t>(m_impl->type);
    Bytes data;
    if (m_impl->ed25519_key) {
        auto seed = m_impl->ed25519_key->seed();
        // Room for both halves is taken up front. Growing later could move the buffer and leave a
        // copy of the seed in freed memory, out of reach of the wipe below.
        data.reserve(2 * ED25519_SECRET_SIZE);
        data.insert(data.end(), seed.begin(), seed.end());
        sodium_memzero(seed.data(), seed.size());
        const auto pub = m_impl->public_key.data();
        data.insert(data.end(), pub.begin(), pub.end());
    } else {
        data = detail::ecdsa_private_key_der(m_impl->ecdsa_key);
    }
    m.data = ByteView(data);
    Bytes out = proto::encode(m);
    // Must come after the encoding, since m.data views this buffer. The returned message still
    // carries the private key, so the caller has to guard and wipe it.
    sodium_memzero(data.data(), data.size());
    return out;
}

KeyType Keypair::type() const noexcept { return m_impl->type; }
const PublicKey& Keypair::public_key() const noexcept { return m_impl->public_key; }

// Ed25519 signing has no failure path here, so a Signing error can only come from ECDSA.
Result<Bytes, KeyError> Keypair::sign(ByteView message) const {
    if (m_impl->ed25519_key) {
        const auto sig = m_impl->ed25519_key->sign(message);
        return Bytes(sig.bytes.begin(), sig.bytes.end());
    }
    auto sig = detail::ecdsa_sign(m_impl->ecdsa_key, message);
    if (!sig) return KeyError{KeyError::Kind::Signing, KeyType::Ecdsa, 0, std::move(sig).error()};
    return std::move(*sig);
}

}  // namespace tessaril::libp2p
