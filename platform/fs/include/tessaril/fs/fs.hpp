#pragma once
// File-system steps shared by the configuration reader and the key files
// (the node's validator key, the consensus key, the network's node key),
// with operating-system errors in the text form the user sees:
// "{strerror} (os error {errno})".
//
// Thread safety: the functions share no state.

#include <filesystem>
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

/// A path as the user reads it: its bytes, ill-formed UTF-8 replaced.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

/// True when the operating system reports metadata for `path` (following
/// symbolic links). Any failure, not only "no such file", gives false.
[[nodiscard]] bool has_metadata(const std::filesystem::path& path) noexcept;

/// The whole file as text; ill-formed UTF-8 gives
/// "stream did not contain valid UTF-8".
[[nodiscard]] Result<std::string, IoError> read_text_file(const std::filesystem::path& path);

/// The most a key file is read: far above any key's text with its white
/// space and prefixes, and small enough that a key path pointing at a device
/// or a huge file costs nothing.
inline constexpr std::size_t MAX_KEY_FILE_BYTES = 4096;

/// A key file's text: at most MAX_KEY_FILE_BYTES (a longer file fails with
/// "key file is larger than 4096 bytes"), as UTF-8. When the file is
/// readable by its group or by others, a warning naming it is logged under
/// `log_target` (the caller's): the key should be its owner's alone.
[[nodiscard]] Result<std::string, IoError> read_key_file(const std::filesystem::path& path,
                                                         std::string_view log_target);

/// The whole file as bytes, at most `max_bytes` of it: a longer file fails
/// with "file is larger than {max_bytes} bytes", and no more than one byte
/// past the limit is read. Whatever was read is wiped on failure, so the
/// reader serves secrets too.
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
/// reader would load as a different key. On failure nothing is left behind
/// under either name.
[[nodiscard]] Result<void, IoError> write_new_file_atomically(const std::filesystem::path& path,
                                                              std::string_view content);
/// The same for binary content.
[[nodiscard]] Result<void, IoError> write_new_file_atomically(const std::filesystem::path& path, ByteView content);

/// Forces the entries of directory `dir` (the empty path: the working
/// directory) to stable storage, so that a rename or a new name in it
/// survives a crash.
[[nodiscard]] Result<void, IoError> sync_dir(const std::filesystem::path& dir);

/// Replaces the file at `path` with `content` so that the name shows the old
/// file or the whole new one, never a part: "{path}.part" is created (or
/// truncated), written, fsync'ed and renamed over `path`, then the directory
/// is fsync'ed. On failure the ".part" file is removed and `path` is left as
/// it was. A `path` that exists and is not a regular file (a FIFO, a
/// terminal, /dev/stdout) is written in place instead: it cannot be renamed
/// onto.
[[nodiscard]] Result<void, IoError> replace_file_atomically(const std::filesystem::path& path,
                                                            std::string_view content);

/// Overwrites the bytes of `text` with zeros, then empties it.
void wipe(std::string& text) noexcept;
/// The same for a byte buffer.
void wipe(Bytes& bytes) noexcept;

}  // namespace tessaril::fs
