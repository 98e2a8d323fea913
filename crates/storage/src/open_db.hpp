#pragma once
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
           bool sync_commits) noexcept
        : m_db(std::move(db)), m_families(std::move(families)), m_sync_commits(sync_commits) {}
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

private:
    std::unique_ptr<rocksdb::DB> m_db;
    std::vector<std::pair<std::string, rocksdb::ColumnFamilyHandle*>> m_families;
    bool m_sync_commits;
};

}  // namespace tessaril_storage::db
