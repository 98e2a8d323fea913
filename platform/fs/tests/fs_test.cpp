#include "tessaril/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tessaril/testing/scratch_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using tessaril::Bytes;

void write(const stdfs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A bounded read takes a file of exactly the limit and refuses one byte
// more, without reading past it (a device file would otherwise never end).
TEST(ReadFile, LimitIsInclusive) {
    const tessaril::testing::ScratchDir dir{"tessaril-fs"};
    write(dir.path() / "at", std::string(68, 'k'));
    write(dir.path() / "over", std::string(69, 'k'));
    auto at = tessaril::fs::read_file(dir.path() / "at", 68);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, Bytes(68, 'k'));
    auto over = tessaril::fs::read_file(dir.path() / "over", 68);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "file is larger than 68 bytes");
    auto dev = tessaril::fs::read_file("/dev/zero", 16);
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().message(), "file is larger than 16 bytes");
    auto missing = tessaril::fs::read_file(dir.path() / "none", 68);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    auto directory = tessaril::fs::read_file(dir.path(), 68);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
}

// Binary content goes through unchanged, at 0600, and leaves no temporary.
TEST(WriteNewFileAtomically, BinaryContentOwnerOnly) {
    const tessaril::testing::ScratchDir dir{"tessaril-fs"};
    const Bytes content = {0x08, 0x01, 0x12, 0x40, 0x00, 0xff};
    ASSERT_TRUE(tessaril::fs::write_new_file_atomically(dir.path() / "node.key", tessaril::ByteView(content)));
    auto back = tessaril::fs::read_file(dir.path() / "node.key", 100);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, content);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "node.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

}  // namespace
