#pragma once
// Multi-producer, single-consumer channels: bounded (send waits for room) and
// unbounded (send never waits). One Receiver type serves both, in tasks
// (`recv`) and on plain OS threads (`blocking_recv`).
//
// Drop rules: when every sender is gone the receiver drains what is queued
// and then sees the channel closed; when the receiver is gone (or closed) a
// send fails with "channel closed" and hands the value back, and queued values
// are dropped with the receiver.
//
// Thread safety: senders are copyable and usable from any thread; a receiver
// belongs to one consumer at a time.

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <utility>

#include "tessaril/result.hpp"
#include "tessaril/runtime/detail/waker.hpp"
#include "tessaril/runtime/error.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril::runtime::mpsc {

namespace detail {

using runtime::detail::WaitList;
using runtime::detail::Waker;

inline constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

template <class T>
struct State {
    explicit State(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool closed = false;  // by the receiver: no new sends
    std::shared_ptr<Waker> recv_waker;
    WaitList send_waiters;
    std::condition_variable blocking_cv;
    std::size_t blocking_waiting = 0;

    // Under `mutex`.
    void wake_receiver() {
        if (recv_waker) {
            recv_waker->wake();
            recv_waker.reset();
        }
        if (blocking_waiting > 0) blocking_cv.notify_one();
    }
    bool accepting() const { return receiver_alive && !closed; }
};

template <class T>
class SenderBase {
public:
    explicit SenderBase(std::shared_ptr<State<T>> st) : m_state(std::move(st)) {}
    SenderBase(const SenderBase& other) : m_state(other.m_state) {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
    }
    SenderBase(SenderBase&& other) noexcept = default;
    SenderBase& operator=(SenderBase other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~SenderBase() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        if (--m_state->senders == 0) m_state->wake_receiver();
    }

    /// True when sends can no longer succeed (receiver gone or closed).
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(m_state->mutex);
        return !m_state->accepting();
    }

    /// True when a try_send now would find room (it may not, later).
    [[nodiscard]] bool has_room() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->queue.size() < m_state->capacity;
    }

    /// Sends without waiting: fails Full (bounded, no room) or Closed.
    Result<void, SendError<T>> try_send(T value) const {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->accepting()) return SendError<T>{SendError<T>::Kind::Closed, std::move(value)};
        if (m_state->queue.size() >= m_state->capacity)
            return SendError<T>{SendError<T>::Kind::Full, std::move(value)};
        m_state->queue.push_back(std::move(value));
        m_state->wake_receiver();
        return {};
    }

    friend bool operator==(const SenderBase& a, const SenderBase& b) { return a.m_state == b.m_state; }

protected:
    std::shared_ptr<State<T>> m_state;
};

}  // namespace detail

/// Sending side of a bounded channel.
template <class T>
class Sender : public detail::SenderBase<T> {
public:
    using detail::SenderBase<T>::SenderBase;

    /// Waits for room, then queues `value`. Fails with "channel closed" and
    /// the value when the receiver is gone or closed. Safe to cancel: a
    /// cancelled send queued nothing (its value is dropped with the frame).
    Task<Result<void, SendError<T>>> send(T value) const {
        auto st = this->m_state;
        for (;;) {
            std::shared_ptr<detail::Waker> w;  // only made when the send must wait
            bool closed = false;
            {
                std::lock_guard lock(st->mutex);
                if (!st->accepting()) {
                    closed = true;
                } else if (st->queue.size() < st->capacity) {
                    st->queue.push_back(std::move(value));
                    st->wake_receiver();
                    co_return Result<void, SendError<T>>{};
                } else {
                    w = std::make_shared<detail::Waker>();
                    st->send_waiters.add(w);
                }
            }
            if (closed) co_return SendError<T>{SendError<T>::Kind::Closed, std::move(value)};
            try {
                co_await w->async_wait(asio::use_awaitable);
            } catch (...) {
                std::lock_guard lock(st->mutex);
                st->send_waiters.remove(w);
                // A room notice that reached this abandoned send goes to the next one.
                if (w->abandon() && st->queue.size() < st->capacity) st->send_waiters.wake_one();
                throw;
            }
        }
    }

    /// Select support for a sender that keeps its value and retries with
    /// try_send when woken (see runtime::on_room): `w` is woken once the
    /// queue may have room or the channel can no longer take values.
    void arm(const std::shared_ptr<detail::Waker>& w) const {
        std::lock_guard lock(this->m_state->mutex);
        if (!this->m_state->accepting() || this->m_state->queue.size() < this->m_state->capacity) w->wake();
        else this->m_state->send_waiters.add(w);
    }
    void disarm(const std::shared_ptr<detail::Waker>& w) const {
        std::lock_guard lock(this->m_state->mutex);
        this->m_state->send_waiters.remove(w);
    }
};

/// Sending side of an unbounded channel.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
public:
    using detail::SenderBase<T>::SenderBase;

    /// Queues `value` at once; fails with "channel closed" and the value when
    /// the receiver is gone or closed.
    Result<void, SendError<T>> send(T value) const { return this->try_send(std::move(value)); }
};

/// Receiving side of either kind of channel.
template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::State<T>> st) : m_state(std::move(st)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
            m_local = std::move(other.m_local);
        }
        return *this;
    }
    ~Receiver() { release(); }

    /// The next value, or nullopt once the channel is closed and drained.
    /// Safe to cancel: a cancelled receive takes nothing.
    Task<std::optional<T>> recv() {
        for (;;) {
            // A first look without a waker: a queued value costs no allocation.
            auto r = poll_or_register(nullptr);
            std::shared_ptr<detail::Waker> w;
            if (!r && r.error().kind == RecvError::Kind::Empty) {
                w = std::make_shared<detail::Waker>();
                r = poll_or_register(w);
            }
            if (r) co_return std::move(r).value();
            if (r.error().kind == RecvError::Kind::Closed) co_return std::nullopt;
            co_await w->async_wait(asio::use_awaitable);
        }
    }

    /// A value if one is queued; Empty or Closed otherwise.
    Result<T, RecvError> try_recv() { return poll_or_register(nullptr); }

    /// Blocks a plain thread for the next value; nullopt once closed and drained.
    std::optional<T> blocking_recv() {
        if (auto v = take_local()) return v;
        std::unique_lock lock(m_state->mutex);
        ++m_state->blocking_waiting;
        m_state->blocking_cv.wait(lock, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        --m_state->blocking_waiting;
        if (m_state->queue.empty()) return std::nullopt;
        T v = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        m_state->send_waiters.wake_one();
        return v;
    }

    /// Refuses further sends; values already queued can still be received.
    void close() {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        m_state->send_waiters.wake_all();
    }

    /// Values queued right now.
    [[nodiscard]] std::size_t len() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->queue.size() + m_local.size();
    }

    // Select support: register `w` for the next change, waking it at once if
    // there is something to take already.
    void arm(const std::shared_ptr<detail::Waker>& w) {
        if (!m_local.empty()) {
            w->wake();
            return;
        }
        std::lock_guard lock(m_state->mutex);
        if (!m_state->queue.empty() || m_state->senders == 0 || m_state->closed) {
            w->wake();
            return;
        }
        m_state->recv_waker = w;
    }
    void disarm(const std::shared_ptr<detail::Waker>& w) {
        std::lock_guard lock(m_state->mutex);
        if (m_state->recv_waker == w) m_state->recv_waker.reset();
    }

private:
    std::optional<T> take_local() {
        if (m_local.empty()) return std::nullopt;
        T v = std::move(m_local.front());
        m_local.pop_front();
        return v;
    }

    Result<T, RecvError> poll_or_register(const std::shared_ptr<detail::Waker>& w) {
        if (auto v = take_local()) return std::move(*v);
        std::lock_guard lock(m_state->mutex);
        if (!m_state->queue.empty()) {
            if (m_state->capacity == detail::UNBOUNDED) {
                // No room to free: take the whole batch in one lock.
                m_local.swap(m_state->queue);
                T v = std::move(m_local.front());
                m_local.pop_front();
                return v;
            }
            T v = std::move(m_state->queue.front());
            m_state->queue.pop_front();
            m_state->send_waiters.wake_one();
            return v;
        }
        if (m_state->senders == 0 || m_state->closed) return RecvError{RecvError::Kind::Closed};
        if (w) m_state->recv_waker = w;
        return RecvError{RecvError::Kind::Empty};
    }

    void release() {
        if (!m_state) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            dropped.swap(m_state->queue);
            m_state->recv_waker.reset();
            m_state->send_waiters.wake_all();
        }
        m_local.clear();
        m_state.reset();  // queued values die outside the lock
    }

    std::shared_ptr<detail::State<T>> m_state;
    std::deque<T> m_local;  // unbounded only: a batch taken in one lock
};

/// A channel holding at most `capacity` (at least 1) queued values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto st = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

/// A channel without a bound.
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto st = std::make_shared<detail::State<T>>(detail::UNBOUNDED);
    return {UnboundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace tessaril::runtime::mpsc
