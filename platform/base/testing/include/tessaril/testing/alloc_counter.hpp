#pragma once
// Counts the heap bytes a test or benchmark allocates through operator new,
// so a memory bound can be checked by what was allocated, not by timing or
// by the process's resident size.
//
// Include in exactly one source file of a binary: it replaces the global
// operator new and delete of that binary.
//
//   tessaril::testing::AllocScope scope;
//   auto v = build_something();
//   EXPECT_LE(scope.peak_bytes(), bound);

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tessaril::testing {

namespace detail {
inline std::atomic<std::size_t> g_live_bytes{0};
inline std::atomic<std::size_t> g_peak_bytes{0};
inline std::atomic<std::size_t> g_allocations{0};

inline void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t size = ::malloc_usable_size(p);
    const std::size_t live = g_live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t peak = g_peak_bytes.load(std::memory_order_relaxed);
    while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

inline void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    g_live_bytes.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace detail

/// Measures from its construction: the peak of live bytes above what was
/// live then, and the allocations made since.
class AllocScope {
public:
    AllocScope() noexcept
        : m_base(detail::g_live_bytes.load(std::memory_order_relaxed)),
          m_allocations(detail::g_allocations.load(std::memory_order_relaxed)) {
        detail::g_peak_bytes.store(m_base, std::memory_order_relaxed);
    }
    /// Bytes live now beyond those live at construction.
    [[nodiscard]] std::size_t live_bytes() const noexcept {
        const std::size_t live = detail::g_live_bytes.load(std::memory_order_relaxed);
        return live > m_base ? live - m_base : 0;
    }
    /// The most bytes live at once beyond those live at construction.
    [[nodiscard]] std::size_t peak_bytes() const noexcept {
        const std::size_t peak = detail::g_peak_bytes.load(std::memory_order_relaxed);
        return peak > m_base ? peak - m_base : 0;
    }
    [[nodiscard]] std::size_t allocations() const noexcept {
        return detail::g_allocations.load(std::memory_order_relaxed) - m_allocations;
    }

private:
    std::size_t m_base;
    std::size_t m_allocations;
};

}  // namespace tessaril::testing

void* operator new(std::size_t n) { return tessaril::testing::detail::counted_alloc(n); }
void* operator new[](std::size_t n) { return tessaril::testing::detail::counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return tessaril::testing::detail::counted_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return tessaril::testing::detail::counted_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { tessaril::testing::detail::counted_free(p); }
void operator delete[](void* p) noexcept { tessaril::testing::detail::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { tessaril::testing::detail::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { tessaril::testing::detail::counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { tessaril::testing::detail::counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tessaril::testing::detail::counted_free(p); }
