#pragma once
// The records in which the network task describes its identified peers,
// itself and the validators it knows, with their rows in the peer table.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "tessaril/bytes.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/network/peer_type.hpp"
#include "tessaril/proto/shared_bytes.hpp"

namespace qor_rarodadezuva_network {

enum class PeerDirection : std::uint8_t { Outbound = 0, Inbound = 1 };

struct PeerInfo {
    /// From the identify agent version; "unknown" when it names none.
    std::string moniker;
    /// Present only with `consensus_public_key`, and exactly when the type is validator.
    std::optional<std::string> consensus_address;
    std::optional<tessaril::Bytes> consensus_public_key;
    tessaril::libp2p::Multiaddr address;
    /// Topics in whose mesh the peer was at the last refresh.
    std::set<std::string> mesh_topics;
    double score = 0.0;
    PeerType peer_type;
    bool is_explicit = false;
    std::optional<PeerDirection> direction;

    /// "{address}, {moniker}, {type}, {peer id}, {consensus address|none}, [{mesh}], {outbound|inbound|??}, {score}, {explicit|-}"
    /// Control characters of the moniker are written escaped ("\n", "\u{1b}"),
    /// so a peer's name cannot start rows of its own.
    [[nodiscard]] std::string format_with_peer_id(const tessaril::libp2p::PeerId& peer) const;
};

struct LocalNodeInfo {
    std::string moniker;
    std::optional<std::string> consensus_address;
    tessaril::libp2p::Multiaddr listen_addr;
    std::set<std::string> subscribed_topics;
    tessaril::libp2p::PeerId peer_id;
    std::optional<tessaril::proto::SharedBytes> proof_bytes;
    /// False at start; changed only by validator-set updates.
    bool is_validator = false;
    bool persistent_peers_only = false;

    /// "{listen}, {moniker}, {validator|full_node}, {peer id}, {address|none}, [{topics}], {persistent_only|open}, me"
    [[nodiscard]] std::string to_string() const;
};

struct ValidatorInfo {
    std::string address;
    tessaril::Bytes public_key;
    std::uint64_t voting_power = 0;
    friend bool operator==(const ValidatorInfo&, const ValidatorInfo&) = default;
};

/// The moniker with its control characters escaped as in the peer table.
[[nodiscard]] std::string escape_control(std::string_view text);

}  // namespace qor_rarodadezuva_network

template <>
struct std::hash<qor_rarodadezuva_network::ValidatorInfo> {
    std::size_t operator()(const qor_rarodadezuva_network::ValidatorInfo& v) const noexcept;
};
