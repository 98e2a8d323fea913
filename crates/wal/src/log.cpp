/*
 * Stores log entries in one locked file and reads them back with their checksums verified. Opening
 * takes the lock, writes or checks the header, then walks the entry lengths to find where the last
 * complete entry ends and cuts the rest. From then on m_end is the place of the next append, and
 * it moves only after the file itself has changed successfully. The iterator works on the same
 * descriptor with its own position and buffer. Every access names its offset, so appending and
 * iterating share no file position.
 */
#include "tessaril/wal/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include "tessaril/hashes/crc32.hpp"

namespace qor_rarodadezuva_wal {

namespace {

using tessaril::ByteView;
using tessaril::Bytes;

// Shared by read_exact_at and the iterator, so an entry that runs past the end gives the same text
// whether a read or a length check finds it.
constexpr const char* FILL_WHOLE = "failed to fill whole buffer";
constexpr const char* WRITE_WHOLE = "failed to write whole buffer";
// File offsets are signed, so an entry length above this could not be used to move to the next
// entry.
constexpr std::uint64_t I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

IoError invalid_data(std::string text) { return IoError{IoError::Kind::InvalidData, std::move(text), 0}; }
IoError eof(std::string text) { return IoError{IoError::Kind::UnexpectedEof, std::move(text), 0}; }
IoError last_os_error() { return IoError::from_errno(errno); }
IoError oversized(std::uint64_t len) {
    return invalid_data("Entry size " + std::to_string(len) + " exceeds maximum of " + std::to_string(MAX_ENTRY_SIZE));
}

// The most significant byte comes first: the bytes 01 02 give 0x0102. n may be at most 8, since
// earlier bytes would be shifted out.
std::uint64_t load_be(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}
// Fills from the last byte backwards: storing 0x0102 in four bytes gives 00 00 01 02. Bits of v
// that do not fit in n bytes are dropped.
void store_be(std::uint8_t* p, std::uint64_t v, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) p[n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads exactly n bytes at `offset`; running out of file is "failed to fill
// whole buffer".
IoResult<void> read_exact_at(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset) {
    // pread may return fewer bytes than asked for, so the loop moves on by what it got. Asking for
    // no bytes succeeds without a system call.
    while (n > 0) {
        const ssize_t r = ::pread(fd, out, n, static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (r == 0) return eof(FILL_WHOLE);
        out += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return {};
}

// Writes every byte of the buffers at `offset`, continuing short writes and
// retrying interrupted ones.
IoResult<void> write_all_at(int fd, std::array<iovec, 2> iov, int count, std::uint64_t offset) {
    int first = 0;
    while (first < count) {
        // Empty buffers are skipped before the call. Otherwise an entry with an empty payload
        // would lead to a write of nothing, whose result of 0 is taken as an error below.
        if (iov[static_cast<std::size_t>(first)].iov_len == 0) {
            ++first;
            continue;
        }
        const ssize_t w = ::pwritev(fd, &iov[static_cast<std::size_t>(first)], count - first, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (w == 0) return IoError{IoError::Kind::WriteZero, WRITE_WHOLE, 0};
        offset += static_cast<std::uint64_t>(w);
        auto left = static_cast<std::size_t>(w);
        // Takes the written bytes off the buffers in order. If 20 bytes of a 13-byte header and
        // its payload were written, the header is used up, first moves to the payload, and the
        // payload's start advances by 7.
        while (left > 0) {
            auto& v = iov[static_cast<std::size_t>(first)];
            const std::size_t take = left < v.iov_len ? left : v.iov_len;
            v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + take;
            v.iov_len -= take;
            left -= take;
            if (v.iov_len == 0) ++first;
        }
    }
    return {};
}

IoResult<void> write_all_at(int fd, ByteView bytes, std::uint64_t offset) {
    std::array<iovec, 2> iov{};
    // iovec has no const form, so the const is cast away; pwritev only reads from the buffer.
    iov[0] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    return write_all_at(fd, iov, 1, offset);
}

IoResult<std::uint64_t> file_size(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return last_os_error();
    return static_cast<std::uint64_t>(st.st_size);
}

IoResult<void> truncate_fd(int fd, std::uint64_t size) {
    // An interrupted truncation can simply be repeated, because it names the final size and not a
    // change in size.
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return last_os_error();
    }
    return {};
}

IoResult<void> sync_fd(int fd) {
    if (::fsync(fd) != 0) return last_os_error();
    return {};
}

// Makes the file's directory entry durable: without it a power loss may
// drop a newly created log altogether.
IoResult<void> sync_parent_dir(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    // A bare file name has no parent part, and its directory is then the current one.
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_os_error();
    // The result is kept so that the descriptor is closed on failure as well.
    auto r = sync_fd(fd);
    ::close(fd);
    return r;
}

}  // namespace

IoError IoError::from_errno(int err) {
    return IoError{Kind::Os, std::generic_category().message(err) + " (os error " + std::to_string(err) + ")", err};
}

std::string_view kind_name(IoError::Kind kind) noexcept {
    switch (kind) {
    case IoError::Kind::NotFound: return "NotFound";
    case IoError::Kind::InvalidData: return "InvalidData";
    case IoError::Kind::UnexpectedEof: return "UnexpectedEof";
    case IoError::Kind::WriteZero: return "WriteZero";
    case IoError::Kind::Other: return "Other";
    case IoError::Kind::Os: return "Os";
    }
    // Reached only by a value that is not one of the enumerators.
    return "Other";
}

std::uint32_t compute_crc(ByteView payload) noexcept { return tessaril::hashes::crc32(payload); }

// These three act on the descriptor alone. They do not update the log's m_end, m_len or
// m_unsynced, and they do not keep the file open, so the Log must outlive their use.
IoResult<std::uint64_t> Storage::size_bytes() const { return file_size(m_fd); }
IoResult<void> Storage::truncate_to(std::uint64_t size) const { return truncate_fd(m_fd, size); }
IoResult<void> Storage::sync_all() const { return sync_fd(m_fd); }

// --- open ---------------------------------------------------------------------

IoResult<Log> Log::open(const std::filesystem::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    Log log(path, fd);  // closes the file on every failure below

    // flock, not fcntl record locks: those are per process, so a second Log
    // in this process would be let in.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Saved at once, because building the strings below may change errno.
        const int err = errno;
        const std::string why = err == EWOULDBLOCK ? std::string("the file is already locked")
                                                   : "I/O error: " + IoError::from_errno(err).text;
        return IoError{IoError::Kind::Other, "Failed to acquire exclusive advisory lock: " + why, 0};
    }

    // The size is read only after the lock is held, so two Logs opening a new file cannot both
    // take it as empty and write its header.
    const std::uint64_t length = TESSARIL_TRY(file_size(fd));
    if (length == 0) {
        std::array<std::uint8_t, HEADER_SIZE> header{};
        // Only the version is stored; the other eight bytes stay zero, so a new log starts at
        // sequence 0, as m_sequence does.
        store_be(header.data(), WAL_VERSION, 4);
        TESSARIL_TRY(write_all_at(fd, ByteView(header.data(), header.size()), 0));
        TESSARIL_TRY(truncate_fd(fd, HEADER_SIZE));
        // The file is synced before its directory, so the header is on disk by the time the name
        // is made durable.
        TESSARIL_TRY(sync_fd(fd));
        TESSARIL_TRY(sync_parent_dir(path));
        log.m_end = HEADER_SIZE;
        return log;
    }

    std::array<std::uint8_t, 8> buf{};
    // A file of one to three bytes fails here, and one of four to eleven bytes with the right
    // version fails at the sequence. Past both reads the file holds at least the 12 header bytes,
    // so the subtraction for remaining cannot wrap.
    TESSARIL_TRY(read_exact_at(fd, buf.data(), 4, 0));
    if (load_be(buf.data(), 4) != WAL_VERSION) return invalid_data("Invalid WAL version");
    if (!read_exact_at(fd, buf.data(), 8, 4)) return eof("Failed to read sequence number");
    log.m_sequence = load_be(buf.data(), 8);

    // Count the complete entries by their lengths alone; payloads and CRCs
    // are the iterator's business.
    std::uint64_t pos = HEADER_SIZE;
    std::uint64_t remaining = length - HEADER_SIZE;
    std::size_t count = 0;
    std::uint64_t cut = pos;
    for (;;) {
        // Eight bytes or fewer cannot hold the flag and the length. This is also the normal end:
        // with nothing remaining, cut equals length and no truncation follows.
        if (remaining <= 8) {
            cut = pos;
            break;
        }
        const std::uint64_t start = pos;
        std::array<std::uint8_t, 9> head{};
        TESSARIL_TRY(read_exact_at(fd, head.data(), head.size(), start));
        const std::uint64_t len = load_be(head.data() + 1, 8);
        // The first test keeps len + 13 from wrapping to a small number. For example, in a 40-byte
        // file an entry of 5 payload bytes ends at 30 and leaves 10 bytes; even an empty entry
        // needs 13, so the file is cut to 30.
        if (len > std::numeric_limits<std::uint64_t>::max() - ENTRY_HEADER_SIZE || remaining < len + ENTRY_HEADER_SIZE) {
            cut = start;
            break;
        }
        if (len + 4 > I64_MAX) return invalid_data("Entry length too large for seeking");
        pos = start + 9 + 4 + len;
        ++count;
        remaining = length > pos ? length - pos : 0;
    }
    if (cut != length) TESSARIL_TRY(truncate_fd(fd, cut));
    // Runs even when nothing was cut, so entries that an earlier owner appended without syncing
    // are on disk before they are counted as part of the log.
    TESSARIL_TRY(sync_fd(fd));
    log.m_len = count;
    log.m_end = cut;
    return log;
}

// The source gives up its descriptor, so its destructor neither closes the file nor drops the
// lock. Iterators keep a pointer to the Log they came from and do not follow the move.
Log::Log(Log&& other) noexcept
    : m_path(std::move(other.m_path)),
      m_fd(std::exchange(other.m_fd, -1)),
      m_sequence(other.m_sequence),
      m_len(other.m_len),
      m_end(other.m_end),
      m_unsynced(other.m_unsynced) {}

Log& Log::operator=(Log&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed, and its lock released, before the new one is taken over.
        // The self-check above keeps a self-assignment from closing its own file.
        close();
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
        m_sequence = other.m_sequence;
        m_len = other.m_len;
        m_end = other.m_end;
        m_unsynced = other.m_unsynced;
    }
    return *this;
}

Log::~Log() { close(); }

void Log::close() noexcept {
    if (m_fd >= 0) ::close(m_fd);  // releases the flock
    // Marks the file as closed, so a second call does nothing.
    m_fd = -1;
}

// --- writing --------------------------------------------------------------------

IoResult<void> Log::append(ByteView payload) {
    if (payload.size() > MAX_ENTRY_SIZE)
        return oversized(payload.size());
    const std::uint64_t start = m_end;

    std::array<std::uint8_t, ENTRY_HEADER_SIZE> header{};
    header[0] = 0;
    store_be(header.data() + 1, payload.size(), 8);
    // The checksum covers the payload only, not the flag or the length.
    store_be(header.data() + 9, compute_crc(payload), 4);
    std::array<iovec, 2> iov{};
    iov[0] = {header.data(), header.size()};
    iov[1] = {const_cast<std::uint8_t*>(payload.data()), payload.size()};
    // Set before the write, because even a failed one may have changed the file.
    m_unsynced = true;
    auto written = write_all_at(m_fd, iov, 2, start);
    if (!written) {
        // Removes whatever part of the entry was written. m_end and m_len have not moved, so the
        // next append starts at the same place. If the cut fails too, its error is returned in
        // place of the write error.
        TESSARIL_TRY(truncate_fd(m_fd, start));
        return written;
    }
    // An entry of 5 bytes written at offset 12 ends at 12 + 13 + 5 = 30, where the next one
    // begins.
    m_end = start + ENTRY_HEADER_SIZE + payload.size();
    ++m_len;
    return {};
}

IoResult<void> Log::restart(std::uint64_t sequence) {
    m_sequence = sequence;
    m_len = 0;
    m_unsynced = true;
    TESSARIL_TRY(truncate_fd(m_fd, HEADER_SIZE));
    // Updated right after the cut and before the next step that can fail, so it matches the file
    // even if writing the sequence does not succeed.
    m_end = HEADER_SIZE;
    std::array<std::uint8_t, 8> seq{};
    store_be(seq.data(), sequence, 8);
    // Offset 4 skips the version, which stays as it is.
    TESSARIL_TRY(write_all_at(m_fd, ByteView(seq.data(), seq.size()), 4));
    TESSARIL_TRY(sync_fd(m_fd));
    m_unsynced = false;
    return {};
}

IoResult<void> Log::truncate_at_entry(std::size_t k) {
    const std::uint64_t length = TESSARIL_TRY(file_size(m_fd));
    std::uint64_t p = HEADER_SIZE;
    for (std::size_t i = 0; i < k; ++i) {
        std::array<std::uint8_t, ENTRY_HEADER_SIZE> head{};
        // If k is larger than the number of entries, this read runs out of file and the call fails
        // before anything is cut. A successful read also proves that the 13 header bytes lie in
        // the file, so the subtraction in the length check below cannot wrap.
        TESSARIL_TRY(read_exact_at(m_fd, head.data(), head.size(), p));
        const std::uint64_t len = load_be(head.data() + 1, 8);
        if (len > I64_MAX) return invalid_data("Entry length too large for seeking");
        // Only a file changed behind the log's back can get here; cutting at
        // a position past the end would grow the file instead.
        if (len > length - p - ENTRY_HEADER_SIZE)
            return eof("Entry " + std::to_string(i) + " ends past the end of the file");
        p += ENTRY_HEADER_SIZE + len;
    }
    m_unsynced = true;
    // p is the end of entry k - 1, or the end of the header when k is 0.
    TESSARIL_TRY(truncate_fd(m_fd, p));
    m_end = p;
    TESSARIL_TRY(sync_fd(m_fd));
    m_unsynced = false;
    m_len = k;
    return {};
}

IoResult<void> Log::sync_all() {
    // On failure the flag stays set, so has_unsynced_changes() goes on reporting true.
    TESSARIL_TRY(sync_fd(m_fd));
    m_unsynced = false;
    return {};
}

// --- reading --------------------------------------------------------------------

IoResult<LogIter> Log::iter() const {
    const std::uint64_t length = TESSARIL_TRY(file_size(m_fd));
    if (length == 0) return IoError{IoError::Kind::NotFound, "Empty WAL", 0};
    // An iterator over a log without entries starts out finished; otherwise its first read would
    // find no entry header and report an error instead of the end.
    return LogIter(this, m_len != 0, length);
}

IoResult<void> LogIter::read_at(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
    constexpr std::size_t BUFFER = 64 * 1024;
    const std::uint64_t buf_end = m_buf_start + m_buf.size();
    // The buffer serves a request only if it holds all of it. A request that crosses its end
    // starts a refill at its own offset, so bytes are never joined from two fills.
    if (offset >= m_buf_start && offset + n <= buf_end) {
        std::copy_n(m_buf.data() + (offset - m_buf_start), n, out);
        return {};
    }
    if (n >= BUFFER) return read_exact_at(m_log->m_fd, out, n, offset);  // large payloads go straight in
    // Refill from `offset` with what the file holds, up to the buffer's size.
    const std::uint64_t left = m_length > offset ? m_length - offset : 0;
    // Asks for at least n bytes even if fewer are left, so that the shortage is noticed below.
    // With 100 bytes left a 13-byte header fetches all 100; with 5 left it asks for 13, gets 5 and
    // fails.
    const std::size_t want = static_cast<std::size_t>(std::max<std::uint64_t>(n, std::min<std::uint64_t>(BUFFER, left)));
    m_buf.resize(want);
    m_buf_start = offset;
    std::size_t got = 0;
    while (got < want) {
        const ssize_t r = ::pread(m_log->m_fd, m_buf.data() + got, want - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            // The buffer was already resized and given its new offset, so it is emptied to keep a
            // later call from taking unread bytes for file content.
            m_buf.clear();
            return last_os_error();
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    // Shrinks the buffer to what was really read, since its size decides which offsets count as
    // buffered.
    m_buf.resize(got);
    if (got < n) return eof(FILL_WHOLE);
    std::copy_n(m_buf.data(), n, out);
    return {};
}

std::optional<IoResult<Bytes>> LogIter::next() {
    if (!m_live) return std::nullopt;
    m_live = false;  // every failure below ends the iteration
    std::array<std::uint8_t, ENTRY_HEADER_SIZE> head{};
    if (auto r = read_at(m_pos, head.data(), head.size()); !r) return IoResult<Bytes>(r.error());
    const std::uint8_t flag = head[0];
    const std::uint64_t len = load_be(head.data() + 1, 8);
    const auto crc = static_cast<std::uint32_t>(load_be(head.data() + 9, 4));
    // Checked before the payload is allocated, so a damaged length cannot ask for a huge buffer.
    if (len > MAX_ENTRY_SIZE) return IoResult<Bytes>(oversized(len));
    // A length past the end of the file fails as the read would, before
    // any buffer of that size is made.
    const std::uint64_t body = m_pos + ENTRY_HEADER_SIZE;
    // Compares by subtraction, because body + len could wrap for a large length.
    if (m_length < body || m_length - body < len) return IoResult<Bytes>(eof(FILL_WHOLE));
    Bytes payload(static_cast<std::size_t>(len));
    if (auto r = read_at(body, payload.data(), payload.size()); !r) return IoResult<Bytes>(r.error());
    // The flag is judged after the payload was read and before the checksum, so an entry that is
    // cut short reports the end of the file whatever its flag says.
    if (flag != 0) return IoResult<Bytes>(invalid_data("Entry is compressed but compression is disabled"));
    if (compute_crc(payload) != crc) return IoResult<Bytes>(invalid_data("CRC mismatch"));
    m_pos = body + len;
    // Iteration goes on only after an entry passed every check, and it ends when the position
    // reaches the length taken by iter(). Entries appended since then are not visited.
    m_live = m_pos < m_length;
    return IoResult<Bytes>(std::move(payload));
}

}  // namespace qor_rarodadezuva_wal
