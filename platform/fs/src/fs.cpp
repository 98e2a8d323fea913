#include "tessaril/fs/fs.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "tessaril/hex.hpp"
#include "tessaril/log.hpp"
#include "tessaril/utf8.hpp"

namespace tessaril::fs {
namespace {

// A file descriptor closed on scope exit.
class Fd {
public:
    explicit Fd(int fd) noexcept : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const noexcept { return m_fd; }
    [[nodiscard]] bool valid() const noexcept { return m_fd >= 0; }
    /// Closes now and reports the outcome (a deferred write error shows here).
    [[nodiscard]] int close() noexcept {
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

Result<void, IoError> write_all(int fd, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Random suffix for the temporary name; uniqueness only, not secrecy.
std::string temp_suffix() {
    std::array<std::uint8_t, 8> bytes{};
    // On failure the bytes stay zero: the exclusive create below still refuses a clash.
    (void)::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK);
    return tessaril::hex::encode(bytes);
}


// Reads at most `max_bytes` into `out`: one byte more than the limit tells a
// file at the limit from a longer one (a device never ends), and sizing the
// buffer up front leaves no secret behind in buffers that growth would free.
// Whatever was read is wiped on failure.
template <typename Buffer>
Result<void, IoError> read_bounded(int fd, std::size_t max_bytes, Buffer& out, std::string_view what) {
    out.assign(max_bytes + 1, 0);
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            wipe(out);
            return os_error(err);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) {
        wipe(out);
        return IoError{std::string(what) + " is larger than " + std::to_string(max_bytes) + " bytes"};
    }
    ::explicit_bzero(out.data() + got, out.size() - got);
    out.resize(got);
    return {};
}

}  // namespace

IoError os_error(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    return IoError{std::string(text) + " (os error " + std::to_string(code) + ")"};
}

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

bool has_metadata(const std::filesystem::path& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::string, IoError> read_text_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    std::string text;
    // Reserving the file's size up front keeps key material from being left
    // behind in buffers that growing the string would free.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (1 << 20))
        text.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            wipe(text);
            return os_error(err);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::explicit_bzero(buf, sizeof buf);
    if (!is_utf8(text)) {
        wipe(text);
        return IoError{"stream did not contain valid UTF-8"};
    }
    return text;
}

Result<std::string, IoError> read_key_file(const std::filesystem::path& path, std::string_view log_target) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0)
        TESSARIL_WARN(log_target, "key file {} is readable by others than its owner (mode {:o}); restrict it to 0600",
                      display_path(path), st.st_mode & 0777);
    std::string text;
    if (auto r = read_bounded(fd.get(), MAX_KEY_FILE_BYTES, text, "key file"); !r) return r.error();
    if (!is_utf8(text)) {
        wipe(text);
        return IoError{"stream did not contain valid UTF-8"};
    }
    return text;
}

Result<Bytes, IoError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    Bytes bytes;
    if (auto r = read_bounded(fd.get(), max_bytes, bytes, "file"); !r) return r.error();
    return bytes;
}

Result<void, IoError> create_dir_all(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == ENOENT) {
        const std::filesystem::path parent = dir.parent_path();
        if (!parent.empty() && parent != dir) {
            if (auto r = create_dir_all(parent); !r) return r;
            if (::mkdir(dir.c_str(), 0777) == 0) return {};
            err = errno;
        }
    }
    // Someone else made it, or it was there already: fine when it is a directory.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_error(err);
}

Result<void, IoError> sync_dir(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.empty() ? std::filesystem::path(".") : path;
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    if (::fsync(fd.get()) != 0) return os_error(errno);
    return {};
}

Result<void, IoError> replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A FIFO or a terminal cannot be renamed onto: it is the reader.
        Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (!fd.valid()) return os_error(errno);
        if (auto r = write_all(fd.get(), content); !r) return r.error();
        if (fd.close() != 0) return os_error(errno);
        return {};
    }
    const std::filesystem::path part = std::filesystem::path(path.native() + ".part");
    Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return os_error(errno);
    const auto fail = [&](int err) {
        ::unlink(part.c_str());
        return os_error(err);
    };
    if (auto r = write_all(fd.get(), content); !r) {
        ::unlink(part.c_str());
        return r.error();
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (fd.close() != 0) return fail(errno);
    if (::rename(part.c_str(), path.c_str()) != 0) return fail(errno);
    return sync_dir(path.parent_path());
}

Result<void, IoError> write_new_file_atomically(const std::filesystem::path& path, std::string_view content) {
    const std::filesystem::path parent = path.parent_path();
    const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
    const std::filesystem::path temp = dir / ("." + path.filename().native() + ".tmp-" + temp_suffix());

    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return os_error(errno);
    const auto fail = [&](int err) {
        ::unlink(temp.c_str());
        return os_error(err);
    };
    // The umask can only narrow the mode, never widen it; fchmod makes it exact.
    if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
    if (auto r = write_all(fd.get(), content); !r) {
        ::unlink(temp.c_str());
        return r.error();
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (fd.close() != 0) return fail(errno);

    if (::link(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return fail(err);
        // No hard links here (some FUSE and FAT mounts): a rename that refuses
        // to replace gives the same guarantee.
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) return fail(errno);
    } else {
        (void)::unlink(temp.c_str());  // the new name holds the file; a leftover name only costs a directory entry
    }
    return sync_dir(dir);
}

Result<void, IoError> write_new_file_atomically(const std::filesystem::path& path, ByteView content) {
    return write_new_file_atomically(
        path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

void wipe(std::string& text) noexcept {
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
    text.clear();
}

void wipe(Bytes& bytes) noexcept {
    if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace tessaril::fs
