#pragma once
// Actors on the runtime: a typed unbounded mailbox handled one message at a
// time by one task.
//
//   struct Counter : actor::Actor<CounterMsg> {
//       Task<Result<void, ActorError>> handle(ActorRef<CounterMsg> myself, CounterMsg msg) override;
//   };
//   auto spawned = co_await actor::spawn(rt, std::make_unique<Counter>(), SpawnOptions().named("counter"));
//   if (!spawned) ...                                 // pre_start's error
//   auto n = co_await actor::call<std::uint64_t>(spawned->ref, [](ReplyPort<std::uint64_t> p) {
//       return CounterMsg{Get{std::move(p)}};
//   });
//
// Life cycle: `pre_start` runs inside spawn, which completes only afterwards
// and fails with its error; then `post_start`, then one `handle` per message
// in mailbox order (`handle_now` first, for messages that need no await).
// Handlers may await: the actor takes its next message only when the current
// handler has returned. A handler error (or an escaped
// exception) fails the actor; `stop` ends it after the messages queued before
// the stop request. Either way `post_stop` runs (it may await), the mailbox
// refuses further sends, queued messages are dropped (so their reply ports
// read as closed), and each supervisor gets Terminated or Failed. A failure
// stops only that actor. Runtime shutdown or `kill` ends the actor at its next
// suspension point, or before its next message, without `post_stop`.
//
// Cost: a send is one short lock; the actor takes everything queued in one
// lock and is woken at most once per batch. A busy actor hands its thread on
// after MESSAGE_BUDGET messages in a row.
//
// An actor lives until it stops, even when every reference and its spawn
// handle are gone (it may still be reached through references it handed out).
//
// Thread safety: references are copyable and usable from any thread; the
// actor object itself is touched only by its own task.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "tessaril/actor/detail/mailbox.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/broadcast.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/oneshot.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril::actor {

using runtime::Task;

/// The failure of an actor's start or handler, as text.
struct ActorError {
    std::string text;
    [[nodiscard]] std::string message() const { return text; }
    friend bool operator==(const ActorError&, const ActorError&) = default;
};

/// A send or call that did not complete.
struct MessagingError {
    enum class Kind : std::uint8_t {
        ActorStopped,  ///< "actor stopped": the target no longer accepts messages
        ReplyDropped,  ///< "channel closed": the reply port was dropped unanswered
    };
    Kind kind = Kind::ActorStopped;
    [[nodiscard]] std::string message() const;
    friend bool operator==(const MessagingError&, const MessagingError&) = default;
};

/// A spawn whose `pre_start` failed (or whose task ended before starting).
struct SpawnError {
    std::string reason;
    /// "actor failed to start: {reason}".
    [[nodiscard]] std::string message() const { return "actor failed to start: " + reason; }
    friend bool operator==(const SpawnError&, const SpawnError&) = default;
};

/// An actor's identity, unique within its runtime.
struct ActorId {
    std::uint64_t value = 0;
    /// The decimal number, as in "Actor 7 has failed: ...".
    [[nodiscard]] std::string to_string() const { return std::to_string(value); }
    friend bool operator==(const ActorId&, const ActorId&) = default;
    friend auto operator<=>(const ActorId&, const ActorId&) = default;
};

enum class ActorStatus : std::uint8_t { Starting, Running, Stopping, Stopped };

/// What a supervisor hears about an actor linked to it.
struct SupervisionEvent {
    enum class Kind : std::uint8_t { Started, Terminated, Failed };
    Kind kind = Kind::Started;
    ActorId child;
    std::string child_name;
    std::optional<std::string> reason;  ///< Terminated: the stop reason, if one was given
    std::string error;                  ///< Failed: the error's text
    friend bool operator==(const SupervisionEvent&, const SupervisionEvent&) = default;
};

/// The one-shot port a call's answer goes back on.
template <class R>
using ReplyPort = runtime::oneshot::Sender<R>;

namespace detail {

struct StopRequest {
    std::optional<std::string> reason;
};

class CellBase {
public:
    CellBase(ActorId id, std::string name, runtime::Handle rt) : m_id(id), m_name(std::move(name)), m_rt(rt) {}
    virtual ~CellBase() = default;

    virtual void deliver_supervision(const SupervisionEvent& event) = 0;
    virtual void request_stop(std::optional<std::string> reason) = 0;

    void notify_supervisors(const SupervisionEvent& event);
    void add_supervisor(const std::shared_ptr<CellBase>& supervisor);
    void remove_supervisor(const CellBase* supervisor);
    void clear_supervisors();

    void kill() {
        std::lock_guard lock(m_mutex);
        if (m_task) m_task->abort();
    }
    void set_task(std::shared_ptr<runtime::detail::TaskControl> task) {
        std::lock_guard lock(m_mutex);
        m_task = std::move(task);
    }
    /// Null until the spawn has recorded the actor's task.
    std::shared_ptr<runtime::detail::TaskControl> task() {
        std::lock_guard lock(m_mutex);
        return m_task;
    }

    const ActorId m_id;
    const std::string m_name;
    const runtime::Handle m_rt;
    std::atomic<ActorStatus> m_status{ActorStatus::Starting};

private:
    std::mutex m_mutex;
    std::vector<std::weak_ptr<CellBase>> m_supervisors;
    std::shared_ptr<runtime::detail::TaskControl> m_task;
};

/// A supervision event or a stop request: rare, so boxed, keeping the
/// mailbox's slots as small as the messages themselves.
struct Control {
    explicit Control(SupervisionEvent e) : what(std::move(e)) {}
    explicit Control(StopRequest r) : what(std::move(r)) {}
    std::variant<SupervisionEvent, StopRequest> what;
};

template <class M>
using Envelope = std::variant<M, std::unique_ptr<Control>>;

template <class M>
class Cell final : public CellBase {
public:
    Cell(ActorId id, std::string name, runtime::Handle rt) : CellBase(id, std::move(name), rt) {}

    Result<void, runtime::SendError<M>> send(M&& msg) {
        // A refused push leaves msg as it was, to be handed back.
        if (m_mailbox.push(std::in_place_index<0>, std::move(msg))) return {};
        return runtime::SendError<M>{runtime::SendError<M>::Kind::Closed, std::move(msg)};
    }
    void deliver_supervision(const SupervisionEvent& event) override {
        // A stopped supervisor hears nothing.
        (void)m_mailbox.push(std::in_place_index<1>, std::make_unique<Control>(event));
    }
    void request_stop(std::optional<std::string> reason) override {
        (void)m_mailbox.push(std::in_place_index<1>, std::make_unique<Control>(StopRequest{std::move(reason)}));
    }

    Mailbox<Envelope<M>>& mailbox() noexcept { return m_mailbox; }

private:
    // Part of the cell, so it stays open however many references are
    // dropped; it closes only when the actor stops.
    Mailbox<Envelope<M>> m_mailbox;
};

}  // namespace detail

/// A type-erased reference: identity, status, stop and supervision.
class AnyActorRef {
public:
    AnyActorRef() = default;
    explicit AnyActorRef(std::shared_ptr<detail::CellBase> cell) : m_cell(std::move(cell)) {}

    [[nodiscard]] ActorId id() const { return m_cell->m_id; }
    [[nodiscard]] const std::string& name() const { return m_cell->m_name; }
    [[nodiscard]] ActorStatus status() const { return m_cell->m_status.load(); }
    [[nodiscard]] bool is_alive() const { return status() != ActorStatus::Stopped; }
    [[nodiscard]] runtime::Handle runtime() const { return m_cell->m_rt; }

    /// Asks the actor to stop after the messages already queued.
    void stop(std::optional<std::string> reason = std::nullopt) const { m_cell->request_stop(std::move(reason)); }
    /// Ends the actor at its next suspension point, without post_stop.
    void kill() const { m_cell->kill(); }

    /// Makes `supervisor` hear this actor's Terminated and Failed events.
    void link(const AnyActorRef& supervisor) const { m_cell->add_supervisor(supervisor.m_cell); }
    void unlink(const AnyActorRef& supervisor) const { m_cell->remove_supervisor(supervisor.m_cell.get()); }

    friend bool operator==(const AnyActorRef& a, const AnyActorRef& b) { return a.m_cell == b.m_cell; }

protected:
    std::shared_ptr<detail::CellBase> m_cell;
};

/// A typed reference: what `AnyActorRef` does, plus sending messages.
template <class M>
class ActorRef : public AnyActorRef {
public:
    ActorRef() = default;
    explicit ActorRef(std::shared_ptr<detail::Cell<M>> cell) : AnyActorRef(cell), m_typed(cell.get()) {}

    /// Queues `msg`; never waits. Fails with the message back once the actor
    /// has stopped.
    Result<void, runtime::SendError<M>> send(M msg) const { return m_typed->send(std::move(msg)); }

private:
    detail::Cell<M>* m_typed = nullptr;  // the cell m_cell owns
};

/// The behaviour of an actor handling messages of type M. The actor object
/// holds its own state; every hook runs on the actor's task.
template <class M>
class Actor {
public:
    using Message = M;
    virtual ~Actor() = default;

    /// Before the spawn completes; an error makes the spawn fail.
    virtual Task<Result<void, ActorError>> pre_start(ActorRef<M>) { co_return Result<void, ActorError>{}; }
    /// After the spawn completed, before the first message; an error fails the actor.
    virtual Task<Result<void, ActorError>> post_start(ActorRef<M>) { co_return Result<void, ActorError>{}; }
    /// One message; an error fails the actor.
    virtual Task<Result<void, ActorError>> handle(ActorRef<M> myself, M msg) = 0;
    /// A synchronous handler tried before `handle` for every message: it
    /// either handles `msg` without awaiting and returns the outcome (an
    /// error fails the actor, as from `handle`), or returns nullopt and
    /// leaves `msg` as it was, and `handle` gets it. It costs no coroutine
    /// frame, so messages that need no await (votes, counters, lookups) are
    /// best handled here. The default declines every message.
    virtual std::optional<Result<void, ActorError>> handle_now(const ActorRef<M>& myself, M& msg) {
        (void)myself;
        (void)msg;
        return std::nullopt;
    }
    /// An event of an actor linked to this one. The default ignores it, so a
    /// child's end never stops its supervisor.
    virtual Task<Result<void, ActorError>> handle_supervision(ActorRef<M>, SupervisionEvent) {
        co_return Result<void, ActorError>{};
    }
    /// After the last message.
    virtual Task<void> post_stop(ActorRef<M>) { co_return; }
};

/// Options of a spawn: `SpawnOptions().named("wal").supervised_by(node)`.
/// A class with a constructor rather than an aggregate: gcc 12 destroys an
/// aggregate temporary inside a co_await expression twice.
class SpawnOptions {
public:
    SpawnOptions() {}
    /// Default empty: the name is only for display.
    SpawnOptions&& named(std::string n) && {
        name = std::move(n);
        return std::move(*this);
    }
    /// Default none: an actor to link as supervisor before the actor starts,
    /// so it also hears Started.
    SpawnOptions&& supervised_by(AnyActorRef s) && {
        supervisor = std::move(s);
        return std::move(*this);
    }

    std::string name;
    std::optional<AnyActorRef> supervisor;
};

template <class M>
struct Spawned {
    ActorRef<M> ref;
    /// The actor's task; dropping it detaches the actor, which lives on.
    runtime::JoinHandle<void> handle;
};

namespace detail {

// Messages handled in a row before the actor lets the other tasks waiting
// for its thread run (and a pending abort reach it).
inline constexpr std::size_t MESSAGE_BUDGET = 256;

[[noreturn]] inline void throw_aborted() {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

template <class M>
Task<void> run_actor(std::shared_ptr<Cell<M>> cell, std::unique_ptr<Actor<M>> actor,
                     runtime::oneshot::Sender<Result<void, ActorError>> started) {
    ActorRef<M> myself(cell);
    Mailbox<Envelope<M>>& mailbox = cell->mailbox();
    std::optional<std::string> failure;
    std::optional<std::string> reason;
    std::exception_ptr cancelled;
    bool running = false;
    try {
        auto pre = co_await actor->pre_start(myself);
        if (!pre) {
            cell->m_status = ActorStatus::Stopped;
            mailbox.close();
            cell->clear_supervisors();
            (void)std::move(started).send(std::move(pre));
            actor.reset();
            mailbox.drop_all();
            co_return;
        }
        cell->m_status = ActorStatus::Running;
        running = true;
        // Supervisors hear Started before the spawner hears the start: one
        // linked once spawn has returned must never hear it, whichever
        // thread runs first.
        cell->notify_supervisors(SupervisionEvent{SupervisionEvent::Kind::Started, cell->m_id, cell->m_name, {}, {}});
        (void)std::move(started).send(Result<void, ActorError>{});
        auto post = co_await actor->post_start(myself);
        if (!post) failure = post.error().text;
        std::shared_ptr<runtime::detail::TaskControl> task;
        std::size_t in_a_row = 0;
        while (!failure) {
            // Messages handled by handle_now pass no suspension point, so an
            // abort is looked for here, and the thread is handed on now and then.
            if (!task) task = cell->task();
            if (task && task->abort_requested()) throw_aborted();
            if (in_a_row == MESSAGE_BUDGET) {
                in_a_row = 0;
                co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
                continue;
            }
            Envelope<M>* env = mailbox.next();
            if (!env) {
                in_a_row = 0;
                auto w = std::make_shared<runtime::detail::Waker>();
                if (!mailbox.park(w)) continue;  // a message came meanwhile
                try {
                    co_await w->async_wait(boost::asio::use_awaitable);
                } catch (...) {
                    mailbox.unpark();
                    throw;
                }
                continue;
            }
            ++in_a_row;
            if (env->index() == 0) {
                M& msg = std::get<0>(*env);
                if (auto now = actor->handle_now(myself, msg)) {
                    if (!*now) failure = now->error().text;
                } else {
                    auto r = co_await actor->handle(myself, std::move(msg));
                    if (!r) failure = r.error().text;
                }
            } else {
                std::unique_ptr<Control> control = std::move(std::get<1>(*env));
                if (auto* evt = std::get_if<SupervisionEvent>(&control->what)) {
                    auto r = co_await actor->handle_supervision(myself, std::move(*evt));
                    if (!r) failure = r.error().text;
                } else {
                    reason = std::get<StopRequest>(std::move(control->what)).reason;
                    break;
                }
            }
        }
    } catch (...) {
        if (runtime::detail::is_operation_aborted(std::current_exception()))
            cancelled = std::current_exception();
        else
            failure = runtime::detail::panic_text(std::current_exception());
    }
    cell->m_status = ActorStatus::Stopping;
    mailbox.close();
    if (!cancelled && running) {
        try {
            co_await actor->post_stop(myself);
        } catch (...) {
            if (!failure) failure = runtime::detail::panic_text(std::current_exception());
        }
    }
    actor.reset();
    mailbox.drop_all();  // queued messages and their reply ports go now
    cell->m_status = ActorStatus::Stopped;
    if (running) {
        SupervisionEvent evt{failure ? SupervisionEvent::Kind::Failed : SupervisionEvent::Kind::Terminated,
                             cell->m_id, cell->m_name, {}, {}};
        if (failure)
            evt.error = *failure;
        else
            evt.reason = cancelled ? std::optional<std::string>("killed") : reason;
        cell->notify_supervisors(evt);
    }
    cell->clear_supervisors();
    if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace detail

/// Spawns `actor` on `rt` and waits for its `pre_start`.
template <class A, class M = typename A::Message>
Task<Result<Spawned<M>, SpawnError>> spawn(runtime::Handle rt, std::unique_ptr<A> actor, SpawnOptions options = SpawnOptions()) {
    auto cell = std::make_shared<detail::Cell<M>>(ActorId{rt.next_unique_id()}, std::move(options.name), rt);
    if (options.supervisor) ActorRef<M>(cell).link(*options.supervisor);
    auto [started_tx, started_rx] = runtime::oneshot::channel<Result<void, ActorError>>();
    std::unique_ptr<Actor<M>> base(std::move(actor));
    auto handle = rt.spawn(detail::run_actor<M>(cell, std::move(base), std::move(started_tx)));
    cell->set_task(handle.state());
    auto started = co_await started_rx.recv();
    if (!started) co_return SpawnError{"actor task ended before it started"};
    if (!*started) co_return SpawnError{started->error().text};
    co_return Spawned<M>{ActorRef<M>(cell), std::move(handle)};
}

/// Sends the message built by `make(port)` and waits for the answer, without
/// a time limit. Fails when the actor has stopped or drops the port.
template <class R, class M, class F>
Task<Result<R, MessagingError>> call(ActorRef<M> target, F make) {
    auto [port, answer] = runtime::oneshot::channel<R>();
    if (!target.send(make(std::move(port)))) co_return MessagingError{MessagingError::Kind::ActorStopped};
    auto r = co_await answer.recv();
    if (!r) co_return MessagingError{MessagingError::Kind::ReplyDropped};
    co_return std::move(r).value();
}

/// Sends the message built by `make(port)` and returns at once; a task
/// waits for the answer and sends `forward(answer)` to `to`. A dropped port
/// forwards nothing; a failed forward is ignored. Only a failed send fails.
template <class R, class M, class T, class F, class G>
Result<void, MessagingError> call_and_forward(const ActorRef<M>& target, F make, ActorRef<T> to, G forward) {
    auto [port, answer] = runtime::oneshot::channel<R>();
    if (!target.send(make(std::move(port)))) return MessagingError{MessagingError::Kind::ActorStopped};
    (void)target.runtime().spawn([](runtime::oneshot::Receiver<R> answer, ActorRef<T> to, G forward) -> Task<void> {
        auto r = co_await answer.recv();
        if (r) (void)to.send(forward(std::move(r).value()));
    }(std::move(answer), std::move(to), std::move(forward)));
    return {};
}

/// Never completes and holds no thread: a handler that must not go on parks
/// here; only kill or runtime shutdown ends it.
inline Task<void> hang_forever() { co_await runtime::pending(); }

/// Fans one stream of messages out to subscribed actors through a lagging
/// broadcast channel of fixed capacity. Publishing never waits; a subscriber
/// that falls more than `capacity` behind loses the oldest messages and the
/// `on_lag` hook hears how many.
template <class T>
class OutputPort {
public:
    struct Hooks {
        /// Called from a forwarding task with the number of messages lost.
        std::function<void(std::uint64_t missed)> on_lag;
        /// Called from a forwarding task whose channel closed.
        std::function<void()> on_closed;
    };

    OutputPort(runtime::Handle rt, std::size_t capacity, Hooks hooks = {})
        : m_rt(rt), m_tx(runtime::broadcast::channel<T>(capacity).first), m_hooks(std::move(hooks)) {}
    OutputPort(const OutputPort&) = delete;
    OutputPort& operator=(const OutputPort&) = delete;
    /// Aborts every forwarding task.
    ~OutputPort() {
        std::lock_guard lock(m_mutex);
        for (auto& s : m_subscriptions) s.abort();
    }

    /// Publishes `msg` to the subscribers of this moment; dropped when there
    /// are none. Safe from any thread.
    void send(T msg) {
        if (m_tx.receiver_count() == 0) return;
        (void)m_tx.send(std::move(msg));  // the last receiver may have gone meanwhile
    }

    /// Subscribes `target`, which receives `convert(msg)` for every message
    /// published from now on, in order.
    template <class M, class F>
    void subscribe(ActorRef<M> target, F convert) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_subscriptions, [](const runtime::JoinHandle<void>& h) { return h.is_finished(); });
        m_subscriptions.push_back(m_rt.spawn(forward(m_tx.subscribe(), std::move(target), std::move(convert), m_hooks)));
    }

    /// Subscriptions whose forwarding task had not ended at the last subscribe.
    [[nodiscard]] std::size_t subscription_count() const {
        std::lock_guard lock(m_mutex);
        return m_subscriptions.size();
    }

private:
    template <class M, class F>
    static Task<void> forward(runtime::broadcast::Receiver<T> rx, ActorRef<M> target, F convert, Hooks hooks) {
        for (;;) {
            auto r = co_await rx.recv();
            if (r) {
                if (!target.send(convert(std::move(r).value()))) co_return;  // the actor stopped
            } else if (r.error().kind == runtime::RecvError::Kind::Lagged) {
                if (hooks.on_lag) hooks.on_lag(r.error().missed);
            } else {
                if (hooks.on_closed) hooks.on_closed();
                co_return;
            }
        }
    }

    runtime::Handle m_rt;
    runtime::broadcast::Sender<T> m_tx;
    Hooks m_hooks;
    mutable std::mutex m_mutex;
    std::vector<runtime::JoinHandle<void>> m_subscriptions;
};

}  // namespace tessaril::actor
