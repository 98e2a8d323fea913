/*
 * Gathers ten payload types into one variant with implicit conversion from each, so a sender can
 * build a message straight from its payload, and renders it as a short log line by visiting that
 * variant. Some payloads are answers the effect handler has routed back to the actor, such as a
 * proposed value or a committed decision. A state dump is requested through a message that carries
 * its own reply port, and the reply is a set of copies independent of the live state.
 */
#pragma once
// Everything that can move consensus forward reaches the consensus actor as
// one of these messages, and the snapshot it answers a DumpState with.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tessaril/actor/actor.hpp"
#include "tessaril/core_consensus/state.hpp"
#include "tessaril/core_consensus/types.hpp"
#include "tessaril/core_types/certificate.hpp"
#include "tessaril/core_types/timeout.hpp"
#include "tessaril/engine/network.hpp"
#include "tessaril/engine/util/timers.hpp"

namespace qor_rarodadezuva_engine::consensus {

namespace ct = qor_rarodadezuva_core_types;
namespace cc = qor_rarodadezuva_core_consensus;
namespace sm = qor_rarodadezuva_core_state_machine;

template <ct::Context C>
using HeightParams = ct::HeightParams<typename C::ValidatorSet>;

/// A deep copy of what a test or an operator needs to compare two runs of
/// the same height: the round state, the validator set, the node's last
/// own votes and the vote tallies per round.
template <ct::Context C>
struct StateDump {
    // The two vote counts of one round. Equality is memberwise, so tallies match only if both the
    // prevote and the precommit counts do.
    struct Tally {
        qor_rarodadezuva_core_votekeeper::VoteCount<C> prevotes;
        qor_rarodadezuva_core_votekeeper::VoteCount<C> precommits;
        friend bool operator==(const Tally&, const Tally&) = default;
    };
    sm::RoundState<C> round_state;
    typename C::ValidatorSet validator_set;
    std::optional<typename C::Vote> last_prevote;
    std::optional<typename C::Vote> last_precommit;
    std::map<ct::Round, Tally> tallies;

    // The braces fill the members in declaration order, so reordering the fields means reordering
    // this list too. `tallies` starts empty and gets one entry per round the vote keeper knows:
    // rounds 0 and 1 give two entries, and no rounds leave the map empty.
    [[nodiscard]] static StateDump of(const cc::State<C>& s) {
        StateDump d{s.driver.round_state(), s.driver.validator_set(), s.driver.last_prevote(),
                    s.driver.last_precommit(), {}};
        for (const auto& [round, votes] : s.driver.vote_keeper().all_rounds())
            d.tallies.emplace(round, Tally{votes.prevotes, votes.precommits});
        return d;
    }
};

template <ct::Context C>
struct Msg {
    using Height = typename C::Height;
    using Elapsed = util::timers::TimeoutElapsed<ct::Timeout>;

    struct StartHeight {
        Height height;
        HeightParams<C> params;
    };
    // The host's answer to a `GetValue` effect comes back in this form.
    struct ProposeValue {
        cc::LocallyProposedValue<C> value;
    };
    // Posted for values returned when a round starts and for synced values whose id matched their
    // certificate; `origin` keeps the two apart.
    struct ReceivedProposedValue {
        cc::ProposedValue<C> value;
        cc::ValueOrigin origin;
    };
    struct ProcessSyncResponse {
        ct::ValueResponse<C> response;
    };
    // Has the same fields as `StartHeight` but is a type of its own, so the variant can tell a
    // restart from a first start.
    struct RestartHeight {
        Height height;
        HeightParams<C> params;
    };
    // Posted when the host replies to the decided value, which is later than the moment of
    // decision itself.
    struct DecisionCommitted {
        Height height;
    };
    struct WalReplayDelayElapsed {
        Height height;
    };
    // The reply is optional, so the asker must be ready to receive no dump.
    struct DumpState {
        tessaril::actor::ReplyPort<std::optional<StateDump<C>>> reply;
    };

    using Variant = std::variant<StartHeight, network::NetworkEvent<C>, Elapsed, ProposeValue, ReceivedProposedValue,
                                 ProcessSyncResponse, RestartHeight, DecisionCommitted, WalReplayDelayElapsed, DumpState>;
    Variant msg;

    Msg(Variant v) : msg(std::move(v)) {}  // NOLINT: every payload is a message
    // Lets a payload convert directly, without naming the variant. `Msg` itself is excluded
    // because a forwarding constructor would otherwise compete with the copy and move
    // constructors, for instance when copying from a non-const message.
    template <class T>
        requires std::constructible_from<Variant, T&&> && (!std::same_as<std::decay_t<T>, Msg>)
    Msg(T&& payload) : msg(std::forward<T>(payload)) {}  // NOLINT

    /// The one-line form used in logs.
    [[nodiscard]] std::string text() const {
        // The branches are chosen at compile time for each payload type. The last `else` is not
        // tied to a type, so an alternative added to the variant without its own branch would be
        // logged as "DumpState".
        return std::visit(
            [](const auto& m) -> std::string {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, StartHeight>)
                    return fmt::format("StartHeight(height={} params={})", m.height, ct::debug_string(m.params));
                else if constexpr (std::is_same_v<T, network::NetworkEvent<C>>) {
                    // Three network events show their details, so a vote at height 5 in round 0
                    // reads "NetworkEvent(Vote height=5 round=0)". The others fall through to the
                    // bare name.
                    if (const auto* v = std::get_if<typename network::NetworkEvent<C>::Vote>(&m.event))
                        return fmt::format("NetworkEvent(Vote height={} round={})", v->vote.message.height,
                                           v->vote.message.round);
                    if (const auto* p = std::get_if<typename network::NetworkEvent<C>::Proposal>(&m.event))
                        return fmt::format("NetworkEvent(Proposal height={} round={})", p->proposal.message.height,
                                           p->proposal.message.round);
                    if (const auto* p = std::get_if<typename network::NetworkEvent<C>::ProposalPart>(&m.event))
                        return fmt::format("NetworkEvent(ProposalPart sequence={})", p->part.sequence);
                    return "NetworkEvent";
                } else if constexpr (std::is_same_v<T, Elapsed>)
                    return fmt::format("TimeoutElapsed({})", m.key);
                else if constexpr (std::is_same_v<T, ProposeValue>)
                    return fmt::format("ProposeValue(height={} round={})", m.value.height, m.value.round);
                else if constexpr (std::is_same_v<T, ReceivedProposedValue>)
                    return fmt::format("ReceivedProposedValue(height={} round={} origin={})", m.value.height,
                                       m.value.round, m.origin == cc::ValueOrigin::Sync ? "Sync" : "Consensus");
                else if constexpr (std::is_same_v<T, ProcessSyncResponse>)
                    return fmt::format("ProcessSyncResponse(peer={} height={} value={})", m.response.peer,
                                       m.response.certificate.height, m.response.certificate.value_id);
                else if constexpr (std::is_same_v<T, RestartHeight>)
                    return fmt::format("RestartHeight(height={} params={})", m.height, ct::debug_string(m.params));
                else if constexpr (std::is_same_v<T, DecisionCommitted>)
                    return fmt::format("DecisionCommitted(height={})", m.height);
                else if constexpr (std::is_same_v<T, WalReplayDelayElapsed>)
                    return fmt::format("WalReplayDelayElapsed(height={})", m.height);
                else
                    return "DumpState";
            },
            msg);
    }
};

/// The buffer's form of a message (its one-line text).
template <ct::Context C>
[[nodiscard]] std::string debug_string(const Msg<C>& m) {
    return m.text();
}

}  // namespace qor_rarodadezuva_engine::consensus
