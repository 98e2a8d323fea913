/*
 * Turns what the driver already knows into state-machine inputs. There are three entry points: a
 * proposal arrived, a vote threshold was reached, or the step changed; the last one replays stored
 * proposals and thresholds through the other two. Two predicates answer whether a value has a
 * prevote or precommit quorum, from certificates or from counted votes. The methods are const and
 * return their findings, paired with a round where the result is a Pending.
 */
#pragma once
// Input multiplexing: whenever a piece arrives (a proposal, a threshold, a
// certificate) or the step changes, look at everything already known and
// pick the state-machine input the combination calls for. Included by
// driver.hpp; the multiplexers read the driver's state and write only its
// pending list.

#include "tessaril/core_driver/driver.hpp"

namespace qor_rarodadezuva_core_driver {

// A polka is proven either by a stored certificate or by the counted prevotes. Certificates are
// matched on height too, since one from another height could share the round and value id.
template <ct::Context C>
bool Driver<C>::polka_for(Round r, const ValueId& id) const {
    for (const auto& c : m_polka_certificates)
        if (c.height == height() && c.round == r && c.value_id == id) return true;
    return m_vote_keeper.is_threshold_met(r, ct::VoteType::Prevote, vk::Threshold<C>::value(id));
}

// The precommit counterpart of polka_for: a commit certificate suffices even when the individual
// votes never reached the vote keeper.
template <ct::Context C>
bool Driver<C>::precommit_quorum_for(Round r, const ValueId& id) const {
    if (commit_certificate(r, id) != nullptr) return true;
    return m_vote_keeper.is_threshold_met(r, ct::VoteType::Precommit, vk::Threshold<C>::value(id));
}

// Returns at most one input, so the order of the checks is a priority order. An empty result means
// the proposal calls for nothing at the current round and step; a later step change can examine it
// again from the keeper.
template <ct::Context C>
auto Driver<C>::multiplex_proposal(const typename C::Proposal& p, ct::Validity validity) const -> std::optional<SmInput> {
    using SK = typename SmInput::Kind;
    TESSARIL_CHECK(p.height == height());
    const Round c = round();
    if (c.is_nil()) return std::nullopt;
    const ValueId id = p.value.id();
    const Round l = p.pol_round;
    const sm::Step s = step();
    // Example: in round 2, a proposal with pol_round 0 counts here once round 0 has a polka for
    // its value. A pol_round equal to or above the current round never does.
    const bool polka_previous = l.is_defined() && l < c && polka_for(l, id);
    if (validity == ct::Validity::Invalid) {
        if (s != sm::Step::Propose) return std::nullopt;
        if (polka_previous) return SmInput::with_proposal(SK::InvalidProposalAndPolkaPrevious, p);
        if (l.is_nil()) return SmInput::of(SK::InvalidProposal);
        return std::nullopt;
    }
    // Tested before the round comparison so that a proposal of another round can still decide: in
    // round 3, a valid proposal of round 1 with a precommit quorum in round 1 passes here.
    if (!decision() && precommit_quorum_for(p.round, id)) return SmInput::with_proposal(SK::ProposalAndPrecommitValue, p);
    if (!(p.round == c)) return std::nullopt;
    if ((s == sm::Step::Prevote || s == sm::Step::Precommit || s == sm::Step::Commit) && polka_for(c, id))
        return SmInput::with_proposal(SK::ProposalAndPolkaCurrent, p);
    if (s == sm::Step::Propose && polka_previous) return SmInput::with_proposal(SK::ProposalAndPolkaPrevious, p);
    // A proposal that names a pol_round gets no plain Proposal input; while that earlier polka is
    // unknown, the result in step Propose is empty.
    if (l.is_nil()) return SmInput::with_proposal(SK::Proposal, p);
    return std::nullopt;
}

template <ct::Context C>
auto Driver<C>::multiplex_vote_threshold(const vk::Output<C>& o, Round r) const -> Pending {
    using SK = typename SmInput::Kind;
    using OK = typename vk::Output<C>::Kind;
    const Round c = round();
    switch (o.kind) {
    case OK::PolkaAny: return {r, SmInput::of(SK::PolkaAny)};
    case OK::PolkaNil: return {r, SmInput::of(SK::PolkaNil)};
    case OK::PrecommitAny: return {r, SmInput::of(SK::PrecommitAny)};
    case OK::SkipRound: return {r, SmInput::skip_round(o.round)};
    case OK::PolkaValue: {
        // Looks in the current round, not in r, because the polka may be the earlier one a current
        // proposal refers to. With c = 3 and r = 1, a valid proposal of round 3 with pol_round 1
        // gives ProposalAndPolkaPrevious, filed under round 3.
        const auto* e = m_proposal_keeper.get(c, o.value_id);
        if (e == nullptr) return {r, SmInput::of(SK::PolkaAny)};
        const auto& p = e->first.message;
        const bool valid = e->second == ct::Validity::Valid;
        // Without the is_defined test, a nil r would match the nil pol_round of a fresh proposal.
        if (r.is_defined() && p.pol_round == r)
            return {c, SmInput::with_proposal(valid ? SK::ProposalAndPolkaPrevious : SK::InvalidProposalAndPolkaPrevious, p)};
        if (p.round == r) return valid ? Pending{r, SmInput::with_proposal(SK::ProposalAndPolkaCurrent, p)}
                                       : Pending{r, SmInput::of(SK::PolkaAny)};
        return {r, SmInput::of(SK::PolkaAny)};
    }
    case OK::PrecommitValue: {
        // Here the proposal must come from r itself, since a precommit quorum decides the value
        // proposed in its own round.
        const auto* e = m_proposal_keeper.get(r, o.value_id);
        if (e != nullptr && e->second == ct::Validity::Valid)
            return {r, SmInput::with_proposal(SK::ProposalAndPrecommitValue, e->first.message)};
        // The quorum is known but no valid proposal is stored. If r lies ahead, as with c = 1 and
        // r = 3, the driver is told to skip to round 3; otherwise the quorum counts only as
        // PrecommitAny.
        if (r.is_defined() && (c.is_nil() || c < r)) return {r, SmInput::skip_round(r)};
        return {r, SmInput::of(SK::PrecommitAny)};
    }
    }
    return {r, SmInput::of(SK::PolkaAny)};
}

// Collects all inputs that already stored data justifies for round r after a step change,
// proposals first and vote thresholds after them. The list may be empty.
template <ct::Context C>
auto Driver<C>::multiplex_step_change(Round r) const -> std::vector<Pending> {
    using OK = typename vk::Output<C>::Kind;
    std::vector<Pending> list;
    const sm::Step s = step();
    if (s == sm::Step::Propose || s == sm::Step::Prevote) {
        if (const auto* rec = m_proposal_keeper.per_round(r)) {
            const auto entries = rec->proposals;  // a copy taken before the first check
            for (const auto& [sp, w] : entries) {
                const auto& p = sp.message;
                // Proposals of an earlier height stay stored when NewRound
                // changes the height without move_to_height; they are not
                // this height's and must not reach multiplex_proposal.
                if (!(p.height == height())) continue;
                // In Propose the proposal itself may trigger an input. In Prevote it matters only
                // with a polka for its value, and multiplex_vote_threshold then reads the stored
                // verdict, so an Invalid one is not reported as a current polka.
                if (s == sm::Step::Propose) {
                    if (auto x = multiplex_proposal(p, w)) list.emplace_back(round(), std::move(*x));
                } else if (polka_for(r, p.value.id())) {
                    list.push_back(multiplex_vote_threshold(vk::Output<C>::polka_value(p.value.id()), r));
                }
            }
        }
    }
    using T = vk::Threshold<C>;
    // The nil polka is tested first and suppresses PolkaAny, the less specific result. The
    // precommit test below is independent and can add its own entry.
    if (m_vote_keeper.is_threshold_met(r, ct::VoteType::Prevote, T::nil()))
        list.push_back(multiplex_vote_threshold(vk::Output<C>::of(OK::PolkaNil), r));
    else if (m_vote_keeper.is_threshold_met(r, ct::VoteType::Prevote, T::any()))
        list.push_back(multiplex_vote_threshold(vk::Output<C>::of(OK::PolkaAny), r));
    if (m_vote_keeper.is_threshold_met(r, ct::VoteType::Precommit, T::any()))
        list.push_back(multiplex_vote_threshold(vk::Output<C>::of(OK::PrecommitAny), r));
    return list;
}

}  // namespace qor_rarodadezuva_core_driver
