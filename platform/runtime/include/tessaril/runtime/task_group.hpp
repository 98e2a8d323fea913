#pragma once
// A group of tasks that end together: a server's accept loop, connections
// and subscriptions, or a node's background tasks. Stopping aborts them all;
// joining waits until the last one has ended. A task removes itself when it
// ends, so the group holds only live tasks however many come and go.
//
//   runtime::TaskGroup group(rt, [](std::string_view what, std::exception_ptr e) { ... log it ... });
//   (void)group.spawn(redial(...), "bootnode re-dial");
//   ...
//   group.close_and_abort_all();
//   co_await group.join();                      // every task of the group has ended
//
// No task fails unseen: a task that ends with an exception (other than its
// own cancellation) is handed, with its name, to the group's failure handler.
//
// Thread safety: every member may be called from any thread; copies share
// the group.

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tessaril/runtime/notify.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril::runtime {

class TaskGroup {
public:
    /// Told which task failed (the name given to spawn) and how.
    using FailureHandler = std::function<void(std::string_view what, std::exception_ptr failure)>;

    /// `on_failure` must be callable from any thread; empty: failures are dropped.
    explicit TaskGroup(Handle rt, FailureHandler on_failure = {})
        : m_rt(rt), m_shared(std::make_shared<Shared>()) {
        m_shared->on_failure = std::move(on_failure);
    }

    /// Starts `task` in the group; nullopt (the task never runs) once the
    /// group is closed. `what`, a literal, names the task to the failure
    /// handler.
    std::optional<std::uint64_t> spawn(Task<void> task, std::string_view what) const {
        const std::uint64_t id = m_rt.next_unique_id();
        {
            std::lock_guard lock(m_shared->mutex);
            if (m_shared->closed) return std::nullopt;
            m_shared->tasks.emplace(id, JoinHandle<void>{});
        }
        auto handle = m_rt.spawn(guarded(m_shared, id, std::move(task), what));
        std::lock_guard lock(m_shared->mutex);
        auto it = m_shared->tasks.find(id);
        if (it != m_shared->tasks.end()) {
            // A task refused by a runtime that is shutting down never ran, so
            // it never removed itself.
            if (handle.is_finished()) m_shared->erase_locked(it);
            else it->second = std::move(handle);
        }
        return id;
    }

    /// Aborts one task if it still runs.
    void abort(std::uint64_t id) const {
        std::lock_guard lock(m_shared->mutex);
        if (auto it = m_shared->tasks.find(id); it != m_shared->tasks.end()) it->second.abort();
    }

    /// Refuses new tasks and aborts every running one. Idempotent.
    void close_and_abort_all() const {
        std::lock_guard lock(m_shared->mutex);
        m_shared->closed = true;
        for (auto& [id, h] : m_shared->tasks) h.abort();
        m_shared->changed.notify_one();
    }

    /// Completes once the group is closed and empty. Safe to cancel.
    Task<void> join() const {
        auto shared = m_shared;
        for (;;) {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->closed && shared->tasks.empty()) co_return;
            }
            co_await shared->changed.notified();
        }
    }

    /// Tasks still running.
    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->tasks.size();
    }

private:
    struct Shared {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, JoinHandle<void>> tasks;
        bool closed = false;
        Notifier changed;
        FailureHandler on_failure;

        void erase_locked(std::unordered_map<std::uint64_t, JoinHandle<void>>::iterator it) {
            tasks.erase(it);
            if (tasks.empty()) changed.notify_one();
        }
    };

    static Task<void> guarded(std::shared_ptr<Shared> shared, std::uint64_t id, Task<void> task,
                              std::string_view what) {
        struct Leave {
            std::shared_ptr<Shared> shared;
            std::uint64_t id;
            ~Leave() {
                std::lock_guard lock(shared->mutex);
                if (auto it = shared->tasks.find(id); it != shared->tasks.end()) shared->erase_locked(it);
            }
        } leave{shared, id};
        std::exception_ptr failure;
        try {
            co_await std::move(task);
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted) throw;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && shared->on_failure) shared->on_failure(what, failure);
    }

    Handle m_rt;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace tessaril::runtime
