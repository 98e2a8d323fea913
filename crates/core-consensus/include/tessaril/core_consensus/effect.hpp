/*
 * Defines the requests that the core's coroutines yield and the engine answers. A request is a
 * payload struct, or a plain message or certificate type, held as one alternative of a variant,
 * and the position of the alternative is what identifies it. The handlers build effects by
 * position through make, and the receiver reads kind and then fetches the payload with get. The
 * variant's type list, the Kind list and the index numbers used by the builders therefore have to
 * change together.
 */
#pragma once
// What the core asks the engine to do, in the engine's order. Each effect
// owns its payload; the core hands over copies of what it keeps.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tessaril/core_consensus/error.hpp"
#include "tessaril/core_consensus/types.hpp"

namespace qor_rarodadezuva_core_consensus {

namespace effect {
template <ct::Context C>
struct StartRound {
    typename C::Height height{};
    Round round;
    typename C::Address proposer{};
    Role role = Role::None;
};
// The timeout is the one that the driver attached to its request for a value.
template <ct::Context C>
struct GetValue {
    typename C::Height height{};
    Round round;
    ct::Timeout timeout;
};
template <ct::Context C>
struct RestreamProposal {
    typename C::Height height{};
    Round round;
    Round valid_round;
    typename C::Address proposer{};
    typename C::ValueId value_id{};
};
template <ct::Context C>
struct SyncValue {
    ct::ValueResponse<C> response;
    typename C::Address proposer{};
};
// Names the peer that sent the synced value along with the error, so the engine can tell whose
// response failed.
template <ct::Context C>
struct InvalidSyncValue {
    qor_rarodadezuva_peer::PeerId peer;
    typename C::Height height{};
    Error<C> error;
};
template <ct::Context C>
struct Decide {
    ct::CommitCertificate<C> certificate;
    ct::VoteExtensions<C> extensions;
};
template <ct::Context C>
struct Evidence {
    qor_rarodadezuva_core_driver::proposal_keeper::EvidenceMap<C> proposals;
    qor_rarodadezuva_core_votekeeper::EvidenceMap<C> votes;
};
// Carries the certificate and extensions again, after Decide already gave them. They can differ
// from those in Decide, because finalize_height rebuilds both from the precommits held when the
// finalization period ends.
template <ct::Context C>
struct Finalize {
    ct::CommitCertificate<C> certificate;
    ct::VoteExtensions<C> extensions;
    Evidence<C> evidence;
};
template <ct::Context C>
struct VerifySignature {
    SignedConsensusMsg<C> message;
    ct::PublicKeyOf<C> public_key;
};
// One template serves commit, polka and round certificates; the certificate type makes three
// distinct alternatives of it in Effect.
template <class Cert, class Set>
struct VerifyCertificate {
    Cert certificate;
    Set validator_set;
    ct::ThresholdParams threshold_params;
};
template <ct::Context C>
struct ExtendVote {
    typename C::Height height{};
    Round round;
    typename C::ValueId value_id{};
};
template <ct::Context C>
struct VerifyVoteExtension {
    typename C::Height height{};
    Round round;
    typename C::ValueId value_id{};
    ExtensionOf<C> extension;
    ct::PublicKeyOf<C> public_key;
};
struct CancelAllTimeouts {};
struct CancelTimeout {
    ct::Timeout timeout;
};
struct ScheduleTimeout {
    ct::Timeout timeout;
};
}  // namespace effect

template <ct::Context C>
struct Effect {
    using Variant = std::variant<
        effect::CancelAllTimeouts, effect::CancelTimeout, effect::ScheduleTimeout, effect::StartRound<C>,
        SignedConsensusMsg<C>, LivenessMsg<C>, ct::SignedVote<C>, ct::RoundCertificate<C>, effect::GetValue<C>,
        effect::RestreamProposal<C>, effect::SyncValue<C>, effect::InvalidSyncValue<C>, effect::Decide<C>,
        effect::Finalize<C>, typename C::Vote, typename C::Proposal, effect::VerifySignature<C>,
        effect::VerifyCertificate<ct::CommitCertificate<C>, typename C::ValidatorSet>,
        effect::VerifyCertificate<ct::PolkaCertificate<C>, typename C::ValidatorSet>,
        effect::VerifyCertificate<ct::RoundCertificate<C>, typename C::ValidatorSet>, WalEntry<C>,
        effect::ExtendVote<C>, effect::VerifyVoteExtension<C>>;
    // The enumerators stand in the same order as the types in Variant, because kind casts the
    // variant index straight to this enum. SignVote, for example, is 14 and so is the position of
    // the bare vote type. Inserting an entry in one list alone would shift the meaning of those
    // after it.
    enum class Kind : std::uint8_t {
        CancelAllTimeouts,
        CancelTimeout,
        ScheduleTimeout,
        StartRound,
        PublishConsensusMsg,
        PublishLivenessMsg,
        RepublishVote,
        RepublishRoundCertificate,
        GetValue,
        RestreamProposal,
        SyncValue,
        InvalidSyncValue,
        Decide,
        Finalize,
        SignVote,
        SignProposal,
        VerifySignature,
        VerifyCommitCertificate,
        VerifyPolkaCertificate,
        VerifyRoundCertificate,
        WalAppend,
        ExtendVote,
        VerifyVoteExtension,
    };
    Variant value;

    // Picks the alternative by index rather than by type, so the number given here alone decides
    // which request the engine sees.
    template <std::size_t I, class... A>
    [[nodiscard]] static Effect make(A&&... a) {
        return Effect{Variant(std::in_place_index<I>, std::forward<A>(a)...)};
    }
    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    // Throws std::bad_variant_access when K is not the effect's current kind, so kind has to be
    // checked first.
    template <Kind K>
    [[nodiscard]] const auto& get() const {
        return std::get<static_cast<std::size_t>(K)>(value);
    }
};

/// The variant name of an effect kind.
[[nodiscard]] std::string_view effect_name(std::uint8_t kind) noexcept;

}  // namespace qor_rarodadezuva_core_consensus
