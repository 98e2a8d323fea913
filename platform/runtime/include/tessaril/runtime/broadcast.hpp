#pragma once
// Lagging broadcast channel: a ring of the last `capacity` messages.
//
// Every receiver reads every message sent after it was made, in order. A
// receiver that falls more than `capacity` behind is told how many it missed
// (RecvError Lagged(k)) and continues with the oldest message still kept. A
// send never waits and fails only when there is no receiver. Once every
// sender is gone, a receiver that has read everything sees "channel closed".
// Messages are copied to each receiver (T must be copyable).
//
// Thread safety: senders and receivers may be used from any thread; one
// receiver belongs to one consumer at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tessaril/result.hpp"
#include "tessaril/runtime/detail/waker.hpp"
#include "tessaril/runtime/error.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril::runtime::broadcast {

namespace detail {
template <class T>
struct State {
    explicit State(std::size_t cap) : ring(cap) {}
    std::mutex mutex;
    std::vector<std::optional<T>> ring;
    std::uint64_t tail = 0;  // sequence number of the next message
    // `tail` for readers outside the lock: a receiver checks its copies
    // against it, so copying ahead never hides a lag.
    std::atomic<std::uint64_t> published{0};
    std::size_t senders = 1;
    std::size_t receivers = 0;
    runtime::detail::WaitList waiters;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::State<T>> st) : m_state(std::move(st)) {}
    Sender(const Sender& other) : m_state(other.m_state) {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        if (--m_state->senders == 0) m_state->waiters.wake_all();
    }

    /// Publishes `value` to every receiver; returns how many there were.
    /// Never waits; fails with "channel closed" and the value when there is
    /// no receiver.
    Result<std::size_t, SendError<T>> send(T value) {
        std::optional<T> overwritten;  // destroyed outside the lock
        std::size_t receivers = 0;
        {
            std::lock_guard lock(m_state->mutex);
            receivers = m_state->receivers;
            if (receivers == 0) return SendError<T>{SendError<T>::Kind::Closed, std::move(value)};
            auto& slot = m_state->ring[m_state->tail % m_state->ring.size()];
            overwritten.swap(slot);
            slot.emplace(std::move(value));
            ++m_state->tail;
            m_state->published.store(m_state->tail, std::memory_order_release);
            m_state->waiters.wake_all();
        }
        return receivers;
    }

    /// A new receiver that sees messages sent from now on.
    Receiver<T> subscribe() const;

    /// Receivers alive right now (read under the channel's lock).
    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->receivers;
    }

private:
    std::shared_ptr<detail::State<T>> m_state;
};

template <class T>
class Receiver {
public:
    Receiver(std::shared_ptr<detail::State<T>> st, std::uint64_t next) : m_state(std::move(st)), m_next(next) {}
    Receiver(Receiver&& other) noexcept
        : m_state(std::move(other.m_state)), m_next(other.m_next), m_local(std::move(other.m_local)),
          m_local_pos(std::exchange(other.m_local_pos, 0)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
            m_next = other.m_next;
            m_local = std::move(other.m_local);
            m_local_pos = std::exchange(other.m_local_pos, 0);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { release(); }

    /// The next message, Lagged(k) after falling behind, or Closed once every
    /// sender is gone and everything was read. Safe to cancel: a cancelled
    /// receive takes nothing.
    Task<Result<T, RecvError>> recv() {
        detail::State<T>* st = m_state.get();  // this receiver outlives the call
        for (;;) {
            auto r = poll(nullptr);  // a kept message costs no waker
            if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
            auto w = std::make_shared<runtime::detail::Waker>();
            r = poll(w);
            if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
            try {
                co_await w->async_wait(asio::use_awaitable);
            } catch (...) {
                std::lock_guard lock(st->mutex);
                st->waiters.remove(w);
                throw;
            }
        }
    }

    /// Like recv, but Empty instead of waiting.
    Result<T, RecvError> try_recv() { return poll(nullptr); }

    /// A new receiver of the same channel that sees messages sent from now on.
    Receiver resubscribe() const {
        std::lock_guard lock(m_state->mutex);
        ++m_state->receivers;
        return Receiver(m_state, m_state->tail);
    }

    // Select support.
    void arm(const std::shared_ptr<runtime::detail::Waker>& w) {
        if (m_local_pos < m_local.size()) {
            w->wake();
            return;
        }
        std::lock_guard lock(m_state->mutex);
        if (m_next != m_state->tail || m_state->senders == 0) {
            w->wake();
            return;
        }
        m_state->waiters.add(w);
    }
    void disarm(const std::shared_ptr<runtime::detail::Waker>& w) {
        std::lock_guard lock(m_state->mutex);
        m_state->waiters.remove(w);
    }

private:
    Result<T, RecvError> poll(const std::shared_ptr<runtime::detail::Waker>& w) {
        if (m_local_pos < m_local.size()) {
            // The first copy not yet returned; once the ring has moved past
            // it, the copies are dropped and the lag is counted from there.
            const std::uint64_t first = m_next - (m_local.size() - m_local_pos);
            const std::uint64_t cap = m_state->ring.size();
            const std::uint64_t tail = m_state->published.load(std::memory_order_acquire);
            if (tail <= cap || first >= tail - cap) return std::move(m_local[m_local_pos++]);
            m_next = first;
        }
        m_local.clear();
        m_local_pos = 0;
        std::lock_guard lock(m_state->mutex);
        const std::uint64_t cap = m_state->ring.size();
        const std::uint64_t tail = m_state->tail;
        if (tail > cap && m_next < tail - cap) {
            const std::uint64_t missed = (tail - cap) - m_next;
            m_next = tail - cap;
            return RecvError{RecvError::Kind::Lagged, missed};
        }
        if (m_next < tail) {
            T v = *m_state->ring[m_next % cap];
            ++m_next;
            // Copy a few more while the lock is held: with many receivers the
            // lock, not the copy, is what each message costs.
            while (m_next < tail && m_local.size() < LOCAL_BATCH) {
                m_local.push_back(*m_state->ring[m_next % cap]);
                ++m_next;
            }
            return v;
        }
        if (m_state->senders == 0) return RecvError{RecvError::Kind::Closed};
        if (w) m_state->waiters.add(w);
        return RecvError{RecvError::Kind::Empty};
    }
    void release() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        --m_state->receivers;
    }

    static constexpr std::size_t LOCAL_BATCH = 32;

    std::shared_ptr<detail::State<T>> m_state;
    std::uint64_t m_next = 0;            // the next sequence number to copy from the ring
    std::vector<T> m_local;              // copied already, read from m_local_pos on
    std::size_t m_local_pos = 0;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
    std::lock_guard lock(m_state->mutex);
    ++m_state->receivers;
    return Receiver<T>(m_state, m_state->tail);
}

/// A channel keeping the last `capacity` (at least 1) messages, with its
/// first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto st = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
    st->receivers = 1;
    return {Sender<T>(st), Receiver<T>(st, 0)};
}

}  // namespace tessaril::runtime::broadcast
