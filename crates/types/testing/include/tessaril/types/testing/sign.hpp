#pragma once
// Signing for the tests and benchmarks of the crates: a transaction signed by
// a test key, as a wallet would sign it.

#include <cstdint>
#include <span>

#include "tessaril/check.hpp"
#include "tessaril/secp256k1.hpp"
#include "tessaril/types/transaction.hpp"

namespace tessaril_types::testing {

/// `tx` with its signature by `secret` over its signing hash (RFC 6979, so
/// the same transaction and key always give the same signature).
[[nodiscard]] inline Transaction signed_by(Transaction tx, std::span<const std::uint8_t, 32> secret) {
    const Bytes32 digest = tx.signing_hash();
    auto sig = tessaril::secp256k1::sign_recoverable(secret, digest.bytes);
    // A test key is a valid secret, and then a signature always exists.
    TESSARIL_CHECK(sig.has_value());
    tx.signature.r = Uint256::from_be_bytes32(sig->r.data());
    tx.signature.s = Uint256::from_be_bytes32(sig->s.data());
    tx.signature.y_parity = sig->recovery_id == 1;
    return tx;
}

}  // namespace tessaril_types::testing
