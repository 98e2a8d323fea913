#pragma once
// The two caches of gossipsub, as pure state with time passed in:
//
// DuplicateCache: the ids of messages seen in the last `ttl` (60 s by
// default). An id enters it only once its message passed the checks, so a
// forged copy cannot suppress the real one.
//
// MessageCache: the messages of the last `history_length` heartbeats (5),
// one window per heartbeat; the ids of the last `history_gossip` windows (3)
// are advertised in IHAVE, and any cached message is served on IWANT.
//
// Not thread-safe: one owner drives both.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/libp2p/gossipsub_proto.hpp"

namespace tessaril::libp2p::gossipsub {

using Instant = std::chrono::steady_clock::time_point;
using MessageId = Bytes;

struct MessageIdHash {
    std::size_t operator()(const MessageId& id) const noexcept;
};

class DuplicateCache {
public:
    explicit DuplicateCache(std::chrono::milliseconds ttl = std::chrono::seconds(60)) : m_ttl(ttl) {}

    /// Records `id` as seen at `now`; false when it was already seen
    /// within the ttl (its time is not renewed).
    bool insert(const MessageId& id, Instant now);
    [[nodiscard]] bool contains(const MessageId& id, Instant now);
    [[nodiscard]] std::size_t size() const noexcept { return m_seen.size(); }

private:
    void expire(Instant now);

    std::chrono::milliseconds m_ttl;
    std::unordered_map<MessageId, Instant, MessageIdHash> m_seen;
    std::deque<std::pair<Instant, MessageId>> m_order;  ///< oldest first
};

class MessageCache {
public:
    /// history_gossip is at most history_length (validate() checks the
    /// settings that give them).
    MessageCache(std::size_t history_length = 5, std::size_t history_gossip = 3);

    /// Caches `message` under `id` in the current window; false (nothing
    /// changed) when the id is cached already.
    bool put(const MessageId& id, Message message);
    [[nodiscard]] const Message* get(const MessageId& id) const;
    /// The ids of `topic` in the gossip windows, newest window first.
    [[nodiscard]] std::vector<MessageId> gossip_ids(std::string_view topic) const;
    /// The heartbeat: a new window opens and the oldest is forgotten.
    void shift();
    [[nodiscard]] std::size_t size() const noexcept { return m_messages.size(); }

private:
    struct WindowEntry {
        MessageId id;
        std::string topic;
    };
    std::size_t m_gossip;
    std::deque<std::vector<WindowEntry>> m_windows;  ///< newest first, history_length of them
    std::unordered_map<MessageId, Message, MessageIdHash> m_messages;
};

}  // namespace tessaril::libp2p::gossipsub
