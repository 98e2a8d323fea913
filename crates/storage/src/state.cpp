/*
 * Reads and writes accounts, storage words, stakes and validator snapshots through one database
 * handle, each kind in its own column family. Storage words are raw 32-byte values, the other
 * records are text made by their types' serializers. A missing record is a normal result, while
 * text that fails to parse is a codec error. The state root is delegated to the computer behind
 * m_roots; the staking root is built here from the stakes that all_stakes returns.
 */
#include "tessaril/storage/state.hpp"

#include <cstring>
#include <string>

#include "records.hpp"
#include "tessaril/keccak.hpp"

namespace tessaril_storage::state {

using db::StorageError;
using tessaril::ByteView;
using tessaril::Result;

// The address comes first and the slot follows big-endian, so all slots of one address are
// neighbours in key order. The state root's scan and its prefix reads depend on that.
StorageKey storage_key(const AccountAddress& address, const Uint256& slot) noexcept {
    StorageKey key{};
    std::memcpy(key.data(), address.bytes.data(), AccountAddress::SIZE);
    slot.to_be_bytes(key.data() + AccountAddress::SIZE);
    return key;
}

// Storage is not looked at: the state root leaves out an account that passes this test even if it
// has storage rows.
bool is_empty_account(const Account& account) noexcept {
    return account.nonce == 0 && account.balance.is_zero() &&
           account.code_hash == tessaril_types::receipt::empty_code_hash();
}

Result<std::optional<Account>, StorageError> StateDb::get_account(const AccountAddress& address) const {
    const auto value = TESSARIL_TRY(m_db.get(ACCOUNTS_CF, address.bytes));
    if (!value) return std::optional<Account>();
    auto account = Account::deserialize(records::text_of(*value));
    if (!account) return records::codec(account.error());
    return std::optional<Account>(*account);
}

Result<void, StorageError> StateDb::set_account(const AccountAddress& address, const Account& account) const {
    const std::string text = account.serialize();
    return m_db.put(ACCOUNTS_CF, address.bytes, tessaril::as_bytes(text));
}

Result<Uint256, StorageError> StateDb::get_storage(const AccountAddress& address, const Uint256& slot) const {
    const auto value = TESSARIL_TRY(m_db.get(STORAGE_CF, storage_key(address, slot)));
    // A missing row or one of another width reads as zero, not as an error.
    if (!value || value->size() != 32) return Uint256{};
    return Uint256::from_be_bytes32(value->data());
}

Result<void, StorageError> StateDb::set_storage(const AccountAddress& address, const Uint256& slot,
                                                const Uint256& word) const {
    const StorageKey key = storage_key(address, slot);
    // Zero is kept as the absence of a row, which get_storage reads back as zero.
    if (word.is_zero()) return m_db.delete_(STORAGE_CF, key);
    const std::array<std::uint8_t, 32> bytes = word.to_be_bytes();
    return m_db.put(STORAGE_CF, key, bytes);
}

Result<std::optional<StakeInfo>, StorageError> StateDb::get_stake(const AccountAddress& staker) const {
    const auto value = TESSARIL_TRY(m_db.get(STAKING_CF, staker.bytes));
    if (!value) return std::optional<StakeInfo>();
    auto stake = StakeInfo::deserialize(records::text_of(*value));
    if (!stake) return records::codec(stake.error());
    return std::optional<StakeInfo>(std::move(*stake));
}

Result<void, StorageError> StateDb::set_stake(const AccountAddress& staker, const StakeInfo& stake) const {
    // An empty stake leaves no row, so it adds no leaf to the staking root.
    if (stake.is_empty()) return m_db.delete_(STAKING_CF, staker.bytes);
    const std::string text = stake.serialize();
    return m_db.put(STAKING_CF, staker.bytes, tessaril::as_bytes(text));
}

Result<std::vector<std::pair<AccountAddress, StakeInfo>>, StorageError> StateDb::all_stakes() const {
    const std::vector<db::Entry> entries = TESSARIL_TRY(m_db.iter_cf(STAKING_CF));
    std::vector<std::pair<AccountAddress, StakeInfo>> stakes;
    stakes.reserve(entries.size());
    for (const db::Entry& entry : entries) {
        // Skipped before decoding, so a bad value under such a key raises no error.
        if (entry.key.size() != AccountAddress::SIZE) continue;
        auto stake = StakeInfo::deserialize(records::text_of(entry.value));
        if (!stake) return records::codec(stake.error());
        AccountAddress address;
        std::memcpy(address.bytes.data(), entry.key.data(), AccountAddress::SIZE);
        stakes.emplace_back(address, std::move(*stake));
    }
    return stakes;
}

Result<std::optional<std::vector<ValidatorSnapshotEntry>>, StorageError> StateDb::get_validator_snapshot(
    std::uint64_t height) const {
    const auto value = TESSARIL_TRY(m_db.get(VSETS_CF, records::be64(height)));
    if (!value) return std::optional<std::vector<ValidatorSnapshotEntry>>();
    auto entries = tessaril_types::staking::deserialize_snapshot(records::text_of(*value));
    if (!entries) return records::codec(entries.error());
    return std::optional<std::vector<ValidatorSnapshotEntry>>(std::move(*entries));
}

Result<void, StorageError> StateDb::set_validator_snapshot(std::uint64_t height,
                                                           const std::vector<ValidatorSnapshotEntry>& entries) const {
    const std::string text = tessaril_types::staking::serialize_snapshot(entries);
    return m_db.put(VSETS_CF, records::be64(height), tessaril::as_bytes(text));
}

Result<Bytes32, StorageError> StateDb::compute_state_root(StateRootStats* stats) const {
    // Reset first because the computer adds to several of these counters, and reused stats would
    // carry over.
    if (stats) *stats = StateRootStats{};
    return m_roots->state_root(m_db, stats);
}

Result<Bytes32, StorageError> StateDb::compute_staking_root() const {
    const auto stakes = TESSARIL_TRY(all_stakes());
    TrieInput input;
    for (const auto& [staker, stake] : stakes) {
        const std::string text = stake.serialize();
        // The leaf holds the stake serialized again, not the stored bytes. The add call copies it,
        // so the text may die with this pass; build_trie_root sorts the leaves by hashed key.
        input.add(Bytes32{tessaril::keccak::keccak256(staker.bytes)}, tessaril::as_bytes(text));
    }
    return build_trie_root(input);
}

}  // namespace tessaril_storage::state
