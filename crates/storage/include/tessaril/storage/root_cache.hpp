#pragma once
// Storage roots of committed `storage` rows per account address, shared by every
// handle of one opened database and never persisted.
//
// Rule that keeps it correct without holding a lock across RocksDB reads: every
// write that reaches the `storage` column family calls `forget` before and after
// the RocksDB write, and each call raises `generation`. A reader notes
// `generation` (from `lookup` or `begin_priming`), reads and hashes the rows
// without the lock, and its `insert`/`prime` lands only when `generation` has not
// moved since. A root computed from rows that were being overwritten is thus
// never cached. Roots that include staged (uncommitted) writes must never be
// inserted: the cache describes RocksDB only.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tessaril/bytes.hpp"

namespace tessaril_storage::db {

inline constexpr std::size_t ADDRESS_LEN = 20;

using AddressKey = std::array<std::uint8_t, ADDRESS_LEN>;
using StorageRoot = std::array<std::uint8_t, 32>;

/// Thread safety: every member takes the cache's one plain mutex for its own
/// duration only; it is never held across I/O or hashing, and the storage layer
/// never holds it together with a staging overlay's mutex.
class RootCache {
public:
    struct Lookup {
        std::optional<StorageRoot> root;  ///< the cached root, none on a miss
        std::uint64_t generation = 0;     ///< the generation at the lookup, for a later `insert`
    };

    RootCache() = default;
    RootCache(const RootCache&) = delete;
    RootCache& operator=(const RootCache&) = delete;

    /// The cached root of `address` and the generation seen at the same moment.
    [[nodiscard]] Lookup lookup(const AddressKey& address) const;

    /// Inserts (replacing) when `generation` still equals `seen_generation`;
    /// returns whether it did.
    bool insert(const AddressKey& address, const StorageRoot& root, std::uint64_t seen_generation);

    /// The current generation when the cache has not been primed by a full scan
    /// yet, none once it has.
    [[nodiscard]] std::optional<std::uint64_t> begin_priming() const;

    /// Inserts all `roots` (replacing) and sets `primed`, both only when
    /// `generation` still equals `seen_generation`; returns whether it did.
    /// Otherwise nothing changes and `primed` stays false, so the next
    /// computation primes again.
    bool prime(std::span<const std::pair<AddressKey, StorageRoot>> roots, std::uint64_t seen_generation);

    /// Invalidation for written `storage` keys: a key of at least 20 bytes drops
    /// the root of its first 20 bytes, a shorter key drops every root. Raises
    /// `generation` by one when at least one key was given. `primed` is kept.
    void forget(std::span<const tessaril::ByteView> storage_keys);

    [[nodiscard]] std::uint64_t generation() const;
    [[nodiscard]] bool primed() const;
    [[nodiscard]] std::size_t size() const;

private:
    struct AddressHash {
        std::size_t operator()(const AddressKey& a) const noexcept {
            // All 20 bytes: vanity addresses share long runs of leading zeros.
            return std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
        }
    };

    mutable std::mutex m_mutex;
    std::unordered_map<AddressKey, StorageRoot, AddressHash> m_roots;
    std::uint64_t m_generation = 0;
    bool m_primed = false;
};

}  // namespace tessaril_storage::db
