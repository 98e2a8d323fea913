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

/// What discovery asks of the swarm: the view its handlers read (local id,
/// is-connected, listen addresses, disconnect), plus dialling and closing
/// one connection for the queue handlers.
class DiscoverySwarm : public d::SwarmView {
public:
    virtual tessaril::Result<void, tessaril::libp2p::DialError> dial(tessaril::libp2p::DialOpts opts) = 0;
    virtual bool close_connection(ConnectionId id) = 0;
};

template <class Swarm>
class DiscoverySwarmOf final : public DiscoverySwarm {
public:
    explicit DiscoverySwarmOf(Swarm& swarm) : m_swarm(swarm) {}
    [[nodiscard]] PeerId local_peer_id() const override { return m_swarm.local_peer_id(); }
    [[nodiscard]] bool is_connected(const PeerId& peer) const override { return m_swarm.is_connected(peer); }
    [[nodiscard]] std::vector<Multiaddr> listen_addresses() const override { return m_swarm.listeners(); }
    void disconnect_peer(const PeerId& peer) override { (void)m_swarm.disconnect_peer_id(peer); }
    tessaril::Result<void, tessaril::libp2p::DialError> dial(tessaril::libp2p::DialOpts opts) override {
        return m_swarm.dial(std::move(opts));
    }
    bool close_connection(ConnectionId id) override { return m_swarm.close_connection(id); }

private:
    Swarm& m_swarm;
};

/// Puts a dial item back on the dial queue after the delay.
using Requeue = std::function<void(d::DialData item, tessaril::runtime::Duration delay)>;

/// `Discovery::should_dial`: false for the local peer, a connected peer, a
/// first attempt already done (with `check_done`), or an item listing one of
/// our own listen addresses.
[[nodiscard]] inline bool should_dial(const d::Discovery& discovery, const d::SwarmView& swarm,
                                      const d::DialData& item, bool check_done) {
    return discovery.should_dial(swarm, item, check_done);
}

// With discovery on, the handlers below also take the extension step, the
// repair of the outbound peers and the switched-on classification through
// `client` (the behaviour's discovery member); with discovery off the
// client is never used and may be null.

/// An established connection: recorded with its remote address and
/// direction; a further connection of a known peer takes an extension step.
void handle_connection(d::Discovery& discovery, const PeerId& peer, ConnectionId connection,
                       const tessaril::libp2p::ConnectedPoint& endpoint, d::DiscoveryClient* client = nullptr);
/// A connection identified with our protocol version: true when it was
/// already handled (a repeat, an additional connection, or refused and
/// queued for closing), false for the first identified connection of an
/// accepted peer. With discovery on the peer is classified by
/// `Discovery::classify_with_discovery_on`.
[[nodiscard]] bool handle_new_peer(d::Discovery& discovery, ConnectionId connection, const PeerId& peer,
                                   const tessaril::libp2p::identify::Info& info,
                                   d::DiscoveryClient* client = nullptr);
/// A closed connection: its records removed; after the peer's last one, the
/// peer's classification, identify record and dial history are cleared.
/// With discovery on, a closed connection of an outbound peer repairs the
/// outbound peer set.
void handle_closed_connection(d::Discovery& discovery, const PeerId& peer, ConnectionId connection,
                              d::DiscoveryClient* client = nullptr);
/// A dial that failed: retried after 1, 2, 3, 5, 8 s up to `dial_max_trials`,
/// then given up with an ERROR line. With discovery on, a permanent error
/// or a dial given up takes an extension step.
void handle_failed_connection(d::Discovery& discovery, ConnectionId connection,
                              const tessaril::libp2p::DialError& error, const Requeue& requeue,
                              d::DiscoveryClient* client = nullptr);

/// One item of the dial queue.
void dial_peer(d::Discovery& discovery, DiscoverySwarm& swarm, d::DialData item, const Requeue& requeue,
               d::DiscoveryClient* client = nullptr);
/// One item of the close queue.
void close_connection(d::Discovery& discovery, DiscoverySwarm& swarm, const d::CloseItem& item);
/// Every tick: queues each persistent peer not yet dialled, and again one
/// still unconnected more than 120 s after it was last queued.
void dial_bootstrap_nodes(d::Discovery& discovery, const DiscoverySwarm& swarm, tessaril::runtime::Instant now);

}  // namespace qor_rarodadezuva_network::discovery_ops
