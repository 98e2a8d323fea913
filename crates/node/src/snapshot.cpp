/*
 * Writes and restores state snapshots: a single file with a magic, a JSON header, tagged key/value
 * records, an end marker and a SHA-256 digest. export_ reads the database at its head and streams
 * rows through Writer, publishing the file by rename. read_file and read_bytes verify a file
 * through Source without keeping its records. import runs that check first, then reads the file
 * again into a staging database, recomputes the roots, checks the commit and renames the directory
 * into place. Source and Writer hash the same byte range, which ends where the end marker starts.
 */
#include "tessaril/node/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rocksdb/db.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "fs.hpp"
#include "tessaril/consensus/header.hpp"
#include "tessaril/consensus_bft/app.hpp"
#include "tessaril/consensus_bft/bft_data.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/json/read.hpp"
#include "tessaril/json/writer.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/log.hpp"
#include "tessaril/storage/blockstore.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/storage/state.hpp"
#include "tessaril/types/block.hpp"
#include "tessaril/types/constants.hpp"
#include "tessaril/types/staking.hpp"
#include "text.hpp"

namespace tessaril_node::snapshot {

namespace json = tessaril::json;
namespace sfs = std::filesystem;
using tessaril::ByteView;
using tessaril::Bytes;
using tessaril::Err;
using tessaril::fs::IoError;
using tessaril_storage::blockstore::BlockStore;
using tessaril_storage::db::Database;
using tessaril_storage::db::StorageError;
using tessaril_storage::db::WriteBatch;
using tessaril_storage::state::StateDb;
using tessaril_types::block::Block;

// --- tables ------------------------------------------------------------------

std::optional<Table> table_of(std::uint8_t tag) noexcept {
    // Guards the cast: tags 1 and 7 are accepted, 0 and 8 give none, so a byte read from a file
    // cannot become a Table value outside that range.
    if (tag < 1 || tag > 7) return std::nullopt;
    return static_cast<Table>(tag);
}

// These names are the keys of the header's counts, so they are part of the file format: renaming
// one makes import compare the count against zero for files written before.
std::string_view name_of(Table table) noexcept {
    switch (table) {
        case Table::Accounts: return "accounts";
        case Table::Storage: return "storage";
        case Table::Code: return "code";
        case Table::Staking: return "staking";
        case Table::Vsets: return "vsets";
        case Table::Block: return "block";
        case Table::Certificate: return "certificate";
    }
    return "";
}

// Only two tables live in a column whose name differs from their own. Database calls need this
// name, counts need name_of.
std::string_view column_of(Table table) noexcept {
    switch (table) {
        case Table::Block: return "blocks";
        case Table::Certificate: return "bft";
        default: return name_of(table);
    }
}

namespace {

// Tables that export copies from their first key to their last. Vsets is missing because it starts
// at a window key; Block and Certificate are single records.
constexpr std::array<Table, 4> BULK_TABLES = {Table::Accounts, Table::Storage, Table::Code, Table::Staking};
// Tables that import empties after writing the genesis, so that only snapshot rows remain in them.
constexpr std::array<Table, 5> STATE_TABLES = {Table::Accounts, Table::Storage, Table::Code, Table::Staking,
                                               Table::Vsets};

std::string hex32(const Bytes32& h) { return tessaril::hex::encode_prefixed(h.bytes); }

// Lengths are stored with the most significant byte first: 258 becomes 00 00 01 02, and read_be32
// turns it back.
std::array<std::uint8_t, 4> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// The four-iterator form also compares lengths, so a key that is a prefix of the expected hash
// does not pass.
bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

ByteView view(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

Error storage(const StorageError& e) { return Error::from(e); }
Error io(const IoError& e) { return Error(e.text); }

// An owned descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : m_fd(fd) {}
    // The source is left at -1, so its destructor closes nothing and the descriptor has one owner.
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    [[nodiscard]] int get() const noexcept { return m_fd; }
    [[nodiscard]] bool valid() const noexcept { return m_fd >= 0; }
    void reset() noexcept {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

}  // namespace

// --- header ------------------------------------------------------------------

std::string Header::to_json() const {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("version");
    w.u64(version);
    w.key("chain_id");
    w.u64(chain_id);
    w.key("genesis_hash");
    w.string(hex32(genesis_hash));
    w.key("height");
    w.u64(height);
    w.key("block_hash");
    w.string(hex32(block_hash));
    w.key("state_root");
    w.string(hex32(state_root));
    w.key("created_unix");
    w.u64(created_unix);
    w.key("counts");
    w.begin_object();
    for (const auto& [name, n] : counts) {
        w.key(name);
        w.u64(n);
    }
    w.end_object();
    w.end_object();
    return out;
}

namespace {

json::Status read_counts(json::Reader& r, Header& out) {
    // A repeated name keeps its last value. The first error in the loop is remembered while
    // end_object still runs, and it is reported ahead of any error from closing the object.
    out.counts.clear();
    if (auto s = r.begin_object(); !s) return s;
    json::Status inner;
    for (;;) {
        auto more = r.has_next_key();
        if (!more) {
            inner = std::move(more).error();
            break;
        }
        if (!*more) break;
        auto key = r.read_key();
        if (!key) {
            inner = std::move(key).error();
            break;
        }
        std::string name(*key);
        if (inner = r.read_colon(); !inner) break;
        auto n = json::read_u64(r);
        if (!n) {
            inner = std::move(n).error();
            break;
        }
        out.counts[name] = *n;
    }
    json::Status end = r.end_object();
    if (!inner) return r.place(std::move(inner).error());
    return end;
}

constexpr std::array<json::Field<Header>, 8> HEADER_FIELDS = {
    json::field<&Header::version>("version"),
    json::field<&Header::chain_id>("chain_id"),
    json::field<&Header::genesis_hash>("genesis_hash"),
    json::field<&Header::height>("height"),
    json::field<&Header::block_hash>("block_hash"),
    json::field<&Header::state_root>("state_root"),
    json::field<&Header::created_unix>("created_unix"),
    json::Field<Header>{"counts", &read_counts, json::Presence::Required},
};

}  // namespace

Result<Header, Error> Header::from_json(std::string_view text) {
    json::Reader r(text);
    Header h;
    if (auto s = json::read_record(r, "struct Header", HEADER_FIELDS, h); !s) return Error(s.error().to_string());
    if (auto s = r.finish(); !s) return Error(s.error().to_string());
    return h;
}

// --- writer ------------------------------------------------------------------

Writer::Writer(int fd) : m_fd(fd) { m_buffer.reserve(WRITE_BUFFER_BYTES); }
// The moved-from writer gets descriptor -1 and closes nothing. The hasher moves along with the
// buffer because it already covers bytes that may not have reached the file yet.
Writer::Writer(Writer&& o) noexcept
    : m_fd(std::exchange(o.m_fd, -1)), m_buffer(std::move(o.m_buffer)), m_hasher(std::move(o.m_hasher)) {}
Writer& Writer::operator=(Writer&& o) noexcept {
    if (this != &o) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(o.m_fd, -1);
        m_buffer = std::move(o.m_buffer);
        m_hasher = std::move(o.m_hasher);
    }
    return *this;
}
Writer::~Writer() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<Writer, IoError> Writer::create(const sfs::path& path) {
    // O_TRUNC empties a file left at this path by an earlier attempt, so no old bytes can follow
    // the new ones.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return tessaril::fs::os_error(errno);
    return Writer(fd);
}

// One write call may take only part of the buffer, so the loop goes on from `done`. The buffer is
// cleared only after all of it is out; after an error it still holds bytes already written, so the
// writer must be dropped and not flushed again.
Result<void, IoError> Writer::flush() {
    std::size_t done = 0;
    while (done < m_buffer.size()) {
        const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tessaril::fs::os_error(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    m_buffer.clear();
    return {};
}

Result<void, IoError> Writer::write_out(ByteView bytes) {
    while (!bytes.empty()) {
        // Flushes only when the buffer is full and more bytes are waiting. With 3 bytes of room
        // and 10 to add, 3 go in, the buffer is flushed and the other 7 start the next one.
        // Whatever remains at the end is left to finish.
        if (m_buffer.size() == WRITE_BUFFER_BYTES) TESSARIL_TRY(flush());
        const std::size_t n = std::min(bytes.size(), WRITE_BUFFER_BYTES - m_buffer.size());
        m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
    }
    return {};
}

// The hashed way into the file, for all content before the end marker; finish calls write_out
// directly for the bytes the digest must not cover.
Result<void, IoError> Writer::put(ByteView bytes) {
    TESSARIL_TRY(write_out(bytes));
    m_hasher.update(bytes);
    return {};
}

Result<void, IoError> Writer::record(Table table, ByteView key, ByteView value) {
    constexpr std::size_t MAX = std::numeric_limits<std::uint32_t>::max();
    // Lengths are stored in 32 bits. Checking both before the tag is written means a refused
    // record leaves no partial bytes behind.
    if (key.size() > MAX || value.size() > MAX) return IoError{"a snapshot record field is 4 GiB or longer"};
    const std::uint8_t tag = static_cast<std::uint8_t>(table);
    // A record is tag, key length, key, value length, value. A 32-byte key with a 5-byte value
    // takes 1 + 4 + 32 + 4 + 5 = 46 bytes.
    TESSARIL_TRY(put(ByteView(&tag, 1)));
    TESSARIL_TRY(put(be32(static_cast<std::uint32_t>(key.size()))));
    TESSARIL_TRY(put(key));
    TESSARIL_TRY(put(be32(static_cast<std::uint32_t>(value.size()))));
    return put(value);
}

// Must be called once, before the first record: the reader expects the magic, the header length
// and the JSON at the start of the file.
Result<void, IoError> Writer::begin(const Header& header) {
    const std::string text = header.to_json();
    TESSARIL_TRY(put(view(MAGIC)));
    TESSARIL_TRY(put(be32(static_cast<std::uint32_t>(text.size()))));
    return put(view(text));
}

Result<void, IoError> Writer::finish() {
    // The end marker and the digest bypass the hasher, as the reader stops hashing at the same
    // place. The marker lets a file cut short be told apart from one with changed bytes.
    TESSARIL_TRY(write_out(view(END_MARKER)));
    const auto digest = m_hasher.finish();
    TESSARIL_TRY(write_out(digest));
    TESSARIL_TRY(flush());
    // The data must be on disk before export_ renames the file, or a crash could leave the final
    // name on incomplete contents.
    if (::fsync(m_fd) != 0) return tessaril::fs::os_error(errno);
    // The descriptor is given up before close, so the destructor does not close the number a
    // second time when close reports an error.
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0) return tessaril::fs::os_error(errno);
    return {};
}

// --- export --------------------------------------------------------------------

namespace {

// Removes the ".part" file unless the export published it.
struct PartFile {
    sfs::path path;
    bool keep = false;
    ~PartFile() {
        if (!keep) {
            // The error_code form does not throw on a failed removal, which a destructor must not
            // do.
            std::error_code ec;
            sfs::remove(path, ec);
        }
    }
};

// Walks the column from `start` to its end, reading each row just to count it; an empty start
// means the whole column.
Result<std::uint64_t, Error> count_from(const Database& db, std::string_view cf, ByteView start) {
    std::uint64_t n = 0;
    auto r = db.for_each_from(cf, start, [&n](ByteView, ByteView) -> Result<void, std::string> {
        ++n;
        return {};
    });
    if (!r) return storage(r.error());
    return n;
}

// A null flag means the export cannot be stopped. Relaxed order is enough because the flag guards
// no other data.
bool stopped(const StopFlag* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

}  // namespace

Result<Header, Error> export_(const sfs::path& db_dir, const sfs::path& out, const StopFlag* stop) {
    // 1-7: the head, its block, the genesis hash and the head's certificate.
    auto opened = Database::open(db_dir);
    // Each lookup below has two failures: the read itself can fail, or the entry can be absent.
    // Both end the export before a file is created.
    if (!opened) return Err{storage(opened.error()).context("open " + detail::display_path(db_dir))};
    const Database db = std::move(*opened);
    const BlockStore blocks(db);
    auto head = blocks.head_number();
    if (!head) return storage(head.error());
    auto head_hash = blocks.head_hash();
    if (!head_hash) return storage(head_hash.error());
    if (!*head_hash) return Error("database has no head");
    auto block = blocks.get_block_by_hash(**head_hash);
    if (!block) return storage(block.error());
    if (!*block) return Error("head block missing");
    auto genesis = blocks.genesis_hash();
    if (!genesis) return storage(genesis.error());
    if (!*genesis) return Error("database has no genesis");
    // The certificate is required because import refuses a snapshot without one.
    auto cert = db.get("bft", tessaril_consensus::chain::certificate_key(*head));
    if (!cert) return storage(cert.error());
    if (!*cert) return Error("no commit certificate for head " + std::to_string(*head));
    // The stored bytes are fetched as well as the decoded block, so the record is an exact copy of
    // the database value and not a new encoding of it.
    auto raw = db.get("blocks", (*head_hash)->bytes);
    if (!raw) return storage(raw.error());
    if (!*raw) return Error("head block bytes missing");

    // 8-11: the counts, the clock and the header.
    Header header;
    // Counting takes a full pass over the tables before the copying pass, since the counts stand
    // in the header at the front of the file and import compares them with the records it finds.
    for (Table t : BULK_TABLES) header.counts[std::string(name_of(t))] = TESSARIL_TRY(count_from(db, column_of(t), {}));
    // Only recent validator sets are exported. A head at VSET_WINDOW + 5 starts at key 5; a head
    // below VSET_WINDOW starts at 0, where the subtraction would otherwise wrap around.
    const std::uint64_t window = *head >= VSET_WINDOW ? *head - VSET_WINDOW : 0;
    const auto window_key = tessaril_storage::blockstore::number_key(window);
    header.counts["vsets"] = TESSARIL_TRY(count_from(db, "vsets", window_key));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    if (now.count() < 0) return Error("system clock is before the Unix epoch");
    header.version = VERSION;
    header.chain_id = tessaril_types::constants::runtime_chain_id();
    header.genesis_hash = **genesis;
    header.height = *head;
    header.block_hash = **head_hash;
    header.state_root = (*block)->header.state_root;
    header.created_unix = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());

    // 12-18: the file.
    PartFile part{sfs::path(out.native() + ".part")};
    // The work file is the output path plus ".part", so it lies in the same directory and the
    // later rename stays within it. `part` is declared before `writer`, so on an early return the
    // file is closed before it is removed.
    auto created = Writer::create(part.path);
    if (!created) return io(created.error());
    Writer writer = std::move(*created);
    if (auto r = writer.begin(header); !r) return io(r.error());
    if (auto r = writer.record(Table::Block, (*head_hash)->bytes, **raw); !r) return io(r.error());
    // The certificate record is keyed by plain height, unlike its database key from
    // certificate_key; import computes that key again from the header.
    const auto height_key = tessaril_storage::blockstore::number_key(*head);
    if (auto r = writer.record(Table::Certificate, height_key, **cert); !r) return io(r.error());
    const auto write_table = [&](Table t, ByteView start) -> Result<void, Error> {
        auto r = db.for_each_from(column_of(t), start, [&](ByteView k, ByteView v) -> Result<void, std::string> {
            // The flag is looked at for every row, so a stop takes effect in the middle of a large
            // table. The counting pass does not look at it.
            if (stopped(stop)) return Err{std::string(STOPPED)};
            if (auto w = writer.record(t, k, v); !w) return Err{w.error().text};
            return {};
        });
        if (!r) {
            // The walk reports a stop as a storage failure, so the flag is tested again to return
            // the plain STOPPED text. A write error that happens while the flag is set is reported
            // as a stop too.
            if (stopped(stop)) return Error(std::string(STOPPED));
            return storage(r.error());
        }
        return {};
    };
    for (Table t : BULK_TABLES) TESSARIL_TRY(write_table(t, {}));
    // Starts from the same window key as the count, or the number in the header would not match
    // the records.
    TESSARIL_TRY(write_table(Table::Vsets, window_key));
    if (auto r = writer.finish(); !r) return io(r.error());

    // 19: publish.
    if (::rename(part.path.c_str(), out.c_str()) != 0) return io(tessaril::fs::os_error(errno));
    // Set only after the rename has succeeded; from then on nothing is left under the ".part" name
    // to remove.
    part.keep = true;
    // Makes the rename itself durable. If this fails the call returns an error although the
    // finished file is already at its final name.
    if (auto r = tessaril::fs::sync_dir(out.parent_path()); !r) return io(r.error());
    return header;
}

// --- reading -------------------------------------------------------------------

namespace {

constexpr std::size_t READ_BUFFER_BYTES = 8192;
// An upper bound for one skip request; the reads behind it still go through the smaller file
// buffer.
constexpr std::size_t HASH_CHUNK_BYTES = 1 << 20;
const char* const UNEXPECTED_EOF = "unexpected end of file";
const char* const FRAMING = "record framing does not match the file length";
const char* const DAMAGED = "checksum mismatch: the file is damaged";

// The bytes of a snapshot, from a file or from memory, read in order; every
// byte before the trailer passes through the hasher.
class Source {
public:
    static Result<Source, Error> open_file(const sfs::path& path) {
        Source s;
        s.m_fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!s.m_fd.valid()) return io(tessaril::fs::os_error(errno));
        struct stat st {};
        if (::fstat(s.m_fd.get(), &st) != 0) return io(tessaril::fs::os_error(errno));
        // Opening a directory read-only succeeds, so directories are refused here with the error a
        // read would give.
        if (S_ISDIR(st.st_mode)) return io(tessaril::fs::os_error(EISDIR));
        // The size is taken once. body_end depends on it, and with it the point where hashing
        // stops.
        s.m_size = static_cast<std::uint64_t>(st.st_size);
        s.m_buffer.resize(READ_BUFFER_BYTES);
        return s;
    }
    // Borrows the bytes without copying them, so they must outlive the Source.
    static Source of_bytes(ByteView bytes) {
        Source s;
        s.m_memory = bytes;
        s.m_size = bytes.size();
        return s;
    }

    [[nodiscard]] std::uint64_t size() const noexcept { return m_size; }
    [[nodiscard]] std::uint64_t position() const noexcept { return m_pos; }
    /// Where the hashed part ends.
    [[nodiscard]] std::uint64_t body_end() const noexcept { return m_size - TRAILER_BYTES; }
    // body_end subtracts without a check, so the size must be at least TRAILER_BYTES; check tests
    // the size before it asks for either. Inside the trailer the result is 0 and does not wrap.
    [[nodiscard]] std::uint64_t body_left() const noexcept { return m_pos < body_end() ? body_end() - m_pos : 0; }

    /// Exactly `n` bytes into `out` (nullptr: skipped, still hashed).
    Result<void, Error> read(std::uint8_t* out, std::uint64_t n) {
        while (n > 0) {
            // Refills only when the buffer is used up, so a request may span several fills and one
            // fill may serve several requests.
            if (m_begin == m_end) TESSARIL_TRY(fill());
            const std::uint64_t take = std::min<std::uint64_t>(n, m_end - m_begin);
            const std::uint8_t* from = m_memory.empty() ? m_buffer.data() + m_begin : m_memory.data() + m_begin;
            // Must come before m_pos advances, since hash uses m_pos to tell how much of this
            // piece belongs to the body.
            hash(ByteView(from, take));
            if (out != nullptr) {
                std::memcpy(out, from, take);
                out += take;
            }
            m_begin += take;
            m_pos += take;
            n -= take;
        }
        return {};
    }
    /// The rest of the body, hashed in chunks of at most 1 MiB.
    Result<void, Error> skip_body() {
        while (m_pos < body_end()) TESSARIL_TRY(read(nullptr, std::min<std::uint64_t>(body_end() - m_pos, HASH_CHUNK_BYTES)));
        return {};
    }
    // Finishes the hasher, so it is to be called once, after the whole body has been read or
    // skipped.
    [[nodiscard]] tessaril::hashes::Sha256Digest digest() { return m_hasher.finish(); }

private:
    Source() = default;

    void hash(ByteView bytes) {
        // One piece can cross into the trailer: with 10 body bytes left and a piece of 50, only
        // the first 10 are hashed. Past the body nothing is, so the trailer can be read after the
        // digest was taken.
        if (m_pos >= body_end()) return;
        const std::uint64_t hashed = std::min<std::uint64_t>(bytes.size(), body_end() - m_pos);
        m_hasher.update(bytes.first(hashed));
    }

    Result<void, Error> fill() {
        if (!m_memory.empty() || !m_fd.valid()) {
            // In memory the whole input is one buffer, taken at the start.
            if (m_memory_taken || m_memory.empty()) return Error(UNEXPECTED_EOF);
            m_memory_taken = true;
            m_begin = 0;
            m_end = m_memory.size();
            return {};
        }
        for (;;) {
            const ssize_t n = ::read(m_fd.get(), m_buffer.data(), m_buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return io(tessaril::fs::os_error(errno));
            }
            // End of file while bytes are still wanted means that the file is shorter than its
            // size was at opening.
            if (n == 0) return Error(UNEXPECTED_EOF);
            m_begin = 0;
            m_end = static_cast<std::size_t>(n);
            return {};
        }
    }

    Fd m_fd;
    ByteView m_memory;
    bool m_memory_taken = false;
    std::vector<std::uint8_t> m_buffer;
    // The unread part of the current buffer is [m_begin, m_end); both are equal at the start,
    // which makes the first read call fill. m_pos counts from the start of the input instead.
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::uint64_t m_size = 0;
    std::uint64_t m_pos = 0;
    tessaril::hashes::Sha256 m_hasher;
};

// One record as the framing reads it; the key and value are kept only when
// asked for.
struct RecordFrame {
    // With keep off only the table is set; key and value stay empty although their bytes were read
    // and hashed.
    Table table = Table::Accounts;
    Bytes key;
    Bytes value;
};

// The magic, the header length (bounded by the bytes left) and the header.
Result<Header, Error> read_preamble(Source& src, std::optional<Error>& framing) {
    std::array<std::uint8_t, 8> magic{};
    TESSARIL_TRY(src.read(magic.data(), magic.size()));
    if (!same(magic, view(MAGIC))) {
        // A fault in the contents goes into `framing`, while the returned error is kept for failed
        // reads. The caller can then hash the rest of the file and report damage before it reports
        // odd contents.
        framing = Error("not a Tessaril state snapshot");
        return Header{};
    }
    std::array<std::uint8_t, 4> len{};
    TESSARIL_TRY(src.read(len.data(), len.size()));
    const std::uint32_t n = read_be32(len.data());
    // The subtraction needs a file of at least MIN_FILE_BYTES, which callers must make sure of.
    // The test also keeps a corrupt length from causing an allocation of up to 4 GiB.
    if (n > src.size() - MIN_FILE_BYTES) {
        framing = Error(FRAMING);
        return Header{};
    }
    std::string text(n, '\0');
    TESSARIL_TRY(src.read(reinterpret_cast<std::uint8_t*>(text.data()), n));
    auto header = Header::from_json(text);
    if (!header) {
        framing = std::move(header).error();
        return Header{};
    }
    if (header->version != VERSION) {
        framing = Error("unsupported snapshot version " + std::to_string(header->version));
        return Header{};
    }
    return std::move(*header);
}

// The next record, none at the end of the body. Each length is checked
// against the bytes left before anything is allocated for it.
Result<std::optional<RecordFrame>, Error> next_record(Source& src, bool keep, RecordFrame& frame,
                                                      std::optional<Error>& framing) {
    // An empty result means either a regular end or a framing fault, so callers must look at
    // `framing` to tell them apart.
    if (src.position() >= src.body_end()) return std::optional<RecordFrame>{};
    std::uint8_t tag = 0;
    TESSARIL_TRY(src.read(&tag, 1));
    const auto table = table_of(tag);
    if (!table) {
        framing = Error("unknown table " + std::to_string(tag));
        return std::optional<RecordFrame>{};
    }
    frame.table = *table;
    const auto field = [&](Bytes& into) -> Result<bool, Error> {
        // Room for the length is tested first, then the length against what is left behind it.
        // With exactly 4 body bytes left the length can be read, but a value of 1 is then refused
        // because 0 bytes remain. A length of 0 is valid.
        if (src.body_left() < 4) {
            framing = Error(FRAMING);
            return false;
        }
        std::array<std::uint8_t, 4> len{};
        TESSARIL_TRY(src.read(len.data(), len.size()));
        const std::uint32_t n = read_be32(len.data());
        if (n > src.body_left()) {
            framing = Error(FRAMING);
            return false;
        }
        if (keep) {
            into.resize(n);
            TESSARIL_TRY(src.read(into.data(), n));
        } else {
            TESSARIL_TRY(src.read(nullptr, n));
        }
        return true;
    };
    if (!TESSARIL_TRY(field(frame.key))) return std::optional<RecordFrame>{};
    if (!TESSARIL_TRY(field(frame.value))) return std::optional<RecordFrame>{};
    // Moves the contents out of `frame`; callers move them back before they use it or pass it in
    // again.
    return std::optional<RecordFrame>{std::move(frame)};
}

// The trailer after the body: end marker, then the digest.
Result<void, Error> check_trailer(Source& src, const tessaril::hashes::Sha256Digest& digest) {
    std::array<std::uint8_t, TRAILER_BYTES> trailer{};
    TESSARIL_TRY(src.read(trailer.data(), trailer.size()));
    // The marker is compared before the digest, so a download that was cut off is named as such
    // and not as damage.
    if (!same(ByteView(trailer).first(8), view(END_MARKER))) return Error("missing end marker (incomplete download?)");
    if (!same(ByteView(trailer).subspan(8), digest)) return Error(DAMAGED);
    return {};
}

Result<FileCheck, Error> check(Source src) {
    // Comes first because the preamble and body_end subtract fixed sizes from the file size.
    if (src.size() < MIN_FILE_BYTES) return Error("file too short");
    std::optional<Error> framing;
    Header header = TESSARIL_TRY(read_preamble(src, framing));
    RecordFrame frame;
    while (!framing) {
        auto rec = TESSARIL_TRY(next_record(src, false, frame, framing));
        if (!rec) break;
        frame = std::move(*rec);
    }
    // Does nothing after a regular end. After a framing fault it hashes the remaining body, so
    // that the digest still covers all of it.
    TESSARIL_TRY(src.skip_body());
    FileCheck out;
    out.size = src.size();
    out.digest = src.digest();
    TESSARIL_TRY(check_trailer(src, out.digest));
    // Reported only once the trailer has matched: a damaged file says so, and a framing message
    // means that the file is intact but not usable.
    if (framing) return Err{std::move(*framing)};
    out.header = std::move(header);
    return out;
}

}  // namespace

Result<FileCheck, Error> read_file(const sfs::path& path) { return check(TESSARIL_TRY(Source::open_file(path))); }

Result<FileCheck, Error> read_bytes(ByteView bytes) { return check(Source::of_bytes(bytes)); }

// --- import --------------------------------------------------------------------

namespace {

class Printer {
public:
    explicit Printer(std::string* sink) : m_sink(sink) {}
    void line(const std::string& text) const {
        // With a sink the lines are collected for the caller. Otherwise each goes to stdout and is
        // flushed, so progress shows while a long import is running.
        if (m_sink != nullptr) {
            *m_sink += text + "\n";
            return;
        }
        const std::string t = text + "\n";
        std::fwrite(t.data(), 1, t.size(), stdout);
        std::fflush(stdout);
    }

private:
    std::string* m_sink;
};

// The staging directory beside the database, removed unless published.
// Declared before the database handles so that it goes after them.
struct Staging {
    sfs::path path;
    bool published = false;
    ~Staging() {
        // An empty path names nothing to remove. Once published, the directory has moved away and
        // this path is no longer ours.
        if (!published && !path.empty()) {
            std::error_code ec;
            sfs::remove_all(path, ec);
        }
    }
};

bool is_mount_point(const sfs::path& dir) {
    struct stat self {};
    struct stat parent {};
    // A missing path is no mount point, so a fresh database directory passes.
    if (::stat(dir.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
    const sfs::path up = dir / "..";
    if (::stat(up.c_str(), &parent) != 0) return false;
    // A mounted directory is on another device than its parent. The root directory is its own
    // parent, so there the inode numbers are equal.
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

std::uint64_t key_height(ByteView key) {
    std::uint64_t n = 0;
    // Reads the key as a big-endian number, so bytes ending in 01 02 after zeros give 258. More
    // than 8 bytes would shift the first ones out; check_vset calls it for 8-byte keys only.
    for (std::uint8_t b : key) n = (n << 8) | b;
    return n;
}

// A vsets value must read as a validator list whose powers sum within 64
// bits: the chain builds its BFT sets from these, and an overflowing sum
// would stop every start of the node.
Result<void, Error> check_vset(ByteView key, ByteView value) {
    const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    auto entries = tessaril_types::from_json<std::vector<tessaril_types::ValidatorSnapshotEntry>>(text);
    if (!entries) return storage(StorageError::codec(entries.error().to_string()));
    std::uint64_t total = 0;
    for (const auto& e : *entries) {
        // Compares with the room left instead of adding first, since the sum itself would wrap
        // around. With a total of max - 5, a power of 5 still fits and 6 is refused.
        if (e.power > std::numeric_limits<std::uint64_t>::max() - total) {
            const std::string at = key.size() == 8 ? std::to_string(key_height(key)) : tessaril::hex::encode_prefixed(key);
            return Error("validator snapshot " + at + " has a total voting power beyond 64 bits");
        }
        total += e.power;
    }
    return {};
}

Result<void, Error> write_batch(const Database& db, WriteBatch& batch) {
    // Puts a fresh batch in the caller's place before writing, so the caller can go on filling the
    // same variable.
    WriteBatch full = std::exchange(batch, WriteBatch(db));
    if (auto r = db.write_batch(std::move(full)); !r) return storage(r.error());
    return {};
}

// The block and the certificate are held back here and stored only after the checks in import; the
// counts cover just the rows that went into a batch.
struct Kept {
    std::optional<Block> block;
    std::optional<Bytes> certificate;
    std::map<std::string, std::uint64_t> counts;
};

// Step 15 over the second reading of the file, which must hash to what the
// first reading found.
Result<Kept, Error> write_records(const Database& db, const sfs::path& file, const FileCheck& first) {
    Source src = TESSARIL_TRY(Source::open_file(file));
    // A size that differs from the first reading shows that the file changed in between. The equal
    // size also carries over the minimum length that read_preamble relies on.
    if (src.size() != first.size) return Error(DAMAGED);
    std::optional<Error> framing;
    (void)TESSARIL_TRY(read_preamble(src, framing));
    if (framing) return Error(DAMAGED);
    Kept kept;
    WriteBatch batch(db);
    std::size_t in_batch = 0;
    RecordFrame frame;
    for (;;) {
        auto rec = TESSARIL_TRY(next_record(src, true, frame, framing));
        // The first reading found no framing fault, so one here means that the contents changed
        // and is reported as damage.
        if (framing) return Error(DAMAGED);
        if (!rec) break;
        frame = std::move(*rec);
        switch (frame.table) {
            case Table::Certificate:
                // `continue` skips both the batch and the count, so this record and the block
                // record are neither stored nor counted here. If one appears twice, the later one
                // wins.
                kept.certificate = frame.value;
                continue;
            case Table::Block: {
                const std::string_view text(reinterpret_cast<const char*>(frame.value.data()), frame.value.size());
                auto block = tessaril_types::from_json<Block>(text);
                if (!block) return Err{Error(block.error().to_string()).context("block H")};
                // The key must be the hash of the decoded header; import later compares that hash
                // with the one in the snapshot header.
                if (!same(block->header.hash().bytes, frame.key))
                    return Error("block bytes do not match their hash");
                kept.block = std::move(*block);
                continue;
            }
            case Table::Code:
                // Code is checked against its own hash row by row; account, storage and staking
                // rows are covered later by the recomputed roots.
                if (!same(tessaril::keccak::keccak256(frame.value), frame.key))
                    return Error("code entry does not match its hash");
                break;
            case Table::Vsets:
                TESSARIL_TRY(check_vset(frame.key, frame.value));
                break;
            default:
                break;
        }
        if (auto r = batch.put(column_of(frame.table), frame.key, frame.value); !r) return storage(r.error());
        ++kept.counts[std::string(name_of(frame.table))];
        // Writes in groups of BATCH_RECORDS, so memory use does not grow with the number of rows
        // in the snapshot.
        if (++in_batch == BATCH_RECORDS) {
            TESSARIL_TRY(write_batch(db, batch));
            in_batch = 0;
        }
    }
    // The last group is usually smaller than BATCH_RECORDS and may be empty.
    TESSARIL_TRY(write_batch(db, batch));
    TESSARIL_TRY(src.skip_body());
    const auto digest = src.digest();
    // By now the rows are already in the database. That is acceptable only because it is the
    // staging one, which an error removes.
    if (digest != first.digest) return Error(DAMAGED);
    if (auto r = check_trailer(src, digest); !r) return Error(DAMAGED);
    return kept;
}

std::uint64_t count_of(const std::map<std::string, std::uint64_t>& counts, const std::string& name) {
    const auto it = counts.find(name);
    // A missing name counts as 0, so a header that promises 0 rows agrees with a file that has
    // none.
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

Result<Header, Error> import(const sfs::path& db_path, const tessaril_consensus::genesis::GenesisConfig& genesis,
                             const sfs::path& file, const std::optional<std::array<std::uint8_t, 32>>& trusted_hash,
                             bool allow_untrusted, std::string* out) {
    const Printer print(out);
    // 1-6: integrity and framing.
    const FileCheck first = TESSARIL_TRY(read_file(file));
    const Header& header = first.header;
    const std::string height = std::to_string(header.height);

    // 7-9: identity and trust.
    print.line("snapshot: block " + height + " " + hex32(header.block_hash) + " (state root " +
               hex32(header.state_root) + ")");
    // These values are process-wide and not put back when the import fails. They are set before
    // the genesis is built and before blocks are hashed.
    tessaril_types::constants::set_runtime_chain_id(genesis.chain_id);
    tessaril_types::constants::set_genesis_timestamp(genesis.emission_start.value_or(genesis.timestamp));
    const std::uint64_t chain_id = tessaril_types::constants::runtime_chain_id();
    if (header.chain_id != chain_id)
        return Error("snapshot is for chain " + std::to_string(header.chain_id) + ", this node is configured for " +
                     std::to_string(chain_id));
    // A given hash is binding: if it does not match, the import fails even when allow_untrusted is
    // set. Without either the import stops, naming the height whose hash is needed.
    if (trusted_hash) {
        if (header.block_hash.bytes != *trusted_hash)
            return Error("block " + height + " hash is " + hex32(header.block_hash) + ", but you trust " +
                         tessaril::hex::encode_prefixed(*trusted_hash));
        print.line("ok   block hash matches the trusted hash");
    } else if (allow_untrusted) {
        print.line("WARN no trusted hash given: trusting the snapshot source for block " + height);
    } else {
        return Error("give --trusted-hash <hash of block " + height +
                     "> from a source you trust (e.g. the explorer), or --allow-untrusted");
    }

    // 10: the database must be absent or empty; it is built beside its
    // target and renamed onto it, which a mount point cannot take.
    std::error_code ec;
    if (sfs::exists(db_path, ec)) {
        auto it = sfs::directory_iterator(db_path, ec);
        if (ec) return io(tessaril::fs::os_error(ec.value()));
        // An empty directory may stay, because rename can replace an empty directory with another
        // one.
        if (it != sfs::directory_iterator())
            return Error(detail::display_path(db_path) +
                         " is not empty: state sync needs a fresh data dir (move the old db away first)");
    }
    sfs::path target = db_path;
    if (sfs::is_symlink(db_path, ec)) {
        const sfs::path link = sfs::read_symlink(db_path, ec);
        // The database goes to where the link points, so the link itself survives the rename. A
        // relative link is resolved from the link's own directory: /data/db pointing to vol/db
        // gives /data/vol/db. One level is followed.
        if (!ec) target = link.is_absolute() ? link : db_path.parent_path() / link;
    }
    if (is_mount_point(target))
        return Error(detail::display_path(db_path) +
                     " is a mount point: state sync builds the database beside it and renames it into place; mount "
                     "the volume on the data dir instead");
    Staging staging{sfs::path(target.native() + ".state-sync")};

    // 11-13: the node's genesis in the staging database.
    sfs::remove_all(staging.path, ec);
    // Clears what an interrupted import left behind; remove_all does not treat a missing directory
    // as an error.
    if (ec) return io(tessaril::fs::os_error(ec.value()));
    std::optional<Kept> kept;
    Bytes32 root{};
    {
        auto opened = Database::open(staging.path);
        if (!opened) return storage(opened.error());
        const Database db = std::move(*opened);
        const StateDb state(db);
        const BlockStore blocks(db);
        // Builds this node's own genesis to get a hash to compare with the snapshot's, and leaves
        // the genesis block in the new database.
        if (auto g = genesis.initialize(state, blocks); !g) return Error("genesis: " + g.error().message());
        auto stored = blocks.genesis_hash();
        if (!stored) return storage(stored.error());
        if (!*stored) return Error("genesis not written");
        if (**stored != header.genesis_hash)
            return Error("snapshot genesis " + hex32(header.genesis_hash) + " differs from this node's genesis " +
                         hex32(**stored));
        print.line("ok   genesis " + hex32(**stored));

        // 14: the genesis state goes, genesis vsets included.
        for (Table t : STATE_TABLES) {
            // A genesis account left in place would add to the state root and make it differ from
            // the block's. The deletions are gathered during the walk and applied after it, so the
            // walk does not change the table it is reading.
            WriteBatch clear(db);
            auto r = db.for_each_from(column_of(t), {}, [&clear, t](ByteView k, ByteView) -> Result<void, std::string> {
                if (auto d = clear.delete_(column_of(t), k); !d) return Err{d.error().message()};
                return {};
            });
            if (!r) return storage(r.error());
            if (auto w = db.write_batch(std::move(clear)); !w) return storage(w.error());
        }

        // 15-16: the records.
        kept.emplace(TESSARIL_TRY(write_records(db, file, first)));
        if (!kept->block) return Error("snapshot has no block");
        if (!kept->certificate) return Error("snapshot has no commit certificate");
        const Block& block = *kept->block;

        // 17: the block is the header's, and its header's commitments hold.
        if (block.header.hash() != header.block_hash || block.header.number != header.height)
            return Error("snapshot block does not match its header");
        // The header hash does not show that the body belongs to the header, so each part is
        // compared with its commitment. A block without BFT data must carry an all-zero
        // ommers_hash.
        const Bytes32 commitment = block.bft ? block.bft->commitment() : Bytes32{};
        if (block.header.ommers_hash != commitment) return Error("snapshot block's BFT data does not match its header");
        if (block.header.transactions_root != tessaril_consensus::chain::compute_transactions_root(block.transactions))
            return Error("snapshot block's transactions do not match its header");

        // 18: the counts the header promises.
        for (const auto& [name, n] : header.counts) {
            // The comparison runs over the names in the header, so a table that is promised but
            // has no records shows up as 0.
            const std::uint64_t got = count_of(kept->counts, name);
            if (got != n)
                return Error(name + ": header says " + std::to_string(n) + ", file has " + std::to_string(got));
        }

        // 19-20: the world state against the block.
        auto computed = state.compute_state_root();
        if (!computed) return Error("state root: " + computed.error().message());
        root = *computed;
        // The root is computed from the rows just stored, so a changed, missing or extra account
        // that affects it is caught here.
        if (root != block.header.state_root)
            return Error("state root mismatch: computed " + hex32(root) + ", block " + height + " says " +
                         hex32(block.header.state_root));
        auto staking = state.compute_staking_root();
        if (!staking) return Error("staking root: " + staking.error().message());
        // The block header carries the staking root in its mix_hash field.
        if (*staking != block.header.mix_hash)
            return Error("staking root mismatch: computed " + hex32(*staking) + ", block " + height + " says " +
                         hex32(block.header.mix_hash));
        print.line("ok   state root " + hex32(root) + " (" + std::to_string(count_of(kept->counts, "accounts")) +
                   " accounts, " + std::to_string(count_of(kept->counts, "storage")) + " storage slots, " +
                   std::to_string(count_of(kept->counts, "code")) + " code)");

        // 21: finality of the block.
        if (header.height >= 2) {
            if (!block.bft) return Error("block " + height + " has no BFT data");
            // A block carries the commit for its parent: for height 100 the commit for 99 is
            // verified with the validator set stored for 99, which the exported window has to
            // include. At height 1 the parent is the genesis, so the check starts at 2.
            const std::uint64_t parent = header.height - 1;
            auto entries = state.get_validator_snapshot(parent);
            if (!entries) return storage(entries.error());
            if (!*entries) return Error("no validator snapshot for " + std::to_string(parent));
            auto set = tessaril_bft::app::vset_from_snapshot(**entries);
            if (!set) return Error(set.error().message());
            if (!*set) return Error("empty validator set at " + std::to_string(parent));
            if (auto v = tessaril_bft::bft_data::verify_last_commit(*block.bft, parent, block.header.parent_hash, *set);
                !v)
                return Error("the commit carried by block " + height +
                             " does not verify against the snapshot's validator set: " + v.error().message());
            print.line("ok   block " + height + " carries a valid commit for " + std::to_string(parent) +
                       " signed by more than 2/3 of the snapshot's validators");
        }

        // 22: the head.
        if (auto r = blocks.put_block(block); !r) return storage(r.error());
        // The same key serves two entries: the canonical hash of this height, and earliest_block,
        // which marks it as the lowest block stored after the import.
        const auto hkey = tessaril_storage::blockstore::number_key(header.height);
        if (auto r = db.put("bft", tessaril_consensus::chain::certificate_key(header.height), *kept->certificate); !r)
            return storage(r.error());
        if (auto r = db.put("canonical", hkey, header.block_hash.bytes); !r) return storage(r.error());
        // The head is set after the block, the certificate and the canonical entry it refers to
        // have been stored.
        if (auto r = blocks.set_head(header.height, header.block_hash); !r) return storage(r.error());
        if (auto r = db.put("meta", view("earliest_block"), hkey); !r) return storage(r.error());

        // Everything on disk before the database is moved into place.
        if (auto s = db.db().FlushWAL(true); !s.ok()) return storage(StorageError::rocksdb(s.ToString()));
    }
    // The handles are gone: the database is closed.
    if (::rename(staging.path.c_str(), target.c_str()) != 0) return io(tessaril::fs::os_error(errno));
    // From here the destructor leaves the database alone; even a failure in the directory sync
    // below does not undo the import.
    staging.published = true;
    if (auto r = tessaril::fs::sync_dir(target.parent_path()); !r) return io(r.error());
    print.line("done: the node starts at block " + height + "; blocks before it are not stored here");
    return header;
}

}  // namespace tessaril_node::snapshot
