#pragma once
// Signed transactions in the two envelopes wallets send: legacy with EIP-155
// replay protection, and EIP-1559 (typed envelope 0x02). Their envelope
// bytes, hash, signing hash, signer recovery and JSON forms.
//
// Envelopes (RLP lists; v wraps modulo 2^64):
//   legacy   := [nonce, gas_price, gas_limit, to|0x80, value, input,
//                v = chain_id * 2 + 35 + y_parity, r, s]
//   eip1559  := 0x02 [chain_id, nonce, max_priority_fee_per_gas,
//                max_fee_per_gas, gas_limit, to|0x80, value, input,
//                0xc0, y_parity, r, s]
// The EIP-1559 envelope names the priority fee first, the reverse of the
// declaration order in TxKind (which the JSON form follows). A transaction
// carries no access list: its envelope always has the empty list 0xc0.
//
// Signing hashes:
//   legacy   := keccak256([nonce, gas_price, gas_limit, to|0x80, value, input,
//                chain_id, 0x80, 0x80])   always these nine items
//   eip1559  := keccak256(0x02 [the envelope's first nine items])
//
// Nothing here checks a field against the chain (chain id, nonce, fees); any
// value is representable and encodable. All records are plain immutable
// values; every function is pure and safe to call from any thread. Nothing
// here reads the process-wide chain id.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/json/read.hpp"
#include "tessaril/json/reader.hpp"
#include "tessaril/json/writer.hpp"
#include "tessaril/result.hpp"
#include "tessaril/types/error.hpp"
#include "tessaril/types/value.hpp"
#include "tessaril/uint256.hpp"

namespace tessaril_types::transaction {

using u128 = unsigned __int128;

/// The fields of TxKind::Legacy (type 0): one gas price.
struct LegacyFees {
    u128 gas_price = 0;
    friend bool operator==(const LegacyFees&, const LegacyFees&) = default;
};

/// The fields of TxKind::Eip1559 (type 2): a fee cap and a priority fee, in
/// this (declaration) order.
struct Eip1559Fees {
    u128 max_fee_per_gas = 0;
    u128 max_priority_fee_per_gas = 0;
    friend bool operator==(const Eip1559Fees&, const Eip1559Fees&) = default;
};

/// The fee kind of a transaction with the kind's fee fields. Default: Legacy
/// with a zero gas price.
struct TxKind {
    // Defined outside: a nested class with member initializers is not yet
    // default-constructible inside its enclosing class, which std::variant needs.
    using Legacy = LegacyFees;
    using Eip1559 = Eip1559Fees;

    std::variant<Legacy, Eip1559> fees;

    TxKind() = default;
    TxKind(Legacy legacy) : fees(legacy) {}     // NOLINT: implicit by design, as a variant's alternative
    TxKind(Eip1559 eip1559) : fees(eip1559) {}  // NOLINT: implicit by design

    [[nodiscard]] bool is_legacy() const noexcept { return fees.index() == 0; }
    /// The fields of the kind, or nullptr for the other kind.
    [[nodiscard]] const Legacy* legacy() const noexcept { return std::get_if<Legacy>(&fees); }
    [[nodiscard]] const Eip1559* eip1559() const noexcept { return std::get_if<Eip1559>(&fees); }

    friend bool operator==(const TxKind&, const TxKind&) = default;
};

/// A recoverable secp256k1 signature; also the seal of a legacy-mode block.
struct Signature {
    Uint256 r;
    Uint256 s;
    bool y_parity = false;  ///< true when the y coordinate of the point R is odd
    friend bool operator==(const Signature&, const Signature&) = default;
};

/// The unsigned transaction: exists only to compute the signing hash.
struct TxRequest {
    TxKind kind;
    std::uint64_t chain_id = 0;
    std::uint64_t nonce = 0;
    std::uint64_t gas_limit = 0;
    std::optional<AccountAddress> to;  ///< absent for a contract creation
    Uint256 value;
    ByteString input;

    /// The hash the signature covers (see the file comment). Allocation-free.
    [[nodiscard]] Bytes32 signing_hash() const noexcept;

    friend bool operator==(const TxRequest&, const TxRequest&) = default;
};

/// A signed transaction. Fields in declaration order, which is also the
/// order of its JSON keys.
struct Transaction {
    TxKind kind;
    std::uint64_t chain_id = 0;
    std::uint64_t nonce = 0;
    std::uint64_t gas_limit = 0;
    std::optional<AccountAddress> to;  ///< absent for a contract creation
    Uint256 value;
    ByteString input;
    Signature signature;

    /// Appends the envelope bytes after whatever `out` holds. Cannot fail.
    void encode_enveloped(tessaril::Bytes& out) const;
    /// Length in bytes of the envelope, type byte included.
    [[nodiscard]] std::size_t enveloped_length() const noexcept;
    /// Keccak-256 of the envelope, type byte included: the transaction's
    /// identity everywhere. Allocation-free.
    [[nodiscard]] Bytes32 hash() const noexcept;
    /// The unsigned fields, copied.
    [[nodiscard]] TxRequest request() const;
    /// The signing hash of the unsigned fields, without copying them.
    [[nodiscard]] Bytes32 signing_hash() const noexcept;
    /// The sender: recover_address(signing hash, signature), its error passed
    /// through unchanged. Allocation-free.
    [[nodiscard]] tessaril::Result<AccountAddress, TypeError> recover_signer() const;

    friend bool operator==(const Transaction&, const Transaction&) = default;
};

/// secp256k1 public-key recovery from a 32-byte message hash, then the
/// address (last 20 bytes of the Keccak-256 of the 64-byte key). Checks, in
/// this order: r and s in 1 ... n-1, else BadSignature "signature error"; a
/// point R with x = r (never r + n) and the signature's y parity, a key other
/// than the point at infinity, and s <= n/2, else RecoverFailed.
/// Shared by transactions and block seals.
[[nodiscard]] tessaril::Result<AccountAddress, TypeError> recover_address(const Bytes32& message_hash,
                                                                          const Signature& signature);

/// Expected texts of the readers.
inline constexpr std::string_view TRANSACTION_EXPECTED = "struct Transaction";
inline constexpr std::string_view SIGNATURE_EXPECTED = "struct Signature";
inline constexpr std::string_view LEGACY_EXPECTED = "struct variant TxKind::Legacy";
inline constexpr std::string_view EIP1559_EXPECTED = "struct variant TxKind::Eip1559";

// JSON forms, compact and in declaration order:
//   Transaction: {"kind":…,"chain_id":N,"nonce":N,"gas_limit":N,"to":null|"0x…",
//                 "value":"0x…","input":"0x…","signature":…}  ("to" always written)
//   TxKind:      {"Legacy":{"gas_price":N}} | {"Eip1559":{"max_fee_per_gas":N,
//                 "max_priority_fee_per_gas":N}}   fees as bare decimal numbers
//   Signature:   {"r":"0x…","s":"0x…","y_parity":true|false}
// Readers take an object (keys in any order, unknown keys skipped) or a
// positional array. Transaction requires every key but "to", which may be
// missing or null (a creation). TxKind takes exactly one key, "Legacy" or
// "Eip1559"; a bare variant name fails as an invalid type (found "unit
// variant", expected "struct variant"). A failed read leaves `out` unchanged.

[[nodiscard]] json::Status read_value(json::Reader& r, Transaction& out);
[[nodiscard]] json::Status read_value(json::Reader& r, TxKind& out);
[[nodiscard]] json::Status read_value(json::Reader& r, Signature& out);
/// null reads as absent.
[[nodiscard]] json::Status read_value(json::Reader& r, std::optional<Signature>& out);
/// A JSON array of transactions.
[[nodiscard]] json::Status read_value(json::Reader& r, std::vector<Transaction>& out);

void write_value(json::Writer& w, const Transaction& v);
void write_value(json::Writer& w, const TxKind& v);
void write_value(json::Writer& w, const Signature& v);
/// null when absent.
void write_value(json::Writer& w, const std::optional<Signature>& v);
void write_value(json::Writer& w, const std::vector<Transaction>& v);

}  // namespace tessaril_types::transaction

namespace tessaril_types {
// The chain's records name these without their module.
using transaction::recover_address;
using transaction::Signature;
using transaction::Transaction;
using transaction::TxKind;
using transaction::TxRequest;
}  // namespace tessaril_types
