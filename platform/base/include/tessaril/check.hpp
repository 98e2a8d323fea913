#pragma once
// Guards for our own invariants. Input from outside never reaches these:
// it gets an error value instead.

#include <string_view>

namespace tessaril::detail {
[[noreturn]] void check_failed(const char* expr, const char* file, int line) noexcept;
[[noreturn]] void check_failed_msg(std::string_view message, const char* expr, const char* file, int line) noexcept;
}

#define TESSARIL_CHECK(cond)                                                   \
    do {                                                                       \
        if (!(cond)) [[unlikely]]                                              \
            ::tessaril::detail::check_failed(#cond, __FILE__, __LINE__);       \
    } while (false)

/// As TESSARIL_CHECK, but the stop prints `message` (any expression that
/// converts to std::string_view, evaluated only when the check fails) before
/// the expression: for invariants whose broken state a reader must recognise.
#define TESSARIL_CHECK_MSG(cond, message)                                      \
    do {                                                                       \
        if (!(cond)) [[unlikely]]                                              \
            ::tessaril::detail::check_failed_msg((message), #cond, __FILE__, __LINE__); \
    } while (false)
