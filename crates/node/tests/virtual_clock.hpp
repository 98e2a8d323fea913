#pragma once
// What the producer tests' virtual clocks share: virtual milliseconds from
// the start of a run, the head-request tick every 8 s from 0 with missed
// ticks skipped, and the horizon past which the producer's task is parked
// until the test aborts it. Each clock decides how a wait ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "tessaril/node/producer.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril_node::test_support {

class VirtualTime : public producer::ProducerClock {
public:
    VirtualTime(std::uint64_t start_unix, std::int64_t horizon_ms) : m_start_unix(start_unix), m_horizon(horizon_ms) {}

    std::uint64_t unix_now() override { return m_start_unix + static_cast<std::uint64_t>(m_now / 1000); }
    std::int64_t now_ms() const { return m_now; }

    /// Blocks the test's thread until the task is parked at the horizon.
    bool wait_parked() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_parked; });
    }

protected:
    static constexpr std::int64_t PERIOD =
        std::chrono::duration_cast<std::chrono::milliseconds>(producer::HEAD_REQUEST_PERIOD).count();

    /// Never returns: the task waits here until it is aborted.
    producer::Task<void> park() {
        {
            std::lock_guard lock(m_mutex);
            m_parked = true;
        }
        m_cv.notify_all();
        co_await tessaril::runtime::pending();
    }

    /// After a tick taken at m_now: the next is the next multiple of the
    /// period, the missed ones skipped.
    void schedule_next_tick() { m_next_tick += ((m_now - m_next_tick) / PERIOD + 1) * PERIOD; }

    std::uint64_t m_start_unix;
    std::int64_t m_horizon;
    std::int64_t m_now = 0;
    std::int64_t m_next_tick = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_parked = false;
};

}  // namespace tessaril_node::test_support
