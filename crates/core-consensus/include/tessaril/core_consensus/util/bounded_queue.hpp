#pragma once
// BoundedQueue: values queued under ordered indexes (heights), bounded by
// the number of indexes, the number of values per index and, optionally, a
// byte budget over all values. A full queue keeps its lowest indexes: a
// value for a lower index evicts the highest one, a value for an index at
// or above the highest is refused. An index exists only while it holds a
// value.
//
// The byte budget exists because the counts alone let a few peers pin far
// more memory than a node has: one buffered proposal may carry a whole
// value, so 100 heights x 500 proposals of 4 MiB each would be 200 GB. With
// a budget, a value that does not fit evicts the highest indexes above its
// own (as the count cap does) and is refused when even that cannot make
// room. Counting is the caller's: `size_of` gives each value's bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessaril/log.hpp"

namespace qor_rarodadezuva_core_consensus::util::bounded_queue {

inline constexpr const char* TARGET = "qor_rarodadezuva_core_consensus::util::bounded_queue";

/// A cap on the bytes held, with how to measure one value.
template <class V>
struct ByteBudget {
    std::size_t bytes = 0;
    std::function<std::size_t(const V&)> size_of;
};

template <class I, class V>
class BoundedQueue {
public:
    BoundedQueue(std::size_t capacity, std::size_t per_key_capacity, std::optional<ByteBudget<V>> budget = std::nullopt)
        : m_capacity(capacity), m_per_key_capacity(per_key_capacity), m_budget(std::move(budget)) {}

    /// Queues `value` under `index`; false when it was refused.
    bool push(const I& index, V value) {
        namespace log = tessaril::log;
        auto it = m_map.find(index);
        if (it != m_map.end() && it->second.size() >= m_per_key_capacity) {
            TESSARIL_DEBUG(TARGET, "Per-key capacity reached, rejecting value", log::kv("index", index),
                           log::kv("per_key_capacity", m_per_key_capacity));
            return false;
        }
        if (it == m_map.end() && m_map.size() >= m_capacity) {
            if (m_map.empty() || !(index < std::prev(m_map.end())->first)) {
                const std::size_t len = m_map.size();
                TESSARIL_DEBUG(TARGET, "Bounded queue is full, rejecting value", log::kv("index", index),
                               log::kv("capacity", m_capacity), log::kv("len", len));
                return false;
            }
        }
        const std::size_t bytes = m_budget ? m_budget->size_of(value) : 0;
        if (m_budget && !make_room(index, bytes)) return false;
        if (it == m_map.end() && m_map.size() >= m_capacity) {
            auto highest = std::prev(m_map.end());
            const std::size_t len = m_map.size();
            TESSARIL_DEBUG(TARGET, "Bounded queue is full, evicting highest index", log::kv("index", index),
                           log::kv("evicted_index", highest->first), log::kv("capacity", m_capacity),
                           log::kv("len", len));
            evict(highest);
        }
        it = m_map.find(index);
        if (it == m_map.end()) it = m_map.emplace(index, std::vector<Entry>{}).first;
        it->second.push_back(Entry{std::move(value), bytes});
        m_size += 1;
        m_held_bytes += bytes;
        return true;
    }

    /// Drops every index below `min_index` with its values.
    void shift(const I& min_index) {
        std::size_t removed = 0;
        while (!m_map.empty() && m_map.begin()->first < min_index) {
            evict(m_map.begin());
            removed += 1;
        }
        if (removed > 0) {
            namespace log = tessaril::log;
            const std::size_t remaining = m_map.size();
            TESSARIL_TRACE(TARGET, "Shifted bounded queue", log::kv("min_index", min_index), log::kv("removed", removed),
                           log::kv("remaining", remaining));
        }
    }

    /// shift(min_index), then the values of `min_index` itself, removed, in
    /// arrival order.
    std::vector<V> shift_and_take(const I& min_index) {
        shift(min_index);
        std::vector<V> out;
        auto it = m_map.find(min_index);
        if (it == m_map.end()) return out;
        out.reserve(it->second.size());
        for (auto& e : it->second) out.push_back(std::move(e.value));
        m_size -= it->second.size();
        for (const auto& e : it->second) m_held_bytes -= e.bytes;
        m_map.erase(it);
        return out;
    }

    /// The number of indexes.
    [[nodiscard]] std::size_t len() const noexcept { return m_map.size(); }
    /// The number of values over all indexes.
    [[nodiscard]] std::size_t size() const noexcept { return m_size; }
    [[nodiscard]] std::size_t held_bytes() const noexcept { return m_held_bytes; }
    [[nodiscard]] std::size_t capacity() const noexcept { return m_capacity; }
    [[nodiscard]] std::size_t per_key_capacity() const noexcept { return m_per_key_capacity; }
    [[nodiscard]] bool contains(const I& index) const { return m_map.contains(index); }

    /// Every index with its values in arrival order, lowest index first (dumps).
    [[nodiscard]] std::vector<std::pair<I, std::vector<V>>> entries() const {
        std::vector<std::pair<I, std::vector<V>>> out;
        for (const auto& [k, list] : m_map) {
            std::vector<V> vs;
            for (const auto& e : list) vs.push_back(e.value);
            out.emplace_back(k, std::move(vs));
        }
        return out;
    }
    /// Calls `fn` on each value under `index`, in arrival order.
    template <class F>
    void for_each(const I& index, F&& fn) const {
        auto it = m_map.find(index);
        if (it == m_map.end()) return;
        for (const auto& e : it->second) fn(e.value);
    }

private:
    struct Entry {
        V value;
        std::size_t bytes = 0;
    };
    using Map = std::map<I, std::vector<Entry>>;

    void evict(typename Map::iterator it) {
        m_size -= it->second.size();
        for (const auto& e : it->second) m_held_bytes -= e.bytes;
        m_map.erase(it);
    }

    // Frees room for `bytes` under `index` by evicting indexes above it,
    // highest first; refuses (evicting nothing) when even all of them would
    // not make room.
    bool make_room(const I& index, std::size_t bytes) {
        namespace log = tessaril::log;
        const std::size_t budget = m_budget->bytes;
        if (bytes > budget || m_held_bytes + bytes > budget) {
            std::size_t freeable = 0;
            for (auto it = m_map.upper_bound(index); it != m_map.end(); ++it)
                for (const auto& e : it->second) freeable += e.bytes;
            if (bytes > budget || m_held_bytes - freeable + bytes > budget) {
                TESSARIL_DEBUG(TARGET, "Bounded queue byte budget reached, rejecting value", log::kv("index", index),
                               log::kv("bytes", bytes), log::kv("held_bytes", m_held_bytes),
                               log::kv("byte_budget", budget));
                return false;
            }
        }
        while (m_held_bytes + bytes > budget) {
            auto highest = std::prev(m_map.end());
            TESSARIL_DEBUG(TARGET, "Bounded queue byte budget reached, evicting highest index", log::kv("index", index),
                           log::kv("evicted_index", highest->first), log::kv("held_bytes", m_held_bytes),
                           log::kv("byte_budget", budget));
            evict(highest);
        }
        return true;
    }

    std::size_t m_capacity;
    std::size_t m_per_key_capacity;
    std::optional<ByteBudget<V>> m_budget;
    Map m_map;
    std::size_t m_size = 0;
    std::size_t m_held_bytes = 0;
};

}  // namespace qor_rarodadezuva_core_consensus::util::bounded_queue

namespace qor_rarodadezuva_core_consensus::util {
using bounded_queue::BoundedQueue;
using bounded_queue::ByteBudget;
}  // namespace qor_rarodadezuva_core_consensus::util
