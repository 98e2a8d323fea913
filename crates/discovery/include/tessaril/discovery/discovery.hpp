#pragma once
// Peer discovery on the BFT network: the discovery settings, the record the
// network task keeps of bootstrap nodes, connections and peer classes, the
// controller whose queues the network task drains, and the discovery
// metrics.
//
// With discovery switched off (every node of this system: no configuration
// key turns it on) the record is still built, each persistent peer address
// is a bootstrap node, the controller's dial queue serves them, and the
// network task reads and changes the peer classes. Switched on, discovery
// also finds peers: the Kademlia bootstrap or a full bootstrap, the Peers
// and Connect exchanges (protocol.hpp, behaviour.hpp), the limiter of
// inbound Peers requests, the outbound-candidate selectors, and the upkeep
// of the outbound peer set (`adjust_peers`, `repair_outbound_peers`, the
// extension).

#include <atomic>
#include <chrono>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "tessaril/config/config.hpp"
#include "tessaril/discovery/protocol.hpp"
#include "tessaril/discovery/rate_limiter.hpp"
#include "tessaril/discovery/selector.hpp"
#include "tessaril/libp2p/kad.hpp"
#include "tessaril/libp2p/identify.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/record.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/libp2p/swarm.hpp"
#include "tessaril/metrics.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/runtime.hpp"
#include "tessaril/runtime/task_group.hpp"

namespace qor_rarodadezuva_discovery {

using tessaril::Result;
using tessaril::libp2p::ConnectionId;
using tessaril::libp2p::DialOpts;
using tessaril::libp2p::Multiaddr;
using tessaril::libp2p::PeerId;
using BootstrapProtocol = qor_rarodadezuva_config::BootstrapProtocol;
using SelectorKind = qor_rarodadezuva_config::Selector;

/// The discovery block of the network configuration. The defaults are the
/// values every node of this system runs with.
struct DiscoveryConfig {
    /// Off: no discovery of new peers; only the persistent peers are dialled.
    bool enabled = false;
    /// Off: discovered peers that are not persistent peers are admitted too.
    bool persistent_peers_only = false;
    BootstrapProtocol bootstrap_protocol = BootstrapProtocol::Kademlia;
    SelectorKind selector = SelectorKind::Kademlia;
    /// 50; four times it caps pending and established outgoing connections.
    std::size_t num_outbound_peers = 50;
    /// 50; four times it caps pending and established incoming connections.
    std::size_t num_inbound_peers = 50;
    /// 50 inbound connections from one remote IP (read by the per-IP limit).
    std::size_t max_connections_per_ip = 50;
    /// 5; four times it caps the established connections with one peer.
    std::size_t max_connections_per_peer = 5;
    /// 60 s before the connections of a peer that is neither outbound nor inbound close.
    std::chrono::milliseconds ephemeral_connection_timeout{60'000};
    std::size_t dial_max_trials = 5;
    std::size_t peers_request_max_trials = 5;
    std::size_t connect_request_max_trials = 3;
    /// 100 signed peer records per Peers message.
    std::size_t max_peer_records = 100;

    friend bool operator==(const DiscoveryConfig&, const DiscoveryConfig&) = default;
};

/// `Bootstrapping`, `Extending` (with a target) or `Idle`.
struct DiscoveryState {
    enum class Kind : std::uint8_t { Bootstrapping, Extending, Idle };
    Kind kind = Kind::Idle;
    std::size_t target = 0;  ///< Extending only
    [[nodiscard]] static DiscoveryState idle() { return {}; }
    friend bool operator==(const DiscoveryState&, const DiscoveryState&) = default;
};

/// One bootstrap node: the peer behind it once identified, and its addresses.
struct BootstrapNode {
    std::optional<PeerId> peer_id;
    std::vector<Multiaddr> addrs;
    friend bool operator==(const BootstrapNode&, const BootstrapNode&) = default;
};

struct ConnectionInfo {
    Multiaddr remote_addr;
    bool is_inbound = false;  ///< dialled by the remote side
    friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

enum class OutboundState : std::uint8_t { Pending, Confirmed };

// ---------------------------------------------------------------- controller

/// A key of the dial done-set: a peer id (0) or one address (1).
using PeerData = std::variant<PeerId, Multiaddr>;

/// The retry state of a dial or request item: Fibonacci back-off from 1 s.
struct Retry {
    std::uint64_t prev_delay_ms = 1000;
    std::uint64_t delay_ms = 1000;
    std::size_t count = 0;  ///< retries made so far ("retry #")
    friend bool operator==(const Retry&, const Retry&) = default;
};

struct DialData {
    std::optional<PeerId> peer_id;
    std::vector<Multiaddr> listen_addrs;
    Retry retry;
    bool bootstrap = false;  ///< queued for a bootstrap node

    /// The dial options: with a peer id that peer at every address, only
    /// when it is neither connected nor being dialled; without one the
    /// first address alone. None without addresses.
    [[nodiscard]] std::optional<DialOpts> build_dial_opts() const;
};

struct RequestData {
    PeerId peer_id;
    Retry retry;
};

struct CloseItem {
    PeerId peer;
    ConnectionId connection_id;
};

/// ERROR "Failed to send value to queue: {}" on the controller's target.
void log_send_failure(std::string_view error);

/// Runs a send once its delay has passed: the waits of retries and of
/// ephemeral closes. The send only hands an item to a queue's sending side,
/// so it may run on any thread.
using Scheduler = std::function<void(std::function<void()> send, tessaril::runtime::Duration delay)>;
/// A scheduler whose waits are tasks of `group`.
[[nodiscard]] Scheduler task_group_scheduler(tessaril::runtime::TaskGroup group);

/// One controller queue: its items, the keys already acted on, the started
/// work by id, and the most started items before the network task stops
/// taking more.
template <class K, class I, class D>
class Action {
public:
    explicit Action(std::size_t limit) : m_limit(limit) {
        auto [tx, rx] = tessaril::runtime::mpsc::unbounded_channel<D>();
        m_tx = std::move(tx);
        m_rx.emplace(std::move(rx));
    }

    /// Queues the item at once. Fails only when the receiving side is gone.
    Result<void, std::string> add_to_queue(D item) {
        auto r = m_tx->send(std::move(item));
        if (!r) return std::string("channel closed");
        return {};
    }
    /// Queues the item after `delay`, from a task of `group` that holds its
    /// own sending side; a queue gone by then logs
    /// "Failed to send value to queue: {}" and drops the item.
    void add_to_queue_after(D item, tessaril::runtime::Duration delay, const tessaril::runtime::TaskGroup& group) {
        auto task = [](tessaril::runtime::mpsc::UnboundedSender<D> tx, D item, tessaril::runtime::Duration delay,
                       std::shared_ptr<std::atomic<std::size_t>> asleep) -> tessaril::runtime::Task<void> {
            co_await tessaril::runtime::sleep_for(delay);
            asleep->fetch_sub(1);
            if (!tx.send(std::move(item))) log_send_failure("channel closed");
        };
        m_asleep->fetch_add(1);
        (void)group.spawn(task(*m_tx, std::move(item), delay, m_asleep), "discovery queue delay");
    }
    /// As above, the wait kept by `scheduler`; without one the item is
    /// dropped with the ERROR line.
    void add_to_queue_after(D item, tessaril::runtime::Duration delay, const Scheduler& scheduler) {
        if (!scheduler) {
            log_send_failure("no scheduler for delayed items");
            return;
        }
        m_asleep->fetch_add(1);
        auto send = [tx = *m_tx, asleep = m_asleep, item = std::make_shared<D>(std::move(item))] {
            asleep->fetch_sub(1);
            if (!tx.send(std::move(*item))) log_send_failure("channel closed");
        };
        scheduler(std::move(send), delay);
    }
    /// Items queued with a delay whose wait has not ended.
    [[nodiscard]] std::size_t asleep() const noexcept { return m_asleep->load(); }
    /// Items waiting in the queue right now.
    [[nodiscard]] std::size_t queued() const { return m_rx ? m_rx->len() : 0; }
    [[nodiscard]] tessaril::runtime::mpsc::Receiver<D>& queue() noexcept { return *m_rx; }
    [[nodiscard]] const tessaril::runtime::mpsc::UnboundedSender<D>& sender() const noexcept { return *m_tx; }
    /// Closes the receiving side (a stopping network task); later sends fail.
    void close() { m_rx.reset(); }
    [[nodiscard]] std::size_t limit() const noexcept { return m_limit; }

    std::unordered_set<K> done_on;
    std::unordered_map<I, D> in_progress;

private:
    std::optional<tessaril::runtime::mpsc::UnboundedSender<D>> m_tx;
    std::optional<tessaril::runtime::mpsc::Receiver<D>> m_rx;
    std::size_t m_limit;
    std::shared_ptr<std::atomic<std::size_t>> m_asleep = std::make_shared<std::atomic<std::size_t>>(0);
};

/// A unit key for the close queue, which keeps no done-set.
struct Unit {
    friend bool operator==(Unit, Unit) = default;
};

}  // namespace qor_rarodadezuva_discovery

template <>
struct std::hash<qor_rarodadezuva_discovery::Unit> {
    std::size_t operator()(qor_rarodadezuva_discovery::Unit) const noexcept { return 0; }
};

namespace qor_rarodadezuva_discovery {

/// Outbound request ids of the discovery request-response protocol.
using OutboundRequestKey = std::uint64_t;

struct Controller {
    Action<PeerData, ConnectionId, DialData> dial{20};
    Action<PeerId, OutboundRequestKey, RequestData> peers_request{20};
    Action<PeerId, OutboundRequestKey, RequestData> connect_request{100};
    Action<Unit, Unit, CloseItem> close{SIZE_MAX};

    /// True when the dial done-set holds the item's peer id or one of its addresses.
    [[nodiscard]] bool dial_is_done_on(const DialData& item) const;
    /// Records the item's peer id and, when asked, each of its addresses.
    void dial_register_done_on(const DialData& item, bool with_addresses);
    /// Forgets the peer id and each of the addresses.
    void dial_clear_done_for_peer(const PeerId& peer, const std::vector<Multiaddr>& addrs);
    /// Attaches the peer id to the dial in progress under the connection id.
    void dial_add_peer_id_to_dial_data(ConnectionId connection_id, const PeerId& peer);
};

// ---------------------------------------------------------------- metrics

/// Discovery's counters and gauges, registered in the discovery
/// sub-registry ("rarodadezuva_discovery").
struct Metrics {
    tessaril::metrics::Counter total_discovered;
    tessaril::metrics::Gauge num_active_peers;
    tessaril::metrics::Gauge num_active_connections;
    tessaril::metrics::Gauge num_outbound_peers;
    tessaril::metrics::Gauge num_outbound_connections;
    tessaril::metrics::Gauge num_inbound_peers;
    tessaril::metrics::Gauge num_inbound_connections;
    tessaril::metrics::Gauge num_ephemeral_peers;
    tessaril::metrics::Gauge num_ephemeral_connections;
    tessaril::metrics::Counter total_dials;
    tessaril::metrics::Counter total_failed_dials;
    tessaril::metrics::Counter total_peer_requests;
    tessaril::metrics::Counter total_failed_peer_requests;
    tessaril::metrics::Counter total_connect_requests;
    tessaril::metrics::Counter total_failed_connect_requests;
    tessaril::metrics::Counter total_rejected_connect_requests;
    tessaril::runtime::Instant start_time{};
    /// When the initial discovery counted as finished (at once with
    /// discovery off or without bootstrap nodes).
    std::optional<tessaril::runtime::Instant> initial_discovery_finished;

    /// Registers the sixteen series in `registry` in the order above.
    [[nodiscard]] static Metrics make(tessaril::metrics::Registry& registry, bool initial_discovery_finished);
    /// From `start_time` to now; zero when the clock reads earlier.
    [[nodiscard]] tessaril::runtime::Duration elapsed() const;
};

// ---------------------------------------------------------------- the record

struct DiscoveryError {
    enum class Kind : std::uint8_t {
        KademliaSelectorNeedsKad,  ///< "Kademlia selector is only available with the Kademlia bootstrap protocol"
    };
    Kind kind = Kind::KademliaSelectorNeedsKad;
    [[nodiscard]] std::string message() const;
    friend bool operator==(const DiscoveryError&, const DiscoveryError&) = default;
};

/// An event of the discovery sub-behaviour: Kademlia's, or the
/// request-response protocol's.
using NetworkEvent = std::variant<tessaril::libp2p::kad::Event, tessaril::libp2p::request_response::Event>;

class Discovery {
public:
    /// Builds the record; `registry` is the discovery sub-registry.
    /// `clock` drives the Peers-request limiter (the monotonic clock by default).
    [[nodiscard]] static Result<Discovery, DiscoveryError> make(DiscoveryConfig config,
                                                                const std::vector<Multiaddr>& bootstrap_addrs,
                                                                tessaril::metrics::Registry& registry,
                                                                DiscoveryRateLimiter::Clock clock = {});

    /// Appends a bootstrap node for `addr` unless one already lists it.
    void add_bootstrap_node(const Multiaddr& addr);
    /// Removes the first bootstrap node listing `addr`.
    void remove_bootstrap_node(const Multiaddr& addr);
    /// Connected, and neither an outbound nor an inbound peer.
    [[nodiscard]] bool is_ephemeral_peer(const PeerId& peer) const;
    /// Recomputes the eight gauges and logs the connection summary.
    void update_discovery_metrics();

    /// Peers selection leaves out: those of `discovered_peers` that are
    /// outbound peers or were already sent a Connect request.
    [[nodiscard]] std::vector<PeerId> get_excluded_peers() const;
    /// The stored signed peer records other than `peer`'s, at most
    /// `max_peer_records`, as their envelope bytes.
    [[nodiscard]] std::vector<tessaril::Bytes> get_signed_peer_records_as_bytes(const PeerId& peer) const;

    [[nodiscard]] bool is_enabled() const noexcept { return config.enabled; }

    /// Whether a dial item is worth dialling: false for the local peer, a
    /// connected peer, a first attempt already marked done (with
    /// `check_done`; a retry passes), or an item listing one of the
    /// swarm's own listen addresses.
    [[nodiscard]] bool should_dial(const SwarmView& swarm, const DialData& item, bool check_done) const;

    // ------------------------------------------------ with discovery on
    // Each returns at once, changing nothing, with discovery off.

    /// The events of the discovery sub-behaviour: the bootstrap query's
    /// progress, the Peers and Connect requests, responses and failures.
    void on_network_event(SwarmView& swarm, DiscoveryClient& client, NetworkEvent event);
    /// One step of the Kademlia bootstrap query.
    void handle_bootstrap_step(DiscoveryClient& client, const tessaril::libp2p::kad::event::Bootstrap& step);
    void handle_successful_bootstrap(DiscoveryClient& client);
    void handle_peers_request(SwarmView& swarm, DiscoveryClient& client, const PeerId& peer,
                              ConnectionId connection_id, const std::vector<tessaril::Bytes>& records,
                              ResponseChannel channel);
    void handle_peers_response(SwarmView& swarm, DiscoveryClient& client, const PeerId& peer,
                               ConnectionId connection_id, OutboundRequestKey request_id,
                               const std::vector<tessaril::Bytes>& records);
    void handle_connect_request(DiscoveryClient& client, const PeerId& peer, ResponseChannel channel);
    void handle_connect_response(DiscoveryClient& client, const PeerId& peer, bool accepted);
    /// An outbound request that failed: retried after 1000 ms while trials remain.
    void handle_outbound_failure(DiscoveryClient& client, const PeerId& peer,
                                 std::optional<ConnectionId> connection_id, OutboundRequestKey request_id,
                                 std::string_view error);
    void handle_failed_peers_request(DiscoveryClient& client, const PeerId& peer, std::size_t trials);
    void handle_failed_connect_request(DiscoveryClient& client, const PeerId& peer, std::size_t trials);
    /// Verifies received signed peer records and queues dials to the peers
    /// they name, while fewer than `max_dial_items()` dials are pending.
    void process_signed_peer_records(SwarmView& swarm, const std::vector<tessaril::Bytes>& records);
    /// Dials discovery holds at most at once, waiting, in progress or
    /// asleep before a retry: twice `num_outbound_peers`.
    [[nodiscard]] std::size_t max_dial_items() const noexcept { return 2 * config.num_outbound_peers; }
    /// Dial items waiting, in progress or asleep before a retry.
    [[nodiscard]] std::size_t pending_dial_items() const;

    /// Turns selected candidates into outbound peers and schedules the
    /// close of every connection without a role.
    void adjust_peers(DiscoveryClient& client);
    /// Replaces a lost outbound peer: an inbound peer first, else a candidate.
    void repair_outbound_peers(DiscoveryClient& client);
    void initiate_extension_with_target(DiscoveryClient& client, std::size_t target);
    void make_extension_step(DiscoveryClient& client);

    /// The classification of an identified connection with discovery on:
    /// outbound, inbound, a new outbound peer while `Idle` and below target
    /// (Pending, with a Connect request), else ephemeral (its close delayed
    /// by `ephemeral_connection_timeout`). Then the peer's first listen
    /// address goes to the Kademlia routing table.
    void classify_with_discovery_on(DiscoveryClient& client, const PeerId& peer,
                                    ConnectionId connection_id, const tessaril::libp2p::identify::Info& info);

    /// Queue handlers of the two request queues.
    void peers_request_peer(DiscoveryClient& client, RequestData item);
    void connect_request_peer(DiscoveryClient& client, RequestData item);

    /// The selector's debug name: "RandomSelector" or "KademliaSelector".
    [[nodiscard]] std::string_view selector_name() const noexcept { return debug_name(selector); }

    DiscoveryConfig config;
    DiscoveryState state;
    std::vector<BootstrapNode> bootstrap_nodes;
    std::unordered_map<PeerId, tessaril::libp2p::identify::Info> discovered_peers;
    std::unordered_map<PeerId, tessaril::libp2p::SignedEnvelope> signed_peer_records;
    /// When each bootstrap address list was last dialled.
    std::map<std::vector<Multiaddr>, tessaril::runtime::Instant> dial_history;
    std::unordered_map<PeerId, std::vector<ConnectionId>> active_connections;
    std::unordered_map<ConnectionId, ConnectionInfo> connection_info;
    std::unordered_map<PeerId, OutboundState> outbound_peers;
    std::unordered_set<PeerId> inbound_peers;
    Controller controller;
    Metrics metrics;
    DiscoveryRateLimiter rate_limiter;
    Selector selector;
    /// Keeps the waits of delayed queue items; the network task sets it.
    Scheduler scheduler;
    /// The generator the selectors draw from; the calling thread's when
    /// none (a simulation gives its seeded one).
    std::shared_ptr<tessaril::runtime::Rng> selection_rng;

private:
    Discovery() = default;
    [[nodiscard]] std::uint64_t elapsed_ms() const;
    /// Verifies the first `max_peer_records` records and queues dials; the
    /// peer ids of the valid ones.
    std::vector<PeerId> process_records(SwarmView& swarm, const std::vector<tessaril::Bytes>& records);
};

namespace util {
/// A copy of `addr` without any /p2p/ component, the others in order.
[[nodiscard]] Multiaddr strip_peer_id_from_multiaddr(const Multiaddr& addr);
}  // namespace util

}  // namespace qor_rarodadezuva_discovery
