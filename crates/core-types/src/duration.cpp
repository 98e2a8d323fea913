/*
 * Does checked arithmetic on durations held as whole seconds plus leftover nanoseconds, and prints
 * them in the largest unit that gives a nonzero whole part.
 */
#include "tessaril/core_types/duration.hpp"

#include "tessaril/check.hpp"

namespace qor_rarodadezuva_core_types {

Duration Duration::mul(std::uint32_t factor) const {
    // Both products fit 128 bits. Whole seconds in the nanosecond product carry over: 1.5 s times
    // 3 gives 3 s and 1,500,000,000 ns, hence 4 s and 500,000,000 ns.
    const unsigned __int128 total_nanos = static_cast<unsigned __int128>(nanos) * factor;
    const unsigned __int128 secs_total =
        static_cast<unsigned __int128>(secs) * factor + total_nanos / NANOS_PER_SEC;
    TESSARIL_CHECK_MSG(secs_total <= UINT64_MAX, "overflow when multiplying duration by scalar");
    return {static_cast<std::uint64_t>(secs_total), static_cast<std::uint32_t>(total_nanos % NANOS_PER_SEC)};
}

Duration Duration::add(Duration other) const {
    std::uint64_t s = 0;
    const bool overflow = __builtin_add_overflow(secs, other.secs, &s);
    TESSARIL_CHECK_MSG(!overflow, "overflow when adding durations");
    // With both parts below one second the sum stays below two, so it fits 32 bits and one carry
    // is enough.
    std::uint32_t n = nanos + other.nanos;
    if (n >= NANOS_PER_SEC) {
        n -= NANOS_PER_SEC;
        // The seconds may have fitted exactly, so the carry needs its own check.
        TESSARIL_CHECK_MSG(s != UINT64_MAX, "overflow when adding durations");
        ++s;
    }
    return {s, n};
}

namespace {
// whole.fraction with the fraction's trailing zeros dropped; `digits` is the
// number of decimal places the fraction has.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
        std::string f = std::to_string(fraction);
        // Leading zeros lost by to_string are put back before trailing ones go: 1 s and 50,000,000
        // ns pads to 050000000, then prints as 1.05s.
        f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    out += unit;
    return out;
}
}  // namespace

std::string debug_string(const Duration& d) {
    if (d.secs > 0) return decimal(d.secs, d.nanos, 9, "s");
    if (d.nanos >= 1'000'000) return decimal(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
    if (d.nanos >= 1'000) return decimal(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
    return decimal(d.nanos, 0, 0, "ns");
}

}  // namespace qor_rarodadezuva_core_types
