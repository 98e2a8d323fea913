/*
 * Encodes and decodes broadcast frames and keeps track of which peers are connected and which
 * topics they follow, without doing any I/O. A frame is a varint length, a header byte with the
 * topic length in its upper six bits and the kind in the lower two, the topic name and, for a
 * broadcast, the payload. The state is told of connections, local topic changes and received
 * bytes; it answers with encoded frames for its caller to send, or with an event. The peer map and
 * the ordered peer list hold the same peers and must change together, and a peer stays in them
 * only while it has a connection.
 */
#include "tessaril/libp2p/broadcast.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tessaril/log.hpp"
#include "tessaril/multiformats/varint.hpp"

namespace tessaril::libp2p::broadcast {

namespace {
constexpr std::string_view LOG_TARGET = "tessaril::libp2p::broadcast";
// The kind takes two bits of the header, which can hold 0 to 3; 3 is the value that names no frame
// kind.
constexpr std::uint8_t KIND_INVALID = 3;
}  // namespace

// The meaning of `size` and `limit` depends on the kind. For Truncated, `size` is the body length
// announced and `limit` the bytes that arrived, so 10 and 4 read as "after 4 of 10"; for
// TopicPastEnd, `limit` is the length of the body.
std::string BroadcastError::message() const {
    switch (kind) {
        case Kind::TopicTooLong: return fmt::format("topic name of {} bytes is longer than 63 bytes", size);
        case Kind::FrameTooLarge:
            return fmt::format("frame of {} bytes is larger than the maximum of {} bytes", size, limit);
        case Kind::EmptyFrame: return "empty frame";
        case Kind::TopicPastEnd:
            return fmt::format("topic of {} bytes runs past the end of a {}-byte frame", size, limit);
        case Kind::InvalidKind: return "invalid frame kind 3";
        case Kind::Length: return fmt::format("frame length: {}", detail);
        case Kind::Truncated: return fmt::format("stream ended after {} of {} frame bytes", limit, size);
    }
    return "unknown broadcast error";
}

Result<Topic, BroadcastError> Topic::make(ByteView name) {
    // The length must fit the six bits the frame header has for it, hence at most 63 bytes. The
    // name may hold any byte values and may be empty.
    if (name.size() > MAX_TOPIC_LENGTH) {
        return BroadcastError{BroadcastError::Kind::TopicTooLong, name.size(), MAX_TOPIC_LENGTH, {}};
    }
    Topic t;
    // An empty view may have a null data pointer, which memcpy does not accept even for zero
    // bytes.
    if (!name.empty()) std::memcpy(t.m_bytes.data(), name.data(), name.size());
    t.m_length = static_cast<std::uint8_t>(name.size());
    return t;
}

Result<Topic, BroadcastError> Topic::make(std::string_view name) {
    return make(ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

// Renders a name of arbitrary bytes as printable ASCII for the log: the bytes 61 22 0a come out as
// Topic("a\"\x0a").
std::string Topic::debug() const {
    std::string out = "Topic(\"";
    for (std::size_t i = 0; i < m_length; ++i) {
        const std::uint8_t b = m_bytes[i];
        if (b == '"' || b == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
        } else if (b >= 0x20 && b < 0x7f) {
            out.push_back(static_cast<char>(b));
        } else {
            out += fmt::format("\\x{:02x}", b);
        }
    }
    out += "\")";
    return out;
}

// The value the length prefix carries: the header byte, the topic and, for a broadcast only, the
// payload. It must count just what encode_frame appends after the prefix, or the receiver would
// cut the frame in the wrong place.
std::size_t body_length(const Frame& frame) noexcept {
    return 1 + frame.topic.length() + (frame.kind == FrameKind::Broadcast ? frame.payload.size() : 0);
}

Bytes encode_frame(const Frame& frame) {
    const std::size_t len = body_length(frame);
    Bytes out;
    out.reserve(multiformats::varint_len(len) + len);
    multiformats::append_varint(out, len);
    // A topic of 5 bytes with kind value 1 gives 5 << 2 | 1 = 21. The longest topic, 63 bytes,
    // gives at most 255, so the header stays within one byte.
    out.push_back(static_cast<std::uint8_t>(frame.topic.length() << 2 | static_cast<std::uint8_t>(frame.kind)));
    const ByteView name = frame.topic.name();
    out.insert(out.end(), name.begin(), name.end());
    if (frame.kind == FrameKind::Broadcast) out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    return out;
}

// Judges the length before the body is needed, so a reader can refuse a frame from its prefix
// alone. The limit applies to the body and does not count the prefix's own bytes.
Result<FramePrefix, BroadcastError> read_frame_prefix(ByteView input, std::size_t max_message_size) {
    auto v = multiformats::read_varint(input);
    if (!v) return BroadcastError{BroadcastError::Kind::Length, 0, 0, std::string(multiformats::message(v.error()))};
    if (v->value == 0) return BroadcastError{BroadcastError::Kind::EmptyFrame, 0, 0, {}};
    if (v->value > max_message_size) {
        return BroadcastError{BroadcastError::Kind::FrameTooLarge, v->value, max_message_size, {}};
    }
    // The narrowing cast comes after the comparison with the limit, itself a size_t, so it cannot
    // cut the value.
    return FramePrefix{static_cast<std::size_t>(v->value), v->length};
}

Result<Frame, BroadcastError> decode_body(ByteView body) {
    if (body.empty()) return BroadcastError{BroadcastError::Kind::EmptyFrame, 0, 0, {}};
    const std::uint8_t header = body[0];
    const std::uint8_t kind = header & 0x03;
    const std::size_t topic_length = header >> 2;
    if (kind == KIND_INVALID) return BroadcastError{BroadcastError::Kind::InvalidKind, 0, 0, {}};
    // The 1 is the header byte: a body of 4 bytes has room for a topic of at most 3.
    if (1 + topic_length > body.size()) {
        return BroadcastError{BroadcastError::Kind::TopicPastEnd, topic_length, body.size(), {}};
    }
    // Six bits cannot exceed 63, so Topic::make cannot fail here and its result is used unchecked.
    // The kind cast relies on value 3 having been refused above.
    Frame frame{static_cast<FrameKind>(kind), *Topic::make(body.subspan(1, topic_length)), {}};
    // Subscribe and Unsubscribe carry no payload; bytes after their topic are ignored and do not
    // make the frame fail.
    if (frame.kind == FrameKind::Broadcast) {
        const ByteView payload = body.subspan(1 + topic_length);
        frame.payload.assign(payload.begin(), payload.end());
    }
    return frame;
}

// Decodes the one frame at the start of `input`. Bytes past the announced length are ignored,
// while a shorter body fails as Truncated before decode_body sees it.
Result<Frame, BroadcastError> decode_frame(ByteView input, std::size_t max_message_size) {
    const FramePrefix prefix = TESSARIL_TRY(read_frame_prefix(input, max_message_size));
    const ByteView rest = input.subspan(prefix.prefix_length);
    if (rest.size() < prefix.body_length) {
        return BroadcastError{BroadcastError::Kind::Truncated, prefix.body_length, rest.size(), {}};
    }
    return decode_body(rest.first(prefix.body_length));
}

namespace {

// `from` is the size of `out` before the caller added to it, so sends that were already in the
// list are not counted again.
void count_sent(Metrics& m, const std::vector<Send>& out, std::size_t from) {
    m.frames_sent.inc_by(out.size() - from);
}

Send make_send(const PeerId& peer, ConnectionId connection, FrameKind kind, const Topic& topic) {
    return Send{peer, connection, encode_frame(Frame{kind, topic, {}})};
}

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

void Metrics::register_in(metrics::Registry& registry) {
    registry.register_metric("frames_sent", "Broadcast frames handed out for sending", frames_sent);
    registry.register_metric("frames_received", "Broadcast frames received and read", frames_received);
    registry.register_metric("invalid_frames", "Inbound broadcast streams refused for a malformed frame",
                             invalid_frames);
    registry.register_metric("oversized_broadcasts", "Broadcasts dropped for exceeding the maximum message size",
                             oversized_broadcasts);
    registry.register_metric("peers", "Connected peers", peers);
    registry.register_metric("topics", "Topics joined", topics);
}

// Only a peer's first connection announces our topics, since subscriptions are kept per peer and
// not per connection. Further connections are recorded, a repeated id once, and yield no sends.
std::vector<Send> BroadcastState::on_connection_established(const PeerId& peer, ConnectionId connection) {
    std::vector<Send> out;
    PeerState& state = m_peers[peer];
    const bool first = state.connections.empty();
    if (!contains(state.connections, connection)) state.connections.push_back(connection);
    if (!first) return out;
    m_order.push_back(peer);
    m_metrics.peers.set(static_cast<std::int64_t>(m_order.size()));
    for (const Topic& t : m_local) out.push_back(make_send(peer, connection, FrameKind::Subscribe, t));
    count_sent(m_metrics, out, 0);
    return out;
}

// Closing one of several connections keeps the peer and its topics. With the last one everything
// about the peer is forgotten, so a later connection counts as its first again and gets our topics
// anew. An unknown peer is ignored.
void BroadcastState::on_connection_closed(const PeerId& peer, ConnectionId connection) {
    auto it = m_peers.find(peer);
    if (it == m_peers.end()) return;
    auto& conns = it->second.connections;
    conns.erase(std::remove(conns.begin(), conns.end(), connection), conns.end());
    if (!conns.empty()) return;
    m_peers.erase(it);
    m_order.erase(std::remove(m_order.begin(), m_order.end(), peer), m_order.end());
    m_metrics.peers.set(static_cast<std::int64_t>(m_order.size()));
}

// Returns false and sends nothing if the topic is already joined. New sends are appended to `out`,
// one for each connected peer.
bool BroadcastState::subscribe(const Topic& topic, std::vector<Send>& out) {
    if (contains(m_local, topic)) return false;
    m_local.push_back(topic);
    m_metrics.topics.set(static_cast<std::int64_t>(m_local.size()));
    const std::size_t from = out.size();
    for (const PeerId& peer : m_order) {
        // A peer in m_order has at least one connection, because on_connection_closed removes it
        // with its last; front() relies on that.
        out.push_back(make_send(peer, m_peers.at(peer).connections.front(), FrameKind::Subscribe, topic));
    }
    count_sent(m_metrics, out, from);
    return true;
}

// Returns false if the topic was not joined. Only peers that have themselves subscribed to the
// topic are sent the Unsubscribe.
bool BroadcastState::unsubscribe(const Topic& topic, std::vector<Send>& out) {
    auto it = std::find(m_local.begin(), m_local.end(), topic);
    if (it == m_local.end()) return false;
    m_local.erase(it);
    m_metrics.topics.set(static_cast<std::int64_t>(m_local.size()));
    const std::size_t from = out.size();
    for (const PeerId& peer : m_order) {
        const PeerState& state = m_peers.at(peer);
        if (contains(state.topics, topic)) {
            out.push_back(make_send(peer, state.connections.front(), FrameKind::Unsubscribe, topic));
        }
    }
    count_sent(m_metrics, out, from);
    return true;
}

std::vector<Send> BroadcastState::broadcast(const Topic& topic, ByteView message) {
    std::vector<Send> out;
    // The same sum as body_length gives for this broadcast, worked out before the message is
    // copied. A receiver with an equal limit therefore accepts whatever passes this check.
    const std::size_t len = 1 + topic.length() + message.size();
    if (len > m_config.max_message_size) {
        TESSARIL_WARN(LOG_TARGET, "Dropping a broadcast frame of {} bytes larger than the maximum of {} bytes", len,
                      m_config.max_message_size, log::kv("topic", topic.debug()));
        // The caller gets the same empty list as when no peer follows the topic; this counter and
        // the warning tell the two apart.
        m_metrics.oversized_broadcasts.inc();
        return out;
    }
    Bytes frame;
    for (const PeerId& peer : m_order) {
        const PeerState& state = m_peers.at(peer);
        if (!contains(state.topics, topic)) continue;
        // The frame is encoded at the first interested peer and copied for the rest, so without
        // subscribers the message is not copied at all. An encoded frame has at least a prefix and
        // a header, so empty means not yet encoded.
        if (frame.empty()) frame = encode_frame(Frame{FrameKind::Broadcast, topic, Bytes(message.begin(), message.end())});
        out.push_back(Send{peer, state.connections.front(), frame});
    }
    count_sent(m_metrics, out, 0);
    return out;
}

// Judges the bytes of one inbound stream. A malformed frame is counted and returned as an error,
// and leaves the peer's topics as they were.
Result<Event, BroadcastError> BroadcastState::on_stream(const PeerId& peer, ByteView input) {
    auto decoded = decode_frame(input, m_config.max_message_size);
    if (!decoded) {
        m_metrics.invalid_frames.inc();
        return decoded.error();
    }
    m_metrics.frames_received.inc();
    Frame frame = std::move(*decoded);
    auto it = m_peers.find(peer);
    // A stream only arrives over an open connection; a peer the state does
    // not know of (its close raced the stream) still has its frame reported
    // but keeps no set that no close would forget.
    PeerState* state = it == m_peers.end() ? nullptr : &it->second;
    switch (frame.kind) {
        case FrameKind::Subscribe:
            // A repeated Subscribe leaves the topic list without duplicates but still yields an
            // event.
            if (state && !contains(state->topics, frame.topic)) state->topics.push_back(frame.topic);
            return Event{Subscribed{peer, frame.topic}};
        case FrameKind::Unsubscribe:
            if (state) {
                auto& ts = state->topics;
                ts.erase(std::remove(ts.begin(), ts.end(), frame.topic), ts.end());
            }
            return Event{Unsubscribed{peer, frame.topic}};
        case FrameKind::Broadcast: return Event{Received{peer, frame.topic, std::move(frame.payload)}};
    }
    // Reached by no decoded frame, as decode_body refuses kind 3 and the switch returns for the
    // other three; it gives the function a result on every path.
    return BroadcastError{BroadcastError::Kind::InvalidKind, 0, 0, {}};
}

bool BroadcastState::is_connected(const PeerId& peer) const { return m_peers.contains(peer); }

std::vector<Topic> BroadcastState::peer_topics(const PeerId& peer) const {
    auto it = m_peers.find(peer);
    return it == m_peers.end() ? std::vector<Topic>{} : it->second.topics;
}

}  // namespace tessaril::libp2p::broadcast
