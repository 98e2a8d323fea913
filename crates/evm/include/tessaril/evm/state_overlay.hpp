#pragma once
// The world state as the interpreter sees it during one block (or one
// simulated call): an in-memory layer of changed accounts, slots and code over
// the stored state.
//
//   StateOverlay overlay(make_state_store(stage.state));   // statedb_store.hpp
//   auto outcome = TESSARIL_TRY(executor.execute_block(overlay, block, true, parent_ts));
//   TESSARIL_TRY(overlay.persist());                        // writes land in the stage
//
// Stored-state rules (they fix the state root):
// - a touched account is written even when empty (nonce 0, balance 0, no
//   code), while `basic` answers none for it, as if it did not exist;
// - a self-destructed account's `accounts` key is deleted, its storage rows stay;
// - code is stored as deployed, under Keccak-256 of its bytes;
// - BLOCKHASH yields 0 for every block number.
//
// A failed storage read is never taken for an absent record: the overlay
// keeps the storage error, hands the interpreter a database failure (which
// ends the execution without a result), and the executor reports it as
// `EvmError::Storage`.
//
// Thread safety: an overlay belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "tessaril/bytes.hpp"
#include "tessaril/evm_engine/database.hpp"
#include "tessaril/evm_engine/result.hpp"
#include "tessaril/result.hpp"
#include "tessaril/storage/error.hpp"
#include "tessaril/types/receipt.hpp"
#include "tessaril/types/value.hpp"
#include "tessaril/uint256.hpp"

namespace tessaril_evm {

using tessaril::Uint256;
using tessaril_storage::db::StorageError;
using tessaril_types::Account;
using tessaril_types::AccountAddress;
using tessaril_types::Bytes32;

/// The stored state under an overlay: what it reads on a miss and where
/// `persist` writes. `make_state_store` (statedb_store.hpp) gives the one
/// over the storage layer's state database; `MemoryStateStore` serves tests. Absence is a result (none, zero); only a failure of the
/// storage layer is an error. Implementations need not be thread-safe.
class StateStore {
public:
    virtual ~StateStore() = default;
    /// The stored account, none when the address has no record.
    [[nodiscard]] virtual tessaril::Result<std::optional<Account>, StorageError> get_account(
        const AccountAddress& address) const = 0;
    /// The stored word, zero when absent.
    [[nodiscard]] virtual tessaril::Result<Uint256, StorageError> get_storage(const AccountAddress& address,
                                                                              const Uint256& slot) const = 0;
    /// The code stored under a code hash, none when absent.
    [[nodiscard]] virtual tessaril::Result<std::optional<tessaril::Bytes>, StorageError> get_code(
        const Bytes32& code_hash) const = 0;

    [[nodiscard]] virtual tessaril::Result<void, StorageError> set_account(const AccountAddress& address,
                                                                           const Account& account) = 0;
    [[nodiscard]] virtual tessaril::Result<void, StorageError> delete_account(const AccountAddress& address) = 0;
    /// A zero word deletes the slot's key.
    [[nodiscard]] virtual tessaril::Result<void, StorageError> set_storage(const AccountAddress& address,
                                                                           const Uint256& slot,
                                                                           const Uint256& word) = 0;
    [[nodiscard]] virtual tessaril::Result<void, StorageError> put_code(const Bytes32& code_hash,
                                                                        tessaril::ByteView code) = 0;
};

/// A map-backed store for tests and tools. `fail_reads` and `fail_writes`
/// make every read or write fail with `StorageError::rocksdb(failure_text)`;
/// `fail_slot_reads` only the storage-slot reads.
class MemoryStateStore final : public StateStore {
public:
    struct SlotKey {
        AccountAddress address;
        Uint256 slot;
        friend bool operator==(const SlotKey&, const SlotKey&) = default;
        friend auto operator<=>(const SlotKey&, const SlotKey&) = default;
    };

    [[nodiscard]] tessaril::Result<std::optional<Account>, StorageError> get_account(
        const AccountAddress& address) const override;
    [[nodiscard]] tessaril::Result<Uint256, StorageError> get_storage(const AccountAddress& address,
                                                                      const Uint256& slot) const override;
    [[nodiscard]] tessaril::Result<std::optional<tessaril::Bytes>, StorageError> get_code(
        const Bytes32& code_hash) const override;
    [[nodiscard]] tessaril::Result<void, StorageError> set_account(const AccountAddress& address,
                                                                   const Account& account) override;
    [[nodiscard]] tessaril::Result<void, StorageError> delete_account(const AccountAddress& address) override;
    [[nodiscard]] tessaril::Result<void, StorageError> set_storage(const AccountAddress& address, const Uint256& slot,
                                                                   const Uint256& word) override;
    [[nodiscard]] tessaril::Result<void, StorageError> put_code(const Bytes32& code_hash,
                                                                tessaril::ByteView code) override;

    /// The stored records, ordered, for tests to fill and inspect.
    std::map<AccountAddress, Account> accounts;
    std::map<SlotKey, Uint256> storage;  ///< never holds a zero word
    std::map<Bytes32, tessaril::Bytes> code;

    bool fail_reads = false;
    bool fail_slot_reads = false;
    bool fail_writes = false;
    std::string failure_text = "injected failure";

    /// Counts of the reads served, for tests of what the overlay asks for.
    mutable std::size_t account_reads = 0;
    mutable std::size_t storage_reads = 0;
    mutable std::size_t code_reads = 0;
};

namespace detail {
struct AddressHash {
    std::size_t operator()(const AccountAddress& a) const noexcept;
};
struct SlotKeyHash {
    std::size_t operator()(const MemoryStateStore::SlotKey& k) const noexcept;
};
struct Bytes32Hash {
    std::size_t operator()(const Bytes32& h) const noexcept;
};
}  // namespace detail

/// The interpreter's database over a `StateStore`, holding the changes of the
/// transactions executed so far. Reads that the overlay cannot answer go to
/// the store every time: the interpreter keeps what it read for the rest of a
/// transaction itself.
class StateOverlay final : public tessaril::evm::Database {
public:
    /// An overlay with nothing changed yet over `store` (shared so that a
    /// caller may keep inspecting it).
    explicit StateOverlay(std::shared_ptr<StateStore> store);

    StateOverlay(StateOverlay&&) noexcept = default;
    StateOverlay& operator=(StateOverlay&&) noexcept = default;
    StateOverlay(const StateOverlay&) = delete;
    StateOverlay& operator=(const StateOverlay&) = delete;

    /// The account as this block sees it: the changed record, the default
    /// account for one destroyed in this block, else the stored record or
    /// the default when none is stored.
    [[nodiscard]] tessaril::Result<Account, StorageError> load_account(const AccountAddress& address) const;
    /// The code under a hash: this block's deployments first, then the store;
    /// empty when none is held.
    [[nodiscard]] tessaril::Result<tessaril::Bytes, StorageError> load_code(const Bytes32& code_hash) const;
    /// The slot's value: this block's change first, then the store (zero when absent).
    [[nodiscard]] tessaril::Result<Uint256, StorageError> load_storage(const AccountAddress& address,
                                                                       const Uint256& slot) const;

    // The interpreter's database interface. A storage failure is kept (see
    // `storage_failure`) and answered as a database error.
    [[nodiscard]] tessaril::Result<std::optional<tessaril::evm::AccountInfo>, tessaril::evm::DatabaseError> basic(
        const tessaril::evm::Address& address) override;
    [[nodiscard]] tessaril::Result<tessaril::Bytes, tessaril::evm::DatabaseError> code_by_hash(
        const tessaril::evm::Bytes32& code_hash) override;
    [[nodiscard]] tessaril::Result<Uint256, tessaril::evm::DatabaseError> storage(const tessaril::evm::Address& address,
                                                                                  const Uint256& slot) override;
    /// Always the zero hash.
    [[nodiscard]] tessaril::Result<tessaril::evm::Bytes32, tessaril::evm::DatabaseError> block_hash(
        std::uint64_t number) override;

    /// `basic` with the storage error itself: none for an empty account.
    [[nodiscard]] tessaril::Result<std::optional<tessaril::evm::AccountInfo>, StorageError> basic_info(
        const AccountAddress& address) const;

    /// Applies one transaction's change set: touched accounts only; a
    /// self-destructed one becomes the destroyed mark (its slots and code
    /// ignored); others take the change's balance, nonce and code hash over
    /// their loaded storage root, their non-empty code, and every slot whose
    /// present value differs from its start value. Fails only when loading an
    /// account fails; the accounts before it stay applied.
    [[nodiscard]] tessaril::Result<void, StorageError> commit(const tessaril::evm::ChangeSet& changes);

    /// Writes everything into the store: code, then slots, then accounts (a
    /// destroyed mark deletes the `accounts` key). The first storage error is
    /// returned unchanged; what was written before it stays written. The
    /// overlay is empty afterwards either way.
    [[nodiscard]] tessaril::Result<void, StorageError> persist();

    /// The first storage failure that the interpreter's reads met since the
    /// last `take_storage_failure`, if any.
    [[nodiscard]] std::optional<StorageError> take_storage_failure() noexcept;

    /// What this block changed, for tests and tools.
    using SlotKey = MemoryStateStore::SlotKey;
    [[nodiscard]] const std::unordered_map<AccountAddress, std::optional<Account>, detail::AddressHash>& accounts()
        const noexcept {
        return m_accounts;
    }
    [[nodiscard]] const std::unordered_map<SlotKey, Uint256, detail::SlotKeyHash>& slots() const noexcept {
        return m_slots;
    }
    [[nodiscard]] const std::unordered_map<Bytes32, tessaril::Bytes, detail::Bytes32Hash>& code() const noexcept {
        return m_code;
    }

private:
    tessaril::evm::DatabaseError fail(StorageError error);

    std::shared_ptr<StateStore> m_store;
    std::unordered_map<AccountAddress, std::optional<Account>, detail::AddressHash> m_accounts;
    std::unordered_map<SlotKey, Uint256, detail::SlotKeyHash> m_slots;
    std::unordered_map<Bytes32, tessaril::Bytes, detail::Bytes32Hash> m_code;
    std::optional<StorageError> m_failure;
};

}  // namespace tessaril_evm
