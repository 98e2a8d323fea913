/*
 * Tests a write-ahead log by comparing the bytes on disk with images built by a second,
 * hand-written encoder. put_be feeds header and entry, and cat joins their output into whole
 * files. A test either writes such an image and opens it, or drives the log and reads the file
 * back raw, so writer and reader are checked apart from each other. read_all drains an iterator
 * into payloads and errors for comparison. The fixture gives the tests a scratch directory and one
 * path. An open log holds a lock, so a test must let one log go before it opens the same path
 * again.
 */
#include "tessaril/wal/log.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaril/testing/scratch_dir.hpp"

namespace {

namespace wal = qor_rarodadezuva_wal;
using tessaril::Bytes;
using tessaril::ByteView;
using Kind = wal::IoError::Kind;

// The file format written out by hand, independently of the log's writer.
void put_be(Bytes& out, std::uint64_t v, int n) {
    // Most significant byte first: v = 0x0102 with n = 2 pushes 0x01, then 0x02. Bytes of v above
    // the lowest n are dropped.
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Always 12 bytes: 4 of version, then 8 of sequence number.
Bytes header(std::uint64_t seq, std::uint32_t version = 1) {
    Bytes b;
    put_be(b, version, 4);
    put_be(b, seq, 8);
    return b;
}
// 13 bytes before the payload: flag 1, length 8, CRC 4. Left out, crc and len are computed from
// the payload and the entry is consistent; given, they are written as they are, which is how the
// tests forge bad entries without changing the payload bytes.
Bytes entry(const Bytes& payload, std::uint8_t flag = 0, std::optional<std::uint32_t> crc = {},
            std::optional<std::uint64_t> len = {}) {
    // The braces make flag the first byte, not a size.
    Bytes b{flag};
    put_be(b, len.value_or(payload.size()), 8);
    put_be(b, crc.value_or(wal::compute_crc(payload)), 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The stream is closed on return, so the bytes are in the file before the caller opens a log on
// it.
void write_file(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    // Stream buffer iterators take raw bytes; formatted extraction would skip those that look like
    // whitespace.
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One step of the iterator: read_all sets exactly one of the two fields.
struct Item {
    std::optional<Bytes> payload;
    std::optional<wal::IoError> error;
};
std::vector<Item> read_all(const wal::Log& log) {
    std::vector<Item> out;
    auto it = log.iter();
    // EXPECT, because ASSERT needs a function returning void. A failed iter() is recorded as a
    // test failure and gives an empty list.
    EXPECT_TRUE(it) << it.error().text;
    if (!it) return out;
    // Two layers: an empty item means the end, a filled one holds either a payload or an error.
    // Nothing here stops at an error, so the loop relies on the iterator ending after it.
    while (auto item = it->next()) {
        if (*item)
            out.push_back({std::move(**item), {}});
        else
            out.push_back({{}, item->error()});
    }
    return out;
}

class LogTest : public ::testing::Test {
protected:
    // Must stay above path, whose initializer uses it.
    tessaril::testing::ScratchDir dir{"wal-log"};
    std::filesystem::path path = dir.path() / "consensus.wal";
};

TEST(WalCrc, IsTheZlibCrc) {
    // The well-known check value of CRC-32 for these nine digits.
    EXPECT_EQ(wal::compute_crc(text("123456789")), 0xCBF43926u);
    EXPECT_EQ(wal::compute_crc({}), 0u);
}

TEST_F(LogTest, NewFileIsAHeaderAtSequenceZeroAndRestartRewritesIt) {
    {
        auto log = wal::Log::open(path);
        ASSERT_TRUE(log) << log.error().text;
        EXPECT_EQ(log->sequence(), 0u);
        EXPECT_EQ(log->len(), 0u);
        // Spelled out instead of built by header(), so a mistake in that helper would show up
        // here.
        EXPECT_EQ(read_file(path), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
        ASSERT_TRUE(log->append(text("abc")));
        ASSERT_TRUE(log->append({}));
        // Read while the log is still open and without a sync: append must already have handed its
        // bytes to the system.
        EXPECT_EQ(read_file(path), cat({header(0), entry(text("abc")), entry({})}));
        EXPECT_EQ(entry({}).size(), 13u);  // an empty payload: CRC field 0
        ASSERT_TRUE(log->restart(7));
        EXPECT_EQ(log->sequence(), 7u);
        EXPECT_EQ(log->len(), 0u);
        EXPECT_EQ(read_file(path), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}));
        EXPECT_FALSE(log->has_unsynced_changes());
    }
    // Possible only because the block above has closed the first log and released its lock.
    auto again = wal::Log::open(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sequence(), 7u);
    EXPECT_EQ(read_all(*again).size(), 0u);  // count 0 on a 12-byte file: ends at once
}

// Every prefix of a three-entry image: how many entries survive, where the
// file is cut, or which error the open reports.
TEST_F(LogTest, EveryPrefixOfAnImageOpensAsItsCompleteEntries) {
    const std::vector<Bytes> payloads{text("first"), Bytes{}, text("the third payload")};
    Bytes image = header(42);
    // Offsets just past each entry: 12 + 18 = 30, then 43 for the empty payload, then 73.
    std::vector<std::uint64_t> ends;
    for (const auto& p : payloads) {
        auto e = entry(p);
        image.insert(image.end(), e.begin(), e.end());
        ends.push_back(image.size());
    }
    for (std::size_t n = 0; n <= image.size(); ++n) {
        SCOPED_TRACE("prefix " + std::to_string(n));
        write_file(path, Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n)));
        auto log = wal::Log::open(path);
        // An empty file counts as new: it gets a fresh header with sequence 0, not 42.
        if (n == 0) {
            ASSERT_TRUE(log);
            EXPECT_EQ(read_file(path), header(0));
            continue;
        }
        if (n < 4) {
            ASSERT_FALSE(log);
            EXPECT_EQ(log.error().kind, Kind::UnexpectedEof);
            EXPECT_EQ(log.error().text, "failed to fill whole buffer");
            EXPECT_EQ(read_file(path).size(), n);
            continue;
        }
        // 4 to 11 bytes: the version is readable, the sequence number is not.
        if (n < 12) {
            ASSERT_FALSE(log);
            EXPECT_EQ(log.error().kind, Kind::UnexpectedEof);
            EXPECT_EQ(log.error().text, "Failed to read sequence number");
            continue;
        }
        ASSERT_TRUE(log) << log.error().text;
        std::size_t complete = 0;
        // For n = 50 the ends 30 and 43 fit and 73 does not, so complete is 2 and cut is 43: the
        // open must remove the 7 trailing bytes. For n = 12 to 29 only the header remains.
        std::uint64_t cut = 12;
        while (complete < ends.size() && ends[complete] <= n) cut = ends[complete++];
        EXPECT_EQ(log->sequence(), 42u);
        EXPECT_EQ(log->len(), complete);
        EXPECT_EQ(read_file(path).size(), cut);
        auto items = read_all(*log);
        ASSERT_EQ(items.size(), complete);
        for (std::size_t i = 0; i < complete; ++i) EXPECT_EQ(items[i].payload, payloads[i]);
    }
}

TEST_F(LogTest, HeaderFaultsFailTheOpenAndLeaveTheFile) {
    struct Case {
        const char* name;
        Bytes image;
        Kind kind;
        const char* text;
    } cases[] = {
        {"version 2", header(1, 2), Kind::InvalidData, "Invalid WAL version"},
        {"version 0", header(1, 0), Kind::InvalidData, "Invalid WAL version"},
        {"version only", Bytes{0, 0, 0, 1}, Kind::UnexpectedEof, "Failed to read sequence number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.image);
        auto log = wal::Log::open(path);
        ASSERT_FALSE(log);
        EXPECT_EQ(log.error().kind, c.kind);
        EXPECT_EQ(log.error().text, c.text);
        // A refused open must not repair, cut or rewrite the file.
        EXPECT_EQ(read_file(path), c.image);
    }
}

// Faults inside the file are counted at open and reported by the iterator,
// which stops there; the checks run as size, read, flag, CRC.
TEST_F(LogTest, FaultyEntriesAreKeptAtOpenAndReportedWhenRead) {
    const auto good = entry(text("good"));
    struct Case {
        const char* name;
        Bytes bad;
        Kind kind;
        const char* text;
    } cases[] = {
        {"bad CRC", entry(text("bad"), 0, 0x12345678), Kind::InvalidData, "CRC mismatch"},
        {"flag 1", entry(text("bad"), 1), Kind::InvalidData, "Entry is compressed but compression is disabled"},
        {"flag before CRC", entry(text("bad"), 2, 7), Kind::InvalidData,
         "Entry is compressed but compression is disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad entry sits between two good ones. Open counts all three because their lengths
        // add up; it checks neither flag nor CRC.
        const auto image = cat({header(3), good, c.bad, good});
        write_file(path, image);
        auto log = wal::Log::open(path);
        ASSERT_TRUE(log) << log.error().text;
        EXPECT_EQ(log->len(), 3u);
        EXPECT_EQ(read_file(path), image);
        auto items = read_all(*log);
        // One payload and one error: the good entry after the fault is never returned.
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].payload, text("good"));
        ASSERT_TRUE(items[1].error);
        EXPECT_EQ(items[1].error->kind, c.kind);
        EXPECT_EQ(items[1].error->text, c.text);
    }
}

// A length above the reader's limit, inside a (sparse) file of over 1 GiB:
// counted at open, refused by its size before anything is read.
TEST_F(LogTest, OversizedEntryIsReportedBySizeFirst) {
    const std::uint64_t big = wal::MAX_ENTRY_SIZE + 1;
    // Flag 1 and the made-up CRC 9 would be faults too, so getting the size message shows that the
    // size is checked first.
    auto image = cat({header(1), entry(text("x")), entry({}, 1, 9, big)});
    write_file(path, image);
    // Without the added bytes the last entry would be incomplete, and open would cut it off
    // instead of counting it.
    std::filesystem::resize_file(path, image.size() + big);  // the payload: a hole of zeros
    auto log = wal::Log::open(path);
    ASSERT_TRUE(log) << log.error().text;
    EXPECT_EQ(log->len(), 2u);
    auto items = read_all(*log);
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items[1].error);
    EXPECT_EQ(items[1].error->kind, Kind::InvalidData);
    EXPECT_EQ(items[1].error->text, "Entry size 1073741825 exceeds maximum of 1073741824");
}

TEST_F(LogTest, AppendRefusesWhatNoReaderWouldTake) {
    auto log = wal::Log::open(path);
    ASSERT_TRUE(log);
    // Reserved, never touched: the size is refused before any byte is read.
    const std::size_t size = wal::MAX_ENTRY_SIZE + 1;
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto r = log->append(ByteView(static_cast<const std::uint8_t*>(p), size));
    ::munmap(p, size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::InvalidData);
    EXPECT_EQ(r.error().text, "Entry size 1073741825 exceeds maximum of 1073741824");
    EXPECT_EQ(log->len(), 0u);
    // Not even the entry's flag or length may have been written before the refusal.
    EXPECT_EQ(read_file(path), header(0));
}

TEST_F(LogTest, IteratorStopsAtTheEndOfTheFileNotAtTheCount) {
    auto log = wal::Log::open(path);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(text("a")));
    ASSERT_TRUE(log->append(text("b")));
    {
        // Grown behind the log's back: the iterator reads what is there.
        std::ofstream f(path, std::ios::binary | std::ios::app);
        auto e = entry(text("c"));
        f.write(reinterpret_cast<const char*>(e.data()), static_cast<std::streamsize>(e.size()));
    }
    auto items = read_all(*log);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].payload, text("c"));

    // Cut behind its back in the middle of the second entry: a short read.
    std::filesystem::resize_file(path, 12 + 14 + 5);
    // 12 + 14 + 5 leaves the header, the whole first entry, and the flag plus four of the eight
    // length bytes of the second. Open would trim such a tail; an iterator on a log already open
    // reports it.
    items = read_all(*log);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].payload, text("a"));
    ASSERT_TRUE(items[1].error);
    EXPECT_EQ(items[1].error->kind, Kind::UnexpectedEof);
    EXPECT_EQ(items[1].error->text, "failed to fill whole buffer");

    std::filesystem::resize_file(path, 0);
    auto it = log->iter();
    // With no header left iter() itself fails, whereas a file holding just a header gives an
    // iterator that ends at once.
    ASSERT_FALSE(it);
    EXPECT_EQ(it.error().kind, Kind::NotFound);
    EXPECT_EQ(it.error().text, "Empty WAL");
}

TEST_F(LogTest, TruncateAtEntryKeepsThePrefix) {
    auto log = wal::Log::open(path);
    ASSERT_TRUE(log);
    for (auto s : {"one", "two", "three"}) ASSERT_TRUE(log->append(text(s)));
    // The cases share one log and build on each other, so k must not increase. The first, k = 3,
    // keeps everything.
    struct Case {
        std::size_t k;
        Bytes file;
    } cases[] = {
        {3, cat({header(0), entry(text("one")), entry(text("two")), entry(text("three"))})},
        {2, cat({header(0), entry(text("one")), entry(text("two"))})},
        {1, cat({header(0), entry(text("one"))})},
        {0, header(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        ASSERT_TRUE(log->truncate_at_entry(c.k));
        EXPECT_EQ(log->len(), c.k);
        EXPECT_EQ(read_file(path), c.file);
    }
    // Asked to keep more entries than the file has: an error, nothing cut.
    ASSERT_TRUE(log->append(text("one")));
    auto r = log->truncate_at_entry(2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "failed to fill whole buffer");
    EXPECT_EQ(log->len(), 1u);
    EXPECT_EQ(read_file(path), cat({header(0), entry(text("one"))}));
}

TEST_F(LogTest, ASecondOpenIsRefusedInThisProcessAndInAnother) {
    auto first = wal::Log::open(path);
    ASSERT_TRUE(first);
    const std::string refused = "Failed to acquire exclusive advisory lock: the file is already locked";
    // The lock must also hold within one process, which a classic fcntl record lock, owned by the
    // process, would not ensure.
    auto second = wal::Log::open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, Kind::Other);
    EXPECT_EQ(second.error().text, refused);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code, since a failed assertion here would not reach the
    // parent. Leaving by _exit keeps it from running the parent's destructors or the remaining
    // tests.
    if (child == 0) {
        auto r = wal::Log::open(path);
        ::_exit(!r && r.error().text == refused ? 0 : 1);
    }
    int status = 0;
    // Once the child has been reaped, its inherited copies of the first log's descriptors are
    // closed too, so they cannot affect the reopen below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    first = wal::Log::open(dir.path() / "other.wal");  // the old log closes: its lock goes
    EXPECT_TRUE(wal::Log::open(path));
}

TEST_F(LogTest, AnUnopenablePathReportsTheSystemError) {
    auto log = wal::Log::open(dir.path() / "missing" / "consensus.wal");
    ASSERT_FALSE(log);
    // A missing directory is reported as a system error and is not created; NotFound is what
    // iter() uses for an empty file.
    EXPECT_EQ(log.error().kind, Kind::Os);
    EXPECT_EQ(log.error().text, "No such file or directory (os error 2)");
}

}  // namespace
