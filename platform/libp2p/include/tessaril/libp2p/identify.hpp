#pragma once
// Identify: peers tell each other who they are.
//
//   "/ipfs/id/1.0.0"       the opener reads the other side's Identify message
//   "/ipfs/id/push/1.0.0"  the opener writes its own (received here, never sent)
//
//   message Identify {                 // varint length prefix, at most 4,096 bytes
//     optional bytes publicKey = 1;    // key protobuf
//     repeated bytes listenAddrs = 2;
//     repeated string protocols = 3;
//     optional bytes observedAddr = 4; // the reader's address as the writer sees it
//     optional string protocolVersion = 5;
//     optional string agentVersion = 6;
//     optional bytes signedPeerRecord = 8;  // a SignedEnvelope holding a PeerRecord
//   }
//
// Each side identifies the other as soon as a connection is established
// and again every `interval`. The message stays within 4,096 bytes, the
// smallest read limit among libp2p implementations: listen addresses past
// that are left out. A signed record is read in either envelope form
// (record.hpp); one that does not verify, or whose signer is not the peer,
// is dropped and the rest of the message still counts. Identify keeps no
// connection alive.

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaril/libp2p/record.hpp"
#include "tessaril/libp2p/swarm.hpp"

namespace tessaril::libp2p::identify {

inline constexpr std::string_view PROTOCOL = "/ipfs/id/1.0.0";
inline constexpr std::string_view PUSH_PROTOCOL = "/ipfs/id/push/1.0.0";
inline constexpr std::size_t MAX_MESSAGE_SIZE = 4096;

struct Config {
    /// The protocol version announced ("/tessaril/1.0.0", ...); the caller's.
    std::string protocol_version;
    /// The agent text announced.
    std::string agent_version = "tessaril";
    /// Default 5 min: how often a connected peer is identified again.
    runtime::Duration interval = std::chrono::minutes(5);
    /// Default 100: peers whose identified addresses are kept to offer for
    /// dials to them (least recently identified dropped first).
    std::size_t cache_size = 100;
    /// Default false: announce a signed peer record (routing-state form).
    bool include_signed_record = false;
    /// Default false: own listen-address changes are not pushed.
    bool push_listen_addr_updates = false;
    /// Default false: listen addresses are announced.
    bool hide_listen_addrs = false;
};

struct Info {
    PublicKey public_key;
    std::string protocol_version;
    std::string agent_version;
    std::vector<Multiaddr> listen_addrs;  ///< in the order sent (a verified record's, when it carries one)
    std::vector<std::string> protocols;
    std::optional<Multiaddr> observed_addr;
    std::optional<SignedEnvelope> signed_peer_record;  ///< only when it verified, bytes as received
};

/// Why one identify exchange failed: "identify: {detail}".
struct Error {
    std::string detail;
    [[nodiscard]] std::string message() const { return "identify: " + detail; }
    friend bool operator==(const Error&, const Error&) = default;
};

namespace event {
struct Received { ConnectionId connection_id; PeerId peer; Info info; };
struct Sent { ConnectionId connection_id; PeerId peer; };
struct Pushed { ConnectionId connection_id; PeerId peer; Info info; };
struct Failed { ConnectionId connection_id; PeerId peer; Error error; };
}  // namespace event
using Event = std::variant<event::Received, event::Sent, event::Pushed, event::Failed>;

/// The message on the wire.
[[nodiscard]] Bytes encode_message(const Info& info);
/// Reads a message (no length prefix). `peer` is who sent it: a public key
/// of another peer fails; a record that fails its checks is dropped.
[[nodiscard]] Result<Info, Error> decode_message(ByteView bytes, const PeerId& peer);

namespace detail {
struct Local;
}

class Behaviour final : public NetworkBehaviour<Event> {
public:
    Behaviour(Keypair identity, Config config);

    /// The signed record this node announces now (none unless configured).
    [[nodiscard]] std::optional<SignedEnvelope> local_record();
    /// The addresses identify learned for `peer` (most recent identify).
    [[nodiscard]] std::vector<Multiaddr> cached_addresses(const PeerId& peer) const;

    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_inbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr& local, const Multiaddr& remote) override;
    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_outbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr& address) override;
    Result<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        ConnectionId id, const std::optional<PeerId>& peer, const std::vector<Multiaddr>& addresses) override;
    void on_swarm_event(const FromSwarm& event) override;
    void on_connection_handler_event(const PeerId& peer, ConnectionId id, std::any event) override;
    std::optional<ToSwarm<Event>> poll(PollContext& cx) override;

private:
    std::unique_ptr<ConnectionHandler> make_handler(ConnectionId id, const PeerId& peer, const Multiaddr& remote);
    void remember(const PeerId& peer, const std::vector<Multiaddr>& addresses);

    std::shared_ptr<detail::Local> m_local;
    std::deque<ToSwarm<Event>> m_out;
    std::list<std::pair<PeerId, std::vector<Multiaddr>>> m_cache;  // most recent first
};

}  // namespace tessaril::libp2p::identify
