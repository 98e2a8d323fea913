#include "options.hpp"

#include <algorithm>
#include <string>

#include "tessaril/storage/database.hpp"

namespace tessaril_storage::db {

int background_threads(unsigned reported_processors) noexcept {
    if (reported_processors == 0) return 2;
    return static_cast<int>(std::min<unsigned>(reported_processors, 1024));
}

rocksdb::DBOptions database_options(unsigned reported_processors) {
    rocksdb::DBOptions options;
    options.create_if_missing = true;
    options.create_missing_column_families = true;
    options.IncreaseParallelism(background_threads(reported_processors));
    options.max_total_wal_size = MAX_TOTAL_WAL_SIZE;
    options.db_write_buffer_size = DB_WRITE_BUFFER_SIZE;
    options.keep_log_file_num = KEEP_LOG_FILE_NUM;
    options.max_log_file_size = MAX_LOG_FILE_SIZE;
    // Damage is reported, never silently rolled back. The default recovery
    // stops replaying the write-ahead log at the first bad record and opens
    // at that point, so a flipped byte or a cut log moved the head back by
    // hundreds of acknowledged blocks without a word (and a validator could
    // rebuild and sign again a height it had signed). Only a torn last
    // record, which a crash mid-write leaves, is tolerated; anything else
    // refuses to open with RocksDB's corruption text naming the file.
    options.paranoid_checks = true;
    options.wal_recovery_mode = rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
    return options;
}

std::vector<rocksdb::ColumnFamilyDescriptor> column_family_descriptors() {
    std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
    descriptors.reserve(COLUMN_FAMILIES.size() + 1);
    for (const std::string_view name : COLUMN_FAMILIES) {
        rocksdb::ColumnFamilyOptions options;  // fresh defaults: nothing inherited from the DB options
        options.compression = rocksdb::kLZ4Compression;
        options.write_buffer_size = CF_WRITE_BUFFER_SIZE;
        descriptors.emplace_back(std::string(name), options);
    }
    descriptors.emplace_back(std::string(DEFAULT_COLUMN_FAMILY), rocksdb::ColumnFamilyOptions());
    return descriptors;
}

tessaril::Result<void, StorageError> require_lz4(std::span<const rocksdb::CompressionType> supported) {
    if (std::find(supported.begin(), supported.end(), rocksdb::kLZ4Compression) != supported.end()) return {};
    return StorageError::rocksdb("LZ4 compression is not supported by the linked RocksDB library");
}

}  // namespace tessaril_storage::db
