#pragma once
// The pending writes of a staged handle: per column family an ordered map from
// key to a staged value (a put) or none (a delete). Staging a key again replaces
// its entry; a family's map exists only once something was staged into it.

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/storage/database.hpp"

namespace tessaril_storage::db {

/// RocksDB's default order: unsigned bytewise, a prefix before its extensions.
struct BytewiseLess {
    using is_transparent = void;
    bool operator()(tessaril::ByteView a, tessaril::ByteView b) const noexcept {
        const std::size_t n = std::min(a.size(), b.size());
        if (n != 0) {
            const int c = std::memcmp(a.data(), b.data(), n);
            if (c != 0) return c < 0;
        }
        return a.size() < b.size();
    }
};

class StagingOverlay {
public:
    using FamilyMap = std::map<tessaril::Bytes, std::optional<tessaril::Bytes>, BytewiseLess>;
    using Content = std::map<std::string, FamilyMap, std::less<>>;

    /// Outer none: nothing staged for the key; inner none: a staged delete.
    [[nodiscard]] std::optional<std::optional<tessaril::Bytes>> lookup(std::string_view cf,
                                                                       tessaril::ByteView key) const {
        std::lock_guard lock(m_mutex);
        const auto family = m_content.find(cf);
        if (family == m_content.end()) return std::nullopt;
        const auto entry = family->second.find(key);
        if (entry == family->second.end()) return std::nullopt;
        return entry->second;
    }

    void record(std::string_view cf, tessaril::ByteView key, std::optional<tessaril::ByteView> value) {
        std::optional<tessaril::Bytes> stored;
        if (value) stored.emplace(value->begin(), value->end());
        tessaril::Bytes owned_key(key.begin(), key.end());
        std::lock_guard lock(m_mutex);
        auto family = m_content.find(cf);
        if (family == m_content.end()) family = m_content.emplace(std::string(cf), FamilyMap{}).first;
        family->second.insert_or_assign(std::move(owned_key), std::move(stored));
    }

    /// Everything staged, leaving the overlay empty.
    [[nodiscard]] Content take() {
        Content taken;
        std::lock_guard lock(m_mutex);
        taken.swap(m_content);
        return taken;
    }

    /// A copy of one family's staged entries (empty when nothing is staged there).
    [[nodiscard]] FamilyMap copy_family(std::string_view cf) const {
        std::lock_guard lock(m_mutex);
        const auto family = m_content.find(cf);
        return family == m_content.end() ? FamilyMap{} : family->second;
    }

    /// `committed` (in key order) with this family's staged entries applied.
    [[nodiscard]] std::vector<Entry> merged(std::string_view cf, std::vector<Entry> committed) const {
        std::lock_guard lock(m_mutex);
        const auto family = m_content.find(cf);
        if (family == m_content.end()) return committed;
        const BytewiseLess less;
        std::vector<Entry> out;
        out.reserve(committed.size() + family->second.size());
        auto c = committed.begin();
        for (const auto& [key, value] : family->second) {
            while (c != committed.end() && less(c->key, key)) out.push_back(std::move(*c++));
            if (c != committed.end() && !less(key, c->key)) ++c;  // same key: the staged entry wins
            if (value) out.push_back(Entry{key, *value});
        }
        while (c != committed.end()) out.push_back(std::move(*c++));
        return out;
    }

private:
    mutable std::mutex m_mutex;
    Content m_content;
};

}  // namespace tessaril_storage::db
