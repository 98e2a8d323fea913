#pragma once
// The consensus actor's holding pen: messages that arrive before the actor
// runs normally wait here, oldest first, and are released in arrival order.
// Bounded so that a node stuck before its first height cannot grow without
// limit; when full, the newest message is the one lost, so what is held
// stays a prefix of what arrived.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "tessaril/log.hpp"

namespace qor_rarodadezuva_engine::util::msg_buffer {

inline constexpr const char* TARGET = "qor_rarodadezuva_engine::util::msg_buffer";
inline constexpr std::size_t MAX_SIZE = 1024;

/// M has a `debug_string(const M&)` found by argument-dependent lookup.
template <class M>
class MessageBuffer {
public:
    explicit MessageBuffer(std::size_t max_size = MAX_SIZE) : m_max_size(max_size) {}

    /// Holds `msg` at the back; a full buffer drops it instead. True when held.
    bool buffer(M msg) {
        if (m_messages.size() < m_max_size) {
            TESSARIL_INFO(TARGET, "Buffering message: {}", debug_string(msg));
            m_messages.push_back(std::move(msg));
            return true;
        }
        TESSARIL_WARN(TARGET, "Buffer is full, dropping message: {}", debug_string(msg));
        return false;
    }

    /// The oldest message held, removed; nullopt when empty.
    [[nodiscard]] std::optional<M> pop() {
        if (m_messages.empty()) return std::nullopt;
        M m = std::move(m_messages.front());
        m_messages.pop_front();
        return m;
    }

    /// Drops everything held.
    void clear() { m_messages.clear(); }

    [[nodiscard]] bool empty() const noexcept { return m_messages.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return m_messages.size(); }
    [[nodiscard]] std::size_t max_size() const noexcept { return m_max_size; }

private:
    std::deque<M> m_messages;
    std::size_t m_max_size;
};

}  // namespace qor_rarodadezuva_engine::util::msg_buffer
