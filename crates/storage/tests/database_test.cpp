/*
 * Runs the RocksDB-backed Database against real directories, from opening and log recovery through
 * staged and direct writes to scans, root-cache rules and checkpoints. A direct handle shows what
 * RocksDB holds, while a staged handle adds an overlay that commit_staged writes as one batch, so
 * the tests write through one kind and read through another. Tests that open a directory again
 * close the first handle in an inner block, because RocksDB keeps the directory locked while it is
 * open. Fixture tests start with a fresh database, but the rows of a table-driven test share it,
 * so their order and keys matter.
 */
#include "tessaril/storage/database.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <rocksdb/utilities/options_util.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "options.hpp"
#include "test_util.hpp"

// posix_spawn takes the child's environment as an argument, and POSIX leaves it to the program to
// declare this variable. Passing it on lets the child inherit the test's environment.
extern char** environ;

namespace tessaril_storage::db {
namespace {

using testing::b;
using testing::s;
using testing::TempDir;
using tessaril::Bytes;
using tessaril::ByteView;

// ASSERT macros need a void function, so a failed open is recorded with ADD_FAILURE, which prints
// the reason and marks the test as failed.
Database open_ok(const std::filesystem::path& dir, Database::Options options = {}) {
    auto r = Database::open(dir, options);
    if (!r) ADD_FAILURE() << r.error().message();
    return std::move(r).value();
}

// Separates the two layers of a read: an error from get fails the test, while an empty optional
// inside a success means the key is absent. A stored empty value therefore stays distinct from a
// missing key.
std::optional<std::string> get_text(const Database& db, std::string_view cf, std::string_view key) {
    auto r = db.get(cf, tessaril::as_bytes(key));
    // The message is streamed only when the check fails, so error() is not called on a success.
    EXPECT_TRUE(r) << r.error().message();
    if (!r || !*r) return std::nullopt;
    return s(**r);
}

// Keeps the order of the scan, so comparing the result with a vector checks the key order as well
// as the contents.
std::vector<std::pair<std::string, std::string>> texts(const std::vector<Entry>& entries) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : entries) out.emplace_back(s(e.key), s(e.value));
    return out;
}

// RocksDB keeps a default family in every database, so its name joins the listed ones. A set makes
// the comparison independent of the order in which families were created.
std::set<std::string> expected_family_names() {
    std::set<std::string> names(COLUMN_FAMILIES.begin(), COLUMN_FAMILIES.end());
    names.insert(std::string(DEFAULT_COLUMN_FAMILY));
    return names;
}

// Reads the names from the directory without opening the database, so the answer is what is on
// disk and not what an open handle reports.
std::set<std::string> stored_family_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    const rocksdb::Status st = rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), dir.string(), &names);
    EXPECT_TRUE(st.ok()) << st.ToString();
    return {names.begin(), names.end()};
}

// Pins both texts of an error word for word: message() is the readable one, debug() shows the kind
// with its payload. Of these four kinds only the RocksDB one carries a cause.
TEST(StorageError, DisplayAndDebugTexts) {
    struct Case {
        StorageError error;
        const char* display;
        const char* debug;
        bool has_cause;
    };
    const Case cases[] = {
        {StorageError::rocksdb("IO error: disk full"), "rocksdb error: IO error: disk full",
         R"(RocksDb(Error { message: "IO error: disk full" }))", true},
        {StorageError::missing_column_family("Blocks"), "column family not found: Blocks",
         R"(MissingColumnFamily("Blocks"))", false},
        {StorageError::codec("commit_staged on a direct handle"), "codec error: commit_staged on a direct handle",
         R"(Codec("commit_staged on a direct handle"))", false},
        {StorageError::not_found(), "not found", "NotFound", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.message(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.cause() != nullptr, c.has_cause);
    }
}

// A reported count of 0 is how the standard library says the number of processors is unknown; it
// falls back to 2 threads. The other counts pass unchanged, so 1 stays 1 and 64 is not capped.
TEST(OpenOptions, BackgroundThreadsFromProcessorCount) {
    struct Case {
        unsigned reported;
        int threads;
    };
    for (const Case c : {Case{0, 2}, Case{1, 1}, Case{2, 2}, Case{15, 15}, Case{64, 64}}) {
        SCOPED_TRACE(c.reported);
        EXPECT_EQ(background_threads(c.reported), c.threads);
        // The number must also reach the options RocksDB is opened with, so the helper alone is
        // not enough.
        EXPECT_EQ(database_options(c.reported).max_background_jobs, c.threads);
    }
}

// require_lz4 takes the supported list as an argument, which lets these cases describe libraries
// that are not linked here.
TEST(OpenOptions, RequiresLz4) {
    using rocksdb::CompressionType;
    struct Case {
        const char* name;
        // LZ4HC is a separate value of this enum, so a list that holds it without plain LZ4 has to
        // be refused.
        std::vector<CompressionType> supported;
        bool ok;
    };
    const Case cases[] = {
        {"LZ4 among others", {rocksdb::kSnappyCompression, rocksdb::kLZ4Compression}, true},
        {"only LZ4HC is not LZ4", {rocksdb::kLZ4HCCompression, rocksdb::kZSTD}, false},
        {"no compression at all", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = require_lz4(c.supported);
        EXPECT_EQ(bool(r), c.ok);
        if (!r) {
            EXPECT_EQ(r.error().message(),
                      "rocksdb error: LZ4 compression is not supported by the linked RocksDB library");
        }
    }
    // The cases above use made-up lists. This asks the linked library itself, so a build without
    // LZ4 is named here and not only through failed opens elsewhere.
    const auto linked = rocksdb::GetSupportedCompressions();
    EXPECT_TRUE(require_lz4(linked)) << "the linked RocksDB lacks LZ4: Database::open refuses to run";
}

// Writes 200 single puts (one write-ahead-log record each) and closes
// without a flush, so every write lives only in the log; returns its path.
std::filesystem::path database_in_its_log(const std::filesystem::path& dir) {
    {
        // The handle lives in an inner block so that the database is closed, and its log complete
        // on disk, before the directory is searched.
        Database db = open_ok(dir);
        // Adding 1000 gives the keys k1000 to k1199, all of one width. Write order is then also
        // key order, and the last record in the log is known to be k1199.
        for (int i = 0; i < 200; ++i) {
            std::string key = "k";
            key += std::to_string(1000 + i);  // appended: gcc 12 warns falsely on "k" + string
            EXPECT_TRUE(db.put("meta", tessaril::as_bytes(key), tessaril::as_bytes(std::string(100, 'v'))));
        }
    }
    std::filesystem::path log;
    // The size limit picks the log with the data if the directory holds another one: 200 values of
    // 100 bytes are at least 20,000 bytes, well above 10,000.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".log" && std::filesystem::file_size(e.path()) > 10'000) log = e.path();
    EXPECT_FALSE(log.empty()) << "no write-ahead log with the writes";
    return log;
}

// Tells two kinds of log damage apart. A bad record with good ones after it means committed data
// is at risk, so opening fails; an incomplete record at the very end is what an interrupted write
// leaves, so it is dropped.
TEST(DatabaseOpen, RefusesADamagedLogButRecoversATornTail) {
    {
        // Four bytes flipped in the middle of the log: refused, naming the
        // damage, instead of opening at the last good record.
        TempDir dir;
        const auto log = database_in_its_log(dir.path());
        std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
        // A third of the way in, many good records still follow, so the damage cannot pass for a
        // torn tail.
        f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(log) / 3));
        f.write("\xde\xad\xbe\xef", 4);
        // Closing flushes the stream, so the flipped bytes are in the file before the open below
        // reads it.
        f.close();
        auto r = Database::open(dir.path());
        ASSERT_FALSE(r) << "a damaged log must not roll the database back silently";
        EXPECT_EQ(r.error().kind, StorageError::Kind::RocksDb);
        EXPECT_NE(r.error().message().find("Corruption"), std::string::npos) << r.error().message();
    }
    {
        // The last record cut short, as a crash mid-write leaves it: opens
        // with every record before it.
        TempDir dir;
        const auto log = database_in_its_log(dir.path());
        // A record holds a value of 100 bytes, so cutting 20 bytes reaches only into the last one.
        // k1199 is lost and k1198, just before it, stays whole.
        std::filesystem::resize_file(log, std::filesystem::file_size(log) - 20);
        Database db = open_ok(dir.path());
        EXPECT_EQ(get_text(db, "meta", "k1000"), std::string(100, 'v'));
        EXPECT_EQ(get_text(db, "meta", "k1198"), std::string(100, 'v'));
        EXPECT_EQ(get_text(db, "meta", "k1199"), std::nullopt);
    }
}

// A file system whose files stop taking bytes once `full` is set, as a disk
// that has run out of space does.
class FullDisk final : public rocksdb::FileSystemWrapper {
public:
    // Passes calls on to the default file system. The flag is shared with the test and handed to
    // the files opened here, so one store to it also stops files that are already open.
    explicit FullDisk(std::shared_ptr<std::atomic<bool>> full)
        : rocksdb::FileSystemWrapper(rocksdb::FileSystem::Default()), m_full(std::move(full)) {}
    const char* Name() const override { return "FullDisk"; }
    // When the flag is set, no file is created. Otherwise the real file is opened and then
    // wrapped, so that its later writes are checked too.
    rocksdb::IOStatus NewWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                      std::unique_ptr<rocksdb::FSWritableFile>* result,
                                      rocksdb::IODebugContext* dbg) override {
        if (*m_full) return rocksdb::IOStatus::NoSpace("No space left on device");
        auto st = target()->NewWritableFile(name, options, result, dbg);
        // Wrapped only after a successful open, since a failed one leaves no file to take over.
        // The wrapper owns the real file from here on.
        if (st.ok()) *result = std::make_unique<File>(std::move(*result), m_full);
        return st;
    }

private:
    // Asks the flag at each append and sync, so a file opened while there was space fails as soon
    // as the flag is set. Calls not overridden here, such as closing, go through the base class to
    // the real file.
    class File final : public rocksdb::FSWritableFileOwnerWrapper {
    public:
        File(std::unique_ptr<rocksdb::FSWritableFile> f, std::shared_ptr<std::atomic<bool>> full)
            : rocksdb::FSWritableFileOwnerWrapper(std::move(f)), m_full(std::move(full)) {}
        rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                                 rocksdb::IODebugContext* dbg) override {
            if (*m_full) return rocksdb::IOStatus::NoSpace("No space left on device");
            return target()->Append(data, o, dbg);
        }
        // RocksDB calls this overload when it passes checksum information along with the data.
        // Both have to refuse, or writes could still get through on a full disk.
        rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                                 const rocksdb::DataVerificationInfo& v, rocksdb::IODebugContext* dbg) override {
            if (*m_full) return rocksdb::IOStatus::NoSpace("No space left on device");
            return target()->Append(data, o, v, dbg);
        }
        // Refusing the sync as well keeps bytes that were appended before the flag was set from
        // being reported as durable after it.
        rocksdb::IOStatus Sync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
            if (*m_full) return rocksdb::IOStatus::NoSpace("No space left on device");
            return target()->Sync(o, dbg);
        }

    private:
        // Atomic because RocksDB may write from background threads while the test changes the
        // flag. Shared ownership keeps it alive as long as a file still refers to it.
        std::shared_ptr<std::atomic<bool>> m_full;
    };
    std::shared_ptr<std::atomic<bool>> m_full;
};

// Commits once with space and once without, then reopens the directory to compare what was
// reported with what was kept.
TEST(DatabaseWrites, AFullDiskIsReportedOnceAndLosesNothingCommitted) {
    TempDir dir;
    auto full = std::make_shared<std::atomic<bool>>(false);
    // The options below hold a bare pointer to this environment. It is declared outside the inner
    // block so that it outlives the database that uses it.
    const auto env = rocksdb::NewCompositeEnv(std::make_shared<FullDisk>(full));
    std::vector<std::string> reported;
    {
        Database::Options options;
        options.env = env.get();
        // Appends to a vector declared outside the block, so the reference stays valid for the
        // whole life of the database.
        options.on_write_failure = [&](const StorageError& e) { reported.push_back(e.message()); };
        Database db = open_ok(dir.path(), options);
        Database stage = db.staged_handle();
        ASSERT_TRUE(stage.put("meta", tessaril::as_bytes("kept"), tessaril::as_bytes("1")));
        ASSERT_TRUE(stage.commit_staged());
        EXPECT_TRUE(reported.empty());

        *full = true;
        // Staging changes only the overlay in memory, so it succeeds on the full disk. The failure
        // appears at the commit, where the batch has to be written.
        ASSERT_TRUE(stage.put("meta", tessaril::as_bytes("lost"), tessaril::as_bytes("2")));
        auto failed = stage.commit_staged();
        ASSERT_FALSE(failed) << "a commit the disk did not take is no success";
        EXPECT_NE(failed.error().message().find("No space left on device"), std::string::npos)
            << failed.error().message();
        // A direct write fails after that too, but it must not reach the callback: the count below
        // is still one.
        EXPECT_FALSE(db.put("meta", tessaril::as_bytes("again"), tessaril::as_bytes("3")));
        ASSERT_EQ(reported.size(), 1u) << "the owner hears of the first failure only";
        // The callback gets the same text as the caller of the failed commit, so a log entry and a
        // returned error can be matched.
        EXPECT_EQ(reported[0], failed.error().message());
        *full = false;  // closing may write again
    }
    // Opened again on the ordinary file system. The commit from before the failure is there, and
    // the failed one left nothing behind, not even through the log.
    Database db = open_ok(dir.path());
    EXPECT_EQ(get_text(db, "meta", "kept"), "1");
    EXPECT_EQ(get_text(db, "meta", "lost"), std::nullopt);
}

// Looks at a new database from outside, first by the family names on disk and then by the options
// RocksDB saved. The two parent directories do not exist yet either, so the open has to create
// them.
TEST(DatabaseOpen, CreatesNestedDirectoryWithEveryFamilyAndTheFixedOptions) {
    TempDir tmp;
    const auto dir = tmp.path() / "data" / "nested" / "db";
    { const Database db = open_ok(dir); }
    EXPECT_EQ(stored_family_names(dir), expected_family_names());

    // The OPTIONS file RocksDB wrote is the record of what the database runs with.
    rocksdb::ConfigOptions config;
    rocksdb::DBOptions db_options;
    std::vector<rocksdb::ColumnFamilyDescriptor> families;
    const rocksdb::Status st = rocksdb::LoadLatestOptions(config, dir.string(), &db_options, &families);
    ASSERT_TRUE(st.ok()) << st.ToString();
    EXPECT_TRUE(db_options.create_if_missing);
    EXPECT_TRUE(db_options.create_missing_column_families);
    // The sizes are in bytes: 67,108,864 is 64 MiB for the log, 50,331,648 is 48 MiB for the write
    // buffers together, and 4,194,304 further down is 4 MiB for an info log file.
    EXPECT_EQ(db_options.max_total_wal_size, 67'108'864u);
    EXPECT_EQ(db_options.db_write_buffer_size, 50'331'648u);
    EXPECT_EQ(db_options.keep_log_file_num, 5u);
    EXPECT_EQ(db_options.max_log_file_size, 4'194'304u);
    EXPECT_TRUE(db_options.paranoid_checks);
    // This mode is what lets a database with a torn last record open while damage further up in
    // the log is refused.
    EXPECT_EQ(db_options.wal_recovery_mode, rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords);
    // Depends on the machine, so the expected value is computed with the same helper and not
    // written as a number.
    EXPECT_EQ(db_options.max_background_jobs, background_threads(std::thread::hardware_concurrency()));
    // The default family is one of the twelve.
    ASSERT_EQ(families.size(), 12u);
    const rocksdb::ColumnFamilyOptions defaults;
    // The default family keeps RocksDB's own settings. The others must have LZ4 and a write buffer
    // of 8,388,608 bytes, which is 8 MiB, so a family opened without the tuned options shows up
    // here by name.
    for (const auto& family : families) {
        SCOPED_TRACE(family.name);
        if (family.name == DEFAULT_COLUMN_FAMILY) {
            EXPECT_EQ(family.options.compression, defaults.compression);
            EXPECT_EQ(family.options.write_buffer_size, defaults.write_buffer_size);
        } else {
            EXPECT_EQ(family.options.compression, rocksdb::kLZ4Compression);
            EXPECT_EQ(family.options.write_buffer_size, 8'388'608u);
        }
    }
}

TEST(DatabaseOpen, AddsMissingFamiliesToAnExistingDatabase) {
    TempDir tmp;
    const auto dir = tmp.path() / "db";
    {
        // Built with plain RocksDB calls, because Database::open would create the whole set of
        // families at once and leave nothing to add.
        rocksdb::Options options;
        options.create_if_missing = true;
        rocksdb::DB* raw = nullptr;
        ASSERT_TRUE(rocksdb::DB::Open(options, dir.string(), &raw).ok());
        // Takes ownership right after the open, so an assertion that returns early from here on
        // still closes the database and releases its lock.
        std::unique_ptr<rocksdb::DB> older(raw);
        rocksdb::ColumnFamilyHandle* blocks = nullptr;
        ASSERT_TRUE(older->CreateColumnFamily(rocksdb::ColumnFamilyOptions(), "blocks", &blocks).ok());
        ASSERT_TRUE(older->Put(rocksdb::WriteOptions(), blocks, "h", "block").ok());
        // A family handle has to be given back before its database is closed, which happens at the
        // end of this block.
        ASSERT_TRUE(older->DestroyColumnFamilyHandle(blocks).ok());
    }
    // Confirms the starting point: the default family and "blocks", nothing else.
    ASSERT_EQ(stored_family_names(dir).size(), 2u);
    {
        const Database db = open_ok(dir);
        EXPECT_EQ(get_text(db, "blocks", "h"), "block");
        // A family added by the open must be usable at once and empty, while the entry in the
        // older family above is untouched.
        auto vsets = db.iter_cf("vsets");
        ASSERT_TRUE(vsets);
        EXPECT_TRUE(vsets->empty());
    }
    EXPECT_EQ(stored_family_names(dir), expected_family_names());
}

// Covers the three ways a write reaches RocksDB (direct put, batch, staged commit) and one that
// does not, a staged put whose stage is dropped.
TEST(DatabaseOpen, ReopenKeepsEveryWriteAndStartsWithAFreshCache) {
    TempDir tmp;
    {
        const Database db = open_ok(tmp.path());
        ASSERT_TRUE(db.put("meta", b("direct"), b("1")));
        WriteBatch batch(db);
        ASSERT_TRUE(batch.put("blocks", b("batched"), b("2")));
        ASSERT_TRUE(db.write_batch(std::move(batch)));
        const Database stage = db.staged_handle();
        // Keys in this family begin with a 20-byte address. This text has 23 bytes, so it is long
        // enough to count as a write for one address.
        ASSERT_TRUE(stage.put("storage", b("staged-storage-key-0000"), b("3")));
        ASSERT_TRUE(stage.commit_staged());
        ASSERT_TRUE(stage.put("meta", b("dropped"), b("4")));  // never committed
        // Shows that the storage write moved the counter. Without this, finding 0 after the reopen
        // would prove nothing.
        EXPECT_GT(db.roots().generation(), 0u);
    }
    const Database db = open_ok(tmp.path());
    EXPECT_EQ(get_text(db, "meta", "direct"), "1");
    EXPECT_EQ(get_text(db, "blocks", "batched"), "2");
    EXPECT_EQ(get_text(db, "storage", "staged-storage-key-0000"), "3");
    EXPECT_EQ(get_text(db, "meta", "dropped"), std::nullopt);
    // The cache lives in memory with the open database and is not stored: a new open begins at
    // generation 0, unprimed and without roots, whatever the last one had reached.
    EXPECT_EQ(db.roots().generation(), 0u);
    EXPECT_FALSE(db.roots().primed());
    EXPECT_EQ(db.roots().size(), 0u);
}

TEST(DatabaseOpen, RefusesAPathWithANulByte) {
    TempDir tmp;
    // The length is passed because a plain literal would end at the NUL. The path is then "db", a
    // NUL and "x"; an interface that takes C strings would read it as just "db".
    const std::string path = (tmp.path() / "db").string() + std::string("\0x", 2);
    auto r = Database::open(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StorageError::Kind::RocksDb);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(r.error().message().rfind("rocksdb error: path contains a NUL byte", 0), 0u) << r.error().message();
    // The refusal has to come before the disk is touched, or a database would appear under the
    // shortened name.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "db"));
}

// A child process that opens the database and keeps it until its stdin closes.
class Holder {
public:
    // Connects two pipes to the child's stdin and stdout. Nothing is written to its stdin: keeping
    // that end open is what keeps the child running, and closing it tells the child to finish.
    explicit Holder(const std::filesystem::path& dir) {
        int to_child[2];
        int from_child[2];
        // O_CLOEXEC keeps the original descriptors out of the child, while the copies made by dup2
        // stay open there. Otherwise the child would hold the write end of its own stdin and never
        // see it close.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        const std::string program = TESSARIL_STORAGE_TEST_CHILD;
        const std::string mode = "hold";
        const std::string path = dir.string();
        // posix_spawn wants pointers to non-const characters but does not change the strings. They
        // are named locals so that the pointers stay valid during the call.
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()),
                        const_cast<char*>(path.c_str()), nullptr};
        const int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        // The parent keeps only its own ends. With its copy of the child's stdout closed, a read
        // gets end of file once the child is gone and does not wait for ever.
        m_stdin = to_child[1];
        m_stdout = from_child[0];
        if (rc != 0) throw std::runtime_error("posix_spawn");
    }
    ~Holder() { release(); }

    // Reads one byte at a time so that nothing after the newline is consumed. End of file also
    // ends the line, so a child that died early gives an empty or partial text and the caller's
    // comparison fails.
    std::string read_line() {
        std::string line;
        char c;
        while (::read(m_stdout, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Closes the child's stdin before waiting for it; the other way round, the wait would never
    // return. The exit status is kept, so a second call, such as the one from the destructor,
    // returns it again without waiting.
    int release() {
        if (m_pid <= 0) return m_status;
        ::close(m_stdin);
        ::close(m_stdout);
        ::waitpid(m_pid, &m_status, 0);
        // Marks the child as collected. Its process id may be used again by the system and must
        // not be waited for twice.
        m_pid = -1;
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_status = -1;
};

TEST(DatabaseOpen, FailsWithTheLockErrorWhileAnotherProcessHoldsIt) {
    TempDir tmp;
    Holder holder(tmp.path());
    // Waiting for this line keeps the open below from racing the child for the lock.
    ASSERT_EQ(holder.read_line(), "ready");

    auto r = Database::open(tmp.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StorageError::Kind::RocksDb);
    const std::string text = r.error().message();
    // The text comes from RocksDB and is checked by its beginning, since the rest depends on the
    // path and the system. The lock file's name is looked for separately.
    EXPECT_EQ(text.rfind("rocksdb error: IO error: While lock file: ", 0), 0u) << text;
    EXPECT_NE(text.find((tmp.path() / "LOCK").string()), std::string::npos) << text;

    // Returns only when the child has exited, so its lock is gone before the last open, which must
    // succeed on the same directory.
    const int status = holder.release();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(Database::open(tmp.path()));
}

class DatabaseTest : public ::testing::Test {
protected:
    // Declared before m_db because members are built in order and destroyed in reverse: the
    // directory is there before the open, and the database is closed before the directory object
    // goes away.
    TempDir m_tmp;
    Database m_db = open_ok(m_tmp.path());
};

// Family names are case-sensitive, so "Blocks" is unknown although "blocks" exists. The operations
// must give the same error on a direct and on a staged handle.
TEST_F(DatabaseTest, UnknownFamilyFailsEveryOperationOnBothKinds) {
    const Database staged = m_db.staged_handle();
    using Op = std::function<tessaril::Result<void, StorageError>(const Database&)>;
    struct Case {
        const char* name;
        Op op;
    };
    const auto key = b("k");
    const Case cases[] = {
        {"handle", [](const Database& d) -> tessaril::Result<void, StorageError> {
             // The macro returns an error from the lambda at once, and a value is dropped. That
             // reduces operations with different results to the single Op type.
             TESSARIL_TRY(d.handle("Blocks"));
             return {};
         }},
        {"get", [&](const Database& d) -> tessaril::Result<void, StorageError> {
             TESSARIL_TRY(d.get("Blocks", key));
             return {};
         }},
        {"put", [&](const Database& d) { return d.put("Blocks", key, key); }},
        {"delete", [&](const Database& d) { return d.delete_("Blocks", key); }},
        {"iter_cf", [](const Database& d) -> tessaril::Result<void, StorageError> {
             TESSARIL_TRY(d.iter_cf("Blocks"));
             return {};
         }},
        {"iter_prefix", [&](const Database& d) -> tessaril::Result<void, StorageError> {
             TESSARIL_TRY(d.iter_prefix("Blocks", key));
             return {};
         }},
        {"for_each_from", [&](const Database& d) {
             return d.for_each_from("Blocks", key, [](ByteView, ByteView) -> tessaril::Result<void, std::string> {
                 return {};
             });
         }},
        {"WriteBatch::put", [&](const Database& d) {
             // The batch is never written: the name is checked when the operation is added, so the
             // append itself has to fail.
             WriteBatch batch(d);
             return batch.put("Blocks", key, key);
         }},
        {"WriteBatch::delete", [&](const Database& d) {
             WriteBatch batch(d);
             return batch.delete_("Blocks", key);
         }},
    };
    // m_db is not const here but staged is, and a braced list needs one element type, hence the
    // cast.
    for (const Database* handle : {static_cast<const Database*>(&m_db), &staged}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (handle->is_staged() ? " (staged)" : " (direct)"));
            auto r = c.op(*handle);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), StorageError::missing_column_family("Blocks"));
            EXPECT_EQ(r.error().message(), "column family not found: Blocks");
        }
    }
    // Staging checks the family first: nothing was recorded by the failed writes.
    auto staged_put = staged.stage("Blocks", key, ByteView(key));
    ASSERT_FALSE(staged_put);
    // An overlay that had kept one of the refused writes would have to look up the unknown family
    // at this point.
    EXPECT_TRUE(staged.commit_staged());
    // A direct handle answers stage() with false before any lookup.
    auto direct_stage = m_db.stage("Blocks", key, ByteView(key));
    ASSERT_TRUE(direct_stage);
    EXPECT_FALSE(*direct_stage);
    // "default" is a real family, though nothing of ours lives in it.
    EXPECT_TRUE(m_db.handle("default"));
    // The key is absent, so this is a success that holds no value, not an error.
    EXPECT_TRUE(m_db.get("default", key));
}

// Each row starts from an optional committed value, applies its steps to a stage, and compares
// what the stage, the direct handle and a new stage read before and after the commit.
TEST_F(DatabaseTest, StagedAndDirectVisibility) {
    struct Step {
        bool put;
        const char* value;
    };
    struct Case {
        const char* name;
        std::optional<std::string> committed;
        std::vector<Step> steps;
        std::optional<std::string> staged_read;
        std::optional<std::string> after_commit;
    };
    // The value stays null because the loop reads it only for puts.
    const Step del{false, nullptr};
    const auto put = [](const char* v) { return Step{true, v}; };
    const Case cases[] = {
        {"staged delete hides the committed value from the stage only", "old", {del}, std::nullopt, std::nullopt},
        {"delete then put commits the put", "old", {del, put("new")}, "new", "new"},
        {"put then delete commits a delete", "old", {put("new"), del}, std::nullopt, std::nullopt},
        {"second put wins", std::nullopt, {put("one"), put("two")}, "two", "two"},
        {"a new key is seen only through the stage", std::nullopt, {put("fresh")}, "fresh", "fresh"},
        {"nothing staged reads RocksDB", "old", {}, "old", "old"},
        {"delete of an absent key commits nothing", std::nullopt, {del}, std::nullopt, std::nullopt},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share one database, so each gets a key of its own. Otherwise a row that expects an
        // absent key could find what an earlier row committed.
        const std::string key = "key-" + std::to_string(row++);
        if (c.committed) {
            ASSERT_TRUE(m_db.put("accounts", b(key), b(*c.committed)));
        }
        const Database stage = m_db.staged_handle();
        const Database copy = stage;  // copies share the overlay
        for (const auto& step : c.steps)
            ASSERT_TRUE(step.put ? copy.put("accounts", b(key), b(step.value)) : copy.delete_("accounts", b(key)));

        // The steps were made through the copy and are read back through the original, which works
        // only if the two share one overlay.
        EXPECT_EQ(get_text(stage, "accounts", key), c.staged_read);
        EXPECT_EQ(get_text(m_db, "accounts", key), c.committed) << "a direct handle sees RocksDB until the commit";
        EXPECT_EQ(get_text(m_db.staged_handle(), "accounts", key), c.committed) << "a new stage starts empty";

        ASSERT_TRUE(stage.commit_staged());
        EXPECT_EQ(get_text(m_db, "accounts", key), c.after_commit);
        EXPECT_EQ(get_text(copy, "accounts", key), c.after_commit) << "the emptied overlay reads RocksDB";
        // A commit empties the overlay but does not turn the handle into a direct one, so later
        // writes are staged again.
        EXPECT_TRUE(stage.is_staged());
    }
}

TEST_F(DatabaseTest, DroppedStageLeavesTheDatabaseUntouched) {
    // The first 20 characters, up to "j", are the address part of the key and "-slot" follows it.
    ASSERT_TRUE(m_db.put("storage", b("0123456789abcdefghij-slot"), b("committed")));
    // Taken after the direct put, which moves the counter itself. What follows must leave it where
    // it is.
    const std::uint64_t generation = m_db.roots().generation();
    {
        const Database stage = m_db.staged_handle();
        ASSERT_TRUE(stage.put("storage", b("0123456789abcdefghij-slot"), b("staged")));
        ASSERT_TRUE(stage.delete_("meta", b("head_hash")));
        ASSERT_TRUE(stage.put("blocks", b("h"), b("block")));
    }
    EXPECT_EQ(get_text(m_db, "storage", "0123456789abcdefghij-slot"), "committed");
    EXPECT_EQ(get_text(m_db, "blocks", "h"), std::nullopt);
    EXPECT_EQ(m_db.roots().generation(), generation);
}

TEST_F(DatabaseTest, CommitAndEmptyBatches) {
    // A direct handle has no overlay. Reporting success here would hide a caller that thought its
    // writes were staged.
    auto direct = m_db.commit_staged();
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), StorageError::codec("commit_staged on a direct handle"));
    EXPECT_EQ(direct.error().message(), "codec error: commit_staged on a direct handle");

    const Database stage = m_db.staged_handle();
    const std::uint64_t generation = m_db.roots().generation();
    EXPECT_TRUE(stage.commit_staged()) << "an empty overlay commits an empty batch";
    EXPECT_TRUE(m_db.write_batch(WriteBatch(m_db))) << "an empty batch is a valid write";
    EXPECT_TRUE(stage.write_batch(WriteBatch(stage)));
    // None of the three empty writes contains a storage operation, so no cached root can have
    // become stale and the counter must not move.
    EXPECT_EQ(m_db.roots().generation(), generation);

    // The same stage commits again and again.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(stage.put("meta", b("round"), b(std::to_string(round))));
        ASSERT_TRUE(stage.commit_staged());
        EXPECT_EQ(get_text(m_db, "meta", "round"), std::to_string(round));
    }
}

// Follows one batch through three stages: filled with operations whose order matters, written to
// an overlay, then written to RocksDB.
TEST_F(DatabaseTest, WriteBatchAppliesInOrderAndChecksFamiliesOnAppend) {
    ASSERT_TRUE(m_db.put("code", b("gone"), b("x")));
    // The outcome depends on the order. Key "a" is put twice and must end as "second", "b" is put,
    // deleted and put again and must end as "back", and "gone" exists before the batch and must be
    // missing after it.
    WriteBatch batch(m_db);
    ASSERT_TRUE(batch.put("code", b("a"), b("first")));
    ASSERT_TRUE(batch.put("code", b("a"), b("second")));
    ASSERT_TRUE(batch.delete_("code", b("gone")));
    ASSERT_TRUE(batch.put("code", b("b"), b("kept")));
    ASSERT_TRUE(batch.delete_("code", b("b")));
    ASSERT_TRUE(batch.put("code", b("b"), b("back")));
    const auto before = batch.ops();
    // Differs from the existing family by one capital letter, so the append is refused before
    // anything is added.
    ASSERT_FALSE(batch.put("Code", b("c"), b("never")));
    EXPECT_EQ(batch.ops(), before) << "a refused append leaves the batch unchanged";

    // On a stage the batch only fills the overlay.
    const Database stage = m_db.staged_handle();
    // Not moved here, because the same batch is written again through the direct handle below.
    ASSERT_TRUE(stage.write_batch(batch));
    EXPECT_EQ(get_text(m_db, "code", "a"), std::nullopt);
    EXPECT_EQ(get_text(stage, "code", "a"), "second");

    // The stage above was never committed, so what the scan finds now comes from this write alone.
    ASSERT_TRUE(m_db.write_batch(std::move(batch)));
    auto all = m_db.iter_cf("code");
    ASSERT_TRUE(all);
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(texts(*all), (std::vector<P>{{"a", "second"}, {"b", "back"}}));
}

TEST_F(DatabaseTest, ScansMergeStagedWritesOnlyInIterCf) {
    // The keys leave gaps, so the staged writes below can fall between stored keys, on one of them
    // and after the last.
    for (const char* k : {"a", "c", "e", "g"}) ASSERT_TRUE(m_db.put("staking", b(k), b(std::string("v") + k)));
    const Database stage = m_db.staged_handle();
    ASSERT_TRUE(stage.put("staking", b("b"), b("new")));
    ASSERT_TRUE(stage.put("staking", b("c"), b("replaced")));
    ASSERT_TRUE(stage.delete_("staking", b("e")));
    ASSERT_TRUE(stage.put("staking", b("h"), b("last")));
    ASSERT_TRUE(stage.delete_("staking", b("zz")));  // delete of a key RocksDB never had

    using P = std::pair<std::string, std::string>;
    const std::vector<P> committed{{"a", "va"}, {"c", "vc"}, {"e", "ve"}, {"g", "vg"}};
    // The stage inserts "b", replaces "c", removes "e" and appends "h". Deleting "zz" leaves no
    // trace, since there was nothing to remove.
    const std::vector<P> merged{{"a", "va"}, {"b", "new"}, {"c", "replaced"}, {"g", "vg"}, {"h", "last"}};

    auto staged_all = stage.iter_cf("staking");
    ASSERT_TRUE(staged_all);
    EXPECT_EQ(texts(*staged_all), merged);
    auto direct_all = m_db.iter_cf("staking");
    ASSERT_TRUE(direct_all);
    EXPECT_EQ(texts(*direct_all), committed);
    // An empty prefix matches every key, so this result can be compared directly with the full
    // scan.
    auto staged_prefix = stage.iter_prefix("staking", {});
    ASSERT_TRUE(staged_prefix);
    EXPECT_EQ(texts(*staged_prefix), committed) << "iter_prefix reads RocksDB only";
    std::vector<P> walked;
    ASSERT_TRUE(stage.for_each_from("staking", {}, [&](ByteView k, ByteView v) -> tessaril::Result<void, std::string> {
        // The views own no bytes, so they are copied into strings before the visitor returns.
        walked.emplace_back(std::string(tessaril::as_chars(k)), std::string(tessaril::as_chars(v)));
        return {};
    }));
    EXPECT_EQ(walked, committed) << "for_each_from reads RocksDB only";
    // The overlay holds entries for "staking" at this point, and they must not show up in a scan
    // of another family.
    auto other_family = stage.iter_cf("vsets");
    ASSERT_TRUE(other_family);
    EXPECT_TRUE(other_family->empty());

    ASSERT_TRUE(stage.commit_staged());
    direct_all = m_db.iter_cf("staking");
    ASSERT_TRUE(direct_all);
    // The scan of the stage showed beforehand exactly what the commit makes permanent.
    EXPECT_EQ(texts(*direct_all), merged);
}

TEST_F(DatabaseTest, PrefixScansAndBytewiseOrder) {
    // Put in out of order and with bytes at both ends of the range. Under a signed comparison 0x80
    // and 0xff would sort before "b". The explicit lengths keep the NUL in the last key.
    const std::vector<std::string> keys{"c", "ca", "cb", "d", "b", std::string("\x80", 1), std::string("\xff", 1),
                                        std::string("\x01", 1), std::string("c\x00", 2)};
    for (const auto& k : keys) ASSERT_TRUE(m_db.put("bft", b(k), b("v")));
    struct Case {
        const char* name;
        std::string prefix;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {"empty prefix gives the whole family in unsigned byte order",
         "",
         {std::string("\x01", 1), "b", "c", std::string("c\x00", 2), "ca", "cb", "d", std::string("\x80", 1),
          std::string("\xff", 1)}},
        {"prefix includes the key equal to it and stops at the first other key",
         "c",
         {"c", std::string("c\x00", 2), "ca", "cb"}},
        {"prefix longer than some keys", "ca", {"ca"}},
        {"high byte prefix", std::string("\x80", 1), {std::string("\x80", 1)}},
        {"prefix no key begins with", "zz", {}},
        {"prefix between keys", "bb", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = m_db.iter_prefix("bft", b(c.prefix));
        ASSERT_TRUE(r);
        std::vector<std::string> got;
        for (const auto& e : *r) got.push_back(s(e.key));
        EXPECT_EQ(got, c.expect);
    }
    // iter_cf agrees with RocksDB's order, staged entries included.
    const Database stage = m_db.staged_handle();
    ASSERT_TRUE(stage.put("bft", b(std::string("\x90", 1)), b("v")));
    auto merged = stage.iter_cf("bft");
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->size(), keys.size() + 1);
    // Nine stored keys and one staged make ten. In unsigned order 0x80 is at index 7, the staged
    // 0x90 follows at 8 and 0xff is last, so the merge must compare bytes the way RocksDB does.
    EXPECT_EQ(s((*merged)[7].key), std::string("\x80", 1));
    EXPECT_EQ(s((*merged)[8].key), std::string("\x90", 1));
}

TEST_F(DatabaseTest, ForEachFromStartsAtTheKeyAndStopsOnAVisitorFailure) {
    for (const char* k : {"k1", "k2", "k3", "k4", "k5"}) ASSERT_TRUE(m_db.put("vsets", b(k), b(std::string("v") + k)));
    struct Case {
        const char* name;
        std::string start;
        std::string fail_at;  // empty: never fails
        // Includes the key on which the visitor fails, because the visitor notes a key before it
        // decides. Starting at k2 and failing at k4 gives k2, k3, k4, and k5 is never visited.
        std::vector<std::string> handed_out;
        bool ok;
    };
    const Case cases[] = {
        {"empty start walks everything", "", "", {"k1", "k2", "k3", "k4", "k5"}, true},
        {"start on a key includes it", "k2", "", {"k2", "k3", "k4", "k5"}, true},
        {"start between keys begins at the next", "k2a", "", {"k3", "k4", "k5"}, true},
        {"start past the end visits nothing", "k9", "", {}, true},
        {"failure stops the walk after the entries before it", "k2", "k4", {"k2", "k3", "k4"}, false},
        {"failure on the first entry", "", "k1", {"k1"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        auto r = m_db.for_each_from("vsets", b(c.start), [&](ByteView k, ByteView v) -> tessaril::Result<void, std::string> {
            seen.emplace_back(tessaril::as_chars(k));
            EXPECT_EQ(std::string(tessaril::as_chars(v)), "v" + seen.back());
            // No stored key is empty, so an empty fail_at never matches and the walk runs to its
            // end.
            if (seen.back() == c.fail_at) return tessaril::Err{"bad record " + seen.back()};
            return {};
        });
        EXPECT_EQ(seen, c.handed_out);
        EXPECT_EQ(bool(r), c.ok);
        if (!r) {
            // The visitor reports a plain string; it comes back to the caller wrapped as a codec
            // error with the text unchanged.
            EXPECT_EQ(r.error().message(), "codec error: bad record " + c.fail_at);
        }
    }
}

// A reader notes the generation, scans the rows and may insert its root only if the number is
// unchanged. So a write to "storage" must move the counter and drop the roots it touches, while
// other writes must leave both alone.
TEST_F(DatabaseTest, GenerationCounterRules) {
    const auto storage_key = [](char address, std::string_view slot) {
        // The first 20 bytes are the address, which decides whose root a write makes stale. The
        // slot after it makes no difference to that.
        return b(std::string(20, address) + std::string(slot));
    };
    AddressKey a;
    AddressKey bb;
    a.fill('A');
    bb.fill('B');
    // The rows check only whether a root is cached, so its value does not matter.
    const StorageRoot root{};

    using Action = std::function<void(const Database& db)>;
    struct Case {
        const char* name;
        Action action;
        // Counted per write and not per operation: a single put to "storage" gives 2, and so does
        // a batch with three storage operations.
        std::uint64_t generation_delta;
        bool a_cached;
        bool b_cached;
    };
    // ASSERT returns from this lambda only, so a failed step is recorded and the rest of the
    // action still runs.
    const auto ok = [](auto r) { ASSERT_TRUE(r) << r.error().message(); };
    const Case cases[] = {
        {"direct put to storage drops its address, twice counted",
         [&](const Database& db) { ok(db.put("storage", storage_key('A', "slot"), b("v"))); }, 2, false, true},
        {"direct put to storage of an uncached address",
         [&](const Database& db) { ok(db.put("storage", storage_key('C', "slot"), b("v"))); }, 2, true, true},
        {"direct delete from storage",
         [&](const Database& db) { ok(db.delete_("storage", storage_key('B', "slot"))); }, 2, true, false},
        {"direct put to another family leaves the cache alone",
         [&](const Database& db) { ok(db.put("accounts", b(std::string(20, 'A')), b("acct"))); }, 0, true, true},
        {"a key shorter than an address clears every root",
         [&](const Database& db) { ok(db.put("storage", b("short"), b("v"))); }, 2, false, false},
        {"staged put to storage waits for the commit",
         [&](const Database& db) { ok(db.staged_handle().put("storage", storage_key('A', "slot"), b("v"))); }, 0, true,
         true},
        {"commit of staged storage writes",
         [&](const Database& db) {
             // Both storage operations belong to A, so one commit adds 2 and drops A's root. The
             // write to "accounts" uses B's address, yet B stays cached: the family decides, not
             // the bytes of the key.
             const Database stage = db.staged_handle();
             ok(stage.put("storage", storage_key('A', "s1"), b("v")));
             ok(stage.delete_("storage", storage_key('A', "s2")));
             ok(stage.put("accounts", b(std::string(20, 'B')), b("acct")));
             ok(stage.commit_staged());
         },
         2, false, true},
        {"commit without storage writes",
         [&](const Database& db) {
             const Database stage = db.staged_handle();
             ok(stage.put("accounts", b(std::string(20, 'A')), b("acct")));
             ok(stage.commit_staged());
         },
         0, true, true},
        {"empty commit", [&](const Database& db) { ok(db.staged_handle().commit_staged()); }, 0, true, true},
        {"batch of three storage operations and one other, once per invalidation",
         [&](const Database& db) {
             // Storage operations for A, B and C together raise the counter by 2, not 6. Both
             // cached roots go, and C had none to lose.
             WriteBatch batch(db);
             ok(batch.put("storage", storage_key('A', "s1"), b("v")));
             ok(batch.put("storage", storage_key('B', "s1"), b("v")));
             ok(batch.delete_("storage", storage_key('C', "s1")));
             ok(batch.put("accounts", b(std::string(20, 'A')), b("acct")));
             ok(db.write_batch(std::move(batch)));
         },
         2, false, false},
        {"batch without storage operations",
         [&](const Database& db) {
             WriteBatch batch(db);
             ok(batch.put("meta", b("m"), b("v")));
             ok(db.write_batch(std::move(batch)));
         },
         0, true, true},
        {"empty batch", [&](const Database& db) { ok(db.write_batch(WriteBatch(db))); }, 0, true, true},
        {"batch on a stage is only staged",
         [&](const Database& db) {
             // Writing the batch to a stage moves it into the overlay, which is then dropped, so
             // RocksDB and the cache stay as they were.
             const Database stage = db.staged_handle();
             WriteBatch batch(stage);
             ok(batch.put("storage", storage_key('A', "s1"), b("v")));
             ok(stage.write_batch(std::move(batch)));
         },
         0, true, true},
        {"a refused write touches nothing",
         [&](const Database& db) { ASSERT_FALSE(db.put("Storage", storage_key('A', "s1"), b("v"))); }, 0, true,
         true},
    };
    RootCache& cache = m_db.roots();
    const std::pair<AddressKey, StorageRoot> primed[] = {{a, root}};
    // Done once before the loop, so that each row can check that the primed mark survives its
    // write.
    ASSERT_TRUE(cache.prime(primed, cache.generation()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back roots an earlier row may have dropped, so each row starts with A and B cached.
        // Passing the current generation is what makes the insert acceptable.
        ASSERT_TRUE(cache.insert(a, root, cache.generation()));
        ASSERT_TRUE(cache.insert(bb, root, cache.generation()));
        // The counter keeps rising from row to row, so a row is judged by the difference and not
        // by the number itself.
        const std::uint64_t before = cache.generation();
        c.action(m_db);
        EXPECT_EQ(cache.generation() - before, c.generation_delta);
        EXPECT_EQ(cache.lookup(a).root.has_value(), c.a_cached);
        EXPECT_EQ(cache.lookup(bb).root.has_value(), c.b_cached);
        EXPECT_TRUE(cache.primed()) << "nothing in the storage layer resets primed";
    }
    // Every handle of the database shares the one cache.
    EXPECT_EQ(&m_db.staged_handle().roots(), &cache);
    EXPECT_EQ(&Database(m_db).roots(), &cache);
}

// Four blocks mark the boundary of the copy: h1 written directly and h2 committed from a stage are
// in it, h3 is only staged and h4 is written afterwards, so neither may appear.
TEST_F(DatabaseTest, CheckpointMakesAUsableCopy) {
    ASSERT_TRUE(m_db.put("blocks", b("h1"), b("block one")));
    const Database stage = m_db.staged_handle();
    ASSERT_TRUE(stage.put("blocks", b("h2"), b("block two")));
    ASSERT_TRUE(stage.commit_staged());
    ASSERT_TRUE(stage.put("blocks", b("h3"), b("staged only")));

    TempDir out;
    // Only the parent exists so far, because RocksDB creates the checkpoint directory itself and
    // refuses one that is already there.
    const auto dir = out.path() / "checkpoint";
    ASSERT_TRUE(m_db.create_checkpoint(dir));
    auto again = m_db.create_checkpoint(dir);
    ASSERT_FALSE(again) << "RocksDB refuses a checkpoint into an existing directory";
    EXPECT_EQ(again.error().kind, StorageError::Kind::RocksDb);

    // Here the NUL is the last byte, so the visible part of the path looks quite normal. It must
    // be refused all the same, without creating "other".
    const auto nul = m_db.create_checkpoint((out.path() / "other").string() + std::string("\0", 1));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message().rfind("rocksdb error: path contains a NUL byte", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(out.path() / "other"));

    ASSERT_TRUE(m_db.put("blocks", b("h4"), b("after the checkpoint")));
    EXPECT_EQ(stored_family_names(dir), expected_family_names());
    // Can be opened while the original is still open, since the copy is a database of its own with
    // its own directory and lock.
    const Database copy = open_ok(dir);
    EXPECT_EQ(get_text(copy, "blocks", "h1"), "block one");
    EXPECT_EQ(get_text(copy, "blocks", "h2"), "block two");
    EXPECT_EQ(get_text(copy, "blocks", "h3"), std::nullopt);
    EXPECT_EQ(get_text(copy, "blocks", "h4"), std::nullopt);
}

TEST_F(DatabaseTest, RawHandleIteratesRocksDbDirectly) {
    ASSERT_TRUE(m_db.put("canonical", b("1"), b("one")));
    ASSERT_TRUE(m_db.put("canonical", b("2"), b("two")));
    auto handle = m_db.handle("canonical");
    ASSERT_TRUE(handle);
    // A RocksDB iterator has to be destroyed before its database closes. This local one goes at
    // the end of the test body, before the fixture's members.
    std::unique_ptr<rocksdb::Iterator> it(m_db.db().NewIterator(rocksdb::ReadOptions(), *handle));
    std::vector<std::string> seen;
    for (it->SeekToFirst(); it->Valid(); it->Next()) seen.push_back(it->key().ToString() + "=" + it->value().ToString());
    // Valid() turns false on a read error as well as at the end of the data, so only the status
    // shows that the loop saw everything.
    ASSERT_TRUE(it->status().ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"1=one", "2=two"}));
}

}  // namespace
}  // namespace tessaril_storage::db
