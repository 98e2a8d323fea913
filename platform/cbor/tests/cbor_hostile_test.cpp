// Random bytes and mutated well-formed items into the reader: it must refuse
// or read, never crash, and never make a single allocation larger than the
// input (the only buffer it grows is the join of an indefinite string) or
// than an error's short fixed text.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include <gtest/gtest.h>

#include "tessaril/cbor.hpp"
#include "tessaril/testing/seed.hpp"

namespace {
std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_largest{0};

void note(std::size_t n) {
    if (!g_tracking.load(std::memory_order_relaxed)) return;
    std::size_t cur = g_largest.load(std::memory_order_relaxed);
    while (n > cur && !g_largest.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
    }
}
}  // namespace

// Counting replacements of the global allocation functions for this binary.
// They pair malloc with free by construction; gcc cannot see that through the
// replacement and warns at the inlined call sites.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    note(n);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tessaril::cbor {
namespace {

// Walks every item with the typed readers (strings, containers, tags) so the
// joined-string path and the container stepping both meet the hostile bytes.
Result<void, CborError> walk(Reader& r) {
    const Head h = TESSARIL_TRY(r.peek_head());
    switch (h.major) {
    case Major::Bytes: (void)TESSARIL_TRY(r.read_bytes()); return {};
    case Major::Text: (void)TESSARIL_TRY(r.read_text()); return {};
    case Major::Array:
    case Major::Map: {
        Container c = TESSARIL_TRY(h.major == Major::Map ? r.enter_map() : r.enter_array());
        while (TESSARIL_TRY(r.next(c))) {
            TESSARIL_TRY(walk(r));
            if (h.major == Major::Map) TESSARIL_TRY(walk(r));
        }
        return {};
    }
    case Major::Tag:
        (void)TESSARIL_TRY(r.read_tag());
        TESSARIL_TRY(r.descend());
        TESSARIL_TRY(walk(r));
        r.ascend();
        return {};
    default: return r.skip();
    }
}

void run_one(const Bytes& in) {
    g_largest = 0;
    g_tracking = true;
    {
        Reader a(in);
        while (!a.at_end() && a.skip()) {
        }
        Reader b(in);
        while (!b.at_end() && walk(b)) {
        }
    }
    g_tracking = false;
    constexpr std::size_t ERROR_TEXT_BOUND = 128;
    EXPECT_LE(g_largest.load(), std::max(in.size(), ERROR_TEXT_BOUND)) << "input of " << in.size() << " bytes";
}

Bytes seed_items() {
    Bytes out;
    Writer w(out);
    w.map(4).text("header").map(2).text("number").uint(30000000).text("extra").bytes(Bytes(40, 7));
    w.text("transactions").array(2).array(0).begin_indefinite(Major::Array).tag(2).bytes(Bytes{1, 2}).end_indefinite();
    w.text("seal").null();
    w.text("bft").begin_indefinite(Major::Bytes).bytes(Bytes(20, 1)).bytes(Bytes(12, 2)).end_indefinite();
    w.begin_indefinite(Major::Text).text("ab").text("c").end_indefinite();
    w.begin_indefinite(Major::Bytes).bytes(Bytes(150, 3)).bytes(Bytes(150, 4)).end_indefinite();
    w.raw(Bytes{0xf9, 0x3c, 0x00, 0xf5, 0xf7});
    return out;
}

TEST(CborHostile, RandomBytesNeverCrashOrOverAllocate) {
    std::mt19937_64 rng(tessaril::testing::test_seed("CborHostile.RandomBytes"));
    for (int i = 0; i < 5000; ++i) {
        Bytes in(rng() % 600);
        // Bias towards heads that declare sizes and nest, where faults hide.
        for (auto& b : in) {
            const auto pick = rng() % 8;
            b = pick == 0 ? static_cast<std::uint8_t>(0x5a + (rng() % 2) * 0x20)
              : pick == 1 ? static_cast<std::uint8_t>(0x9f + (rng() % 2) * 0x20)
              : pick == 2 ? std::uint8_t{0x5f}
                          : static_cast<std::uint8_t>(rng());
        }
        run_one(in);
    }
}

TEST(CborHostile, MutatedItemsNeverCrashOrOverAllocate) {
    std::mt19937_64 rng(tessaril::testing::test_seed("CborHostile.Mutated"));
    const Bytes base = seed_items();
    {
        Reader r(base);
        ASSERT_TRUE(walk(r));
        ASSERT_TRUE(walk(r));
    }
    for (int i = 0; i < 20000; ++i) {
        Bytes in = base;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % in.size();
            switch (rng() % 4) {
            case 0: in[at] = static_cast<std::uint8_t>(rng()); break;
            case 1: in[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
            case 2: in.resize(at); break;
            default: in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
            }
            if (in.empty()) break;
        }
        run_one(in);
    }
}

}  // namespace
}  // namespace tessaril::cbor
