#pragma once
// The round state machine: a pure function from (state, input round,
// is-proposer, own address, input) to the next state and at most one output.
// It counts no votes, stores no proposals and runs no timers; the driver
// feeds it combined events and turns its outputs into its own.
//
// Rows are tried in order; the first whose step, input and guard match
// applies, and anything else is no transition (the state comes back
// unchanged, without output). In Commit nothing applies.
//
//  #  step        input                             guard
//  1  Unstarted   NewRound(N)                       proposer of R, valid set  -> re-propose valid
//  2  Unstarted   NewRound(N)                       proposer of R, no valid   -> GetValueAndScheduleTimeout
//  3  Unstarted   NewRound(N)                       not the proposer          -> propose timeout
//  4  Propose     ProposeValue(v)                   this round                -> Proposal, pol_round Nil
//  5  Propose     Proposal(p)                       this round, pol Nil       -> prevote
//  6  Propose     InvalidProposal                   this round                -> prevote nil
//  7  Propose     ProposalAndPolkaPrevious(p)       this round, vr < r        -> prevote_previous
//  8  Propose     InvalidProposalAndPolkaPrevious   as 7                      -> prevote nil
//  9  Propose     TimeoutPropose                    this round                -> prevote nil
// 10  Prevote     PolkaAny                          this round                -> prevote timeout, once
// 11  Prevote     PolkaNil / TimeoutPrevote         this round                -> precommit nil
// 12  Prevote     ProposalAndPolkaCurrent(p)        this round                -> precommit
// 13  Precommit   ProposalAndPolkaCurrent(p)        this round                -> valid := p's value
// 14  not Commit  PrecommitAny                      this round                -> precommit timeout, once
// 15  not Commit  ProposalAndPrecommitValue(p)      no decision yet           -> Decision(S.round, p)
// 16  not Commit  ProposalAndPrecommitValue(p)      decided                   -> nothing
// 17  not Commit  SkipRound(N)                      N defined, S.round < N    -> round skip to N
// 18  not Commit  TimeoutPrecommit                  this round                -> round skip to R + 1

#include <optional>

#include "tessaril/check.hpp"
#include "tessaril/core_state_machine/input.hpp"
#include "tessaril/core_state_machine/state.hpp"

namespace qor_rarodadezuva_core_state_machine {

template <ct::Context C>
struct Transition {
    RoundState<C> next_state;
    std::optional<Output<C>> output;
};

namespace detail {

template <ct::Context C>
using Id = ct::NilOrVal<typename C::ValueId>;

template <ct::Context C>
Transition<C> no_transition(RoundState<C> s) {
    return {std::move(s), std::nullopt};
}

template <ct::Context C>
Transition<C> prevote_for(const C& ctx, RoundState<C> s, const typename C::Address& own, Id<C> value) {
    s.step = Step::Prevote;
    auto vote = ctx.new_prevote(s.height, s.round, value, own);
    return {std::move(s), Output<C>::make_vote(std::move(vote))};
}

template <ct::Context C>
Transition<C> precommit_nil(const C& ctx, RoundState<C> s, const typename C::Address& own) {
    s.step = Step::Precommit;
    auto vote = ctx.new_precommit(s.height, s.round, Id<C>::nil(), own);
    return {std::move(s), Output<C>::make_vote(std::move(vote))};
}

template <ct::Context C>
Transition<C> round_skip(RoundState<C> s, Round to) {
    s.round = to;
    s.step = Step::Unstarted;
    s.flags = 0;
    return {std::move(s), Output<C>::new_round(to)};
}

template <ct::Context C>
Transition<C> enter_round(RoundState<C> s, Round to, Output<C> out) {
    s.round = to;
    s.flags = 0;
    s.step = Step::Propose;
    return {std::move(s), std::move(out)};
}

}  // namespace detail

/// A proposal without proof-of-lock round: prevote it unless locked on
/// another value.
template <ct::Context C>
Transition<C> prevote(const C& ctx, RoundState<C> s, const typename C::Address& own, const typename C::Proposal& p) {
    TESSARIL_CHECK(p.pol_round == Round::nil());
    const auto id = p.value.id();
    const bool support = !s.locked || s.locked->value.id() == id;
    return detail::prevote_for(ctx, std::move(s), own, support ? detail::Id<C>::val(id) : detail::Id<C>::nil());
}

/// A proposal whose proof-of-lock round vr is below its round: prevote it
/// unless locked on another value in a round later than vr.
template <ct::Context C>
Transition<C> prevote_previous(const C& ctx, RoundState<C> s, const typename C::Address& own,
                               const typename C::Proposal& p) {
    TESSARIL_CHECK(p.pol_round.is_defined() && p.round.is_defined() && p.pol_round < p.round);
    const auto id = p.value.id();
    const bool support = !s.locked || s.locked->round.is_nil() || s.locked->round <= p.pol_round ||
                         s.locked->value.id() == id;
    return detail::prevote_for(ctx, std::move(s), own, support ? detail::Id<C>::val(id) : detail::Id<C>::nil());
}

/// A polka for the proposal's value in this round: lock on it and precommit.
template <ct::Context C>
Transition<C> precommit(const C& ctx, RoundState<C> s, const typename C::Address& own, const typename C::Proposal& p) {
    if (s.step != Step::Prevote) return detail::no_transition(std::move(s));
    s.locked = RoundValue<C>{s.round, p.value};
    s.valid = RoundValue<C>{s.round, p.value};
    s.step = Step::Precommit;
    auto vote = ctx.new_precommit(s.height, s.round, detail::Id<C>::val(p.value.id()), own);
    return {std::move(s), Output<C>::make_vote(std::move(vote))};
}

template <ct::Context C>
Transition<C> apply(const C& ctx, RoundState<C> s, Round input_round, bool is_proposer, const typename C::Address& own,
                    Input<C> input) {
    using K = typename Input<C>::Kind;
    if (s.step == Step::Commit) return detail::no_transition(std::move(s));
    const bool this_round = s.round == input_round;

    switch (s.step) {
    case Step::Unstarted:
        if (input.kind == K::NewRound) {
            const Round n = input.round;
            if (is_proposer && s.valid) {  // row 1
                auto p = ctx.new_proposal(s.height, n, s.valid->value, s.valid->round, own);
                return detail::enter_round(std::move(s), n, Output<C>::make_proposal(std::move(p)));
            }
            if (is_proposer) {  // row 2
                auto out = Output<C>::get_value_and_schedule_timeout(s.height, n, ct::Timeout::propose(n));
                return detail::enter_round(std::move(s), n, std::move(out));
            }
            return detail::enter_round(std::move(s), n, Output<C>::schedule_timeout(ct::Timeout::propose(n)));  // row 3
        }
        break;
    case Step::Propose:
        if (!this_round) break;
        switch (input.kind) {
        case K::ProposeValue: {  // row 4
            auto p = ctx.new_proposal(s.height, s.round, *input.value, Round::nil(), own);
            return {std::move(s), Output<C>::make_proposal(std::move(p))};
        }
        case K::Proposal:  // row 5
            if (input.proposal->pol_round.is_nil()) return prevote(ctx, std::move(s), own, *input.proposal);
            break;
        case K::InvalidProposal:  // row 6
        case K::TimeoutPropose:   // row 9
            return detail::prevote_for(ctx, std::move(s), own, detail::Id<C>::nil());
        case K::ProposalAndPolkaPrevious:          // row 7
        case K::InvalidProposalAndPolkaPrevious: {  // row 8
            const Round vr = input.proposal->pol_round;
            if (vr.is_defined() && s.round.is_defined() && vr < s.round) {
                if (input.kind == K::ProposalAndPolkaPrevious)
                    return prevote_previous(ctx, std::move(s), own, *input.proposal);
                return detail::prevote_for(ctx, std::move(s), own, detail::Id<C>::nil());
            }
            break;
        }
        default: break;
        }
        break;
    case Step::Prevote:
        if (!this_round) break;
        switch (input.kind) {
        case K::PolkaAny:  // row 10
            if (s.prevote_timeout_scheduled()) return detail::no_transition(std::move(s));
            s.flags |= RoundState<C>::PREVOTE_TIMEOUT_SCHEDULED;
            {
                const Round r = s.round;
                return {std::move(s), Output<C>::schedule_timeout(ct::Timeout::prevote(r))};
            }
        case K::PolkaNil:  // row 11
        case K::TimeoutPrevote: return detail::precommit_nil(ctx, std::move(s), own);
        case K::ProposalAndPolkaCurrent: return precommit(ctx, std::move(s), own, *input.proposal);  // row 12
        default: break;
        }
        break;
    case Step::Precommit:
        if (this_round && input.kind == K::ProposalAndPolkaCurrent) {  // row 13
            s.valid = RoundValue<C>{s.round, input.proposal->value};
            return detail::no_transition(std::move(s));
        }
        break;
    case Step::Commit: break;
    }

    switch (input.kind) {
    case K::PrecommitAny:  // row 14
        if (!this_round || s.precommit_timeout_scheduled()) break;
        s.flags |= RoundState<C>::PRECOMMIT_TIMEOUT_SCHEDULED;
        {
            const Round r = s.round;
            return {std::move(s), Output<C>::schedule_timeout(ct::Timeout::precommit(r))};
        }
    case K::ProposalAndPrecommitValue: {  // rows 15 and 16
        if (s.decision) break;
        const auto& p = *input.proposal;
        s.decision = RoundValue<C>{p.round, p.value};
        s.step = Step::Commit;
        const Round r = s.round;
        return {std::move(s), Output<C>::decision(r, std::move(*input.proposal))};
    }
    case K::SkipRound:  // row 17
        if (input.round.is_defined() && (s.round.is_nil() || s.round < input.round))
            return detail::round_skip(std::move(s), input.round);
        break;
    case K::TimeoutPrecommit:  // row 18
        if (this_round) return detail::round_skip(std::move(s), input_round.increment());
        break;
    default: break;
    }
    return detail::no_transition(std::move(s));
}

}  // namespace qor_rarodadezuva_core_state_machine
