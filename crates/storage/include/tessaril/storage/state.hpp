#pragma once
// The world state as the storage layer keeps it: accounts, contract storage
// words, stake records and validator snapshots, and the two consensus roots
// over them (the state root and the staking root).
//
//   StateDb state(stage);                          // direct or staged handle
//   TESSARIL_TRY(state.set_storage(contract, slot, word));
//   const Bytes32 root = TESSARIL_TRY(state.compute_state_root());
//
// Layout (raw keys, compared bytewise):
//   accounts  address (20)                -> Account compact JSON
//   storage   address (20) || slot (32 BE) -> word (32 BE), never zero: zero removes the key
//   staking   address (20)                -> StakeInfo compact JSON, never all zero: that removes the key
//   vsets     height (8 BE)               -> JSON array of ValidatorSnapshotEntry
// A stored word counts only at exactly 32 bytes (any other length reads as
// zero); absence is a result (none or zero), never `StorageError::NotFound`.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/storage/error.hpp"
#include "tessaril/trie.hpp"
#include "tessaril/types/receipt.hpp"
#include "tessaril/types/staking.hpp"
#include "tessaril/types/value.hpp"
#include "tessaril/uint256.hpp"

namespace tessaril_storage::state {

using tessaril::Uint256;
using tessaril_types::Account;
using tessaril_types::AccountAddress;
using tessaril_types::Bytes32;
using tessaril_types::StakeInfo;
using tessaril_types::ValidatorSnapshotEntry;

inline constexpr std::string_view ACCOUNTS_CF = "accounts";
/// The database's own constant: its writes are what invalidate the storage-root cache.
using db::STORAGE_CF;
inline constexpr std::string_view STAKING_CF = "staking";
inline constexpr std::string_view VSETS_CF = "vsets";

inline constexpr std::size_t STORAGE_KEY_LEN = 52;
using StorageKey = std::array<std::uint8_t, STORAGE_KEY_LEN>;

/// The `storage` key of a slot: the address, then the slot as 32 bytes big-endian.
[[nodiscard]] StorageKey storage_key(const AccountAddress& address, const Uint256& slot) noexcept;

/// Nonce 0, balance 0 and the code hash of empty code (the stored storage root
/// plays no part): such an account is left out of the state trie whatever
/// storage rows its address still has.
[[nodiscard]] bool is_empty_account(const Account& account) noexcept;

// ---------------------------------------------------------------------------
// Trie building blocks shared by the state, storage and staking roots.

/// A trie input: 32-byte keys to byte strings. Adding a key twice keeps the
/// later value, as in an ordered map. The order of adding does not matter.
/// Reusable: `build_trie_root` leaves it empty with its buffers kept, so a
/// loop over many tries allocates only while the buffers grow.
class TrieInput {
public:
    void add(const Bytes32& key, tessaril::ByteView value);
    [[nodiscard]] std::size_t size() const noexcept { return m_items.size(); }
    [[nodiscard]] bool empty() const noexcept { return m_items.empty(); }
    void clear() noexcept;

private:
    friend Bytes32 build_trie_root(TrieInput& input);
    struct Item {
        Bytes32 key;
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    std::vector<Item> m_items;
    tessaril::Bytes m_values;
    std::vector<tessaril::trie::Entry> m_entries;
};

/// The Merkle-Patricia root of `input` (the empty-trie root when it is empty);
/// each leaf holds its value as an RLP string. Leaves `input` empty.
[[nodiscard]] Bytes32 build_trie_root(TrieInput& input);

/// Adds the leaf of one `storage` row when it qualifies: a 52-byte key, a
/// 32-byte value, a non-zero word. Key Keccak-256(slot bytes), value the word
/// as a minimal RLP integer. Any other row adds nothing.
void add_slot_leaf(TrieInput& input, tessaril::ByteView key, tessaril::ByteView value);

/// RLP [nonce, balance, storage_root, code_hash]: the state-trie leaf value.
/// The account's own `storage_root` member is not used.
[[nodiscard]] tessaril::Bytes encode_account_leaf(const Account& account, const Bytes32& storage_root);

// ---------------------------------------------------------------------------
// State root computation.

/// What one state-root computation did, for tests and benchmarks. The times
/// are filled only when a stats object is passed (the clock is not read otherwise).
struct StateRootStats {
    std::uint64_t full_storage_scans = 0;            ///< cache primings: sequential scans of all of `storage`
    std::uint64_t storage_rows_scanned = 0;          ///< rows seen by those scans
    bool primed_now = false;                         ///< the scan's roots were cached (the generation held)
    std::uint64_t prefix_scans = 0;                  ///< per-address reads of committed rows
    std::uint64_t cache_hits = 0;                    ///< storage roots taken from the cache
    std::uint64_t staged_addresses = 0;              ///< addresses whose staged storage writes were applied
    std::uint64_t accounts_read = 0;                 ///< `accounts` entries seen
    std::uint64_t accounts_in_trie = 0;              ///< non-empty accounts in the trie
    std::chrono::nanoseconds prime_time{0};          ///< phase 1: the full scan and its roots
    std::chrono::nanoseconds accounts_scan_time{0};  ///< reading `accounts` (merged with the overlay)
    std::chrono::nanoseconds decode_time{0};         ///< reading the account JSON records
    std::chrono::nanoseconds storage_roots_time{0};  ///< cache lookups and per-address recomputation
    std::chrono::nanoseconds account_trie_time{0};   ///< address hashing, leaf encoding and the trie root
};

/// The state-root computation behind `StateDb::compute_state_root`, one
/// interface so that another strategy (an incremental trie) can replace the
/// full rebuild without changing callers; every strategy must give the same
/// root for the same state. Implementations are stateless or internally
/// synchronised: one instance serves every thread.
class StateRootComputer {
public:
    virtual ~StateRootComputer() = default;
    /// The state root over what `db` sees (staged writes included on a staged handle).
    [[nodiscard]] virtual tessaril::Result<Bytes32, db::StorageError> state_root(const db::Database& db,
                                                                                 StateRootStats* stats) const = 0;
};

/// The full rebuild: storage roots from the database's `RootCache` (primed by
/// one scan of `storage`, then recomputed only for addresses missing from it or
/// with staged writes), the account trie rebuilt from every account on each call.
[[nodiscard]] std::shared_ptr<const StateRootComputer> rebuilding_state_root();

// ---------------------------------------------------------------------------

/// The state database over one `Database` handle: copies share its database,
/// storage-root cache and (on a staged handle) overlay. It holds nothing else
/// but the root strategy, immutable and shared.
///
/// Thread safety: as `Database`; no lock of its own. Read-modify-write
/// sequences are not atomic here (the chain serialises block work itself).
class StateDb {
public:
    explicit StateDb(db::Database database) : StateDb(std::move(database), rebuilding_state_root()) {}
    StateDb(db::Database database, std::shared_ptr<const StateRootComputer> roots)
        : m_db(std::move(database)), m_roots(std::move(roots)) {}

    [[nodiscard]] const db::Database& database() const noexcept { return m_db; }

    /// None when the address has no record; a record that does not read is `Codec`.
    [[nodiscard]] tessaril::Result<std::optional<Account>, db::StorageError> get_account(
        const AccountAddress& address) const;
    /// Always a write, empty accounts included; `storage_root` is stored as given.
    [[nodiscard]] tessaril::Result<void, db::StorageError> set_account(const AccountAddress& address,
                                                                       const Account& account) const;

    /// Zero when absent or when the stored value is not 32 bytes.
    [[nodiscard]] tessaril::Result<Uint256, db::StorageError> get_storage(const AccountAddress& address,
                                                                          const Uint256& slot) const;
    /// A non-zero word is put as 32 bytes big-endian; zero deletes the key. A
    /// failed delete is reported like a failed put: swallowing it would leave
    /// the old word in place and the state root wrong.
    [[nodiscard]] tessaril::Result<void, db::StorageError> set_storage(const AccountAddress& address,
                                                                       const Uint256& slot, const Uint256& word) const;

    /// None when absent; a record that does not read is `Codec`.
    [[nodiscard]] tessaril::Result<std::optional<StakeInfo>, db::StorageError> get_stake(
        const AccountAddress& staker) const;
    /// Writes the record's compact JSON (the bytes the staking root hashes), or
    /// deletes the key when every field is zero, false or absent; a failed
    /// delete is returned.
    [[nodiscard]] tessaril::Result<void, db::StorageError> set_stake(const AccountAddress& staker,
                                                                     const StakeInfo& stake) const;
    /// Every stake record in ascending address order (merged with the overlay on
    /// a staged handle); keys that are not 20 bytes are skipped, the first value
    /// that does not read fails the whole list with `Codec`.
    [[nodiscard]] tessaril::Result<std::vector<std::pair<AccountAddress, StakeInfo>>, db::StorageError> all_stakes()
        const;

    /// The snapshot stored for exactly `height`; none when there is none. A
    /// value that is not one JSON array of entries is `Codec`.
    [[nodiscard]] tessaril::Result<std::optional<std::vector<ValidatorSnapshotEntry>>, db::StorageError>
    get_validator_snapshot(std::uint64_t height) const;
    /// Replaces the snapshot at `height`; an empty list is stored as "[]".
    [[nodiscard]] tessaril::Result<void, db::StorageError> set_validator_snapshot(
        std::uint64_t height, const std::vector<ValidatorSnapshotEntry>& entries) const;

    /// The state root over every non-empty account with its storage root, as
    /// this handle sees the state. `stats`, when given, receives what was done.
    [[nodiscard]] tessaril::Result<Bytes32, db::StorageError> compute_state_root(StateRootStats* stats = nullptr) const;
    /// The trie root over Keccak-256(staker) -> the record's compact JSON text,
    /// freshly written (never the stored bytes).
    [[nodiscard]] tessaril::Result<Bytes32, db::StorageError> compute_staking_root() const;

private:
    db::Database m_db;
    std::shared_ptr<const StateRootComputer> m_roots;
};

}  // namespace tessaril_storage::state
