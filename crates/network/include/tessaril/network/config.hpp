#pragma once
// The one record that configures the consensus network, built once before
// the network task starts and only read afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessaril/config/config.hpp"
#include "tessaril/discovery/discovery.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/network/channel.hpp"
#include "tessaril/result.hpp"

namespace qor_rarodadezuva_network {

using tessaril::Result;
using tessaril::libp2p::Multiaddr;
using qor_rarodadezuva_config::ProtocolNames;
using qor_rarodadezuva_discovery::DiscoveryConfig;

enum class TransportProtocol : std::uint8_t { Tcp = 0, Quic = 1 };
enum class PubSubProtocol : std::uint8_t { GossipSub = 0, Broadcast = 1 };

namespace transport_protocol {
/// The first "tcp" component gives Tcp, the first "quic" or "quic-v1" Quic;
/// none when neither occurs.
[[nodiscard]] std::optional<TransportProtocol> from_multiaddr(const Multiaddr& addr);
/// As from_multiaddr, refusing an address without either with
/// "No valid transport protocol found in listen address: {}".
[[nodiscard]] Result<TransportProtocol, std::string> for_listen_addr(const Multiaddr& addr);
}  // namespace transport_protocol

/// The gossipsub settings. The mesh degrees must satisfy
/// mesh_outbound_min <= mesh_n_low <= mesh_n <= mesh_n_high and
/// 2 * mesh_outbound_min <= mesh_n; gossipsub cannot be built otherwise.
struct GossipSubConfig {
    std::size_t mesh_n = 6;
    std::size_t mesh_n_high = 12;
    std::size_t mesh_n_low = 4;
    std::size_t mesh_outbound_min = 2;
    /// Off: application scores have no effect.
    bool enable_peer_scoring = false;
    /// Off: persistent peers are not made explicit gossipsub peers.
    bool enable_explicit_peering = false;
    /// On: own messages go to every subscribed peer above the publish threshold.
    bool enable_flood_publish = true;
    friend bool operator==(const GossipSubConfig&, const GossipSubConfig&) = default;
};

struct Config {
    /// Also decides `transport`.
    Multiaddr listen_addr;
    /// Bootstrap nodes of discovery, dialled by its controller; a /p2p/ part names the peer.
    std::vector<Multiaddr> persistent_peers;
    ProtocolNames protocol_names;
    DiscoveryConfig discovery;
    /// 900 s: a connection without streams for this long is closed.
    std::chrono::seconds idle_connection_timeout{900};
    TransportProtocol transport = TransportProtocol::Tcp;
    /// Always present, also with broadcast.
    GossipSubConfig gossipsub;
    /// Of the Consensus, ProposalParts and Liveness channels; Sync always uses broadcast.
    PubSubProtocol pubsub_protocol = PubSubProtocol::GossipSub;
    ChannelNames channel_names;
    /// 10 MiB: the largest value-sync response frame.
    std::size_t sync_max_response_size = 10 * 1024 * 1024;
    /// 4 MiB: the largest gossipsub message, and broadcast's maximum message size.
    std::size_t pubsub_max_message_size = 4 * 1024 * 1024;
    /// Off: the node admits peers that are not persistent peers.
    bool persistent_peers_only = false;
    /// On: the consensus channels, the pub/sub member for them and validator proofs.
    bool consensus_enabled = true;
    /// On: value sync and the broadcast member.
    bool sync_enabled = true;

    friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace qor_rarodadezuva_network
