#pragma once
// The engine's requests to the application, all through one actor, the
// host. Each request but RestreamProposal carries a one-shot reply port;
// the host declines to answer by dropping it. No request has a time limit.
//
// Four ways of asking: an awaited call (actor::call), a forwarded call
// (actor::call_and_forward: the answer comes back later as a message), a
// plain send (RestreamProposal), and cast_option_and_handle for an answer
// that may be none (ProcessSyncedValue).

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tessaril/actor/actor.hpp"
#include "tessaril/core_consensus/effect.hpp"
#include "tessaril/core_consensus/types.hpp"
#include "tessaril/core_types/timeout.hpp"
#include "tessaril/engine/streaming.hpp"
#include "tessaril/log.hpp"
#include "tessaril/peer/peer_id.hpp"
#include "tessaril/proto/shared_bytes.hpp"
#include "tessaril/sync/types.hpp"

namespace qor_rarodadezuva_engine::host {

namespace ct = qor_rarodadezuva_core_types;
namespace cc = qor_rarodadezuva_core_consensus;
namespace actor = tessaril::actor;
namespace rt = tessaril::runtime;

inline constexpr const char* TARGET = "qor_rarodadezuva_engine::host";

template <ct::Context C>
using HeightParams = ct::HeightParams<typename C::ValidatorSet>;

/// What the host answers a Finalized: the next height, or the same one again.
template <ct::Context C>
struct Next {
    struct Start {
        typename C::Height height;
        HeightParams<C> params;
    };
    struct Restart {
        typename C::Height height;
        HeightParams<C> params;
    };
    std::variant<Start, Restart> next;
};

template <ct::Context C>
struct HostMsg {
    template <class R>
    using Port = actor::ReplyPort<R>;
    using Height = typename C::Height;
    using Address = typename C::Address;
    using ValueId = typename C::ValueId;

    struct ConsensusReady {
        Port<std::pair<Height, HeightParams<C>>> reply;
    };
    struct StartedRound {
        Height height;
        ct::Round round;
        Address proposer;
        cc::Role role;
        Port<std::vector<cc::ProposedValue<C>>> reply;
    };
    struct GetValue {
        Height height;
        ct::Round round;
        rt::Duration timeout;  ///< travels to the host; the engine does not enforce it
        Port<cc::LocallyProposedValue<C>> reply;
    };
    struct ExtendVote {
        Height height;
        ct::Round round;
        ValueId value_id;
        Port<std::optional<typename C::Extension>> reply;
    };
    struct VerifyVoteExtension {
        Height height;
        ct::Round round;
        ValueId value_id;
        typename C::Extension extension;
        Port<tessaril::Result<void, cc::VoteExtensionError>> reply;
    };
    struct RestreamProposal {
        Height height;
        ct::Round round;
        ct::Round valid_round;
        Address proposer;
        ValueId value_id;
    };
    struct GetHistoryMinHeight {
        Port<Height> reply;
    };
    struct ReceivedProposalPart {
        qor_rarodadezuva_peer::PeerId from;
        streaming::StreamMessage<typename C::ProposalPart> part;
        Port<cc::ProposedValue<C>> reply;
    };
    struct Decided {
        ct::CommitCertificate<C> certificate;
        ct::VoteExtensions<C> extensions;
        Port<std::monostate> reply;
    };
    struct Finalized {
        ct::CommitCertificate<C> certificate;
        ct::VoteExtensions<C> extensions;
        cc::effect::Evidence<C> evidence;
        Port<Next<C>> reply;
    };
    struct GetDecidedValues {
        Height from;  ///< inclusive
        Height to;    ///< inclusive
        Port<std::vector<qor_rarodadezuva_sync::RawDecidedValue<C>>> reply;
    };
    struct ProcessSyncedValue {
        Height height;
        ct::Round round;
        Address proposer;
        tessaril::proto::SharedBytes value_bytes;
        Port<std::optional<cc::ProposedValue<C>>> reply;
    };

    std::variant<ConsensusReady, StartedRound, GetValue, ExtendVote, VerifyVoteExtension, RestreamProposal,
                 GetHistoryMinHeight, ReceivedProposalPart, Decided, Finalized, GetDecidedValues, ProcessSyncedValue>
        msg;
};

/// Asks the host for a value to propose; the answer reaches `myself` as
/// `to_msg(value)` (the consensus actor's ProposeValue).
template <ct::Context C, class M, class F>
tessaril::Result<void, actor::MessagingError> get_value(const actor::ActorRef<HostMsg<C>>& host,
                                                        actor::ActorRef<M> myself, typename C::Height height,
                                                        ct::Round round, rt::Duration timeout, F to_msg) {
    using H = HostMsg<C>;
    return actor::call_and_forward<cc::LocallyProposedValue<C>>(
        host,
        [&](actor::ReplyPort<cc::LocallyProposedValue<C>> port) {
            return H{typename H::GetValue{height, round, timeout, std::move(port)}};
        },
        std::move(myself), std::move(to_msg));
}

/// Sends `make(port)` for an optional answer and returns at once; a task
/// runs `on_value(v)` or `on_none()` when the host answers, and only logs
/// when the host drops the port.
template <class T, class M, class Make, class OnValue, class OnNone>
tessaril::Result<void, actor::MessagingError> cast_option_and_handle(const actor::ActorRef<M>& host, Make make,
                                                                     OnValue on_value, OnNone on_none) {
    auto [port, answer] = rt::oneshot::channel<std::optional<T>>();
    if (!host.send(make(std::move(port)))) return actor::MessagingError{actor::MessagingError::Kind::ActorStopped};
    (void)host.runtime().spawn(
        [](rt::oneshot::Receiver<std::optional<T>> answer, OnValue on_value, OnNone on_none) -> rt::Task<void> {
            auto r = co_await answer.recv();
            if (!r) {
                TESSARIL_ERROR(TARGET, "Actor dropped reply channel");
                co_return;
            }
            if (*r)
                on_value(std::move(**r));
            else
                on_none();
        }(std::move(answer), std::move(on_value), std::move(on_none)));
    return {};
}

}  // namespace qor_rarodadezuva_engine::host
