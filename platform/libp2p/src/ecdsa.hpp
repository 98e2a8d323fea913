#pragma once
// ECDSA P-256 keys through OpenSSL: SubjectPublicKeyInfo and SEC1 DER
// forms, DER signatures over SHA-256. Errors are plain texts that the
// key functions wrap.

#include <memory>
#include <string>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"

struct evp_pkey_st;

namespace tessaril::libp2p::detail {

struct EvpKeyFree {
    void operator()(evp_pkey_st* k) const noexcept;
};
/// An OpenSSL key, shared by copies of the keypair that holds it.
using EcdsaKey = std::shared_ptr<evp_pkey_st>;

/// Succeeds for a DER SubjectPublicKeyInfo of a P-256 key that reads back
/// to the same bytes.
[[nodiscard]] Result<void, std::string> ecdsa_check_public_key(ByteView spki_der);
[[nodiscard]] bool ecdsa_verify(ByteView spki_der, ByteView message, ByteView der_signature);

/// Reads a SEC1 DER ECPrivateKey of P-256.
[[nodiscard]] Result<EcdsaKey, std::string> ecdsa_read_private_key(ByteView sec1_der);
[[nodiscard]] Bytes ecdsa_private_key_der(const EcdsaKey& key);
[[nodiscard]] Bytes ecdsa_public_key_der(const EcdsaKey& key);
[[nodiscard]] Result<Bytes, std::string> ecdsa_sign(const EcdsaKey& key, ByteView message);

}  // namespace tessaril::libp2p::detail
