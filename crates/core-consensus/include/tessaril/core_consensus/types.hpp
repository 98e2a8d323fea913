/*
 * Carries consensus data across the boundary between the core and whatever drives it, as value
 * types built around std::variant. Work enters as an Input; while it is processed, the driver
 * answers effects with Resume values, and WalEntry wraps the four kinds of record that can be
 * logged. Input and Resume each keep a Kind enum parallel to their variant, so the order of
 * alternatives is a contract: kind(), the factories, the debug strings and the test engine all
 * depend on positions. The debug_string overloads build nested text from the overloads of the
 * parts they hold.
 */
#pragma once
// The records the consensus core exchanges with the engine, the application
// and the write-ahead log; the core's inputs and the engine's resumes. Plain
// values: cloning shares any value bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tessaril/core_driver/proposal_keeper.hpp"
#include "tessaril/core_types/certificate.hpp"
#include "tessaril/core_types/context.hpp"
#include "tessaril/core_types/duration.hpp"
#include "tessaril/core_types/timeout.hpp"
#include "tessaril/core_types/values.hpp"
#include "tessaril/core_votekeeper/keeper.hpp"
#include "tessaril/result.hpp"

namespace qor_rarodadezuva_core_consensus {

namespace ct = qor_rarodadezuva_core_types;
using ct::debug_string;
using ct::Round;
using ct::ValueOrigin;

/// The signed vote extension a context's votes carry.
template <class C>
using ExtensionOf = typename decltype(std::declval<typename C::Vote>().extension)::value_type;

/// A signed message of the protocol: a vote or a proposal.
template <ct::Context C>
struct SignedConsensusMsg {
    // The order of alternatives is fixed: a vote sits at 0 and a proposal at 1. is_vote(), the two
    // accessors, height() and round() address them by number, so swapping the two types means
    // changing all of them together.
    std::variant<ct::SignedVote<C>, ct::SignedProposal<C>> msg;

    [[nodiscard]] static SignedConsensusMsg vote(ct::SignedVote<C> v) { return {std::move(v)}; }
    [[nodiscard]] static SignedConsensusMsg proposal(ct::SignedProposal<C> p) { return {std::move(p)}; }
    [[nodiscard]] bool is_vote() const noexcept { return msg.index() == 0; }
    [[nodiscard]] const ct::SignedVote<C>* as_vote() const noexcept { return std::get_if<0>(&msg); }
    [[nodiscard]] const ct::SignedProposal<C>* as_proposal() const noexcept { return std::get_if<1>(&msg); }
    [[nodiscard]] typename C::Height height() const {
        // Reads the field from whichever message is held, so a caller can compare heights without
        // first asking for the kind. If the variant were ever valueless, is_vote() would be false
        // and std::get<1> would throw std::bad_variant_access.
        return is_vote() ? std::get<0>(msg).message.height : std::get<1>(msg).message.height;
    }
    [[nodiscard]] Round round() const { return is_vote() ? std::get<0>(msg).message.round : std::get<1>(msg).message.round; }
    friend bool operator==(const SignedConsensusMsg&, const SignedConsensusMsg&) = default;
};

template <ct::Context C>
[[nodiscard]] std::string debug_string(const SignedConsensusMsg<C>& m) {
    if (const auto* v = m.as_vote()) return ct::debug_tuple("Vote", debug_string(*v));
    // With only two alternatives, a message that is not a vote must be a proposal, so the pointer
    // is non-null here. A third alternative would break that reasoning.
    return ct::debug_tuple("Proposal", debug_string(*m.as_proposal()));
}

/// A message rebroadcast to help lagging peers.
template <ct::Context C>
struct LivenessMsg {
    // The three alternatives are a signed vote at 0, a polka certificate at 1 and a round
    // certificate at 2. The test engine's effect_str tells them apart by these indexes, so a
    // reordering must be carried over there.
    std::variant<ct::SignedVote<C>, ct::PolkaCertificate<C>, ct::RoundCertificate<C>> msg;
    friend bool operator==(const LivenessMsg&, const LivenessMsg&) = default;
};

/// A complete value for a height and round, from the application or value sync.
template <ct::Context C>
struct ProposedValue {
    typename C::Height height{};
    Round round;
    Round valid_round;
    typename C::Address proposer{};
    typename C::Value value{};
    // A record built without naming a validity counts as Valid, so code that has found a value
    // invalid must set this field explicitly. Equality includes it: the same value with two
    // different validities gives two unequal records.
    ct::Validity validity = ct::Validity::Valid;
    friend bool operator==(const ProposedValue&, const ProposedValue&) = default;
};

template <ct::Context C>
[[nodiscard]] std::string debug_string(const ProposedValue<C>& v) {
    return ct::DebugStruct("ProposedValue")
        .field("height", debug_string(v.height))
        .field("round", debug_string(v.round))
        .field("valid_round", debug_string(v.valid_round))
        .field("proposer", debug_string(v.proposer))
        .field("value", debug_string(v.value))
        .field("validity", debug_string(v.validity))
        .finish();
}

/// A value the application built for this node to propose.
template <ct::Context C>
struct LocallyProposedValue {
    typename C::Height height{};
    Round round;
    typename C::Value value{};
    friend bool operator==(const LocallyProposedValue&, const LocallyProposedValue&) = default;
};

template <ct::Context C>
[[nodiscard]] std::string debug_string(const LocallyProposedValue<C>& v) {
    return ct::DebugStruct("LocallyProposedValue")
        .field("height", debug_string(v.height))
        .field("round", debug_string(v.round))
        .field("value", debug_string(v.value))
        .finish();
}

/// This node's role in a round.
enum class Role : std::uint8_t { Proposer, Validator, None };
[[nodiscard]] inline std::string_view name(Role r) noexcept {
    // There is no default case, which lets the compiler warn when a new role is added without a
    // name. A number cast to Role that matches no enumerator leaves the switch and is shown as
    // "None".
    switch (r) {
    case Role::Proposer: return "Proposer";
    case Role::Validator: return "Validator";
    case Role::None: return "None";
    }
    return "None";
}
[[nodiscard]] inline std::string debug_string(Role r) { return std::string(name(r)); }

/// How values travel: in the signed proposal, only as parts, or both.
enum class ValuePayload : std::uint8_t { ProposalOnly = 0, PartsOnly = 1, ProposalAndParts = 2 };

/// The host's two refusals of a vote extension.
enum class VoteExtensionError : std::uint8_t { InvalidSignature = 0, InvalidVoteExtension = 1 };
[[nodiscard]] inline std::string message(VoteExtensionError e) {
    // Only InvalidSignature is tested, so any other enumerator takes the second text. Adding a
    // third error means replacing this test here and in debug_string below, or the new error would
    // be reported as an invalid extension.
    return e == VoteExtensionError::InvalidSignature ? "Invalid vote extension signature" : "Invalid vote extension";
}
[[nodiscard]] inline std::string debug_string(VoteExtensionError e) {
    return e == VoteExtensionError::InvalidSignature ? "InvalidSignature" : "InvalidVoteExtension";
}

/// One record of the write-ahead log of the current height.
template <ct::Context C>
struct WalEntry {
    // Positions matter here too: message 0, timeout 1, proposed value 2, polka certificate 3.
    // debug_string switches on these numbers, and the label it prints is chosen from the index
    // rather than from the type.
    std::variant<SignedConsensusMsg<C>, ct::Timeout, ProposedValue<C>, ct::PolkaCertificate<C>> entry;
    friend bool operator==(const WalEntry&, const WalEntry&) = default;
};

template <ct::Context C>
[[nodiscard]] std::string debug_string(const WalEntry<C>& w) {
    switch (w.entry.index()) {
    case 0: return ct::debug_tuple("ConsensusMsg", debug_string(std::get<0>(w.entry)));
    case 1: return ct::debug_tuple("Timeout", debug_string(std::get<1>(w.entry)));
    case 2: return ct::debug_tuple("ProposedValue", debug_string(std::get<2>(w.entry)));
    // Index 3 is handled by default so that every path returns. A fifth alternative would land
    // here as well and std::get<3> would throw, so a new record type needs its own case first.
    default: return ct::debug_tuple("PolkaCertificate", debug_string(std::get<3>(w.entry)));
    }
}

// --- inputs -------------------------------------------------------------

namespace input {
template <ct::Context C>
struct StartHeight {
    typename C::Height height{};
    typename C::ValidatorSet validator_set;
    std::optional<ct::Duration> target_time;
    bool is_restart = false;
    friend bool operator==(const StartHeight&, const StartHeight&) = default;
};
template <ct::Context C>
struct ProposedValueInput {
    ProposedValue<C> value;
    // Values count as coming from consensus unless the creator says otherwise.
    // Input::proposed_value takes the origin as a required argument, so this default matters only
    // when the struct is built directly.
    ValueOrigin origin = ValueOrigin::Consensus;
    friend bool operator==(const ProposedValueInput&, const ProposedValueInput&) = default;
};
}  // namespace input

/// One input of the engine; one coroutine runs per input.
template <ct::Context C>
struct Input {
    using Variant = std::variant<input::StartHeight<C>, ct::SignedVote<C>, ct::SignedProposal<C>,
                                 ct::PolkaCertificate<C>, ct::RoundCertificate<C>, LocallyProposedValue<C>,
                                 ct::Timeout, input::ProposedValueInput<C>, ct::ValueResponse<C>>;
    // Enumerators must stay in the same order as the alternatives of Variant, because kind()
    // converts the index straight to this enum. Insert a new input at the same position in both
    // lists and renumber the factories that follow it.
    enum class Kind : std::uint8_t {
        StartHeight,
        Vote,
        Proposal,
        PolkaCertificate,
        RoundCertificate,
        Propose,
        TimeoutElapsed,
        ProposedValue,
        SyncValueResponse,
    };
    Variant value;

    // The index is the kind: propose() fills slot 5, and the enumerator with value 5 is Propose. A
    // valueless variant would yield 255 after the narrowing cast, which matches no enumerator.
    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value.index()); }

    [[nodiscard]] static Input start_height(typename C::Height h, typename C::ValidatorSet set,
                                            std::optional<ct::Duration> target_time, bool is_restart) {
        // The factories name the slot by number instead of relying on conversion by type, so each
        // one selects exactly the alternative whose position matches its Kind. The validator set
        // is taken by value and moved, which lets a caller give up its own set without a copy.
        return Input{Variant(std::in_place_index<0>, input::StartHeight<C>{h, std::move(set), target_time, is_restart})};
    }
    [[nodiscard]] static Input vote(ct::SignedVote<C> v) { return Input{Variant(std::in_place_index<1>, std::move(v))}; }
    [[nodiscard]] static Input proposal(ct::SignedProposal<C> p) {
        return Input{Variant(std::in_place_index<2>, std::move(p))};
    }
    [[nodiscard]] static Input polka_certificate(ct::PolkaCertificate<C> c) {
        return Input{Variant(std::in_place_index<3>, std::move(c))};
    }
    [[nodiscard]] static Input round_certificate(ct::RoundCertificate<C> c) {
        return Input{Variant(std::in_place_index<4>, std::move(c))};
    }
    [[nodiscard]] static Input propose(LocallyProposedValue<C> v) {
        return Input{Variant(std::in_place_index<5>, std::move(v))};
    }
    [[nodiscard]] static Input timeout_elapsed(ct::Timeout t) { return Input{Variant(std::in_place_index<6>, t)}; }
    [[nodiscard]] static Input proposed_value(ProposedValue<C> v, ValueOrigin origin) {
        // The value and its origin are packed into one alternative, which keeps this input
        // distinct from a LocallyProposedValue in slot 5, a type without validity, proposer or
        // valid round.
        return Input{Variant(std::in_place_index<7>, input::ProposedValueInput<C>{std::move(v), origin})};
    }
    [[nodiscard]] static Input sync_value_response(ct::ValueResponse<C> r) {
        return Input{Variant(std::in_place_index<8>, std::move(r))};
    }

    friend bool operator==(const Input&, const Input&) = default;
};

// --- resumes ------------------------------------------------------------

/// The engine's answer to one effect.
template <ct::Context C>
struct Resume {
    // Start answers no effect: it is the value passed on the first resume, before anything has
    // been yielded. Continue is the answer when an effect needs nothing back. Both are empty, so
    // two instances of the same type are equal.
    struct Start {
        friend bool operator==(const Start&, const Start&) = default;
    };
    struct Continue {
        friend bool operator==(const Continue&, const Continue&) = default;
    };
    using VoteExtensionResult = tessaril::Result<void, VoteExtensionError>;
    using CertificateResult = tessaril::Result<void, ct::CertificateError<C>>;
    using Variant = std::variant<Start, Continue, std::optional<typename C::ValidatorSet>, bool, ct::SignedVote<C>,
                                 ct::SignedProposal<C>, std::optional<ExtensionOf<C>>, VoteExtensionResult,
                                 CertificateResult>;
    // This order mirrors Variant exactly as in Input. Several payloads are plain or optional types
    // that say little by themselves, such as bool in slot 3, so it is the position that gives an
    // answer its meaning.
    enum class Kind : std::uint8_t {
        Start,
        Continue,
        ValidatorSet,
        SignatureValidity,
        SignedVote,
        SignedProposal,
        VoteExtension,
        VoteExtensionValidity,
        CertificateValidity,
    };
    Variant value;

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value.index()); }

    [[nodiscard]] static Resume start() { return Resume{Variant(std::in_place_index<0>)}; }
    [[nodiscard]] static Resume cont() { return Resume{Variant(std::in_place_index<1>)}; }
    [[nodiscard]] static Resume validator_set(std::optional<typename C::ValidatorSet> s) {
        // An empty optional is still an answer of kind ValidatorSet, since the kind follows the
        // slot and not the content. The receiver therefore has to check for a set before using it.
        return Resume{Variant(std::in_place_index<2>, std::move(s))};
    }
    [[nodiscard]] static Resume signature_validity(bool valid) { return Resume{Variant(std::in_place_index<3>, valid)}; }
    [[nodiscard]] static Resume signed_vote(ct::SignedVote<C> v) {
        return Resume{Variant(std::in_place_index<4>, std::move(v))};
    }
    [[nodiscard]] static Resume signed_proposal(ct::SignedProposal<C> p) {
        return Resume{Variant(std::in_place_index<5>, std::move(p))};
    }
    [[nodiscard]] static Resume vote_extension(std::optional<ExtensionOf<C>> e) {
        // std::nullopt means that the vote gets no extension, and the kind remains VoteExtension.
        // The test engine gives this answer by default.
        return Resume{Variant(std::in_place_index<6>, std::move(e))};
    }
    [[nodiscard]] static Resume vote_extension_validity(VoteExtensionResult r) {
        // Refusal travels inside the result and not as a separate kind, so the receiver must look
        // at the result itself to learn whether the extension was accepted.
        return Resume{Variant(std::in_place_index<7>, std::move(r))};
    }
    [[nodiscard]] static Resume certificate_validity(CertificateResult r) {
        return Resume{Variant(std::in_place_index<8>, std::move(r))};
    }
};

template <ct::Context C>
[[nodiscard]] std::string debug_string(const Resume<C>& r) {
    // Each case reads the slot whose number equals the enumerator's value, so the std::get indexes
    // must move together with Kind. A mismatch would either fail to compile or throw
    // std::bad_variant_access.
    switch (r.kind()) {
    case Resume<C>::Kind::Start: return "Start";
    case Resume<C>::Kind::Continue: return "Continue";
    case Resume<C>::Kind::ValidatorSet: return ct::debug_tuple("ValidatorSet", debug_string(std::get<2>(r.value)));
    case Resume<C>::Kind::SignatureValidity:
        return ct::debug_tuple("SignatureValidity", debug_string(std::get<3>(r.value)));
    case Resume<C>::Kind::SignedVote: return ct::debug_tuple("SignedVote", debug_string(std::get<4>(r.value)));
    case Resume<C>::Kind::SignedProposal: return ct::debug_tuple("SignedProposal", debug_string(std::get<5>(r.value)));
    case Resume<C>::Kind::VoteExtension: return ct::debug_tuple("VoteExtension", debug_string(std::get<6>(r.value)));
    case Resume<C>::Kind::VoteExtensionValidity: {
        const auto& v = std::get<7>(r.value);
        // A void result has no value to print, so success becomes the fixed text "Ok(())". error()
        // is read only on the failing branch, where an error exists.
        return ct::debug_tuple("VoteExtensionValidity",
                               v ? std::string("Ok(())") : ct::debug_tuple("Err", debug_string(v.error())));
    }
    case Resume<C>::Kind::CertificateValidity: {
        const auto& v = std::get<8>(r.value);
        return ct::debug_tuple("CertificateValidity",
                               v ? std::string("Ok(())") : ct::debug_tuple("Err", debug_string(v.error())));
    }
    }
    // Reached only when kind() matches no enumerator, which is the case for a valueless variant;
    // the text is then empty.
    return {};
}

/// This node's fixed parameters.
template <ct::Context C>
struct Params {
    ct::ThresholdParams threshold_params;
    typename C::Address address{};
    // Unless configured otherwise, a value travels both inside the proposal and as parts.
    ValuePayload value_payload = ValuePayload::ProposalAndParts;
    std::uint8_t enabled = 1;
    friend bool operator==(const Params&, const Params&) = default;
};

}  // namespace qor_rarodadezuva_core_consensus
