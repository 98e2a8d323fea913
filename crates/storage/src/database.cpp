/*
 * Wraps one open RocksDB database in handles that either write straight through or stage their
 * writes in memory. Handles made from the same open share the database and the root cache; a
 * staged handle adds its own overlay, which get consults first and commit_staged later turns into
 * one atomic batch. Writes that reach the storage column family also drop the affected cached
 * roots, once before and once after the write. Failed writes are reported to the owner through the
 * shared OpenDb as well as returned to the caller.
 */
#include "tessaril/storage/database.hpp"

#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/utilities/checkpoint.h>
#include <rocksdb/write_batch.h>

#include <system_error>
#include <thread>

#include "open_db.hpp"
#include "options.hpp"
#include "tessaril/log.hpp"
#include "overlay.hpp"

namespace tessaril_storage::db {

using tessaril::ByteView;
using tessaril::Bytes;
using tessaril::Result;

namespace {

// An empty span may carry a null pointer, which RocksDB would hand to memcmp.
rocksdb::Slice slice(ByteView bytes) noexcept {
    if (bytes.empty()) return {};
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Borrows the slice's memory, so the result is valid only as long as the slice's source, for
// instance until an iterator moves.
ByteView view(const rocksdb::Slice& s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Bytes copy(const rocksdb::Slice& s) {
    const ByteView v = view(s);
    return Bytes(v.begin(), v.end());
}

constexpr std::string_view LOG_TARGET = "tessaril_storage::db";

StorageError rocks_error(const rocksdb::Status& status) {
    // Damage found while running is the operator's to hear of at once, not
    // only the caller's: a read or write that meets it fails here.
    if (status.IsCorruption()) TESSARIL_ERROR(LOG_TARGET, "storage corruption: {}", status.ToString());
    return StorageError::rocksdb(status.ToString());
}

// An empty prefix matches every key, which makes iter_prefix walk the whole family.
bool starts_with(const rocksdb::Slice& key, ByteView prefix) noexcept {
    return key.starts_with(slice(prefix));
}

// RocksDB takes paths as C strings: an interior NUL would silently cut the path
// and open (or create) another directory than the one named.
Result<std::string, StorageError> c_path(const std::filesystem::path& dir) {
    std::string path = dir.string();
    if (const auto nul = path.find('\0'); nul != std::string::npos)
        return StorageError::rocksdb("path contains a NUL byte at position " + std::to_string(nul));
    return path;
}

}  // namespace

Database::Database(std::shared_ptr<OpenDb> db, std::shared_ptr<RootCache> roots,
                   std::shared_ptr<StagingOverlay> staged)
    : m_db(std::move(db)), m_roots(std::move(roots)), m_staged(std::move(staged)) {}

Result<Database, StorageError> Database::open(const std::filesystem::path& dir, Options options) {
    const std::string path = TESSARIL_TRY(c_path(dir));
    const std::vector<rocksdb::CompressionType> supported = rocksdb::GetSupportedCompressions();
    // Checked before anything is created on disk, so a RocksDB library without LZ4 leaves no empty
    // directory behind.
    TESSARIL_TRY(require_lz4(supported));

    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Only ec tells failure: create_directories also returns false when the directory already
    // exists, which is fine here.
    if (ec) return StorageError::rocksdb("cannot create directory " + path + ": " + ec.message());

    rocksdb::DBOptions db_options = database_options(std::thread::hardware_concurrency());
    // RocksDB does not take ownership of the environment, so it must outlive the database and
    // everything that shares it.
    if (options.env != nullptr) db_options.env = options.env;
    // RocksDB refuses to open a database for writing unless each existing family is listed,
    // "default" included.
    const std::vector<rocksdb::ColumnFamilyDescriptor> descriptors = column_family_descriptors();
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    rocksdb::DB* raw = nullptr;
    const rocksdb::Status status = rocksdb::DB::Open(db_options, path, descriptors, &handles, &raw);
    std::unique_ptr<rocksdb::DB> owned(raw);
    // RocksDB hands back neither a database nor handles on failure; release them should it ever do.
    const auto release_handles = [&] {
        // Handles must be destroyed while the database still exists, so this has to run before
        // owned goes out of scope.
        if (owned)
            for (auto* h : handles) (void)owned->DestroyColumnFamilyHandle(h);  // fails only for a null handle
    };
    if (!status.ok()) {
        release_handles();
        return rocks_error(status);
    }
    // The loop below pairs names and handles by index, which holds only if RocksDB returned one
    // handle per descriptor, in the same order.
    if (!owned || handles.size() != descriptors.size()) {
        release_handles();
        return StorageError::rocksdb("RocksDB opened without a usable handle");
    }

    std::vector<std::pair<std::string, rocksdb::ColumnFamilyHandle*>> families;
    families.reserve(handles.size());
    for (std::size_t i = 0; i < handles.size(); ++i) families.emplace_back(descriptors[i].name, handles[i]);
    // From here OpenDb owns the database and the handles and releases them in the right order. The
    // null overlay makes the returned Database a direct handle.
    auto open_db = std::make_shared<OpenDb>(std::move(owned), std::move(families), options.sync_commits,
                                            std::move(options.on_write_failure));
    return Database(std::move(open_db), std::make_shared<RootCache>(), nullptr);
}

// For writes that RocksDB itself has refused. Errors met while a batch is still being built use
// rocks_error instead, since nothing has been sent to the database and the owner's callback should
// not fire.
StorageError Database::write_error(const rocksdb::Status& status) const {
    StorageError error = rocks_error(status);
    m_db->write_failed(error);
    return error;
}

// The new overlay starts empty even when this handle is itself staged: pending writes are not
// inherited, and other handles don't see what is staged on the new one.
Database Database::staged_handle() const { return Database(m_db, m_roots, std::make_shared<StagingOverlay>()); }

rocksdb::DB& Database::db() const noexcept { return m_db->db(); }

Result<rocksdb::ColumnFamilyHandle*, StorageError> Database::handle(std::string_view cf) const {
    rocksdb::ColumnFamilyHandle* h = m_db->find(cf);
    if (h == nullptr) return StorageError::missing_column_family(std::string(cf));
    return h;
}

Result<std::optional<Bytes>, StorageError> Database::get(std::string_view cf, ByteView key) const {
    // The lookup has three outcomes. A staged value is returned as it is, a staged delete returns
    // none even if RocksDB still holds the key, and only a key with nothing staged falls through
    // to the database.
    if (m_staged)
        if (auto staged = m_staged->lookup(cf, key)) return std::move(*staged);
    rocksdb::ColumnFamilyHandle* h = TESSARIL_TRY(handle(cf));
    rocksdb::PinnableSlice value;
    const rocksdb::Status status = m_db->db().Get(rocksdb::ReadOptions(), h, slice(key), &value);
    if (status.IsNotFound()) return std::optional<Bytes>();
    if (!status.ok()) return rocks_error(status);
    // The pinned value is released when this function returns, so the bytes must be copied out.
    return std::optional<Bytes>(copy(value));
}

// Returns false on a direct handle, telling the caller to do the write itself. A value of none
// stages a delete.
Result<bool, StorageError> Database::stage(std::string_view cf, ByteView key, std::optional<ByteView> value) const {
    if (!m_staged) return false;
    // Checks the family now so that an unknown name fails at the write that used it, not later in
    // commit_staged.
    TESSARIL_TRY(handle(cf));
    m_staged->record(cf, key, value);
    return true;
}

Result<void, StorageError> Database::put(std::string_view cf, ByteView key, ByteView value) const {
    // A staged write leaves the root cache alone, because committed data has not changed yet;
    // commit_staged drops the roots when it does.
    if (TESSARIL_TRY(stage(cf, key, value))) return {};
    rocksdb::ColumnFamilyHandle* h = TESSARIL_TRY(handle(cf));
    const bool storage = cf == STORAGE_CF;
    if (storage) forget_root(key);
    const rocksdb::Status status = m_db->db().Put(rocksdb::WriteOptions(), h, slice(key), slice(value));
    if (!status.ok()) return write_error(status);
    // The second call catches a root that a concurrent reader computed from the old data and
    // cached between the first call and the write.
    if (storage) forget_root(key);
    return {};
}

Result<void, StorageError> Database::delete_(std::string_view cf, ByteView key) const {
    // Staging a delete records an entry even for a key that isn't stored, since the overlay can't
    // tell. On a direct handle, deleting an absent key succeeds too.
    if (TESSARIL_TRY(stage(cf, key, std::nullopt))) return {};
    rocksdb::ColumnFamilyHandle* h = TESSARIL_TRY(handle(cf));
    const bool storage = cf == STORAGE_CF;
    if (storage) forget_root(key);
    const rocksdb::Status status = m_db->db().Delete(rocksdb::WriteOptions(), h, slice(key));
    if (!status.ok()) return write_error(status);
    if (storage) forget_root(key);
    return {};
}

// On a staged handle the operations join the overlay in order, so the last one for a key wins. On
// a direct handle they become one RocksDB batch, which applies completely or not at all.
Result<void, StorageError> Database::write_batch(WriteBatch batch) const {
    if (m_staged) {
        for (const WriteBatch::Op& op : batch.ops()) {
            std::optional<ByteView> value;
            if (op.value) value = ByteView(*op.value);
            TESSARIL_TRY(stage(op.cf, op.key, value));
        }
        return {};
    }
    rocksdb::WriteBatch raw;
    // These views point into the operations owned by batch, which lives until the function
    // returns, so they are still valid for the second forget_roots.
    std::vector<ByteView> storage_keys;
    for (const WriteBatch::Op& op : batch.ops()) {
        rocksdb::ColumnFamilyHandle* h = TESSARIL_TRY(handle(op.cf));
        const rocksdb::Status added =
            op.value ? raw.Put(h, slice(op.key), slice(*op.value)) : raw.Delete(h, slice(op.key));
        if (!added.ok()) return rocks_error(added);
        if (op.cf == STORAGE_CF) storage_keys.emplace_back(op.key);
    }
    forget_roots(storage_keys);
    const rocksdb::Status status = m_db->db().Write(rocksdb::WriteOptions(), &raw);
    if (!status.ok()) return write_error(status);
    forget_roots(storage_keys);
    return {};
}

Result<void, StorageError> Database::commit_staged() const {
    if (!m_staged) return StorageError::codec("commit_staged on a direct handle");
    // Must stay alive to the end of the function, because storage_keys holds views of its keys.
    // Each key occurs once however often it was staged: three puts to one key leave a single
    // record to write.
    const StagingOverlay::Content content = m_staged->take();

    rocksdb::WriteBatch raw;
    std::vector<ByteView> storage_keys;
    for (const auto& [cf, family] : content) {
        rocksdb::ColumnFamilyHandle* h = TESSARIL_TRY(handle(cf));
        const bool storage = cf == STORAGE_CF;
        for (const auto& [key, value] : family) {
            const rocksdb::Status added = value ? raw.Put(h, slice(key), slice(*value)) : raw.Delete(h, slice(key));
            if (!added.ok()) return rocks_error(added);
            if (storage) storage_keys.emplace_back(key);
        }
    }
    forget_roots(storage_keys);
    rocksdb::WriteOptions write_options;
    // With sync set, RocksDB flushes the log to disk before Write returns, so the commit also
    // survives a power loss. The other write paths use the default, which doesn't wait for the
    // disk.
    write_options.sync = m_db->sync_commits();
    const rocksdb::Status status = m_db->db().Write(write_options, &raw);
    if (!status.ok()) return write_error(status);
    forget_roots(storage_keys);
    return {};
}

Result<std::vector<Entry>, StorageError> Database::iter_cf(std::string_view cf) const {
    rocksdb::ColumnFamilyHandle* h = TESSARIL_TRY(handle(cf));
    std::vector<Entry> entries;
    {
        const std::unique_ptr<rocksdb::Iterator> it(m_db->db().NewIterator(rocksdb::ReadOptions(), h));
        for (it->SeekToFirst(); it->Valid(); it->Next()) entries.push_back(Entry{copy(it->key()), copy(it->value())});
        // Valid() turns false both at the end of the data and on a read error, so only the status
        // tells a full listing from a cut one.
        if (!it->status().ok()) return rocks_error(it->status());
    }
    // merged relies on the key order RocksDB delivers. With a and c committed, a staged delete of
    // a and a staged put of b give b, c.
    if (m_staged) return m_staged->merged(cf, std::move(entries));
    return entries;
}

Result<std::vector<Entry>, StorageError> Database::iter_prefix(std::string_view cf, ByteView prefix) const {
    rocksdb::ColumnFamilyHandle* h = TESSARIL_TRY(handle(cf));
    std::vector<Entry> entries;
    const std::unique_ptr<rocksdb::Iterator> it(m_db->db().NewIterator(rocksdb::ReadOptions(), h));
    // Seek lands on the first key not below the prefix. Keys sharing a prefix are adjacent in
    // bytewise order, so the first mismatch ends the walk.
    for (it->Seek(slice(prefix)); it->Valid() && starts_with(it->key(), prefix); it->Next())
        entries.push_back(Entry{copy(it->key()), copy(it->value())});
    if (!it->status().ok()) return rocks_error(it->status());
    return entries;
}

Result<void, StorageError> Database::for_each_from(std::string_view cf, ByteView start, const Visitor& visitor) const {
    rocksdb::ColumnFamilyHandle* h = TESSARIL_TRY(handle(cf));
    const std::unique_ptr<rocksdb::Iterator> it(m_db->db().NewIterator(rocksdb::ReadOptions(), h));
    for (it->Seek(slice(start)); it->Valid(); it->Next()) {
        // The visitor gets views into the iterator's memory, valid only during the call, so it
        // must copy what it keeps. This avoids loading the family into memory. The walk includes
        // start itself when present, and a visitor error ends it as a codec error.
        Result<void, std::string> visited = visitor(view(it->key()), view(it->value()));
        if (!visited) return StorageError::codec(std::move(visited).error());
    }
    if (!it->status().ok()) return rocks_error(it->status());
    return {};
}

void Database::forget_roots(std::span<const ByteView> storage_keys) const { m_roots->forget(storage_keys); }

void Database::forget_root(ByteView storage_key) const { m_roots->forget(std::span(&storage_key, 1)); }

// RocksDB expects the target directory not to exist yet. Writes still staged on a handle are only
// in memory and don't become part of the checkpoint.
Result<void, StorageError> Database::create_checkpoint(const std::filesystem::path& dir) const {
    const std::string path = TESSARIL_TRY(c_path(dir));
    rocksdb::Checkpoint* raw = nullptr;
    const rocksdb::Status created = rocksdb::Checkpoint::Create(&m_db->db(), &raw);
    const std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw);
    if (!created.ok()) return rocks_error(created);
    if (!checkpoint) return StorageError::rocksdb("Could not create checkpoint object.");
    // A log size for flush of 0 flushes the memtables first, so the copy needs no WAL replay.
    const rocksdb::Status status = checkpoint->CreateCheckpoint(path, 0);
    if (!status.ok()) return rocks_error(status);
    return {};
}

// Shares ownership of the open database, which therefore stays open while the batch exists. The
// overlay is not kept: whether the operations are staged or written depends on the handle that
// write_batch is called on.
WriteBatch::WriteBatch(const Database& db) : m_db(db.m_db) {}

Result<void, StorageError> WriteBatch::put(std::string_view cf, ByteView key, ByteView value) {
    if (m_db->find(cf) == nullptr) return StorageError::missing_column_family(std::string(cf));
    // Everything is copied, so the caller's buffers may go before the batch is written.
    m_ops.push_back(Op{std::string(cf), Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end())});
    return {};
}

Result<void, StorageError> WriteBatch::delete_(std::string_view cf, ByteView key) {
    if (m_db->find(cf) == nullptr) return StorageError::missing_column_family(std::string(cf));
    m_ops.push_back(Op{std::string(cf), Bytes(key.begin(), key.end()), std::nullopt});
    return {};
}

}  // namespace tessaril_storage::db
