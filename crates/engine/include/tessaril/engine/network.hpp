#pragma once
// What the network actor shares with the consensus actor: the events it
// publishes, the messages it takes, and the subscriber handle through which
// an actor subscribes to its events.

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
#include "tessaril/peer/peer_id.hpp"
#include "tessaril/signing/signing.hpp"

namespace qor_rarodadezuva_engine::network {

namespace ct = qor_rarodadezuva_core_types;
namespace cc = qor_rarodadezuva_core_consensus;
using PeerId = qor_rarodadezuva_peer::PeerId;

enum class ProofVerificationResult : std::uint8_t { Valid, Invalid };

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

    std::variant<Listening, PeerConnected, PeerDisconnected, Vote, Proposal, ProposalPart, PolkaCertificate,
                 RoundCertificate, ValidatorProofReceived>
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
    struct UpdateValidatorSet { typename C::ValidatorSet validator_set; };
    struct ValidatorProofVerificationResult {
        PeerId peer;
        ProofVerificationResult result;
        std::optional<tessaril::Bytes> public_key;
    };
    std::variant<Subscribe, PublishConsensusMsg, PublishLivenessMsg, PublishProposalPart, UpdateValidatorSet,
                 ValidatorProofVerificationResult>
        msg;
};

}  // namespace qor_rarodadezuva_engine::network
