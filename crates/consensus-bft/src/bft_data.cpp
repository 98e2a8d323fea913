/*
 * Carries proof from one block to the next: the certificate that committed the parent, the sorted
 * keys that signed it, and evidence of double signing. build and evidence_from assemble the data,
 * while verify_last_commit and verify_evidence recheck it from its bytes. signers_of serves both
 * sides, so builder and checker derive the same list from one certificate. No state is kept
 * between calls; the caller must pass the validator set of the height being proved, because keys
 * and powers are looked up there.
 */
#include "tessaril/consensus_bft/bft_data.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace tessaril_bft::bft_data {

namespace {
Bytes32 key_bytes(const ed::PublicKey& k) {
    Bytes32 b;
    b.bytes = k.as_bytes();
    return b;
}
}  // namespace

// Works in two stages, wire parsing and then mapping to the engine's type. Both report under the
// same "certificate" label, so callers see one kind of failure.
Result<CommitCertificate> decode(tessaril::ByteView bytes) {
    auto m = tessaril::proto::decode<codec::proto::msg::CommitCertificate>(bytes);
    if (!m) return Report::with_source("certificate", ProtoError::from_decode(m.error()).message() + ": " + m.error().message());
    auto cert = codec::proto::decode_commit_certificate(*m);
    if (!cert) return Report::with_source("certificate", cert.error().message());
    return std::move(*cert);
}

// The result depends on who signed and not on signature order: keys are sorted by bytes, then
// repeats, now adjacent, are erased. Addresses outside the set are skipped here;
// verify_last_commit rejects them before it calls this.
std::vector<Bytes32> signers_of(const CommitCertificate& cert, const ValidatorSet& set) {
    std::vector<Bytes32> keys;
    for (const auto& s : cert.commit_signatures)
        if (const auto* v = set.get_by_address(s.address)) keys.push_back(key_bytes(v->public_key));
    std::stable_sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

Result<BftData> build(std::uint64_t height, const std::optional<tessaril::Bytes>& stored_certificate,
                      const std::optional<ValidatorSet>& set, std::vector<DoubleSignEvidence> evidence) {
    BftData data;
    // The first block has no parent commit to prove, so the stored certificate and the set are
    // ignored and may be absent. Evidence is still passed on.
    if (height <= 1) {
        data.evidence = std::move(evidence);
        return data;
    }
    if (!stored_certificate) return Report::of(fmt::format("no commit certificate stored for {}", height - 1));
    if (!set) return Report::of(fmt::format("no validator set for {}", height - 1));
    auto cert = decode(*stored_certificate);
    if (!cert) return cert.error();
    // The stored bytes go in unchanged rather than re-encoded; the decoded copy serves to list the
    // signers and to fail early on a bad certificate.
    data.last_commit = tessaril_types::ByteString(*stored_certificate);
    data.last_commit_signers = signers_of(*cert, *set);
    data.evidence = std::move(evidence);
    return data;
}

std::vector<DoubleSignEvidence> evidence_from(std::span<const std::pair<SignedVote, SignedVote>> pairs,
                                              const ValidatorSet& set) {
    std::vector<DoubleSignEvidence> out;
    for (const auto& [a, b] : pairs) {
        const auto* v = set.get_by_address(a.message.validator_address);
        // Evidence holds a plain round number, which a nil round cannot give, and needs the
        // signer's key from the set. Pairs lacking either are dropped without an error.
        if (v == nullptr || a.message.round.is_nil()) continue;
        DoubleSignEvidence e;
        e.pubkey = key_bytes(v->public_key);
        e.height = a.message.height.value;
        e.round = a.message.round.as_u32();
        // Keeping the signed bytes lets verify_evidence parse the vote and check the signature
        // over the same data.
        e.vote_a = tessaril_types::ByteString(a.message.to_sign_bytes());
        e.sig_a = tessaril_types::ByteString(tessaril::Bytes(a.signature.bytes.begin(), a.signature.bytes.end()));
        e.vote_b = tessaril_types::ByteString(b.message.to_sign_bytes());
        e.sig_b = tessaril_types::ByteString(tessaril::Bytes(b.signature.bytes.begin(), b.signature.bytes.end()));
        out.push_back(std::move(e));
    }
    return out;
}

Result<void> verify_last_commit(const BftData& data, std::uint64_t parent_height, const Bytes32& parent_hash,
                                const std::optional<ValidatorSet>& set) {
    if (parent_height == 0) {
        if (data.last_commit.bytes.empty() && data.last_commit_signers.empty()) return {};
        return Report::of("height 1 carries a last commit");
    }
    if (!set) return Report::of(fmt::format("no validator set for {}", parent_height));
    auto cert = decode(data.last_commit.bytes);
    if (!cert) return cert.error();
    if (cert->height.value != parent_height)
        return Report::of(fmt::format("certificate is for {}, parent is {}", cert->height.value, parent_height));
    // A value id is the block's header hash (see value_from_block), so this ties the certificate
    // to the parent itself and not just to its height.
    if (cert->value_id.bytes != parent_hash.bytes) return Report::of("certificate is not for the parent block");

    std::set<Address> seen;
    unsigned __int128 signed_power = 0;
    for (const auto& s : cert->commit_signatures) {
        const auto* v = set->get_by_address(s.address);
        if (v == nullptr)
            return Report::of(fmt::format("certificate signer {} not in the parent's validator set", s.address));
        // Without this, repeating one member's signature would add its power again and could reach
        // the threshold alone.
        if (!seen.insert(s.address).second) return Report::of(fmt::format("duplicate signature from {}", s.address));
        // The certificate stores no vote text, so the precommit is rebuilt from its height, round
        // and value id plus the signer's address. A signature made over another round or value
        // fails the check below.
        const Vote precommit{VoteType::Precommit, cert->height, cert->round, NilOrVal<ValueId>::val(cert->value_id),
                             s.address, std::nullopt};
        if (!v->public_key.verify(precommit.to_sign_bytes(), s.signature))
            return Report::of(fmt::format("bad precommit signature from {}", s.address));
        signed_power += v->voting_power;
    }
    // The comparison is strict and avoids division: of 100, 67 passes (201 > 200) and 66 fails
    // (198); of 3, 2 fails because 6 is not above 6.
    const unsigned __int128 total = set->total_voting_power();
    // Signed power never passes the total (each member counts once), so it
    // fits 64 bits; the products are taken exactly in 128 bits.
    if (!(3 * signed_power > 2 * total)) {
        return Report::of(fmt::format("certificate has {}/{} voting power, need > 2/3",
                                      static_cast<std::uint64_t>(signed_power), set->total_voting_power()));
    }
    // The listed signers must equal the derived list in order as well as content, so a reordered
    // list is refused too.
    if (signers_of(*cert, *set) != data.last_commit_signers)
        return Report::of("last-commit signer list does not match the certificate");
    return {};
}

// Checks run from membership, to what the votes say, to the signatures. The address is derived
// from the evidence key, so later comparisons tie both votes to that key.
Result<void> verify_evidence(const DoubleSignEvidence& e, const std::optional<ValidatorSet>& set) {
    auto key = ed::PublicKey::from_slice(tessaril::ByteView(e.pubkey.bytes));
    if (!key) return Report::with_source("evidence pubkey", std::string(ed::ed::message(key.error())));
    const Address address = Address::from_public_key(*key);
    if (!set) return Report::of(fmt::format("no validator set at evidence height {}", e.height));
    if (set->get_by_address(address) == nullptr)
        return Report::of(fmt::format("{} was not a validator at {}", address, e.height));
    auto a = Vote::from_sign_bytes(e.vote_a.bytes);
    if (!a) return Report::with_source("vote a", a.error().message());
    auto b = Vote::from_sign_bytes(e.vote_b.bytes);
    if (!b) return Report::with_source("vote b", b.error().message());
    // as_u32 comes after the is_defined tests because && stops at the first false, so a nil round
    // is never converted.
    const bool same = a->typ == b->typ && a->height.value == e.height && b->height.value == e.height &&
                      a->round.is_defined() && b->round.is_defined() && a->round.as_u32() == e.round &&
                      b->round.as_u32() == e.round;
    if (!same) return Report::of("votes are not for the same height/round/type");
    if (a->validator_address != address || b->validator_address != address)
        return Report::of(fmt::format("votes are not both from {}", address));
    // Two copies of one vote are no offence; the values must differ. One vote for a block and one
    // for nil also differ.
    if (a->value == b->value) return Report::of("votes do not conflict");
    auto check = [&](const tessaril_types::ByteString& sig, const tessaril_types::ByteString& vote) -> Result<void> {
        auto s = ed::Signature::from_slice(sig.bytes);
        if (!s) return Report::of("signature length");
        if (!key->verify(vote.bytes, *s)) return Report::of("bad signature in evidence");
        return {};
    };
    if (auto r = check(e.sig_a, e.vote_a); !r) return r;
    return check(e.sig_b, e.vote_b);
}

}  // namespace tessaril_bft::bft_data
