/*
 * Prints the broken invariant's expression and place to stderr, then aborts, so the failing caller
 * never resumes.
 */
#include "tessaril/check.hpp"

#include <cstdio>
#include <cstdlib>

namespace tessaril::detail {
void check_failed(const char* expr, const char* file, int line) noexcept {
    std::fprintf(stderr, "internal invariant broken: %s at %s:%d\n", expr, file, line);
    std::abort();
}
void check_failed_msg(std::string_view message, const char* expr, const char* file, int line) noexcept {
    // A string_view need not end in a null, so %.*s is given the length, which printf wants as an
    // int.
    std::fprintf(stderr, "%.*s\ninternal invariant broken: %s at %s:%d\n", static_cast<int>(message.size()),
                 message.data(), expr, file, line);
    std::abort();
}
}  // namespace tessaril::detail
