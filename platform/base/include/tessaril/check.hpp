#pragma once
// Guards for our own invariants. Input from outside never reaches these:
// it gets an error value instead.

namespace tessaril::detail {
[[noreturn]] void check_failed(const char* expr, const char* file, int line) noexcept;
}

#define TESSARIL_CHECK(cond)                                                   \
    do {                                                                       \
        if (!(cond)) [[unlikely]]                                              \
            ::tessaril::detail::check_failed(#cond, __FILE__, __LINE__);       \
    } while (false)
