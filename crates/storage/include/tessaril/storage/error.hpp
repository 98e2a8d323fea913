#pragma once
// The one error type of the storage layer. Callers carry its display text into
// their own errors; none of them branches on the kind.

#include <cstdint>
#include <string>

namespace tessaril_storage::db {

struct StorageError {
    enum class Kind : std::uint8_t {
        RocksDb,              ///< RocksDB failed (open, read, write, iteration); detail is its message
        MissingColumnFamily,  ///< the database has no column family of that name; detail is the name
        Codec,                ///< a record failed to encode or decode, or a misuse; detail is the text
        NotFound,             ///< nothing; absence is otherwise always a result, never this error
    };

    Kind kind = Kind::RocksDb;
    std::string detail;

    [[nodiscard]] static StorageError rocksdb(std::string message) { return {Kind::RocksDb, std::move(message)}; }
    [[nodiscard]] static StorageError missing_column_family(std::string name) {
        return {Kind::MissingColumnFamily, std::move(name)};
    }
    [[nodiscard]] static StorageError codec(std::string text) { return {Kind::Codec, std::move(text)}; }
    [[nodiscard]] static StorageError not_found() { return {Kind::NotFound, {}}; }

    /// "rocksdb error: {}", "column family not found: {}", "codec error: {}" or "not found".
    [[nodiscard]] std::string message() const;
    /// The variant with its payload, for logs: `RocksDb(Error { message: "…" })`,
    /// `MissingColumnFamily("…")`, `Codec("…")`, `NotFound`.
    [[nodiscard]] std::string debug() const;
    /// The wrapped cause: RocksDB's message for `RocksDb`, nullptr for the other kinds.
    [[nodiscard]] const std::string* cause() const noexcept { return kind == Kind::RocksDb ? &detail : nullptr; }

    friend bool operator==(const StorageError&, const StorageError&) = default;
};

}  // namespace tessaril_storage::db
