#pragma once

#include <atomic>
#include <functional>
// The open RocksDB database with its column family handles, shared by every
// handle made from one `Database::open`.

#include <rocksdb/db.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaril_storage::db {

class OpenDb {
public:
    OpenDb(std::unique_ptr<rocksdb::DB> db, std::vector<std::pair<std::string, rocksdb::ColumnFamilyHandle*>> families,
           bool sync_commits, std::function<void(const StorageError&)> on_write_failure = {}) noexcept
        : m_db(std::move(db)), m_families(std::move(families)), m_sync_commits(sync_commits),
          m_on_write_failure(std::move(on_write_failure)) {}
    OpenDb(const OpenDb&) = delete;
    OpenDb& operator=(const OpenDb&) = delete;

    // The family handles must go before the database they belong to.
    ~OpenDb() {
        for (auto& [name, handle] : m_families) (void)m_db->DestroyColumnFamilyHandle(handle);  // only fails for a null handle
        (void)m_db->Close();  // best effort: every acknowledged write is already in the WAL
    }

    [[nodiscard]] rocksdb::DB& db() const noexcept { return *m_db; }
    [[nodiscard]] bool sync_commits() const noexcept { return m_sync_commits; }

    // Twelve names: a linear scan beats hashing and allocates nothing.
    [[nodiscard]] rocksdb::ColumnFamilyHandle* find(std::string_view name) const noexcept {
        for (const auto& [n, handle] : m_families)
            if (n == name) return handle;
        return nullptr;
    }

    /// Hands the first failed write to the owner's callback; later ones
    /// only come back to their callers.
    void write_failed(const StorageError& error) const {
        if (m_write_failed.exchange(true)) return;
        if (m_on_write_failure) m_on_write_failure(error);
    }

private:
    std::unique_ptr<rocksdb::DB> m_db;
    std::vector<std::pair<std::string, rocksdb::ColumnFamilyHandle*>> m_families;
    bool m_sync_commits;
    std::function<void(const StorageError&)> m_on_write_failure;
    mutable std::atomic<bool> m_write_failed{false};
};

}  // namespace tessaril_storage::db
