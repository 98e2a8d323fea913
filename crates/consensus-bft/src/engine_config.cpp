/*
 * Turns node settings into engine settings in two steps. from_bft parses the textual addresses and
 * fixes the queue capacity and payload mode; make_network_config then spreads the consensus
 * settings over the layout the network layer takes. Both stop at the first failure with a Report,
 * so a caller gets a complete configuration or none, and neither keeps state between calls.
 */
#include "tessaril/consensus_bft/engine_config.hpp"

#include <fmt/format.h>

namespace tessaril_bft::node {

// Addresses are parsed before the result is built, so one bad peer rejects the whole
// configuration, and the error quotes the text that failed. Settings not assigned here keep the
// defaults of EngineConfig.
tessaril::Result<EngineConfig, Report> EngineConfig::from_bft(const BftConfig& bft, std::string moniker) {
    auto listen = cfg::Multiaddr::parse(bft.listen_addr);
    if (!listen) return Report::of(fmt::format("bft.listen_addr {}: {}", bft.listen_addr, listen.error().message()));
    std::vector<cfg::Multiaddr> peers;
    peers.reserve(bft.persistent_peers.size());
    for (const auto& text : bft.persistent_peers) {
        auto peer = cfg::Multiaddr::parse(text);
        if (!peer) return Report::of(fmt::format("bft peer {}: {}", text, peer.error().message()));
        peers.push_back(std::move(*peer));
    }
    EngineConfig out;
    out.moniker = std::move(moniker);
    out.consensus.p2p.listen_addr = std::move(*listen);
    out.consensus.p2p.persistent_peers = std::move(peers);
    out.consensus.input_queue_capacity = BFT_QUEUE_CAPACITY;
    out.consensus.value_payload = cfg::ValuePayload::ProposalAndBlockParts;
    return out;
}

tessaril::Result<net::Config, Report> make_network_config(const cfg::ConsensusConfig& consensus,
                                                          const ValueSyncConfig& value_sync) {
    const cfg::P2pConfig& p2p = consensus.p2p;
    // The transport follows from the listen address, so an address without a usable one fails
    // here, before anything is copied.
    auto transport = net::transport_protocol::for_listen_addr(p2p.listen_addr);
    if (!transport) return Report::of(transport.error());

    net::Config out;
    out.listen_addr = p2p.listen_addr;
    out.persistent_peers = p2p.persistent_peers;
    out.protocol_names = p2p.protocol_names;
    out.discovery.enabled = p2p.discovery_enabled;
    out.discovery.persistent_peers_only = p2p.persistent_peers_only;
    out.discovery.bootstrap_protocol = p2p.bootstrap_protocol;
    out.discovery.selector = p2p.selector;
    out.discovery.num_outbound_peers = p2p.target_outbound_peers;
    out.discovery.num_inbound_peers = p2p.max_inbound_peers;
    out.discovery.max_connections_per_ip = p2p.max_connections_per_ip;
    out.discovery.max_connections_per_peer = p2p.max_connections_per_peer;
    // Integer division drops what is below a millisecond: 1 s and 1,999,999 ns give 1001 ms.
    out.discovery.ephemeral_connection_timeout = std::chrono::milliseconds(
        p2p.ephemeral_connection_timeout.secs * 1000 + p2p.ephemeral_connection_timeout.nanos / 1'000'000);
    out.discovery.dial_max_trials = p2p.dial_max_retries;
    out.discovery.peers_request_max_trials = p2p.peers_request_max_retries;
    out.discovery.connect_request_max_trials = p2p.connect_request_max_retries;
    out.discovery.max_peer_records = p2p.max_peer_records;
    out.idle_connection_timeout = std::chrono::seconds(900);
    out.transport = *transport;
    // Broadcast carries no gossipsub settings; the network always gets
    // complete ones, so it takes the defaults.
    const cfg::GossipSubSettings gs =
        p2p.pubsub_protocol.gossipsub_settings() ? *p2p.pubsub_protocol.gossipsub_settings() : cfg::GossipSubSettings{};
    // The initialiser is positional, with mesh_n_high before mesh_n_low, so it must follow the
    // field order of net::GossipSubConfig; two swapped numbers would still compile.
    out.gossipsub = net::GossipSubConfig{gs.mesh_n,
                                         gs.mesh_n_high,
                                         gs.mesh_n_low,
                                         gs.mesh_outbound_min,
                                         gs.enable_peer_scoring,
                                         gs.enable_explicit_peering,
                                         gs.enable_flood_publish};
    // Whatever is not gossipsub becomes Broadcast, so a third protocol kind would need its own
    // case here.
    out.pubsub_protocol =
        p2p.pubsub_protocol.is_gossipsub() ? net::PubSubProtocol::GossipSub : net::PubSubProtocol::Broadcast;
    out.channel_names = net::ChannelNames{"/consensus", "/proposal_parts", "/sync", "/liveness"};
    out.sync_max_response_size = p2p.rpc_max_size;
    out.pubsub_max_message_size = p2p.pubsub_max_size;
    // The same flag went to discovery above; both copies come from one setting and have to stay
    // equal.
    out.persistent_peers_only = p2p.persistent_peers_only;
    out.consensus_enabled = consensus.enabled;
    out.sync_enabled = value_sync.enabled;
    return out;
}

}  // namespace tessaril_bft::node
