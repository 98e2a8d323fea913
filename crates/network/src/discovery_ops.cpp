/*
 * Keeps the discovery state in step with the swarm's connections. A dial goes from
 * dial_bootstrap_nodes through a queue to dial_peer; success leads to handle_connection and, once
 * identify has answered, to handle_new_peer, while failure leads to handle_failed_connection.
 * These steps share controller.dial.in_progress, keyed by connection id, and done_on, which
 * remembers what has been dialled. An unwanted connection is first queued for closing and then
 * closed by close_connection; handle_closed_connection removes the records.
 */
#include "tessaril/network/discovery_ops.hpp"

#include <algorithm>

#include "tessaril/log.hpp"

namespace qor_rarodadezuva_network::discovery_ops {

namespace lp = tessaril::libp2p;
using tessaril::log::kv;

namespace {
constexpr const char* DIAL = "qor_rarodadezuva_discovery::handlers::dial";
constexpr const char* IDENTIFY = "qor_rarodadezuva_discovery::handlers::identify";
constexpr const char* CLOSE = "qor_rarodadezuva_discovery::handlers::close";
constexpr auto REDIAL_AFTER = std::chrono::seconds(120);

std::string debug_peer(const std::optional<PeerId>& p) { return p ? "Some(" + p->to_base58() + ")" : "None"; }

std::string debug_addrs(const std::vector<Multiaddr>& addrs) {
    std::string out = "[";
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        if (i) out += ", ";
        out += addrs[i].to_string();
    }
    return out + "]";
}

// These errors come from what was dialled, not from the state of the network, so
// handle_failed_connection drops the dial without a retry.
bool is_permanent(const lp::DialError& e) {
    using K = lp::DialError::Kind;
    return e.kind == K::LocalPeerId || e.kind == K::NoAddresses || e.kind == K::WrongPeerId;
}

// The close is only queued, so the caller can finish updating its tables before close_connection
// looks at them.
void queue_close(d::Discovery& discovery, const PeerId& peer, ConnectionId connection) {
    if (auto r = discovery.controller.close.add_to_queue({peer, connection}); !r) d::log_send_failure(r.error());
}

/// Binds the peer id to the bootstrap node it was dialled or connected at.
void update_bootstrap_node_peer_id(d::Discovery& discovery, const PeerId& peer, ConnectionId connection) {
    auto& nodes = discovery.bootstrap_nodes;
    TESSARIL_DEBUG(IDENTIFY, "Checking peer {} against {} bootstrap nodes", peer.to_base58(), nodes.size());
    if (std::any_of(nodes.begin(), nodes.end(), [&](const d::BootstrapNode& n) { return n.peer_id == peer; })) {
        TESSARIL_DEBUG(IDENTIFY, "Peer {} already identified in bootstrap_nodes - skipping", peer.to_base58());
        return;
    }
    // An in-progress dial is the first choice, as it holds the very addresses that were dialled.
    // The search relies on the item carrying the peer id and on handle_new_peer not having removed
    // it yet; otherwise the remote address of the connection is compared.
    const d::DialData* dial = nullptr;
    for (const auto& [id, item] : discovery.controller.dial.in_progress)
        if (item.peer_id == peer) {
            dial = &item;
            break;
        }
    const auto conn = discovery.connection_info.find(connection);
    d::BootstrapNode* chosen = nullptr;
    if (!nodes.empty()) {
        for (auto& n : nodes) {
            if (n.peer_id) continue;
            bool match = false;
            if (dial) {
                match = std::any_of(n.addrs.begin(), n.addrs.end(), [&](const Multiaddr& a) {
                    return std::find(dial->listen_addrs.begin(), dial->listen_addrs.end(), a) != dial->listen_addrs.end();
                });
            } else if (conn != discovery.connection_info.end()) {
                // The peer id is stripped from both sides, since the same address with and without
                // it would otherwise differ.
                const auto remote = d::util::strip_peer_id_from_multiaddr(conn->second.remote_addr);
                match = std::any_of(n.addrs.begin(), n.addrs.end(), [&](const Multiaddr& a) {
                    return d::util::strip_peer_id_from_multiaddr(a) == remote;
                });
            } else {
                TESSARIL_DEBUG(IDENTIFY, "No connection info for peer {} - cannot verify bootstrap status",
                               peer.to_base58());
            }
            if (match) {
                chosen = &n;
                break;
            }
        }
    }
    if (chosen) {
        chosen->peer_id = peer;
        TESSARIL_INFO(IDENTIFY, "Bootstrap peer {} successfully identified", peer.to_base58());
    } else {
        TESSARIL_DEBUG(IDENTIFY, "Failed to identify peer as bootstrap {}", peer.to_base58());
    }
}

/// Forgets what discovery learnt of a peer whose last connection closed.
void cleanup_peer_on_disconnect(d::Discovery& discovery, const PeerId& peer) {
    std::optional<lp::identify::Info> info;
    // The identify info is moved out before the entry goes, because its listen addresses are
    // needed below to clear the dial marks.
    if (auto it = discovery.discovered_peers.find(peer); it != discovery.discovered_peers.end()) {
        info = std::move(it->second);
        discovery.discovered_peers.erase(it);
    }
    discovery.signed_peer_records.erase(peer);
    discovery.rate_limiter.remove_peer(peer);
    discovery.controller.connect_request.done_on.erase(peer);
    auto& nodes = discovery.bootstrap_nodes;
    auto node = std::find_if(nodes.begin(), nodes.end(), [&](const d::BootstrapNode& n) { return n.peer_id == peer; });
    if (node != nodes.end()) {
        TESSARIL_WARN(CLOSE, "Resetting bootstrap node peer_id {} to allow re-identification", peer.to_base58());
        // While a node has an id, update_bootstrap_node_peer_id passes over it, so a peer
        // returning under a new id could not be matched without this reset.
        node->peer_id.reset();
        // The node's own addresses are passed, as these are the ones dial_bootstrap_nodes looks up
        // in done_on.
        discovery.controller.dial_clear_done_for_peer(peer, node->addrs);
    } else if (!discovery.is_enabled()) {
        // For other peers the marks are cleared only with discovery off; lacking identify info,
        // just the mark for the peer id can be removed.
        if (info) discovery.controller.dial_clear_done_for_peer(peer, info->listen_addrs);
        else discovery.controller.dial.done_on.erase(d::PeerData(peer));
    }
}
}  // namespace

// Refuses a dial to this node itself, to a connected peer or, with check_done, to a target already
// dialled; a retry passes that last test because its count is above 0. Both callers here pass
// false: dial_bootstrap_nodes has looked at done_on itself, and dial_peer gets bootstrap items
// that were marked when queued, which the test would reject.
bool should_dial(const d::Discovery& discovery, const DiscoverySwarm& swarm, const d::DialData& item,
                 bool check_done) {
    if (item.peer_id && *item.peer_id == swarm.local_peer_id()) return false;
    if (item.peer_id && swarm.is_connected(*item.peer_id)) return false;
    if (check_done && discovery.controller.dial_is_done_on(item) && item.retry.count == 0) return false;
    const auto own = swarm.listen_addresses();
    // One shared address is enough to refuse: an item with two addresses, one of them a listen
    // address of this node, isn't dialled.
    return std::none_of(item.listen_addrs.begin(), item.listen_addrs.end(),
                        [&](const Multiaddr& a) { return std::find(own.begin(), own.end(), a) != own.end(); });
}

// Runs before the peer is identified. It records the remote address, which
// update_bootstrap_node_peer_id may fall back on, and marks a peer reached by an outgoing dial in
// done_on, from which handle_new_peer later tells that it is outbound. The peer joins
// active_connections only in handle_new_peer.
void handle_connection(d::Discovery& discovery, const PeerId& peer, ConnectionId connection,
                       const lp::ConnectedPoint& endpoint) {
    const auto& remote = endpoint.remote_address();
    if (endpoint.is_dialer()) {
        TESSARIL_DEBUG(DIAL, "Connected to peer (outbound)", kv("peer", peer.to_base58()),
                       kv("connection_id", connection.to_string()), kv("remote_address", remote.to_string()));
        discovery.connection_info[connection] = d::ConnectionInfo{remote, false};
        discovery.controller.dial.done_on.insert(d::PeerData(peer));
    } else {
        TESSARIL_DEBUG(DIAL, "Accepted incoming connection from peer (inbound)", kv("peer", peer.to_base58()),
                       kv("connection_id", connection.to_string()), kv("remote_address", remote.to_string()));
        discovery.connection_info[connection] = d::ConnectionInfo{remote, true};
    }
    // A peer with an active connection has been identified already, so this dial's entry can go;
    // for a new peer it is kept, because handle_new_peer needs it to match a bootstrap node.
    if (discovery.active_connections.contains(peer)) {
        discovery.controller.dial.in_progress.erase(connection);
        // The extension step belongs to discovery switched on.
    } else {
        discovery.controller.dial_add_peer_id_to_dial_data(connection, peer);
    }
}

// Admits or refuses a connection once identify has described the peer. Returns false only for the
// first connection of an admitted peer; a repeated report, a refusal or an additional connection
// returns true.
bool handle_new_peer(d::Discovery& discovery, ConnectionId connection, const PeerId& peer,
                     const lp::identify::Info& info) {
    // Identify can report the same connection more than once, and a second report must not list it
    // again.
    if (auto it = discovery.active_connections.find(peer); it != discovery.active_connections.end() &&
        std::find(it->second.begin(), it->second.end(), connection) != it->second.end())
        return true;

    // Has to come before the persistent-peer check, which looks for the id it may bind, and before
    // the dial entry is removed, which it uses for matching.
    update_bootstrap_node_peer_id(discovery, peer, connection);
    const auto peer_text = peer.to_base58();
    const auto conn_text = connection.to_string();

    if (discovery.config.persistent_peers_only &&
        std::none_of(discovery.bootstrap_nodes.begin(), discovery.bootstrap_nodes.end(),
                     [&](const d::BootstrapNode& n) { return n.peer_id == peer; })) {
        TESSARIL_WARN(IDENTIFY, "Rejecting connection from non-persistent peer as persistent_peers_only mode is on", kv("peer", peer_text), kv("connection_id", conn_text));
        queue_close(discovery, peer, connection);
        return true;
    }

    // The dial has succeeded. Keep the item's data to classify the peer below.
    std::optional<d::DialData> dialled;
    if (auto it = discovery.controller.dial.in_progress.find(connection); it != discovery.controller.dial.in_progress.end()) {
        dialled = std::move(it->second);
        discovery.controller.dial.in_progress.erase(it);
    }

    if (info.signed_peer_record) {
        discovery.signed_peer_records.insert_or_assign(peer, *info.signed_peer_record);
        TESSARIL_DEBUG(IDENTIFY, "Stored signed peer record for secure peer exchange", kv("peer", peer.to_base58()));
    }
    // Read before the insert below, after which any peer would look known.
    const bool known = discovery.discovered_peers.contains(peer);
    discovery.discovered_peers.insert_or_assign(peer, info);
    {
        if (!known) {
            TESSARIL_INFO(IDENTIFY, "Discovered peer", kv("peer", peer_text), kv("connection_id", conn_text));
            discovery.metrics.total_discovered.inc();
        } else {
            TESSARIL_INFO(IDENTIFY, "New connection from known peer", kv("peer", peer_text), kv("connection_id", conn_text));
        }
    }

    bool handled = false;
    if (auto it = discovery.active_connections.find(peer); it != discovery.active_connections.end()) {
        // With a limit of 2, the third connection finds size() at 2 and is queued for closing
        // without joining the list.
        if (it->second.size() >= discovery.config.max_connections_per_peer) {
            TESSARIL_WARN(IDENTIFY, "Peer has already reached the maximum number of connections ({}), closing connection",
                          discovery.config.max_connections_per_peer, kv("peer", peer_text), kv("connection_id", conn_text));
            queue_close(discovery, peer, connection);
            return true;
        }
        TESSARIL_DEBUG(IDENTIFY, "Additional connection to peer, total connections: {}", it->second.size() + 1, kv("peer", peer_text), kv("connection_id", conn_text));
        it->second.push_back(connection);
        handled = true;
    } else {
        discovery.active_connections.emplace(peer, std::vector<ConnectionId>{connection});
    }

    // Discovery off: a peer we dialled is outbound, one that dialled us inbound while there is room.
    const bool we_dialled = (dialled && dialled->peer_id == peer) ||
                            std::any_of(discovery.controller.dial.in_progress.begin(),
                                        discovery.controller.dial.in_progress.end(),
                                        [&](const auto& e) { return e.second.peer_id == peer; }) ||
                            discovery.controller.dial.done_on.contains(d::PeerData(peer));
    // A mark in done_on suffices, so a peer this node has dialled counts as outbound even if the
    // present connection was opened by the other side.
    if (we_dialled) {
        TESSARIL_DEBUG(IDENTIFY, "Connection is outbound", kv("peer", peer_text), kv("connection_id", conn_text));
        discovery.outbound_peers[peer] = d::OutboundState::Confirmed;
    } else if (discovery.inbound_peers.size() < discovery.config.num_inbound_peers) {
        TESSARIL_DEBUG(IDENTIFY, "Connection is inbound", kv("peer", peer_text), kv("connection_id", conn_text));
        discovery.inbound_peers.insert(peer);
    } else {
        TESSARIL_WARN(IDENTIFY, "Inbound peers limit reached, refusing connection", kv("peer", peer_text), kv("connection_id", conn_text));
        // A new peer is now in active_connections but in neither peer set, which is what lets
        // close_connection go ahead.
        queue_close(discovery, peer, connection);
        handled = true;
    }
    discovery.update_discovery_metrics();
    return handled;
}

void handle_closed_connection(d::Discovery& discovery, const PeerId& peer, ConnectionId connection) {
    const auto conn_text = connection.to_string();
    // Becomes true only for a connection listed in active_connections, so closing one that was
    // refused at the per-peer limit leaves the peer's records alone.
    bool last = false;
    auto it = discovery.active_connections.find(peer);
    if (it != discovery.active_connections.end() &&
        std::find(it->second.begin(), it->second.end(), connection) != it->second.end()) {
        TESSARIL_WARN(CLOSE, "Removing active connection {} to peer {}", conn_text, peer.to_base58());
        std::erase(it->second, connection);
        if (it->second.empty()) {
            discovery.active_connections.erase(it);
            last = true;
        }
    } else {
        TESSARIL_WARN(CLOSE, "Non-established connection {} to peer {} closed", conn_text, peer.to_base58());
    }
    // Every closed connection leaves the table, identified or not: a
    // connection closing before identify (a peer speaking another protocol
    // version) would otherwise stay in it for good.
    discovery.connection_info.erase(connection);
    discovery.controller.dial.in_progress.erase(connection);

    if (discovery.outbound_peers.contains(peer)) {
        TESSARIL_WARN(CLOSE, "Outbound connection {} to peer {} closed", conn_text, peer.to_base58());
        // With two connections open, closing one only shortens the list; the peer keeps its
        // outbound place until the other closes too.
        if (last) {
            TESSARIL_WARN(CLOSE, "Last connection to peer {} closed, removing from outbound peers", peer.to_base58());
            discovery.outbound_peers.erase(peer);
        }
        // Repairing the outbound peers belongs to discovery switched on.
    } else if (discovery.inbound_peers.contains(peer)) {
        TESSARIL_WARN(CLOSE, "Inbound connection {} to peer {} closed", conn_text, peer.to_base58());
        if (last) {
            TESSARIL_WARN(CLOSE, "Last connection to peer {} closed, removing from inbound peers", peer.to_base58());
            discovery.inbound_peers.erase(peer);
        }
    }
    if (last) cleanup_peer_on_disconnect(discovery, peer);
    discovery.update_discovery_metrics();
}

// Retries a failed dial with growing delays or gives it up. The requeue callback receives the item
// and the time to wait before it is dialled again. An id that isn't in the in-progress table is
// ignored.
void handle_failed_connection(d::Discovery& discovery, ConnectionId connection, const lp::DialError& error,
                              const Requeue& requeue) {
    auto it = discovery.controller.dial.in_progress.find(connection);
    if (it == discovery.controller.dial.in_progress.end()) return;
    d::DialData item = std::move(it->second);
    discovery.controller.dial.in_progress.erase(it);
    if (is_permanent(error)) return;  // the extension step belongs to discovery switched on
    // With dial_max_trials at 3, the first dial and three retries are made before the error is
    // logged with a count of 3.
    if (item.retry.count < discovery.config.dial_max_trials) {
        item.retry.count += 1;
        // The next delay is the sum of the last two: if prev_delay_ms and delay_ms both start at
        // 1000, the waits are 1000, 2000, 3000 and 5000 ms.
        const auto wait = item.retry.delay_ms;
        const auto prev = item.retry.prev_delay_ms;
        item.retry.prev_delay_ms = wait;
        item.retry.delay_ms = prev + wait;
        requeue(std::move(item), std::chrono::milliseconds(wait));
        return;
    }
    TESSARIL_ERROR(DIAL, "Failed to dial peer {} at {} after {} trials", debug_peer(item.peer_id),
                   debug_addrs(item.listen_addrs), item.retry.count);
    discovery.metrics.total_failed_dials.inc();
    if (item.bootstrap) {
        // dial_bootstrap_nodes looks for address marks only, so with these gone its next pass
        // needn't wait for REDIAL_AFTER.
        for (const auto& a : item.listen_addrs) discovery.controller.dial.done_on.erase(d::PeerData(a));
        TESSARIL_DEBUG(DIAL, "Cleared dial history for bootstrap node addrs={} - will be retried by timer",
                       debug_addrs(item.listen_addrs));
    }
}

void dial_peer(d::Discovery& discovery, DiscoverySwarm& swarm, d::DialData item, const Requeue& requeue) {
    if (!should_dial(discovery, swarm, item, false)) return;
    auto opts = item.build_dial_opts();
    if (!opts) {
        TESSARIL_WARN(DIAL, "No addresses to dial for peer {}, skipping dial attempt", debug_peer(item.peer_id));
        return;
    }
    const auto id = opts->connection_id;
    if (item.peer_id) discovery.controller.dial.done_on.insert(d::PeerData(*item.peer_id));
    // Retries aren't counted, so the metric follows dials begun, not attempts.
    if (item.retry.count == 0) discovery.metrics.total_dials.inc();
    // The texts are made before item is moved into the table, as the error log below still needs
    // them.
    const auto peer_text = debug_peer(item.peer_id);
    const auto addrs_text = debug_addrs(item.listen_addrs);
    TESSARIL_DEBUG(DIAL, "Dialing peer {} at {}, retry #{}", peer_text, addrs_text, item.retry.count,
                   kv("connection_id", id.to_string()));
    // Must come before swarm.dial: a dial refused at once goes to handle_failed_connection, which
    // finds its item only through this entry.
    discovery.controller.dial.in_progress.insert_or_assign(id, std::move(item));
    if (auto r = swarm.dial(std::move(*opts)); !r) {
        TESSARIL_ERROR(DIAL, "Error dialing peer {} at {}: {}", peer_text, addrs_text, r.error().message(),
                       kv("connection_id", id.to_string()));
        handle_failed_connection(discovery, id, r.error(), requeue);
    }
}

// Drops the request if the peer is in one of the peer sets and the connection is in its active
// list. A connection refused at the per-peer limit isn't in the list, and a new peer refused for
// lack of inbound room is in neither set, so both are closed.
void close_connection(d::Discovery& discovery, DiscoverySwarm& swarm, const d::CloseItem& item) {
    if (discovery.outbound_peers.contains(item.peer) || discovery.inbound_peers.contains(item.peer)) {
        auto it = discovery.active_connections.find(item.peer);
        if (it != discovery.active_connections.end() &&
            std::find(it->second.begin(), it->second.end(), item.connection_id) != it->second.end())
            return;
    }
    TESSARIL_DEBUG(CLOSE, "Closing connection {} to peer {}", item.connection_id.to_string(), item.peer.to_base58());
    (void)swarm.close_connection(item.connection_id);
}

// Makes one pass over the bootstrap nodes and queues those that need a dial. A node with no marked
// address is a candidate at once; a marked one is left alone while connected or until REDIAL_AFTER
// has passed since it was last queued, and then loses its marks and is tried again.
void dial_bootstrap_nodes(d::Discovery& discovery, const DiscoverySwarm& swarm, tessaril::runtime::Instant now) {
    const auto nodes = discovery.bootstrap_nodes;
    auto& dial = discovery.controller.dial;
    for (const auto& node : nodes) {
        const bool dialled_before =
            !dial.done_on.empty() && std::any_of(node.addrs.begin(), node.addrs.end(), [&](const Multiaddr& a) {
                return dial.done_on.contains(d::PeerData(a));
            });
        if (dialled_before) {
            // A node without a bound peer id can't be looked up in the swarm and so counts as not
            // connected.
            const bool connected = node.peer_id && swarm.is_connected(*node.peer_id);
            if (connected) continue;
            if (auto h = discovery.dial_history.find(node.addrs); h != discovery.dial_history.end()) {
                // A recorded time later than now counts as age zero. The node still waits at
                // exactly 120 seconds and is dialled again only beyond that.
                const auto since = now > h->second ? now - h->second : tessaril::runtime::Duration::zero();
                if (since <= REDIAL_AFTER) continue;
            }
            TESSARIL_WARN(DIAL, "Persistent peer at {} still not connected; dialing it again", debug_addrs(node.addrs));
            for (const auto& a : node.addrs) dial.done_on.erase(d::PeerData(a));
            if (node.peer_id) dial.done_on.erase(d::PeerData(*node.peer_id));
        }
        d::DialData item{node.peer_id, node.addrs, d::Retry{}, true};
        if (!should_dial(discovery, swarm, item, false)) continue;
        TESSARIL_DEBUG(DIAL, "Adding bootstrap node to dial queue: peer_id={}, queue_len_before={}, in_progress_len={}",
                       debug_peer(node.peer_id), dial.queue().len(), dial.in_progress.size());
        // Marks and time are set as the item is queued, so that the next pass doesn't queue the
        // node again while this dial is waiting.
        discovery.controller.dial_register_done_on(item, true);
        discovery.dial_history.insert_or_assign(node.addrs, now);
        if (auto r = dial.add_to_queue(std::move(item)); !r) d::log_send_failure(r.error());
    }
}

void peers_request_peer(d::Discovery& discovery, d::RequestData item) {
    (void)item;
    if (!discovery.is_enabled()) return;  // no Peers exchange without discovery
}

void connect_request_peer(d::Discovery& discovery, d::RequestData item) {
    (void)discovery;
    (void)item;  // queued only by discovery switched on
}

}  // namespace qor_rarodadezuva_network::discovery_ops
