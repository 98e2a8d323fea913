#pragma once
// What commit number n of the crash test writes: a pure function of n, shared by
// the child that commits and the parent that checks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/storage/database.hpp"

namespace tessaril_storage::testing {

struct CommitOp {
    std::string cf;
    tessaril::Bytes key;
    tessaril::Bytes value;
};

inline constexpr std::string_view COUNTER_KEY = "crash_counter";

inline tessaril::Bytes be64(std::uint64_t n) {
    tessaril::Bytes out(8);
    for (int i = 7; i >= 0; --i, n >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
    return out;
}

inline std::uint64_t read_be64(const tessaril::Bytes& bytes) {
    std::uint64_t n = 0;
    for (const std::uint8_t byte : bytes) n = (n << 8) | byte;
    return n;
}

inline tessaril::Bytes filler(std::uint64_t n, std::uint64_t salt, std::size_t len) {
    tessaril::Bytes out(len);
    std::uint64_t x = n * 0x9e3779b97f4a7c15ull + salt * 0xbf58476d1ce4e5b9ull + 1;
    for (auto& byte : out) {
        x ^= x >> 31;
        x *= 0x94d049bb133111ebull;
        byte = static_cast<std::uint8_t>('a' + (x >> 59));  // text-like, so LZ4 has something to do
    }
    return out;
}

/// A block-like commit: one large block value, forty index entries, a storage
/// row, and the counter that names the newest commit.
inline std::vector<CommitOp> commit_ops(std::uint64_t n) {
    std::vector<CommitOp> ops;
    ops.push_back({"blocks", be64(n), filler(n, 0, 8192)});
    for (std::uint64_t j = 0; j < 40; ++j) {
        tessaril::Bytes key = be64(n);
        const tessaril::Bytes suffix = be64(j);
        key.insert(key.end(), suffix.begin(), suffix.end());
        ops.push_back({"tx_index", key, filler(n, j + 1, 96)});
    }
    tessaril::Bytes storage_key(20, static_cast<std::uint8_t>(n % 7));
    const tessaril::Bytes slot = be64(n);
    storage_key.insert(storage_key.end(), 24, 0);
    storage_key.insert(storage_key.end(), slot.begin(), slot.end());
    ops.push_back({"storage", storage_key, filler(n, 99, 32)});
    const tessaril::ByteView counter_key = tessaril::as_bytes(COUNTER_KEY);
    ops.push_back({"meta", tessaril::Bytes(counter_key.begin(), counter_key.end()), be64(n)});
    return ops;
}

inline tessaril::Result<std::uint64_t, db::StorageError> committed_counter(const db::Database& database) {
    const auto value = TESSARIL_TRY(database.get("meta", tessaril::as_bytes(COUNTER_KEY)));
    if (!value) return std::uint64_t{0};
    return read_be64(*value);
}

}  // namespace tessaril_storage::testing
