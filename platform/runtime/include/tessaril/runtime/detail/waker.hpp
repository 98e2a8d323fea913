#pragma once
// The one suspension primitive under every channel, notifier, join and select
// of the runtime: a parked wait that another thread can complete.
//
// A primitive checks its condition under its own lock and, when it must wait,
// registers a Waker there before unlocking; whoever changes the condition
// wakes it. A Waker may sit in several primitives' lists at once (select);
// only the first wake completes it. The completion always runs through the
// waiting coroutine's own executor, never inline in the waker's thread.
//
// Lock order: a primitive's lock may be held while calling wake(); a Waker
// never takes a primitive's lock.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tessaril::runtime::detail {

class Waker : public std::enable_shared_from_this<Waker> {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    /// Completes the wait (or marks it complete if not parked yet). Returns
    /// true for the call that woke it; false if it was already woken,
    /// cancelled or abandoned. Thread-safe.
    bool wake() {
        std::unique_lock lock(m_mutex);
        switch (m_state) {
        case State::Idle:
            m_state = State::Woken;
            return true;
        case State::Parked: {
            m_state = State::Woken;
            Handler h = std::move(*m_handler);
            m_handler.reset();
            auto ex = std::move(m_executor);
            lock.unlock();
            deliver(ex, std::move(h));
            return true;
        }
        default:
            return false;
        }
    }

    /// Marks a wait its owner gave up without completing it. Returns true
    /// when a wake had arrived that nobody acted on, so the owner can pass it
    /// to another waiter.
    bool abandon() {
        std::lock_guard lock(m_mutex);
        const bool was_woken = m_state == State::Woken;
        m_state = State::Abandoned;
        return was_woken;
    }

    /// True while a wake would still complete this wait.
    [[nodiscard]] bool is_waiting() const {
        std::lock_guard lock(m_mutex);
        return m_state == State::Idle || m_state == State::Parked;
    }

    /// Suspends until woken; completes with operation_aborted when the
    /// waiting coroutine is cancelled first.
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [self = shared_from_this()](auto handler) {
                boost::asio::any_io_executor ex =
                    boost::asio::get_associated_executor(handler, boost::asio::system_executor());
                // The erased handler puts its own cancellation state on the
                // caller's slot; ours goes on the erased handler's slot.
                Handler erased(std::move(handler));
                auto slot = erased.get_cancellation_slot();
                if (slot.is_connected()) {
                    // Runs on the waiting coroutine's executor, as does this
                    // initiation and the delivery, so the slot is never
                    // touched concurrently.
                    slot.assign([weak = std::weak_ptr<Waker>(self)](boost::asio::cancellation_type) {
                        if (auto w = weak.lock()) w->cancel();
                    });
                }
                std::unique_lock lock(self->m_mutex);
                if (self->m_state != State::Idle) {
                    // Woken before parking; abandoned never reaches here.
                    lock.unlock();
                    self->deliver(ex, std::move(erased));
                    return;
                }
                self->m_handler.emplace(std::move(erased));
                self->m_executor = std::move(ex);
                self->m_state = State::Parked;
            },
            token);
    }

private:
    enum class State : unsigned char { Idle, Parked, Woken, Cancelled, Abandoned };

    // A cancellation reaches a waiter on its own executor, where the
    // delivery of a wake also runs. The slot is assigned when the wait
    // begins and cleared when a delivery runs, so one that finds the waker
    // Woken finds its delivery still queued, and wins over it: it was queued
    // first, so the cancellation came before the wake. The waiter ends as
    // cancelled; the state stays Woken, so an owner that abandons the wait
    // passes the wake on.
    void cancel() {
        std::unique_lock lock(m_mutex);
        if (m_state == State::Woken) {
            m_cancel_delivery = true;
            return;
        }
        if (m_state != State::Parked) return;
        m_state = State::Cancelled;
        Handler h = std::move(*m_handler);
        m_handler.reset();
        auto ex = std::move(m_executor);
        lock.unlock();
        complete(ex, std::move(h), boost::asio::error::operation_aborted);
    }

    static void complete(const boost::asio::any_io_executor& ex, Handler h, boost::system::error_code ec) {
        // Queued, never run inline: a cancellation handler must not be cleared
        // while it runs, and the waker's caller may hold a primitive's lock.
        // Deferred rather than posted: woken from a runtime thread, the waiter
        // runs next on that same thread (its caches warm, no sleeping thread
        // woken for it) once the waking handler returns; from any other thread
        // it is an ordinary post.
        boost::asio::defer(ex, [h = std::move(h), ec]() mutable {
            h.get_cancellation_slot().clear();
            std::move(h)(ec);
        });
    }

    // A wake's completion. `this` stays valid while it runs: the waiting
    // coroutine holds its Waker until the wait completes, and the handler
    // holds the coroutine.
    void deliver(const boost::asio::any_io_executor& ex, Handler h) {
        boost::asio::defer(ex, [this, h = std::move(h)]() mutable {
            h.get_cancellation_slot().clear();
            boost::system::error_code ec;
            {
                std::lock_guard lock(m_mutex);
                if (m_cancel_delivery) ec = boost::asio::error::operation_aborted;
            }
            std::move(h)(ec);
        });
    }

    mutable std::mutex m_mutex;
    State m_state = State::Idle;
    bool m_cancel_delivery = false;  // a cancellation came before the queued wake
    // Optional: this Asio's any_completion_handler move assignment recurses.
    std::optional<Handler> m_handler;
    boost::asio::any_io_executor m_executor;  // the waiting coroutine's
};

/// Waiters of one primitive, guarded by that primitive's lock.
class WaitList {
public:
    void add(std::shared_ptr<Waker> w) { m_waiters.push_back(std::move(w)); }

    void remove(const std::shared_ptr<Waker>& w) {
        m_waiters.erase(std::remove(m_waiters.begin(), m_waiters.end(), w), m_waiters.end());
    }

    /// Wakes the oldest waiter still waiting; returns false if there is none.
    bool wake_one() {
        while (!m_waiters.empty()) {
            auto w = std::move(m_waiters.front());
            m_waiters.erase(m_waiters.begin());
            if (w->wake()) return true;
        }
        return false;
    }

    void wake_all() {
        auto all = std::move(m_waiters);
        m_waiters.clear();
        for (auto& w : all) w->wake();
    }

    [[nodiscard]] bool empty() const noexcept { return m_waiters.empty(); }

private:
    std::vector<std::shared_ptr<Waker>> m_waiters;
};

}  // namespace tessaril::runtime::detail
