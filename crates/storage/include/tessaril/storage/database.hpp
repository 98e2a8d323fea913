#pragma once
// The node's one RocksDB database: column families, single reads and writes,
// write batches, scans, and the two pieces of shared state the storage layer
// runs on (the staging overlay of a staged handle and the storage-root cache).
//
//   auto db = TESSARIL_TRY(Database::open(data_dir / "db"));   // a direct handle
//   Database stage = db.staged_handle();   // writes wait in memory...
//   TESSARIL_TRY(stage.put("meta", key, value));
//   TESSARIL_TRY(stage.commit_staged());    // ...and land as one atomic batch

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"
#include "tessaril/storage/error.hpp"
#include "tessaril/storage/root_cache.hpp"

namespace rocksdb {
class DB;
class Env;
class Status;
class ColumnFamilyHandle;
}  // namespace rocksdb

namespace tessaril_storage::db {

/// The node's own column families, in the order they are declared at open.
/// RocksDB's "default" family is opened after them and holds nothing.
inline constexpr std::array<std::string_view, 11> COLUMN_FAMILIES = {
    "blocks", "canonical", "accounts", "storage", "code", "receipts",
    "tx_index", "meta", "staking", "vsets", "bft",
};
inline constexpr std::string_view DEFAULT_COLUMN_FAMILY = "default";
/// Writes to this family invalidate the storage-root cache.
inline constexpr std::string_view STORAGE_CF = "storage";

/// One stored pair, as scans return it.
struct Entry {
    tessaril::Bytes key;
    tessaril::Bytes value;
    friend bool operator==(const Entry&, const Entry&) = default;
};

class OpenDb;          // the open RocksDB database and its family handles (private)
class StagingOverlay;  // pending writes of a staged handle (private)
class WriteBatch;

/// A handle to the open database. Copying is cheap and shares the RocksDB
/// database, the `RootCache` and, on a staged handle, the staging overlay; the
/// database closes when the last copy is gone.
///
/// A direct handle (from `open`) writes straight to RocksDB. A staged handle
/// (from `staged_handle`) records every write in its overlay, reads its own
/// staged writes back (`get`, `iter_cf`), and moves them all into RocksDB as one
/// atomic batch with `commit_staged`; dropping it uncommitted discards them.
///
/// Thread safety: every member may be called from any thread on any number of
/// handles at once. The overlay and the cache each have a short-held mutex of
/// their own, never held across a RocksDB call and never held together.
class Database {
public:
    struct Options {
        /// Default true: `commit_staged` waits until its batch is synced to disk,
        /// so a committed block survives a power cut and never falls behind the
        /// consensus write-ahead log that is cut right after it. Single writes
        /// and `write_batch` never sync (they survive a process crash only).
        bool sync_commits = true;
        /// Default none. Called once, from the thread of the write, with the
        /// first write or sync that fails (a full disk, an I/O error): such a
        /// failure leaves RocksDB refusing further writes, so the caller stops
        /// what writes instead of retrying into it. Must not block.
        std::function<void(const StorageError&)> on_write_failure{};
        /// Default null: RocksDB's own environment. Tests put in one whose
        /// files fail, to see a full disk without filling one.
        rocksdb::Env* env = nullptr;
    };

    /// Opens (creating the directory with its parents, the database and any
    /// missing column family) the database in `dir` with the node's fixed
    /// options. Fails with `RocksDb` when LZ4 is not available, when the
    /// directory cannot be made, or when RocksDB refuses (another process holding
    /// its lock among others).
    [[nodiscard]] static tessaril::Result<Database, StorageError> open(const std::filesystem::path& dir,
                                                                       Options options);
    [[nodiscard]] static tessaril::Result<Database, StorageError> open(const std::filesystem::path& dir) {
        return open(dir, Options{});
    }

    /// A new handle sharing this database and its cache, over a fresh empty overlay.
    [[nodiscard]] Database staged_handle() const;
    [[nodiscard]] bool is_staged() const noexcept { return m_staged != nullptr; }

    /// RocksDB's handle of a column family (exact, case-sensitive name, "default"
    /// included), for raw iteration. Valid while any copy of this handle lives.
    [[nodiscard]] tessaril::Result<rocksdb::ColumnFamilyHandle*, StorageError> handle(std::string_view cf) const;
    /// The raw RocksDB database. Valid while any copy of this handle lives.
    [[nodiscard]] rocksdb::DB& db() const noexcept;

    /// The value under `key`, none when absent. A staged handle answers from its
    /// overlay first (a staged delete reads as none) and reads RocksDB otherwise.
    [[nodiscard]] tessaril::Result<std::optional<tessaril::Bytes>, StorageError> get(std::string_view cf,
                                                                                     tessaril::ByteView key) const;
    /// Staged on a staged handle, else one RocksDB write (WAL, no sync).
    [[nodiscard]] tessaril::Result<void, StorageError> put(std::string_view cf, tessaril::ByteView key,
                                                           tessaril::ByteView value) const;
    /// `delete` of the storage layer (a C++ keyword, hence the underscore).
    [[nodiscard]] tessaril::Result<void, StorageError> delete_(std::string_view cf, tessaril::ByteView key) const;
    /// Records a put (`value`) or delete (none) in the overlay: true when
    /// recorded, false at once on a direct handle (nothing looked up or written).
    /// The family is checked first, so a failure records nothing.
    [[nodiscard]] tessaril::Result<bool, StorageError> stage(std::string_view cf, tessaril::ByteView key,
                                                             std::optional<tessaril::ByteView> value) const;

    /// Applies a batch. Direct: one atomic RocksDB write (an empty batch is a
    /// valid write); later operations on a key win. Staged: each operation is
    /// staged in order; on a failure the ones before it stay staged.
    [[nodiscard]] tessaril::Result<void, StorageError> write_batch(WriteBatch batch) const;

    /// Takes the whole overlay out (leaving it empty, even on failure) and writes
    /// it as one atomic batch, synced unless `Options::sync_commits` is off. An
    /// empty overlay commits an empty batch. On a direct handle fails with
    /// `Codec` "commit_staged on a direct handle". The handle stays staged.
    [[nodiscard]] tessaril::Result<void, StorageError> commit_staged() const;

    /// Every pair of the family in key order, loaded into memory; on a staged
    /// handle merged with the overlay (staged values win, staged deletes hide).
    /// For whole-state passes, not lookups.
    [[nodiscard]] tessaril::Result<std::vector<Entry>, StorageError> iter_cf(std::string_view cf) const;
    /// The pairs whose key begins with `prefix` (empty: all), in key order, read
    /// from RocksDB only: staged writes are not seen.
    [[nodiscard]] tessaril::Result<std::vector<Entry>, StorageError> iter_prefix(std::string_view cf,
                                                                                 tessaril::ByteView prefix) const;

    /// Visitor of `for_each_from`: a failure text stops the walk.
    using Visitor = std::function<tessaril::Result<void, std::string>(tessaril::ByteView key, tessaril::ByteView value)>;
    /// Hands each pair from the first key not below `start` to the end of the
    /// family, in key order, from RocksDB only. A visitor failure stops the walk
    /// and comes back as `Codec` with its text; the pairs before it were handed out.
    [[nodiscard]] tessaril::Result<void, StorageError> for_each_from(std::string_view cf, tessaril::ByteView start,
                                                                     const Visitor& visitor) const;

    /// Drops the cached roots of written `storage` keys and raises the cache
    /// generation once when at least one key is given (see `RootCache`).
    void forget_roots(std::span<const tessaril::ByteView> storage_keys) const;
    /// The storage-root cache shared by every handle of this open database.
    [[nodiscard]] RootCache& roots() const noexcept { return *m_roots; }
    /// The overlay of a staged handle, nullptr on a direct one; for the storage
    /// layer's own root computation.
    [[nodiscard]] StagingOverlay* overlay() const noexcept { return m_staged.get(); }

    /// A RocksDB checkpoint of the whole database in `dir` (which must not exist
    /// yet), memtables always flushed first. Staged writes are not included.
    [[nodiscard]] tessaril::Result<void, StorageError> create_checkpoint(const std::filesystem::path& dir) const;

private:
    friend class WriteBatch;
    Database(std::shared_ptr<OpenDb> db, std::shared_ptr<RootCache> roots, std::shared_ptr<StagingOverlay> staged);

    void forget_root(tessaril::ByteView storage_key) const;
    /// The error of a failed write, handed to the owner's callback first.
    [[nodiscard]] StorageError write_error(const rocksdb::Status& status) const;

    std::shared_ptr<OpenDb> m_db;
    std::shared_ptr<RootCache> m_roots;
    std::shared_ptr<StagingOverlay> m_staged;  // null on a direct handle
};

/// Operations to apply together, bound at creation to the database of a handle,
/// which checks family names as they are appended. Not thread-safe; built by one
/// thread and consumed by `Database::write_batch`.
class WriteBatch {
public:
    struct Op {
        std::string cf;
        tessaril::Bytes key;
        std::optional<tessaril::Bytes> value;  ///< none: a delete
        friend bool operator==(const Op&, const Op&) = default;
    };

    explicit WriteBatch(const Database& db);

    /// Appends a put (copying the bytes); `MissingColumnFamily` leaves the batch unchanged.
    [[nodiscard]] tessaril::Result<void, StorageError> put(std::string_view cf, tessaril::ByteView key,
                                                           tessaril::ByteView value);
    /// Appends a delete; `MissingColumnFamily` leaves the batch unchanged.
    [[nodiscard]] tessaril::Result<void, StorageError> delete_(std::string_view cf, tessaril::ByteView key);

    [[nodiscard]] const std::vector<Op>& ops() const noexcept { return m_ops; }
    [[nodiscard]] bool empty() const noexcept { return m_ops.empty(); }

private:
    std::shared_ptr<const OpenDb> m_db;
    std::vector<Op> m_ops;
};

}  // namespace tessaril_storage::db
