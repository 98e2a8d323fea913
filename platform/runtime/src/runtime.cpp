#include "tessaril/runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "tessaril/runtime/cpus.hpp"

namespace tessaril::runtime {

namespace detail {

std::string panic_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

bool is_operation_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
        return ex.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

namespace {

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    // Returns at once if the word no longer holds `expected`; a spurious
    // return is fine, the caller looks again.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_one(std::atomic<std::uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

struct RuntimeCore::PoolThread {
    // An idle thread waits on its own word, not on the pool's mutex: woken, it
    // takes its job from `job` without touching the lock that every submitter
    // and every thread ending a job contends for.
    static constexpr std::uint32_t IDLE = 0;      // parked, or about to park
    static constexpr std::uint32_t SLEEPING = 1;  // in the futex wait: a wake needs a syscall
    static constexpr std::uint32_t WOKEN = 2;
    std::atomic<std::uint32_t> state{IDLE};
    BlockingJob* job = nullptr;  // handed over while idle; none when stopping
    std::atomic<BlockingJob*> handed{nullptr};  // handed over while watching

    /// Called by the one who took this thread off the idle list, after `job`
    /// is set.
    void wake() noexcept {
        if (state.exchange(WOKEN, std::memory_order_release) == SLEEPING) futex_wake_one(state);
    }

    /// Parks until `wake`, and returns the job handed over.
    BlockingJob* park() noexcept {
        // Acquire on both paths: `wake` stores WOKEN with release after `job`.
        std::uint32_t s = IDLE;
        if (state.compare_exchange_strong(s, SLEEPING, std::memory_order_acquire)) {
            while (state.load(std::memory_order_acquire) == SLEEPING) futex_wait(state, SLEEPING);
        }
        return std::exchange(job, nullptr);
    }
};

RuntimeCore::RuntimeCore(std::size_t worker_threads, std::size_t max_blocking_threads)
    : m_io(static_cast<int>(worker_threads)), m_max_blocking(max_blocking_threads == 0 ? 1 : max_blocking_threads) {
    m_work.emplace(m_io.get_executor());
    m_workers.reserve(worker_threads);
    for (std::size_t i = 0; i < worker_threads; ++i) m_workers.emplace_back([this] { m_io.run(); });
}

RuntimeCore::~RuntimeCore() { shutdown(); }

bool RuntimeCore::register_task(const std::shared_ptr<TaskControl>& task) {
    std::lock_guard lock(m_mutex);
    if (m_shutting_down) return false;
    task->m_id = m_next_id++;
    m_live.emplace(task->m_id, task);
    return true;
}

void RuntimeCore::task_ended(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    m_live.erase(id);
    if (m_live.empty()) m_all_ended.notify_all();
}

std::size_t RuntimeCore::live_tasks() const {
    std::lock_guard lock(m_mutex);
    return m_live.size();
}

void RuntimeCore::submit_blocking(BlockingJobPtr job) {
    m_submitted.fetch_add(1, std::memory_order_relaxed);
    // A thread that watches for work takes the job with no futex wake: on a
    // virtual machine, waking a thread whose CPU sleeps costs more than most
    // jobs. The watcher runs the job even when shutdown has just begun, as it
    // would a job taken from the queue a moment earlier.
    if (m_watcher.load(std::memory_order_relaxed) != nullptr) {
        if (PoolThread* w = m_watcher.exchange(nullptr, std::memory_order_acq_rel)) {
            w->handed.store(job.release(), std::memory_order_release);
            return;
        }
    }
    std::unique_lock lock(m_pool_mutex);
    if (m_pool_stopping) {
        lock.unlock();
        job->cancel();
        return;
    }
    if (!m_pool_idle.empty()) {
        // The thread idle the shortest time has the warmest stack and caches;
        // it takes the job from its own slot, without a second look at the
        // queue. Woken after the unlock (its slot lives as long as the core):
        // a thread woken while the lock is still held would only go back to
        // sleep on the mutex, one more futex round trip per job under load.
        PoolThread* t = m_pool_idle.back();
        m_pool_idle.pop_back();
        t->job = job.release();
        lock.unlock();
        t->wake();
        return;
    }
    BlockingJob* queued = job.release();
    queued->m_next = nullptr;
    if (m_jobs_tail) m_jobs_tail->m_next = queued;
    else m_jobs_head = queued;
    m_jobs_tail = queued;
    if (m_pool_threads.size() < m_max_blocking) {
        auto slot = std::make_unique<PoolThread>();
        PoolThread* self = slot.get();
        m_pool_slots.push_back(std::move(slot));
        m_pool_threads.emplace_back([this, self] { blocking_worker(*self); });
    }
}

std::size_t RuntimeCore::blocking_threads() const {
    std::lock_guard lock(m_pool_mutex);
    return m_pool_threads.size();
}

void RuntimeCore::blocking_worker(PoolThread& self) {
    for (;;) {
        BlockingJobPtr job;
        {
            std::lock_guard lock(m_pool_mutex);
            if (m_jobs_head) {
                job.reset(m_jobs_head);
                m_jobs_head = m_jobs_head->m_next;
                if (!m_jobs_head) m_jobs_tail = nullptr;
            } else if (m_pool_stopping) {
                return;
            } else {
                self.state.store(PoolThread::IDLE, std::memory_order_relaxed);
                m_pool_idle.push_back(&self);
            }
        }
        if (!job) {
            BlockingJob* handed = self.park();
            if (!handed) return;  // stopping
            job.reset(handed);
        }
        for (;;) {
            const std::uint64_t submitted = m_submitted.load(std::memory_order_relaxed);
            job->run();
            job.reset();
            // Watch for the next job only when others came in while this one
            // ran. A lone caller's next job comes only after its task has been
            // woken with this answer; here a spinning CPU made that wake some
            // three times slower, and the watch seldom saw the job.
            if (m_submitted.load(std::memory_order_relaxed) == submitted) break;
            BlockingJob* next = watch_for_job(self);
            if (!next) break;
            job.reset(next);
        }
    }
}

BlockingJob* RuntimeCore::watch_for_job(PoolThread& self) {
    PoolThread* none = nullptr;
    if (!m_watcher.compare_exchange_strong(none, &self, std::memory_order_acq_rel)) return nullptr;
    // Plain loads, no pause instruction: a virtual CPU that pauses in a loop
    // is taken off its core by the hypervisor, and a job handed to it then
    // waits far longer than a futex wake would take.
    const auto until = std::chrono::steady_clock::now() + WATCH_FOR;
    for (unsigned i = 1;; ++i) {
        if (self.handed.load(std::memory_order_relaxed) != nullptr)
            return self.handed.exchange(nullptr, std::memory_order_acquire);
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    PoolThread* me = &self;
    if (m_watcher.compare_exchange_strong(me, nullptr, std::memory_order_acq_rel)) return nullptr;
    // A submitter took this thread between the last look and the withdrawal:
    // its job is on the way, and only this thread will run it.
    for (;;) {
        if (BlockingJob* j = self.handed.exchange(nullptr, std::memory_order_acquire)) return j;
        std::this_thread::yield();
    }
}

void RuntimeCore::shutdown() {
    std::vector<std::shared_ptr<TaskControl>> live;
    {
        std::lock_guard lock(m_mutex);
        if (m_shutting_down && m_workers.empty()) return;
        m_shutting_down = true;
        for (auto& [id, t] : m_live) live.push_back(t);
    }
    for (auto& t : live) t->abort();
    live.clear();
    {
        std::unique_lock lock(m_mutex);
        m_all_ended.wait(lock, [&] { return m_live.empty(); });
    }
    BlockingJob* queued = nullptr;
    std::vector<std::thread> pool;
    {
        std::lock_guard lock(m_pool_mutex);
        m_pool_stopping = true;
        queued = std::exchange(m_jobs_head, nullptr);
        m_jobs_tail = nullptr;
        pool.swap(m_pool_threads);
        for (PoolThread* t : m_pool_idle) {
            t->job = nullptr;
            t->wake();
        }
        m_pool_idle.clear();
    }
    while (queued) {
        BlockingJobPtr job(queued);
        queued = queued->m_next;
        job->cancel();
    }
    for (auto& t : pool) t.join();
    m_work.reset();
    m_io.stop();
    for (auto& t : m_workers) t.join();
    m_workers.clear();
}

}  // namespace detail

std::size_t default_worker_threads() {
    // More workers than CPUs to run them only add wake-ups and switches: a
    // node pinned to 6 of 15 CPUs ran 15 workers on those 6.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(RuntimeOptions options) {
    std::size_t threads = options.worker_threads;
    if (threads == 0) threads = default_worker_threads();
    m_core = std::make_unique<detail::RuntimeCore>(threads, options.max_blocking_threads);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() { m_core->shutdown(); }

// Not a coroutine of its own: the deadline is taken now, and the wait is
// sleep_until's.
Task<void> sleep_for(Duration d) { return sleep_until(Clock::now() + d); }

Task<void> sleep_until(Instant t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
    // A timer that fired just after its task was aborted has its completion
    // queued behind the cancellation, which then finds no wait left to end;
    // the cancellation is still on record, and wins.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

Task<void> pending() {
    auto never = std::make_shared<detail::Waker>();
    co_await never->async_wait(asio::use_awaitable);
}

Task<Result<void, RuntimeError>> ctrl_c() {
    boost::system::error_code ec;
    asio::signal_set signals(co_await asio::this_coro::executor);
    signals.add(SIGINT, ec);
    if (ec) co_return RuntimeError{RuntimeError::Kind::Signal, ec.message()};
    auto [wait_ec, signo] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signo;
    if (wait_ec == asio::error::operation_aborted) {
        // Cancelled: unwind like any other wait.
        throw boost::system::system_error(wait_ec);
    }
    if (wait_ec) co_return RuntimeError{RuntimeError::Kind::Signal, wait_ec.message()};
    co_return Result<void, RuntimeError>{};
}

}  // namespace tessaril::runtime
