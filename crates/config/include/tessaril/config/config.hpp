#pragma once
// The settings of the BFT engine and its network. Each record's default
// constructor gives the values the network and the engine run under; the
// node builds its engine settings from these, replacing only what its own
// configuration table names (the listen address, the persistent peers, the
// input-buffer height count and the value payload).
//
// Every record and enum has a debug form for logs, as the consensus types
// do: the type name with its fields in structure notation, an enum's
// variant name.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessaril/core_types/duration.hpp"
#include "tessaril/libp2p/multiaddr.hpp"

namespace qor_rarodadezuva_config {

using qor_rarodadezuva_core_types::Duration;
using tessaril::libp2p::Multiaddr;

/// The protocol identifiers of the BFT network.
struct ProtocolNames {
    /// The protocol version that identify announces; peers announcing another one are not talked to.
    std::string consensus = "/rarodadezuva-core-consensus/v1beta1";
    /// The Kademlia protocol id of peer discovery.
    std::string discovery_kad = "/rarodadezuva-discovery/kad/v1beta1";
    /// The request-response protocol id of peer discovery.
    std::string discovery_reqres = "/rarodadezuva-discovery/reqres/v1beta1";
    /// The request-response protocol id of value sync.
    std::string sync = "/rarodadezuva-sync/v1beta1";
    /// The stream protocol id on which validator proofs are exchanged.
    std::string validator_proof = "/rarodadezuva-validator-proof/v1";

    friend bool operator==(const ProtocolNames&, const ProtocolNames&) = default;
};

/// How peer discovery bootstraps. Declared in this order: Kademlia is 0.
enum class BootstrapProtocol : std::uint8_t { Kademlia, Full };

/// How peer discovery picks outbound peers. `Kademlia` needs the
/// `Kademlia` bootstrap protocol; discovery refuses the pair otherwise.
enum class Selector : std::uint8_t { Kademlia, Random };

/// The gossipsub settings: mesh degrees (D, D_high, D_low, D_out of the
/// gossipsub v1.1 parameters) and three switches.
struct GossipSubSettings {
    std::uint64_t mesh_n = 6;             ///< mesh degree (D)
    std::uint64_t mesh_n_high = 12;       ///< mesh upper bound (D_high)
    std::uint64_t mesh_n_low = 4;         ///< mesh lower bound (D_low)
    std::uint64_t mesh_outbound_min = 2;  ///< least outbound peers in the mesh (D_out)
    /// Off: no peer scoring, and no application scores for validators and persistent peers.
    bool enable_peer_scoring = false;
    /// Off: persistent peers are not made explicit peers as they connect.
    bool enable_explicit_peering = false;
    /// On: the node's own messages go to every peer of the topic, not only its mesh.
    bool enable_flood_publish = true;

    friend bool operator==(const GossipSubSettings&, const GossipSubSettings&) = default;
};

/// How the consensus, proposal-part and liveness channels are spread:
/// gossipsub with its settings (the first variant), or one-to-all
/// broadcast, which carries none. The sync channel always uses broadcast.
struct PubSubProtocol {
    struct Broadcast {
        friend bool operator==(const Broadcast&, const Broadcast&) = default;
    };

    std::variant<GossipSubSettings, Broadcast> value = GossipSubSettings{};

    [[nodiscard]] static PubSubProtocol gossipsub(GossipSubSettings settings = {}) { return {settings}; }
    [[nodiscard]] static PubSubProtocol broadcast() { return {Broadcast{}}; }

    [[nodiscard]] bool is_gossipsub() const noexcept { return value.index() == 0; }
    [[nodiscard]] bool is_broadcast() const noexcept { return value.index() == 1; }
    /// The gossipsub settings, or null for broadcast.
    [[nodiscard]] const GossipSubSettings* gossipsub_settings() const noexcept {
        return std::get_if<GossipSubSettings>(&value);
    }

    friend bool operator==(const PubSubProtocol&, const PubSubProtocol&) = default;
};

/// The BFT network's settings.
struct P2pConfig {
    /// Empty: a network started from the defaults unchanged has nothing to listen on.
    Multiaddr listen_addr;
    /// Peers the node always dials and re-dials; in the order given.
    std::vector<Multiaddr> persistent_peers;
    ProtocolNames protocol_names;

    // Peer discovery.
    /// Off: the node logs that discovery is disabled and dials only its persistent peers.
    bool discovery_enabled = false;
    /// Off: discovery also accepts peers that are not persistent peers.
    bool persistent_peers_only = false;
    BootstrapProtocol bootstrap_protocol = BootstrapProtocol::Kademlia;
    Selector selector = Selector::Kademlia;
    /// How long a connection classed as ephemeral stays open before it is closed.
    Duration ephemeral_connection_timeout = Duration::from_secs(60);
    /// Target of outbound peers; four times this caps pending and established outgoing connections.
    std::uint64_t target_outbound_peers = 50;
    /// Limit of inbound peers; four times this caps pending and established incoming connections.
    std::uint64_t max_inbound_peers = 50;
    /// Further inbound connections from an IP address holding this many are refused.
    std::uint64_t max_connections_per_ip = 50;
    /// Four times this caps the established connections with any one peer.
    std::uint64_t max_connections_per_peer = 5;
    /// Dials of one peer before discovery gives up on it.
    std::uint64_t dial_max_retries = 5;
    /// Repeats of a peers request.
    std::uint64_t peers_request_max_retries = 5;
    /// Repeats of a connect request.
    std::uint64_t connect_request_max_retries = 3;
    /// The most signed peer records taken from one discovery response.
    std::uint64_t max_peer_records = 100;

    // Pub/sub and message sizes.
    PubSubProtocol pubsub_protocol;
    /// The largest pub/sub message, for gossipsub and for broadcast: 4 MiB.
    std::uint64_t pubsub_max_size = 4 * 1024 * 1024;
    /// The largest value-sync response: 10 MiB.
    std::uint64_t rpc_max_size = 10 * 1024 * 1024;

    friend bool operator==(const P2pConfig&, const P2pConfig&) = default;
};

/// How a proposed value travels between validators. Declared in this
/// order: BlockPartsOnly is 0.
enum class ValuePayload : std::uint8_t {
    /// Only proposal parts travel; proposal messages from peers are refused.
    BlockPartsOnly,
    /// Only proposal messages travel; proposal parts from peers are refused.
    ProposalMessageOnly,
    /// Both travel.
    ProposalAndBlockParts,
};

/// The BFT network's settings and the consensus engine's own.
struct ConsensusConfig {
    P2pConfig p2p;
    /// On starting a height whose write-ahead log holds entries, the engine
    /// waits this long for sync to bring the height's decision before it
    /// replays them; zero replays at once.
    Duration wal_replay_delay = Duration::from_secs(5);
    /// The most later heights for which the core buffers inputs.
    std::uint64_t input_queue_capacity = 10;
    /// The most inputs the core buffers for one such height.
    std::uint64_t input_queue_per_height_capacity = 500;
    /// On: the node takes part in consensus and joins the consensus, proposal-part and liveness channels.
    bool enabled = true;
    ValuePayload value_payload = ValuePayload::BlockPartsOnly;

    friend bool operator==(const ConsensusConfig&, const ConsensusConfig&) = default;
};

/// Variant names: "Kademlia", "Full"; "Kademlia", "Random";
/// "BlockPartsOnly", "ProposalMessageOnly", "ProposalAndBlockParts".
[[nodiscard]] std::string_view variant_name(BootstrapProtocol v) noexcept;
[[nodiscard]] std::string_view variant_name(Selector v) noexcept;
[[nodiscard]] std::string_view variant_name(ValuePayload v) noexcept;

[[nodiscard]] std::string debug_string(BootstrapProtocol v);
[[nodiscard]] std::string debug_string(Selector v);
[[nodiscard]] std::string debug_string(ValuePayload v);
/// A multiaddress prints as its text form ("/ip4/127.0.0.1/tcp/27000"; "" when empty).
[[nodiscard]] std::string debug_string(const Multiaddr& addr);
[[nodiscard]] std::string debug_string(const ProtocolNames& names);
[[nodiscard]] std::string debug_string(const GossipSubSettings& settings);
/// "GossipSub(GossipSubSettings { ... })" or "Broadcast".
[[nodiscard]] std::string debug_string(const PubSubProtocol& protocol);
[[nodiscard]] std::string debug_string(const P2pConfig& config);
[[nodiscard]] std::string debug_string(const ConsensusConfig& config);

}  // namespace qor_rarodadezuva_config
