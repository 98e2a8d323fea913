#pragma once
// A block's BFT data: the parent's commit certificate with the keys that
// signed it, and double-sign evidence. Building it for an own block and
// checking it in a received one; pure functions, errors as message reports.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessaril/consensus_bft/codec/proto.hpp"
#include "tessaril/consensus_bft/report.hpp"
#include "tessaril/consensus_bft/validator_set.hpp"
#include "tessaril/result.hpp"
#include "tessaril/types/bft.hpp"

namespace tessaril_bft::bft_data {

using tessaril_types::block::BftData;
using tessaril_types::block::DoubleSignEvidence;
using CommitCertificate = codec::proto::CommitCertificate;
using SignedVote = codec::proto::SignedVote;
using validator_set::ValidatorSet;
using Bytes32 = tessaril_types::Bytes32;
template <class T>
using Result = tessaril::Result<T, Report>;

/// "certificate: {}" on a malformed or unmappable certificate.
[[nodiscard]] Result<CommitCertificate> decode(tessaril::ByteView bytes);
/// The keys of the set's members that signed, ascending, without duplicates.
[[nodiscard]] std::vector<Bytes32> signers_of(const CommitCertificate& cert, const ValidatorSet& set);
/// The stored certificate bytes are copied as stored, never re-encoded.
[[nodiscard]] Result<BftData> build(std::uint64_t height, const std::optional<tessaril::Bytes>& stored_certificate,
                                    const std::optional<ValidatorSet>& set, std::vector<DoubleSignEvidence> evidence);
/// Pairs whose first vote is from no member, or has a nil round, are skipped.
[[nodiscard]] std::vector<DoubleSignEvidence> evidence_from(std::span<const std::pair<SignedVote, SignedVote>> pairs,
                                                            const ValidatorSet& set);
/// The quorum is 3 x signed > 2 x total in 128-bit arithmetic, so a set
/// whose total is near 2^64 still accepts a certificate everyone signed.
[[nodiscard]] Result<void> verify_last_commit(const BftData& data, std::uint64_t parent_height, const Bytes32& parent_hash,
                                              const std::optional<ValidatorSet>& set);
[[nodiscard]] Result<void> verify_evidence(const DoubleSignEvidence& evidence, const std::optional<ValidatorSet>& set);

}  // namespace tessaril_bft::bft_data
