/*
 * Keeps storage roots in memory per address, behind one mutex, with a generation counter that ties
 * an insert to the state its root was read from. A caller takes the generation from lookup or
 * begin_priming, computes roots without holding the lock, then hands the number back. Forget
 * raises the counter, so roots computed across a write are refused.
 */
#include "tessaril/storage/root_cache.hpp"

#include <algorithm>

namespace tessaril_storage::db {

RootCache::Lookup RootCache::lookup(const AddressKey& address) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_roots.find(address);
    return {it == m_roots.end() ? std::nullopt : std::optional(it->second), m_generation};
}

bool RootCache::insert(const AddressKey& address, const StorageRoot& root, std::uint64_t seen_generation) {
    std::lock_guard lock(m_mutex);
    // With generation 4 seen and 5 now, the root may describe replaced rows.
    if (m_generation != seen_generation) return false;
    m_roots.insert_or_assign(address, root);
    return true;
}

std::optional<std::uint64_t> RootCache::begin_priming() const {
    std::lock_guard lock(m_mutex);
    if (m_primed) return std::nullopt;
    return m_generation;
}

bool RootCache::prime(std::span<const std::pair<AddressKey, StorageRoot>> roots, std::uint64_t seen_generation) {
    std::lock_guard lock(m_mutex);
    if (m_generation != seen_generation) return false;
    for (const auto& [address, root] : roots) m_roots.insert_or_assign(address, root);
    m_primed = true;
    return true;
}

void RootCache::forget(std::span<const tessaril::ByteView> storage_keys) {
    if (storage_keys.empty()) return;
    std::lock_guard lock(m_mutex);
    for (const tessaril::ByteView key : storage_keys) {
        if (key.size() < ADDRESS_LEN) {
            // A key too short to hold an address cannot name its entry, so all go.
            m_roots.clear();
            continue;
        }
        AddressKey address;
        std::copy_n(key.begin(), ADDRESS_LEN, address.begin());
        m_roots.erase(address);
    }
    // Raised even if nothing was erased: a root may be in computation right now.
    ++m_generation;
}

std::uint64_t RootCache::generation() const {
    std::lock_guard lock(m_mutex);
    return m_generation;
}

bool RootCache::primed() const {
    std::lock_guard lock(m_mutex);
    return m_primed;
}

std::size_t RootCache::size() const {
    std::lock_guard lock(m_mutex);
    return m_roots.size();
}

}  // namespace tessaril_storage::db
