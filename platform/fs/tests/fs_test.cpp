#include "tessaril/fs/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tessaril/testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tessaril::fs::write_new_file_atomically;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(AtomicKeyWrite, NeverReplacesAFileCreatedMeanwhile) {
    const tessaril::testing::ScratchDir dir{"tessaril-fs"};
    const fs::path path = dir.path() / "validator.key";
    write(path, "theirs");
    auto r = write_new_file_atomically(path, "ours");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "File exists (os error 17)");
    EXPECT_EQ(read(path), "theirs");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicKeyWrite, ModeIgnoresAPermissiveUmask) {
    const tessaril::testing::ScratchDir dir{"tessaril-fs"};
    const mode_t old = ::umask(0);
    auto r = write_new_file_atomically(dir.path() / "k", "x");
    ::umask(old);
    ASSERT_TRUE(r);
    EXPECT_EQ(mode_of(dir.path() / "k"), 0600u);
}

TEST(KeyFileRead, BoundedAndUtf8) {
    const tessaril::testing::ScratchDir dir{"tessaril-fs"};
    struct Case {
        const char* name;
        std::string content;
        const char* error;  // nullptr: read back as written
    };
    const Case cases[] = {
        {"at the bound", std::string(tessaril::fs::MAX_KEY_FILE_BYTES, 'a'), nullptr},
        {"one byte past it", std::string(tessaril::fs::MAX_KEY_FILE_BYTES + 1, 'a'),
         "key file is larger than 4096 bytes"},
        {"ill-formed UTF-8", "\xff\xfe", "stream did not contain valid UTF-8"},
        {"empty", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / c.name;
        write(path, c.content);
        ::chmod(path.c_str(), 0600);
        auto r = tessaril::fs::read_key_file(path, "tessaril::fs::test");
        if (c.error != nullptr) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.content);
        }
    }
    auto d = tessaril::fs::read_key_file(dir.path(), "tessaril::fs::test");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "Is a directory (os error 21)");
}

TEST(CreateDirAll, MakesMissingAncestorsAndAcceptsExisting) {
    const tessaril::testing::ScratchDir dir{"tessaril-fs"};
    const fs::path deep = dir.path() / "a" / "b" / "c";
    ASSERT_TRUE(tessaril::fs::create_dir_all(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(tessaril::fs::create_dir_all(deep));
    EXPECT_TRUE(tessaril::fs::create_dir_all(""));
    write(dir.path() / "file", "x");
    auto r = tessaril::fs::create_dir_all(dir.path() / "file" / "sub");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
}

}  // namespace
