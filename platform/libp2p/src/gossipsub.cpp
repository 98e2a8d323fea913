// Gossipsub on the swarm: the connection handler and the behaviour around
// the router (see gossipsub.hpp).

#include "tessaril/libp2p/gossipsub.hpp"

#include <algorithm>

#include "framing.hpp"
#include "tessaril/log.hpp"

namespace tessaril::libp2p::gossipsub {

namespace {

// Log target shared by what this part of the behaviour reports, at present the dropped inbound
// streams.
constexpr std::string_view LOG_TARGET = "tessaril::libp2p::gossipsub";
/// Outbound stream attempts per designated connection before giving up on it.
constexpr std::size_t MAX_STREAM_ATTEMPTS = 3;
/// Frames written to the stream in one go.
constexpr std::size_t WRITE_BATCH_BYTES = 64 * 1024;

// Listed newest first. The same list serves inbound and outbound streams, and kind_of turns the
// negotiated entry back into a PeerKind.
const std::vector<std::string>& protocols() {
    static const std::vector<std::string> p = {std::string(PROTOCOL_V1_2), std::string(PROTOCOL_V1_1),
                                               std::string(PROTOCOL_V1_0)};
    return p;
}

/// The IP of an address's first ip4 or ip6 component, in text form.
std::string ip_of(const Multiaddr& a) {
    for (const auto& c : a.components()) {
        if (c.protocol != Protocol::Ip4 && c.protocol != Protocol::Ip6) continue;
        const std::string s = c.to_string();  // "/ip4/1.2.3.4"
        const auto slash = s.find('/', 1);
        return slash == std::string::npos ? s : s.substr(slash + 1);
    }
    // An address without an IP, such as a DNS name, gives the empty string, which the router's
    // constructor exempts from IP colocation scoring.
    return {};
}

// Handler to behaviour.
namespace h {
struct Received {
    Rpc rpc;
};
struct Negotiated {
    PeerKind kind;
};
struct Unsupported {};
struct ReadFailed {
    std::string error;
};
struct WriterEnded {};
}  // namespace h
using HandlerEvent = std::variant<h::Received, h::Negotiated, h::Unsupported, h::ReadFailed, h::WriterEnded>;

/// Behaviour to handler: this connection carries the peer's RPCs.
struct Designate {
    std::shared_ptr<SendQueue> queue;
};

// Reads one RPC after another until the stream ends or a frame is bad. The arguments are taken by
// value because the task outlives the poll call that spawned it, and the shared mailbox stays
// valid for as long as the task holds it.
runtime::Task<void> reader(NegotiatedStream s, std::size_t limit, std::shared_ptr<Mailbox<HandlerEvent>> box) {
    for (;;) {
        auto body = co_await framing::read_uvarint_frame(*s.stream, limit);
        if (!body) {
            // A stream that simply ends is not reported as a failure; other read errors are, with
            // their text.
            if (body.error().kind != TransportError::Kind::UnexpectedEof) box->push(h::ReadFailed{body.error().message()});
            s.stream->reset();
            co_return;
        }
        auto rpc = decode_rpc(*body, limit);
        if (!rpc) {
            box->push(h::ReadFailed{rpc.error().message()});
            s.stream->reset();
            co_return;
        }
        box->push(h::Received{std::move(*rpc)});
    }
}

// Drains the peer's send queue into the stream. It joins waiting frames into one write, sleeps on
// the queue's notifier when there is nothing to send, and ends at the first write error.
runtime::Task<void> writer(std::shared_ptr<SendQueue> q, NegotiatedStream s,
                           std::shared_ptr<Mailbox<HandlerEvent>> box) {
    Bytes batch;
    for (;;) {
        batch.clear();
        // The size is checked before a frame is added, so the batch can pass the bound by one
        // frame: with 60 KiB gathered, a 100 KiB frame still joins and 160 KiB are written.
        while (batch.size() < WRITE_BATCH_BYTES) {
            auto f = q->pop();
            if (!f) break;
            // The first frame is moved in whole, so a lone frame is sent without copying its
            // bytes.
            if (batch.empty()) batch = std::move(*f);
            else batch.insert(batch.end(), f->begin(), f->end());
        }
        if (batch.empty()) {
            co_await q->notifier().notified();
            continue;
        }
        if (auto w = co_await s.stream->write(batch); !w) {
            s.stream->reset();
            // Tells Handler::poll that no writer runs any more, which lets it request another
            // outbound stream while attempts remain.
            box->push(h::WriterEnded{});
            co_return;
        }
    }
}

// Per-connection side of the protocol. Each connection reads the peer's inbound stream, but only
// one that has received a Designate holds the send queue and opens an outbound stream. The reader
// and writer tasks report through the mailbox, which poll turns into events for the behaviour.
class Handler final : public ConnectionHandler {
public:
    explicit Handler(std::size_t max_rpc) : m_max_rpc(max_rpc) {}
    ~Handler() override {
        // Both tasks wait in loops of their own, so they are stopped here instead of running on
        // after the connection has gone.
        m_reader.abort();
        m_writer.abort();
    }

    [[nodiscard]] std::vector<std::string> inbound_protocols() const override { return protocols(); }
    void on_inbound_stream(NegotiatedStream s) override { m_inbound.push_back(std::move(s)); }
    void on_outbound_stream(NegotiatedStream s, std::any) override {
        m_requested = false;
        // The event waits in m_immediate and the stream in m_outbound; poll reports the one and
        // starts the writer on the other.
        m_immediate.push_back(h::Negotiated{kind_of(s.protocol)});
        m_outbound = std::move(s);
    }
    void on_outbound_failure(TransportError e, std::any) override {
        m_requested = false;
        // Only a peer without a common protocol ends the attempts for good. After other failures
        // m_requested is clear again, so poll may retry.
        if (e.kind == TransportError::Kind::UnsupportedProtocols) {
            m_unsupported = true;
            m_immediate.push_back(h::Unsupported{});
        }
    }
    void on_behaviour_event(std::any notice) override {
        // Notices of another type are ignored. Holding the queue is what marks this connection as
        // the sending one.
        if (auto* d = std::any_cast<Designate>(&notice)) m_queue = std::move(d->queue);
    }
    // Only the connection that carries the peer's stream is kept open.
    [[nodiscard]] bool keep_alive() const override { return m_queue && !m_unsupported; }

    // New streams are given their tasks first, then waiting events go out, and a new outbound
    // stream is requested last. One action is returned per call, so what is left over is found by
    // the next call.
    std::optional<HandlerAction> poll(PollContext& cx) override {
        for (auto& s : m_inbound) {
            // A newer inbound stream replaces the one read so far.
            m_reader.abort();
            m_immediate.push_back(h::Negotiated{kind_of(s.protocol)});
            m_reader = cx.runtime().spawn(reader(std::move(s), m_max_rpc, m_box));
        }
        m_inbound.clear();
        if (m_outbound && m_queue) {
            // The old writer must stop before the new one starts, or both would pop from the same
            // queue and split the frames over two streams.
            m_writer.abort();
            m_writer = cx.runtime().spawn(writer(m_queue, std::move(*m_outbound), m_box));
            m_writing = true;
            m_outbound.reset();
        }
        // These go out before the mailbox, so the negotiated version reaches the router before the
        // RPCs read from that stream.
        if (!m_immediate.empty()) {
            HandlerEvent e = std::move(m_immediate.front());
            m_immediate.pop_front();
            // std::any needs a copyable value, and sharing the event keeps a copy of the any from
            // copying a whole RPC. on_connection_handler_event casts to this exact pointer type,
            // so both places must change together.
            return HandlerAction(std::any(std::make_shared<HandlerEvent>(std::move(e))));
        }
        if (auto e = m_box->pop(cx)) {
            if (std::holds_alternative<h::WriterEnded>(*e)) m_writing = false;
            return HandlerAction(std::any(std::make_shared<HandlerEvent>(std::move(*e))));
        }
        // Requests a stream only when none is running, waiting or under negotiation. m_attempts is
        // not reset, so streams reopened after a write error count towards the limit too: after
        // the third request there is no fourth.
        if (m_queue && !m_writing && !m_requested && !m_unsupported && !m_outbound &&
            m_attempts < MAX_STREAM_ATTEMPTS) {
            m_requested = true;
            ++m_attempts;
            return HandlerAction(OutboundStreamRequest{protocols(), {}});
        }
        return std::nullopt;
    }

private:
    std::size_t m_max_rpc;
    std::shared_ptr<SendQueue> m_queue;  // set once this connection is the sending one
    std::vector<NegotiatedStream> m_inbound;
    std::optional<NegotiatedStream> m_outbound;
    std::deque<HandlerEvent> m_immediate;
    std::shared_ptr<Mailbox<HandlerEvent>> m_box = std::make_shared<Mailbox<HandlerEvent>>();
    runtime::JoinHandle<void> m_reader, m_writer;
    std::size_t m_attempts = 0;
    bool m_requested = false;
    bool m_writing = false;
    bool m_unsupported = false;
};

}  // namespace

// ---------------------------------------------------------------- behaviour

struct Behaviour::Shared {
    // The member clock is declared before router and must stay so, because the router's start time
    // is read from it during construction.
    Shared(Keypair identity, Options options, std::function<Instant()> c)
        : clock(std::move(c)), router(std::move(identity), std::move(options), clock()) {}
    std::function<Instant()> clock;
    Router router;
    // The connection last told to send for each peer, kept so that designate notifies only on a
    // change.
    std::map<PeerId, ConnectionId> designated;
    std::deque<ToSwarm<Event>> out;
    // Null until the first poll, hence the test in wake.
    std::shared_ptr<runtime::Notifier> waker;

    void wake() {
        if (waker) waker->notify_one();
    }
    // Brings the handlers in line with the router's choice of sending connection. If a peer has
    // connections A and B and A closes, B receives the same queue, so frames still waiting in it
    // go out over B.
    void designate(const PeerId& peer) {
        auto conn = router.sending_connection(peer);
        if (!conn) {
            designated.erase(peer);
            return;
        }
        auto it = designated.find(peer);
        if (it != designated.end() && it->second == *conn) return;
        designated[peer] = *conn;
        out.push_back(NotifyHandler{peer, *conn, Designate{router.queue(peer)}});
    }
};

Result<Behaviour, ConfigError> Behaviour::make(Keypair identity, Options options) {
    // Checked before anything is built: the mesh trimming in the router relies on the order of the
    // degrees.
    TESSARIL_TRY(validate(options.config));
    // Taken out before options is moved into Shared. Steady time is the default, so wall clock
    // changes do not disturb the deadlines.
    auto clock = options.clock ? options.clock : [] { return std::chrono::steady_clock::now(); };
    return Behaviour(std::make_unique<Shared>(std::move(identity), std::move(options), std::move(clock)));
}

Behaviour::Behaviour(std::unique_ptr<Shared> shared) : m(std::move(shared)) {}
Behaviour::Behaviour(Behaviour&&) noexcept = default;
Behaviour& Behaviour::operator=(Behaviour&&) noexcept = default;
// The special members are defined here because Shared is complete only in this source file, and
// unique_ptr needs the full type to destroy it.
Behaviour::~Behaviour() = default;

bool Behaviour::subscribe(const std::string& topic) {
    const bool r = m->router.subscribe(topic, m->clock());
    // The router may have queued events or dials, which leave only through poll.
    m->wake();
    return r;
}
bool Behaviour::unsubscribe(const std::string& topic) {
    const bool r = m->router.unsubscribe(topic, m->clock());
    m->wake();
    return r;
}
Result<MessageId, PublishError> Behaviour::publish(const std::string& topic, Bytes data) {
    auto r = m->router.publish(topic, std::move(data), m->clock());
    m->wake();
    return r;
}
bool Behaviour::set_application_score(const PeerId& peer, double score) {
    return m->router.set_application_score(peer, score);
}
std::optional<double> Behaviour::peer_score(const PeerId& peer) const { return m->router.peer_score(peer); }
std::vector<PeerId> Behaviour::mesh_peers(const std::string& topic) const { return m->router.mesh_peers(topic); }
void Behaviour::add_explicit_peer(const PeerId& peer) {
    m->router.add_explicit_peer(peer);
    m->wake();
}
void Behaviour::remove_explicit_peer(const PeerId& peer) { m->router.remove_explicit_peer(peer); }
Router& Behaviour::router() noexcept { return m->router; }

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_inbound_connection(
    ConnectionId, const PeerId&, const Multiaddr&, const Multiaddr&) {
    // The reader enforces this limit on each frame, so an oversized RPC is refused before it is
    // decoded.
    return std::unique_ptr<ConnectionHandler>(std::make_unique<Handler>(m->router.max_rpc_size()));
}

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_outbound_connection(
    ConnectionId, const PeerId&, const Multiaddr&) {
    return std::unique_ptr<ConnectionHandler>(std::make_unique<Handler>(m->router.max_rpc_size()));
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
    if (auto* e = std::get_if<from_swarm::ConnectionEstablished>(&event)) {
        (void)m->router.connection_established(e->peer, e->connection_id, e->endpoint.is_dialer(),
                                               ip_of(e->endpoint.remote_address()));
        // Must follow the router call, since designate asks the router which connection now sends.
        m->designate(e->peer);
    } else if (auto* c = std::get_if<from_swarm::ConnectionClosed>(&event)) {
        m->router.connection_closed(c->peer, c->connection_id, ip_of(c->endpoint.remote_address()), m->clock());
        m->designate(c->peer);
    }
}

void Behaviour::on_connection_handler_event(const PeerId& peer, ConnectionId id, std::any event) {
    auto* shared = std::any_cast<std::shared_ptr<HandlerEvent>>(&event);
    if (!shared || !*shared) return;
    std::visit(
        [&](auto&& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, h::Received>) {
                m->router.handle_rpc(peer, std::move(v.rpc), m->clock());
            } else if constexpr (std::is_same_v<T, h::Negotiated>) {
                m->router.set_peer_kind(peer, v.kind);
            } else if constexpr (std::is_same_v<T, h::Unsupported>) {
                // A failure counts only from the connection chosen for sending. A late report from
                // a former one must not mark the peer as unsupported.
                if (m->router.sending_connection(peer) == id) m->router.set_peer_kind(peer, PeerKind::NotSupported);
            } else if constexpr (std::is_same_v<T, h::ReadFailed>) {
                TESSARIL_DEBUG(LOG_TARGET, "Dropped an inbound gossipsub stream", log::kv("peer", peer.to_base58()),
                               log::kv("error", v.error));
            }
        },
        std::move(**shared));
}

// Runs the router's timers, moves its events and dials into one queue and hands out the front of
// it. Calls made on the behaviour between polls surface here as well.
std::optional<ToSwarm<Event>> Behaviour::poll(PollContext& cx) {
    m->waker = cx.waker();
    const Instant now = m->clock();
    const Instant next = m->router.tick(now);
    while (auto e = m->router.next_event()) m->out.push_back(GenerateEvent<Event>{std::move(*e)});
    while (auto d = m->router.next_dial()) {
        auto opts = DialOpts::to_peer(d->peer, std::move(d->addresses));
        opts.extend_addresses_through_behaviour = true;
        m->out.push_back(std::move(opts));
    }
    // The router's clock can be a supplied one, so only the distance to its next deadline is
    // carried over to the context's clock. If that deadline has passed, the distance is raised to
    // zero.
    cx.wake_at(cx.now() + std::max<runtime::Duration>(next - now, runtime::Duration::zero()));
    if (m->out.empty()) return std::nullopt;
    auto a = std::move(m->out.front());
    m->out.pop_front();
    return a;
}

}  // namespace tessaril::libp2p::gossipsub
