#pragma once
// Ed25519 signing and verification of votes, proposals, vote extensions and
// validator proofs for TessarilContext, and the hash that turns a public key
// into a validator address. Every operation completes on its first resume.

#include <array>
#include <cstdint>

#include "tessaril/consensus_bft/context.hpp"
#include "tessaril/signing/signing.hpp"

namespace tessaril_bft::signing {

namespace sg = qor_rarodadezuva_signing;
using sg::Task;
using Ctx = TessarilContext;

struct Hashable {
    /// The Keccak-256 digest of the 32 key bytes; an address is its first 20.
    [[nodiscard]] static std::array<std::uint8_t, 32> hash(const ed::PublicKey& key);
};

/// Holds the node's consensus key; signing never fails.
class Ed25519Signer final : public sg::Signer<Ctx> {
public:
    explicit Ed25519Signer(ed::PrivateKey key) : m_key(std::move(key)) {}
    [[nodiscard]] const ed::PrivateKey& private_key() const noexcept { return m_key; }

    Task<tessaril::Result<ct::SignedVote<Ctx>, sg::Error>> sign_vote(Vote vote) override;
    Task<tessaril::Result<ct::SignedProposal<Ctx>, sg::Error>> sign_proposal(Proposal proposal) override;
    Task<tessaril::Result<ct::SignedExtension<Ctx>, sg::Error>> sign_vote_extension(tessaril::Bytes extension) override;
    Task<tessaril::Result<sg::ValidatorProof<Ctx>, sg::Error>> sign_validator_proof(tessaril::Bytes public_key,
                                                                                  tessaril::Bytes peer_id) override;

    /// The same operations without the coroutine frame.
    [[nodiscard]] ct::SignedVote<Ctx> sign_vote_now(Vote vote) const;
    [[nodiscard]] ct::SignedProposal<Ctx> sign_proposal_now(Proposal proposal) const;

private:
    ed::PrivateKey m_key;
};

/// Holds nothing; a refused signature is Invalid, never an error.
class Ed25519Verifier final : public sg::Verifier<Ctx> {
public:
    Task<tessaril::Result<ct::Validity, sg::Error>> verify_signed_vote(Vote vote, ed::Signature signature,
                                                                     ed::PublicKey public_key) override;
    Task<tessaril::Result<ct::Validity, sg::Error>> verify_signed_proposal(Proposal proposal, ed::Signature signature,
                                                                         ed::PublicKey public_key) override;
    Task<tessaril::Result<ct::Validity, sg::Error>> verify_signed_vote_extension(tessaril::Bytes extension,
                                                                               ed::Signature signature,
                                                                               ed::PublicKey public_key) override;
    /// An unusable key in the proof is the error "Invalid public key in
    /// validator proof: {the key parser's text}".
    Task<tessaril::Result<ct::Validity, sg::Error>> verify_validator_proof(sg::ValidatorProof<Ctx> proof) override;

    [[nodiscard]] static ct::Validity verify_vote_now(const Vote& vote, const ed::Signature& signature,
                                                      const ed::PublicKey& public_key);
    [[nodiscard]] static ct::Validity verify_proposal_now(const Proposal& proposal, const ed::Signature& signature,
                                                          const ed::PublicKey& public_key);
    [[nodiscard]] static tessaril::Result<ct::Validity, sg::Error> verify_validator_proof_now(
        const sg::ValidatorProof<Ctx>& proof);
};

}  // namespace tessaril_bft::signing
