#pragma once
// Gossipsub (meshsub 1.0 to 1.2) on the swarm.
//
//   gossipsub::Options o;                      // Config defaults: the gossip network's
//   o.scoring = gossipsub::Scoring{params, thresholds};   // optional
//   gossipsub::Behaviour gs(identity, std::move(o));      // refuses a bad Config
//   gs.subscribe("/tessaril/blocks/1");
//   auto id = gs.publish("/tessaril/blocks/1", bytes);    // MessageId or PublishError
//
// Two layers. `Router` is the protocol as pure state: peers, meshes,
// fanout, caches, scores and send queues, with time passed in; it never
// does I/O, so it is driven directly (and deterministically) by tests.
// `Behaviour` puts it on the swarm: each peer's RPCs leave on one
// long-lived outbound stream over its oldest open connection (the only
// connection its handler keeps alive), every inbound meshsub stream is
// read, and the heartbeat and the score decay run inside `poll`.
//
// Messages are strictly signed: ours carry the local peer id, a fresh
// 8-byte big-endian sequence number and a signature; a received message
// without a valid author, sequence number and signature is dropped and
// not forwarded, and its id enters the duplicate cache only once it
// passed. Topics are identity topics: the hash is the name's bytes.
//
// Send queues are bounded per peer, publish and control messages in a
// priority queue ahead of forwards and gossip. A message that finds its
// queue full is counted as failed, by kind; once per heartbeat a peer
// with failures is reported slow (and, with scoring, penalised).
//
// Not thread-safe except `SendQueue`: the swarm's task drives both layers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessaril/libp2p/gossipsub_cache.hpp"
#include "tessaril/libp2p/gossipsub_config.hpp"
#include "tessaril/libp2p/gossipsub_proto.hpp"
#include "tessaril/libp2p/gossipsub_score.hpp"
#include "tessaril/libp2p/swarm.hpp"
#include "tessaril/metrics.hpp"
#include "tessaril/runtime/notify.hpp"

namespace tessaril::libp2p::gossipsub {

/// A received or published message as the application sees it.
struct GossipMessage {
    std::optional<PeerId> source;  ///< the author
    Bytes data;
    std::optional<std::uint64_t> sequence_number;
    std::string topic;  ///< the topic hash: the name's bytes
    friend bool operator==(const GossipMessage&, const GossipMessage&) = default;
};

/// Gives the id of a message; every node of a network must agree on it.
using MessageIdFn = std::function<MessageId(const GossipMessage&)>;
/// The default id: the author's peer-id bytes followed by the decimal
/// sequence number (the usual libp2p default).
[[nodiscard]] MessageId default_message_id(const GossipMessage& message);

/// Messages that found a peer's queue full, by kind.
struct FailedMessages {
    std::size_t publish = 0;   ///< our own publications
    std::size_t forward = 0;   ///< messages relayed for others
    std::size_t priority = 0;  ///< control messages (subscriptions, GRAFT, PRUNE)
    std::size_t non_priority = 0;  ///< gossip: IHAVE, IWANT and the messages served for IWANT
    [[nodiscard]] std::size_t total() const noexcept { return publish + forward + priority + non_priority; }
    friend bool operator==(const FailedMessages&, const FailedMessages&) = default;
};

namespace event {
struct Message {
    PeerId propagation_source;  ///< the peer it came from
    MessageId message_id;
    GossipMessage message;
};
struct Subscribed {
    PeerId peer;
    std::string topic;
};
struct Unsubscribed {
    PeerId peer;
    std::string topic;
};
/// The peer negotiated none of the meshsub protocols.
struct GossipsubNotSupported {
    PeerId peer;
};
struct SlowPeer {
    PeerId peer;
    FailedMessages failed;
};
}  // namespace event
using Event = std::variant<event::Message, event::Subscribed, event::Unsubscribed, event::GossipsubNotSupported,
                           event::SlowPeer>;

/// Why a publication was refused.
struct PublishError {
    enum class Kind : std::uint8_t {
        TooLarge,        ///< "message too large: {size} bytes, the limit is {limit}"
        Duplicate,       ///< "duplicate message: already published or received"
        NoPeers,         ///< "no peer subscribed to the topic"
        SigningFailed,   ///< "signing failed: {detail}"
        AllQueuesFull,   ///< "all send queues of the recipients are full"
    };
    Kind kind = Kind::NoPeers;
    std::size_t size = 0;
    std::size_t limit = 0;
    std::string detail;
    [[nodiscard]] std::string message() const;
    friend bool operator==(const PublishError&, const PublishError&) = default;
};

/// Scoring: off unless given.
struct Scoring {
    ScoreParams params;
    ScoreThresholds thresholds;
};

struct Options {
    Config config;
    std::optional<Scoring> scoring;
    /// Default: `default_message_id`.
    MessageIdFn message_id;
    /// Frames a peer's priority queue (publish, control) and its other
    /// queue (forwards, gossip) hold before messages fail. Defaults 5000, 1000.
    std::size_t priority_queue_capacity = 5000;
    std::size_t non_priority_queue_capacity = 1000;
    /// Default: the steady clock. Tests pass their own.
    std::function<Instant()> clock;
    /// Seeds the peer selection; default: from the OS.
    std::optional<std::uint64_t> seed;
    /// When given, the metrics go into its sub-registry "gossipsub".
    metrics::Registry* registry = nullptr;
};

/// The protocol a peer speaks with us.
enum class PeerKind : std::uint8_t { Unknown, V1_0, V1_1, V1_2, NotSupported };
[[nodiscard]] PeerKind kind_of(std::string_view protocol) noexcept;

/// One peer's outgoing frames: written by the router, drained by the
/// writer task of the peer's connection. Thread-safe.
class SendQueue {
public:
    SendQueue(std::size_t priority_capacity, std::size_t other_capacity)
        : m_caps{priority_capacity, other_capacity} {}
    /// False (nothing queued) when that queue is full. A frame forwarding
    /// one message carries its id, so an IDONTWANT can still withdraw it.
    bool push(Bytes frame, bool priority, MessageId id = {});
    /// Withdraws the queued forwards of message `id`; how many.
    std::size_t cancel(const MessageId& id);
    [[nodiscard]] bool has_room(bool priority) const;
    /// The next frame, priority first.
    std::optional<Bytes> pop();
    [[nodiscard]] std::size_t size() const;
    /// Woken on every push.
    [[nodiscard]] runtime::Notifier& notifier() noexcept { return m_notify; }

private:
    struct Entry {
        Bytes frame;
        MessageId id;
    };
    mutable std::mutex m_mutex;
    std::deque<Entry> m_queues[2];
    std::size_t m_caps[2];
    runtime::Notifier m_notify;
};

/// The protocol state. See the file comment.
class Router {
public:
    Router(Keypair identity, Options options, Instant now);
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    [[nodiscard]] const PeerId& local_peer_id() const noexcept;
    [[nodiscard]] const Options& options() const noexcept;

    // ---- the application's calls

    /// True when newly subscribed; false when already.
    bool subscribe(const std::string& topic, Instant now);
    /// True when it was subscribed.
    bool unsubscribe(const std::string& topic, Instant now);
    Result<MessageId, PublishError> publish(const std::string& topic, Bytes data, Instant now);
    /// False with scoring off or no statistics for the peer.
    bool set_application_score(const PeerId& peer, double score);
    /// The total score; none with scoring off.
    [[nodiscard]] std::optional<double> peer_score(const PeerId& peer) const;
    [[nodiscard]] std::vector<PeerId> mesh_peers(const std::string& topic) const;
    [[nodiscard]] std::vector<PeerId> fanout_peers(const std::string& topic) const;
    [[nodiscard]] std::vector<std::string> topics() const;
    /// The topics a peer is subscribed to.
    [[nodiscard]] std::vector<std::string> peer_topics(const PeerId& peer) const;
    void add_explicit_peer(const PeerId& peer);
    void remove_explicit_peer(const PeerId& peer);
    [[nodiscard]] bool is_explicit(const PeerId& peer) const;

    // ---- the swarm's side

    /// A connection of `peer`; the first one creates its state and queue
    /// and announces our subscriptions. `ip` is its remote IP in text form
    /// (empty when none). Returns the peer's queue.
    std::shared_ptr<SendQueue> connection_established(const PeerId& peer, ConnectionId id, bool outbound,
                                                      const std::string& ip);
    /// Returns true when it was the peer's last connection.
    bool connection_closed(const PeerId& peer, ConnectionId id, const std::string& ip, Instant now);
    /// The connection whose stream carries the peer's RPCs: its oldest.
    [[nodiscard]] std::optional<ConnectionId> sending_connection(const PeerId& peer) const;
    /// The protocol the peer negotiated (or refused) with us.
    void set_peer_kind(const PeerId& peer, PeerKind kind);
    [[nodiscard]] PeerKind peer_kind(const PeerId& peer) const;
    [[nodiscard]] std::shared_ptr<SendQueue> queue(const PeerId& peer) const;
    void handle_rpc(const PeerId& from, Rpc rpc, Instant now);
    /// The heartbeat and score decay when due; the instant of the next.
    Instant tick(Instant now);
    /// One heartbeat now, due or not.
    void heartbeat(Instant now);

    // ---- outputs

    /// A peer to dial: explicit peers not connected, peers offered in a PRUNE.
    struct Dial {
        PeerId peer;
        std::vector<Multiaddr> addresses;  ///< from its signed record, when offered one
    };
    /// Events and peers to dial, in order of occurrence.
    std::optional<Event> next_event();
    std::optional<Dial> next_dial();

    /// The largest RPC accepted from a peer.
    [[nodiscard]] std::size_t max_rpc_size() const noexcept;

private:
    struct State;
    std::unique_ptr<State> m;
};

/// The router on the swarm.
class Behaviour final : public NetworkBehaviour<Event> {
public:
    /// Refuses settings the mesh cannot keep.
    [[nodiscard]] static Result<Behaviour, ConfigError> make(Keypair identity, Options options = {});

    Behaviour(Behaviour&&) noexcept;
    Behaviour& operator=(Behaviour&&) noexcept;
    ~Behaviour() override;

    bool subscribe(const std::string& topic);
    bool unsubscribe(const std::string& topic);
    Result<MessageId, PublishError> publish(const std::string& topic, Bytes data);
    bool set_application_score(const PeerId& peer, double score);
    [[nodiscard]] std::optional<double> peer_score(const PeerId& peer) const;
    [[nodiscard]] std::vector<PeerId> mesh_peers(const std::string& topic) const;
    /// Makes `peer` explicit: always sent to, never meshed; dialled when
    /// not connected.
    void add_explicit_peer(const PeerId& peer);
    void remove_explicit_peer(const PeerId& peer);
    [[nodiscard]] Router& router() noexcept;

    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_inbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr& local, const Multiaddr& remote) override;
    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_outbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr& address) override;
    void on_swarm_event(const FromSwarm& event) override;
    void on_connection_handler_event(const PeerId& peer, ConnectionId id, std::any event) override;
    std::optional<ToSwarm<Event>> poll(PollContext& cx) override;

    struct Shared;

private:
    explicit Behaviour(std::unique_ptr<Shared> shared);
    std::unique_ptr<Shared> m;
};

}  // namespace tessaril::libp2p::gossipsub
