#pragma once
// One-to-all broadcast, "/ax/broadcast/1.0.0": one frame per stream (the
// sender opens a stream, writes one frame and closes it; the receiver reads
// one frame and drops the stream).
//
//   frame  = varint(L) body            L = len(body), 1 <= L <= max size
//   body   = header topic [payload]
//   header = (len(topic) << 2) | kind  kind 0 subscribe, 1 broadcast,
//                                      2 unsubscribe, 3 invalid
//
// The topic length has six bits, so a topic holds at most 63 bytes; a
// topic is refused when it is made from a longer name, so that no frame
// this node writes can be misread.
//
// `BroadcastState` is the per-peer bookkeeping of the protocol as a pure
// state object: it is told about connections, local subscriptions and
// received frames, and answers with the frames to send and the events to
// report. It owns no streams and no clock; the swarm hosts it. Not
// thread-safe: one owner drives it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/metrics.hpp"
#include "tessaril/result.hpp"

namespace tessaril::libp2p::broadcast {

inline constexpr std::string_view PROTOCOL = "/ax/broadcast/1.0.0";
/// The bytes of a topic buffer.
inline constexpr std::size_t TOPIC_CAPACITY = 64;
/// The longest topic name the six-bit length of the header can carry.
inline constexpr std::size_t MAX_TOPIC_LENGTH = 63;

struct BroadcastError {
    enum class Kind : std::uint8_t {
        TopicTooLong,   ///< "topic name of {} bytes is longer than 63 bytes"
        FrameTooLarge,  ///< "frame of {} bytes is larger than the maximum of {} bytes"
        EmptyFrame,     ///< "empty frame"
        TopicPastEnd,   ///< "topic of {} bytes runs past the end of a {}-byte frame"
        InvalidKind,    ///< "invalid frame kind 3"
        Length,         ///< "frame length: {}" with the varint reader's text
        Truncated,      ///< "stream ended after {} of {} frame bytes"
    };
    Kind kind = Kind::EmptyFrame;
    std::uint64_t size = 0;   ///< the name, frame or topic length the text names
    std::uint64_t limit = 0;  ///< the maximum, the frame length, or the bytes read
    std::string detail;       ///< for Length

    [[nodiscard]] std::string message() const;
    friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

/// A topic: a 64-byte buffer holding the name followed by zero bytes, and
/// the name's length. Equal when both are.
class Topic {
public:
    /// The empty topic.
    Topic() = default;
    /// Refuses names longer than MAX_TOPIC_LENGTH (TopicTooLong).
    [[nodiscard]] static Result<Topic, BroadcastError> make(ByteView name);
    [[nodiscard]] static Result<Topic, BroadcastError> make(std::string_view name);

    [[nodiscard]] ByteView name() const noexcept { return ByteView(m_bytes.data(), m_length); }
    [[nodiscard]] std::size_t length() const noexcept { return m_length; }
    [[nodiscard]] const std::array<std::uint8_t, TOPIC_CAPACITY>& buffer() const noexcept { return m_bytes; }
    /// Debug form: Topic("/sync"), non-printable bytes as \xNN.
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const Topic&, const Topic&) = default;

private:
    std::array<std::uint8_t, TOPIC_CAPACITY> m_bytes{};
    std::uint8_t m_length = 0;
};

enum class FrameKind : std::uint8_t { Subscribe = 0, Broadcast = 1, Unsubscribe = 2 };

struct Frame {
    FrameKind kind = FrameKind::Subscribe;
    Topic topic;
    Bytes payload;  ///< a broadcast's bytes; empty otherwise
    friend bool operator==(const Frame&, const Frame&) = default;
};

/// The length L of a frame's body.
[[nodiscard]] std::size_t body_length(const Frame& frame) noexcept;
/// The whole frame: varint(L) and the body. A subscribe or unsubscribe
/// frame carries no payload even if `frame.payload` is set.
[[nodiscard]] Bytes encode_frame(const Frame& frame);

/// Reads the length prefix at the front of `input` and refuses a length
/// of 0 or above `max_message_size` before any body byte is read.
struct FramePrefix {
    std::size_t body_length = 0;
    std::size_t prefix_length = 0;
};
[[nodiscard]] Result<FramePrefix, BroadcastError> read_frame_prefix(ByteView input, std::size_t max_message_size);
/// Reads one body of L bytes (the whole of `body`).
[[nodiscard]] Result<Frame, BroadcastError> decode_body(ByteView body);
/// Reads the one frame at the front of everything a stream carried; bytes
/// after the frame are ignored, as the stream is dropped after one frame.
[[nodiscard]] Result<Frame, BroadcastError> decode_frame(ByteView input, std::size_t max_message_size);

/// A connection as the swarm numbers them.
using ConnectionId = std::uint64_t;

/// Open a stream on `connection` to `peer`, write `frame`, close it.
struct Send {
    PeerId peer;
    ConnectionId connection = 0;
    Bytes frame;
    friend bool operator==(const Send&, const Send&) = default;
};
struct Subscribed {
    PeerId peer;
    Topic topic;
    friend bool operator==(const Subscribed&, const Subscribed&) = default;
};
struct Unsubscribed {
    PeerId peer;
    Topic topic;
    friend bool operator==(const Unsubscribed&, const Unsubscribed&) = default;
};
struct Received {
    PeerId peer;
    Topic topic;
    Bytes message;
    friend bool operator==(const Received&, const Received&) = default;
};
using Event = std::variant<Subscribed, Unsubscribed, Received>;

struct Config {
    /// The largest body L sent or accepted. Default 4 MiB, the network's
    /// largest pub/sub message.
    std::size_t max_message_size = 4 * 1024 * 1024;
};

/// The protocol's counters, in the sub-registry "broadcast" when given a
/// registry: frames_sent, frames_received, invalid_frames (refused
/// streams), oversized_broadcasts (dropped at the sender), and the gauges
/// peers (connected) and topics (joined).
struct Metrics {
    metrics::Counter frames_sent;
    metrics::Counter frames_received;
    metrics::Counter invalid_frames;
    metrics::Counter oversized_broadcasts;
    metrics::Gauge peers;
    metrics::Gauge topics;

    void register_in(metrics::Registry& registry);
};

class BroadcastState {
public:
    explicit BroadcastState(Config config = {}) : m_config(config) {}
    /// Registers the metrics in the sub-registry "broadcast" of `registry`.
    BroadcastState(Config config, metrics::Registry& registry) : m_config(config) {
        m_metrics.register_in(registry.sub_registry_with_prefix("broadcast"));
    }

    [[nodiscard]] const Metrics& metrics() const noexcept { return m_metrics; }

    [[nodiscard]] const Config& config() const noexcept { return m_config; }

    /// A peer's first connection gets a Subscribe for every local topic.
    [[nodiscard]] std::vector<Send> on_connection_established(const PeerId& peer, ConnectionId connection);
    /// The close of a peer's last connection forgets its topics.
    void on_connection_closed(const PeerId& peer, ConnectionId connection);

    /// Joins `topic` and tells every connected peer; false (and nothing
    /// sent) when already joined.
    [[nodiscard]] bool subscribe(const Topic& topic, std::vector<Send>& out);
    /// Leaves `topic` and tells the peers on it; false when not joined.
    [[nodiscard]] bool unsubscribe(const Topic& topic, std::vector<Send>& out);
    /// One frame to one connection of each peer on `topic`; no relaying,
    /// no deduplication. A frame over the limit is dropped and logged.
    [[nodiscard]] std::vector<Send> broadcast(const Topic& topic, ByteView message);

    /// Everything one inbound stream of `peer` carried. A refusal means the
    /// stream is closed and nothing changed.
    [[nodiscard]] Result<Event, BroadcastError> on_stream(const PeerId& peer, ByteView input);

    [[nodiscard]] const std::vector<Topic>& local_topics() const noexcept { return m_local; }
    [[nodiscard]] bool is_connected(const PeerId& peer) const;
    /// The topics `peer` announced, in announcement order; empty for an
    /// unknown peer.
    [[nodiscard]] std::vector<Topic> peer_topics(const PeerId& peer) const;

private:
    struct PeerState {
        std::vector<ConnectionId> connections;  ///< oldest first
        std::vector<Topic> topics;
    };
    Config m_config;
    Metrics m_metrics;
    std::vector<Topic> m_local;
    std::unordered_map<PeerId, PeerState> m_peers;
    std::vector<PeerId> m_order;  ///< connected peers in the order of their first connection
};

}  // namespace tessaril::libp2p::broadcast
