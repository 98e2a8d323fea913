#pragma once
// Peer discovery on the BFT network: the discovery settings, the record the
// network task keeps of bootstrap nodes, connections and peer classes, the
// controller whose queues the network task drains, and the discovery
// metrics.
//
// This build runs with discovery switched off (no configuration key turns
// it on): the record is still built, each persistent peer address is a
// bootstrap node, the controller's dial queue serves them, and the network
// task reads and changes the peer classes. What runs only with discovery on
// (Kademlia, the Peers and Connect exchanges, the selectors' choices) is not
// part of this build; `Discovery::make` refuses `enabled` with
// "discovery is not available in this build".

#include <chrono>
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
        auto task = [](tessaril::runtime::mpsc::UnboundedSender<D> tx, D item,
                       tessaril::runtime::Duration delay) -> tessaril::runtime::Task<void> {
            co_await tessaril::runtime::sleep_for(delay);
            if (!tx.send(std::move(item))) log_send_failure("channel closed");
        };
        (void)group.spawn(task(*m_tx, std::move(item), delay), "discovery queue delay");
    }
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
        NotAvailable,              ///< "discovery is not available in this build"
        KademliaSelectorNeedsKad,  ///< "Kademlia selector is only available with the Kademlia bootstrap protocol"
    };
    Kind kind = Kind::NotAvailable;
    [[nodiscard]] std::string message() const;
    friend bool operator==(const DiscoveryError&, const DiscoveryError&) = default;
};

/// Empty stand-ins until discovery runs: with discovery off they hold nothing.
struct DiscoveryRateLimiter {
    /// Forgets a peer's request window; with discovery off there is none.
    void remove_peer(const PeerId&) {}
};
struct RandomSelector {};

class Discovery {
public:
    /// Builds the record; `registry` is the discovery sub-registry.
    [[nodiscard]] static Result<Discovery, DiscoveryError> make(DiscoveryConfig config,
                                                                const std::vector<Multiaddr>& bootstrap_addrs,
                                                                tessaril::metrics::Registry& registry);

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
    RandomSelector selector;

private:
    Discovery() = default;
};

namespace util {
/// A copy of `addr` without any /p2p/ component, the others in order.
[[nodiscard]] Multiaddr strip_peer_id_from_multiaddr(const Multiaddr& addr);
}  // namespace util

}  // namespace qor_rarodadezuva_discovery
