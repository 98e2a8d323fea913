/*
 * Lets application code open and accept streams by protocol name on the connections of a swarm.
 * Control puts open requests into the mutex-guarded Shared state and wakes the swarm;
 * Behaviour::poll takes them out and sends each to the Handler of a connection to that peer, or
 * parks it while a dial is under way. The Handler asks for an outbound stream and answers through
 * the request's oneshot sender. Inbound streams go the other way, from Handler through
 * Shared::deliver into the channel that Control::accept registered.
 */
#include "tessaril/libp2p/streams.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "tessaril/runtime/oneshot.hpp"

namespace tessaril::libp2p::streams {

std::string OpenStreamError::message() const {
    if (kind == Kind::UnsupportedProtocol) return "the peer does not support " + detail;
    return detail;
}

namespace {

using Reply = runtime::oneshot::Sender<Result<std::unique_ptr<Stream>, OpenStreamError>>;

// Travels as a shared_ptr because the swarm carries it in a std::any, which holds only copyable
// values.
struct OpenRequest {
    PeerId peer;
    std::string protocol;
    Reply reply;
};

/// A stream handed to the application, counted so its connection stays.
class TrackedStream final : public Stream {
public:
    TrackedStream(std::unique_ptr<Stream> s, std::shared_ptr<std::atomic<std::size_t>> live)
        : m_stream(std::move(s)), m_live(std::move(live)) {
        m_live->fetch_add(1);
    }
    // The counter is shared, not owned by the Handler, so a stream that outlives its connection
    // can still count itself out.
    ~TrackedStream() override { m_live->fetch_sub(1); }
    runtime::Task<Result<std::size_t, TransportError>> read_some(std::span<std::uint8_t> buf) override {
        return m_stream->read_some(buf);
    }
    runtime::Task<Result<void, TransportError>> write(ByteView data) override { return m_stream->write(data); }
    runtime::Task<Result<void, TransportError>> close_write() override { return m_stream->close_write(); }
    void reset() override { m_stream->reset(); }

private:
    std::unique_ptr<Stream> m_stream;
    std::shared_ptr<std::atomic<std::size_t>> m_live;
};

}  // namespace

namespace detail {

struct Shared {
    std::mutex mutex;
    // One sender per protocol name. An entry whose receiver is gone counts as unregistered and is
    // removed or overwritten when next met.
    std::unordered_map<std::string, runtime::mpsc::UnboundedSender<IncomingStream>> accepting;
    std::deque<std::shared_ptr<OpenRequest>> requests;
    std::shared_ptr<runtime::Notifier> waker;  // the swarm's, once it has polled us

    // The swarm's task only.
    std::unordered_map<PeerId, std::vector<ConnectionId>> connections;
    // The opens for peers without a connection. The request that creates an entry is the one that
    // starts the dial; later ones only join it.
    std::unordered_map<PeerId, std::vector<std::shared_ptr<OpenRequest>>> waiting;
    std::deque<ToSwarm<NoEvent>> out;

    std::vector<std::string> protocols() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto it = accepting.begin(); it != accepting.end();) {
            if (it->second.is_closed()) {
                it = accepting.erase(it);  // its IncomingStreams is gone
                continue;
            }
            out.push_back(it->first);
            ++it;
        }
        // Sorted because the swarm compares this list with the previous one element by element,
        // and the map's own order could change without any change in the protocols.
        std::sort(out.begin(), out.end());
        return out;
    }
    void deliver(IncomingStream s, const std::string& protocol) {
        std::lock_guard lock(mutex);
        auto it = accepting.find(protocol);
        if (it == accepting.end()) return s.stream->reset();
        // A failed send hands the stream back inside the error, so it can be reset here and the
        // remote side sees a refusal.
        if (auto r = it->second.send(std::move(s)); !r) r.error().value->stream->reset();
    }
};

}  // namespace detail

runtime::Task<Result<std::unique_ptr<Stream>, OpenStreamError>> Control::open_stream(PeerId peer,
                                                                                     std::string protocol) {
    auto [tx, rx] = runtime::oneshot::channel<Result<std::unique_ptr<Stream>, OpenStreamError>>();
    // Copied under the lock and notified after it is released. Before the first poll it is null,
    // and the request simply stays queued until that poll.
    std::shared_ptr<runtime::Notifier> waker;
    {
        std::lock_guard lock(m->mutex);
        m->requests.push_back(std::make_shared<OpenRequest>(OpenRequest{std::move(peer), protocol, std::move(tx)}));
        waker = m->waker;
    }
    if (waker) waker->notify_one();
    auto r = co_await rx.recv();
    // recv fails when the request is destroyed with its sender unused, so a dropped request ends
    // the wait instead of leaving the caller suspended.
    if (!r) co_return OpenStreamError{OpenStreamError::Kind::Io, "the swarm is gone"};
    co_return std::move(r.value());
}

// A protocol has at most one live receiver. Registering again succeeds once the earlier
// IncomingStreams is closed, and the new sender replaces the old one.
Result<IncomingStreams, AlreadyRegistered> Control::accept(std::string protocol) {
    std::lock_guard lock(m->mutex);
    if (auto it = m->accepting.find(protocol); it != m->accepting.end() && !it->second.is_closed())
        return AlreadyRegistered{protocol};
    auto [tx, rx] = runtime::mpsc::unbounded_channel<IncomingStream>();
    m->accepting.insert_or_assign(protocol, std::move(tx));
    return IncomingStreams(std::move(rx));
}

namespace {

// One per connection. A request moves from m_todo to the m_opening count in poll, and from there
// to an answer in on_outbound_stream or on_outbound_failure, each of which lowers the count once.
class Handler final : public ConnectionHandler {
public:
    Handler(std::shared_ptr<detail::Shared> s, PeerId p) : m_shared(std::move(s)), m_peer(std::move(p)) {}

    [[nodiscard]] std::vector<std::string> inbound_protocols() const override { return m_shared->protocols(); }
    void on_inbound_stream(NegotiatedStream s) override {
        m_shared->deliver(IncomingStream{m_peer, std::make_unique<TrackedStream>(std::move(s.stream), m_live)},
                          s.protocol);
    }
    void on_behaviour_event(std::any notice) override {
        if (auto* r = std::any_cast<std::shared_ptr<OpenRequest>>(&notice)) m_todo.push_back(std::move(*r));
    }
    void on_outbound_stream(NegotiatedStream s, std::any info) override {
        auto r = std::any_cast<std::shared_ptr<OpenRequest>>(std::move(info));
        --m_opening;
        std::unique_ptr<Stream> out = std::make_unique<TrackedStream>(std::move(s.stream), m_live);
        (void)std::move(r->reply).send(std::move(out));  // an abandoned open drops the stream
    }
    void on_outbound_failure(TransportError e, std::any info) override {
        auto r = std::any_cast<std::shared_ptr<OpenRequest>>(std::move(info));
        --m_opening;
        // An unsupported protocol carries just the name, since message() adds the words around it:
        // "/chat/1" reads as "the peer does not support /chat/1".
        OpenStreamError err = e.kind == TransportError::Kind::UnsupportedProtocols
                                  ? OpenStreamError{OpenStreamError::Kind::UnsupportedProtocol, r->protocol}
                                  : OpenStreamError{OpenStreamError::Kind::Io, e.message()};
        (void)std::move(r->reply).send(std::move(err));
    }
    // Covers an outbound stream at each stage: queued, being opened, and in the application's
    // hands. Without the middle one the connection could be closed as idle during a negotiation.
    [[nodiscard]] bool keep_alive() const override { return m_opening > 0 || !m_todo.empty() || m_live->load() > 0; }
    std::optional<HandlerAction> poll(PollContext&) override {
        if (m_todo.empty()) return std::nullopt;
        auto r = std::move(m_todo.front());
        m_todo.pop_front();
        ++m_opening;
        // Built before r is moved into the request, as it reads the name through r.
        std::vector<std::string> protocols = {r->protocol};
        return HandlerAction(OutboundStreamRequest{std::move(protocols), std::move(r)});
    }

private:
    std::shared_ptr<detail::Shared> m_shared;
    PeerId m_peer;
    std::deque<std::shared_ptr<OpenRequest>> m_todo;
    std::size_t m_opening = 0;
    std::shared_ptr<std::atomic<std::size_t>> m_live = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace

Behaviour::Behaviour() : m(std::make_shared<detail::Shared>()) {}

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_inbound_connection(
    ConnectionId, const PeerId& peer, const Multiaddr&, const Multiaddr&) {
    return std::unique_ptr<ConnectionHandler>(std::make_unique<Handler>(m, peer));
}

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_outbound_connection(
    ConnectionId, const PeerId& peer, const Multiaddr&) {
    return std::unique_ptr<ConnectionHandler>(std::make_unique<Handler>(m, peer));
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
    if (auto* e = std::get_if<from_swarm::ConnectionEstablished>(&event)) {
        m->connections[e->peer].push_back(e->connection_id);
        if (auto w = m->waiting.find(e->peer); w != m->waiting.end()) {
            // The whole queue for the peer goes to this one connection, in the order the opens
            // came in.
            for (auto& r : w->second) m->out.push_back(NotifyHandler{e->peer, e->connection_id, std::move(r)});
            m->waiting.erase(w);
        }
    } else if (auto* c = std::get_if<from_swarm::ConnectionClosed>(&event)) {
        auto& ids = m->connections[c->peer];
        ids.erase(std::remove(ids.begin(), ids.end(), c->connection_id), ids.end());
        if (ids.empty()) m->connections.erase(c->peer);
    } else if (auto* d = std::get_if<from_swarm::DialFailure>(&event)) {
        // Another dial to the peer under way: the opens wait for that one.
        if (!d->peer || d->error.kind == DialError::Kind::DialPeerConditionFalse) return;
        // Opens to this peer can use the connection that exists, so a further failed dial does not
        // concern them.
        if (m->connections.contains(*d->peer)) return;
        if (auto w = m->waiting.find(*d->peer); w != m->waiting.end()) {
            for (auto& r : w->second)
                (void)std::move(r->reply).send(OpenStreamError{OpenStreamError::Kind::Io, d->error.message()});
            m->waiting.erase(w);
        }
    }
}

std::optional<ToSwarm<NoEvent>> Behaviour::poll(PollContext& cx) {
    std::deque<std::shared_ptr<OpenRequest>> requests;
    {
        std::lock_guard lock(m->mutex);
        // Stored under the same lock that takes the queue, so a request pushed after this swap
        // finds a waker to notify.
        m->waker = cx.waker();
        requests.swap(m->requests);
    }
    for (auto& r : requests) {
        // A copy, because r is moved away below while the peer is still needed for the dial.
        const PeerId peer = r->peer;
        if (auto c = m->connections.find(peer); c != m->connections.end() && !c->second.empty()) {
            m->out.push_back(NotifyHandler{peer, c->second.front(), std::move(r)});
            continue;
        }
        auto& waiting = m->waiting[peer];
        waiting.push_back(std::move(r));
        // Three opens to one unconnected peer make the sizes 1, 2 and 3, so only the first queues
        // a dial.
        if (waiting.size() == 1) {
            auto opts = DialOpts::to_peer(peer);
            opts.extend_addresses_through_behaviour = true;  // the addresses other members know
            m->out.push_back(std::move(opts));
        }
    }
    // A call returns one action; the others stay in out for the following calls.
    if (m->out.empty()) return std::nullopt;
    auto a = std::move(m->out.front());
    m->out.pop_front();
    return a;
}

}  // namespace tessaril::libp2p::streams
