/*
 * Connects the broadcast state to the swarm, with one handler for each connection and one stream
 * for each frame. Outgoing frames wait in the behaviour's queue, go to the handler of the chosen
 * connection, and are written by a task once the stream they asked for is open. Incoming streams
 * are read by tasks that post raw bytes to the handler's mailbox; the handler passes them to the
 * behaviour, where the state decodes them and an event is queued. The handler's counters follow
 * frames through these steps, so each must be lowered exactly once for every time it is raised.
 */
#include "tessaril/libp2p/broadcast_behaviour.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <deque>

#include "tessaril/libp2p/yamux.hpp"
#include "tessaril/log.hpp"
#include "tessaril/multiformats/varint.hpp"

namespace tessaril::libp2p::broadcast {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view LOG_TARGET = "tessaril::libp2p::broadcast";

/// What an inbound stream carried: the prefix and as much of the body as
/// it delivered (no body byte when the prefix is refused).
struct Inbound {
    Bytes bytes;
};

/// Reads the length prefix byte by byte, so nothing past it is taken
/// before the length is judged, then the body.
runtime::Task<Bytes> read_frame(Stream& s, std::size_t max_message_size) {
    Bytes out;
    for (std::size_t i = 0; i < multiformats::MAX_VARINT_LEN; ++i) {
        std::uint8_t b = 0;
        auto r = co_await s.read_some({&b, 1});
        // An error and the end of the stream are treated alike: what has arrived is returned, and
        // decoding it later decides whether it is a frame.
        if (!r || *r == 0) co_return out;
        out.push_back(b);
        if ((b & 0x80) == 0) break;
    }
    auto prefix = read_frame_prefix(out, max_message_size);
    if (!prefix) co_return out;
    // The buffer grows only after the prefix has passed the limit, so its size is bounded by
    // max_message_size plus the prefix.
    out.resize(prefix->prefix_length + prefix->body_length);
    std::size_t have = prefix->prefix_length;
    while (have < out.size()) {
        auto r = co_await s.read_some(std::span<std::uint8_t>(out.data() + have, out.size() - have));
        if (!r || *r == 0) break;
        have += *r;
    }
    // Cuts off the zero bytes that were not filled, so a body that ends early is reported as
    // Truncated and not decoded with padding.
    out.resize(have);
    co_return out;
}

runtime::Task<void> receive(std::shared_ptr<Mailbox<Inbound>> box, std::unique_ptr<Stream> s,
                            std::size_t max_message_size, runtime::Duration timeout) {
    auto r = co_await (read_frame(*s, max_message_size) || runtime::sleep_for(timeout));
    // Index 0 means the frame was read before the timer ran out. After a timeout the partial bytes
    // are lost and the empty result fails to decode, which resets the stream below.
    Bytes bytes = r.index() == 0 ? std::move(std::get<0>(r)) : Bytes{};
    // One frame per stream: whatever follows is not read. A refused frame
    // closes the stream by resetting it; the state judges the bytes.
    auto decoded = decode_frame(bytes, max_message_size);
    if (!decoded) s->reset();
    // Pushed even after a timeout or a refusal: the handler lowers m_reading once for each item,
    // and without one the stream would keep its place under the limit and hold the connection
    // open.
    box->push(Inbound{std::move(bytes)});
}

// Delivers one frame on its own stream; the timeout covers the write, the close and the wait for
// the receiver together. The lambda refers to `s` and `frame` in this coroutine, which stays alive
// while it is awaited.
runtime::Task<void> send(std::unique_ptr<Stream> s, Bytes frame, runtime::Duration timeout) {
    auto job = [&]() -> runtime::Task<bool> {
        if (auto w = co_await s->write(frame); !w) co_return false;
        if (auto c = co_await s->close_write(); !c) co_return false;
        // Wait for the receiver to drop its side, so the frame is not cut
        // off by our drop.
        std::array<std::uint8_t, 64> sink{};
        for (;;) {
            auto r = co_await s->read_some(sink);
            // The frame is already written and our side closed, so an error here also counts as
            // the receiver having let go.
            if (!r || *r == 0) co_return true;
        }
    };
    auto r = co_await (job() || runtime::sleep_for(timeout));
    // The timer's index is tested first, because std::get<0> throws when the variant holds the
    // timer's result.
    if (r.index() == 1 || !std::get<0>(r)) {
        TESSARIL_DEBUG(LOG_TARGET, "Broadcast frame not delivered", log::kv("bytes", frame.size()));
        s->reset();
    }
}

class Handler final : public ConnectionHandler {
public:
    Handler(BehaviourConfig config) : m_config(config) {}
    // The handler owns its read and send tasks, so those still running are aborted when it goes.
    ~Handler() override {
        for (auto& t : m_tasks) t.abort();
    }

    [[nodiscard]] std::vector<std::string> inbound_protocols() const override { return {std::string(PROTOCOL)}; }
    void on_inbound_stream(NegotiatedStream s) override {
        // m_reading covers a stream from here until poll takes its result from the mailbox, so a
        // finished read still counts towards the limit until then.
        if (m_reading >= m_config.max_inbound_streams) return s.stream->reset();
        ++m_reading;
        m_inbound.push_back(std::move(s.stream));
    }
    void on_outbound_stream(NegotiatedStream s, std::any info) override {
        // Each request that poll makes ends here or in on_outbound_failure, and both lower
        // m_opening.
        --m_opening;
        // The frame travelled with the stream request as its info and comes back here, so it needs
        // no table of pending frames.
        m_outbound.emplace_back(std::move(s.stream), std::any_cast<Bytes>(std::move(info)));
    }
    void on_outbound_failure(TransportError e, std::any) override {
        --m_opening;
        TESSARIL_DEBUG(LOG_TARGET, "Broadcast stream not opened", log::kv("error", e.message()));
    }
    void on_behaviour_event(std::any notice) override {
        if (auto* f = std::any_cast<Bytes>(&notice)) m_to_open.push_back(std::move(*f));
    }
    // True while a frame is at any step: being read, waiting for a stream, opened but not yet
    // handed to a task, or in a running task. Leaving a step out could let the connection close
    // under a frame.
    [[nodiscard]] bool keep_alive() const override {
        if (m_reading > 0 || m_opening > 0 || !m_to_open.empty() || !m_outbound.empty()) return true;
        for (const auto& t : m_tasks)
            if (!t.is_finished()) return true;
        return false;
    }
    // Streams that arrived since the last call are first given to tasks, as the runtime is reached
    // through the context. Then at most one action is returned, with received frames going before
    // new stream requests.
    std::optional<HandlerAction> poll(PollContext& cx) override {
        auto rt = cx.runtime();
        for (auto& s : m_inbound)
            m_tasks.push_back(rt.spawn(receive(m_box, std::move(s), m_config.max_message_size, m_config.stream_timeout)));
        m_inbound.clear();
        for (auto& [s, frame] : m_outbound) m_tasks.push_back(rt.spawn(send(std::move(s), std::move(frame), m_config.stream_timeout)));
        m_outbound.clear();
        std::erase_if(m_tasks, [](const auto& t) { return t.is_finished(); });
        if (auto in = m_box->pop(cx)) {
            --m_reading;
            return HandlerAction(std::any(std::move(in->bytes)));
        }
        if (!m_to_open.empty()) {
            Bytes frame = std::move(m_to_open.front());
            m_to_open.pop_front();
            ++m_opening;
            return HandlerAction(OutboundStreamRequest{{std::string(PROTOCOL)}, std::move(frame)});
        }
        return std::nullopt;
    }

private:
    BehaviourConfig m_config;
    // Shared with the receive tasks, so the mailbox exists for as long as one of them may push to
    // it.
    std::shared_ptr<Mailbox<Inbound>> m_box = std::make_shared<Mailbox<Inbound>>();
    std::size_t m_reading = 0;
    std::size_t m_opening = 0;
    std::vector<std::unique_ptr<Stream>> m_inbound;
    std::vector<std::pair<std::unique_ptr<Stream>, Bytes>> m_outbound;
    std::deque<Bytes> m_to_open;
    std::vector<runtime::JoinHandle<void>> m_tasks;
};

}  // namespace

namespace detail {

struct Shared {
    Shared(BehaviourConfig c, BroadcastState s) : config(c), state(std::move(s)) {}
    BehaviourConfig config;
    BroadcastState state;
    std::deque<ToSwarm<Event>> out;

    // Turns the state's sends into swarm actions, in order. Each names one connection, so only
    // that connection's handler gets the frame.
    void send(std::vector<Send> sends) {
        for (auto& s : sends)
            out.push_back(NotifyHandler{std::move(s.peer), libp2p::ConnectionId{s.connection}, std::move(s.frame)});
    }
};

}  // namespace detail

Behaviour::Behaviour(BehaviourConfig config)
    : m(std::make_unique<detail::Shared>(config, BroadcastState(Config{config.max_message_size}))) {}
Behaviour::Behaviour(BehaviourConfig config, metrics::Registry& registry)
    : m(std::make_unique<detail::Shared>(config, BroadcastState(Config{config.max_message_size}, registry))) {}
Behaviour::Behaviour(Behaviour&&) noexcept = default;
Behaviour& Behaviour::operator=(Behaviour&&) noexcept = default;
Behaviour::~Behaviour() = default;

// A topic already joined gives no sends, so calling this again queues nothing.
bool Behaviour::subscribe(const Topic& topic) {
    std::vector<Send> out;
    const bool joined = m->state.subscribe(topic, out);
    m->send(std::move(out));
    return joined;
}

bool Behaviour::unsubscribe(const Topic& topic) {
    std::vector<Send> out;
    const bool left = m->state.unsubscribe(topic, out);
    m->send(std::move(out));
    return left;
}

void Behaviour::broadcast(const Topic& topic, ByteView message) { m->send(m->state.broadcast(topic, message)); }

const BroadcastState& Behaviour::state() const noexcept { return m->state; }

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_inbound_connection(
    libp2p::ConnectionId, const PeerId&, const Multiaddr&, const Multiaddr&) {
    return std::unique_ptr<ConnectionHandler>(std::make_unique<Handler>(m->config));
}

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_outbound_connection(
    libp2p::ConnectionId, const PeerId&, const Multiaddr&) {
    return std::unique_ptr<ConnectionHandler>(std::make_unique<Handler>(m->config));
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
    if (auto* e = std::get_if<from_swarm::ConnectionEstablished>(&event)) {
        m->send(m->state.on_connection_established(e->peer, e->connection_id.value));
    } else if (auto* c = std::get_if<from_swarm::ConnectionClosed>(&event)) {
        m->state.on_connection_closed(c->peer, c->connection_id.value);
    }
}

// The bytes are decoded a second time here, under the same size limit as in the receive task, so
// both reach the same verdict. A refused frame is only logged: its stream has already been reset,
// and no event is made.
void Behaviour::on_connection_handler_event(const PeerId& peer, libp2p::ConnectionId, std::any event) {
    auto* bytes = std::any_cast<Bytes>(&event);
    if (!bytes) return;
    auto e = m->state.on_stream(peer, *bytes);
    if (!e) {
        TESSARIL_DEBUG(LOG_TARGET, "Refused a broadcast frame", log::kv("peer", peer.to_base58()),
                       log::kv("error", e.error().message()));
        return;
    }
    m->out.push_back(GenerateEvent<Event>{std::move(*e)});
}

// Hands out one action for each call, oldest first, so notifications and events leave in the order
// they were queued.
std::optional<ToSwarm<Event>> Behaviour::poll(PollContext&) {
    if (m->out.empty()) return std::nullopt;
    auto a = std::move(m->out.front());
    m->out.pop_front();
    return a;
}

}  // namespace tessaril::libp2p::broadcast
