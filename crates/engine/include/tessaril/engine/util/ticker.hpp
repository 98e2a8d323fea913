#pragma once
// A periodic sender with a jitter drawn once per start: every period, the
// first included, is the interval times (1 + factor), so nodes started
// together drift apart instead of broadcasting in lockstep.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "tessaril/actor/actor.hpp"
#include "tessaril/engine/util/timers.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace qor_rarodadezuva_engine::util::ticker {

namespace rt = tessaril::runtime;
namespace log = tessaril::log;

inline constexpr const char* TARGET = "qor_rarodadezuva_engine::util::ticker";

/// The factor of a 64-bit draw: its top 52 bits as u in [0, 1], times
/// 0.02 / (1 - 2^-52), minus 0.01: uniform over [-0.01, +0.01].
[[nodiscard]] inline double adjustment_factor(std::uint64_t draw) {
    const double u = static_cast<double>(draw >> 12) / 4503599627370496.0;  // 2^52
    return u * 0.020000000000000004 - 0.01;
}

/// interval x (1 + factor), rounded half away from zero, at least 1 ns,
/// saturating at the largest duration.
[[nodiscard]] inline rt::Duration adjusted_interval(rt::Duration interval, double factor) {
    const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count()) *
                      (1.0 + factor);
    const double r = std::round(ns);
    if (!(r < 9.2233720368547758e18)) return rt::Duration::max();
    const auto n = static_cast<std::int64_t>(r);
    return std::chrono::duration_cast<rt::Duration>(std::chrono::nanoseconds(std::max<std::int64_t>(n, 1)));
}

/// Sends `make()` to `target` every adjusted interval until a send fails.
template <class M, class Make>
rt::Task<void> ticker(rt::Duration interval, tessaril::actor::ActorRef<M> target, double factor, Make make,
                      timers::Sleep sleep = {}) {
    const rt::Duration period = adjusted_interval(interval, factor);
    const auto reference_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
    const auto adjusted_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
    TESSARIL_DEBUG(TARGET, "Initial ticker interval adjustment (provided factor)",
                   log::kv("reference_interval", fmt::format("{}ns", reference_ns)),
                   log::kv("adjusted_interval", fmt::format("{}ns", adjusted_ns)),
                   log::kv("adjustment", fmt::format("{:.2f}%", factor * 100.0)));
    for (;;) {
        if (sleep)
            co_await sleep(period);
        else
            co_await rt::sleep_for(period);
        auto sent = target.send(make());
        if (!sent) {
            TESSARIL_ERROR(TARGET, "Failed to send tick message: {}", "actor stopped",
                           log::kv("target", target.id().to_string()));
            co_return;
        }
    }
}

}  // namespace qor_rarodadezuva_engine::util::ticker
