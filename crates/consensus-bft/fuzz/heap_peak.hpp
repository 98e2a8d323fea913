#pragma once
// The most heap a piece of code holds at once beyond what was live when it
// began, measured through the sanitizer allocator's hooks (the fuzz build
// always runs under ASan). One thread only, as libFuzzer runs its inputs.

#include <sanitizer/allocator_interface.h>

#include <cstddef>

namespace tessaril_bft::fuzz {

class HeapPeak {
public:
    HeapPeak() {
        install();
        s_peak = s_live;
        m_start = s_live;
    }
    /// Bytes above the starting level at the highest point so far.
    [[nodiscard]] std::size_t extra() const noexcept { return s_peak > m_start ? s_peak - m_start : 0; }

private:
    static void on_malloc(const volatile void*, std::size_t size) {
        s_live += size;
        if (s_live > s_peak) s_peak = s_live;
    }
    static void on_free(const volatile void* ptr) {
        if (ptr == nullptr) return;
        const std::size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(ptr));
        s_live = size > s_live ? 0 : s_live - size;
    }
    static void install() {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
        if (!installed) __builtin_trap();
    }

    static inline std::size_t s_live = 0;
    static inline std::size_t s_peak = 0;
    std::size_t m_start = 0;
};

/// What a decoder may hold for an n-byte message: a small multiple of n,
/// plus a constant for the fixed-size records and the first allocations of
/// growing lists. The multiple is the worst by design: 2-byte empty entries
/// kept until mapping as 16-byte views, or 32-byte shared byte handles for
/// a response's values (16 x n), while their list grows by doubling (old and
/// new block together, up to 3 x that).
[[nodiscard]] constexpr std::size_t heap_bound(std::size_t n) noexcept { return 48 * n + (64u << 10); }

}  // namespace tessaril_bft::fuzz
