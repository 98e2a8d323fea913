#pragma once
// A notifier with one stored permit.
//
// `notify_one` stores a permit (several notifies while nobody takes it count
// as one) and wakes one waiter. A waiter takes the permit when it resumes. A
// wait that is cancelled, or a select branch that was not taken, never takes
// the permit, so the next wait completes at once; a wake-up that reached an
// abandoned waiter is passed to the next waiter.
//
// Thread safety: all members may be called from any thread.

#include <memory>
#include <mutex>

#include "tessaril/runtime/detail/waker.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril::runtime {

class Notifier {
public:
    Notifier() = default;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    void notify_one() {
        std::lock_guard lock(m_mutex);
        m_permit = true;
        m_waiters.wake_one();
    }

    /// Takes the stored permit if there is one.
    bool try_take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_permit, false);
    }

    /// Completes once a permit is taken. Safe to cancel.
    Task<void> notified() {
        for (;;) {
            std::shared_ptr<detail::Waker> w;
            {
                std::lock_guard lock(m_mutex);
                if (std::exchange(m_permit, false)) co_return;
                w = std::make_shared<detail::Waker>();
                m_waiters.add(w);
            }
            try {
                co_await w->async_wait(asio::use_awaitable);
            } catch (...) {
                disarm(w);
                throw;
            }
        }
    }

    // Select support.
    void arm(const std::shared_ptr<detail::Waker>& w) {
        std::lock_guard lock(m_mutex);
        if (m_permit) {
            w->wake();
            return;
        }
        m_waiters.add(w);
    }
    void disarm(const std::shared_ptr<detail::Waker>& w) {
        std::lock_guard lock(m_mutex);
        m_waiters.remove(w);
        // This waiter may have been the one woken for a permit it never took.
        if (m_permit) m_waiters.wake_one();
    }

private:
    std::mutex m_mutex;
    bool m_permit = false;
    detail::WaitList m_waiters;
};

}  // namespace tessaril::runtime
