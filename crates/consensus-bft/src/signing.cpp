/*
 * Signs and checks consensus messages with Ed25519. The functions ending in _now do their work at
 * once, and the Task versions hand the result to callers that await, without suspending on
 * anything themselves. Signer and verifier have to derive the same bytes from a message, so a
 * change to what is signed must reach both sides.
 */
#include "tessaril/consensus_bft/signing.hpp"

#include "tessaril/keccak.hpp"

namespace tessaril_bft::signing {

// Keccak-256 over the raw key bytes, returned at its full 32 bytes.
std::array<std::uint8_t, 32> Hashable::hash(const ed::PublicKey& key) {
    return tessaril::keccak::keccak256(tessaril::ByteView(key.as_bytes()));
}

namespace {
// A signature that does not match is an ordinary Invalid verdict, not an error.
ct::Validity verdict(const ed::PublicKey& key, tessaril::ByteView message, const ed::Signature& signature) {
    return key.verify(message, signature) ? ct::Validity::Valid : ct::Validity::Invalid;
}
}  // namespace

// The signature is made before the vote is moved into the result; the other way round would sign a
// moved-from vote.
ct::SignedVote<Ctx> Ed25519Signer::sign_vote_now(Vote vote) const {
    auto sig = m_key.sign(vote.to_sign_bytes());
    return ct::SignedVote<Ctx>{std::move(vote), sig};
}

ct::SignedProposal<Ctx> Ed25519Signer::sign_proposal_now(Proposal proposal) const {
    auto sig = m_key.sign(proposal.to_sign_bytes());
    return ct::SignedProposal<Ctx>{std::move(proposal), sig};
}

Task<tessaril::Result<ct::SignedVote<Ctx>, sg::Error>> Ed25519Signer::sign_vote(Vote vote) {
    co_return sign_vote_now(std::move(vote));
}

Task<tessaril::Result<ct::SignedProposal<Ctx>, sg::Error>> Ed25519Signer::sign_proposal(Proposal proposal) {
    co_return sign_proposal_now(std::move(proposal));
}

// The extension is signed as it stands, and verify_signed_vote_extension checks those same raw
// bytes.
Task<tessaril::Result<ct::SignedExtension<Ctx>, sg::Error>> Ed25519Signer::sign_vote_extension(tessaril::Bytes extension) {
    auto sig = m_key.sign(extension);
    co_return ct::SignedExtension<Ctx>{std::move(extension), sig};
}

Task<tessaril::Result<sg::ValidatorProof<Ctx>, sg::Error>> Ed25519Signer::sign_validator_proof(tessaril::Bytes public_key,
                                                                                             tessaril::Bytes peer_id) {
    // The signed bytes tie the public key to the peer id and are built before both are moved. The
    // caller supplies the public key, and the proof verifies only if it belongs to m_key.
    auto sig = m_key.sign(sg::ValidatorProof<Ctx>::signing_bytes(public_key, peer_id));
    co_return sg::ValidatorProof<Ctx>{std::move(public_key), std::move(peer_id), sig};
}

ct::Validity Ed25519Verifier::verify_vote_now(const Vote& vote, const ed::Signature& signature,
                                              const ed::PublicKey& public_key) {
    return verdict(public_key, vote.to_sign_bytes(), signature);
}

ct::Validity Ed25519Verifier::verify_proposal_now(const Proposal& proposal, const ed::Signature& signature,
                                                  const ed::PublicKey& public_key) {
    return verdict(public_key, proposal.to_sign_bytes(), signature);
}

// The key comes from the proof itself, so Valid means that the key's holder signed this peer id.
// Whether the key belongs to a validator is not decided here.
tessaril::Result<ct::Validity, sg::Error> Ed25519Verifier::verify_validator_proof_now(const sg::ValidatorProof<Ctx>& proof) {
    auto key = ed::PublicKey::from_slice(proof.public_key);
    if (!key) {
        // A key that cannot be parsed gives an error rather than Invalid, which lets callers tell
        // a malformed proof from a wrong signature.
        const std::string text = "Invalid public key in validator proof: " + std::string(ed::ed::message(key.error()));
        return sg::Error{ct::BoxError(text, ct::debug_string(text))};
    }
    return verdict(*key, sg::ValidatorProof<Ctx>::signing_bytes(proof.public_key, proof.peer_id), proof.signature);
}

// Arguments are taken by value so that the coroutine frame owns them, even if the task is awaited
// after the caller's own copies are gone.
Task<tessaril::Result<ct::Validity, sg::Error>> Ed25519Verifier::verify_signed_vote(Vote vote, ed::Signature signature,
                                                                                  ed::PublicKey public_key) {
    co_return verify_vote_now(vote, signature, public_key);
}

Task<tessaril::Result<ct::Validity, sg::Error>> Ed25519Verifier::verify_signed_proposal(Proposal proposal,
                                                                                      ed::Signature signature,
                                                                                      ed::PublicKey public_key) {
    co_return verify_proposal_now(proposal, signature, public_key);
}

Task<tessaril::Result<ct::Validity, sg::Error>> Ed25519Verifier::verify_signed_vote_extension(tessaril::Bytes extension,
                                                                                            ed::Signature signature,
                                                                                            ed::PublicKey public_key) {
    co_return verdict(public_key, extension, signature);
}

Task<tessaril::Result<ct::Validity, sg::Error>> Ed25519Verifier::verify_validator_proof(sg::ValidatorProof<Ctx> proof) {
    co_return verify_validator_proof_now(proof);
}

}  // namespace tessaril_bft::signing
