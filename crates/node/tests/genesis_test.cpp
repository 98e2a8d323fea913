// Genesis loading as the commands share it: the built-in default when the
// file is missing, the file's content otherwise, and the failures that must
// not fall back to the default.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tessaril/node/chain_parts.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessaril_node;

// Gives each test its own scratch directory. The order of the members matters: they are
// initialised as declared, and m_dir reads its path from m_scratch.
class GenesisFile : public ::testing::Test {
protected:
    tessaril::testing::ScratchDir m_scratch{"tessaril-genesis"};
    fs::path m_dir = m_scratch.path();
};

// A missing file is not an error. The fields are pinned one by one because the final comparison
// with default_genesis() would still hold if the default itself changed.
TEST_F(GenesisFile, MissingFileGivesTheBuiltInDefault) {
    auto g = chain_parts::load_genesis(m_dir / "none.json");
    ASSERT_TRUE(g) << g.error().report();
    EXPECT_EQ(g->chain_id, 734861u);
    EXPECT_EQ(g->timestamp, 1704067200u);
    EXPECT_TRUE(g->alloc.empty());
    EXPECT_TRUE(g->validators.empty());
    EXPECT_TRUE(g->stakes.empty());
    EXPECT_FALSE(g->bft);
    EXPECT_FALSE(g->emission_start);
    // Builds the string from the raw byte range, so a stray terminator or padding in the extra
    // data would fail the comparison.
    EXPECT_EQ(std::string(g->extra_data.bytes.begin(), g->extra_data.bytes.end()), "Tessaril Genesis");
    EXPECT_EQ(*g, chain_parts::default_genesis());
}

TEST_F(GenesisFile, ReadsTheFileOrFailsWithoutFallingBack) {
    struct Case {
        const char* name;
        std::string content;  // written to genesis.json; "/" makes it a directory
        std::string error;    // "" when it reads
    };
    const Case cases[] = {
        {"a genesis of its own", R"({"chain_id": 1337, "timestamp": 5, "emission_start": 7})", ""},
        {"the path names a directory", "/", "Is a directory (os error 21)"},
        {"not UTF-8", "{\"chain_id\": 1, \"timestamp\": 2, \"x\": \"\xff\"}", "stream did not contain valid UTF-8"},
        {"a required field missing", R"({"chain_id": 1})", "missing field `timestamp` at line 1 column 15"},
        {"cut short", "{\"chain_id\": 5,\n", "EOF while parsing a value at line 2 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = m_dir / "genesis.json";
        // The rows share one path, and an earlier row leaves a directory there. Without the
        // removal, the next row could not write its file.
        fs::remove_all(path);
        if (c.content == "/")
            fs::create_directory(path);
        else
            std::ofstream(path, std::ios::binary) << c.content;
        // The stream that wrote the file was a temporary, closed at the end of its statement, so
        // the content is on disk before this read.
        auto g = chain_parts::load_genesis(path);
        if (c.error.empty()) {
            ASSERT_TRUE(g) << g.error().report();
            EXPECT_EQ(g->chain_id, 1337u);
            EXPECT_EQ(g->emission_start, 7u);
        } else {
            ASSERT_FALSE(g);
            EXPECT_EQ(g.error().report(), c.error);
        }
    }
}

// Balances, stakes, unbonding amounts and genesis validators' stakes all count towards one total,
// which may reach 2^256 - 1 but not pass it. Each refused row puts the maximum in one account and
// adds a single unit elsewhere, so leaving any of these sources out of the sum would let its row
// through.
TEST(GenesisSupply, MustFitIn256Bits) {
    // 64 hex digits of f are 256 one bits, the largest total allowed.
    const std::string max = "0x" + std::string(64, 'f');
    // The first argument goes inside the alloc braces and the second after them, so the second
    // must bring its own leading comma.
    const auto doc = [](const std::string& alloc, const std::string& rest = "") {
        return R"({"chain_id": 1, "timestamp": 1, "alloc": {)" + alloc + "}" + rest + "}";
    };
    const std::string a = R"("0x00000000000000000000000000000000000000aa")";
    const std::string b = R"("0x00000000000000000000000000000000000000bb")";
    const std::string stake_one = R"(, "stakes": {"0x00000000000000000000000000000000000000cc": {"staked": "1", "jailed": false, "unbonding_amount": "0", "unbonding_at": 0}})";
    // Differs from the entry above only in which amount holds the 1, so the two rows test the two
    // fields separately.
    const std::string unbonding_one = R"(, "stakes": {"0x00000000000000000000000000000000000000cc": {"staked": "0", "jailed": false, "unbonding_amount": "1", "unbonding_at": 0}})";
    const std::string validator_one = R"(, "validators": [{"address": "0x00000000000000000000000000000000000000dd", "stake": "1"}])";
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    const Case cases[] = {
        {"one account holding all of it", doc(a + ":\"" + max + "\""), false},
        {"two accounts past it", doc(a + ":\"" + max + "\"," + b + ":\"1\""), true},
        {"a full account state past it", doc(a + ":{\"balance\":\"" + max + "\"}," + b + ":{\"balance\":1}"), true},
        {"a stake on top", doc(a + ":\"" + max + "\"", stake_one), true},
        {"an unbonding amount on top", doc(a + ":\"" + max + "\"", unbonding_one), true},
        {"a genesis validator's stake on top", doc(a + ":\"" + max + "\"", validator_one), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = chain_parts::parse_genesis(c.text);
        if (!c.refused) {
            EXPECT_TRUE(g) << g.error().report();
            continue;
        }
        ASSERT_FALSE(g);
        // Compares the full report with the shared constant, so a refusal for another reason, such
        // as malformed JSON in a row, does not pass.
        EXPECT_EQ(g.error().report(), chain_parts::GENESIS_SUPPLY_OVERFLOW);
    }
}

TEST_F(GenesisFile, DatabaseOpeningCarriesItsContext) {
    auto storage = chain_parts::open_db(m_dir / "data");
    ASSERT_TRUE(storage) << storage.error().report();
    // Neither directory existed before, so opening must create the data directory as well as the
    // db inside it.
    EXPECT_TRUE(fs::is_directory(m_dir / "data" / "db"));
    // A file where the data directory should be.
    std::ofstream(m_dir / "file") << "x";
    // A regular file cannot hold a db directory, which makes the opening fail.
    auto refused = chain_parts::open_db(m_dir / "file");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "opening database");
    ASSERT_EQ(refused.error().causes().size(), 1u);
    // Only the prefix is fixed, because the rest of the text comes from the database library and
    // the system.
    EXPECT_TRUE(refused.error().causes()[0].starts_with("rocksdb error: ")) << refused.error().report();
}

}  // namespace
