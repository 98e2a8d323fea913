/*
 * Remembers which message ids were seen lately and keeps recent messages for gossip and for
 * answering requests. DuplicateCache pairs a lookup table with a list in insertion order, so
 * expiry looks only at the oldest end. MessageCache stores messages by id and sorts their ids into
 * windows; new ones enter the front window, and shift ages them by one step. Times passed in must
 * not run backwards.
 */
#include "tessaril/libp2p/gossipsub_cache.hpp"

#include <algorithm>

namespace tessaril::libp2p::gossipsub {

std::size_t MessageIdHash::operator()(const MessageId& id) const noexcept {
    // FNV-1a: ids are hashes or counters already, this only spreads them.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const std::uint8_t b : id) {
        h ^= b;
        h *= 0x100000001b3ULL;
    }
    return static_cast<std::size_t>(h);
}

void DuplicateCache::expire(Instant now) {
    // Stops at the first live entry. With a ttl of 60 s, an id inserted at 0 s is gone at 60 s
    // exactly.
    while (!m_order.empty() && m_order.front().first + m_ttl <= now) {
        auto it = m_seen.find(m_order.front().second);
        if (it != m_seen.end() && it->second == m_order.front().first) m_seen.erase(it);
        m_order.pop_front();
    }
}

bool DuplicateCache::insert(const MessageId& id, Instant now) {
    expire(now);
    // A repeated id keeps its first time, so repeats do not prolong its stay.
    if (!m_seen.emplace(id, now).second) return false;
    m_order.emplace_back(now, id);
    return true;
}

bool DuplicateCache::contains(const MessageId& id, Instant now) {
    expire(now);
    return m_seen.contains(id);
}

MessageCache::MessageCache(std::size_t history_length, std::size_t history_gossip)
    : m_gossip(std::min(history_gossip, std::max<std::size_t>(history_length, 1))),
      m_windows(std::max<std::size_t>(history_length, 1)) {}

bool MessageCache::put(const MessageId& id, Message message) {
    // Copied first because the message is moved into the table on the next line.
    std::string topic = message.topic;
    if (!m_messages.emplace(id, std::move(message)).second) return false;
    m_windows.front().push_back(WindowEntry{id, std::move(topic)});
    return true;
}

// Null when the id is not cached. Use the pointer before the cache is changed again.
const Message* MessageCache::get(const MessageId& id) const {
    auto it = m_messages.find(id);
    return it == m_messages.end() ? nullptr : &it->second;
}

std::vector<MessageId> MessageCache::gossip_ids(std::string_view topic) const {
    std::vector<MessageId> out;
    for (std::size_t w = 0; w < m_gossip; ++w) {
        for (const WindowEntry& e : m_windows[w]) {
            if (e.topic == topic) out.push_back(e.id);
        }
    }
    return out;
}

void MessageCache::shift() {
    // With 5 windows, a message is dropped by the fifth shift after its put.
    for (const WindowEntry& e : m_windows.back()) m_messages.erase(e.id);
    m_windows.pop_back();
    m_windows.emplace_front();
}

}  // namespace tessaril::libp2p::gossipsub
