#pragma once
// The network task's own record of the consensus network: identified
// peers, persistent peers, validators, the local node, proofs waiting for
// their peer, unanswered value-sync requests, the metrics and discovery.
// Owned by the network task alone; no operation suspends.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessaril/discovery/discovery.hpp"
#include "tessaril/libp2p/identify.hpp"
#include "tessaril/libp2p/request_response.hpp"
#include "tessaril/libp2p/swarm.hpp"
#include "tessaril/network/channel.hpp"
#include "tessaril/network/metrics.hpp"
#include "tessaril/network/peer_info.hpp"
#include "tessaril/network/pubsub.hpp"

namespace qor_rarodadezuva_network {

using tessaril::libp2p::ConnectionId;
using tessaril::libp2p::PeerId;

struct PersistentPeerError {
    enum class Kind : std::uint8_t {
        AlreadyExists,  ///< "Persistent peer already exists"
        NotFound,       ///< "Persistent peer not found"
        NetworkNotStarted,  ///< "Network not started"
        Internal,           ///< "Internal error: {detail}"
    };
    Kind kind = Kind::AlreadyExists;
    std::string detail;  ///< Internal only
    [[nodiscard]] std::string message() const;
    friend bool operator==(const PersistentPeerError&, const PersistentPeerError&) = default;
};

/// What the peer state asks of the swarm.
class SwarmControl {
public:
    virtual ~SwarmControl() = default;
    virtual Result<void, tessaril::libp2p::DialError> dial(tessaril::libp2p::DialOpts opts) = 0;
    /// Closes every connection of the peer and aborts its dials.
    virtual bool disconnect_peer_id(const PeerId& peer) = 0;
    [[nodiscard]] virtual bool is_connected(const PeerId& peer) const = 0;
};

/// SwarmControl over a swarm.
template <class Swarm>
class SwarmControlOf final : public SwarmControl {
public:
    explicit SwarmControlOf(Swarm& swarm) : m_swarm(swarm) {}
    Result<void, tessaril::libp2p::DialError> dial(tessaril::libp2p::DialOpts opts) override {
        return m_swarm.dial(std::move(opts));
    }
    bool disconnect_peer_id(const PeerId& peer) override { return m_swarm.disconnect_peer_id(peer); }
    [[nodiscard]] bool is_connected(const PeerId& peer) const override { return m_swarm.is_connected(peer); }

private:
    Swarm& m_swarm;
};

/// The moniker named by an agent version: the rest of the last
/// comma-separated part (trimmed) that begins with "moniker=", else "unknown".
[[nodiscard]] std::string moniker_from_agent_version(std::string_view agent_version);

class State {
public:
    State(qor_rarodadezuva_discovery::Discovery discovery, std::vector<Multiaddr> persistent_peer_addrs,
          LocalNodeInfo local_node, Metrics metrics);

    /// An identify record arrived on `connection`: creates or refreshes the
    /// peer's record; returns the score to give it in gossipsub.
    double update_peer(const PeerId& peer, ConnectionId connection, const tessaril::libp2p::identify::Info& info);
    /// The per-tick refresh of mesh topics and scores (gossipsub on only).
    void update_peer_info(const GossipSubMember& gossipsub, std::span<const Channel> channels,
                          const ChannelNames& names);
    /// The peer table: header, the local node's row, one row per peer by moniker.
    [[nodiscard]] std::string format_peer_info() const;
    /// A verified proof's key: the new score when the peer's labels changed.
    std::optional<double> record_verified_proof(const PeerId& peer, const tessaril::Bytes& public_key);
    /// A new validator set: (peer, new score) for each peer whose labels changed.
    std::vector<std::pair<PeerId, double>> process_validator_set_update(std::unordered_set<ValidatorInfo> validators);

    Result<void, PersistentPeerError> add_persistent_peer(const Multiaddr& addr, SwarmControl& swarm,
                                                          GossipSubMember* gossipsub);
    Result<void, PersistentPeerError> remove_persistent_peer(const Multiaddr& addr, SwarmControl& swarm,
                                                             GossipSubMember* gossipsub);
    /// Sets the record's persistent flag and score (and gossipsub's score);
    /// a peer without a record is left alone.
    void update_peer_persistent_status(const PeerId& peer, bool is_persistent, GossipSubMember* gossipsub);
    /// Gives a validator or persistent peer held only as ephemeral a place
    /// among the inbound peers; returns the peer evicted for it, if any.
    std::optional<PeerId> try_prioritize_peer(const PeerId& peer);

    qor_rarodadezuva_discovery::Discovery discovery;
    std::vector<Multiaddr> persistent_peer_addrs;
    std::unordered_set<PeerId> persistent_peer_ids;
    std::unordered_map<PeerId, PeerInfo> peers;
    std::unordered_set<ValidatorInfo> validators;
    LocalNodeInfo local_node;
    std::unordered_map<PeerId, tessaril::Bytes> pending_proofs;
    std::unordered_map<std::uint64_t, tessaril::libp2p::request_response::ResponseChannel> sync_response_channels;
    Metrics metrics;

private:
    const ValidatorInfo* validator_with_key(const tessaril::Bytes& key) const;
};

}  // namespace qor_rarodadezuva_network
