#pragma once
// What the network actor shares with the consensus and value-sync actors:
// the events it publishes, the messages it takes, and the subscriber handle
// through which an actor subscribes to its events.

#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "tessaril/actor/actor.hpp"
#include "tessaril/bytes.hpp"
#include "tessaril/core_consensus/types.hpp"
#include "tessaril/engine/streaming.hpp"
#include "tessaril/engine/util/output_port.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/network/ctrl.hpp"
#include "tessaril/peer/peer_id.hpp"
#include "tessaril/signing/signing.hpp"
#include "tessaril/sync/behaviour.hpp"
#include "tessaril/sync/types.hpp"

namespace qor_rarodadezuva_engine::network {

namespace ct = qor_rarodadezuva_core_types;
namespace cc = qor_rarodadezuva_core_consensus;
using PeerId = qor_rarodadezuva_peer::PeerId;

using ProofVerificationResult = qor_rarodadezuva_network::ProofVerificationResult;
using PersistentPeersOp = qor_rarodadezuva_network::PersistentPeersOp;
using PersistentPeerError = qor_rarodadezuva_network::PersistentPeerError;
using NetworkStateDump = qor_rarodadezuva_network::NetworkStateDump;

/// A peer's value-sync status as the network reports it (the sender travels beside it).
template <ct::Context C>
struct Status {
    typename C::Height tip_height{};
    typename C::Height history_min_height{};
    friend bool operator==(const Status&, const Status&) = default;
};

template <ct::Context C>
struct NetworkEvent {
    struct Listening { tessaril::libp2p::Multiaddr address; };
    struct PeerConnected { PeerId peer; };
    struct PeerDisconnected { PeerId peer; };
    struct Vote { PeerId from; ct::SignedVote<C> vote; };
    struct Proposal { PeerId from; ct::SignedProposal<C> proposal; };
    struct ProposalPart { PeerId from; streaming::StreamMessage<typename C::ProposalPart> part; };
    struct PolkaCertificate { PeerId from; ct::PolkaCertificate<C> certificate; };
    struct RoundCertificate { PeerId from; ct::RoundCertificate<C> certificate; };
    struct ValidatorProofReceived { PeerId peer_id; qor_rarodadezuva_signing::ValidatorProof<C> proof; };
    struct Status { PeerId from; network::Status<C> status; };
    struct SyncRequest {
        qor_rarodadezuva_sync::InboundRequestId request_id;
        PeerId from;
        qor_rarodadezuva_sync::Request<C> request;
    };
    struct SyncResponse {
        qor_rarodadezuva_sync::OutboundRequestId request_id;
        PeerId from;
        std::optional<qor_rarodadezuva_sync::Response<C>> response;  ///< none when it did not decode
    };

    std::variant<Listening, PeerConnected, PeerDisconnected, Vote, Proposal, ProposalPart, PolkaCertificate,
                 RoundCertificate, ValidatorProofReceived, Status, SyncRequest, SyncResponse>
        event;
};

/// An actor that takes NetworkEvents: the network actor hands it the
/// events of the moment directly, then subscribes it to its port.
template <ct::Context C>
struct Subscriber {
    std::function<void(NetworkEvent<C>)> send;
    std::function<void(util::output_port::OutputPort<NetworkEvent<C>>&)> subscribe_to_port;

    /// For an actor whose message type wraps a NetworkEvent.
    template <class M>
    [[nodiscard]] static Subscriber of(tessaril::actor::ActorRef<M> ref) {
        return Subscriber{[ref](NetworkEvent<C> e) { (void)ref.send(M{std::move(e)}); },
                          [ref](util::output_port::OutputPort<NetworkEvent<C>>& port) {
                              util::output_port::subscribe_to_port(ref, port);
                          }};
    }
};

template <ct::Context C>
struct Msg {
    struct Subscribe { Subscriber<C> subscriber; };
    struct PublishConsensusMsg { cc::SignedConsensusMsg<C> msg; };
    struct PublishLivenessMsg { cc::LivenessMsg<C> msg; };
    struct PublishProposalPart { streaming::StreamMessage<typename C::ProposalPart> part; };
    struct BroadcastStatus { network::Status<C> status; };
    struct OutgoingRequest {
        PeerId peer;
        qor_rarodadezuva_sync::Request<C> request;
        tessaril::actor::ReplyPort<qor_rarodadezuva_sync::OutboundRequestId> reply;
    };
    struct OutgoingResponse {
        qor_rarodadezuva_sync::InboundRequestId request_id;
        qor_rarodadezuva_sync::Response<C> response;
    };
    struct DumpState { tessaril::actor::ReplyPort<std::optional<NetworkStateDump>> reply; };
    struct UpdatePersistentPeers {
        PersistentPeersOp op;
        tessaril::actor::ReplyPort<tessaril::Result<void, PersistentPeerError>> reply;
    };
    struct UpdateValidatorSet { typename C::ValidatorSet validator_set; };
    struct ValidatorProofVerificationResult {
        PeerId peer;
        ProofVerificationResult result;
        std::optional<tessaril::Bytes> public_key;
    };
    /// What the network task reported, handed in by the actor's forwarding task.
    struct NewEvent { qor_rarodadezuva_network::Event event; };
    std::variant<Subscribe, PublishConsensusMsg, PublishLivenessMsg, PublishProposalPart, BroadcastStatus,
                 OutgoingRequest, OutgoingResponse, DumpState, UpdatePersistentPeers, UpdateValidatorSet,
                 ValidatorProofVerificationResult, NewEvent>
        msg;
};

}  // namespace qor_rarodadezuva_engine::network
