/*
 * Renders a storage error as text in two forms: message gives a readable sentence, while debug
 * shows the kind's name with its detail quoted. A not-found error carries no detail in either
 * form.
 */
#include "tessaril/storage/error.hpp"

namespace tessaril_storage::db {

namespace {
// Escapes only quotes and backslashes, so a"b becomes "a\"b"; other characters, line breaks
// included, pass through unchanged.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}
}  // namespace

std::string StorageError::message() const {
    switch (kind) {
    case Kind::RocksDb: return "rocksdb error: " + detail;
    case Kind::MissingColumnFamily: return "column family not found: " + detail;
    case Kind::Codec: return "codec error: " + detail;
    case Kind::NotFound: return "not found";
    }
    return "not found";
}

std::string StorageError::debug() const {
    switch (kind) {
    case Kind::RocksDb: return "RocksDb(Error { message: " + quoted(detail) + " })";
    case Kind::MissingColumnFamily: return "MissingColumnFamily(" + quoted(detail) + ")";
    case Kind::Codec: return "Codec(" + quoted(detail) + ")";
    case Kind::NotFound: return "NotFound";
    }
    return "NotFound";
}

}  // namespace tessaril_storage::db
