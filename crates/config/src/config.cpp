/*
 * Turns the configuration enums and structs into debug text shaped like a struct literal. The text
 * nests: a ConsensusConfig contains its P2pConfig, which in turn contains its protocol names,
 * addresses and pubsub protocol. Enums go through variant_name, while strings, numbers, flags and
 * durations go through the ct helpers. Field labels are string literals and come out in the order
 * of the calls, so renaming or moving a struct member changes nothing here until the matching
 * field call is edited too. No function keeps state between calls.
 */
#include "tessaril/config/config.hpp"

#include "tessaril/core_types/debug.hpp"

namespace qor_rarodadezuva_config {

namespace ct = qor_rarodadezuva_core_types;

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when one is added. A number outside the listed cases, for example one made by a cast, reaches
// the final return and gives an empty name. The returned views point at string literals and stay
// valid for the whole run.
std::string_view variant_name(BootstrapProtocol v) noexcept {
    switch (v) {
    case BootstrapProtocol::Kademlia: return "Kademlia";
    case BootstrapProtocol::Full: return "Full";
    }
    return "";
}

std::string_view variant_name(Selector v) noexcept {
    switch (v) {
    case Selector::Kademlia: return "Kademlia";
    case Selector::Random: return "Random";
    }
    return "";
}

std::string_view variant_name(ValuePayload v) noexcept {
    switch (v) {
    case ValuePayload::BlockPartsOnly: return "BlockPartsOnly";
    case ValuePayload::ProposalMessageOnly: return "ProposalMessageOnly";
    case ValuePayload::ProposalAndBlockParts: return "ProposalAndBlockParts";
    }
    return "";
}

// The name is copied as it is, without quotes, so an enum prints as Kademlia while a string field
// prints inside quotes.
std::string debug_string(BootstrapProtocol v) { return std::string(variant_name(v)); }
std::string debug_string(Selector v) { return std::string(variant_name(v)); }
std::string debug_string(ValuePayload v) { return std::string(variant_name(v)); }

// An address is printed as its text form in quotes, so an empty address shows as a pair of quotes
// and not as nothing.
std::string debug_string(const Multiaddr& addr) { return ct::debug_string(addr.to_string()); }

namespace {
std::string debug_list(const std::vector<Multiaddr>& addrs) {
    std::string out = "[";
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        // The separator goes before each entry but the first, so no comma trails: two entries give
        // [a, b], one gives [a], and an empty list gives [].
        if (i != 0) out += ", ";
        out += debug_string(addrs[i]);
    }
    out += "]";
    return out;
}
}  // namespace

std::string debug_string(const ProtocolNames& n) {
    return ct::DebugStruct("ProtocolNames")
        .field("consensus", ct::debug_string(n.consensus))
        .field("discovery_kad", ct::debug_string(n.discovery_kad))
        .field("discovery_reqres", ct::debug_string(n.discovery_reqres))
        .field("sync", ct::debug_string(n.sync))
        .field("validator_proof", ct::debug_string(n.validator_proof))
        .finish();
}

std::string debug_string(const GossipSubSettings& s) {
    return ct::DebugStruct("GossipSubSettings")
        .field("mesh_n", ct::debug_string(s.mesh_n))
        .field("mesh_n_high", ct::debug_string(s.mesh_n_high))
        .field("mesh_n_low", ct::debug_string(s.mesh_n_low))
        .field("mesh_outbound_min", ct::debug_string(s.mesh_outbound_min))
        .field("enable_peer_scoring", ct::debug_string(s.enable_peer_scoring))
        .field("enable_explicit_peering", ct::debug_string(s.enable_explicit_peering))
        .field("enable_flood_publish", ct::debug_string(s.enable_flood_publish))
        .finish();
}

std::string debug_string(const PubSubProtocol& p) {
    // The settings pointer is null for broadcast, so this one test both picks the variant and
    // guards the dereference. Gossipsub wraps its settings, as in GossipSub(GossipSubSettings {
    // ... }).
    if (const auto* settings = p.gossipsub_settings()) return ct::debug_tuple("GossipSub", debug_string(*settings));
    return "Broadcast";
}

std::string debug_string(const P2pConfig& c) {
    return ct::DebugStruct("P2pConfig")
        .field("listen_addr", debug_string(c.listen_addr))
        .field("persistent_peers", debug_list(c.persistent_peers))
        .field("protocol_names", debug_string(c.protocol_names))
        .field("discovery_enabled", ct::debug_string(c.discovery_enabled))
        .field("persistent_peers_only", ct::debug_string(c.persistent_peers_only))
        .field("bootstrap_protocol", debug_string(c.bootstrap_protocol))
        .field("selector", debug_string(c.selector))
        .field("ephemeral_connection_timeout", ct::debug_string(c.ephemeral_connection_timeout))
        .field("target_outbound_peers", ct::debug_string(c.target_outbound_peers))
        .field("max_inbound_peers", ct::debug_string(c.max_inbound_peers))
        .field("max_connections_per_ip", ct::debug_string(c.max_connections_per_ip))
        .field("max_connections_per_peer", ct::debug_string(c.max_connections_per_peer))
        .field("dial_max_retries", ct::debug_string(c.dial_max_retries))
        .field("peers_request_max_retries", ct::debug_string(c.peers_request_max_retries))
        .field("connect_request_max_retries", ct::debug_string(c.connect_request_max_retries))
        .field("max_peer_records", ct::debug_string(c.max_peer_records))
        .field("pubsub_protocol", debug_string(c.pubsub_protocol))
        .field("pubsub_max_size", ct::debug_string(c.pubsub_max_size))
        .field("rpc_max_size", ct::debug_string(c.rpc_max_size))
        .finish();
}

std::string debug_string(const ConsensusConfig& c) {
    return ct::DebugStruct("ConsensusConfig")
        .field("p2p", debug_string(c.p2p))
        .field("wal_replay_delay", ct::debug_string(c.wal_replay_delay))
        .field("input_queue_capacity", ct::debug_string(c.input_queue_capacity))
        .field("input_queue_per_height_capacity", ct::debug_string(c.input_queue_per_height_capacity))
        .field("enabled", ct::debug_string(c.enabled))
        .field("value_payload", debug_string(c.value_payload))
        .finish();
}

}  // namespace qor_rarodadezuva_config
