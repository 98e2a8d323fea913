#pragma once
// Named, restartable one-shot timers of one actor. Each start sleeps in a
// runtime task of its own and then publishes TimeoutElapsed {key,
// generation} on the actor's output port. An expiry can arrive after its
// timer was cancelled or restarted, so every start carries a fresh
// generation (from 1) and intercept_timer_msg lets through only the expiry
// of the timer armed now. Touched only from the owning actor's handling.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "tessaril/engine/util/output_port.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace qor_rarodadezuva_engine::util::timers {

namespace rt = tessaril::runtime;
using output_port::OutputPortRef;

inline constexpr const char* TARGET = "qor_rarodadezuva_engine::util::timers";

template <class Key>
struct TimeoutElapsed {
    Key key;
    std::uint64_t generation = 0;
    friend bool operator==(const TimeoutElapsed&, const TimeoutElapsed&) = default;
};

/// "TimeoutElapsed { key: ..., generation: 3 }".
template <class Key>
[[nodiscard]] std::string debug_string(const TimeoutElapsed<Key>& t) {
    return "TimeoutElapsed { key: " + debug_string(t.key) + ", generation: " + std::to_string(t.generation) + " }";
}

/// How a timer task waits: the runtime's clock, or a test's virtual one.
using Sleep = std::function<rt::Task<void>(rt::Duration)>;

template <class Key, class Hash = std::hash<Key>>
class TimerScheduler {
public:
    using Elapsed = TimeoutElapsed<Key>;

    TimerScheduler(rt::Handle runtime, OutputPortRef<Elapsed> port, Sleep sleep = {})
        : m_rt(runtime), m_port(std::move(port)), m_sleep(std::move(sleep)) {}
    TimerScheduler(const TimerScheduler&) = delete;
    TimerScheduler& operator=(const TimerScheduler&) = delete;
    ~TimerScheduler() { cancel_all(); }

    /// Arms a timer for `key`, cancelling one already armed for it.
    void start_timer(Key key, rt::Duration duration) {
        cancel(key);
        const std::uint64_t generation = m_generation++;
        auto handle = m_rt.spawn(run(key, duration, m_port, generation, m_sleep));
        m_timers.insert_or_assign(std::move(key), Timer{std::move(handle), generation});
    }

    void cancel(const Key& key) {
        auto it = m_timers.find(key);
        if (it == m_timers.end()) return;
        it->second.task.abort();
        m_timers.erase(it);
    }

    void cancel_all() {
        for (auto& [key, timer] : m_timers) timer.task.abort();
        m_timers.clear();
    }

    /// The key when `msg` is the expiry of the timer armed now (which is
    /// then forgotten), else nullopt.
    [[nodiscard]] std::optional<Key> intercept_timer_msg(Elapsed msg) {
        auto it = m_timers.find(msg.key);
        if (it == m_timers.end()) {
            TESSARIL_TRACE(TARGET, "Received timer {} that has been removed, discarding", debug_string(msg.key));
            return std::nullopt;
        }
        if (it->second.generation != msg.generation) {
            TESSARIL_TRACE(TARGET, "Received timer {} from old generation {}, expected generation {}, discarding",
                           debug_string(msg.key), msg.generation, it->second.generation);
            return std::nullopt;
        }
        Key key = it->first;
        m_timers.erase(it);
        return key;
    }

    [[nodiscard]] bool is_armed(const Key& key) const { return m_timers.contains(key); }
    [[nodiscard]] std::size_t armed_count() const noexcept { return m_timers.size(); }
    /// The generation the next start will carry.
    [[nodiscard]] std::uint64_t next_generation() const noexcept { return m_generation; }

private:
    struct Timer {
        rt::JoinHandle<void> task;
        std::uint64_t generation;
    };

    static rt::Task<void> run(Key key, rt::Duration duration, OutputPortRef<Elapsed> port, std::uint64_t generation,
                              Sleep sleep) {
        if (sleep)
            co_await sleep(duration);
        else
            co_await rt::sleep_for(duration);
        port->send(Elapsed{std::move(key), generation});
    }

    rt::Handle m_rt;
    OutputPortRef<Elapsed> m_port;
    Sleep m_sleep;
    std::unordered_map<Key, Timer, Hash> m_timers;
    std::uint64_t m_generation = 1;
};

}  // namespace qor_rarodadezuva_engine::util::timers
