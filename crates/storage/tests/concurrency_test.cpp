// Staged commits, direct writes, scans and storage-root readers on several
// threads at once. Run under ThreadSanitizer as well (tsan preset); the checks
// at the end hold whatever the interleaving was.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tessaril/storage/database.hpp"
#include "test_util.hpp"

namespace tessaril_storage::db {
namespace {

using testing::b;
using testing::TempDir;
using tessaril::Bytes;

AddressKey address(std::uint8_t n) {
    AddressKey a;
    a.fill(n);
    return a;
}

Bytes storage_key(std::uint8_t address_byte, std::uint32_t slot) {
    Bytes key(52, 0);
    std::fill_n(key.begin(), 20, address_byte);
    for (int i = 0; i < 4; ++i) key[51 - i] = static_cast<std::uint8_t>(slot >> (8 * i));
    return key;
}

// Stands in for a storage root: any digest of the rows shows whether a cached
// value still describes what RocksDB holds.
// Built by appending: gcc 12 warns falsely (-Wrestrict) on "literal" + std::string.
std::string numbered(const char* prefix, int n) {
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

StorageRoot digest(const std::vector<Entry>& rows) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    const auto mix = [&h](const Bytes& bytes) {
        for (const std::uint8_t byte : bytes) h = (h ^ byte) * 0x100000001b3ull;
        h = (h ^ 0xff) * 0x100000001b3ull;
    };
    for (const auto& row : rows) {
        mix(row.key);
        mix(row.value);
    }
    StorageRoot root{};
    for (int i = 0; i < 8; ++i) root[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h >> (8 * i));
    return root;
}

std::vector<Entry> rows_of(const Database& db, std::uint8_t address_byte) {
    const Bytes prefix(20, address_byte);
    auto rows = db.iter_prefix("storage", prefix);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<Entry>{};
}

TEST(Concurrency, StagedCommitsDirectWritesAndRootReadersAgree) {
    TempDir tmp;
    auto opened = Database::open(tmp.path(), Database::Options{.sync_commits = false});
    ASSERT_TRUE(opened) << opened.error().message();
    const Database db = *opened;
    constexpr int ROUNDS = 60;
    constexpr std::uint8_t ADDRESSES[] = {1, 2, 3, 10, 11};
    std::atomic<int> writers_left{4};
    std::atomic<bool> failed{false};
    const auto check = [&failed](const auto& r) {
        if (!r) failed = true;
    };

    std::vector<std::thread> threads;
    // Two block producers, each with its own stage per round.
    for (std::uint8_t t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                const Database stage = db.staged_handle();
                check(stage.put("storage", storage_key(static_cast<std::uint8_t>(10 + t), i % 5), b(numbered("s", i))));
                check(stage.put("storage", storage_key(static_cast<std::uint8_t>(1 + t), i % 3), b(numbered("x", i))));
                if (i % 4 == 0) check(stage.delete_("storage", storage_key(static_cast<std::uint8_t>(10 + t), 0)));
                check(stage.put("accounts", Bytes(20, static_cast<std::uint8_t>(10 + t)), b(std::to_string(i))));
                check(stage.get("storage", storage_key(static_cast<std::uint8_t>(10 + t), 1)));
                check(stage.commit_staged());
            }
            --writers_left;
        });
    }
    // Direct writes, single and batched.
    threads.emplace_back([&] {
        for (int i = 0; i < ROUNDS * 2; ++i) {
            const std::uint8_t a = ADDRESSES[i % 3];
            if (i % 5 == 4) {
                WriteBatch batch(db);
                check(batch.put("storage", storage_key(a, 7), b(numbered("batch", i))));
                check(batch.delete_("storage", storage_key(3, static_cast<std::uint32_t>(i % 3))));
                check(db.write_batch(std::move(batch)));
            } else if (i % 3 == 0) {
                check(db.delete_("storage", storage_key(a, static_cast<std::uint32_t>(i % 4))));
            } else {
                check(db.put("storage", storage_key(a, static_cast<std::uint32_t>(i % 4)), b(numbered("d", i))));
            }
        }
        --writers_left;
    });
    // One stage shared by two threads: one stages while the other commits. A
    // write staged during a commit lands in that batch or in the next one.
    const Database shared = db.staged_handle();
    constexpr int SHARED_KEYS = 2000;
    std::atomic<bool> committing{false};
    std::atomic<bool> staging_done{false};
    threads.emplace_back([&] {
        while (!committing) std::this_thread::yield();
        for (int i = 0; i < SHARED_KEYS; ++i) check(shared.put("meta", b(numbered("shared-", i)), b("v")));
        staging_done = true;
    });
    threads.emplace_back([&] {
        committing = true;
        int commits = 0;
        while (!staging_done || commits < 2) {
            check(Database(shared).commit_staged());
            ++commits;
        }
        --writers_left;
    });
    // Root readers, following the cache rule: note the generation, scan without
    // the lock, insert only if nothing was written meanwhile.
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (writers_left > 0) {
                for (const std::uint8_t a : ADDRESSES) {
                    const auto seen = db.roots().lookup(address(a));
                    if (seen.root) continue;
                    (void)db.roots().insert(address(a), digest(rows_of(db, a)), seen.generation);  // refused when stale
                }
                check(db.staged_handle().iter_cf("accounts"));
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_FALSE(failed) << "a storage operation failed under concurrency";
    ASSERT_TRUE(shared.commit_staged());

    for (int i = 0; i < SHARED_KEYS; ++i) {
        auto v = db.get("meta", b(numbered("shared-", i)));
        ASSERT_TRUE(v);
        EXPECT_TRUE(*v) << "shared stage lost key " << i;
    }
    // Whatever the cache holds now must describe RocksDB as it is.
    for (const std::uint8_t a : ADDRESSES) {
        SCOPED_TRACE(int(a));
        const auto cached = db.roots().lookup(address(a));
        if (cached.root) {
            EXPECT_EQ(*cached.root, digest(rows_of(db, a)));
        }
    }
}

}  // namespace
}  // namespace tessaril_storage::db
