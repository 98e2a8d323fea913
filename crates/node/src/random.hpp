#pragma once
// Key material from the operating system's random source.

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "fs.hpp"

namespace tessaril_node::detail {

/// Fills `out` from getrandom(2), which blocks only until the kernel's pool
/// is first seeded and never returns weaker bytes.
[[nodiscard]] inline tessaril::Result<void, IoError> os_random(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace tessaril_node::detail
