#include "tessaril/check.hpp"

#include <cstdio>
#include <cstdlib>

namespace tessaril::detail {
void check_failed(const char* expr, const char* file, int line) noexcept {
    std::fprintf(stderr, "internal invariant broken: %s at %s:%d\n", expr, file, line);
    std::abort();
}
}  // namespace tessaril::detail
