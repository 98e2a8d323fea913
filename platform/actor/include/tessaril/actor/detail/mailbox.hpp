#pragma once
// An actor's mailbox: many producers, one consumer, no bound.
//
// Producers append to a vector under a short lock. The consumer swaps the
// whole vector out in one lock and works through it without further locking,
// so a burst of N messages costs the consumer one lock and at most one
// wake-up. The two vectors trade places on every swap and keep their
// capacity, so a steady stream allocates nothing.
//
// A parked consumer leaves a Waker behind; the first push afterwards takes it
// and wakes it outside the lock, later pushes find none. Once closed the
// mailbox refuses pushes, leaving the offered value with the caller.
//
// Thread safety: push and close from any thread; next, park, unpark and
// drop_all from the consumer only.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tessaril/runtime/detail/waker.hpp"

namespace tessaril::actor::detail {

template <class E>
class Mailbox {
public:
    /// Appends E(args...) unless closed; returns false (args untouched) if closed.
    template <class... A>
    bool push(A&&... args) {
        std::shared_ptr<runtime::detail::Waker> waker;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return false;
            m_incoming.emplace_back(std::forward<A>(args)...);
            waker = std::move(m_waker);
        }
        if (waker) waker->wake();
        return true;
    }

    /// The next envelope, or nullptr when nothing is queued. The pointer stays
    /// valid until the next call; the consumer may move from it.
    E* next() {
        if (m_pos < m_batch.size()) return &m_batch[m_pos++];
        refill();
        if (m_batch.empty()) return nullptr;
        return &m_batch[m_pos++];
    }

    /// Leaves `w` to be woken by the next push; false (and `w` not left) when
    /// something arrived since the last `next`.
    bool park(const std::shared_ptr<runtime::detail::Waker>& w) {
        std::lock_guard lock(m_mutex);
        if (!m_incoming.empty() || m_closed) return false;
        m_waker = w;
        return true;
    }
    /// Takes back a Waker left by `park` (its wait was given up).
    void unpark() {
        std::shared_ptr<runtime::detail::Waker> gone;
        std::lock_guard lock(m_mutex);
        gone = std::move(m_waker);
    }

    /// Refuses every later push.
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }

    /// Closes and destroys everything still queued, outside the lock.
    void drop_all() {
        std::vector<E> incoming;
        std::shared_ptr<runtime::detail::Waker> waker;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            incoming.swap(m_incoming);
            waker = std::move(m_waker);
        }
        incoming.clear();
        m_batch.clear();
        m_batch.shrink_to_fit();
        m_pos = 0;
    }

private:
    // A burst can leave a vector very large; past this it is given back
    // rather than kept for the next burst.
    static constexpr std::size_t KEEP_CAPACITY = 4096;

    void refill() {
        m_batch.clear();
        if (m_batch.capacity() > KEEP_CAPACITY) std::vector<E>().swap(m_batch);
        m_pos = 0;
        std::lock_guard lock(m_mutex);
        m_batch.swap(m_incoming);
    }

    std::mutex m_mutex;
    std::vector<E> m_incoming;                        // under m_mutex
    std::shared_ptr<runtime::detail::Waker> m_waker;  // under m_mutex
    bool m_closed = false;                            // under m_mutex
    std::vector<E> m_batch;                           // consumer only
    std::size_t m_pos = 0;                            // consumer only
};

}  // namespace tessaril::actor::detail
