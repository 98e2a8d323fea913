#pragma once
// The write-ahead log file: a 12-byte header (version 1, then the sequence,
// i.e. the height the entries belong to), then entries back to back, each a
// flag byte (0), the payload length (8 bytes), the CRC-32 of the payload
// (4 bytes) and the payload. Integers are big-endian.
//
//   auto log = wal::Log::open(dir / "consensus.wal");   // locks, repairs a torn tail
//   log->append(payload);                               // not synced
//   log->storage().sync_all();
//   for (auto it = log->iter(); ...)                    // payloads, CRC-checked
//
// One Log per file: the file is locked (flock, so a second Log in the same
// process is refused as well as another process) until the Log is destroyed.
// Not thread-safe: one owner at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"

namespace qor_rarodadezuva_wal {

inline constexpr std::uint32_t WAL_VERSION = 1;
inline constexpr std::uint64_t HEADER_SIZE = 12;
inline constexpr std::uint64_t ENTRY_HEADER_SIZE = 13;
/// The largest payload a reader accepts (and so the largest append takes).
inline constexpr std::uint64_t MAX_ENTRY_SIZE = 1073741824;

/// An I/O error: a kind and its text.
struct IoError {
    enum class Kind : std::uint8_t {
        NotFound,
        InvalidData,
        UnexpectedEof,
        WriteZero,
        Other,
        Os,  ///< what the operating system reported; `os_error` holds errno
    };
    Kind kind = Kind::Other;
    std::string text;
    int os_error = 0;

    [[nodiscard]] const std::string& message() const noexcept { return text; }
    /// The operating system's error `err` as "{strerror} (os error {err})".
    [[nodiscard]] static IoError from_errno(int err);
    friend bool operator==(const IoError&, const IoError&) = default;
};

/// "NotFound", "InvalidData", "UnexpectedEof", "WriteZero", "Other", "Os".
[[nodiscard]] std::string_view kind_name(IoError::Kind kind) noexcept;

template <class T>
using IoResult = tessaril::Result<T, IoError>;

/// CRC-32 (ISO-HDLC) of an entry's payload.
[[nodiscard]] std::uint32_t compute_crc(tessaril::ByteView payload) noexcept;

/// The storage operations of the log's file.
class Storage {
public:
    explicit Storage(int fd) noexcept : m_fd(fd) {}
    [[nodiscard]] IoResult<std::uint64_t> size_bytes() const;
    [[nodiscard]] IoResult<void> truncate_to(std::uint64_t size) const;
    [[nodiscard]] IoResult<void> sync_all() const;

private:
    int m_fd;
};

class Log;

/// Reads a log's entries from offset 12 to the end of the file (its length
/// when iter() was called), not to the log's count. The first error ends
/// it. Reads through a buffer, so small entries cost no system call each.
/// Borrows the log, which must not change meanwhile.
class LogIter {
public:
    /// The next payload; nullopt at the end.
    [[nodiscard]] std::optional<IoResult<tessaril::Bytes>> next();

private:
    friend class Log;
    LogIter(const Log* log, bool live, std::uint64_t length) noexcept : m_log(log), m_live(live), m_length(length) {}
    IoResult<void> read_at(std::uint64_t offset, std::uint8_t* out, std::size_t n);

    const Log* m_log;
    bool m_live;
    std::uint64_t m_length;
    std::uint64_t m_pos = HEADER_SIZE;
    tessaril::Bytes m_buf;
    std::uint64_t m_buf_start = 0;  ///< file offset of m_buf[0]
};

class Log {
public:
    /// Opens (creating) and locks the file, checks its header and cuts a
    /// torn tail. The file is closed again on failure.
    [[nodiscard]] static IoResult<Log> open(const std::filesystem::path& path);

    Log(Log&& other) noexcept;
    Log& operator=(Log&& other) noexcept;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    /// Closes the file, releasing the lock. Nothing is synced.
    ~Log();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }
    [[nodiscard]] std::uint32_t version() const noexcept { return WAL_VERSION; }
    [[nodiscard]] std::uint64_t sequence() const noexcept { return m_sequence; }
    [[nodiscard]] std::size_t len() const noexcept { return m_len; }
    [[nodiscard]] bool is_empty() const noexcept { return m_len == 0; }

    /// Appends one entry at the end of the file, header and payload in one
    /// write; not synced. A payload above MAX_ENTRY_SIZE is refused (no
    /// reader could take it back). On a failed write the file is cut back.
    [[nodiscard]] IoResult<void> append(tessaril::ByteView payload);
    /// Empties the log to its header at sequence `sequence` and syncs. The
    /// file is cut before the new sequence is written, so a crash between
    /// the two never shows the new height over the old height's entries.
    /// The in-memory sequence and count take the new values even on failure.
    [[nodiscard]] IoResult<void> restart(std::uint64_t sequence);
    /// "Empty WAL" (not found) for a zero-length file.
    [[nodiscard]] IoResult<LogIter> iter() const;
    /// Keeps the first `k` entries, cuts the rest and syncs.
    [[nodiscard]] IoResult<void> truncate_at_entry(std::size_t k);

    [[nodiscard]] Storage storage() const noexcept { return Storage(m_fd); }
    /// True when something was written or cut since the last successful
    /// sync through sync_all() or the log's own syncs.
    [[nodiscard]] bool has_unsynced_changes() const noexcept { return m_unsynced; }
    /// sync_all, remembering success for has_unsynced_changes().
    [[nodiscard]] IoResult<void> sync_all();

private:
    friend class LogIter;
    Log(std::filesystem::path path, int fd) noexcept : m_path(std::move(path)), m_fd(fd) {}
    void close() noexcept;

    std::filesystem::path m_path;
    int m_fd = -1;
    std::uint64_t m_sequence = 0;
    std::size_t m_len = 0;
    std::uint64_t m_end = 0;  ///< the file's length: nothing else writes to it
    bool m_unsynced = false;
};

}  // namespace qor_rarodadezuva_wal
