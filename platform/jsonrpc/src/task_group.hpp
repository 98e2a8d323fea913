#pragma once
// The server's tasks: the accept loop, one per connection, one per
// subscription. Stopping aborts them all; joining waits until the last one
// has ended. A task removes itself when it ends, so the group holds only
// live tasks however many connections come and go.

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessaril/log.hpp"
#include "tessaril/runtime/notify.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril::jsonrpc::detail {

inline constexpr std::string_view LOG_TARGET = "tessaril::jsonrpc";

class TaskGroup {
public:
    explicit TaskGroup(runtime::Handle rt) : m_rt(rt), m_shared(std::make_shared<Shared>()) {}

    /// Starts `task` in the group; nullopt (the task never runs) once the
    /// group is closed. `what`, a literal, names the task in the log line of
    /// a failure.
    std::optional<std::uint64_t> spawn(runtime::Task<void> task, std::string_view what) const {
        const std::uint64_t id = m_rt.next_unique_id();
        {
            std::lock_guard lock(m_shared->mutex);
            if (m_shared->closed) return std::nullopt;
            m_shared->tasks.emplace(id, runtime::JoinHandle<void>{});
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
    runtime::Task<void> join() const {
        auto shared = m_shared;
        for (;;) {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->closed && shared->tasks.empty()) co_return;
            }
            co_await shared->changed.notified();
        }
    }

    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->tasks.size();
    }

private:
    struct Shared {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, runtime::JoinHandle<void>> tasks;
        bool closed = false;
        runtime::Notifier changed;

        void erase_locked(std::unordered_map<std::uint64_t, runtime::JoinHandle<void>>::iterator it) {
            tasks.erase(it);
            if (tasks.empty()) changed.notify_one();
        }
    };

    static runtime::Task<void> guarded(std::shared_ptr<Shared> shared, std::uint64_t id, runtime::Task<void> task,
                                       std::string_view what) {
        struct Leave {
            std::shared_ptr<Shared> shared;
            std::uint64_t id;
            ~Leave() {
                std::lock_guard lock(shared->mutex);
                if (auto it = shared->tasks.find(id); it != shared->tasks.end()) shared->erase_locked(it);
            }
        } leave{shared, id};
        try {
            co_await std::move(task);
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted) throw;
            // An I/O failure ends this connection or subscription only.
            TESSARIL_DEBUG(LOG_TARGET, "{} ended: {}", what, e.what());
        } catch (const std::exception& e) {
            TESSARIL_WARN(LOG_TARGET, "{} failed: {}", what, e.what());
        }
    }

    runtime::Handle m_rt;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace tessaril::jsonrpc::detail
