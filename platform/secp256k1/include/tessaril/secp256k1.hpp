#pragma once
// Recoverable ECDSA over secp256k1 as the chain uses it: deterministic
// low-s signing of 32-byte digests, and public-key recovery with the chain's
// acceptance rules. Built on libsecp256k1.
//
// Thread safety: every function may run on any number of threads at once.
// They share one read-only library context, created on first use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"

namespace tessaril::secp256k1 {

using Secret = std::span<const std::uint8_t, 32>;  ///< secret scalar, big-endian
using Digest = std::span<const std::uint8_t, 32>;  ///< the 32-byte message hash
using Scalar = std::span<const std::uint8_t, 32>;  ///< r or s, big-endian
using PublicKey = std::array<std::uint8_t, 64>;    ///< x || y, big-endian, no 0x04 tag

/// Why signing or recovery failed. The texts are those the chain's records
/// show: a `BadSignature` error is shown as "invalid signature: " followed
/// by message(), a `RecoverFailed` one by message() alone.
struct Secp256k1Error {
    enum class Kind : std::uint8_t {
        BadSignature,   ///< "signature error": r or s outside 1..n-1, a recovery id other than 0 or 1,
                        ///< or the signer could not produce a signature
        RecoverFailed,  ///< "failed to recover signer from signature": no point with x = r,
                        ///< the key is the point at infinity, or s > n/2
        InvalidSecret,  ///< "invalid secret key": a secret of zero or not below n
    };
    Kind kind = Kind::BadSignature;

    [[nodiscard]] std::string message() const;
    friend bool operator==(const Secp256k1Error&, const Secp256k1Error&) = default;
};

/// A signature with the parity of the y coordinate of its point R.
struct RecoverableSignature {
    std::array<std::uint8_t, 32> r{};
    std::array<std::uint8_t, 32> s{};
    std::uint8_t recovery_id = 0;  ///< 1 when R's y is odd, else 0
    friend bool operator==(const RecoverableSignature&, const RecoverableSignature&) = default;
};

/// Signs `digest` as it stands (it is not hashed again). The nonce is
/// RFC 6979 with HMAC-SHA-256 over the secret and the 32 digest bytes taken
/// unreduced; s is always at most n/2, with the recovery id flipped to match.
/// Deterministic: the same inputs always give the same signature.
/// Fails with InvalidSecret for a secret outside 1..n-1.
[[nodiscard]] Result<RecoverableSignature, Secp256k1Error> sign_recoverable(Secret secret, Digest digest);

/// The public key that made (r, s) over `digest`. Checks, in this order:
/// r and s lie in 1..n-1 and recovery_id is 0 or 1 (else BadSignature); a
/// point R with x = r and that y parity exists and the key is not the point
/// at infinity (else RecoverFailed); s <= n/2 (else RecoverFailed). Only
/// x = r is tried, never r + n.
[[nodiscard]] Result<PublicKey, Secp256k1Error> recover_public_key(Digest digest, Scalar r, Scalar s,
                                                                   std::uint8_t recovery_id);

/// The public key of a secret; InvalidSecret for a secret outside 1..n-1.
[[nodiscard]] Result<PublicKey, Secp256k1Error> public_key_from_secret(Secret secret);

/// True when the secret lies in 1..n-1.
[[nodiscard]] bool is_valid_secret(Secret secret) noexcept;

// ---- Compressed keys and DER signatures over SHA-256 ----
// The form libp2p identities use: a 33-byte compressed point (02 or 03,
// then x), and DER signatures over the SHA-256 digest of the message.

inline constexpr std::size_t COMPRESSED_PUBLIC_KEY_SIZE = 33;
using CompressedPublicKey = std::array<std::uint8_t, COMPRESSED_PUBLIC_KEY_SIZE>;

/// The compressed public key of a secret; InvalidSecret outside 1..n-1.
[[nodiscard]] Result<CompressedPublicKey, Secp256k1Error> compressed_public_key_from_secret(Secret secret);

/// True for exactly 33 bytes, prefix 02 or 03, that name a curve point.
[[nodiscard]] bool is_valid_compressed_public_key(ByteView key) noexcept;

/// Checks a strict-DER signature over SHA-256 of `message` by a compressed
/// key. Refuses (false) a malformed key or signature, r or s outside
/// 1..n-1, and s above n/2.
[[nodiscard]] bool verify_der_sha256(ByteView compressed_key, ByteView message, ByteView der_signature) noexcept;

/// A low-s DER signature over SHA-256 of `message` (RFC 6979 nonce).
[[nodiscard]] Result<Bytes, Secp256k1Error> sign_der_sha256(Secret secret, ByteView message);

/// The account address of a public key: the last 20 bytes of its Keccak-256.
[[nodiscard]] std::array<std::uint8_t, 20> address_of(const PublicKey& public_key) noexcept;

}  // namespace tessaril::secp256k1
