/*
 * Covers reading, creating and locating the consensus key. parse_consensus_key works on text alone
 * and names the path in a length error; load_or_create_consensus_key handles the file, writing a
 * new key where none exists and reading the same one back on the next call. consensus_key_path
 * picks that file from the settings. Loaded keys are compared by public key, and tests that touch
 * the disk work in a ScratchDir.
 */
#include "tessaril/consensus_bft/node.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tessaril/consensus_bft/types.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/testing/files.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace node = tessaril_bft::node;

using tessaril::testing::read;
using tessaril::testing::write;
using tessaril::testing::mode_of;

constexpr std::string_view KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string KEY_UPPER = [] {
    std::string s(KEY);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}();

TEST(ConsensusKeyFile, StrictLengthReader) {
    const fs::path path = "/k/consensus.key";
    const std::string key(KEY);
    auto want = node::parse_consensus_key(key, path);
    ASSERT_TRUE(want);
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: loads to KEY
    };
    // The 32-byte check applies to an even number of digits: 62 and 66 digits give that error,
    // while 63 fail earlier as odd. A lower-case 0x prefix may be repeated, but 0X is read as
    // digits, so the X at position 1 is refused.
    const Case cases[] = {
        {"as written", key, nullptr},
        {"two 0x prefixes and a line end", "0x0x" + key + "\n", nullptr},
        {"upper case digits", KEY_UPPER, nullptr},
        {"surrounding blanks", " \t" + key + "  ", nullptr},
        {"0X is not a prefix here", "0X" + key, "invalid character 'X' at position 1"},
        {"62 digits", key.substr(2), "consensus key /k/consensus.key is not 32 bytes"},
        {"66 digits", key + "00", "consensus key /k/consensus.key is not 32 bytes"},
        {"empty", "", "consensus key /k/consensus.key is not 32 bytes"},
        {"63 digits", key.substr(1), "odd number of digits"},
        {"non-hex", "zz" + key.substr(2), "invalid character 'z' at position 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = node::parse_consensus_key(c.text, path);
        if (c.error != nullptr) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->public_key(), want->public_key());
        }
    }
}

TEST(ConsensusKeyFile, CreatesOnceThenLoads) {
    const tessaril::testing::ScratchDir dir{"tessaril-bft"};
    const fs::path path = dir.path() / "sub" / "consensus.key";
    auto first = node::load_or_create_consensus_key(path);
    ASSERT_TRUE(first) << first.error().message();
    const std::string text = read(path);
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(mode_of(path), 0600u);
    // The file holds the seed itself as 64 hex digits with no line end after it.
    EXPECT_EQ(tessaril::hex::encode(first->seed()), text);
    auto second = node::load_or_create_consensus_key(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->public_key(), first->public_key());

    // A directory at the path is reported as an error and not taken for a missing file, which
    // would start key creation.
    fs::create_directory(dir.path() / "d");
    auto d = node::load_or_create_consensus_key(dir.path() / "d");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "Is a directory (os error 21)");
}

TEST(ConsensusKeyFile, PathSetting) {
    node::BftConfig bft;
    EXPECT_EQ(node::consensus_key_path(bft, "data"), fs::path("data/consensus.key"));
    bft.key_file = "rel/my.key";
    // A configured path is used as given and is not joined to the data directory.
    EXPECT_EQ(node::consensus_key_path(bft, "data"), fs::path("rel/my.key"));
}

TEST(ConsensusKeyFile, ReadAtMostAFewKibibytes) {
    const tessaril::testing::ScratchDir dir{"tessaril-bft"};
    const fs::path big = dir.path() / "big.key";
    // 64 + 5000 = 5064 bytes is over the 4096 limit. Blanks around a key are accepted by the
    // parser, so the size is the only ground for refusal.
    write(big, std::string(KEY) + std::string(5000, ' '));  // a valid key in white space, too long a file
    ::chmod(big.c_str(), 0600);
    auto c = node::load_or_create_consensus_key(big);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "key file is larger than 4096 bytes");
    EXPECT_EQ(read(big).size(), KEY.size() + 5000) << "a refused file is left as it was";
}

TEST(ConsensusKeyFile, AddressIsTheKeysHashPrefix) {
    auto key = node::parse_consensus_key(KEY, "k");
    ASSERT_TRUE(key);
    const auto address = tessaril_bft::Address::from_public_key(key->public_key());
    const std::string text = address.to_string();
    // 20 address bytes give 40 digits, upper case here while the key file is written in lower
    // case.
    EXPECT_EQ(text.size(), 40u);
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

}  // namespace
