#pragma once
// The certificate a peer shows in the libp2p TLS handshake, and its check.
//
// The certificate is self-signed on a fresh P-256 key (ECDSA with SHA-256)
// unrelated to the host key; the host key rides in the extension
// 1.3.6.1.4.1.53594.1.1, whose value is the DER
//
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
//
// publicKey: the host key's PublicKey protobuf; signature: the host key's
// signature over "libp2p-tls-handshake:" followed by the certificate's
// SubjectPublicKeyInfo DER. The extension proves the host key holder chose
// this certificate key, so the handshake can authenticate any host key type.
//
//   auto cert = tls::generate(identity);             // once per endpoint
//   ...                                              // present cert->der, sign with cert->key.private_der
//   auto peer = tls::verify({remote_der}, expected); // the remote's peer id, or why not
//
// The check is ours, not a CA chain's: exactly one certificate, a valid
// self-signature, inside its validity period, the extension present once
// and its signature valid under the key it carries, and no critical
// extension we do not know.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/result.hpp"

namespace tessaril::libp2p::tls {

inline constexpr std::string_view EXTENSION_OID = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view SIGNATURE_PREFIX = "libp2p-tls-handshake:";

/// Why a certificate was refused, or could not be made.
struct CertError {
    enum class Kind : std::uint8_t {
        ChainLength,               ///< "expected exactly one certificate, got {number}"
        Malformed,                 ///< "malformed certificate: {detail}"
        BadSelfSignature,          ///< "certificate self-signature does not verify"
        NotYetValid,               ///< "certificate is not valid yet"
        Expired,                   ///< "certificate has expired"
        MissingExtension,          ///< "certificate has no libp2p public key extension"
        DuplicateExtension,        ///< "certificate has more than one libp2p public key extension"
        UnknownCriticalExtension,  ///< "unknown critical extension {detail}" (its OID)
        SignedKey,                 ///< "libp2p public key extension: {detail}"
        BadExtensionSignature,     ///< "libp2p public key extension signature does not verify"
        WrongPeerId,               ///< "wrong peer id"
        Generation,                ///< "certificate generation failed: {detail}"
    };
    Kind kind = Kind::Malformed;
    std::string detail;
    std::uint64_t number = 0;

    [[nodiscard]] std::string message() const;
    friend bool operator==(const CertError&, const CertError&) = default;
};

/// The extension's value.
struct SignedKey {
    Bytes public_key;  ///< the host key's PublicKey protobuf
    Bytes signature;

    /// The DER SEQUENCE of two OCTET STRINGs.
    [[nodiscard]] Bytes encode() const;
    /// Reads exactly that DER, nothing before or after, definite minimal
    /// lengths only.
    [[nodiscard]] static Result<SignedKey, std::string> decode(ByteView der);

    friend bool operator==(const SignedKey&, const SignedKey&) = default;
};

/// A certificate's own key pair (P-256).
struct CertificateKey {
    Bytes private_der;  ///< PKCS#8 PrivateKeyInfo
    Bytes spki_der;     ///< SubjectPublicKeyInfo

    /// A fresh P-256 key from the OS random source.
    [[nodiscard]] static Result<CertificateKey, CertError> generate();
};

/// The host's signature over the prefix and `spki_der`.
[[nodiscard]] Result<SignedKey, CertError> sign_key(const Keypair& host, ByteView spki_der);

/// What goes in a certificate besides its key.
struct CertificateParams {
    std::chrono::system_clock::time_point not_before;
    std::chrono::system_clock::time_point not_after;
    /// The libp2p extension's value; none leaves the extension out.
    std::optional<Bytes> signed_key;
    struct Extension {
        std::string oid;  ///< dotted form
        bool critical = false;
        Bytes value;      ///< the extnValue contents
    };
    /// Further extensions, after the libp2p one.
    std::vector<Extension> extensions;
};

/// A DER certificate self-signed by `key` (ECDSA with SHA-256).
[[nodiscard]] Result<Bytes, CertError> make_certificate(const CertificateKey& key, const CertificateParams& params);

/// A certificate and its key, ready to present.
struct Certificate {
    Bytes der;
    CertificateKey key;
};

/// A fresh key and its certificate for `host`: valid from an hour before
/// `now` (clocks differ) for a hundred years, the extension not critical.
[[nodiscard]] Result<Certificate, CertError> generate(const Keypair& host,
                                                      std::chrono::system_clock::time_point now =
                                                          std::chrono::system_clock::now());

/// The authenticated remote.
struct VerifiedPeer {
    PeerId peer;
    PublicKey key;
};

/// Checks the remote's certificate list and gives its peer; with
/// `expected`, another peer fails WrongPeerId.
[[nodiscard]] Result<VerifiedPeer, CertError> verify(std::span<const Bytes> chain,
                                                     std::optional<PeerId> expected = std::nullopt,
                                                     std::chrono::system_clock::time_point now =
                                                         std::chrono::system_clock::now());

}  // namespace tessaril::libp2p::tls
