#pragma once
// What the engine and the application exchange: the engine's requests as the
// application receives them (AppMsg, in the order of the engine's HostMsg),
// the application's proposal-part stream messages for the network, requests
// the application may address to the Network and Consensus actors, and the
// application's ends of all these channels.
//
// Every reply port is one-shot: a send consumes it and fails when the other
// side has gone; dropping a port unanswered closes it.

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tessaril/actor/actor.hpp"
#include "tessaril/core_consensus/effect.hpp"
#include "tessaril/core_consensus/types.hpp"
#include "tessaril/core_types/timeout.hpp"
#include "tessaril/engine/consensus/msg.hpp"
#include "tessaril/engine/events.hpp"
#include "tessaril/engine/host.hpp"
#include "tessaril/engine/streaming.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/peer/peer_id.hpp"
#include "tessaril/proto/shared_bytes.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/sync/types.hpp"

namespace qor_rarodadezuva_app_channel::msgs {

namespace ct = qor_rarodadezuva_core_types;
namespace cc = qor_rarodadezuva_core_consensus;
namespace engine = qor_rarodadezuva_engine;
namespace rt = tessaril::runtime;

template <class R>
using Reply = tessaril::actor::ReplyPort<R>;

/// Capacities of the channels the engine builder creates.
inline constexpr std::size_t APP_MSGS_CAPACITY = 128;
inline constexpr std::size_t NETWORK_MSGS_CAPACITY = 1;
inline constexpr std::size_t REQUESTS_CAPACITY = 100;

/// An inclusive range of heights; empty when `start` is above `end`.
template <class Height>
struct HeightRange {
    Height start;
    Height end;
};

template <ct::Context C>
struct AppMsg {
    using Height = typename C::Height;
    using Address = typename C::Address;
    using ValueId = typename C::ValueId;
    using HeightParams = engine::host::HeightParams<C>;

    struct ConsensusReady {
        Reply<std::pair<Height, HeightParams>> reply;
    };
    struct StartedRound {
        Height height;
        ct::Round round;
        Address proposer;
        cc::Role role;
        Reply<std::vector<cc::ProposedValue<C>>> reply;
    };
    struct GetValue {
        Height height;
        ct::Round round;
        rt::Duration timeout;
        Reply<cc::LocallyProposedValue<C>> reply;
    };
    struct ExtendVote {
        Height height;
        ct::Round round;
        ValueId value_id;
        Reply<std::optional<typename C::Extension>> reply;
    };
    struct VerifyVoteExtension {
        Height height;
        ct::Round round;
        ValueId value_id;
        typename C::Extension extension;
        Reply<tessaril::Result<void, cc::VoteExtensionError>> reply;
    };
    /// The only request without a reply port.
    struct RestreamProposal {
        Height height;
        ct::Round round;
        ct::Round valid_round;
        Address proposer;
        ValueId value_id;
    };
    struct GetHistoryMinHeight {
        Reply<Height> reply;
    };
    struct ReceivedProposalPart {
        qor_rarodadezuva_peer::PeerId from;
        engine::streaming::StreamMessage<typename C::ProposalPart> part;
        Reply<std::optional<cc::ProposedValue<C>>> reply;
    };
    struct Decided {
        ct::CommitCertificate<C> certificate;
        ct::VoteExtensions<C> extensions;
        Reply<std::monostate> reply;
    };
    struct Finalized {
        ct::CommitCertificate<C> certificate;
        ct::VoteExtensions<C> extensions;
        cc::effect::Evidence<C> evidence;
        Reply<engine::host::Next<C>> reply;
    };
    struct GetDecidedValues {
        HeightRange<Height> range;
        Reply<std::vector<qor_rarodadezuva_sync::RawDecidedValue<C>>> reply;
    };
    struct ProcessSyncedValue {
        Height height;
        ct::Round round;
        Address proposer;
        tessaril::proto::SharedBytes value_bytes;
        Reply<std::optional<cc::ProposedValue<C>>> reply;
    };

    std::variant<ConsensusReady, StartedRound, GetValue, ExtendVote, VerifyVoteExtension, RestreamProposal,
                 GetHistoryMinHeight, ReceivedProposalPart, Decided, Finalized, GetDecidedValues, ProcessSyncedValue>
        msg;
};

/// One proposal-part stream message for the ProposalParts channel.
template <ct::Context C>
struct NetworkMsg {
    struct PublishProposalPart {
        engine::streaming::StreamMessage<typename C::ProposalPart> part;
    };
    std::variant<PublishProposalPart> msg;
};

/// Requests to the Network actor. The state dump and the refusal of a
/// persistent-peer change are the network task's own types.
template <class NetworkStateDump, class PersistentPeerError>
struct NetworkRequest {
    struct DumpState {
        Reply<NetworkStateDump> reply;
    };
    enum class PeerChange : std::uint8_t { Add, Remove };
    struct UpdatePersistentPeers {
        PeerChange change = PeerChange::Add;
        tessaril::libp2p::Multiaddr address;
        Reply<tessaril::Result<void, PersistentPeerError>> reply;
    };
    std::variant<DumpState, UpdatePersistentPeers> msg;
};

/// Requests to the Consensus actor.
template <ct::Context C>
struct ConsensusRequest {
    struct DumpState {
        Reply<std::optional<engine::consensus::StateDump<C>>> reply;
    };
    std::variant<DumpState> msg;
};

/// The application's ends of the engine's channels.
template <ct::Context C, class NetworkRequestT>
struct Channels {
    rt::mpsc::Receiver<AppMsg<C>> app_msgs;                    ///< capacity 128
    rt::mpsc::Sender<NetworkMsg<C>> network_msgs;              ///< capacity 1
    engine::events::TxEvent<C> events;                         ///< kept; nobody subscribes
    rt::mpsc::Sender<ConsensusRequest<C>> consensus_requests;  ///< capacity 100
    rt::mpsc::Sender<NetworkRequestT> network_requests;        ///< capacity 100
};

}  // namespace qor_rarodadezuva_app_channel::msgs
