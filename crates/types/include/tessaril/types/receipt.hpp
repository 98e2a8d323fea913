#pragma once
// Accounts, receipts and logs: the account-model records the executor
// builds, the state database stores (one account per address) and the
// block store keeps (one receipt list per block), all as compact JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/types/value.hpp"

namespace tessaril_types::receipt {

/// Keccak-256 of empty code: c5d24601…5d85a470.
[[nodiscard]] const Bytes32& empty_code_hash() noexcept;
/// Root of the empty Merkle-Patricia trie: 56e81f17…e363b421.
inline constexpr Bytes32 EMPTY_TRIE_ROOT{{0x56, 0xe8, 0x1f, 0x17, 0x1b, 0xcc, 0x55, 0xa6, 0xff, 0x83, 0x45,
                                          0xe6, 0x92, 0xc0, 0xf8, 0x6e, 0x5b, 0x48, 0xe0, 0x1b, 0x99, 0x6c,
                                          0xad, 0xc0, 0x01, 0x62, 0x2f, 0xb5, 0xe3, 0x63, 0xb4, 0x21}};

/// The world-state entry of one address.
struct Account {
    std::uint64_t nonce = 0;
    Uint256 balance;
    Bytes32 code_hash;
    Bytes32 storage_root;

    /// The empty account (the record's default): nonce 0, balance 0, the
    /// code hash of empty code and the empty-trie root. Used wherever an
    /// address has no stored account.
    [[nodiscard]] static Account empty();
    /// Reads one whole JSON text (only whitespace may follow the value).
    [[nodiscard]] static json::Result<Account> deserialize(std::string_view text);
    /// Compact JSON: {"nonce":…,"balance":…,"code_hash":…,"storage_root":…}.
    [[nodiscard]] std::string serialize() const;

    friend bool operator==(const Account&, const Account&) = default;
};

/// One event emitted by a contract.
struct Log {
    AccountAddress address;
    std::vector<Bytes32> topics;
    ByteString data;

    [[nodiscard]] static json::Result<Log> deserialize(std::string_view text);
    friend bool operator==(const Log&, const Log&) = default;
};

/// The outcome of one executed transaction.
struct Receipt {
    Bytes32 tx_hash;
    std::uint8_t tx_type = 0;  ///< 0 legacy, 2 EIP-1559; the reader takes any u8
    bool success = false;
    std::uint64_t cumulative_gas_used = 0;
    std::uint64_t gas_used = 0;
    std::vector<Log> logs;
    std::optional<AccountAddress> contract_address;  ///< written as null when absent

    friend bool operator==(const Receipt&, const Receipt&) = default;
};

[[nodiscard]] json::Status read_value(json::Reader& r, Account& out);
[[nodiscard]] json::Status read_value(json::Reader& r, Log& out);
[[nodiscard]] json::Status read_value(json::Reader& r, Receipt& out);
void write_value(json::Writer& w, const Account& v);
void write_value(json::Writer& w, const Log& v);
void write_value(json::Writer& w, const Receipt& v);

/// A block's receipt list as one compact JSON array ("[]" when empty).
[[nodiscard]] std::string serialize_receipts(const std::vector<Receipt>& receipts);
[[nodiscard]] json::Result<std::vector<Receipt>> deserialize_receipts(std::string_view text);
/// A list of logs as a JSON array.
[[nodiscard]] json::Result<std::vector<Log>> deserialize_logs(std::string_view text);

}  // namespace tessaril_types::receipt

namespace tessaril_types {
using receipt::Account;
using receipt::Log;
using receipt::Receipt;
}  // namespace tessaril_types
