#pragma once
// TessarilContext: binds the generic consensus code to this chain's types,
// its proposer selection and its signing bytes.

#include <cstdint>

#include "tessaril/bytes.hpp"
#include "tessaril/consensus_bft/types.hpp"
#include "tessaril/consensus_bft/validator_set.hpp"
#include "tessaril/core_types/context.hpp"

namespace tessaril_bft {

/// From this height on the proposer is drawn by stake, without replacement
/// within each cycle over the validators with power.
inline constexpr std::uint64_t FAIR1_HEIGHT = 1'100'000;
/// The domain tag of a proposer draw (24 bytes).
inline constexpr std::string_view FAIR1_TAG = "tessaril/fair-1/proposer";

/// The position in the set's list of the proposer of (height, round).
/// Below FAIR1_HEIGHT: (max(height - 1, 0) + round) mod n. From it on: draw
/// number `round` of the stake-weighted sequence, where draw k hashes the
/// tag, the height and k (big-endian u64s) with SHA-256. A cycle over the m
/// validators with power starts with a full list at every multiple of m, so
/// only the draws of the round's own cycle are made: at most m, whatever the
/// round. Without any power the rotation (height + round - 1) mod n applies.
/// The set must not be empty and the round must be defined (checked).
[[nodiscard]] std::size_t proposer_index(const validator_set::ValidatorSet& set, Height height, Round round);

struct TessarilContext {
    using Height = tessaril_bft::Height;
    using Address = tessaril_bft::Address;
    using Value = tessaril_bft::Value;
    using ValueId = tessaril_bft::ValueId;
    using Proposal = tessaril_bft::Proposal;
    using ProposalPart = tessaril_bft::ProposalPart;
    using Vote = tessaril_bft::Vote;
    using Extension = tessaril::Bytes;
    using Validator = validator_set::Validator;
    using ValidatorSet = validator_set::ValidatorSet;
    using SigningScheme = ed::Ed25519;

    [[nodiscard]] const Validator& select_proposer(const ValidatorSet& set, Height height, Round round) const {
        return *set.get_by_index(proposer_index(set, height, round));
    }
    [[nodiscard]] Proposal new_proposal(Height h, Round r, const Value& v, Round pol, const Address& a) const {
        return Proposal{h, r, v, pol, a};
    }
    [[nodiscard]] Vote new_prevote(Height h, Round r, const NilOrVal<ValueId>& v, const Address& a) const {
        return Vote{VoteType::Prevote, h, r, v, a, std::nullopt};
    }
    [[nodiscard]] Vote new_precommit(Height h, Round r, const NilOrVal<ValueId>& v, const Address& a) const {
        return Vote{VoteType::Precommit, h, r, v, a, std::nullopt};
    }
    friend bool operator==(const TessarilContext&, const TessarilContext&) = default;
};
static_assert(ct::Context<TessarilContext>);

}  // namespace tessaril_bft
