/*
 * Holds the bookkeeping of peer discovery: start-up from the configuration, the bootstrap node
 * list, the record of dials already made, and the figures reported about connections.
 * `Discovery::make` picks the initial state and selector, then builds the rate limiter and
 * metrics. Afterwards the peer sets and connection maps are the shared state:
 * `update_discovery_metrics` derives its gauges from them, and `get_excluded_peers` reads them to
 * list peers that need no further connect request. The `Controller` methods track dials by peer id
 * and by address, since a dial can start before the peer's id is known.
 */
#include "tessaril/discovery/discovery.hpp"

#include <algorithm>

#include "tessaril/log.hpp"

namespace qor_rarodadezuva_discovery {

namespace m = tessaril::metrics;
namespace lp = tessaril::libp2p;

namespace {
constexpr const char* TARGET = "qor_rarodadezuva_discovery";
constexpr const char* HELPERS_TARGET = "qor_rarodadezuva_discovery::handlers::helpers";
}  // namespace

void log_send_failure(std::string_view error) {
    TESSARIL_ERROR("qor_rarodadezuva_discovery::controller", "Failed to send value to queue: {}", error);
}

// Turns the dial data into options for the swarm, or nothing when there is no address to dial.
std::optional<DialOpts> DialData::build_dial_opts() const {
    if (listen_addrs.empty()) return std::nullopt;
    // With a known id, all addresses go into one dial, and the condition skips it if the peer is
    // already connected or being dialed.
    if (peer_id) {
        auto opts = DialOpts::to_peer(*peer_id, listen_addrs);
        opts.condition = lp::PeerCondition::DisconnectedAndNotDialing;
        return opts;
    }
    // Without an id there is no peer whose connection state could be tested, so the dial is
    // unconditional and uses only the first address.
    DialOpts opts;
    opts.addresses.push_back(listen_addrs.front());
    opts.condition = lp::PeerCondition::Always;
    return opts;
}

// A dial counts as done when either the peer id or any one of the addresses is registered. For
// example, an item with addresses A and B is done once B alone is in `done_on`, even if its id is
// unknown.
bool Controller::dial_is_done_on(const DialData& item) const {
    if (dial.done_on.empty()) return false;
    if (item.peer_id && dial.done_on.contains(PeerData(*item.peer_id))) return true;
    return std::any_of(item.listen_addrs.begin(), item.listen_addrs.end(),
                       [&](const Multiaddr& a) { return dial.done_on.contains(PeerData(a)); });
}

// Registers the id if there is one, and the addresses only on request. An item without an id and
// with `with_addresses` false therefore leaves no trace, and `dial_is_done_on` will not find it.
void Controller::dial_register_done_on(const DialData& item, bool with_addresses) {
    if (item.peer_id) dial.done_on.insert(PeerData(*item.peer_id));
    if (with_addresses)
        for (const auto& a : item.listen_addrs) dial.done_on.insert(PeerData(a));
}

// Makes the peer dialable again. The caller must pass every address registered for it: one left in
// `done_on` still makes `dial_is_done_on` true for items that list that address.
void Controller::dial_clear_done_for_peer(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
    dial.done_on.erase(PeerData(peer));
    for (const auto& a : addrs) dial.done_on.erase(PeerData(a));
}

// Fills in the id learned for a dial that began with an address only; a connection that is not in
// progress is ignored.
void Controller::dial_add_peer_id_to_dial_data(ConnectionId connection_id, const PeerId& peer) {
    if (auto it = dial.in_progress.find(connection_id); it != dial.in_progress.end()) it->second.peer_id = peer;
}

Metrics Metrics::make(m::Registry& registry, bool initial_discovery_finished) {
    Metrics out;
    out.start_time = tessaril::runtime::Clock::now();
    // When there is no initial discovery to wait for, its end equals its start, which gives it a
    // length of zero.
    if (initial_discovery_finished) out.initial_discovery_finished = out.start_time;
    registry.register_metric("total_discovered", "Total number of discovered peers", out.total_discovered);
    registry.register_metric("num_active_peers", "Number of active peers (unique peers with at least one connection)",
                             out.num_active_peers);
    registry.register_metric("num_active_connections", "Number of active connections", out.num_active_connections);
    registry.register_metric("num_outbound_peers", "Number of managed outbound peers (peers we dial/maintain)",
                             out.num_outbound_peers);
    registry.register_metric("num_outbound_connections", "Number of outbound connections",
                             out.num_outbound_connections);
    registry.register_metric("num_inbound_peers",
                             "Number of accepted inbound peers (peers that dialed us, not in outbound_peers)",
                             out.num_inbound_peers);
    registry.register_metric("num_inbound_connections", "Number of inbound connections", out.num_inbound_connections);
    registry.register_metric("num_ephemeral_peers", "Number of ephemeral peers (temporary connections)",
                             out.num_ephemeral_peers);
    registry.register_metric("num_ephemeral_connections", "Number of ephemeral connections",
                             out.num_ephemeral_connections);
    registry.register_metric("total_dials", "Total number of dial attempts", out.total_dials);
    registry.register_metric("total_failed_dials", "Total number of failed dial attempts", out.total_failed_dials);
    registry.register_metric("total_peer_requests", "Total number of peer request attempts", out.total_peer_requests);
    registry.register_metric("total_failed_peer_requests", "Total number of failed peer request attempts",
                             out.total_failed_peer_requests);
    registry.register_metric("total_connect_requests", "Total number of connect request attempts",
                             out.total_connect_requests);
    registry.register_metric("total_failed_connect_requests", "Total number of failed connect request attempts",
                             out.total_failed_connect_requests);
    registry.register_metric("total_rejected_connect_requests", "Total number of rejected connect request attempts",
                             out.total_rejected_connect_requests);
    return out;
}

tessaril::runtime::Duration Metrics::elapsed() const {
    const auto now = tessaril::runtime::Clock::now();
    // Clamped so that callers never see a negative duration.
    if (now < start_time) return tessaril::runtime::Duration::zero();
    return now - start_time;
}

std::string DiscoveryError::message() const {
    switch (kind) {
    case Kind::KademliaSelectorNeedsKad: return "Kademlia selector is only available with the Kademlia bootstrap protocol";
    }
    // Reached only by a value outside the enumeration; without a `default` label, compilers can
    // warn when a new kind lacks its text.
    return {};
}

// Returns a scheduler that runs each `send` after its delay as a task of `group`. Every call
// spawns a separate task, so a shorter delay scheduled later can fire first.
Scheduler task_group_scheduler(tessaril::runtime::TaskGroup group) {
    return [group](std::function<void()> send, tessaril::runtime::Duration delay) {
        // The coroutine lambda captures nothing and takes its data as parameters, which are moved
        // into the coroutine frame. Captures would live in the lambda object, which is gone by the
        // time the sleep ends.
        auto task = [](std::function<void()> send, tessaril::runtime::Duration delay) -> tessaril::runtime::Task<void> {
            co_await tessaril::runtime::sleep_for(delay);
            send();
        };
        (void)group.spawn(task(std::move(send), delay), "discovery queue delay");
    };
}

namespace {
// The Kademlia selector draws on the routing table, which full bootstrap does not build, so that
// pairing is an error. The random selector works with either bootstrap protocol.
Result<Selector, DiscoveryError> get_selector(const DiscoveryConfig& config) {
    if (config.selector == SelectorKind::Random) {
        TESSARIL_INFO(TARGET, "Using Random selector");
        return Selector(RandomSelector{});
    }
    if (config.bootstrap_protocol == BootstrapProtocol::Full)
        return DiscoveryError{DiscoveryError::Kind::KademliaSelectorNeedsKad};
    TESSARIL_INFO(TARGET, "Using Kademlia selector");
    return Selector(KademliaSelector{});
}
}  // namespace

// Builds the discovery state from the configuration. It fails only when discovery is enabled and
// the selector does not fit the bootstrap protocol; with discovery disabled the selector is not
// checked at all.
Result<Discovery, DiscoveryError> Discovery::make(DiscoveryConfig config, const std::vector<Multiaddr>& bootstrap_addrs,
                                                  m::Registry& registry, DiscoveryRateLimiter::Clock clock) {
    TESSARIL_INFO(TARGET, "Discovery is {}", config.enabled ? "enabled" : "disabled");
    Discovery d;
    d.config = config;
    d.state = DiscoveryState::idle();
    // Stays true when discovery is disabled or has no bootstrap address, because then no initial
    // round will run; `Metrics::make` uses it to mark that round as already over.
    bool finished = true;
    if (config.enabled) {
        if (config.persistent_peers_only)
            TESSARIL_WARN(TARGET,
                          "Discovery is enabled with persistent_peers_only mode. Discovered peers will be rejected "
                          "unless they are in the persistent_peers list. Consider disabling discovery for a pure "
                          "persistent-peers-only setup.");
        if (!bootstrap_addrs.empty() && config.bootstrap_protocol == BootstrapProtocol::Full) {
            TESSARIL_DEBUG(TARGET, "Using full bootstrap");
            // Full bootstrap goes straight to extending, with `num_outbound_peers` as the target,
            // whereas Kademlia passes through a bootstrapping state first.
            d.state = DiscoveryState{DiscoveryState::Kind::Extending, config.num_outbound_peers};
            finished = false;
        } else if (!bootstrap_addrs.empty()) {
            TESSARIL_DEBUG(TARGET, "Using Kademlia bootstrap");
            d.state = DiscoveryState{DiscoveryState::Kind::Bootstrapping, 0};
            finished = false;
        } else {
            TESSARIL_WARN(TARGET, "No bootstrap nodes provided");
            TESSARIL_INFO(TARGET, "Discovery found 0 peers in 0ms");
        }
        // Resolved before `Metrics::make`, so a refused configuration registers nothing in the
        // registry.
        auto selector = get_selector(config);
        if (!selector) return selector.error();
        d.selector = *selector;
    }
    // Nodes are recorded even when discovery is disabled. Their peer id starts unset, unlike in
    // `add_bootstrap_node`, which takes it from the address.
    for (const auto& a : bootstrap_addrs) d.bootstrap_nodes.push_back(BootstrapNode{std::nullopt, {a}});
    d.rate_limiter = DiscoveryRateLimiter(std::move(clock));
    d.metrics = Metrics::make(registry, finished);
    return d;
}

// Adds a node of its own for the address unless some node already lists it. Only addresses are
// compared, so two different addresses of one peer become two nodes.
void Discovery::add_bootstrap_node(const Multiaddr& addr) {
    for (const auto& node : bootstrap_nodes) {
        if (std::find(node.addrs.begin(), node.addrs.end(), addr) != node.addrs.end()) {
            TESSARIL_INFO(TARGET, "Bootstrap node already exists: {}", addr.to_string());
            return;
        }
    }
    bootstrap_nodes.push_back(BootstrapNode{addr.peer_id(), {addr}});
    TESSARIL_INFO(TARGET, "Added bootstrap node, total: {}", bootstrap_nodes.size());
}

// Drops the first node that lists the address, along with any other addresses that node holds. An
// unknown address only logs a warning.
void Discovery::remove_bootstrap_node(const Multiaddr& addr) {
    auto it = std::find_if(bootstrap_nodes.begin(), bootstrap_nodes.end(), [&](const BootstrapNode& n) {
        return std::find(n.addrs.begin(), n.addrs.end(), addr) != n.addrs.end();
    });
    if (it == bootstrap_nodes.end()) {
        TESSARIL_WARN(TARGET, "Bootstrap node not found for removal: {}", addr.to_string());
        return;
    }
    bootstrap_nodes.erase(it);
    TESSARIL_INFO(TARGET, "Removed bootstrap node, remaining: {}", bootstrap_nodes.size());
}

// Ephemeral means connected but in neither managed set, so a peer stops being ephemeral as soon as
// it enters either one.
bool Discovery::is_ephemeral_peer(const PeerId& peer) const {
    return active_connections.contains(peer) && !outbound_peers.contains(peer) && !inbound_peers.contains(peer);
}

// Recomputes all gauges from the current maps instead of adjusting them step by step, so it has to
// be called after the peer sets or connections change.
void Discovery::update_discovery_metrics() {
    std::uint64_t active_peers = active_connections.size();
    std::uint64_t active_conns = 0, outbound_conns = 0, inbound_conns = 0;
    for (const auto& [peer, conns] : active_connections) {
        active_conns += conns.size();
        for (const auto& c : conns) {
            auto it = connection_info.find(c);
            // A connection without recorded details counts as active but toward neither direction.
            if (it == connection_info.end()) continue;
            (it->second.is_inbound ? inbound_conns : outbound_conns) += 1;
        }
    }
    const std::uint64_t outbound = outbound_peers.size();
    // A peer in both sets counts as outbound only, so that it is not subtracted twice below. With
    // 5 active peers, 2 outbound, and 3 inbound of which 1 is also outbound, inbound is 2 and
    // ephemeral is 1.
    std::uint64_t inbound = 0;
    for (const auto& p : inbound_peers)
        if (!outbound_peers.contains(p)) ++inbound;
    // Stops at zero, since the unsigned difference would otherwise wrap to a huge value. The sets
    // can outnumber the active peers: 2 active, 2 outbound and 1 inbound give 0.
    auto sub = [](std::uint64_t a, std::uint64_t b, std::uint64_t c) { return a >= b + c ? a - b - c : 0; };
    const std::uint64_t ephemeral = sub(active_peers, outbound, inbound);
    const std::uint64_t ephemeral_conns = sub(active_conns, outbound_conns, inbound_conns);
    if (config.enabled) {
        TESSARIL_INFO(HELPERS_TARGET,
                      "Active connections: {} (peers: {}), Outbound connections: {} (peers: {}), Inbound connections: "
                      "{} (peers: {}), Ephemeral connections: {} (peers: {})",
                      active_conns, active_peers, outbound_conns, outbound, inbound_conns, inbound, ephemeral_conns,
                      ephemeral);
    } else {
        TESSARIL_INFO(HELPERS_TARGET,
                      "Active connections: {} (peers: {}), Outbound connections: {} (peers: {}), Inbound connections: "
                      "{} (peers: {})",
                      active_conns, active_peers, outbound_conns, outbound, inbound_conns, inbound);
    }
    auto set = [](m::Gauge& g, std::uint64_t v) { g.set(static_cast<std::int64_t>(v)); };
    set(metrics.num_active_peers, active_peers);
    set(metrics.num_active_connections, active_conns);
    set(metrics.num_outbound_peers, outbound);
    set(metrics.num_outbound_connections, outbound_conns);
    set(metrics.num_inbound_peers, inbound);
    set(metrics.num_inbound_connections, inbound_conns);
    set(metrics.num_ephemeral_peers, ephemeral);
    set(metrics.num_ephemeral_connections, ephemeral_conns);
}

// Lists the discovered peers that are already outbound or whose connect request is registered as
// done. Outbound peers absent from `discovered_peers` are not included.
std::vector<PeerId> Discovery::get_excluded_peers() const {
    std::vector<PeerId> out;
    for (const auto& [peer, info] : discovered_peers)
        if (outbound_peers.contains(peer) || controller.connect_request.done_on.contains(peer)) out.push_back(peer);
    return out;
}

// Collects the signed records to offer to `peer`, leaving out its own, up to `max_peer_records`.
// Which records make the cut follows the map's iteration order.
std::vector<tessaril::Bytes> Discovery::get_signed_peer_records_as_bytes(const PeerId& peer) const {
    std::vector<tessaril::Bytes> out;
    for (const auto& [id, envelope] : signed_peer_records) {
        // The limit counts records collected, not entries visited, so skipping the peer's own
        // record costs no slot: with a limit of 2 and three records, one of them the peer's, both
        // others are returned. A limit of 0 returns none.
        if (out.size() >= config.max_peer_records) break;
        if (id == peer) continue;
        const auto b = envelope.bytes();
        out.emplace_back(b.begin(), b.end());
    }
    return out;
}

namespace util {
Multiaddr strip_peer_id_from_multiaddr(const Multiaddr& addr) { return addr.without_peer_id(); }
}  // namespace util

}  // namespace qor_rarodadezuva_discovery
