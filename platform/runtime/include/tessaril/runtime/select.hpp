#pragma once
// Fair select over several sources.
//
//   auto r = co_await runtime::select(on_recv(events), on_notified(work),
//                                     on_tick(heartbeat), on_sleep(pause).when(!idle));
//   if (!r) ...                      // every branch was switched off or exhausted
//   switch (r->index()) { case 0: handle(std::get<0>(std::move(*r))); ... }
//
// Each pass checks the branches from a uniformly random starting position,
// wrapping around, and takes the first ready one, so a busy source cannot
// starve the others. A branch only looks at its source until it is chosen:
// values are taken from exactly one branch per pass, so nothing is lost from
// the branches not taken (a message stays queued, a tick stays due, a
// notifier keeps its permit). A branch switched off with `.when(false)` is
// ignored for that call; a closed channel is skipped. When no branch is left
// the select returns nullopt at once.
//
// Safe to cancel: a cancelled select takes nothing. The sources must outlive
// the co_await (they are referenced, not copied).

#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "tessaril/runtime/broadcast.hpp"
#include "tessaril/runtime/detail/waker.hpp"
#include "tessaril/runtime/interval.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/notify.hpp"
#include "tessaril/runtime/oneshot.hpp"
#include "tessaril/runtime/random.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril::runtime {

/// The value of a notifier branch.
struct Notified {
    friend bool operator==(Notified, Notified) = default;
};

namespace detail {

template <class Derived>
struct BranchBase {
    bool enabled = true;
    /// Switches the branch on or off for this select call.
    Derived when(bool on) && {
        enabled = on;
        return std::move(static_cast<Derived&>(*this));
    }
};

template <class Source>
struct SourceArm {
    Source* src;
    void arm(const std::shared_ptr<Waker>& w, const asio::any_io_executor&) { src->arm(w); }
    void disarm(const std::shared_ptr<Waker>& w) { src->disarm(w); }
};

struct TimerArm {
    std::unique_ptr<asio::steady_timer> timer;
    void arm_at(const std::shared_ptr<Waker>& w, const asio::any_io_executor& ex, Instant at) {
        timer = std::make_unique<asio::steady_timer>(ex, at);
        timer->async_wait([w](const boost::system::error_code& ec) {
            if (!ec) w->wake();
        });
    }
    void disarm(const std::shared_ptr<Waker>&) { timer.reset(); }
};

}  // namespace detail

template <class T>
struct RecvBranch : detail::BranchBase<RecvBranch<T>>, detail::SourceArm<mpsc::Receiver<T>> {
    using value_type = T;
    explicit RecvBranch(mpsc::Receiver<T>& rx) : detail::SourceArm<mpsc::Receiver<T>>{&rx} {}
    std::optional<T> poll(bool& done) {
        auto r = this->src->try_recv();
        if (r) return std::move(r).value();
        done = r.error().kind == RecvError::Kind::Closed;
        return std::nullopt;
    }
};

template <class T>
struct BroadcastBranch : detail::BranchBase<BroadcastBranch<T>>, detail::SourceArm<broadcast::Receiver<T>> {
    /// A message, or Lagged(k).
    using value_type = Result<T, RecvError>;
    explicit BroadcastBranch(broadcast::Receiver<T>& rx) : detail::SourceArm<broadcast::Receiver<T>>{&rx} {}
    std::optional<value_type> poll(bool& done) {
        auto r = this->src->try_recv();
        if (r || r.error().kind == RecvError::Kind::Lagged) return r;
        done = r.error().kind == RecvError::Kind::Closed;
        return std::nullopt;
    }
};

template <class T>
struct OneshotBranch : detail::BranchBase<OneshotBranch<T>>, detail::SourceArm<oneshot::Receiver<T>> {
    using value_type = T;
    explicit OneshotBranch(oneshot::Receiver<T>& rx) : detail::SourceArm<oneshot::Receiver<T>>{&rx} {}
    std::optional<T> poll(bool& done) {
        auto r = this->src->try_recv();
        if (r) return std::move(r).value();
        done = r.error().kind == RecvError::Kind::Closed;
        return std::nullopt;
    }
};

struct NotifiedBranch : detail::BranchBase<NotifiedBranch>, detail::SourceArm<Notifier> {
    using value_type = Notified;
    explicit NotifiedBranch(Notifier& n) : detail::SourceArm<Notifier>{&n} {}
    std::optional<Notified> poll(bool&) {
        if (src->try_take()) return Notified{};
        return std::nullopt;
    }
};

struct TickBranch : detail::BranchBase<TickBranch>, detail::TimerArm {
    using value_type = Instant;  // the instant the tick was due
    explicit TickBranch(Interval& iv) : interval(&iv) {}
    Interval* interval;
    std::optional<Instant> poll(bool&) { return interval->try_tick(); }
    void arm(const std::shared_ptr<detail::Waker>& w, const asio::any_io_executor& ex) {
        arm_at(w, ex, interval->next_due());
    }
};

struct DeadlineBranch : detail::BranchBase<DeadlineBranch>, detail::TimerArm {
    using value_type = Instant;  // the deadline
    explicit DeadlineBranch(Instant at) : deadline(at) {}
    Instant deadline;
    std::optional<Instant> poll(bool&) {
        if (Clock::now() >= deadline) return deadline;
        return std::nullopt;
    }
    void arm(const std::shared_ptr<detail::Waker>& w, const asio::any_io_executor& ex) { arm_at(w, ex, deadline); }
};

template <class T>
struct JoinBranch : detail::BranchBase<JoinBranch<T>> {
    using value_type = Outcome<T>;
    explicit JoinBranch(JoinHandle<T>& h) : handle(&h) {}
    JoinHandle<T>* handle;
    std::optional<Outcome<T>> poll(bool&) { return handle->state()->take_or_register(nullptr); }
    void arm(const std::shared_ptr<detail::Waker>& w, const asio::any_io_executor&) {
        // Finished between poll and arm: wake for the next pass, which takes
        // the outcome only if this branch is chosen.
        if (handle->state()->ready_or_register(w)) w->wake();
    }
    void disarm(const std::shared_ptr<detail::Waker>& w) { handle->state()->unregister(w); }
};

/// Ready when the channel has room for one more value, or can take no more
/// (its receiver is gone): the caller then tries its send without waiting.
/// Unlike a send raced against other branches, the value stays with the
/// caller until it is really queued.
template <class T>
struct RoomBranch : detail::BranchBase<RoomBranch<T>> {
    using value_type = Notified;
    explicit RoomBranch(const mpsc::Sender<T>& tx) : sender(&tx) {}
    const mpsc::Sender<T>* sender;
    std::optional<Notified> poll(bool&) {
        if (sender->is_closed() || sender->has_room()) return Notified{};
        return std::nullopt;
    }
    void arm(const std::shared_ptr<detail::Waker>& w, const asio::any_io_executor&) { sender->arm(w); }
    void disarm(const std::shared_ptr<detail::Waker>& w) { sender->disarm(w); }
};

/// Ready with a value, or with nullopt once the channel is closed and
/// drained (on_recv skips a closed channel instead).
template <class T>
struct RecvOrClosedBranch : detail::BranchBase<RecvOrClosedBranch<T>>, detail::SourceArm<mpsc::Receiver<T>> {
    using value_type = std::optional<T>;
    explicit RecvOrClosedBranch(mpsc::Receiver<T>& rx) : detail::SourceArm<mpsc::Receiver<T>>{&rx} {}
    std::optional<std::optional<T>> poll(bool&) {
        std::optional<std::optional<T>> out;
        auto r = this->src->try_recv();
        if (r) out.emplace(std::move(r).value());
        else if (r.error().kind == RecvError::Kind::Closed) out.emplace();
        return out;
    }
};

template <class T>
RoomBranch<T> on_room(const mpsc::Sender<T>& tx) { return RoomBranch<T>(tx); }
template <class T>
RecvOrClosedBranch<T> on_recv_or_closed(mpsc::Receiver<T>& rx) { return RecvOrClosedBranch<T>(rx); }

template <class T>
RecvBranch<T> on_recv(mpsc::Receiver<T>& rx) { return RecvBranch<T>(rx); }
template <class T>
BroadcastBranch<T> on_recv(broadcast::Receiver<T>& rx) { return BroadcastBranch<T>(rx); }
template <class T>
OneshotBranch<T> on_recv(oneshot::Receiver<T>& rx) { return OneshotBranch<T>(rx); }
inline NotifiedBranch on_notified(Notifier& n) { return NotifiedBranch(n); }
inline TickBranch on_tick(Interval& iv) { return TickBranch(iv); }
inline DeadlineBranch on_deadline(Instant at) { return DeadlineBranch(at); }
inline DeadlineBranch on_sleep(Duration d) { return DeadlineBranch(Clock::now() + d); }
template <class T>
JoinBranch<T> on_join(JoinHandle<T>& h) { return JoinBranch<T>(h); }

namespace detail {
template <class Tuple, class F, std::size_t... I>
void visit_at(Tuple& t, std::size_t j, F&& f, std::index_sequence<I...>) {
    ((j == I ? (f(std::get<I>(t), std::integral_constant<std::size_t, I>{}), 0) : 0), ...);
}
}  // namespace detail

/// Waits for the first ready branch (see the header comment). Draws the
/// starting position from the calling thread's generator.
template <class... B>
Task<std::optional<std::variant<typename B::value_type...>>> select(B... branches) {
    using Out = std::variant<typename B::value_type...>;
    constexpr std::size_t N = sizeof...(B);
    std::tuple<B...> tup(std::move(branches)...);
    auto seq = std::index_sequence_for<B...>{};
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::optional<Out> out;
        bool live[N] = {};
        bool any_live = false;
        const std::size_t start = static_cast<std::size_t>(thread_rng().below(N));
        for (std::size_t i = 0; i < N && !out; ++i) {
            const std::size_t j = (start + i) % N;
            detail::visit_at(tup, j, [&](auto& br, auto idx) {
                if (!br.enabled) return;
                bool done = false;
                if (auto v = br.poll(done)) {
                    out.emplace(std::in_place_index<decltype(idx)::value>, std::move(*v));
                } else if (!done) {
                    live[j] = true;
                    any_live = true;
                }
            }, seq);
        }
        if (out) co_return out;
        if (!any_live) co_return std::nullopt;

        auto w = std::make_shared<detail::Waker>();
        for (std::size_t j = 0; j < N; ++j)
            if (live[j]) detail::visit_at(tup, j, [&](auto& br, auto) { br.arm(w, ex); }, seq);
        auto disarm_all = [&] {
            for (std::size_t j = 0; j < N; ++j)
                if (live[j]) detail::visit_at(tup, j, [&](auto& br, auto) { br.disarm(w); }, seq);
        };
        try {
            co_await w->async_wait(asio::use_awaitable);
        } catch (...) {
            (void)w->abandon();
            disarm_all();
            throw;
        }
        (void)w->abandon();
        disarm_all();
    }
}

}  // namespace tessaril::runtime
