#pragma once
// Ed25519 (RFC 8032) keys, signing and verification.
//
// Two verification rules live here:
//  - `PublicKey::verify` / `verify_zip215`: the ZIP-215 rule that consensus
//    signatures use. Every node must reach the same verdict on every input,
//    so it is defined exactly: R and A may be non-canonical encodings
//    (y >= p, or the sign bit set with x = 0), s must be below the group
//    order L, k = SHA-512(R || A || M) mod L over the bytes as received, and
//    the signature is valid when [8]sB = [8]R + [8]kA. Small-order and
//    mixed-order keys and R values are accepted when the equation holds.
//  - `verify_strict`: libsodium's stricter rule (canonical encodings, no
//    small-order points, the unmultiplied equation), for libp2p identity
//    signatures where the network library expects it. Never use it for
//    consensus signatures: it refuses signatures that other nodes accept.
// Signing and key derivation are libsodium's RFC 8032 implementation.
// Every function is thread-safe; keys are immutable values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"

namespace tessaril::ed25519 {

inline constexpr std::size_t PUBLIC_KEY_SIZE = 32;
inline constexpr std::size_t SIGNATURE_SIZE = 64;
inline constexpr std::size_t SEED_SIZE = 32;

enum class Ed25519Error : std::uint8_t {
    InvalidSliceLength,  ///< "Invalid length when parsing byte slice."
    MalformedPublicKey,  ///< "Malformed public key encoding."
    InvalidSignature,    ///< "Invalid signature."
};
[[nodiscard]] std::string_view message(Ed25519Error e) noexcept;

/// A 64-byte signature: the encoded point R, then the scalar s. Any 64
/// bytes make a Signature; whether they verify is the verifier's question.
struct Signature {
    std::array<std::uint8_t, SIGNATURE_SIZE> bytes{};

    /// Exactly 64 bytes, else InvalidSliceLength.
    [[nodiscard]] static Result<Signature, Ed25519Error> from_slice(ByteView bytes);
    [[nodiscard]] ByteView r_bytes() const noexcept { return ByteView(bytes).first(32); }
    [[nodiscard]] ByteView s_bytes() const noexcept { return ByteView(bytes).last(32); }

    friend bool operator==(const Signature&, const Signature&) = default;
};

namespace detail {
/// A decoded curve point in extended coordinates (four field elements of
/// five limbs); its layout is private to the implementation.
struct PointStorage {
    std::array<std::uint64_t, 20> limbs{};
};
}  // namespace detail

/// A verification key: the 32 bytes as received, kept beside the decoded
/// point. Parsing accepts exactly the encodings that ZIP-215 verification
/// accepts, so a key that parses can verify.
class PublicKey {
public:
    /// Exactly 32 bytes (InvalidSliceLength) that decode to a curve point
    /// (MalformedPublicKey).
    [[nodiscard]] static Result<PublicKey, Ed25519Error> from_slice(ByteView bytes);

    [[nodiscard]] const std::array<std::uint8_t, PUBLIC_KEY_SIZE>& bytes() const noexcept { return m_bytes; }

    /// ZIP-215 verification (see the top of this header): success, or
    /// InvalidSignature.
    [[nodiscard]] Result<void, Ed25519Error> verify(ByteView message, const Signature& signature) const;
    /// libsodium's strict verification of the same key bytes.
    [[nodiscard]] bool verify_strict(ByteView message, const Signature& signature) const;

    /// Keys compare by their bytes: two encodings of one point are two keys.
    friend bool operator==(const PublicKey& a, const PublicKey& b) noexcept { return a.m_bytes == b.m_bytes; }

private:
    PublicKey() = default;
    std::array<std::uint8_t, PUBLIC_KEY_SIZE> m_bytes{};
    detail::PointStorage m_point;
};

/// A signing key made from a 32-byte seed (RFC 8032: the SHA-512 digest of
/// the seed gives the clamped secret scalar and the nonce prefix). Holds the
/// seed, which is wiped when the key is destroyed.
class PrivateKey {
public:
    [[nodiscard]] static PrivateKey from_seed(const std::array<std::uint8_t, SEED_SIZE>& seed);
    /// Exactly 32 bytes, else InvalidSliceLength.
    [[nodiscard]] static Result<PrivateKey, Ed25519Error> from_slice(ByteView seed);

    PrivateKey(const PrivateKey&) = default;
    PrivateKey& operator=(const PrivateKey&) = default;
    ~PrivateKey();

    [[nodiscard]] std::array<std::uint8_t, SEED_SIZE> seed() const noexcept;
    [[nodiscard]] const PublicKey& public_key() const noexcept { return m_public; }
    /// Deterministic RFC 8032 signature of `message`.
    [[nodiscard]] Signature sign(ByteView message) const;

private:
    PrivateKey(const std::array<std::uint8_t, 64>& secret, PublicKey pub) : m_secret(secret), m_public(std::move(pub)) {}
    std::array<std::uint8_t, 64> m_secret{};  ///< libsodium's layout: seed, then public key
    PublicKey m_public;
};

/// ZIP-215 verification from raw bytes; false for a key or signature of the
/// wrong length or a key that is not a curve point.
[[nodiscard]] bool verify_zip215(ByteView public_key, ByteView message, ByteView signature) noexcept;
/// libsodium's strict verification from raw bytes.
[[nodiscard]] bool verify_strict(ByteView public_key, ByteView message, ByteView signature) noexcept;

}  // namespace tessaril::ed25519
