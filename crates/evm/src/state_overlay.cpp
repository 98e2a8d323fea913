/*
 * Keeps a block's account, slot and code changes in maps over a StateStore until they are
 * persisted. Reads try the maps first and go to the store on a miss, without caching what they
 * find. The interpreter reads through the database methods, commit folds its change sets into the
 * maps, and persist writes them to the store. A failed read is also remembered in the overlay,
 * where the executor picks it up after each run. An in-memory store with counters and failure
 * switches is included.
 */
#include "tessaril/evm/state_overlay.hpp"

#include <cstring>

#include "tessaril/keccak.hpp"

namespace tessaril_evm {

namespace evm = tessaril::evm;
using tessaril::Bytes;
using tessaril::ByteView;
using tessaril::Result;

namespace detail {
namespace {
// A multiply-xorshift fold over every byte: keys can be chosen by contracts
// (CREATE2 salts, slot numbers), so no part of a key may be left out.
constexpr std::uint64_t MIX = 0x9e3779b97f4a7c15ULL;
inline std::uint64_t mix(std::uint64_t h, std::uint64_t word) noexcept {
    h ^= word + MIX + (h << 6) + (h >> 2);
    h *= 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 31);
}
// Takes eight bytes at a time and pads the rest with zeros: a 20-byte address gives two full words
// and one with its last four bytes. Words are read in the machine's byte order, so the hashes suit
// in-memory maps only and must not be stored or compared between nodes.
inline std::uint64_t fold(const std::uint8_t* p, std::size_t n, std::uint64_t h) noexcept {
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = mix(h, w);
    }
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    return mix(h, w);
}
}  // namespace

std::size_t AddressHash::operator()(const AccountAddress& a) const noexcept {
    return fold(a.bytes.data(), a.bytes.size(), 0);
}
std::size_t SlotKeyHash::operator()(const MemoryStateStore::SlotKey& k) const noexcept {
    std::uint64_t h = fold(k.address.bytes.data(), k.address.bytes.size(), 0);
    for (std::uint64_t limb : k.slot.w) h = mix(h, limb);
    return h;
}
std::size_t Bytes32Hash::operator()(const Bytes32& v) const noexcept {
    return fold(v.bytes.data(), v.bytes.size(), 0);
}
}  // namespace detail

// ---------------------------------------------------------------------------
// MemoryStateStore

Result<std::optional<Account>, StorageError> MemoryStateStore::get_account(const AccountAddress& address) const {
    // Counted before the failure switch is tested, so failed reads are included.
    ++account_reads;
    if (fail_reads) return StorageError::rocksdb(failure_text);
    const auto it = accounts.find(address);
    if (it == accounts.end()) return std::optional<Account>{};
    return std::optional<Account>(it->second);
}

Result<Uint256, StorageError> MemoryStateStore::get_storage(const AccountAddress& address, const Uint256& slot) const {
    ++storage_reads;
    if (fail_reads || fail_slot_reads) return StorageError::rocksdb(failure_text);
    const auto it = storage.find(SlotKey{address, slot});
    return it == storage.end() ? Uint256{} : it->second;
}

Result<std::optional<Bytes>, StorageError> MemoryStateStore::get_code(const Bytes32& code_hash) const {
    ++code_reads;
    if (fail_reads) return StorageError::rocksdb(failure_text);
    const auto it = code.find(code_hash);
    if (it == code.end()) return std::optional<Bytes>{};
    return std::optional<Bytes>(it->second);
}

Result<void, StorageError> MemoryStateStore::set_account(const AccountAddress& address, const Account& account) {
    if (fail_writes) return StorageError::rocksdb(failure_text);
    accounts[address] = account;
    return {};
}

Result<void, StorageError> MemoryStateStore::delete_account(const AccountAddress& address) {
    if (fail_writes) return StorageError::rocksdb(failure_text);
    accounts.erase(address);
    return {};
}

Result<void, StorageError> MemoryStateStore::set_storage(const AccountAddress& address, const Uint256& slot,
                                                         const Uint256& word) {
    if (fail_writes) return StorageError::rocksdb(failure_text);
    // A zero word is stored as no entry at all, which matches get_storage answering zero for a
    // missing slot.
    if (word.is_zero())
        storage.erase(SlotKey{address, slot});
    else
        storage[SlotKey{address, slot}] = word;
    return {};
}

Result<void, StorageError> MemoryStateStore::put_code(const Bytes32& code_hash, ByteView bytes) {
    if (fail_writes) return StorageError::rocksdb(failure_text);
    code[code_hash] = Bytes(bytes.begin(), bytes.end());
    return {};
}

// ---------------------------------------------------------------------------
// StateOverlay

namespace {
// Storage plays no part: no nonce, no balance and no code is enough for basic_info to report the
// account as absent.
bool is_empty(const Account& a) noexcept {
    return a.nonce == 0 && a.balance.is_zero() && a.code_hash == tessaril_types::receipt::empty_code_hash();
}
}  // namespace

StateOverlay::StateOverlay(std::shared_ptr<StateStore> store) : m_store(std::move(store)) {
    TESSARIL_CHECK(m_store != nullptr);
}

// An entry without a value marks an account destroyed in this overlay. It must answer as empty
// here; going on to the store would bring back the old record.
Result<Account, StorageError> StateOverlay::load_account(const AccountAddress& address) const {
    if (const auto it = m_accounts.find(address); it != m_accounts.end())
        return it->second ? *it->second : Account::empty();
    auto stored = TESSARIL_TRY(m_store->get_account(address));
    return stored ? std::move(*stored) : Account::empty();
}

// Pending code comes first, because a contract created earlier in the block is not in the store
// yet. A hash the store does not know gives empty bytes, not an error.
Result<Bytes, StorageError> StateOverlay::load_code(const Bytes32& code_hash) const {
    if (const auto it = m_code.find(code_hash); it != m_code.end()) return it->second;
    // Empty code is never stored: its hash needs no read.
    if (code_hash == tessaril_types::receipt::empty_code_hash()) return Bytes{};
    auto stored = TESSARIL_TRY(m_store->get_code(code_hash));
    return stored ? std::move(*stored) : Bytes{};
}

Result<Uint256, StorageError> StateOverlay::load_storage(const AccountAddress& address, const Uint256& slot) const {
    if (const auto it = m_slots.find(SlotKey{address, slot}); it != m_slots.end()) return it->second;
    return m_store->get_storage(address, slot);
}

// Loads the code together with the account, so one lookup can cost two store reads and a failed
// code read fails the whole lookup.
Result<std::optional<evm::AccountInfo>, StorageError> StateOverlay::basic_info(const AccountAddress& address) const {
    const Account a = TESSARIL_TRY(load_account(address));
    if (is_empty(a)) return std::optional<evm::AccountInfo>{};
    evm::AccountInfo info;
    info.balance = a.balance;
    info.nonce = a.nonce;
    info.code_hash = a.code_hash.bytes;
    Bytes code = TESSARIL_TRY(load_code(a.code_hash));
    if (!code.empty()) info.code = std::move(code);
    return std::optional<evm::AccountInfo>(std::move(info));
}

// The interpreter gets the message, while the typed error stays here for take_storage_failure.
// Only the first failure is kept, as later ones may merely follow from it.
evm::DatabaseError StateOverlay::fail(StorageError error) {
    evm::DatabaseError out{error.message()};
    if (!m_failure) m_failure = std::move(error);
    return out;
}

Result<std::optional<evm::AccountInfo>, evm::DatabaseError> StateOverlay::basic(const evm::Address& address) {
    auto r = basic_info(AccountAddress{address});
    if (!r) return fail(std::move(r).error());
    return std::move(r).value();
}

Result<Bytes, evm::DatabaseError> StateOverlay::code_by_hash(const evm::Bytes32& code_hash) {
    auto r = load_code(Bytes32{code_hash});
    if (!r) return fail(std::move(r).error());
    return std::move(r).value();
}

Result<Uint256, evm::DatabaseError> StateOverlay::storage(const evm::Address& address, const Uint256& slot) {
    auto r = load_storage(AccountAddress{address}, slot);
    if (!r) return fail(std::move(r).error());
    return *r;
}

Result<evm::Bytes32, evm::DatabaseError> StateOverlay::block_hash(std::uint64_t number) {
    (void)number;  // this chain exposes no block hashes to contracts
    return evm::Bytes32{};
}

std::optional<StorageError> StateOverlay::take_storage_failure() noexcept {
    // Moving from an optional leaves it engaged, so without the reset below the same failure would
    // be reported again.
    std::optional<StorageError> out = std::move(m_failure);
    m_failure.reset();
    return out;
}

// Merges a change set into the maps without writing to the store. Untouched entries are ignored.
// An error can come only from loading an account, and the changes handled before it stay applied.
Result<void, StorageError> StateOverlay::commit(const evm::ChangeSet& changes) {
    for (const evm::AccountChange& change : changes) {
        if (!change.touched) continue;
        const AccountAddress address{change.address};
        if (change.self_destructed) {
            m_accounts[address] = std::nullopt;
            continue;
        }
        Account a = TESSARIL_TRY(load_account(address));
        a.balance = change.info.balance;
        a.nonce = change.info.nonce;
        a.code_hash = Bytes32{change.info.code_hash};
        if (change.info.code && !change.info.code->empty())
            m_code.insert_or_assign(a.code_hash, *change.info.code);
        // A slot whose value ended where it started needs no entry, since a lookup already gives
        // that value. A slot cleared to zero is kept as an explicit zero, which hides the older
        // value in the store.
        for (const evm::SlotChange& s : change.slots)
            if (s.present != s.original) m_slots.insert_or_assign(SlotKey{address, s.slot}, s.present);
        m_accounts.insert_or_assign(address, std::move(a));
    }
    return {};
}

// Writes code first, then slots, then accounts, so an account is not written before the code it
// refers to. The maps are emptied before the first write, so the overlay holds no pending changes
// afterwards, whether or not the store accepted them all.
Result<void, StorageError> StateOverlay::persist() {
    auto code = std::move(m_code);
    auto slots = std::move(m_slots);
    auto accounts = std::move(m_accounts);
    // A moved-from map is valid but may hold anything, so each is cleared explicitly.
    m_code.clear();
    m_slots.clear();
    m_accounts.clear();
    for (const auto& [hash, bytes] : code) {
        (void)hash;  // the key is recomputed from the bytes, as the column's rule has it
        TESSARIL_TRY(m_store->put_code(Bytes32{tessaril::keccak::keccak256(bytes)}, bytes));
    }
    for (const auto& [key, value] : slots) TESSARIL_TRY(m_store->set_storage(key.address, key.slot, value));
    for (const auto& [address, account] : accounts) {
        // A missing value is the mark that commit left for a destroyed account, and it becomes a
        // delete in the store.
        if (account)
            TESSARIL_TRY(m_store->set_account(address, *account));
        else
            TESSARIL_TRY(m_store->delete_account(address));
    }
    return {};
}

}  // namespace tessaril_evm
