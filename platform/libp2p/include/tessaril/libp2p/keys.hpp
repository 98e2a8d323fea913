#pragma once
// Identity keys of the libp2p stack: the public keys peers announce (in
// Noise handshakes, identify, signed records), the node's own keypair, and
// their protobuf forms:
//
//   message PublicKey  { required KeyType Type = 1; required bytes Data = 2; }
//   message PrivateKey { required KeyType Type = 1; required bytes Data = 2; }
//   enum KeyType { RSA = 0; Ed25519 = 1; Secp256k1 = 2; ECDSA = 3; }
//
// Data of a public key: Ed25519 the 32 key bytes, secp256k1 the 33-byte
// compressed point, ECDSA P-256 the DER SubjectPublicKeyInfo. Data of a
// private key (a key file): Ed25519 the 32-byte secret followed by the
// 32-byte public key, ECDSA P-256 the DER ECPrivateKey (SEC1).
//
// Keys are immutable values; copies share their storage. Every function is
// thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"

namespace tessaril::libp2p {

class PeerId;

enum class KeyType : std::uint8_t {
    Rsa = 0,
    Ed25519 = 1,
    Secp256k1 = 2,
    Ecdsa = 3,
};
/// "RSA", "Ed25519", "Secp256k1", "ECDSA"
[[nodiscard]] std::string_view key_type_name(KeyType t) noexcept;

/// Why bytes are not a key, or a key cannot do what was asked.
struct KeyError {
    enum class Kind : std::uint8_t {
        Protobuf,        ///< "key protobuf: {}" with the reader's text (also a missing field)
        UnknownKeyType,  ///< "unknown key type {}" with the number
        Unsupported,     ///< "{} keys are not supported" (RSA; secp256k1 as a private key)
        InvalidLength,   ///< "invalid {} key length {}"
        InvalidKey,      ///< "invalid {} key: {}" (not on the curve, malformed DER, wrong curve)
        KeyMismatch,     ///< "the public half of the Ed25519 key does not match its secret"
        Signing,         ///< "signing failed: {}"
        Random,          ///< "OS random source: {}"
    };
    Kind kind = Kind::Protobuf;
    KeyType key_type = KeyType::Ed25519;  ///< for Unsupported, InvalidLength, InvalidKey
    std::uint64_t number = 0;             ///< the key type for UnknownKeyType, the length for InvalidLength
    std::string detail;                   ///< for Protobuf, InvalidKey, Signing, Random

    [[nodiscard]] std::string message() const;
    friend bool operator==(const KeyError&, const KeyError&) = default;
};

/// A peer's public key.
class PublicKey {
public:
    /// 32 bytes that decode to a curve point.
    [[nodiscard]] static Result<PublicKey, KeyError> ed25519(ByteView key);
    /// A 33-byte compressed point on secp256k1.
    [[nodiscard]] static Result<PublicKey, KeyError> secp256k1(ByteView key);
    /// A DER SubjectPublicKeyInfo of a P-256 key.
    [[nodiscard]] static Result<PublicKey, KeyError> ecdsa(ByteView spki_der);
    /// Reads the PublicKey protobuf; RSA is refused (Unsupported).
    [[nodiscard]] static Result<PublicKey, KeyError> decode_protobuf(ByteView bytes);

    [[nodiscard]] KeyType type() const noexcept { return m_type; }
    /// The Data field: the key bytes in the form its type uses.
    [[nodiscard]] ByteView data() const noexcept { return m_data; }
    /// The PublicKey protobuf (Ed25519: 36 bytes, secp256k1: 37, ECDSA: 95).
    [[nodiscard]] Bytes encode_protobuf() const;
    /// The peer id this key names.
    [[nodiscard]] PeerId to_peer_id() const;

    /// Ed25519: libsodium's strict verification of a 64-byte signature.
    /// secp256k1 and ECDSA: a DER signature over SHA-256 of `message`
    /// (secp256k1 only with low s). False for anything malformed.
    [[nodiscard]] bool verify(ByteView message, ByteView signature) const;

    /// Keys compare by type and Data bytes.
    friend bool operator==(const PublicKey& a, const PublicKey& b) noexcept {
        return a.m_type == b.m_type && a.m_data == b.m_data;
    }

private:
    PublicKey(KeyType type, Bytes data) : m_type(type), m_data(std::move(data)) {}
    KeyType m_type = KeyType::Ed25519;
    Bytes m_data;
};

/// The node's own identity keypair: Ed25519, or an ECDSA P-256 key read
/// from a key file. The secret is wiped when the last copy goes.
class Keypair {
public:
    inline static constexpr std::size_t ED25519_SECRET_SIZE = 32;

    /// The Ed25519 keypair whose RFC 8032 seed is `secret`.
    [[nodiscard]] static Keypair ed25519_from_secret(const std::array<std::uint8_t, ED25519_SECRET_SIZE>& secret);
    /// Exactly 32 bytes, else InvalidLength.
    [[nodiscard]] static Result<Keypair, KeyError> ed25519_from_secret(ByteView secret);
    /// A fresh Ed25519 keypair from the OS random source; Random with the
    /// OS text when that source fails.
    [[nodiscard]] static Result<Keypair, KeyError> generate_ed25519();
    /// Reads the PrivateKey protobuf of a key file: Ed25519 (64 bytes, the
    /// public half checked) or ECDSA P-256 (SEC1 DER); other types refused.
    [[nodiscard]] static Result<Keypair, KeyError> decode_protobuf(ByteView bytes);

    /// The PrivateKey protobuf (Ed25519: 68 bytes, 08 01 12 40 secret public).
    [[nodiscard]] Bytes encode_protobuf() const;

    [[nodiscard]] KeyType type() const noexcept;
    [[nodiscard]] const PublicKey& public_key() const noexcept;
    /// Ed25519: the 64-byte RFC 8032 signature (never fails). ECDSA: a DER
    /// signature over SHA-256 of `message`.
    [[nodiscard]] Result<Bytes, KeyError> sign(ByteView message) const;

    struct Impl;

private:
    explicit Keypair(std::shared_ptr<const Impl> impl) : m_impl(std::move(impl)) {}
    std::shared_ptr<const Impl> m_impl;
};

}  // namespace tessaril::libp2p
