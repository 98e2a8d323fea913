#pragma once
// The discovery work the network task carries out with discovery switched
// off: connections recorded and classified as they are established,
// identified and closed, persistent peers dialled from the controller's
// dial queue with Fibonacci retries, and queued closes. The operations work
// on the discovery record and reach the swarm through `DiscoverySwarm`, so
// tests drive them with a fake.

#include <functional>
#include <vector>

#include "tessaril/discovery/discovery.hpp"
#include "tessaril/libp2p/identify.hpp"
#include "tessaril/libp2p/swarm.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace qor_rarodadezuva_network::discovery_ops {

namespace d = qor_rarodadezuva_discovery;
using tessaril::libp2p::ConnectionId;
using tessaril::libp2p::Multiaddr;
using tessaril::libp2p::PeerId;

/// What discovery asks of the swarm.
class DiscoverySwarm {
public:
    virtual ~DiscoverySwarm() = default;
    [[nodiscard]] virtual const PeerId& local_peer_id() const = 0;
    [[nodiscard]] virtual bool is_connected(const PeerId& peer) const = 0;
    [[nodiscard]] virtual std::vector<Multiaddr> listen_addresses() const = 0;
    virtual tessaril::Result<void, tessaril::libp2p::DialError> dial(tessaril::libp2p::DialOpts opts) = 0;
    virtual bool close_connection(ConnectionId id) = 0;
};

template <class Swarm>
class DiscoverySwarmOf final : public DiscoverySwarm {
public:
    explicit DiscoverySwarmOf(Swarm& swarm) : m_swarm(swarm) {}
    [[nodiscard]] const PeerId& local_peer_id() const override { return m_swarm.local_peer_id(); }
    [[nodiscard]] bool is_connected(const PeerId& peer) const override { return m_swarm.is_connected(peer); }
    [[nodiscard]] std::vector<Multiaddr> listen_addresses() const override { return m_swarm.listeners(); }
    tessaril::Result<void, tessaril::libp2p::DialError> dial(tessaril::libp2p::DialOpts opts) override {
        return m_swarm.dial(std::move(opts));
    }
    bool close_connection(ConnectionId id) override { return m_swarm.close_connection(id); }

private:
    Swarm& m_swarm;
};

/// Puts a dial item back on the dial queue after the delay.
using Requeue = std::function<void(d::DialData item, tessaril::runtime::Duration delay)>;

/// False for the local peer, a connected peer, a first attempt already
/// done (with `check_done`), or an item listing one of our own listen addresses.
[[nodiscard]] bool should_dial(const d::Discovery& discovery, const DiscoverySwarm& swarm, const d::DialData& item,
                               bool check_done);

/// An established connection: recorded with its remote address and direction.
void handle_connection(d::Discovery& discovery, const PeerId& peer, ConnectionId connection,
                       const tessaril::libp2p::ConnectedPoint& endpoint);
/// A connection identified with our protocol version: true when it was
/// already handled (a repeat, an additional connection, or refused and
/// queued for closing), false for the first identified connection of an
/// accepted peer.
[[nodiscard]] bool handle_new_peer(d::Discovery& discovery, ConnectionId connection, const PeerId& peer,
                                   const tessaril::libp2p::identify::Info& info);
/// A closed connection: its records removed; after the peer's last one, the
/// peer's classification, identify record and dial history are cleared.
void handle_closed_connection(d::Discovery& discovery, const PeerId& peer, ConnectionId connection);
/// A dial that failed: retried after 1, 2, 3, 5, 8 s up to `dial_max_trials`,
/// then given up with an ERROR line.
void handle_failed_connection(d::Discovery& discovery, ConnectionId connection,
                              const tessaril::libp2p::DialError& error, const Requeue& requeue);

/// One item of the dial queue.
void dial_peer(d::Discovery& discovery, DiscoverySwarm& swarm, d::DialData item, const Requeue& requeue);
/// One item of the close queue.
void close_connection(d::Discovery& discovery, DiscoverySwarm& swarm, const d::CloseItem& item);
/// Every tick: queues each persistent peer not yet dialled, and again one
/// still unconnected more than 120 s after it was last queued.
void dial_bootstrap_nodes(d::Discovery& discovery, const DiscoverySwarm& swarm, tessaril::runtime::Instant now);
/// A Peers-request item: dropped, discovery being off.
void peers_request_peer(d::Discovery& discovery, d::RequestData item);
/// A Connect-request item: never queued with discovery off; dropped.
void connect_request_peer(d::Discovery& discovery, d::RequestData item);

}  // namespace qor_rarodadezuva_network::discovery_ops
