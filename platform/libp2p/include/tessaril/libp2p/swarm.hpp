#pragma once
// The swarm: the one owner of a node's connections and listeners, driven
// by a `NetworkBehaviour` that decides what happens on them.
//
//   Swarm<MyBehaviour> swarm(rt, identity, MyBehaviour{...}, {.idle_connection_timeout = 60s});
//   (void)swarm.listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
//   for (;;) {
//       auto r = co_await runtime::select(on_swarm(swarm), runtime::on_recv(commands));
//       ...
//   }
//
// Shape. The swarm belongs to one task; every method and every behaviour
// callback runs there. Each connection runs as a task of its own (upgrade,
// Yamux, inbound stream negotiation) and reports to the swarm over its
// inbox; a connection's handler lives in the swarm beside the behaviour and
// does stream I/O in tasks it spawns, which wake the swarm when they have
// something to say. `on_swarm(swarm)` is a branch of `runtime::select`: it is
// ready when the swarm has an event, and wakes on connection reports,
// handler and behaviour wake-ups and behaviour timers. `.when(false)`
// leaves the swarm unpolled for that select.
//
// Behaviour callbacks, in the order a connection meets them:
//   inbound:  handle_pending_inbound_connection -> (upgrade) ->
//             handle_established_inbound_connection -> on_swarm_event(ConnectionEstablished)
//   outbound: handle_pending_outbound_connection -> (dial, upgrade) ->
//             handle_established_outbound_connection -> on_swarm_event(ConnectionEstablished)
// A denial or a failure on the way becomes ListenFailure (inbound) or
// DialFailure (outbound) for the behaviour, so counts taken at the pending
// stage are given back.
//
// Handler and behaviour talk through `std::any` notices: a behaviour knows
// its own handler's types; the composition tags them with the member's
// position.

#include <any>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "tessaril/libp2p/bandwidth.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/libp2p/stream.hpp"
#include "tessaril/libp2p/transport.hpp"
#include "tessaril/libp2p/upgrade.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/notify.hpp"
#include "tessaril/runtime/select.hpp"

namespace tessaril::libp2p {

namespace dns {
class Resolver;
}

// ---------------------------------------------------------------- ids

/// A connection's id, unique in the process: taken from one counter that
/// every swarm shares, so ids handed out before a dial (see DialOpts) never
/// collide with ids of connections that arrive meanwhile.
struct ConnectionId {
    std::uint64_t value = 0;
    /// The next id of the process-wide counter (from 1).
    [[nodiscard]] static ConnectionId next() noexcept;
    [[nodiscard]] std::string to_string() const { return std::to_string(value); }
    friend auto operator<=>(const ConnectionId&, const ConnectionId&) = default;
};

/// A listener's id, unique in the process.
struct ListenerId {
    std::uint64_t value = 0;
    [[nodiscard]] static ListenerId next() noexcept;
    friend auto operator<=>(const ListenerId&, const ListenerId&) = default;
};

}  // namespace tessaril::libp2p

template <>
struct std::hash<tessaril::libp2p::ConnectionId> {
    std::size_t operator()(const tessaril::libp2p::ConnectionId& id) const noexcept {
        return std::hash<std::uint64_t>{}(id.value);
    }
};

namespace tessaril::libp2p {

/// Which end of a connection we are, with the addresses of that end.
struct ConnectedPoint {
    enum class Role : std::uint8_t { Dialer, Listener };
    Role role = Role::Dialer;
    Multiaddr address;         ///< Dialer: the address dialled
    Multiaddr local_addr;      ///< Listener: the address it arrived on
    Multiaddr send_back_addr;  ///< Listener: the remote's address as seen here

    [[nodiscard]] static ConnectedPoint dialer(Multiaddr address) {
        return {Role::Dialer, std::move(address), {}, {}};
    }
    [[nodiscard]] static ConnectedPoint listener(Multiaddr local, Multiaddr send_back) {
        return {Role::Listener, {}, std::move(local), std::move(send_back)};
    }
    [[nodiscard]] bool is_dialer() const noexcept { return role == Role::Dialer; }
    /// The remote's address: dialled, or the send-back address.
    [[nodiscard]] const Multiaddr& remote_address() const noexcept { return is_dialer() ? address : send_back_addr; }
    friend bool operator==(const ConnectedPoint&, const ConnectedPoint&) = default;
};

// ---------------------------------------------------------------- errors

/// Why a behaviour refused a connection; `cause` is its display text
/// ("connection limit exceeded: at most 200 pending incoming connections
/// are allowed").
struct ConnectionDenied {
    std::string cause;
    [[nodiscard]] const std::string& message() const noexcept { return cause; }
    friend bool operator==(const ConnectionDenied&, const ConnectionDenied&) = default;
};

/// Why a dial failed.
struct DialError {
    enum class Kind : std::uint8_t {
        LocalPeerId,            ///< "dial refused: the peer id is our own"
        NoAddresses,            ///< "dial refused: no addresses to dial"
        DialPeerConditionFalse, ///< "dial refused: condition {detail} is false"
        Aborted,                ///< "dial aborted"
        WrongPeerId,            ///< "wrong peer id: {detail}" (the peer id obtained)
        Denied,                 ///< "connection denied: {denied cause}"
        Transport,              ///< "transport failed: {address}: {error}; ..."
    };
    Kind kind = Kind::Transport;
    std::string detail;
    std::vector<std::pair<Multiaddr, TransportError>> errors;  ///< Transport: one per address tried

    [[nodiscard]] std::string message() const;
    friend bool operator==(const DialError&, const DialError&) = default;
};

/// Why an inbound connection failed before it was established.
struct ListenError {
    enum class Kind : std::uint8_t {
        Aborted,      ///< "connection aborted"
        WrongPeerId,  ///< "wrong peer id: {detail}"
        Denied,       ///< "connection denied: {detail}"
        Transport,    ///< "{detail}": the transport's text
    };
    Kind kind = Kind::Transport;
    std::string detail;
    [[nodiscard]] std::string message() const;
    friend bool operator==(const ListenError&, const ListenError&) = default;
};

// ---------------------------------------------------------------- dialling

/// When a dial to a known peer goes ahead.
enum class PeerCondition : std::uint8_t {
    Disconnected,               ///< "disconnected": no established connection to it
    NotDialing,                 ///< "not dialing": no dial to it in progress
    DisconnectedAndNotDialing,  ///< "disconnected and not dialing": neither (the default)
    Always,                     ///< "always"
};
[[nodiscard]] std::string_view to_string(PeerCondition c) noexcept;

/// What to dial. The connection id is taken from the process-wide counter
/// when the options are made, so a caller can record it before dialling.
struct DialOpts {
    std::optional<PeerId> peer;
    std::vector<Multiaddr> addresses;
    PeerCondition condition = PeerCondition::DisconnectedAndNotDialing;
    /// Default false: addresses the behaviour offers for the peer are not
    /// added (the behaviour still judges the dial).
    bool extend_addresses_through_behaviour = false;
    ConnectionId connection_id = ConnectionId::next();

    [[nodiscard]] static DialOpts to_peer(PeerId peer, std::vector<Multiaddr> addresses = {}) {
        DialOpts o;
        o.peer = std::move(peer);
        o.addresses = std::move(addresses);
        return o;
    }
    /// A dial to an address alone: the /p2p/ part, if any, names the peer.
    [[nodiscard]] static DialOpts to_address(Multiaddr address) {
        DialOpts o;
        o.peer = address.peer_id();
        o.condition = PeerCondition::Always;
        o.addresses.push_back(std::move(address));
        return o;
    }
};

// ---------------------------------------------------------------- what the swarm tells behaviours

namespace from_swarm {
struct ConnectionEstablished {
    PeerId peer;
    ConnectionId connection_id;
    ConnectedPoint endpoint;
    std::uint32_t other_established = 0;  ///< the peer's other established connections
};
struct ConnectionClosed {
    PeerId peer;
    ConnectionId connection_id;
    ConnectedPoint endpoint;
    std::uint32_t remaining_established = 0;
    std::optional<TransportError> cause;
};
struct DialFailure {
    std::optional<PeerId> peer;
    DialError error;
    ConnectionId connection_id;
};
/// An inbound connection admitted as pending that failed or was denied.
struct ListenFailure {
    Multiaddr local_addr;
    Multiaddr send_back_addr;
    ListenError error;
    ConnectionId connection_id;
    std::optional<PeerId> peer;
};
struct NewListener { ListenerId listener_id; };
struct NewListenAddr { ListenerId listener_id; Multiaddr address; };
struct ExpiredListenAddr { ListenerId listener_id; Multiaddr address; };
struct ListenerError { ListenerId listener_id; TransportError error; };
struct ListenerClosed { ListenerId listener_id; std::optional<TransportError> reason; };
struct NewExternalAddrCandidate { Multiaddr address; };
struct ExternalAddrConfirmed { Multiaddr address; };
struct ExternalAddrExpired { Multiaddr address; };
struct NewExternalAddrOfPeer { PeerId peer; Multiaddr address; };
}  // namespace from_swarm

using FromSwarm = std::variant<from_swarm::ConnectionEstablished, from_swarm::ConnectionClosed,
                               from_swarm::DialFailure, from_swarm::ListenFailure, from_swarm::NewListener,
                               from_swarm::NewListenAddr, from_swarm::ExpiredListenAddr,
                               from_swarm::ListenerError, from_swarm::ListenerClosed,
                               from_swarm::NewExternalAddrCandidate, from_swarm::ExternalAddrConfirmed,
                               from_swarm::ExternalAddrExpired, from_swarm::NewExternalAddrOfPeer>;

// ---------------------------------------------------------------- polling

/// Given to every `poll`: the runtime to spawn on, the swarm's waker and a
/// way to ask for a wake-up at an instant.
class PollContext {
public:
    PollContext(runtime::Handle rt, std::shared_ptr<runtime::Notifier> waker, runtime::Instant now)
        : m_rt(rt), m_waker(std::move(waker)), m_now(now) {}
    [[nodiscard]] runtime::Handle runtime() const noexcept { return m_rt; }
    /// Notify it (from any task) to have the swarm poll again.
    [[nodiscard]] const std::shared_ptr<runtime::Notifier>& waker() const noexcept { return m_waker; }
    [[nodiscard]] runtime::Instant now() const noexcept { return m_now; }
    /// Asks to be polled again no later than `at`.
    void wake_at(runtime::Instant at) noexcept {
        if (!m_deadline || at < *m_deadline) m_deadline = at;
    }
    [[nodiscard]] std::optional<runtime::Instant> deadline() const noexcept { return m_deadline; }

private:
    runtime::Handle m_rt;
    std::shared_ptr<runtime::Notifier> m_waker;
    runtime::Instant m_now;
    std::optional<runtime::Instant> m_deadline;
};

// ---------------------------------------------------------------- connection handlers

/// Asks the swarm to open a stream on the handler's connection.
struct OutboundStreamRequest {
    std::vector<std::string> protocols;
    std::any info;  ///< handed back with the stream or the failure
};

/// What a handler's poll yields.
using HandlerAction = std::variant<std::any /* event for its behaviour */, OutboundStreamRequest>;

/// The per-connection part of a behaviour, owned by the swarm and called on
/// its task.
class ConnectionHandler {
public:
    virtual ~ConnectionHandler() = default;
    /// The protocols inbound streams may be negotiated to now.
    [[nodiscard]] virtual std::vector<std::string> inbound_protocols() const { return {}; }
    virtual void on_inbound_stream(NegotiatedStream stream) { stream.stream->reset(); }
    virtual void on_outbound_stream(NegotiatedStream stream, std::any /*info*/) { stream.stream->reset(); }
    virtual void on_outbound_failure(TransportError /*error*/, std::any /*info*/) {}
    virtual void on_behaviour_event(std::any /*notice*/) {}
    /// Every protocol the connection's handlers accept now (identify
    /// announces them); called once established and on each change.
    virtual void on_local_protocols(const std::vector<std::string>& /*protocols*/) {}
    /// True while the handler needs the connection open; once every handler
    /// says false the idle timeout runs.
    [[nodiscard]] virtual bool keep_alive() const { return false; }
    virtual std::optional<HandlerAction> poll(PollContext& /*cx*/) { return std::nullopt; }
};

/// A handler that does nothing and keeps nothing alive.
class DummyHandler final : public ConnectionHandler {};

/// Where a handler's stream tasks leave their results: any task pushes, the
/// handler pops in its poll. The handler hands it the swarm's waker at every
/// poll (it is polled right after it is made, before any of its tasks can
/// finish), so a push wakes the swarm.
template <class T>
class Mailbox {
public:
    void push(T value) {
        std::shared_ptr<runtime::Notifier> w;
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(value));
            w = m_waker;
        }
        if (w) w->notify_one();
    }
    std::optional<T> pop(const PollContext& cx) {
        std::lock_guard lock(m_mutex);
        m_waker = cx.waker();
        if (m_items.empty()) return std::nullopt;
        T v = std::move(m_items.front());
        m_items.pop_front();
        return v;
    }

private:
    std::mutex m_mutex;
    std::deque<T> m_items;
    std::shared_ptr<runtime::Notifier> m_waker;
};

// ---------------------------------------------------------------- behaviours

/// A behaviour asks the swarm for these from its poll.
template <class E>
struct GenerateEvent {
    E event;
};
/// Which connections of a peer a notice goes to.
struct NotifyHandler {
    PeerId peer;
    std::optional<ConnectionId> connection;  ///< none: any one connection of the peer
    std::any notice;
};
/// Closes one connection of a peer, or all of them.
struct CloseConnection {
    PeerId peer;
    std::optional<ConnectionId> connection;  ///< none: every connection of the peer
};
struct NewExternalAddrCandidate { Multiaddr address; };
struct ExternalAddrConfirmed { Multiaddr address; };
struct ExternalAddrExpired { Multiaddr address; };
struct NewExternalAddrOfPeer { PeerId peer; Multiaddr address; };

template <class E>
using ToSwarm = std::variant<GenerateEvent<E>, DialOpts, NotifyHandler, CloseConnection, NewExternalAddrCandidate,
                             ExternalAddrConfirmed, ExternalAddrExpired, NewExternalAddrOfPeer>;

/// The callbacks every behaviour answers, whatever its event type. The
/// defaults admit every connection, give it a DummyHandler and ignore the rest.
class BehaviourCallbacks {
public:
    virtual ~BehaviourCallbacks() = default;
    virtual Result<void, ConnectionDenied> handle_pending_inbound_connection(ConnectionId, const Multiaddr& /*local*/,
                                                                             const Multiaddr& /*remote*/) {
        return {};
    }
    virtual Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_inbound_connection(
        ConnectionId, const PeerId&, const Multiaddr& /*local*/, const Multiaddr& /*remote*/) {
        return std::unique_ptr<ConnectionHandler>(std::make_unique<DummyHandler>());
    }
    /// Extra addresses for the dial (used only when the dial asks for them).
    virtual Result<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        ConnectionId, const std::optional<PeerId>&, const std::vector<Multiaddr>& /*addresses*/) {
        return std::vector<Multiaddr>{};
    }
    virtual Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_outbound_connection(
        ConnectionId, const PeerId&, const Multiaddr& /*address*/) {
        return std::unique_ptr<ConnectionHandler>(std::make_unique<DummyHandler>());
    }
    virtual void on_swarm_event(const FromSwarm&) {}
    virtual void on_connection_handler_event(const PeerId&, ConnectionId, std::any /*event*/) {}
};

/// A behaviour emitting events of type E.
template <class E>
class NetworkBehaviour : public BehaviourCallbacks {
public:
    using OutEvent = E;
    virtual std::optional<ToSwarm<E>> poll(PollContext& cx) = 0;
};

/// The event type of a behaviour that never emits one.
struct NoEvent {
    friend bool operator==(NoEvent, NoEvent) = default;
};

// ---------------------------------------------------------------- swarm events

namespace swarm_event {
struct ConnectionEstablished {
    PeerId peer;
    ConnectionId connection_id;
    ConnectedPoint endpoint;
    std::uint32_t num_established = 0;  ///< the peer's established connections, this one included
    runtime::Duration established_in{};
};
struct ConnectionClosed {
    PeerId peer;
    ConnectionId connection_id;
    ConnectedPoint endpoint;
    std::uint32_t num_established = 0;  ///< the peer's connections still established
    std::optional<TransportError> cause;  ///< none when closed on our side
};
struct IncomingConnection {
    ConnectionId connection_id;
    Multiaddr local_addr;
    Multiaddr send_back_addr;
};
struct IncomingConnectionError {
    ConnectionId connection_id;
    Multiaddr local_addr;
    Multiaddr send_back_addr;
    ListenError error;
    std::optional<PeerId> peer;
};
struct OutgoingConnectionError {
    ConnectionId connection_id;
    std::optional<PeerId> peer;
    DialError error;
};
struct NewListenAddr { ListenerId listener_id; Multiaddr address; };
struct ExpiredListenAddr { ListenerId listener_id; Multiaddr address; };
struct ListenerClosed {
    ListenerId listener_id;
    std::vector<Multiaddr> addresses;
    std::optional<TransportError> reason;  ///< none when closed on request
};
struct ListenerError { ListenerId listener_id; TransportError error; };
struct Dialing {
    std::optional<PeerId> peer;
    ConnectionId connection_id;
};
struct NewExternalAddrCandidate { Multiaddr address; };
struct ExternalAddrConfirmed { Multiaddr address; };
struct ExternalAddrExpired { Multiaddr address; };
struct NewExternalAddrOfPeer { PeerId peer; Multiaddr address; };
}  // namespace swarm_event

template <class E>
using SwarmEvent =
    std::variant<E, swarm_event::ConnectionEstablished, swarm_event::ConnectionClosed,
                 swarm_event::IncomingConnection, swarm_event::IncomingConnectionError,
                 swarm_event::OutgoingConnectionError, swarm_event::NewListenAddr, swarm_event::ExpiredListenAddr,
                 swarm_event::ListenerClosed, swarm_event::ListenerError, swarm_event::Dialing,
                 swarm_event::NewExternalAddrCandidate, swarm_event::ExternalAddrConfirmed,
                 swarm_event::ExternalAddrExpired, swarm_event::NewExternalAddrOfPeer>;

/// The swarm's own events, without the behaviour's.
using CoreEvent = SwarmEvent<NoEvent>;

// ---------------------------------------------------------------- configuration

struct SwarmConfig {
    /// Default 0: a connection no handler keeps alive is closed at once.
    runtime::Duration idle_connection_timeout{};
    /// Default 8: addresses of one dial tried at the same time.
    std::size_t dial_concurrency_factor = 8;
    /// Default 128: inbound streams negotiating at once per connection;
    /// more are reset.
    std::size_t max_negotiating_inbound_streams = 128;
    /// Default 10 s: the most one stream's protocol negotiation may take.
    runtime::Duration stream_negotiation_timeout = std::chrono::seconds(10);
    /// Default none: TCP upgraded by Noise and Yamux (`tcp_transport`) with
    /// `upgrade`, `bandwidth` and `resolver` below. When set, every listen
    /// and dial goes through it, and those three are the transport's own
    /// business (a QUIC node's: `quic::make_transport`).
    std::shared_ptr<Transport> transport;
    /// Transport settings: the 10 s set-up limit, Yamux and TCP.
    UpgradeConfig upgrade{};
    /// Default none; when set, every connection's bytes are counted in it.
    std::shared_ptr<const Bandwidth> bandwidth;
    /// Default none: an address holding a name (/dns, /dns4, /dns6,
    /// /dnsaddr) fails as TCP does not take it. When set, such dials are
    /// resolved through it (dns.hpp), the lookups inside the set-up limit.
    std::shared_ptr<dns::Resolver> resolver;
};

// ---------------------------------------------------------------- the core

namespace detail {
struct SwarmMessage;
struct SwarmCoreState;

/// What the core needs of a behaviour, event type erased: the typed Swarm
/// keeps the events and the core only learns that one is ready.
class ErasedBehaviour {
public:
    struct EventReady {};
    using Action = std::variant<EventReady, DialOpts, NotifyHandler, CloseConnection, NewExternalAddrCandidate,
                                ExternalAddrConfirmed, ExternalAddrExpired, NewExternalAddrOfPeer>;
    virtual ~ErasedBehaviour() = default;
    virtual BehaviourCallbacks& callbacks() = 0;
    virtual std::optional<Action> poll(PollContext& cx) = 0;
};
}  // namespace detail

/// The event-type-free part of the swarm. Use `Swarm<B>`.
class SwarmCore {
public:
    SwarmCore(runtime::Handle rt, Keypair identity, detail::ErasedBehaviour& behaviour, SwarmConfig config);
    ~SwarmCore();
    SwarmCore(const SwarmCore&) = delete;
    SwarmCore& operator=(const SwarmCore&) = delete;

    [[nodiscard]] const PeerId& local_peer_id() const noexcept;
    /// Starts listening; NewListenAddr events follow.
    Result<ListenerId, TransportError> listen(const Multiaddr& address);
    /// Stops a listener; false when it is not ours (any more).
    bool remove_listener(ListenerId id);
    /// Dials. Refusals that need no network come back at once (own peer id,
    /// no addresses, condition false, denied); the behaviour sees them as a
    /// DialFailure too. Later failures come as OutgoingConnectionError.
    Result<void, DialError> dial(DialOpts opts);
    /// Closes one connection; false (and nothing happens) when it is gone.
    bool close_connection(ConnectionId id);
    /// Closes every connection of `peer` and aborts its dials; false when
    /// there was neither.
    bool disconnect_peer_id(const PeerId& peer);
    [[nodiscard]] bool is_connected(const PeerId& peer) const;
    [[nodiscard]] std::vector<PeerId> connected_peers() const;
    [[nodiscard]] std::vector<ConnectionId> connections_of(const PeerId& peer) const;
    [[nodiscard]] std::vector<Multiaddr> listeners() const;
    [[nodiscard]] std::vector<Multiaddr> external_addresses() const;
    void add_external_address(Multiaddr address);
    void remove_external_address(const Multiaddr& address);
    [[nodiscard]] std::size_t num_pending() const;

    /// The next swarm event, the behaviour's marked EventReady (the caller
    /// takes it from the behaviour's queue); none when nothing is ready.
    std::optional<std::variant<detail::ErasedBehaviour::EventReady, CoreEvent>> poll_next();

    // Select support.
    void arm(const std::shared_ptr<runtime::detail::Waker>& w, const boost::asio::any_io_executor& ex);
    void disarm(const std::shared_ptr<runtime::detail::Waker>& w);

private:
    std::unique_ptr<detail::SwarmCoreState> m;
};

/// The swarm over a behaviour B (a NetworkBehaviour<E>).
template <class B>
class Swarm {
public:
    using Event = SwarmEvent<typename B::OutEvent>;

    Swarm(runtime::Handle rt, Keypair identity, B behaviour, SwarmConfig config = {})
        : m_adapter(std::make_unique<Adapter>(std::move(behaviour))),
          m_core(std::make_unique<SwarmCore>(rt, std::move(identity), *m_adapter, std::move(config))) {}

    [[nodiscard]] B& behaviour() noexcept { return m_adapter->behaviour; }
    [[nodiscard]] SwarmCore& core() noexcept { return *m_core; }
    [[nodiscard]] const PeerId& local_peer_id() const noexcept { return m_core->local_peer_id(); }
    Result<ListenerId, TransportError> listen(const Multiaddr& a) { return m_core->listen(a); }
    bool remove_listener(ListenerId id) { return m_core->remove_listener(id); }
    Result<void, DialError> dial(DialOpts opts) { return m_core->dial(std::move(opts)); }
    bool close_connection(ConnectionId id) { return m_core->close_connection(id); }
    bool disconnect_peer_id(const PeerId& p) { return m_core->disconnect_peer_id(p); }
    [[nodiscard]] bool is_connected(const PeerId& p) const { return m_core->is_connected(p); }
    [[nodiscard]] std::vector<PeerId> connected_peers() const { return m_core->connected_peers(); }
    [[nodiscard]] std::vector<Multiaddr> listeners() const { return m_core->listeners(); }
    [[nodiscard]] std::vector<Multiaddr> external_addresses() const { return m_core->external_addresses(); }
    void add_external_address(Multiaddr a) { m_core->add_external_address(std::move(a)); }

    /// The next event if one is ready now.
    std::optional<Event> poll_next() {
        auto r = m_core->poll_next();
        if (!r) return std::nullopt;
        if (r->index() == 0) {
            Event e(std::in_place_index<0>, std::move(m_adapter->events.front()));
            m_adapter->events.pop_front();
            return e;
        }
        return std::visit(
            [](auto&& ev) -> Event {
                using T = std::decay_t<decltype(ev)>;
                if constexpr (std::is_same_v<T, NoEvent>) {
                    std::abort();  // the core never queues a NoEvent
                } else {
                    return Event(std::move(ev));
                }
            },
            std::move(std::get<1>(*r)));
    }

    /// Waits for the next event. Safe to cancel.
    runtime::Task<Event> next_event();

    // Select support (see on_swarm).
    void arm(const std::shared_ptr<runtime::detail::Waker>& w, const boost::asio::any_io_executor& ex) {
        m_core->arm(w, ex);
    }
    void disarm(const std::shared_ptr<runtime::detail::Waker>& w) { m_core->disarm(w); }

private:
    struct Adapter final : detail::ErasedBehaviour {
        explicit Adapter(B b) : behaviour(std::move(b)) {}
        BehaviourCallbacks& callbacks() override { return behaviour; }
        std::optional<Action> poll(PollContext& cx) override {
            auto a = behaviour.poll(cx);
            if (!a) return std::nullopt;
            return std::visit(
                [&](auto&& v) -> Action {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, GenerateEvent<typename B::OutEvent>>) {
                        events.push_back(std::move(v.event));
                        return EventReady{};
                    } else {
                        return Action(std::move(v));
                    }
                },
                std::move(*a));
        }
        B behaviour;
        std::deque<typename B::OutEvent> events;
    };
    std::unique_ptr<Adapter> m_adapter;
    std::unique_ptr<SwarmCore> m_core;
};

/// The select branch of a swarm: ready with its next event.
template <class B>
struct SwarmBranch : runtime::detail::BranchBase<SwarmBranch<B>> {
    using value_type = typename Swarm<B>::Event;
    explicit SwarmBranch(Swarm<B>& s) : swarm(&s) {}
    Swarm<B>* swarm;
    std::optional<value_type> poll(bool&) { return swarm->poll_next(); }
    void arm(const std::shared_ptr<runtime::detail::Waker>& w, const boost::asio::any_io_executor& ex) {
        swarm->arm(w, ex);
    }
    void disarm(const std::shared_ptr<runtime::detail::Waker>& w) { swarm->disarm(w); }
};

template <class B>
SwarmBranch<B> on_swarm(Swarm<B>& swarm) {
    return SwarmBranch<B>(swarm);
}

template <class B>
runtime::Task<typename Swarm<B>::Event> Swarm<B>::next_event() {
    for (;;) {
        auto r = co_await runtime::select(on_swarm(*this));
        if (r) co_return std::get<0>(std::move(*r));
    }
}

}  // namespace tessaril::libp2p
