#pragma once
// Periodic ticks. The first tick is due at once; what happens after a late
// tick is the MissedTick policy. A tick is consumed only when taken, so a
// tick that is due but not taken by a select stays due.
//
// Not thread-safe: an Interval belongs to one task.

#include <boost/asio/steady_timer.hpp>

#include "tessaril/runtime/runtime.hpp"

namespace tessaril::runtime {

enum class MissedTick : unsigned char {
    Burst,  ///< late ticks are made up at once, one after another, on the original grid
    Delay,  ///< the next tick is due one period after the late tick was taken
    Skip,   ///< missed ticks are dropped; the next is the next point of the original grid
};

/// When the tick after one scheduled at `scheduled` and taken at `now` is due.
inline Instant next_tick(MissedTick policy, Instant scheduled, Duration period, Instant now) {
    switch (policy) {
    case MissedTick::Burst: return scheduled + period;
    case MissedTick::Delay: return (now > scheduled ? now : scheduled) + period;
    case MissedTick::Skip: {
        const Instant next = scheduled + period;
        if (now < next) return next;
        const auto behind = (now - scheduled) / period;  // whole periods already elapsed
        return scheduled + (behind + 1) * period;
    }
    }
    return scheduled + period;
}

class Interval {
public:
    /// `period` must be positive. The first tick is due at `start`.
    explicit Interval(Duration period, MissedTick policy = MissedTick::Burst, Instant start = Clock::now())
        : m_period(period), m_policy(policy), m_next(start) {}

    /// Waits for the next tick and returns the instant it was due. Safe to
    /// cancel: a cancelled wait consumes no tick.
    Task<Instant> tick() {
        if (Clock::now() < m_next) {
            asio::steady_timer timer(co_await asio::this_coro::executor, m_next);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return take(Clock::now());
    }

    /// Takes the tick if it is due at `now`.
    std::optional<Instant> try_tick(Instant now = Clock::now()) {
        if (now < m_next) return std::nullopt;
        return take(now);
    }

    /// Makes the next tick due one period from now.
    void reset() { m_next = Clock::now() + m_period; }

    [[nodiscard]] Instant next_due() const noexcept { return m_next; }
    [[nodiscard]] Duration period() const noexcept { return m_period; }

private:
    Instant take(Instant now) {
        const Instant scheduled = m_next;
        m_next = next_tick(m_policy, scheduled, m_period, now);
        return scheduled;
    }

    Duration m_period;
    MissedTick m_policy;
    Instant m_next;
};

}  // namespace tessaril::runtime
