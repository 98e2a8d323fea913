/*
 * Pins down how a validator key is read from text and from disk. One table-driven test feeds
 * strings straight to the parser and compares either the resulting address or the exact error
 * text; the others go through load_or_create on files in a scratch directory. Those cover creating
 * a key and loading it again, refusing malformed or unreadable files without replacing them, and
 * the bound on file size. Error messages are compared word for word, so rewording one in the
 * keystore breaks these tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tessaril/hex.hpp"
#include "tessaril/node/keystore.hpp"
#include "tessaril/testing/files.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tessaril_node::keystore::KeyError;
using tessaril_node::keystore::ValidatorKey;

using tessaril::testing::read;
using tessaril::testing::write;
using tessaril::testing::mode_of;

constexpr std::string_view KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// The cast to unsigned char matters because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold.
const std::string KEY_UPPER = [] {
    std::string s(KEY);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}();

TEST(ValidatorKeyFile, LenientReader) {
    const auto want = ValidatorKey::parse(KEY);
    ASSERT_TRUE(want);
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: loads to KEY
    };
    const std::string key(KEY);
    // The rows also fix the order of the checks. Blanks and prefixes go first, then an odd digit
    // count is reported, then a bad character, and only then a wrong length or an out-of-range
    // scalar. For "0X0x" plus the key, only the leading 0X is dropped; the rest has 66 characters,
    // an even count, so the error names the 'x' at position 1, counted after the dropped prefix.
    const Case cases[] = {
        {"as written", key, nullptr},
        {"trailing line end", key + "\n", nullptr},
        {"surrounding blanks and CRLF", "  " + key + " \r\n", nullptr},
        {"Unicode no-break spaces", "\xc2\xa0" + key + "\xe2\x80\x83", nullptr},
        {"0x prefix", "0x" + key, nullptr},
        {"0X prefix", "0X" + key, nullptr},
        {"two 0x prefixes", "0x0x" + key, nullptr},
        {"0x then 0X", "0x0X" + key, nullptr},
        {"upper case digits", KEY_UPPER, nullptr},
        {"31 bytes is a truncated key, not a padded one", key.substr(2), "invalid key material: signature error"},
        {"24 bytes likewise", key.substr(16), "invalid key material: signature error"},
        {"0X then 0x is one prefix too many", "0X0x" + key, "invalid key material: invalid character 'x' at position 1"},
        {"23 bytes", key.substr(18), "invalid key material: signature error"},
        {"33 bytes", key + "00", "invalid key material: signature error"},
        {"empty", "", "invalid key material: signature error"},
        {"white space only", " \n\t", "invalid key material: signature error"},
        {"63 digits", key.substr(1), "invalid key material: odd number of digits"},
        {"odd length wins over bad characters", "zz" + key.substr(3), "invalid key material: odd number of digits"},
        {"non-hex at the third position", key.substr(0, 2) + "g" + key.substr(3),
         "invalid key material: invalid character 'g' at position 2"},
        {"zero scalar", std::string(64, '0'), "invalid key material: signature error"},
        {"group order", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
         "invalid key material: signature error"},
        {"above group order", std::string(64, 'f'), "invalid key material: signature error"},
    };
    // A failed ASSERT leaves the whole test, so rows after it do not run; the trace names the row
    // that stopped it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ValidatorKey::parse(c.text);
        if (c.error != nullptr) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, KeyError::Kind::Invalid);
            EXPECT_EQ(r.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        // Keys are compared through their derived addresses, so every accepted spelling must yield
        // the same key as the bare digits.
        EXPECT_EQ(r->address(), want->address());
    }
}

TEST(ValidatorKeyFile, CreatesOnceThenLoads) {
    const tessaril::testing::ScratchDir dir{"tessaril-node"};
    const fs::path path = dir.path() / "a" / "b" / "validator.key";  // parents created with the file
    auto first = ValidatorKey::load_or_create(path);
    ASSERT_TRUE(first) << first.error().message();
    const std::string text = read(path);
    // Exactly 64 characters means the file holds bare digits, with no 0x prefix and no line end.
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(mode_of(path), 0600u);
    auto second = ValidatorKey::load_or_create(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->address(), first->address());
    // The second call must load the stored key; writing a new one would change the validator's
    // identity.
    EXPECT_EQ(read(path), text);
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(ValidatorKeyFile, LeavesMalformedFilesAlone) {
    const tessaril::testing::ScratchDir dir{"tessaril-node"};
    const fs::path path = dir.path() / "validator.key";
    // Four digits decode cleanly to two bytes, so the failure comes from the key length, not from
    // the hex.
    write(path, "0x1234");
    auto r = ValidatorKey::load_or_create(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid key material: signature error");
    // A file that does not parse must keep its content, since overwriting it could destroy a key
    // that is still recoverable.
    EXPECT_EQ(read(path), "0x1234");
}

TEST(ValidatorKeyFile, IoErrorsCarryTheirCause) {
    const tessaril::testing::ScratchDir dir{"tessaril-node"};
    // A directory in place of the key file makes the read fail with EISDIR, which is 21 on Linux.
    fs::create_directory(dir.path() / "validator.key");
    auto r = ValidatorKey::load_or_create(dir.path() / "validator.key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KeyError::Kind::Io);
    EXPECT_EQ(r.error().message(), "io error: Is a directory (os error 21)");
    EXPECT_EQ(r.error().to_error().report(),
              "io error: Is a directory (os error 21)\n\nCaused by:\n    Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(dir.path() / "validator.key"));

    // Neither 0xff nor 0xfe can occur in UTF-8, so this fails as an I/O error before any key
    // parsing.
    write(dir.path() / "bad.key", "\xff\xfe");
    auto u = ValidatorKey::load_or_create(dir.path() / "bad.key");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "io error: stream did not contain valid UTF-8");
}

TEST(KeyFiles, ReadAtMostAFewKibibytes) {
    const tessaril::testing::ScratchDir dir{"tessaril-node"};
    const fs::path big = dir.path() / "big.key";
    // 64 digits plus 5000 spaces make 5064 bytes, over the 4096 limit, although trimming would
    // leave a valid key.
    write(big, std::string(KEY) + std::string(5000, ' '));  // a valid key in white space, too long a file
    ::chmod(big.c_str(), 0600);
    auto v = ValidatorKey::load_or_create(big);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "io error: key file is larger than 4096 bytes");

    // A key path that names an endless device ends at the bound instead of
    // growing without one.
    const fs::path zero = dir.path() / "zero.key";
    // The device reports size zero yet never reaches end of file, so the limit has to count bytes
    // actually read.
    fs::create_symlink("/dev/zero", zero);
    auto z = ValidatorKey::load_or_create(zero);
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().message(), "io error: key file is larger than 4096 bytes");

    const fs::path exact = dir.path() / "exact.key";
    // 64 digits plus 4032 line ends give exactly 4096 bytes, which shows the bound is inclusive.
    write(exact, std::string(KEY) + std::string(4096 - KEY.size(), '\n'));
    ::chmod(exact.c_str(), 0600);
    EXPECT_TRUE(ValidatorKey::load_or_create(exact)) << "a file at the bound still loads";
}

}  // namespace
