#pragma once
// The node's fixed RocksDB options, in one place.

#include <rocksdb/compression_type.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <cstddef>
#include <span>
#include <vector>

#include "tessaril/result.hpp"
#include "tessaril/storage/error.hpp"

namespace tessaril_storage::db {

inline constexpr std::uint64_t MAX_TOTAL_WAL_SIZE = 64ull << 20;
inline constexpr std::size_t DB_WRITE_BUFFER_SIZE = 48u << 20;
inline constexpr std::size_t KEEP_LOG_FILE_NUM = 5;
inline constexpr std::size_t MAX_LOG_FILE_SIZE = 4u << 20;
inline constexpr std::size_t CF_WRITE_BUFFER_SIZE = 8u << 20;

/// Background threads for RocksDB: the reported processor count, 2 when the
/// system reports none.
[[nodiscard]] int background_threads(unsigned reported_processors) noexcept;

/// Database-wide options for a machine reporting `reported_processors`.
[[nodiscard]] rocksdb::DBOptions database_options(unsigned reported_processors);

/// The eleven own families (LZ4, 8 MiB write buffer each) followed by "default"
/// with RocksDB's defaults.
[[nodiscard]] std::vector<rocksdb::ColumnFamilyDescriptor> column_family_descriptors();

/// Fails with a clear `RocksDb` error when `supported` lacks LZ4: every own
/// family is LZ4-compressed, and RocksDB would otherwise refuse the open with a
/// less telling message.
[[nodiscard]] tessaril::Result<void, StorageError> require_lz4(std::span<const rocksdb::CompressionType> supported);

}  // namespace tessaril_storage::db
