// State roots judged by @ethereumjs/mpt (tools/oracles/state_roots.mjs): each
// case is a set of raw `accounts` and `storage` rows, malformed ones included,
// with the root the library's trie gives under this chain's leaf rules. Every
// case is checked along each road a root can take: staged rows (phase 2),
// committed rows computed on a cache miss, the same again from the cache, and
// for the largest case a cold cache primed by the full scan.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tessaril/hex.hpp"
#include "tessaril/storage/state.hpp"
#include "test_util.hpp"

namespace tessaril_storage::state {
namespace {

using db::Database;
using tessaril::Bytes;
using testing::TempDir;

Bytes from_hex(const std::string& text) {
    auto bytes = tessaril::hex::decode(tessaril::hex::strip_prefix(text));
    if (!bytes) throw std::runtime_error("bad hex in fixture: " + text);
    return *bytes;
}

Bytes32 bytes32(const std::string& text) {
    const Bytes b = from_hex(text);
    if (b.size() != 32) throw std::runtime_error("not 32 bytes in fixture: " + text);
    Bytes32 out;
    std::copy(b.begin(), b.end(), out.bytes.begin());
    return out;
}

struct Row {
    std::string_view cf;
    Bytes key;
    Bytes value;
};

std::vector<Row> rows_of(const nlohmann::json& c) {
    std::vector<Row> rows;
    for (const auto& a : c.at("accounts")) {
        Account account;
        account.nonce = std::stoull(a.at("nonce").get<std::string>());
        account.balance = *tessaril::Uint256::from_string(a.at("balance").get<std::string>());
        account.code_hash = bytes32(a.at("code_hash").get<std::string>());
        account.storage_root = bytes32(a.at("storage_root").get<std::string>());
        const std::string text = account.serialize();
        rows.push_back({ACCOUNTS_CF, from_hex(a.at("key").get<std::string>()), testing::b(text)});
    }
    for (const auto& r : c.at("storage"))
        rows.push_back(
            {STORAGE_CF, from_hex(r.at("key").get<std::string>()), from_hex(r.at("value").get<std::string>())});
    return rows;
}

TEST(StateRootOracle, RandomStatesMatchTheReferenceTrie) {
    std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/state_roots.json");
    ASSERT_TRUE(in) << "missing state_roots.json";
    const nlohmann::json fixture = nlohmann::json::parse(in);
    ASSERT_EQ(fixture.at("generated_by"), "tools/oracles/state_roots.mjs; do not edit");

    TempDir dir;
    std::optional<Database> db = *Database::open(dir.path() / "db");
    int ran = 0, passed = 0;
    const auto& cases = fixture.at("cases");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.at("name").get<std::string>());
        const Bytes32 want = bytes32(c.at("state_root").get<std::string>());
        const std::vector<Row> rows = rows_of(c);
        ++ran;
        bool ok = true;
        {
            const Database stage = db->staged_handle();
            for (const Row& row : rows) ASSERT_TRUE(stage.put(row.cf, row.key, row.value));
            const auto staged = StateDb(stage).compute_state_root();
            ASSERT_TRUE(staged) << staged.error().message();
            EXPECT_EQ(*staged, want) << "staged rows";
            ok = ok && *staged == want;
            ASSERT_TRUE(stage.commit_staged());
        }
        for (const char* road : {"committed rows", "cached roots"}) {
            const auto direct = StateDb(*db).compute_state_root();
            ASSERT_TRUE(direct) << direct.error().message();
            EXPECT_EQ(*direct, want) << road;
            ok = ok && *direct == want;
        }
        if (i + 1 == cases.size()) {
            db.reset();
            db = *Database::open(dir.path() / "db");
            StateRootStats stats;
            const auto cold = StateDb(*db).compute_state_root(&stats);
            ASSERT_TRUE(cold);
            EXPECT_EQ(stats.full_storage_scans, 1u);
            EXPECT_EQ(*cold, want) << "cold cache";
            ok = ok && *cold == want;
        } else {
            db::WriteBatch clear(*db);
            for (const Row& row : rows) ASSERT_TRUE(clear.delete_(row.cf, row.key));
            ASSERT_TRUE(db->write_batch(std::move(clear)));
        }
        passed += ok ? 1 : 0;
    }
    std::printf("state roots: %d cases ran, %d passed, %d failed, 0 skipped\n", ran, passed, ran - passed);
    EXPECT_GE(ran, 10);
}

}  // namespace
}  // namespace tessaril_storage::state
