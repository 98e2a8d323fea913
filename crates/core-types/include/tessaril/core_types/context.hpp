#pragma once
// Context: how the generic consensus code reaches a chain's heights,
// addresses, values, proposals, votes, validators and signing scheme.
//
// A context C is a stateless type that binds
//   C::Height        copyable, ordered, formattable with fmt ("{}" is its display form)
//   C::Address       copyable, ordered, hashable; fmt display and debug_string
//   C::Value         value.id() -> C::ValueId; value.size_bytes() -> its byte size
//   C::ValueId       copyable, ordered; fmt display and debug_string
//   C::Proposal      fields height, round, value, pol_round, validator_address
//   C::ProposalPart  one streamed part of a proposal
//   C::Vote          fields typ, height, round, value (NilOrVal<ValueId>),
//                    validator_address, extension (optional signed extension)
//   C::Extension     the payload of a signed vote extension (a byte string)
//   C::Validator     fields address, public_key, voting_power (u64)
//   C::ValidatorSet  a shared read-only handle: count(), total_voting_power(),
//                    get_by_index(i), get_by_address(a) (pointers, null when absent)
//   C::SigningScheme Signature, PublicKey and PrivateKey types
// and offers select_proposer, new_proposal, new_prevote and new_precommit.
// Every type has a debug_string overload found by argument-dependent lookup.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

#include "tessaril/core_types/debug.hpp"
#include "tessaril/core_types/round.hpp"
#include "tessaril/core_types/values.hpp"

namespace qor_rarodadezuva_core_types {

template <class S>
concept SigningScheme = requires {
    typename S::Signature;
    typename S::PublicKey;
    typename S::PrivateKey;
} && std::equality_comparable<typename S::Signature>;

template <class V, class Address, class PublicKey>
concept ValidatorType = requires(const V& v) {
    { v.address } -> std::convertible_to<Address>;
    { v.public_key } -> std::convertible_to<PublicKey>;
    { v.voting_power } -> std::convertible_to<std::uint64_t>;
};

/// The validator-set interface the consensus code reads.
template <class S, class Validator, class Address>
concept ValidatorSet = std::copyable<S> && requires(const S& s, std::size_t i, const Address& a) {
    { s.count() } -> std::convertible_to<std::size_t>;
    { s.total_voting_power() } -> std::convertible_to<std::uint64_t>;
    { s.get_by_index(i) } -> std::convertible_to<const Validator*>;
    /// The first member with that address in list order.
    { s.get_by_address(a) } -> std::convertible_to<const Validator*>;
};

template <class C>
concept Context = std::copyable<C> && SigningScheme<typename C::SigningScheme> && requires {
    typename C::Height;
    typename C::Address;
    typename C::Value;
    typename C::ValueId;
    typename C::Proposal;
    typename C::ProposalPart;
    typename C::Vote;
    typename C::Extension;
    typename C::Validator;
    typename C::ValidatorSet;
} && std::totally_ordered<typename C::Height> && std::totally_ordered<typename C::Address> &&
    std::totally_ordered<typename C::ValueId> &&
    ValidatorType<typename C::Validator, typename C::Address, typename C::SigningScheme::PublicKey> &&
    ValidatorSet<typename C::ValidatorSet, typename C::Validator, typename C::Address> &&
    requires(const C& c, const typename C::ValidatorSet& set, const typename C::Height& h, Round r,
             const typename C::Value& value, const typename C::Address& a, const NilOrVal<typename C::ValueId>& v,
             const typename C::Proposal& p, const typename C::Vote& vote) {
        { value.id() } -> std::convertible_to<typename C::ValueId>;
        { value.size_bytes() } -> std::convertible_to<std::size_t>;
        { c.select_proposer(set, h, r) } -> std::convertible_to<const typename C::Validator&>;
        { c.new_proposal(h, r, value, r, a) } -> std::same_as<typename C::Proposal>;
        { c.new_prevote(h, r, v, a) } -> std::same_as<typename C::Vote>;
        { c.new_precommit(h, r, v, a) } -> std::same_as<typename C::Vote>;
        { p.height } -> std::convertible_to<typename C::Height>;
        { p.round } -> std::convertible_to<Round>;
        { p.pol_round } -> std::convertible_to<Round>;
        { p.validator_address } -> std::convertible_to<typename C::Address>;
        { vote.typ } -> std::convertible_to<VoteType>;
        { vote.height } -> std::convertible_to<typename C::Height>;
        { vote.round } -> std::convertible_to<Round>;
        { vote.value } -> std::convertible_to<NilOrVal<typename C::ValueId>>;
        { vote.validator_address } -> std::convertible_to<typename C::Address>;
    };

template <class C>
using SignatureOf = typename C::SigningScheme::Signature;
template <class C>
using PublicKeyOf = typename C::SigningScheme::PublicKey;

/// A message with its signature.
template <class C, class M>
struct SignedMessage {
    M message;
    SignatureOf<C> signature;
    friend bool operator==(const SignedMessage&, const SignedMessage&) = default;
};

template <class C, class M>
[[nodiscard]] std::string debug_string(const SignedMessage<C, M>& m) {
    return DebugStruct("SignedMessage")
        .field("message", debug_string(m.message))
        .field("signature", debug_string(m.signature))
        .finish();
}

template <class C>
using SignedVote = SignedMessage<C, typename C::Vote>;
template <class C>
using SignedProposal = SignedMessage<C, typename C::Proposal>;
template <class C>
using SignedExtension = SignedMessage<C, typename C::Extension>;

/// The vote extensions handed to the host with a decision.
template <class C>
struct VoteExtensions {
    std::vector<std::pair<typename C::Address, SignedExtension<C>>> extensions;
    friend bool operator==(const VoteExtensions&, const VoteExtensions&) = default;
};

/// The members of a set in position order, via get_by_index, skipping gaps.
template <class S>
[[nodiscard]] auto iter(const S& set) {
    using V = std::remove_cvref_t<decltype(*set.get_by_index(0))>;
    std::vector<const V*> out;
    out.reserve(set.count());
    for (std::size_t i = 0; i < set.count(); ++i)
        if (const V* v = set.get_by_index(i)) out.push_back(v);
    return out;
}

}  // namespace qor_rarodadezuva_core_types
