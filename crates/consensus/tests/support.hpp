#pragma once
// A throw-away database directory and small builders for the chain's tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tessaril/check.hpp"
#include "tessaril/storage/blockstore.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/storage/state.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/uint256.hpp"

namespace tessaril_consensus::testing {

using tessaril::Uint256;
using tessaril_storage::blockstore::BlockStore;
using tessaril_storage::db::Database;
using tessaril_storage::state::StateDb;
using tessaril_types::AccountAddress;

using TempDir = tessaril::testing::ScratchDir;

/// An open database in its own directory, with its two direct views.
struct TestDb {
    TempDir dir;
    Database db = open(dir.path() / "db");
    StateDb state{db};
    BlockStore blocks{db};

    static Database open(const std::filesystem::path& p) {
        // Unsynced commits: the tests need atomicity, not power-cut durability.
        auto r = Database::open(p, Database::Options{.sync_commits = false});
        TESSARIL_CHECK(r.has_value());
        return std::move(*r);
    }
};

inline AccountAddress addr(std::uint8_t n, std::uint8_t first = 0) {
    AccountAddress a;
    a.bytes[0] = first;
    a.bytes[19] = n;
    return a;
}

inline Uint256 ether(std::uint64_t n) { return Uint256(n) * Uint256(1'000'000'000'000'000'000ULL); }

}  // namespace tessaril_consensus::testing
