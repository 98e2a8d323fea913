/*
 * Reads whole files into memory as checked UTF-8, wiping the gathered text when a read or the
 * check fails. Both readers open the path, call read until it returns 0 and only then check the
 * text, since a chunk may end inside a character. read_text_file lets its string grow with the
 * file, while read_key_file fills a buffer of fixed size.
 */
#include "fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tessaril/log.hpp"
#include "tessaril/node/commands.hpp"
#include "text.hpp"

namespace tessaril_node::detail {

using tessaril::Result;
using tessaril::fs::Fd;

Result<std::string, IoError> read_text_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    std::string text;
    // Reserving the file's size up front keeps key material from being left
    // behind in buffers that growing the string would free.
    struct stat st {};
    // The size is only a hint: for a pipe, a failed fstat or a file of 1 MiB and more, the string
    // grows as it is read.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (1 << 20))
        text.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because the calls made by the wipe may change it.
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

Result<std::string, IoError> read_key_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    struct stat st {};
    // The mask covers group and others: 0640 gives 0040 and warns, 0600 gives 0. Reading goes on
    // after the warning.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0)
        TESSARIL_WARN(LOG_TARGET, "key file {} is readable by others than its owner (mode {:o}); restrict it to 0600",
                      display_path(path), st.st_mode & 0777);
    // One byte more than the limit tells a file at the limit from a longer one.
    std::string text(MAX_KEY_FILE_BYTES + 1, '\0');
    std::size_t got = 0;
    // One read may return less than asked, so the loop runs until the end of the file or a full
    // buffer. A file of 4096 bytes ends with got at 4096 and passes; one of 5000 stops at 4097 and
    // is refused.
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            wipe(text);
            return os_error(err);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > MAX_KEY_FILE_BYTES) {
        wipe(text);
        return IoError{"key file is larger than " + std::to_string(MAX_KEY_FILE_BYTES) + " bytes"};
    }
    ::explicit_bzero(text.data() + got, text.size() - got);
    text.resize(got);
    if (!is_utf8(text)) {
        wipe(text);
        return IoError{"stream did not contain valid UTF-8"};
    }
    return text;
}

}  // namespace tessaril_node::detail
