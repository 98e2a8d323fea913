/*
 * Turns each input into a state-machine transition by combining it with what is already stored.
 * apply sorts the input by kind, records a vote, proposal or certificate, and picks the
 * state-machine input that the stored facts now support. apply_input runs it and, on a step
 * change, fills m_pending_inputs, which process drains; lift_output translates the results and
 * filters this node's own votes. A NewRound input has to come first, because it names the proposer
 * without whom apply_input returns an error, and move_to_height forgets that proposer again.
 */
#pragma once
// The driver runs one height of the protocol for the consensus core. It owns
// the round state, the vote keeper, the proposal keeper, the certificates
// received or built at this height and the queue of state-machine inputs a
// step change produced. It signs, verifies, sends and times nothing.
//
// Driver::process is the whole of one input: apply it, lift its output,
// then apply every pending input in order, lifting each output in turn. All
// outputs of an input come back together and in order; a new round, a step
// change and a decision are already recorded when they do. An input of
// another height is an Error; an input that does not fit the state is no
// transition. Owned and called by one actor; no locks.

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessaril/check.hpp"
#include "tessaril/core_driver/error.hpp"
#include "tessaril/core_driver/input.hpp"
#include "tessaril/core_driver/output.hpp"
#include "tessaril/core_driver/proposal_keeper.hpp"
#include "tessaril/core_state_machine/state_machine.hpp"
#include "tessaril/core_types/certificate.hpp"
#include "tessaril/core_votekeeper/keeper.hpp"
#include "tessaril/result.hpp"

namespace qor_rarodadezuva_core_driver {

namespace sm = qor_rarodadezuva_core_state_machine;
namespace vk = qor_rarodadezuva_core_votekeeper;

/// A round certificate and the round it lets this node enter.
template <ct::Context C>
struct EnterRoundCertificate {
    ct::RoundCertificate<C> certificate;
    // Equals the certificate's own round for a Skip certificate and the round after it for a
    // Precommit one: precommits of round 3 let the node enter round 4.
    Round enter_round;
    friend bool operator==(const EnterRoundCertificate&, const EnterRoundCertificate&) = default;
};

template <ct::Context C>
class Driver {
public:
    using Height = typename C::Height;
    using Address = typename C::Address;
    using ValueId = typename C::ValueId;
    using ValidatorSet = typename C::ValidatorSet;
    using SmInput = sm::Input<C>;
    using SmOutput = sm::Output<C>;
    using Pending = std::pair<Round, SmInput>;
    using Entry = typename proposal_keeper::ProposalKeeper<C>::Entry;
    template <class T>
    using Result = tessaril::Result<T, Error<C>>;

    /// A driver at `height`, round Nil, step Unstarted.
    Driver(C ctx, Height height, ValidatorSet validator_set, Address address, ct::ThresholdParams threshold_params,
           typename vk::VoteKeeper<C>::Options keeper_options = {})
        : m_ctx(std::move(ctx)),
          m_address(std::move(address)),
          m_threshold_params(threshold_params),
          m_keeper_options(keeper_options),
          m_validator_set(validator_set),
          m_round_state(sm::RoundState<C>::fresh(height)),
          m_vote_keeper(std::move(validator_set), threshold_params, keeper_options) {}

    /// One input, with every pending input it causes; see the file comment.
    Result<std::vector<Output<C>>> process(Input<C> input) {
        std::vector<Output<C>> outputs;
        auto first = apply(std::move(input));
        if (!first) return std::move(first).error();
        if (!*first) return outputs;
        lift_output(std::move(**first), outputs);
        while (!m_pending_inputs.empty()) {
            // Taking the batch out first keeps the loop valid, because apply_input may assign a
            // new m_pending_inputs while the batch is being walked. Inputs queued that way run in
            // the next pass of the outer loop, and the drain ends once a pass queues nothing.
            auto batch = std::exchange(m_pending_inputs, {});
            for (auto& [round, in] : batch) {
                auto out = apply_input(round, std::move(in));
                if (!out) return std::move(out).error();
                if (*out) lift_output(std::move(**out), outputs);
            }
        }
        return outputs;
    }

    /// The state-machine output of the input's last applied transition.
    Result<std::optional<SmOutput>> apply(Input<C> input);
    Result<std::optional<SmOutput>> apply_input(Round round, SmInput input);
    void lift_output(SmOutput output, std::vector<Output<C>>& into);

    [[nodiscard]] std::optional<SmInput> multiplex_proposal(const typename C::Proposal& proposal,
                                                            ct::Validity validity) const;
    [[nodiscard]] Pending multiplex_vote_threshold(const vk::Output<C>& output, Round round) const;

    /// The first stored commit certificate of this height with that round and value id.
    [[nodiscard]] const ct::CommitCertificate<C>* commit_certificate(Round round, const ValueId& id) const {
        // The height is compared because a NewRound input can move the round state to another
        // height without clearing this list.
        for (const auto& c : m_commit_certificates)
            if (c.height == height() && c.round == round && c.value_id == id) return &c;
        return nullptr;
    }
    // Null when no such proposal is stored. An entry found may still be marked Invalid, so the
    // caller has to look at its validity.
    [[nodiscard]] const Entry* proposal_and_validity_for_round_and_value(Round round, const ValueId& id) const {
        return m_proposal_keeper.get(round, id);
    }

    /// Drops polka certificates and vote records of rounds below `min_round`
    /// (Nil keeps everything).
    void prune_votes_and_certificates(Round min_round) {
        // With min_round 3, a polka certificate of round 2 goes and one of round 3 stays. Commit
        // certificates and proposals are left alone, so a commit certificate of an earlier round
        // can still be found.
        std::erase_if(m_polka_certificates, [&](const auto& c) { return c.round < min_round; });
        m_vote_keeper.prune_below(min_round);
    }

    // Replaces the stored round certificate with one that lets the node enter this same round. The
    // vote keeper must hold a record for the round; apply_vote calls this only after the keeper
    // has reported a threshold there.
    void store_skip_round_certificate(Round round) {
        const auto* rec = m_vote_keeper.per_round(round);
        TESSARIL_CHECK_MSG(rec != nullptr, fmt::format("Missing the SkipRoundvotes for round {}", round));
        m_round_certificate = EnterRoundCertificate<C>{
            ct::RoundCertificate<C>::new_from_votes(height(), round, ct::RoundCertificateType::Skip, rec->distinct_voters()),
            round};
    }
    // The round's record mixes both vote types, so prevotes are filtered out before the
    // certificate is built. These precommits lead out of the round rather than into it, hence the
    // increment at the end.
    void store_precommit_any_round_certificate(Round round) {
        const auto* rec = m_vote_keeper.per_round(round);
        TESSARIL_CHECK_MSG(rec != nullptr, fmt::format("Missing the PrecommitAny votes for round {}", round));
        std::vector<ct::SignedVote<C>> precommits;
        for (const auto& v : rec->received_votes)
            if (v.message.typ == ct::VoteType::Precommit) precommits.push_back(v);
        m_round_certificate = EnterRoundCertificate<C>{
            ct::RoundCertificate<C>::new_from_votes(height(), round, ct::RoundCertificateType::Precommit,
                                                    std::move(precommits)),
            round.increment()};
    }

    /// Resets the driver for a new height and validator set.
    void move_to_height(Height h, ValidatorSet set) {
        // Copied here and moved only into the vote keeper below, so both hold the same set; moving
        // it first would leave this one with a moved-from value.
        m_validator_set = set;
        m_proposer.reset();
        m_vote_keeper = vk::VoteKeeper<C>(std::move(set), m_threshold_params, m_keeper_options);
        m_round_state = sm::RoundState<C>::fresh(h);
        m_round_certificate.reset();
        m_proposal_keeper.clear();
        m_commit_certificates.clear();
        m_polka_certificates.clear();
        m_pending_inputs.clear();
        // Needed when the same height is started again: a vote left from the first run would make
        // lift_output drop a different vote of the same round.
        m_last_prevote.reset();
        m_last_precommit.reset();
    }

    // --- read access for the core and the engine -------------------------
    [[nodiscard]] const Height& height() const noexcept { return m_round_state.height; }
    [[nodiscard]] Round round() const noexcept { return m_round_state.round; }
    [[nodiscard]] sm::Step step() const noexcept { return m_round_state.step; }
    [[nodiscard]] bool step_is_commit() const noexcept { return m_round_state.step == sm::Step::Commit; }
    [[nodiscard]] const std::optional<sm::RoundValue<C>>& valid() const noexcept { return m_round_state.valid; }
    [[nodiscard]] const std::optional<sm::RoundValue<C>>& decision() const noexcept { return m_round_state.decision; }
    [[nodiscard]] const sm::RoundState<C>& round_state() const noexcept { return m_round_state; }
    [[nodiscard]] const Address& address() const noexcept { return m_address; }
    [[nodiscard]] const std::optional<Address>& proposer() const noexcept { return m_proposer; }
    [[nodiscard]] const ValidatorSet& validator_set() const noexcept { return m_validator_set; }
    [[nodiscard]] const ct::ThresholdParams& threshold_params() const noexcept { return m_threshold_params; }
    [[nodiscard]] const std::optional<EnterRoundCertificate<C>>& round_certificate() const noexcept {
        return m_round_certificate;
    }
    [[nodiscard]] const std::optional<typename C::Vote>& last_prevote() const noexcept { return m_last_prevote; }
    [[nodiscard]] const std::optional<typename C::Vote>& last_precommit() const noexcept { return m_last_precommit; }
    [[nodiscard]] const vk::VoteKeeper<C>& vote_keeper() const noexcept { return m_vote_keeper; }
    [[nodiscard]] const proposal_keeper::ProposalKeeper<C>& proposal_keeper() const noexcept { return m_proposal_keeper; }
    [[nodiscard]] const std::vector<ct::CommitCertificate<C>>& commit_certificates() const noexcept {
        return m_commit_certificates;
    }
    [[nodiscard]] const std::vector<ct::PolkaCertificate<C>>& polka_certificates() const noexcept {
        return m_polka_certificates;
    }
    [[nodiscard]] const std::vector<Pending>& pending_inputs() const noexcept { return m_pending_inputs; }
    /// The evidence of the height, handed over; empty maps stay behind.
    [[nodiscard]] vk::EvidenceMap<C> take_vote_evidence() { return m_vote_keeper.take_evidence(); }
    [[nodiscard]] proposal_keeper::EvidenceMap<C> take_proposal_evidence() { return m_proposal_keeper.take_evidence(); }

private:
    [[nodiscard]] bool polka_for(Round r, const ValueId& id) const;
    [[nodiscard]] bool precommit_quorum_for(Round r, const ValueId& id) const;
    [[nodiscard]] std::vector<Pending> multiplex_step_change(Round round) const;
    Result<std::optional<SmOutput>> apply_vote(ct::SignedVote<C> vote);
    Result<std::optional<SmOutput>> apply_commit_certificate(ct::CommitCertificate<C> cert);
    Result<std::optional<SmOutput>> apply_polka_certificate(ct::PolkaCertificate<C> cert);

    C m_ctx;
    Address m_address;
    ct::ThresholdParams m_threshold_params;
    typename vk::VoteKeeper<C>::Options m_keeper_options;
    ValidatorSet m_validator_set;
    std::optional<Address> m_proposer;
    sm::RoundState<C> m_round_state;
    vk::VoteKeeper<C> m_vote_keeper;
    proposal_keeper::ProposalKeeper<C> m_proposal_keeper;
    std::vector<ct::CommitCertificate<C>> m_commit_certificates;
    std::vector<ct::PolkaCertificate<C>> m_polka_certificates;
    // One slot: a later certificate overwrites the earlier one, and only move_to_height empties
    // it.
    std::optional<EnterRoundCertificate<C>> m_round_certificate;
    std::vector<Pending> m_pending_inputs;
    // The last own prevote let out while its round was the current one; like m_last_precommit for
    // precommits, it lets lift_output hold back a second, different vote for a round.
    std::optional<typename C::Vote> m_last_prevote;
    std::optional<typename C::Vote> m_last_precommit;
};

// ---------------------------------------------------------------------------

template <ct::Context C>
auto Driver<C>::apply(Input<C> input) -> Result<std::optional<SmOutput>> {
    using K = typename Input<C>::Kind;
    using SK = typename SmInput::Kind;
    switch (input.kind) {
    case K::NewRound: {
        // Within a height only the round changes here, so the valid value and the rest of the
        // round state survive; another height starts from a fresh state.
        if (input.height == height()) {
            m_round_state.round = input.round;
        } else {
            m_round_state = sm::RoundState<C>::fresh(input.height);
            m_round_state.round = input.round;
        }
        m_proposer = std::move(input.proposer);
        return apply_input(input.round, SmInput::new_round(input.round));
    }
    case K::ProposeValue: return apply_input(input.round, SmInput::propose_value(std::move(*input.value)));
    case K::Proposal: {
        const auto& p = input.signed_proposal->message;
        if (!(p.height == height()))
            return Error<C>::heights(Error<C>::Kind::InvalidProposalHeight, p.height, height());
        // Stored whatever its validity and even if no transition follows, since a certificate that
        // comes later looks it up here.
        m_proposal_keeper.store_proposal(*input.signed_proposal, input.validity);
        auto x = multiplex_proposal(p, input.validity);
        if (!x) return std::optional<SmOutput>();
        const Round r = p.round;
        return apply_input(r, std::move(*x));
    }
    case K::Vote: return apply_vote(std::move(*input.vote));
    case K::CommitCertificate: return apply_commit_certificate(std::move(*input.commit_certificate));
    case K::PolkaCertificate: return apply_polka_certificate(std::move(*input.polka_certificate));
    case K::TimeoutElapsed: {
        // The timeout goes in under the round it was set for, not the current one, so that a late
        // one can be told apart: a Prevote timeout of round 1 that fires in round 2 still carries
        // round 1.
        const ct::Timeout t = *input.timeout;
        switch (t.kind.tag) {
        case ct::TimeoutKind::Tag::Propose: return apply_input(t.round, SmInput::of(SK::TimeoutPropose));
        case ct::TimeoutKind::Tag::Prevote: return apply_input(t.round, SmInput::of(SK::TimeoutPrevote));
        case ct::TimeoutKind::Tag::Precommit: return apply_input(t.round, SmInput::of(SK::TimeoutPrecommit));
        case ct::TimeoutKind::Tag::Rebroadcast:
        case ct::TimeoutKind::Tag::FinalizeHeight: return std::optional<SmOutput>();
        }
        return std::optional<SmOutput>();
    }
    case K::SyncDecision: {
        auto& p = *input.proposal;
        const Round r = p.round;
        const ValueId id = p.value.id();
        // The commit certificate has to be applied before the sync decision; it stands for the
        // quorum of precommits, so no votes are counted here.
        if (commit_certificate(r, id) == nullptr) return Error<C>::certificate_not_found(r, id);
        return apply_input(r, SmInput::with_proposal(SK::ProposalAndPrecommitValue, std::move(p)));
    }
    }
    return std::optional<SmOutput>();
}

// Counts a vote and, when the keeper reports a threshold, stores any certificate that follows from
// it before running the transition, so the certificate is in place by the time the outputs are
// lifted.
template <ct::Context C>
auto Driver<C>::apply_vote(ct::SignedVote<C> vote) -> Result<std::optional<SmOutput>> {
    using O = vk::Output<C>;
    const auto& v = vote.message;
    if (!(v.height == height())) return Error<C>::heights(Error<C>::Kind::InvalidVoteHeight, v.height, height());
    if (m_validator_set.get_by_address(v.validator_address) == nullptr)
        return Error<C>::not_found(Error<C>::Kind::ValidatorNotFound, v.validator_address);
    // Copied out because v refers into vote, which the next line moves away.
    const Round r = v.round;
    auto out = m_vote_keeper.apply_vote(std::move(vote), round());
    if (!out) return std::optional<SmOutput>();
    const Round c = round();
    switch (out->kind) {
    case O::Kind::PolkaValue: {
        ct::PolkaCertificate<C> cert{height(), r, out->value_id, {}};
        const auto want = ct::NilOrVal<ValueId>::val(out->value_id);
        // Only prevotes for the polka's value go into the certificate; the round's record can also
        // hold precommits and prevotes for nil or other values.
        for (const auto& sv : m_vote_keeper.per_round(r)->received_votes)
            if (sv.message.typ == ct::VoteType::Prevote && sv.message.value == want)
                cert.polka_signatures.push_back({sv.message.validator_address, sv.signature});
        m_polka_certificates.push_back(std::move(cert));
        break;
    }
    case O::Kind::PrecommitAny:
        // A Precommit certificate leads to the round after r, which is of use only from r itself:
        // to a node in round 2, one for round 1 would name round 2 as the round to enter.
        if (r == c) store_precommit_any_round_certificate(r);
        break;
    case O::Kind::PrecommitValue:
        // A quorum of precommits in a later round also lets the node catch up: in round 0, a value
        // precommitted in round 2 gives a Skip certificate that enters round 2. In the current or
        // an earlier round there is nothing to skip to.
        if (r.is_defined() && (c.is_nil() || c < r)) store_skip_round_certificate(r);
        break;
    case O::Kind::SkipRound: store_skip_round_certificate(out->round); break;
    case O::Kind::PolkaAny:
    case O::Kind::PolkaNil: break;
    }
    auto [round_of_input, x] = multiplex_vote_threshold(*out, r);
    return apply_input(round_of_input, std::move(x));
}

// Stores the certificate, then picks the strongest input it supports: a decision if a valid
// proposal is at hand, a skip if the round is ahead, otherwise PrecommitAny. With no proposal and
// the node in round 1, a certificate for round 3 gives skip_round(3) and one for round 1 gives
// PrecommitAny.
template <ct::Context C>
auto Driver<C>::apply_commit_certificate(ct::CommitCertificate<C> cert) -> Result<std::optional<SmOutput>> {
    using SK = typename SmInput::Kind;
    if (!(cert.height == height()))
        return Error<C>::heights(Error<C>::Kind::InvalidCertificateHeight, cert.height, height());
    const Round r = cert.round;
    const ValueId id = cert.value_id;
    const bool ahead = r.is_defined() && (round().is_nil() || round() < r);
    if (ahead) {
        ct::RoundCertificate<C> rc{cert.height, r, ct::RoundCertificateType::Skip, {}};
        for (const auto& s : cert.commit_signatures)
            rc.round_signatures.push_back({ct::VoteType::Precommit, ct::NilOrVal<ValueId>::val(id), s.address, s.signature});
        m_round_certificate = EnterRoundCertificate<C>{std::move(rc), r};
    }
    m_commit_certificates.push_back(std::move(cert));
    if (const auto* e = m_proposal_keeper.get(r, id); e != nullptr && e->second == ct::Validity::Valid)
        return apply_input(r, SmInput::with_proposal(SK::ProposalAndPrecommitValue, e->first.message));
    if (ahead) return apply_input(r, SmInput::skip_round(r));
    return apply_input(r, SmInput::of(SK::PrecommitAny));
}

// Matches the certificate against the proposal of the current round. With a valid proposal of
// round 3 and pol_round 1, a certificate of round 1 gives ProposalAndPolkaPrevious, one of round 3
// gives ProposalAndPolkaCurrent, and one of round 2 is stored without a transition.
template <ct::Context C>
auto Driver<C>::apply_polka_certificate(ct::PolkaCertificate<C> cert) -> Result<std::optional<SmOutput>> {
    using SK = typename SmInput::Kind;
    if (!(cert.height == height()))
        return Error<C>::heights(Error<C>::Kind::InvalidCertificateHeight, cert.height, height());
    const Round r = cert.round;
    const ValueId id = cert.value_id;
    bool stored = false;
    // The same round and value id count as a duplicate, whatever the signatures; the copy already
    // stored is kept.
    for (const auto& c : m_polka_certificates) stored |= c.round == r && c.value_id == id;
    if (!stored) m_polka_certificates.push_back(std::move(cert));

    // Looked up under round() rather than r, because a polka of an earlier round matters through
    // the present proposal that names it as pol_round.
    const auto* e = m_proposal_keeper.get(round(), id);
    if (e == nullptr) return apply_input(r, SmInput::of(SK::PolkaAny));
    const auto& p = e->first.message;
    if (e->second == ct::Validity::Invalid) {
        if (p.pol_round == r) return apply_input(p.round, SmInput::with_proposal(SK::InvalidProposalAndPolkaPrevious, p));
        return std::optional<SmOutput>();
    }
    if (p.pol_round == r) return apply_input(p.round, SmInput::with_proposal(SK::ProposalAndPolkaPrevious, p));
    if (p.round == r) return apply_input(r, SmInput::with_proposal(SK::ProposalAndPolkaCurrent, p));
    return std::optional<SmOutput>();
}

template <ct::Context C>
auto Driver<C>::apply_input(Round round_of_input, SmInput input) -> Result<std::optional<SmOutput>> {
    // Both proposer checks stand before the round state is moved out below, so an error leaves it
    // whole.
    if (!m_proposer) return Error<C>::no_proposer(height(), round());
    const auto* proposer = m_validator_set.get_by_address(*m_proposer);
    if (proposer == nullptr) return Error<C>::not_found(Error<C>::Kind::ProposerNotFound, *m_proposer);
    const bool is_proposer = m_address == proposer->address;
    const sm::Step before = m_round_state.step;
    auto t = sm::apply(m_ctx, std::move(m_round_state), round_of_input, is_proposer, m_address, std::move(input));
    m_round_state = std::move(t.next_state);
    // A new step can make votes and proposals already stored count, so they are looked at again.
    // The assignment replaces the queue, and process picks the inputs up after this one.
    if (m_round_state.step != before && m_round_state.step != sm::Step::Unstarted)
        m_pending_inputs = multiplex_step_change(round_of_input);
    return std::move(t.output);
}

// Translates state-machine outputs for the core and holds back own votes that would contradict
// earlier ones, so an output can vanish here without an error.
template <ct::Context C>
void Driver<C>::lift_output(SmOutput output, std::vector<Output<C>>& into) {
    using K = typename SmOutput::Kind;
    switch (output.kind) {
    case K::NewRound: into.push_back(Output<C>::new_round(height(), output.round)); return;
    case K::Proposal: into.push_back(Output<C>::propose(std::move(*output.proposal))); return;
    case K::ScheduleTimeout: into.push_back(Output<C>::schedule_timeout(*output.timeout)); return;
    case K::GetValueAndScheduleTimeout:
        into.push_back(Output<C>::schedule_timeout(*output.timeout));
        into.push_back(Output<C>::get_value(output.height, output.round, *output.timeout));
        return;
    case K::Decision: into.push_back(Output<C>::decide(output.round, std::move(*output.proposal))); return;
    case K::Vote: break;
    }
    auto& v = *output.vote;
    if (!(v.validator_address == m_address)) return;
    auto& last = v.typ == ct::VoteType::Prevote ? m_last_prevote : m_last_precommit;
    // With a last prevote for A at height 5, round 1, the same vote passes again and so does a
    // prevote of round 2, but at that height one of round 1 for B or one of round 0 is dropped.
    const bool fresh = !last || last->height < v.height || last->round < v.round || *last == v;
    if (!fresh) return;
    // A precommit for a value other than the one this node saw a polka for
    // is never emitted.
    if (v.typ == ct::VoteType::Precommit && v.value.is_val() && m_round_state.valid &&
        !(m_round_state.valid->value.id() == v.value.value()))
        return;
    TESSARIL_CHECK(v.height == height());
    // Copied before the move on the next line. A vote for a round other than the current one is
    // let out without being remembered.
    if (v.round == round()) last = v;
    into.push_back(Output<C>::make_vote(std::move(v)));
}

}  // namespace qor_rarodadezuva_core_driver

#include "tessaril/core_driver/mux.hpp"
