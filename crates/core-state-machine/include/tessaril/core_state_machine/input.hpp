/*
 * Defines the tagged records that enter and leave a transition of the round state machine, with
 * their text forms. In both records the factories set the kind together with its payload and leave
 * the other fields at their defaults, so two records built alike from equal arguments compare
 * equal. Readers switch on the kind first and then dereference the optional it promises without a
 * check, which makes the pairing of kind and payload a precondition.
 */
#pragma once
// What can happen to the round state machine, and what it asks for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessaril/core_types/context.hpp"
#include "tessaril/core_types/timeout.hpp"

namespace qor_rarodadezuva_core_state_machine {

namespace ct = qor_rarodadezuva_core_types;
using ct::Round;

/// One input; `kind` says which payload is set.
template <ct::Context C>
struct Input {
    // The numeric values index the table behind input_name, so adding or moving a kind needs the
    // same change there. SkipRound, for example, is 11.
    enum class Kind : std::uint8_t {
        NewRound,                         ///< round
        ProposeValue,                     ///< value
        Proposal,                         ///< proposal
        InvalidProposal,
        ProposalAndPolkaPrevious,         ///< proposal
        InvalidProposalAndPolkaPrevious,  ///< proposal
        PolkaAny,
        PolkaNil,
        ProposalAndPolkaCurrent,          ///< proposal
        PrecommitAny,
        ProposalAndPrecommitValue,        ///< proposal
        SkipRound,                        ///< round
        TimeoutPropose,
        TimeoutPrevote,
        TimeoutPrecommit,
    };
    Kind kind = Kind::PolkaAny;
    // This is the target round of NewRound and SkipRound. The round that other events belong to is
    // passed to apply separately, as input_round.
    Round round;
    std::optional<typename C::Value> value;
    std::optional<typename C::Proposal> proposal;

    // Fit for kinds without a payload. A kind that needs a value or a proposal must use its own
    // factory, because apply and debug_string dereference that payload unchecked.
    [[nodiscard]] static Input of(Kind k) {
        Input i;
        i.kind = k;
        return i;
    }
    [[nodiscard]] static Input with_round(Kind k, Round r) {
        Input i = of(k);
        i.round = r;
        return i;
    }
    // Does not check that k is a kind that carries a proposal.
    [[nodiscard]] static Input with_proposal(Kind k, typename C::Proposal p) {
        Input i = of(k);
        i.proposal = std::move(p);
        return i;
    }
    [[nodiscard]] static Input new_round(Round r) { return with_round(Kind::NewRound, r); }
    [[nodiscard]] static Input skip_round(Round r) { return with_round(Kind::SkipRound, r); }
    [[nodiscard]] static Input propose_value(typename C::Value v) {
        Input i = of(Kind::ProposeValue);
        i.value = std::move(v);
        return i;
    }

    friend bool operator==(const Input&, const Input&) = default;
};

// Kind is a separate type for each context, so the plain number is passed and one non-template
// function serves them all.
[[nodiscard]] std::string_view input_name(std::uint8_t kind) noexcept;

template <ct::Context C>
[[nodiscard]] std::string debug_string(const Input<C>& in) {
    using ct::debug_string;
    using K = typename Input<C>::Kind;
    const std::string_view n = input_name(static_cast<std::uint8_t>(in.kind));
    switch (in.kind) {
    case K::NewRound:
    case K::SkipRound: return ct::debug_tuple(n, debug_string(in.round));
    case K::ProposeValue: return ct::debug_tuple(n, debug_string(*in.value));
    case K::Proposal:
    case K::ProposalAndPolkaPrevious:
    case K::InvalidProposalAndPolkaPrevious:
    case K::ProposalAndPolkaCurrent:
    case K::ProposalAndPrecommitValue: return ct::debug_tuple(n, debug_string(*in.proposal));
    // Kinds without a payload print as the bare name; a new kind with a payload would also land
    // here until it gets its own case.
    default: return std::string(n);
    }
}

/// What the machine asks for; `kind` says which payload is set.
template <ct::Context C>
struct Output {
    enum class Kind : std::uint8_t {
        NewRound,                    ///< round
        Proposal,                    ///< proposal
        Vote,                        ///< vote
        ScheduleTimeout,             ///< timeout
        GetValueAndScheduleTimeout,  ///< height, round, timeout
        Decision,                    ///< round, proposal
    };
    Kind kind = Kind::NewRound;
    // Set by the value request alone; for the other outputs the height has to be read from the
    // state.
    typename C::Height height{};
    Round round;
    std::optional<typename C::Proposal> proposal;
    std::optional<typename C::Vote> vote;
    std::optional<ct::Timeout> timeout;

    [[nodiscard]] static Output new_round(Round r) {
        Output o;
        o.kind = Kind::NewRound;
        o.round = r;
        return o;
    }
    // The make_ prefix is needed because proposal is already a data member, and a class cannot
    // have a function of the same name. The same holds for make_vote.
    [[nodiscard]] static Output make_proposal(typename C::Proposal p) {
        Output o;
        o.kind = Kind::Proposal;
        o.proposal = std::move(p);
        return o;
    }
    [[nodiscard]] static Output make_vote(typename C::Vote v) {
        Output o;
        o.kind = Kind::Vote;
        o.vote = std::move(v);
        return o;
    }
    [[nodiscard]] static Output schedule_timeout(ct::Timeout t) {
        Output o;
        o.kind = Kind::ScheduleTimeout;
        o.timeout = t;
        return o;
    }
    // Joins two requests in one output because a transition returns at most one.
    [[nodiscard]] static Output get_value_and_schedule_timeout(typename C::Height h, Round r, ct::Timeout t) {
        Output o;
        o.kind = Kind::GetValueAndScheduleTimeout;
        o.height = h;
        o.round = r;
        o.timeout = t;
        return o;
    }
    // The round is passed apart from the proposal because they can differ: a state in round 3 that
    // decides a proposal of round 1 reports round 3 here.
    [[nodiscard]] static Output decision(Round r, typename C::Proposal p) {
        Output o;
        o.kind = Kind::Decision;
        o.round = r;
        o.proposal = std::move(p);
        return o;
    }

    friend bool operator==(const Output&, const Output&) = default;
};

template <ct::Context C>
[[nodiscard]] std::string debug_string(const Output<C>& o) {
    using ct::debug_string;
    using K = typename Output<C>::Kind;
    switch (o.kind) {
    case K::NewRound: return ct::debug_tuple("NewRound", debug_string(o.round));
    case K::Proposal: return ct::debug_tuple("Proposal", debug_string(*o.proposal));
    case K::Vote: return ct::debug_tuple("Vote", debug_string(*o.vote));
    case K::ScheduleTimeout: return ct::debug_tuple("ScheduleTimeout", debug_string(*o.timeout));
    case K::GetValueAndScheduleTimeout:
        return ct::debug_tuple("GetValueAndScheduleTimeout",
                               debug_string(o.height) + ", " + debug_string(o.round) + ", " + debug_string(*o.timeout));
    case K::Decision: return ct::debug_tuple("Decision", debug_string(o.round) + ", " + debug_string(*o.proposal));
    }
    // Reached only with a kind outside the enumerators. The switch has no default, so compilers
    // can warn about an unhandled new kind.
    return {};
}

}  // namespace qor_rarodadezuva_core_state_machine
