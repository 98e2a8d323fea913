#pragma once
// File-system steps shared by the node's configuration reader and its key
// files (validator, consensus and network identity keys), with
// operating-system errors in the text form the user sees:
// "{strerror} (os error {errno})".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"

namespace tessaril::fs {

/// An operating-system failure, carried as its display text.
struct IoError {
    std::string text;
    [[nodiscard]] const std::string& message() const noexcept { return text; }
    friend bool operator==(const IoError&, const IoError&) = default;
};

/// "{strerror(code)} (os error {code})".
[[nodiscard]] IoError os_error(int code);

/// A file descriptor closed on scope exit.
class Fd {
public:
    explicit Fd(int fd) noexcept : m_fd(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const noexcept { return m_fd; }
    [[nodiscard]] bool valid() const noexcept { return m_fd >= 0; }
    /// Closes now and reports the outcome (a deferred write error shows here).
    [[nodiscard]] int close() noexcept;

private:
    int m_fd;
};

/// True when the operating system reports metadata for `path` (following
/// symbolic links). Any failure, not only "no such file", gives false.
[[nodiscard]] bool has_metadata(const std::filesystem::path& path) noexcept;

/// The whole file, at most `max_bytes` of it: a longer file fails with
/// "file is larger than {max_bytes} bytes" and no more than one byte past
/// the limit is read. Whatever was read is wiped on failure, so the reader
/// serves secrets too.
[[nodiscard]] Result<Bytes, IoError> read_file(const std::filesystem::path& path, std::size_t max_bytes);

/// Creates `dir` and every missing ancestor; an existing directory is fine.
/// The empty path stands for the working directory and does nothing.
[[nodiscard]] Result<void, IoError> create_dir_all(const std::filesystem::path& dir);

/// Writes a new file at `path` holding `content`, readable and writable by
/// its owner only, so that the name never shows a partial file:
///   1. a temporary file beside it, created exclusively with mode 0600;
///   2. the content written and fsync'ed;
///   3. the temporary linked to `path`, which fails when `path` exists, so
///      a file created meanwhile is never replaced (a rename that refuses to
///      replace where the file system has no hard links);
///   4. the temporary name removed and the directory fsync'ed, so the new
///      name survives a crash.
/// A torn write could otherwise leave a shorter remnant that a lenient
/// reader would load as a different key, or a strict one refuse at every
/// start. On failure nothing is left behind under either name.
[[nodiscard]] Result<void, IoError> write_new_file_atomically(const std::filesystem::path& path,
                                                            std::string_view content);
[[nodiscard]] Result<void, IoError> write_new_file_atomically(const std::filesystem::path& path, ByteView content);

/// Fills `out` from getrandom(2), which blocks only until the kernel's pool
/// is first seeded and never returns weaker bytes.
[[nodiscard]] Result<void, IoError> os_random(std::span<std::uint8_t> out);

/// Overwrites the bytes of `text` with zeros, then empties it.
void wipe(std::string& text) noexcept;
/// The same for a byte buffer.
void wipe(Bytes& bytes) noexcept;

}  // namespace tessaril::fs
