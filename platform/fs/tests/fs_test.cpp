/*
 * Exercises the file-system functions on real files in scratch directories and checks what is left
 * on disk as well as the returned result. Content goes in through the testing helpers or the
 * function under test, and is read back to compare bytes, mode bits and directory entries.
 * Failures are matched by their full message, so the expected texts depend on Linux errno numbers
 * and the C library's English wording. The cases share no files, but one changes the process-wide
 * umask and another needs a second thread.
 */
#include "tessaril/fs/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tessaril/testing/files.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tessaril::fs::write_new_file_atomically;
using tessaril::Bytes;

using tessaril::testing::read;
using tessaril::testing::write;
using tessaril::testing::mode_of;

TEST(AtomicKeyWrite, NeverReplacesAFileCreatedMeanwhile) {
    const tessaril::testing::ScratchDir dir{"tessaril-fs"};
    const fs::path path = dir.path() / "validator.key";
    write(path, "theirs");
    auto r = write_new_file_atomically(path, "ours");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "File exists (os error 17)");
    EXPECT_EQ(read(path), "theirs");
    // A single entry means the temporary file was unlinked too. EEXIST is not among the link
    // errors that lead to the rename fallback, so the call fails at once and cleans up.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicKeyWrite, ModeIgnoresAPermissiveUmask) {
    const tessaril::testing::ScratchDir dir{"tessaril-fs"};
    // The umask belongs to the whole process, so it is put back before the first assertion, which
    // could leave the test early.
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
    // The reader's buffer holds 4097 bytes: 4096 read bytes leave one spare and pass, while 4097
    // fill it and are refused.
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
        // With mode 0600 no group or other bits are set, so the permission warning is not logged
        // for these files.
        auto r = tessaril::fs::read_key_file(path, "tessaril::fs::test");
        if (c.error != nullptr) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.content);
        }
    }
    // Opening a directory read-only succeeds on Linux; the error comes from the first read, as
    // EISDIR.
    auto d = tessaril::fs::read_key_file(dir.path(), "tessaril::fs::test");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "Is a directory (os error 21)");
}

TEST(CreateDirAll, MakesMissingAncestorsAndAcceptsExisting) {
    const tessaril::testing::ScratchDir dir{"tessaril-fs"};
    const fs::path deep = dir.path() / "a" / "b" / "c";
    // The first mkdir fails with ENOENT, so the call recurses to the parent until one can be made,
    // then creates the children on the way back.
    ASSERT_TRUE(tessaril::fs::create_dir_all(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(tessaril::fs::create_dir_all(deep));
    EXPECT_TRUE(tessaril::fs::create_dir_all(""));
    write(dir.path() / "file", "x");
    // A regular file as parent gives ENOTDIR rather than ENOENT, so there is no recursion, and the
    // error saved from mkdir is the one reported.
    auto r = tessaril::fs::create_dir_all(dir.path() / "file" / "sub");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
}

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
    // The device never reports an end, so the read stops once its 17-byte buffer is full, and 17
    // exceeds 16.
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
    // The zero byte would cut the content short if it were handled as a C string, and 0xff is
    // never valid in UTF-8, so a text reader would refuse it.
    const Bytes content = {0x08, 0x01, 0x12, 0x40, 0x00, 0xff};
    ASSERT_TRUE(tessaril::fs::write_new_file_atomically(dir.path() / "node.key", tessaril::ByteView(content)));
    auto back = tessaril::fs::read_file(dir.path() / "node.key", 100);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, content);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "node.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The name shows the old file or the whole new one; a failure leaves the old
// file and no part. A FIFO is written in place: it cannot be renamed onto.
TEST(ReplaceFileAtomically, ReplacesWholeOrNotAtAll) {
    tessaril::testing::ScratchDir dir;
    const auto path = dir.path() / "out.json";
    write(path, "old");
    ASSERT_TRUE(tessaril::fs::replace_file_atomically(path, "new text"));
    EXPECT_EQ(read(path), "new text");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.json.part"));
    // A directory is not a regular file, so it takes the in-place branch, where opening it for
    // writing fails before a ".part" file is created.
    const auto blocked = dir.path() / "dir-in-the-way";
    std::filesystem::create_directories(blocked / "inside");
    auto r = tessaril::fs::replace_file_atomically(blocked, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Is a directory (os error 21)");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "dir-in-the-way.part"));

    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    // Opening a FIFO for writing blocks until a reader opens it, so the reader needs its own
    // thread, started first. It sees the end once the writer closes, and the join makes `got`
    // ready to compare.
    std::thread reader([&] { got = read(fifo); });
    ASSERT_TRUE(tessaril::fs::replace_file_atomically(fifo, "through the pipe"));
    reader.join();
    EXPECT_EQ(got, "through the pipe");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fifo.part"));
}

}  // namespace
