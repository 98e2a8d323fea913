/*
 * Runs a peer-to-peer swarm: it listens, dials, upgrades connections and carries events between
 * the network, the connection handlers and the behaviour. Spawned tasks do the waiting and report
 * through one inbox as SwarmMessage values, while SwarmCoreState changes its connection tables in
 * the handle overloads, called from poll_next, and in the public calls. A connection id starts in
 * pending, moves to conns when its upgrade arrives, and leaves on Ended. poll_next returns one
 * event at a time; when it returns nothing, arm sets up the next wake-up and disarm takes it down.
 */
#include "tessaril/libp2p/swarm.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include "tessaril/libp2p/transport.hpp"

namespace tessaril::libp2p {

namespace {
// Shared by the swarms of the process, so ids do not repeat between them. Relaxed order is enough,
// as only the uniqueness of the number matters.
std::atomic<std::uint64_t> g_next_connection_id{1};
std::atomic<std::uint64_t> g_next_listener_id{1};
}  // namespace

ConnectionId ConnectionId::next() noexcept { return {g_next_connection_id.fetch_add(1, std::memory_order_relaxed)}; }
ListenerId ListenerId::next() noexcept { return {g_next_listener_id.fetch_add(1, std::memory_order_relaxed)}; }

std::string_view to_string(PeerCondition c) noexcept {
    switch (c) {
    case PeerCondition::Disconnected: return "disconnected";
    case PeerCondition::NotDialing: return "not dialing";
    case PeerCondition::DisconnectedAndNotDialing: return "disconnected and not dialing";
    case PeerCondition::Always: return "always";
    }
    return "always";
}

std::string DialError::message() const {
    switch (kind) {
    case Kind::LocalPeerId: return "dial refused: the peer id is our own";
    case Kind::NoAddresses: return "dial refused: no addresses to dial";
    case Kind::DialPeerConditionFalse: return "dial refused: condition " + detail + " is false";
    case Kind::Aborted: return "dial aborted";
    case Kind::WrongPeerId: return detail.empty() ? "wrong peer id" : "wrong peer id: " + detail;
    case Kind::Denied: return "connection denied: " + detail;
    case Kind::Transport: {
        std::string out = "transport failed";
        // The first address follows a colon and later ones a semicolon, as in "transport failed:
        // A: reset; B: timed out". Without errors the text stays "transport failed".
        const char* sep = ": ";
        for (const auto& [address, error] : errors) {
            out += sep + address.to_string() + ": " + error.message();
            sep = "; ";
        }
        return out;
    }
    }
    return detail;
}

std::string ListenError::message() const {
    switch (kind) {
    case Kind::Aborted: return "connection aborted";
    case Kind::WrongPeerId: return detail.empty() ? "wrong peer id" : "wrong peer id: " + detail;
    case Kind::Denied: return "connection denied: " + detail;
    case Kind::Transport: return detail;
    }
    return detail;
}

namespace detail {

/// What a connection's task shares with the swarm.
struct ConnShared {
    std::mutex mutex;
    std::vector<std::string> protocols;  // what inbound streams may negotiate to now
    runtime::Notifier established;       // the swarm took the connection: start taking streams
    // Inbound streams whose protocol is not settled yet. accept_streams raises it and the end of
    // negotiate_one lowers it.
    std::atomic<std::size_t> negotiating{0};

    // Returns a copy, so a negotiation works on a fixed list without holding the lock while it
    // waits.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return protocols;
    }
    void set(std::vector<std::string> p) {
        std::lock_guard lock(mutex);
        protocols = std::move(p);
    }
};

/// The addresses of one dial, taken by its workers one at a time.
struct DialShared {
    std::mutex mutex;
    std::deque<Multiaddr> queue;
    std::vector<std::pair<Multiaddr, TransportError>> errors;
    // Workers that have neither won nor given up. The one that brings this to 0 without a winner
    // reports the failure of the whole dial.
    std::size_t workers = 0;
    // Set once, under the mutex, by the first worker to connect; the others then take no further
    // addresses.
    bool won = false;
};

namespace msg {
struct Accepted { ListenerId listener; Incoming accepted; };
struct ListenerFailed { ListenerId listener; TransportError error; };
struct Upgraded { ConnectionId id; libp2p::Upgraded conn; Multiaddr address; };
struct InboundFailed { ConnectionId id; TransportError error; };
struct DialFailed { ConnectionId id; std::vector<std::pair<Multiaddr, TransportError>> errors; };
struct Ended { ConnectionId id; std::optional<TransportError> reason; };
struct InboundStream { ConnectionId id; NegotiatedStream stream; };
// seq finds the requester's data in outbound_info again, so the data itself need not pass through
// the task.
struct OutboundStream { ConnectionId id; std::uint64_t seq; Result<NegotiatedStream, TransportError> stream; };
}  // namespace msg

// poll_next visits body with handle, so each alternative needs a handle overload in
// SwarmCoreState.
struct SwarmMessage {
    std::variant<msg::Accepted, msg::ListenerFailed, msg::Upgraded, msg::InboundFailed, msg::DialFailed, msg::Ended,
                 msg::InboundStream, msg::OutboundStream>
        body;
};

using Inbox = runtime::mpsc::UnboundedSender<SwarmMessage>;

namespace {

using namespace boost::asio::experimental::awaitable_operators;

runtime::Task<void> negotiate_one(Inbox inbox, ConnectionId id, std::shared_ptr<ConnShared> shared,
                                  std::unique_ptr<Stream> stream, runtime::Duration limit) {
    // Gives the negotiation slot back on every way out of the running coroutine: success, failure,
    // timeout or cancellation.
    struct Release {
        ConnShared& s;
        ~Release() { s.negotiating.fetch_sub(1); }
    } release{*shared};
    // The first of the two to finish cancels the other; index 0 is the negotiation and index 1 the
    // timer.
    auto r = co_await (negotiate_inbound(std::move(stream), shared->snapshot()) || runtime::sleep_for(limit));
    if (r.index() != 0) co_return;  // too slow: the stream is dropped, which resets it
    auto n = std::get<0>(std::move(r));
    if (!n) co_return;
    (void)inbox.send(SwarmMessage{msg::InboundStream{id, std::move(*n)}});  // gone swarm: the stream resets
}

runtime::Task<void> accept_streams(runtime::Handle rt, Inbox inbox, ConnectionId id,
                                   std::shared_ptr<MuxedConnection> muxer, std::shared_ptr<ConnShared> shared,
                                   SwarmConfig config) {
    // The protocol list is filled in only when the swarm takes the connection. A stream negotiated
    // earlier would meet an empty list and be refused.
    co_await shared->established.notified();
    for (;;) {
        auto s = co_await muxer->accept_stream();
        if (!s) co_return;
        // Excess streams are reset at once, not queued: with a limit of 2 and two negotiations
        // running, the third stream is refused.
        if (shared->negotiating.load() >= config.max_negotiating_inbound_streams) {
            (*s)->reset();
            continue;
        }
        // Raised before the spawn, so a task that has not started yet already counts against the
        // limit.
        shared->negotiating.fetch_add(1);
        (void)rt.spawn(negotiate_one(inbox, id, shared, std::move(*s), config.stream_negotiation_timeout));
    }
}

/// Drives an established connection until it ends, then says so.
runtime::Task<void> serve_connection(runtime::Handle rt, Inbox inbox, ConnectionId id,
                                     std::shared_ptr<MuxedConnection> muxer, std::shared_ptr<ConnShared> shared,
                                     SwarmConfig config) {
    // When either side ends, the other is cancelled, so no streams are accepted on a connection
    // that has stopped running.
    co_await (muxer->run() || accept_streams(rt, inbox, id, muxer, shared, config));
    (void)inbox.send(SwarmMessage{msg::Ended{id, muxer->close_reason()}});
}

runtime::Task<void> inbound_task(runtime::Handle rt, Inbox inbox, ConnectionId id,
                                 std::unique_ptr<InboundUpgrade> incoming, std::shared_ptr<ConnShared> shared,
                                 SwarmConfig config) {
    auto up = co_await incoming->upgrade();
    // Frees the upgrade object now; otherwise this frame would keep it for as long as the
    // connection lasts.
    incoming.reset();
    if (!up) {
        (void)inbox.send(SwarmMessage{msg::InboundFailed{id, up.error()}});
        co_return;
    }
    // Taken before *up is moved into the message. That message is sent before serving starts, so
    // the swarm handles Upgraded ahead of Ended.
    auto muxer = up->muxer;
    (void)inbox.send(SwarmMessage{msg::Upgraded{id, std::move(*up), {}}});
    co_await serve_connection(rt, inbox, id, std::move(muxer), std::move(shared), std::move(config));
}

runtime::Task<void> dial_worker(runtime::Handle rt, Inbox inbox, ConnectionId id, std::shared_ptr<DialShared> dial,
                                std::shared_ptr<ConnShared> shared, SwarmConfig config) {
    for (;;) {
        Multiaddr address;
        {
            std::lock_guard lock(dial->mutex);
            if (dial->won || dial->queue.empty()) break;
            address = std::move(dial->queue.front());
            dial->queue.pop_front();
        }
        auto transport = config.transport;
        auto up = co_await transport->dial(address);
        // Locked only after the dial has finished, so the mutex is not held across the wait and
        // other workers can take addresses.
        std::unique_lock lock(dial->mutex);
        if (!up) {
            dial->errors.emplace_back(address, up.error());
            continue;
        }
        if (dial->won) {  // another address got there first
            up->muxer->close();
            // Leaving the loop releases this lock, which the code below it takes again.
            break;
        }
        dial->won = true;
        // The winner returns without reaching the count at the end of the function, so it signs
        // itself off here.
        --dial->workers;
        // Serving lasts as long as the connection. With the mutex still held, the other workers
        // could not finish.
        lock.unlock();
        auto muxer = up->muxer;
        (void)inbox.send(SwarmMessage{msg::Upgraded{id, std::move(*up), address}});
        co_await serve_connection(rt, inbox, id, std::move(muxer), std::move(shared), std::move(config));
        co_return;
    }
    std::lock_guard lock(dial->mutex);
    // With two workers and five failing addresses, the first to find the queue empty leaves a
    // count of 1, and the second reaches 0 and sends the five errors together.
    if (--dial->workers == 0 && !dial->won)
        (void)inbox.send(SwarmMessage{msg::DialFailed{id, std::move(dial->errors)}});
}

// The first accept error ends the listener for good; there is no retry. A failed send means the
// swarm is gone.
runtime::Task<void> listener_task(Inbox inbox, ListenerId id, std::unique_ptr<TransportListener> listener) {
    for (;;) {
        auto a = co_await listener->accept();
        if (!a) {
            (void)inbox.send(SwarmMessage{msg::ListenerFailed{id, a.error()}});
            co_return;
        }
        if (!inbox.send(SwarmMessage{msg::Accepted{id, std::move(*a)}})) co_return;
    }
}

// A timeout is turned into a Negotiation error, so the requester gets an answer with its seq in
// that case too.
runtime::Task<void> open_task(Inbox inbox, ConnectionId id, std::uint64_t seq, std::shared_ptr<MuxedConnection> muxer,
                              std::vector<std::string> protocols, runtime::Duration limit) {
    auto r = co_await (open_stream(muxer, std::move(protocols)) || runtime::sleep_for(limit));
    Result<NegotiatedStream, TransportError> out =
        r.index() == 0 ? std::get<0>(std::move(r))
                       : Result<NegotiatedStream, TransportError>(
                             TransportError{TransportError::Kind::Negotiation, "timed out"});
    (void)inbox.send(SwarmMessage{msg::OutboundStream{id, seq, std::move(out)}});
}

}  // namespace

// The swarm's own state, changed without locks; what tasks share with it lives in ConnShared and
// the inbox. An id is in pending or in conns, not in both. by_peer lists the ids in conns by peer
// and drops a peer with its last connection, so an entry means connected.
struct SwarmCoreState {
    struct ListenerRec {
        runtime::JoinHandle<void> task;
        std::vector<Multiaddr> addresses;
    };
    struct PendingRec {
        bool outbound = false;
        // Set only for a dial that named its peer. An inbound peer is unknown until the upgrade is
        // done.
        std::optional<PeerId> peer;
        Multiaddr local, send_back;  // inbound
        std::vector<runtime::JoinHandle<void>> tasks;
        std::shared_ptr<ConnShared> shared;
        runtime::Instant started;
    };
    struct ConnRec {
        PeerId peer;
        ConnectedPoint endpoint;
        std::shared_ptr<MuxedConnection> muxer;
        std::shared_ptr<ConnShared> shared;
        std::unique_ptr<ConnectionHandler> handler;
        std::vector<runtime::JoinHandle<void>> tasks;
        // The list last announced to the handler and the task; poll_handlers compares against it
        // to spot a change.
        std::vector<std::string> protocols;
        // When the handler was first found to need nothing. Empty while the connection is in use.
        std::optional<runtime::Instant> idle_since;
        // Set by close. The record stays in conns until the task reports Ended, and its handler is
        // no longer polled in between.
        bool closing = false;
    };

    SwarmCoreState(runtime::Handle h, Keypair id, ErasedBehaviour& b, SwarmConfig c,
                   std::pair<Inbox, runtime::mpsc::Receiver<SwarmMessage>> channel)
        : rt(h),
          identity(std::move(id)),
          local(identity.public_key().to_peer_id()),
          behaviour(b),
          config(with_transport(h, identity, std::move(c))),
          tx(std::move(channel.first)),
          rx(std::move(channel.second)),
          waker(std::make_shared<runtime::Notifier>()) {}

    /// Without a transport of its own, the swarm speaks TCP with Noise and Yamux.
    static SwarmConfig with_transport(runtime::Handle h, const Keypair& id, SwarmConfig c) {
        if (!c.transport) c.transport = tcp_transport(h, id, c.upgrade, c.bandwidth, c.resolver);
        return c;
    }

    runtime::Handle rt;
    // Must stay declared before local and config: members are initialised in this order, and both
    // of those read it.
    Keypair identity;
    PeerId local;
    ErasedBehaviour& behaviour;
    SwarmConfig config;
    Inbox tx;
    runtime::mpsc::Receiver<SwarmMessage> rx;
    std::shared_ptr<runtime::Notifier> waker;

    std::deque<CoreEvent> events;
    std::map<ListenerId, ListenerRec> listeners;
    std::unordered_map<ConnectionId, PendingRec> pending;
    std::map<ConnectionId, ConnRec> conns;  // by id: oldest first
    std::unordered_map<PeerId, std::vector<ConnectionId>> by_peer;
    std::vector<Multiaddr> external;
    std::uint64_t next_seq = 1;
    // What the handler attached to each outbound stream request, by seq. An OutboundStream message
    // removes its entry even when the connection has gone.
    std::unordered_map<std::uint64_t, std::any> outbound_info;
    // The earliest time that anything asked to be woken at during the last poll_next; arm turns it
    // into a timer.
    std::optional<runtime::Instant> deadline;
    std::unique_ptr<boost::asio::steady_timer> timer;

    BehaviourCallbacks& cb() { return behaviour.callbacks(); }
    void emit(CoreEvent e) { events.push_back(std::move(e)); }

    // The behaviour hears of the failure first, through a copy; the application's event is queued
    // after it. Other changes reported to both sides keep the same order.
    void dial_failed(ConnectionId id, const std::optional<PeerId>& peer, DialError error) {
        cb().on_swarm_event(from_swarm::DialFailure{peer, error, id});
        emit(swarm_event::OutgoingConnectionError{id, peer, std::move(error)});
    }
    void listen_failed(ConnectionId id, const PendingRec& p, ListenError error, std::optional<PeerId> peer) {
        cb().on_swarm_event(from_swarm::ListenFailure{p.local, p.send_back, error, id, peer});
        emit(swarm_event::IncomingConnectionError{id, p.local, p.send_back, std::move(error), std::move(peer)});
    }

    void abort_pending(ConnectionId id) {
        auto it = pending.find(id);
        if (it == pending.end()) return;
        PendingRec p = std::move(it->second);
        // Taken out before the tasks are aborted and the failure is told. An Upgraded message
        // already in the inbox then finds no entry, and its connection is closed.
        pending.erase(it);
        for (auto& t : p.tasks) t.abort();
        if (p.outbound)
            dial_failed(id, p.peer, DialError{DialError::Kind::Aborted, {}, {}});
        else
            listen_failed(id, p, ListenError{ListenError::Kind::Aborted, {}}, std::nullopt);
    }

    // True only for the call that starts the closing. ConnectionClosed is reported later, when
    // Ended comes in.
    bool close(ConnRec& c) {
        if (c.closing) return false;
        c.closing = true;
        c.muxer->close();
        return true;
    }

    void handle(msg::Accepted m) {
        const ConnectionId id = ConnectionId::next();
        // The behaviour can refuse here, by address alone, before any work goes into the upgrade.
        auto ok = cb().handle_pending_inbound_connection(id, m.accepted.local, m.accepted.send_back);
        PendingRec p;
        p.local = m.accepted.local;
        p.send_back = m.accepted.send_back;
        if (!ok) {
            listen_failed(id, p, ListenError{ListenError::Kind::Denied, ok.error().cause}, std::nullopt);
            return;  // dropping the socket closes it
        }
        p.shared = std::make_shared<ConnShared>();
        p.started = runtime::Clock::now();
        p.tasks.push_back(
            rt.spawn(inbound_task(rt, tx, id, std::move(m.accepted.connection), p.shared, config)));
        emit(swarm_event::IncomingConnection{id, p.local, p.send_back});
        // Adding the record after the spawn is fine: the task can only put messages in the inbox,
        // and those are read on a later turn of poll_next's loop.
        pending.emplace(id, std::move(p));
    }

    void handle(msg::ListenerFailed m) {
        auto it = listeners.find(m.listener);
        // remove_listener has already reported the end of this one, so a late failure must not
        // report it twice.
        if (it == listeners.end()) return;
        auto addresses = std::move(it->second.addresses);
        listeners.erase(it);
        cb().on_swarm_event(from_swarm::ListenerError{m.listener, m.error});
        emit(swarm_event::ListenerError{m.listener, m.error});
        for (const auto& a : addresses) {
            cb().on_swarm_event(from_swarm::ExpiredListenAddr{m.listener, a});
            emit(swarm_event::ExpiredListenAddr{m.listener, a});
        }
        cb().on_swarm_event(from_swarm::ListenerClosed{m.listener, m.error});
        emit(swarm_event::ListenerClosed{m.listener, std::move(addresses), m.error});
    }

    // Turns a pending connection into an established one, provided the behaviour supplies a
    // handler for it.
    void handle(msg::Upgraded m) {
        auto it = pending.find(m.id);
        if (it == pending.end()) {  // aborted meanwhile
            m.conn.muxer->close();
            return;
        }
        PendingRec p = std::move(it->second);
        pending.erase(it);
        const PeerId peer = m.conn.remote;
        ConnectedPoint endpoint =
            p.outbound ? ConnectedPoint::dialer(m.address) : ConnectedPoint::listener(p.local, p.send_back);
        auto handler = p.outbound ? cb().handle_established_outbound_connection(m.id, peer, m.address)
                                  : cb().handle_established_inbound_connection(m.id, peer, p.local, p.send_back);
        if (!handler) {
            // No entry in conns was made, so the Ended message that follows from this close is
            // ignored.
            m.conn.muxer->close();
            if (p.outbound)
                dial_failed(m.id, peer, DialError{DialError::Kind::Denied, handler.error().cause, {}});
            else
                listen_failed(m.id, p, ListenError{ListenError::Kind::Denied, handler.error().cause}, peer);
            return;
        }
        auto& ids = by_peer[peer];
        // Counted before this id is added: for a second connection to the peer, the behaviour is
        // told 1 other and the application a total of 2.
        const auto other = static_cast<std::uint32_t>(ids.size());
        ids.push_back(m.id);
        ConnRec c{peer, endpoint, m.conn.muxer, p.shared, std::move(*handler), std::move(p.tasks), {}, {}, false};
        c.protocols = c.handler->inbound_protocols();
        // The list has to be in place before the notification below, which lets accept_streams
        // begin.
        c.shared->set(c.protocols);
        c.handler->on_local_protocols(c.protocols);
        c.shared->established.notify_one();
        // Stored before the events go out, so conns and by_peer agree by the time the behaviour
        // hears of the connection.
        conns.emplace(m.id, std::move(c));
        cb().on_swarm_event(from_swarm::ConnectionEstablished{peer, m.id, endpoint, other});
        emit(swarm_event::ConnectionEstablished{peer, m.id, endpoint, other + 1, runtime::Clock::now() - p.started});
    }

    // The peer is reported as unknown, since no upgrade finished to prove an identity. Only a
    // Transport failure carries text.
    void handle(msg::InboundFailed m) {
        auto it = pending.find(m.id);
        if (it == pending.end()) return;
        PendingRec p = std::move(it->second);
        pending.erase(it);
        const auto kind = m.error.kind == TransportError::Kind::WrongPeerId ? ListenError::Kind::WrongPeerId
                                                                            : ListenError::Kind::Transport;
        listen_failed(m.id, p, ListenError{kind, kind == ListenError::Kind::Transport ? m.error.message() : ""},
                      std::nullopt);
    }

    void handle(msg::DialFailed m) {
        auto it = pending.find(m.id);
        if (it == pending.end()) return;
        PendingRec p = std::move(it->second);
        pending.erase(it);
        // The empty check is needed because all_of is true for an empty list. One timeout among
        // several wrong ids makes the whole dial a Transport failure.
        const bool all_wrong = !m.errors.empty() && std::all_of(m.errors.begin(), m.errors.end(), [](const auto& e) {
            return e.second.kind == TransportError::Kind::WrongPeerId;
        });
        DialError e = all_wrong ? DialError{DialError::Kind::WrongPeerId, {}, std::move(m.errors)}
                                : DialError{DialError::Kind::Transport, {}, std::move(m.errors)};
        dial_failed(m.id, p.peer, std::move(e));
    }

    void handle(msg::Ended m) {
        auto it = conns.find(m.id);
        // A connection that was aborted or denied after its upgrade never got a record, and its
        // failure has been reported already.
        if (it == conns.end()) return;
        ConnRec c = std::move(it->second);
        conns.erase(it);
        auto& ids = by_peer[c.peer];
        ids.erase(std::remove(ids.begin(), ids.end(), m.id), ids.end());
        const auto remaining = static_cast<std::uint32_t>(ids.size());
        // An empty list must go, because the connected checks look only for the key. ids refers
        // into the map and must not be used after this.
        if (ids.empty()) by_peer.erase(c.peer);
        std::optional<TransportError> cause;
        // A close asked for on this side is no failure, so any reason the muxer gives is left out.
        if (!c.closing) cause = m.reason;
        cb().on_swarm_event(from_swarm::ConnectionClosed{c.peer, m.id, c.endpoint, remaining, cause});
        emit(swarm_event::ConnectionClosed{c.peer, m.id, c.endpoint, remaining, std::move(cause)});
    }

    void handle(msg::InboundStream m) {
        auto it = conns.find(m.id);
        if (it == conns.end() || it->second.closing) {
            m.stream.stream->reset();
            return;
        }
        it->second.handler->on_inbound_stream(std::move(m.stream));
    }

    void handle(msg::OutboundStream m) {
        std::any info;
        // Done before looking for the connection, so entries for closed connections do not pile
        // up.
        if (auto i = outbound_info.find(m.seq); i != outbound_info.end()) {
            info = std::move(i->second);
            outbound_info.erase(i);
        }
        auto it = conns.find(m.id);
        if (it == conns.end()) {
            if (m.stream) m.stream->stream->reset();
            return;
        }
        if (m.stream)
            it->second.handler->on_outbound_stream(std::move(*m.stream), std::move(info));
        else
            it->second.handler->on_outbound_failure(m.stream.error(), std::move(info));
    }

    Result<void, DialError> dial(DialOpts opts) {
        const ConnectionId id = opts.connection_id;
        // Tells the behaviour and returns the error, but queues no event for the application: the
        // caller has the answer in hand.
        auto refuse = [&](DialError e) -> Result<void, DialError> {
            cb().on_swarm_event(from_swarm::DialFailure{opts.peer, e, id});
            return e;
        };
        if (opts.peer && *opts.peer == local) return refuse(DialError{DialError::Kind::LocalPeerId, {}, {}});
        if (opts.peer) {
            // A connection being closed still counts as connected until its Ended message is
            // handled.
            const bool connected = by_peer.contains(*opts.peer);
            // Only dials that named this peer are seen; one made by address alone does not count,
            // even if it leads to the same peer.
            const bool dialing = std::any_of(pending.begin(), pending.end(), [&](const auto& kv) {
                return kv.second.outbound && kv.second.peer == opts.peer;
            });
            bool go = true;
            switch (opts.condition) {
            case PeerCondition::Disconnected: go = !connected; break;
            case PeerCondition::NotDialing: go = !dialing; break;
            case PeerCondition::DisconnectedAndNotDialing: go = !connected && !dialing; break;
            case PeerCondition::Always: go = true; break;
            }
            if (!go)
                return refuse(DialError{DialError::Kind::DialPeerConditionFalse, std::string(to_string(opts.condition)), {}});
        }
        // Asked even when its addresses will not be used, since the behaviour can also refuse the
        // dial here.
        auto extra = cb().handle_pending_outbound_connection(id, opts.peer, opts.addresses);
        if (!extra) return refuse(DialError{DialError::Kind::Denied, extra.error().cause, {}});
        std::vector<Multiaddr> candidates = opts.addresses;
        if (opts.extend_addresses_through_behaviour)
            candidates.insert(candidates.end(), extra->begin(), extra->end());
        std::deque<Multiaddr> queue;
        for (auto& a : candidates) {
            const auto in_address = a.peer_id();
            if (opts.peer && in_address && *in_address != *opts.peer) continue;  // names another peer
            Multiaddr full = (opts.peer && !in_address) ? a.with(Component::p2p(*opts.peer)) : a;
            if (std::find(queue.begin(), queue.end(), full) == queue.end()) queue.push_back(std::move(full));
        }
        if (queue.empty()) return refuse(DialError{DialError::Kind::NoAddresses, {}, {}});

        auto shared = std::make_shared<DialShared>();
        // At least one worker and no more than there are addresses: a factor of 8 with 3 addresses
        // gives 3, and a factor of 0 gives 1. The size is read before the queue is moved.
        const std::size_t workers = std::min(std::max<std::size_t>(config.dial_concurrency_factor, 1), queue.size());
        shared->queue = std::move(queue);
        // Set before the first spawn, as a worker lowers it when it finishes.
        shared->workers = workers;
        PendingRec p;
        p.outbound = true;
        p.peer = opts.peer;
        p.shared = std::make_shared<ConnShared>();
        p.started = runtime::Clock::now();
        for (std::size_t i = 0; i < workers; ++i)
            p.tasks.push_back(rt.spawn(dial_worker(rt, tx, id, shared, p.shared, config)));
        pending.emplace(id, std::move(p));
        emit(swarm_event::Dialing{opts.peer, id});
        return {};
    }

    void act(ErasedBehaviour::Action a) {
        std::visit(
            [&](auto&& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, DialOpts>) {
                    (void)dial(std::move(v));  // the behaviour learns of a refusal as a DialFailure
                } else if constexpr (std::is_same_v<T, NotifyHandler>) {
                    // Stays null when the named connection is gone or belongs to another peer, and
                    // the notice is then dropped. Without a connection named, the peer's oldest
                    // one is used.
                    ConnRec* target = nullptr;
                    if (v.connection) {
                        auto it = conns.find(*v.connection);
                        if (it != conns.end() && it->second.peer == v.peer) target = &it->second;
                    } else if (auto p = by_peer.find(v.peer); p != by_peer.end() && !p->second.empty()) {
                        target = &conns.at(p->second.front());
                    }
                    if (target && !target->closing) target->handler->on_behaviour_event(std::move(v.notice));
                } else if constexpr (std::is_same_v<T, CloseConnection>) {
                    if (v.connection) {
                        auto it = conns.find(*v.connection);
                        if (it != conns.end() && it->second.peer == v.peer) close(it->second);
                    } else if (auto p = by_peer.find(v.peer); p != by_peer.end()) {
                        // close only marks the record and closes the muxer, so the list being
                        // walked does not change.
                        for (auto id : p->second) close(conns.at(id));
                    }
                } else if constexpr (std::is_same_v<T, NewExternalAddrCandidate>) {
                    cb().on_swarm_event(from_swarm::NewExternalAddrCandidate{v.address});
                    emit(swarm_event::NewExternalAddrCandidate{std::move(v.address)});
                } else if constexpr (std::is_same_v<T, ExternalAddrConfirmed>) {
                    add_external(std::move(v.address));
                } else if constexpr (std::is_same_v<T, ExternalAddrExpired>) {
                    remove_external(v.address);
                } else if constexpr (std::is_same_v<T, NewExternalAddrOfPeer>) {
                    cb().on_swarm_event(from_swarm::NewExternalAddrOfPeer{v.peer, v.address});
                    emit(swarm_event::NewExternalAddrOfPeer{std::move(v.peer), std::move(v.address)});
                }
            },
            std::move(a));
    }

    void add_external(Multiaddr a) {
        // A known address is ignored, so it is confirmed once until it is removed.
        if (std::find(external.begin(), external.end(), a) != external.end()) return;
        external.push_back(a);
        cb().on_swarm_event(from_swarm::ExternalAddrConfirmed{a});
        emit(swarm_event::ExternalAddrConfirmed{std::move(a)});
    }
    void remove_external(const Multiaddr& a) {
        auto it = std::find(external.begin(), external.end(), a);
        if (it == external.end()) return;
        external.erase(it);
        cb().on_swarm_event(from_swarm::ExternalAddrExpired{a});
        emit(swarm_event::ExternalAddrExpired{a});
    }

    /// Polls every handler; true when any did something.
    bool poll_handlers(PollContext& cx) {
        bool progress = false;
        for (auto& [id, c] : conns) {
            if (c.closing) continue;
            for (int i = 0; i < 32; ++i) {  // bounded, so one busy handler cannot hold the swarm
                auto a = c.handler->poll(cx);
                if (!a) break;
                progress = true;
                // A std::any is an event for the behaviour; the other kind handled here asks for
                // an outbound stream.
                if (auto* ev = std::get_if<std::any>(&*a)) {
                    cb().on_connection_handler_event(c.peer, id, std::move(*ev));
                } else {
                    auto& req = std::get<OutboundStreamRequest>(*a);
                    const std::uint64_t seq = next_seq++;
                    outbound_info.emplace(seq, std::move(req.info));
                    // Kept with the connection so that the destructor can abort an open still
                    // under way.
                    c.tasks.push_back(rt.spawn(open_task(tx, id, seq, c.muxer, std::move(req.protocols),
                                                         config.stream_negotiation_timeout)));
                }
                // Handling the event may have started a close, and a closing handler is not polled
                // again.
                if (c.closing) break;
            }
            if (auto p = c.handler->inbound_protocols(); p != c.protocols) {
                c.protocols = p;
                // Streams accepted from now on use the new list; negotiations under way keep the
                // copy they started with.
                c.shared->set(p);
                c.handler->on_local_protocols(p);
            }
            // Finished stream tasks need not be kept.
            std::erase_if(c.tasks, [](const auto& t) { return t.is_finished(); });
        }
        return progress;
    }

    void check_idle(PollContext& cx) {
        for (auto& [id, c] : conns) {
            if (c.closing) continue;
            if (c.handler->keep_alive()) {
                // Any use starts the count afresh, so the full timeout has to pass without a break
                // before the connection is closed.
                c.idle_since.reset();
                continue;
            }
            if (!c.idle_since) c.idle_since = cx.now();
            const auto due = *c.idle_since + config.idle_connection_timeout;
            // Idle since second 100 with a timeout of 10 s: a check at 105 asks to be woken at
            // 110, and the check at 110 closes. A timeout of 0 closes at the first idle check.
            if (cx.now() >= due)
                close(c);
            else
                cx.wake_at(due);
        }
    }
};

}  // namespace detail

SwarmCore::SwarmCore(runtime::Handle rt, Keypair identity, detail::ErasedBehaviour& behaviour, SwarmConfig config)
    : m(std::make_unique<detail::SwarmCoreState>(rt, std::move(identity), behaviour, std::move(config),
                                                 runtime::mpsc::unbounded_channel<detail::SwarmMessage>())) {}

// Stops the tasks without telling the behaviour or queueing events, as nobody is left to poll for
// them.
SwarmCore::~SwarmCore() {
    for (auto& [id, l] : m->listeners) l.task.abort();
    for (auto& [id, p] : m->pending)
        for (auto& t : p.tasks) t.abort();
    for (auto& [id, c] : m->conns) {
        c.muxer->close();
        for (auto& t : c.tasks) t.abort();
    }
}

const PeerId& SwarmCore::local_peer_id() const noexcept { return m->local; }

Result<ListenerId, TransportError> SwarmCore::listen(const Multiaddr& address) {
    auto l = m->config.transport->listen(address);
    if (!l) return l.error();
    const ListenerId id = ListenerId::next();
    // Read before the listener moves into its task, which then owns it.
    auto addresses = (*l)->listen_addresses();
    auto task = m->rt.spawn(detail::listener_task(m->tx, id, std::move(*l)));
    // Goes to the behaviour alone; the application sees only the addresses that follow.
    m->cb().on_swarm_event(from_swarm::NewListener{id});
    for (const auto& a : addresses) {
        m->cb().on_swarm_event(from_swarm::NewListenAddr{id, a});
        m->emit(swarm_event::NewListenAddr{id, a});
    }
    m->listeners.emplace(id, detail::SwarmCoreState::ListenerRec{std::move(task), std::move(addresses)});
    return id;
}

bool SwarmCore::remove_listener(ListenerId id) {
    auto it = m->listeners.find(id);
    if (it == m->listeners.end()) return false;
    it->second.task.abort();
    auto addresses = std::move(it->second.addresses);
    m->listeners.erase(it);
    for (const auto& a : addresses) {
        m->cb().on_swarm_event(from_swarm::ExpiredListenAddr{id, a});
        m->emit(swarm_event::ExpiredListenAddr{id, a});
    }
    m->cb().on_swarm_event(from_swarm::ListenerClosed{id, std::nullopt});
    m->emit(swarm_event::ListenerClosed{id, std::move(addresses), std::nullopt});
    // This can be called while nothing is polling, so the waiting side has to be told that events
    // are queued.
    m->waker->notify_one();
    return true;
}

Result<void, DialError> SwarmCore::dial(DialOpts opts) {
    auto r = m->dial(std::move(opts));
    m->waker->notify_one();  // events may be queued
    return r;
}

bool SwarmCore::close_connection(ConnectionId id) {
    // An established connection ends later, through its Ended message, and gives false if it was
    // closing already. A pending one is aborted at once.
    if (auto it = m->conns.find(id); it != m->conns.end()) return m->close(it->second);
    if (m->pending.contains(id)) {
        m->abort_pending(id);
        m->waker->notify_one();
        return true;
    }
    return false;
}

bool SwarmCore::disconnect_peer_id(const PeerId& peer) {
    bool any = false;
    if (auto p = m->by_peer.find(peer); p != m->by_peer.end()) {
        // close stands left of the ||, otherwise the first success would skip the remaining
        // connections.
        for (auto id : p->second) any = m->close(m->conns.at(id)) || any;
    }
    // Collected first, because abort_pending erases from pending and would break a loop over it.
    std::vector<ConnectionId> dials;
    for (const auto& [id, p] : m->pending)
        if (p.outbound && p.peer == peer) dials.push_back(id);
    for (auto id : dials) m->abort_pending(id);
    if (!dials.empty()) m->waker->notify_one();
    return any || !dials.empty();
}

bool SwarmCore::is_connected(const PeerId& peer) const { return m->by_peer.contains(peer); }

std::vector<PeerId> SwarmCore::connected_peers() const {
    std::vector<PeerId> out;
    out.reserve(m->by_peer.size());
    for (const auto& [peer, ids] : m->by_peer) out.push_back(peer);
    return out;
}

// Ids come in the order the connections were established; an unknown peer gives an empty list.
std::vector<ConnectionId> SwarmCore::connections_of(const PeerId& peer) const {
    auto it = m->by_peer.find(peer);
    return it == m->by_peer.end() ? std::vector<ConnectionId>{} : it->second;
}

std::vector<Multiaddr> SwarmCore::listeners() const {
    std::vector<Multiaddr> out;
    for (const auto& [id, l] : m->listeners) out.insert(out.end(), l.addresses.begin(), l.addresses.end());
    return out;
}

std::vector<Multiaddr> SwarmCore::external_addresses() const { return m->external; }
void SwarmCore::add_external_address(Multiaddr address) {
    m->add_external(std::move(address));
    m->waker->notify_one();
}
void SwarmCore::remove_external_address(const Multiaddr& address) {
    m->remove_external(address);
    m->waker->notify_one();
}
std::size_t SwarmCore::num_pending() const { return m->pending.size(); }

// Index 0 says that the behaviour has an event of its own, and index 1 holds one of the swarm's.
// Nothing means there is no more to do until the next wake-up.
std::optional<std::variant<detail::ErasedBehaviour::EventReady, CoreEvent>> SwarmCore::poll_next() {
    using Out = std::variant<detail::ErasedBehaviour::EventReady, CoreEvent>;
    auto pop = [&]() -> Out {
        Out out(std::in_place_index<1>, std::move(m->events.front()));
        m->events.pop_front();
        return out;
    };
    (void)m->waker->try_take();  // this pass looks at everything a wake-up could be about
    // Collected anew by the polls below, so a time asked for by a connection that has since closed
    // does not linger.
    m->deadline.reset();
    bool progress = false;
    // Bounded, so a stream of work that yields no event cannot keep the thread from other tasks.
    for (int round = 0; round < 64; ++round) {
        // Queued events are handed out, one per call, before new work creates more of them.
        if (!m->events.empty()) return pop();
        progress = false;
        // The inbox is emptied first, so that handlers and the behaviour are polled against
        // up-to-date connections.
        for (;;) {
            auto r = m->rx.try_recv();
            if (!r) break;
            std::visit([&](auto&& body) { m->handle(std::move(body)); }, std::move(r.value().body));
            progress = true;
        }
        if (!m->events.empty()) return pop();
        PollContext cx(m->rt, m->waker, runtime::Clock::now());
        // poll_handlers stands on the left so that it runs even when a message has already counted
        // as progress.
        progress = m->poll_handlers(cx) || progress;
        if (!m->events.empty()) return pop();
        if (auto a = m->behaviour.poll(cx)) {
            progress = true;
            if (std::holds_alternative<detail::ErasedBehaviour::EventReady>(*a))
                return Out(std::in_place_index<0>, detail::ErasedBehaviour::EventReady{});
            m->act(std::move(*a));
        }
        // Runs after the handlers and the behaviour, so a stream request just taken up can keep
        // its connection from looking idle.
        m->check_idle(cx);
        if (auto d = cx.deadline(); d && (!m->deadline || *d < *m->deadline)) m->deadline = d;
        if (!progress && m->events.empty()) return std::nullopt;
    }
    if (!m->events.empty()) return pop();
    m->waker->notify_one();  // still busy: come back after the others had their turn
    return std::nullopt;
}

// Sets the three things that can end the wait: a message in the inbox, a notification on the
// waker, and the deadline if one was asked for.
void SwarmCore::arm(const std::shared_ptr<runtime::detail::Waker>& w, const boost::asio::any_io_executor& ex) {
    m->rx.arm(w);
    m->waker->arm(w);
    if (m->deadline) {
        m->timer = std::make_unique<boost::asio::steady_timer>(ex, *m->deadline);
        m->timer->async_wait([w](const boost::system::error_code& ec) {
            // A cancelled timer completes with an error, so taking it down in disarm does not
            // cause a wake-up.
            if (!ec) w->wake();
        });
    }
}

void SwarmCore::disarm(const std::shared_ptr<runtime::detail::Waker>& w) {
    m->rx.disarm(w);
    m->waker->disarm(w);
    // Destroying the timer cancels its wait.
    m->timer.reset();
}

}  // namespace tessaril::libp2p
