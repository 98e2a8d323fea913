#pragma once
// The asynchronous runtime: one multi-threaded io_context, tasks with join
// handles, timers, a capped blocking pool and the interrupt signal.
//
//   runtime::Runtime rt({.worker_threads = 4});
//   runtime::Handle h = rt.handle();
//   auto job = h.spawn(serve(h, config));           // Task<Result<void, NodeError>>
//   auto outcome = rt.block_on(wait_for_stop(h));   // from a plain thread only
//
// Ownership: every spawned task belongs to the runtime until it ends.
// Dropping its JoinHandle detaches it (it runs on); Runtime::shutdown (or the
// destructor) aborts every task still running and waits until each has ended,
// then joins the blocking pool's threads. A task therefore never outlives the
// runtime; objects a task uses must be owned by the task (by value, shared
// ownership) or outlive the runtime.
//
// Cancellation: `abort` ends a task at its next suspension point: the wait in
// progress (timer, channel, join, select) completes with operation_aborted,
// which unwinds the task as an exception, and every later co_await throws the
// same. Code between suspension points is never interrupted. A task that is
// not running when it is aborted never runs again: a wake-up of its wait that
// lands before the abort reaches the task's strand loses to it, and a task
// aborted before it first ran never starts. A task that catches the exception
// must rethrow it (or return); one that keeps awaiting after it keeps
// failing, and one that never returns blocks shutdown.
//
// Thread safety: Runtime, Handle and JoinHandle are safe to use from any
// thread. Each task runs on its own strand: one thread at a time, one
// resumption at a time.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "tessaril/result.hpp"
#include "tessaril/runtime/detail/waker.hpp"
#include "tessaril/runtime/error.hpp"

namespace tessaril::runtime {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;
using Executor = asio::strand<asio::io_context::executor_type>;

/// What a task or blocking job ended with: its value (which may itself be a
/// Result carrying the task's own error), or how it ended without one.
template <class T>
using Outcome = Result<T, JoinError>;

class Handle;

namespace detail {

class RuntimeCore;

/// The type-erased control side of one task or blocking job.
class TaskControl {
public:
    virtual ~TaskControl() = default;
    virtual void abort() = 0;
    [[nodiscard]] bool is_finished() const noexcept { return m_finished.load(std::memory_order_acquire); }
    [[nodiscard]] std::uint64_t id() const noexcept { return m_id; }
    /// True once abort was called: code that runs long without suspending
    /// polls it to end at the next point where it could have suspended.
    [[nodiscard]] bool abort_requested() const noexcept { return m_abort_requested.load(std::memory_order_acquire); }

protected:
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_abort_requested{false};
    std::uint64_t m_id = 0;
    friend class RuntimeCore;
};

std::string panic_text(const std::exception_ptr& e);
bool is_operation_aborted(const std::exception_ptr& e);

template <class T>
class TaskState final : public TaskControl, public std::enable_shared_from_this<TaskState<T>> {
public:
    /// A task on `strand`, or a blocking job when `strand` is null.
    explicit TaskState(std::unique_ptr<Executor> strand) : m_strand(std::move(strand)) {}

    void abort() override {
        m_abort_requested.store(true, std::memory_order_release);
        std::lock_guard lock(m_mutex);
        // A blocking job checks the flag before it starts; a finished task
        // has released its strand (which must not outlive the runtime).
        if (!m_strand) return;
        // The signal belongs to the task's strand; `finished` is set there too,
        // so no emit reaches a task that has completed.
        asio::post(*m_strand, [self = this->shared_from_this()] {
            if (!self->m_done_on_strand) self->m_signal.emit(asio::cancellation_type::terminal);
        });
    }

    void finish(Outcome<T> outcome) {
        std::unique_ptr<Executor> strand;  // released outside the lock
        std::lock_guard lock(m_mutex);
        strand = std::move(m_strand);
        m_outcome.emplace(std::move(outcome));
        m_finished.store(true, std::memory_order_release);
        m_joiners.wake_all();
        m_cv.notify_all();
    }

    void finish_exception(const std::exception_ptr& e) {
        if (abort_requested() && is_operation_aborted(e))
            finish(JoinError{JoinError::Kind::Cancelled, {}});
        else
            finish(JoinError{JoinError::Kind::Panicked, panic_text(e)});
    }

    /// Takes the outcome if there is one, else registers `w` to be woken.
    std::optional<Outcome<T>> take_or_register(const std::shared_ptr<Waker>& w) {
        std::lock_guard lock(m_mutex);
        if (m_outcome) return take_locked();
        if (w) m_joiners.add(w);
        return std::nullopt;
    }
    /// Registers `w` unless the outcome is ready; true when it is. Takes
    /// nothing, so a select branch that is armed but not chosen leaves the
    /// outcome for the next join.
    bool ready_or_register(const std::shared_ptr<Waker>& w) {
        std::lock_guard lock(m_mutex);
        if (m_outcome) return true;
        m_joiners.add(w);
        return false;
    }
    void unregister(const std::shared_ptr<Waker>& w) {
        std::lock_guard lock(m_mutex);
        m_joiners.remove(w);
    }
    Outcome<T> wait_blocking() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_outcome.has_value(); });
        return take_locked();
    }

    asio::cancellation_signal m_signal;
    bool m_done_on_strand = false;


private:
    Outcome<T> take_locked() {
        TESSARIL_CHECK(m_outcome.has_value() && !m_taken);
        m_taken = true;
        return std::move(*m_outcome);
    }

    std::mutex m_mutex;
    std::unique_ptr<Executor> m_strand;
    std::condition_variable m_cv;
    std::optional<Outcome<T>> m_outcome;
    bool m_taken = false;
    WaitList m_joiners;
};

template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> st, Task<T> task) {
    try {
        // Aborted before its first resumption: it never runs.
        if (st->abort_requested()) throw boost::system::system_error(asio::error::operation_aborted);
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            st->m_done_on_strand = true;
            st->finish(Outcome<void>{});
        } else {
            T value = co_await std::move(task);
            st->m_done_on_strand = true;
            st->finish(Outcome<T>(std::move(value)));
        }
    } catch (...) {
        st->m_done_on_strand = true;
        st->finish_exception(std::current_exception());
    }
}

/// A unit of work for the blocking pool. The pool links queued jobs through
/// `m_next`, so queueing one allocates nothing.
class BlockingJob {
public:
    virtual ~BlockingJob() = default;
    virtual void run() = 0;     // on a pool thread
    virtual void cancel() = 0;  // never started: the runtime is shutting down
    /// Called once the pool is done with the job (after run or cancel).
    virtual void release() noexcept { delete this; }

private:
    BlockingJob* m_next = nullptr;
    friend class RuntimeCore;
};

struct ReleaseJob {
    void operator()(BlockingJob* job) const noexcept { job->release(); }
};
using BlockingJobPtr = std::unique_ptr<BlockingJob, ReleaseJob>;

/// A blocking job awaited in place: the job, the awaiting coroutine's
/// handler and the outcome share one node from the submitting thread's
/// recycled memory, the pool queues it without allocating, and the pool
/// thread's completion goes straight to the awaiting coroutine's executor:
/// one wake-up each way and no join state between.
///
/// Two references keep the node: the pool's (until run or cancel returns)
/// and the awaiting side's (until the completion has run on the awaiting
/// executor and cleared the cancellation slot, which points at the node).
/// Whoever claims the node first, the pool thread finishing the job or the
/// awaiting coroutine's cancellation, completes the wait; the other does
/// nothing, and a job whose wait was given up before it started never runs.
template <class F, class R, class Handler>
class AwaitedJob final : public BlockingJob {
    using Allocator = asio::recycling_allocator<AwaitedJob>;
    using BaseExecutor = asio::associated_executor_t<Handler, asio::system_executor>;
    using WorkExecutor = std::decay_t<decltype(asio::prefer(std::declval<const BaseExecutor&>(),
                                                            asio::execution::outstanding_work.tracked))>;

public:
    static AwaitedJob* make(F f, Handler h) {
        Allocator alloc;
        AwaitedJob* p = alloc.allocate(1);
        try {
            return new (p) AwaitedJob(std::move(f), std::move(h));
        } catch (...) {
            alloc.deallocate(p, 1);
            throw;
        }
    }

    /// On the awaiting coroutine's executor, before the job is queued.
    void arm_cancellation() {
        auto slot = asio::get_associated_cancellation_slot(m_handler);
        if (!slot.is_connected()) return;
        slot.assign([this](asio::cancellation_type) {
            // The job finished first but its completion has not run: it was
            // queued on this executor after the cancellation, which wins.
            if (!complete(asio::error::operation_aborted, JoinError{JoinError::Kind::Cancelled, {}}))
                m_cancel_delivery.store(true, std::memory_order_relaxed);
        });
    }

    void run() override {
        if (m_claimed.load(std::memory_order_acquire)) return;  // given up before it started
        try {
            if constexpr (std::is_void_v<R>) {
                m_f();
                (void)complete({}, Outcome<void>{});
            } else {
                (void)complete({}, Outcome<R>(m_f()));
            }
        } catch (...) {
            (void)complete({}, JoinError{JoinError::Kind::Panicked, panic_text(std::current_exception())});
        }
    }
    void cancel() override { (void)complete({}, JoinError{JoinError::Kind::Cancelled, {}}); }
    void release() noexcept override { drop(); }

private:
    AwaitedJob(F f, Handler h)
        : m_f(std::move(f)),
          m_handler(std::move(h)),
          m_executor(asio::prefer(asio::get_associated_executor(m_handler, asio::system_executor()),
                                  asio::execution::outstanding_work.tracked)) {}

    /// Runs on the awaiting executor; carries the awaiting side's reference.
    struct Completion {
        AwaitedJob* job;
        boost::system::error_code ec;
        std::optional<Outcome<R>> outcome;

        Completion(AwaitedJob* j, boost::system::error_code e, Outcome<R> o) : job(j), ec(e), outcome(std::move(o)) {}
        Completion(Completion&& other) noexcept
            : job(std::exchange(other.job, nullptr)), ec(other.ec), outcome(std::move(other.outcome)) {}
        Completion(const Completion&) = delete;
        Completion& operator=(const Completion&) = delete;
        Completion& operator=(Completion&&) = delete;
        ~Completion() {
            if (job) job->drop();  // never ran: the executor was destroyed
        }

        void operator()() {
            AwaitedJob* j = std::exchange(job, nullptr);
            asio::get_associated_cancellation_slot(j->m_handler).clear();
            Handler h = std::move(j->m_handler);
            if (j->m_cancel_delivery.load(std::memory_order_relaxed)) {
                ec = asio::error::operation_aborted;
                outcome.emplace(JoinError{JoinError::Kind::Cancelled, {}});
            }
            j->drop();
            std::move(h)(ec, std::move(*outcome));
        }
    };

    /// False when the other side had claimed the node already.
    bool complete(boost::system::error_code ec, Outcome<R> outcome) {
        if (m_claimed.exchange(true, std::memory_order_acq_rel)) return false;
        // Deferred, as a Waker completes: measured, a plain post from the pool
        // thread roughly doubled the round trip of a lone job.
        asio::defer(m_executor, Completion(this, ec, std::move(outcome)));
        return true;
    }

    void drop() noexcept {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        Allocator alloc;
        this->~AwaitedJob();
        alloc.deallocate(this, 1);
    }

    F m_f;
    Handler m_handler;
    WorkExecutor m_executor;
    std::atomic<bool> m_claimed{false};
    std::atomic<bool> m_cancel_delivery{false};  // on the awaiting executor only
    std::atomic<int> m_refs{2};
};

class RuntimeCore {
public:
    RuntimeCore(std::size_t worker_threads, std::size_t max_blocking_threads);
    ~RuntimeCore();

    asio::io_context& io() noexcept { return m_io; }
    /// Records a live task; false once shutdown has begun.
    bool register_task(const std::shared_ptr<TaskControl>& task);
    void task_ended(std::uint64_t id);
    void submit_blocking(BlockingJobPtr job);
    void shutdown();
    [[nodiscard]] std::size_t live_tasks() const;
    [[nodiscard]] std::size_t blocking_threads() const;
    std::uint64_t next_unique_id() noexcept { return m_unique_ids.fetch_add(1, std::memory_order_relaxed); }

private:
    struct PoolThread;
    void blocking_worker(PoolThread& self);
    BlockingJob* watch_for_job(PoolThread& self);
    static constexpr std::chrono::microseconds WATCH_FOR{20};

    asio::io_context m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_workers;

    mutable std::mutex m_mutex;
    std::condition_variable m_all_ended;
    std::unordered_map<std::uint64_t, std::shared_ptr<TaskControl>> m_live;
    std::uint64_t m_next_id = 1;
    bool m_shutting_down = false;
    std::atomic<std::uint64_t> m_unique_ids{1};

    // Blocking pool: threads start on demand up to the cap and stay until shutdown.
    // A job goes to the thread watching for work (below) when there is one,
    // else straight to the thread idle the shortest time, and is queued only
    // while every thread is busy.
    mutable std::mutex m_pool_mutex;
    BlockingJob* m_jobs_head = nullptr;  // oldest queued job
    BlockingJob* m_jobs_tail = nullptr;
    std::vector<std::thread> m_pool_threads;
    std::vector<std::unique_ptr<PoolThread>> m_pool_slots;  // one per thread, kept until the core goes
    std::vector<PoolThread*> m_pool_idle;                   // most recently idle last
    std::size_t m_max_blocking;
    bool m_pool_stopping = false;
    // While jobs keep coming, one thread that has just ended a job watches its
    // slot for a short while before it parks, and a submitter hands it the
    // next job directly.
    std::atomic<PoolThread*> m_watcher{nullptr};
    std::atomic<std::uint64_t> m_submitted{0};  // jobs submitted so far
};

}  // namespace detail

/// The handle of one spawned task or blocking job. Dropping it detaches the
/// task. Movable, not copyable; thread-safe.
template <class T>
class [[nodiscard]] JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : m_state(std::move(st)) {}

    /// True once the task has ended (its outcome is ready).
    [[nodiscard]] bool is_finished() const noexcept { return m_state && m_state->is_finished(); }
    /// Requests the task's end at its next suspension point; a blocking job
    /// that has not started yet never starts. Idempotent.
    void abort() const {
        if (m_state) m_state->abort();
    }
    [[nodiscard]] std::uint64_t id() const noexcept { return m_state ? m_state->id() : 0; }
    [[nodiscard]] bool valid() const noexcept { return m_state != nullptr; }

    /// Waits for the outcome. Safe to cancel: a cancelled join takes nothing,
    /// and a later join still gets the outcome. The outcome is taken once.
    Task<Outcome<T>> join() {
        auto st = m_state;
        for (;;) {
            if (auto out = st->take_or_register(nullptr)) co_return std::move(*out);
            auto w = std::make_shared<detail::Waker>();
            if (auto out = st->take_or_register(w)) co_return std::move(*out);
            try {
                co_await w->async_wait(asio::use_awaitable);
            } catch (...) {
                st->unregister(w);
                throw;
            }
        }
    }

    /// Blocks the calling plain thread until the outcome is ready. Never call
    /// it from a runtime thread.
    Outcome<T> wait() { return m_state->wait_blocking(); }

    // For select.
    [[nodiscard]] const std::shared_ptr<detail::TaskState<T>>& state() const noexcept { return m_state; }

private:
    std::shared_ptr<detail::TaskState<T>> m_state;
};

/// A cheap, copyable reference to a runtime, for spawning from tasks. Valid
/// while its Runtime lives (every task ends before that).
class Handle {
public:
    Handle() = default;
    explicit Handle(detail::RuntimeCore* core) : m_core(core) {}

    /// Starts `task` on its own strand. After shutdown has begun the task
    /// never runs and its outcome is Cancelled.
    template <class T>
    JoinHandle<T> spawn(Task<T> task) const {
        auto strand = asio::make_strand(m_core->io().get_executor());
        auto st = std::make_shared<detail::TaskState<T>>(std::make_unique<Executor>(strand));
        if (!m_core->register_task(st)) {
            st->finish(JoinError{JoinError::Kind::Cancelled, {}});
            return JoinHandle<T>(st);
        }
        asio::co_spawn(strand, detail::run_task<T>(st, std::move(task)),
                       asio::bind_cancellation_slot(
                           st->m_signal.slot(), [st, strand, core = m_core](const std::exception_ptr&) {
                               // Once the coroutine is gone, drop the signal's hold on
                               // the strand (the handle may outlive the runtime), and
                               // only then count the task as ended.
                               asio::post(strand, [st, core] {
                                   st->m_signal.slot().clear();
                                   core->task_ended(st->id());
                               });
                           }));
        return JoinHandle<T>(st);
    }

    /// Runs `f()` on the blocking pool (at most the configured cap of threads,
    /// 512 by default; jobs beyond that queue). Awaiting the handle resumes on
    /// the awaiting task's executor. An escaped exception is reported as a
    /// panic; a job aborted before it started, or still queued at shutdown,
    /// is Cancelled. A running job is never interrupted; shutdown waits for it.
    template <class F, class R = std::invoke_result_t<F&>>
    JoinHandle<R> spawn_blocking(F f) const {
        auto st = std::make_shared<detail::TaskState<R>>(nullptr);
        struct Job final : detail::BlockingJob {
            std::shared_ptr<detail::TaskState<R>> st;
            F f;
            Job(std::shared_ptr<detail::TaskState<R>> s, F fn) : st(std::move(s)), f(std::move(fn)) {}
            void run() override {
                if (st->abort_requested()) return cancel();
                try {
                    if constexpr (std::is_void_v<R>) {
                        f();
                        st->finish(Outcome<void>{});
                    } else {
                        st->finish(Outcome<R>(f()));
                    }
                } catch (...) {
                    st->finish(JoinError{JoinError::Kind::Panicked, detail::panic_text(std::current_exception())});
                }
            }
            void cancel() override { st->finish(JoinError{JoinError::Kind::Cancelled, {}}); }
        };
        m_core->submit_blocking(detail::BlockingJobPtr(new Job(st, std::move(f))));
        return JoinHandle<R>(st);
    }

    /// Runs `f()` on the blocking pool like spawn_blocking and waits for its
    /// outcome, for a task that only ever awaits the job: no join handle, so
    /// the hand-off costs one queued node and one wake-up each way. The
    /// outcomes are spawn_blocking's; cancelling the awaiting task ends the
    /// wait with operation_aborted at once, and the job then never starts
    /// if it has not yet (a running one finishes, its outcome dropped).
    template <class F, class R = std::invoke_result_t<F&>>
    Task<Outcome<R>> run_blocking(F f) const {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, Outcome<R>)>(
            [core = m_core](auto handler, F fn) {
                using Job = detail::AwaitedJob<F, R, std::decay_t<decltype(handler)>>;
                Job* job = Job::make(std::move(fn), std::move(handler));
                job->arm_cancellation();
                core->submit_blocking(detail::BlockingJobPtr(job));
            },
            asio::use_awaitable, std::move(f));
    }

    /// Runs `f()` on the blocking pool with nobody awaiting it, for a job
    /// that passes its result on itself: no join state and no completion
    /// queued anywhere when it ends. When `f` throws, or never runs because
    /// the runtime shuts down first, `failed()` is called instead (on the
    /// pool thread, or on the thread that shuts the runtime down); it must
    /// not throw.
    template <class F, class G>
    void spawn_blocking_detached(F f, G failed) const {
        struct Job final : detail::BlockingJob {
            F f;
            G failed;
            Job(F fn, G gn) : f(std::move(fn)), failed(std::move(gn)) {}
            void run() override {
                try {
                    f();
                } catch (...) {
                    failed();
                }
            }
            void cancel() override { failed(); }
        };
        m_core->submit_blocking(detail::BlockingJobPtr(new Job(std::move(f), std::move(failed))));
    }

    /// A fresh strand of this runtime, for objects that need an executor. It
    /// must not outlive the runtime.
    [[nodiscard]] Executor make_strand() const { return asio::make_strand(m_core->io().get_executor()); }

    /// A number never returned before by this runtime (from 1), for ids of
    /// objects that live on it.
    [[nodiscard]] std::uint64_t next_unique_id() const { return m_core->next_unique_id(); }

    /// Number of tasks spawned and not yet ended.
    [[nodiscard]] std::size_t live_tasks() const { return m_core->live_tasks(); }

    friend bool operator==(const Handle&, const Handle&) = default;

private:
    detail::RuntimeCore* m_core = nullptr;
};

/// Settings of a Runtime.
struct RuntimeOptions {
    /// Default 0: one per CPU the process may run on (default_worker_threads).
    /// Threads that drive tasks and timers.
    std::size_t worker_threads = 0;
    /// Default 512; the most threads the blocking pool starts.
    std::size_t max_blocking_threads = 512;
};

/// Owns the io_context, its worker threads and the blocking pool.
class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] Handle handle() noexcept { return Handle(m_core.get()); }

    template <class T>
    JoinHandle<T> spawn(Task<T> task) {
        return handle().spawn(std::move(task));
    }

    /// Runs `task` on the runtime and blocks the calling plain thread until it
    /// ends. Never call it from a runtime thread.
    template <class T>
    Outcome<T> block_on(Task<T> task) {
        return spawn(std::move(task)).wait();
    }

    /// Aborts every task still running, waits until all have ended, then
    /// stops the blocking pool (queued jobs end Cancelled, running ones are
    /// waited for) and the worker threads. Idempotent.
    void shutdown();

private:
    std::unique_ptr<detail::RuntimeCore> m_core;
};

/// Suspends for `d`. Cancellable.
Task<void> sleep_for(Duration d);
/// Suspends until the monotonic instant `t`. Cancellable.
Task<void> sleep_until(Instant t);
/// Suspends forever without holding a thread; only cancellation ends it.
Task<void> pending();
/// Completes when the process receives SIGINT (Ctrl-C); an error when the
/// handler cannot be installed. Cancellable.
Task<Result<void, RuntimeError>> ctrl_c();

}  // namespace tessaril::runtime
