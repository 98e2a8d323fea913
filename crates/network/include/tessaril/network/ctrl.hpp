#pragma once
// What the rest of the node tells the network task (control messages) and
// what the network task tells the engine (events), with their companions.
//
// Peer ids in messages and events are the engine's; the task turns them
// into the transport's at the boundary. Message bytes are shared buffers:
// an event hands the bytes it received on without copying them.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/network/channel.hpp"
#include "tessaril/network/peer_info.hpp"
#include "tessaril/network/state.hpp"
#include "tessaril/peer/peer_id.hpp"
#include "tessaril/proto/shared_bytes.hpp"
#include "tessaril/runtime/oneshot.hpp"

namespace qor_rarodadezuva_network {

using EnginePeerId = qor_rarodadezuva_peer::PeerId;
using tessaril::proto::SharedBytes;

/// The consensus actor's verdict on a peer's validator proof.
enum class ProofVerificationResult : std::uint8_t { Valid, Invalid };
[[nodiscard]] std::string_view to_string(ProofVerificationResult r) noexcept;

/// A change of the persistent peers: one address added or removed.
struct PersistentPeersOp {
    enum class Kind : std::uint8_t { Add, Remove };
    Kind kind = Kind::Add;
    Multiaddr address;
    [[nodiscard]] static PersistentPeersOp add(Multiaddr a) { return {Kind::Add, std::move(a)}; }
    [[nodiscard]] static PersistentPeersOp remove(Multiaddr a) { return {Kind::Remove, std::move(a)}; }
};

/// A snapshot of the task state, copied out when `DumpState` is handled.
struct NetworkStateDump {
    LocalNodeInfo local_node;
    /// Ascending by address text, byte-wise.
    std::vector<ValidatorInfo> validators;
    /// Ascending by multihash: code, digest length, digest bytes.
    std::vector<PeerId> persistent_peer_ids;
    /// In the state's order.
    std::vector<Multiaddr> persistent_peer_addrs;
    std::unordered_map<PeerId, PeerInfo> peers;
};

/// The node's identity on the consensus network.
struct NetworkIdentity {
    struct Validator {
        std::string consensus_address;
        std::optional<tessaril::Bytes> proof;  ///< the encoded validator proof, when one was made
    };
    tessaril::libp2p::Keypair keypair;
    std::string moniker;
    std::optional<Validator> validator;
};

template <class T>
using Reply = tessaril::runtime::oneshot::Sender<T>;

struct CtrlMsg {
    struct Publish { Channel channel; SharedBytes data; };
    struct Broadcast { Channel channel; SharedBytes data; };
    struct SyncRequest { EnginePeerId peer; SharedBytes request; Reply<std::uint64_t> reply; };
    struct SyncReply { std::uint64_t request_id; SharedBytes response; };
    struct UpdateValidatorSet { std::vector<ValidatorInfo> validators; };
    struct ValidatorProofVerified {
        EnginePeerId peer;
        ProofVerificationResult result;
        std::optional<tessaril::Bytes> public_key;
    };
    struct DumpState { Reply<NetworkStateDump> reply; };
    struct UpdatePersistentPeers { PersistentPeersOp op; Reply<Result<void, PersistentPeerError>> reply; };
    struct Shutdown {};

    std::variant<Publish, Broadcast, SyncRequest, SyncReply, UpdateValidatorSet, ValidatorProofVerified, DumpState,
                 UpdatePersistentPeers, Shutdown>
        msg;
};

/// A value-sync request from a peer, or a peer's answer to ours, with the
/// transport's request number (inbound or outbound respectively).
struct SyncMessage {
    struct Request { std::uint64_t request_id; EnginePeerId peer; SharedBytes body; };
    struct Response { std::uint64_t request_id; EnginePeerId peer; SharedBytes body; };
    std::variant<Request, Response> message;
};

/// What the network task reports to the engine.
struct Event {
    struct Listening { Multiaddr address; };
    struct PeerConnected { EnginePeerId peer; };
    struct PeerDisconnected { EnginePeerId peer; };
    struct ConsensusMessage { Channel channel; EnginePeerId from; SharedBytes data; };
    /// Always on Channel::Liveness.
    struct LivenessMessage { Channel channel; EnginePeerId from; SharedBytes data; };
    struct Sync { SyncMessage message; };
    struct ValidatorProofReceived { EnginePeerId peer; SharedBytes proof; };

    std::variant<Listening, PeerConnected, PeerDisconnected, ConsensusMessage, LivenessMessage, Sync,
                 ValidatorProofReceived>
        event;
};

}  // namespace qor_rarodadezuva_network
