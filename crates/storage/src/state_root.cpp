// The full-rebuild state root: storage roots come from the database's
// RootCache wherever it can answer, the account trie is rebuilt from every
// account on each call.
//
// Phase 1 (once per open database): scan all of `storage` in RocksDB, build
// each address's storage root and prime the cache, provided no storage write
// reached RocksDB meanwhile (the generation held). Phase 2 (staged handle):
// copy the staged `storage` entries. Phase 3: for each non-empty account take
// its storage root (staged addresses recomputed and never cached, cache hits
// as they are, misses recomputed and cached under the generation rule) and
// add its leaf to the account trie.

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "overlay.hpp"
#include "records.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/rlp.hpp"
#include "tessaril/storage/state.hpp"

namespace tessaril_storage::state {

using db::AddressKey;
using db::StorageError;
using tessaril::Bytes;
using tessaril::ByteView;
using tessaril::Result;

namespace {

using Clock = std::chrono::steady_clock;

// Laps of one computation, each added to a member of the stats; the clock is
// read only when stats are kept.
class Timer {
public:
    explicit Timer(StateRootStats* stats) : m_stats(stats) {
        if (m_stats) m_start = Clock::now();
    }
    void lap(std::chrono::nanoseconds StateRootStats::*into) {
        if (!m_stats) return;
        const auto now = Clock::now();
        m_stats->*into += now - m_start;
        m_start = now;
    }

private:
    StateRootStats* m_stats;
    Clock::time_point m_start{};
};

AddressKey address_of(ByteView key) noexcept {
    AddressKey address;
    std::memcpy(address.data(), key.data(), address.size());
    return address;
}

Bytes32 to_bytes32(const db::StorageRoot& root) noexcept { return Bytes32{root}; }

ByteView view(const rocksdb::Slice& s) noexcept { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Phase 1: the storage roots of every address in RocksDB, cached when the
// generation held still.
Result<void, StorageError> prime(const db::Database& database, StateRootStats* stats) {
    const std::optional<std::uint64_t> g0 = database.roots().begin_priming();
    if (!g0) return {};
    Timer timer(stats);
    rocksdb::ColumnFamilyHandle* handle = TESSARIL_TRY(database.handle(STORAGE_CF));
    std::vector<std::pair<AddressKey, db::StorageRoot>> roots;
    TrieInput input;
    std::optional<AddressKey> current;
    std::uint64_t rows = 0;
    {
        const std::unique_ptr<rocksdb::Iterator> it(database.db().NewIterator(rocksdb::ReadOptions(), handle));
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            const ByteView key = view(it->key());
            ++rows;
            if (key.size() != STORAGE_KEY_LEN) continue;
            const AddressKey address = address_of(key);
            if (current && *current != address) roots.emplace_back(*current, build_trie_root(input).bytes);
            current = address;
            add_slot_leaf(input, key, view(it->value()));
        }
        if (!it->status().ok()) return StorageError::rocksdb(it->status().ToString());
    }
    if (current) roots.emplace_back(*current, build_trie_root(input).bytes);
    const bool primed = database.roots().prime(roots, *g0);
    timer.lap(&StateRootStats::prime_time);
    if (stats) {
        ++stats->full_storage_scans;
        stats->storage_rows_scanned += rows;
        stats->primed_now = primed;
    }
    return {};
}

// Phase 2: the staged `storage` entries per address (keys of at least 20 bytes).
struct StagedStorage {
    db::StagingOverlay::FamilyMap entries;
    std::map<AddressKey, std::vector<const db::StagingOverlay::FamilyMap::value_type*>> by_address;
};

StagedStorage staged_storage(const db::Database& database) {
    StagedStorage staged;
    const db::StagingOverlay* overlay = database.overlay();
    if (overlay == nullptr) return staged;
    staged.entries = overlay->copy_family(db::STORAGE_CF);
    for (const auto& entry : staged.entries)
        if (entry.first.size() >= db::ADDRESS_LEN) staged.by_address[address_of(entry.first)].push_back(&entry);
    return staged;
}

class RebuildingStateRoot final : public StateRootComputer {
public:
    Result<Bytes32, StorageError> state_root(const db::Database& database, StateRootStats* stats) const override {
        TESSARIL_TRY(prime(database, stats));
        const StagedStorage staged = staged_storage(database);

        Timer timer(stats);
        const std::vector<db::Entry> accounts = TESSARIL_TRY(database.iter_cf(ACCOUNTS_CF));
        timer.lap(&StateRootStats::accounts_scan_time);
        if (stats) stats->accounts_read = accounts.size();

        TrieInput account_trie;
        TrieInput storage_trie;
        Bytes leaf;
        for (const db::Entry& entry : accounts) {
            if (entry.key.size() != AccountAddress::SIZE) continue;
            timer.lap(&StateRootStats::account_trie_time);
            const auto account = Account::deserialize(records::text_of(entry.value));
            if (!account) return records::codec(account.error());
            timer.lap(&StateRootStats::decode_time);
            if (is_empty_account(*account)) continue;

            const AddressKey address = address_of(entry.key);
            const Bytes32 storage_root = TESSARIL_TRY(storage_root_of(database, address, staged, storage_trie, stats));
            timer.lap(&StateRootStats::storage_roots_time);

            leaf = encode_account_leaf(*account, storage_root);
            account_trie.add(Bytes32{tessaril::keccak::keccak256(entry.key)}, leaf);
            if (stats) ++stats->accounts_in_trie;
        }
        const Bytes32 root = build_trie_root(account_trie);
        timer.lap(&StateRootStats::account_trie_time);
        return root;
    }

private:
    static Result<Bytes32, StorageError> storage_root_of(const db::Database& database, const AddressKey& address,
                                                         const StagedStorage& staged, TrieInput& input,
                                                         StateRootStats* stats) {
        const ByteView prefix(address);
        if (const auto s = staged.by_address.find(address); s != staged.by_address.end()) {
            // Committed rows under staged keys are replaced (or deleted) by the stage.
            const std::vector<db::Entry> rows = TESSARIL_TRY(database.iter_prefix(db::STORAGE_CF, prefix));
            for (const db::Entry& row : rows)
                if (!staged.entries.contains(row.key)) add_slot_leaf(input, row.key, row.value);
            for (const auto* entry : s->second)
                if (entry->second) add_slot_leaf(input, entry->first, *entry->second);
            if (stats) {
                ++stats->prefix_scans;
                ++stats->staged_addresses;
            }
            return build_trie_root(input);  // includes staged writes: never cached
        }
        const db::RootCache::Lookup cached = database.roots().lookup(address);
        if (cached.root) {
            if (stats) ++stats->cache_hits;
            return to_bytes32(*cached.root);
        }
        const std::vector<db::Entry> rows = TESSARIL_TRY(database.iter_prefix(db::STORAGE_CF, prefix));
        for (const db::Entry& row : rows) add_slot_leaf(input, row.key, row.value);
        const Bytes32 root = build_trie_root(input);
        (void)database.roots().insert(address, root.bytes, cached.generation);  // refused when a write intervened
        if (stats) ++stats->prefix_scans;
        return root;
    }
};

}  // namespace

void TrieInput::add(const Bytes32& key, ByteView value) {
    m_items.push_back(Item{key, m_values.size(), value.size()});
    m_values.insert(m_values.end(), value.begin(), value.end());
}

void TrieInput::clear() noexcept {
    m_items.clear();
    m_values.clear();
    m_entries.clear();
}

Bytes32 build_trie_root(TrieInput& input) {
    if (input.m_items.empty()) return tessaril_types::receipt::EMPTY_TRIE_ROOT;
    auto& items = input.m_items;
    // Stable, so that among equal keys the one added last is last and wins.
    std::stable_sort(items.begin(), items.end(),
                     [](const TrieInput::Item& a, const TrieInput::Item& b) { return a.key < b.key; });
    input.m_entries.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i + 1 < items.size() && items[i + 1].key == items[i].key) continue;
        input.m_entries.push_back(tessaril::trie::Entry{
            items[i].key.bytes, ByteView(input.m_values).subspan(items[i].offset, items[i].length)});
    }
    const Bytes32 root{tessaril::trie::root(input.m_entries)};
    input.clear();
    return root;
}

void add_slot_leaf(TrieInput& input, ByteView key, ByteView value) {
    if (key.size() != STORAGE_KEY_LEN || value.size() != 32) return;
    if (std::all_of(value.begin(), value.end(), [](std::uint8_t byte) { return byte == 0; })) return;
    // The word as a minimal RLP integer: at most 0xa0 and 32 bytes.
    std::array<std::uint8_t, 33> encoded{};
    std::size_t skip = 0;
    while (value[skip] == 0) ++skip;
    const ByteView word = value.subspan(skip);
    std::size_t length = 0;
    if (word.size() == 1 && word[0] < 0x80) {
        encoded[length++] = word[0];
    } else {
        encoded[length++] = static_cast<std::uint8_t>(0x80 + word.size());
        std::memcpy(encoded.data() + length, word.data(), word.size());
        length += word.size();
    }
    input.add(Bytes32{tessaril::keccak::keccak256(key.subspan(AccountAddress::SIZE))},
              ByteView(encoded.data(), length));
}

Bytes encode_account_leaf(const Account& account, const Bytes32& storage_root) {
    Bytes out;
    out.reserve(110);
    const std::size_t mark = tessaril::rlp::begin_list(out);
    tessaril::rlp::append_uint(out, account.nonce);
    const std::array<std::uint8_t, 32> balance = account.balance.to_be_bytes();
    tessaril::rlp::append_uint_be(out, balance);
    tessaril::rlp::append_bytes(out, storage_root.bytes);
    tessaril::rlp::append_bytes(out, account.code_hash.bytes);
    tessaril::rlp::end_list(out, mark);
    return out;
}

std::shared_ptr<const StateRootComputer> rebuilding_state_root() {
    // Stateless and immutable: one shared instance serves every StateDb.
    static const std::shared_ptr<const StateRootComputer> instance = std::make_shared<RebuildingStateRoot>();
    return instance;
}

}  // namespace tessaril_storage::state
