#pragma once
// The pool's view of account state: the nonce and balance of a sender as the
// committed state holds them. The chain adapts its state database to this;
// tests use InMemoryAccounts.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "tessaril/result.hpp"
#include "tessaril/types/value.hpp"
#include "tessaril/uint256.hpp"

namespace tessaril_mempool {

using tessaril_types::AccountAddress;

/// What the pool reads of an account. An absent account reads as the
/// default: nonce 0, balance 0.
struct AccountView {
    std::uint64_t nonce = 0;
    tessaril::Uint256 balance;
    friend bool operator==(const AccountView&, const AccountView&) = default;
};

/// Source of account records.
///
/// Thread safety: `account` is called from any number of threads at once,
/// sometimes while the pool holds its own lock, so an implementation must
/// synchronise itself and must never call back into the pool.
class AccountSource {
public:
    virtual ~AccountSource() = default;
    /// The account at `address` (the default record when absent), or the
    /// storage layer's error text when the read failed.
    [[nodiscard]] virtual tessaril::Result<AccountView, std::string> account(
        const AccountAddress& address) const = 0;
};

/// An in-memory account table for tests and tools. Thread-safe: one mutex
/// guards the table.
class InMemoryAccounts final : public AccountSource {
public:
    [[nodiscard]] tessaril::Result<AccountView, std::string> account(const AccountAddress& address) const override;

    /// Sets (or replaces) an account record and clears a failure set for it.
    void set(const AccountAddress& address, AccountView view);
    /// Makes every later read of `address` fail with `error_text`.
    void fail(const AccountAddress& address, std::string error_text);
    /// Removes the record and any failure of `address`.
    void erase(const AccountAddress& address);

private:
    struct AddressHash {
        std::size_t operator()(const AccountAddress& a) const noexcept;
    };
    struct Slot {
        AccountView view;
        std::optional<std::string> failure;  ///< present: reads fail with this text
    };
    mutable std::mutex m_mutex;
    std::unordered_map<AccountAddress, Slot, AddressHash> m_accounts;
};

}  // namespace tessaril_mempool
