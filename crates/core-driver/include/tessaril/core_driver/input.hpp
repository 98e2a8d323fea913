/*
 * Bundles one event for the driver into a flat value tagged by kind. Each static factory sets the
 * kind and the fields that belong to it, and leaves the other optionals empty. A consumer switches
 * on kind and can then dereference the matching optional, because the factory has filled it.
 */
#pragma once
// What the consensus core hands the driver.

#include <cstdint>
#include <optional>
#include <string>

#include "tessaril/core_types/certificate.hpp"
#include "tessaril/core_types/context.hpp"
#include "tessaril/core_types/timeout.hpp"

namespace qor_rarodadezuva_core_driver {

namespace ct = qor_rarodadezuva_core_types;
using ct::Round;

template <ct::Context C>
struct Input {
    enum class Kind : std::uint8_t {
        NewRound,           ///< height, round, proposer
        ProposeValue,       ///< round, value
        Proposal,           ///< signed proposal, validity
        Vote,               ///< signed vote
        CommitCertificate,  ///< commit certificate
        PolkaCertificate,   ///< polka certificate
        TimeoutElapsed,     ///< timeout
        SyncDecision,       ///< proposal of a synced value
    };
    // A default-constructed Input says Vote while its vote is still empty, so build inputs through
    // the factories.
    Kind kind = Kind::Vote;
    typename C::Height height{};
    Round round;
    std::optional<typename C::Address> proposer;
    std::optional<typename C::Value> value;
    std::optional<ct::SignedProposal<C>> signed_proposal;
    // Not optional, so it reads Valid for every kind that does not set it; it carries a verdict
    // only when kind is Proposal.
    ct::Validity validity = ct::Validity::Valid;
    std::optional<ct::SignedVote<C>> vote;
    std::optional<ct::CommitCertificate<C>> commit_certificate;
    std::optional<ct::PolkaCertificate<C>> polka_certificate;
    std::optional<ct::Timeout> timeout;
    std::optional<typename C::Proposal> proposal;

    [[nodiscard]] static Input new_round(typename C::Height h, Round r, typename C::Address proposer) {
        Input i;
        i.kind = Kind::NewRound;
        i.height = h;
        i.round = r;
        i.proposer = std::move(proposer);
        return i;
    }
    // Sets no height: the height field keeps its default and must not be read for this kind.
    [[nodiscard]] static Input propose_value(Round r, typename C::Value v) {
        Input i;
        i.kind = Kind::ProposeValue;
        i.round = r;
        i.value = std::move(v);
        return i;
    }
    // The verdict travels beside the signed proposal, the same pairing ProposalKeeper stores; the
    // multiplexer later picks different inputs for Valid and Invalid.
    [[nodiscard]] static Input make_proposal(ct::SignedProposal<C> sp, ct::Validity v) {
        Input i;
        i.kind = Kind::Proposal;
        i.signed_proposal = std::move(sp);
        i.validity = v;
        return i;
    }
    [[nodiscard]] static Input make_vote(ct::SignedVote<C> sv) {
        Input i;
        i.kind = Kind::Vote;
        i.vote = std::move(sv);
        return i;
    }
    [[nodiscard]] static Input make_commit_certificate(ct::CommitCertificate<C> c) {
        Input i;
        i.kind = Kind::CommitCertificate;
        i.commit_certificate = std::move(c);
        return i;
    }
    [[nodiscard]] static Input make_polka_certificate(ct::PolkaCertificate<C> c) {
        Input i;
        i.kind = Kind::PolkaCertificate;
        i.polka_certificate = std::move(c);
        return i;
    }
    [[nodiscard]] static Input timeout_elapsed(ct::Timeout t) {
        Input i;
        i.kind = Kind::TimeoutElapsed;
        i.timeout = t;
        return i;
    }
    // Fills proposal and not signed_proposal, so this kind carries no signature, and validity
    // merely keeps its default.
    [[nodiscard]] static Input sync_decision(typename C::Proposal p) {
        Input i;
        i.kind = Kind::SyncDecision;
        i.proposal = std::move(p);
        return i;
    }

    // Covers all fields, including those the kind leaves at their defaults.
    friend bool operator==(const Input&, const Input&) = default;
};

}  // namespace qor_rarodadezuva_core_driver
