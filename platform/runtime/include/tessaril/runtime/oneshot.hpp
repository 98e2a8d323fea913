#pragma once
// One-shot channel: one value, once, from any thread to one receiver.
//
// A sender dropped without sending shows as "channel closed" to the receiver;
// a send after the receiver is gone fails and hands the value back. This is
// the reply port of calls: answering from a plain OS thread is fine.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tessaril/result.hpp"
#include "tessaril/runtime/detail/waker.hpp"
#include "tessaril/runtime/error.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril::runtime::oneshot {

namespace detail {
template <class T>
struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    runtime::detail::WaitList waiters;
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::State<T>> st) : m_state(std::move(st)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~Sender() { release(); }

    /// Delivers `value`; consumes the sender. Fails with "channel closed" and
    /// the value when the receiver is gone.
    Result<void, SendError<T>> send(T value) && {
        auto st = std::move(m_state);
        std::lock_guard lock(st->mutex);
        st->sender_alive = false;
        if (!st->receiver_alive) {
            st->waiters.wake_all();
            return SendError<T>{SendError<T>::Kind::Closed, std::move(value)};
        }
        st->value.emplace(std::move(value));
        st->waiters.wake_all();
        return {};
    }

    /// True when the receiver is gone, so a send would fail.
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(m_state->mutex);
        return !m_state->receiver_alive;
    }
    [[nodiscard]] bool valid() const noexcept { return m_state != nullptr; }

private:
    void release() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->sender_alive = false;
        m_state->waiters.wake_all();
        // m_state is released after the lock by the caller's assignment/destructor.
    }
    std::shared_ptr<detail::State<T>> m_state;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::State<T>> st) : m_state(std::move(st)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~Receiver() { release(); }

    /// The value, or "channel closed" when the sender was dropped unanswered.
    /// Safe to cancel; a later receive still gets the value.
    Task<Result<T, RecvError>> recv() {
        detail::State<T>* st = m_state.get();  // this receiver outlives the call
        for (;;) {
            auto r = poll(nullptr);  // an answer already there costs no waker
            if (r || r.error().kind == RecvError::Kind::Closed) co_return r;
            auto w = std::make_shared<runtime::detail::Waker>();
            r = poll(w);
            if (r || r.error().kind == RecvError::Kind::Closed) co_return r;
            try {
                co_await w->async_wait(asio::use_awaitable);
            } catch (...) {
                std::lock_guard lock(st->mutex);
                st->waiters.remove(w);
                throw;
            }
        }
    }

    /// The value if it is there; Empty while the sender may still send.
    Result<T, RecvError> try_recv() { return poll(nullptr); }

    // Select support.
    void arm(const std::shared_ptr<runtime::detail::Waker>& w) {
        std::lock_guard lock(m_state->mutex);
        if (m_state->value || !m_state->sender_alive) {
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
        std::lock_guard lock(m_state->mutex);
        if (m_state->value) {
            T v = std::move(*m_state->value);
            m_state->value.reset();
            m_state->sender_alive = false;  // taken: nothing more will come
            return v;
        }
        if (!m_state->sender_alive) return RecvError{RecvError::Kind::Closed};
        if (w) m_state->waiters.add(w);
        return RecvError{RecvError::Kind::Empty};
    }
    void release() {
        if (!m_state) return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            dropped.swap(m_state->value);
        }
    }
    std::shared_ptr<detail::State<T>> m_state;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto st = std::make_shared<detail::State<T>>();
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace tessaril::runtime::oneshot
