#pragma once
// Signing and verification behind interface objects, and the certificate
// checks built on verification.
//
// Every operation is asynchronous (a runtime::Task). A signer may fail; a
// verifier answers Valid or Invalid and fails only when it can reach no
// verdict. The certificate checks await one signature after another, in the
// certificate's order, and never run them in parallel; they fail only with
// a CertificateError.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/core_types/certificate.hpp"
#include "tessaril/core_types/context.hpp"
#include "tessaril/core_types/threshold.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace qor_rarodadezuva_signing {

namespace ct = qor_rarodadezuva_core_types;
using tessaril::runtime::Task;

/// A signing or verification failure, with its optional source.
struct Error {
    std::optional<ct::BoxError> source;

    /// "signature error", then ": " and the source's text when there is one.
    [[nodiscard]] std::string message() const {
        return source ? "signature error: " + source->message() : std::string("signature error");
    }
    friend bool operator==(const Error&, const Error&) = default;
};

/// "Error { source: None }".
[[nodiscard]] inline std::string debug_string(const Error& e) {
    return ct::DebugStruct("Error").field("source", ct::debug_string(e.source)).finish();
}

/// Proof that a consensus key stands behind a network identity.
template <class C>
struct ValidatorProof {
    tessaril::Bytes public_key;  ///< 32 bytes when valid
    tessaril::Bytes peer_id;     ///< the multihash bytes of the node's PeerId
    ct::SignatureOf<C> signature;

    /// "PoV", u32 BE key length, key, u32 BE peer id length, peer id:
    /// 11 + k + p bytes.
    [[nodiscard]] static tessaril::Bytes signing_bytes(tessaril::ByteView public_key, tessaril::ByteView peer_id) {
        const std::size_t k = public_key.size();
        const std::size_t p = peer_id.size();
        tessaril::Bytes out(11 + k + p);
        out[0] = 'P';
        out[1] = 'o';
        out[2] = 'V';
        auto be32 = [&out](std::size_t at, std::size_t n) {
            const auto v = static_cast<std::uint32_t>(n);
            for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
        };
        be32(3, k);
        for (std::size_t i = 0; i < k; ++i) out[7 + i] = public_key[i];
        be32(7 + k, p);
        for (std::size_t i = 0; i < p; ++i) out[11 + k + i] = peer_id[i];
        return out;
    }

    friend bool operator==(const ValidatorProof&, const ValidatorProof&) = default;
};

template <class C>
[[nodiscard]] std::string debug_string(const ValidatorProof<C>& p) {
    return ct::DebugStruct("ValidatorProof")
        .field("public_key", ct::debug_string(p.public_key))
        .field("peer_id", ct::debug_string(p.peer_id))
        .field("signature", debug_string(p.signature))
        .finish();
}

/// Signs this node's messages. Owns the private key for the node's life.
template <ct::Context C>
class Signer {
public:
    virtual ~Signer() = default;
    virtual Task<tessaril::Result<ct::SignedVote<C>, Error>> sign_vote(typename C::Vote vote) = 0;
    virtual Task<tessaril::Result<ct::SignedProposal<C>, Error>> sign_proposal(typename C::Proposal proposal) = 0;
    virtual Task<tessaril::Result<ct::SignedExtension<C>, Error>> sign_vote_extension(typename C::Extension extension) = 0;
    virtual Task<tessaril::Result<ValidatorProof<C>, Error>> sign_validator_proof(tessaril::Bytes public_key,
                                                                                 tessaril::Bytes peer_id) = 0;
};

/// Verifies what this node receives. Must outlive every call it serves.
template <ct::Context C>
class Verifier {
public:
    using Sig = ct::SignatureOf<C>;
    using Key = ct::PublicKeyOf<C>;
    virtual ~Verifier() = default;
    virtual Task<tessaril::Result<ct::Validity, Error>> verify_signed_vote(typename C::Vote vote, Sig signature,
                                                                         Key public_key) = 0;
    virtual Task<tessaril::Result<ct::Validity, Error>> verify_signed_proposal(typename C::Proposal proposal,
                                                                             Sig signature, Key public_key) = 0;
    virtual Task<tessaril::Result<ct::Validity, Error>> verify_signed_vote_extension(typename C::Extension extension,
                                                                                   Sig signature, Key public_key) = 0;
    virtual Task<tessaril::Result<ct::Validity, Error>> verify_validator_proof(ValidatorProof<C> proof) = 0;
};

// ---------------------------------------------------------------------------
// Certificate checks over any verifier. The verifier is taken by reference
// and must outlive the awaited call; everything else is taken by value.

template <ct::Context C>
using PowerResult = tessaril::Result<std::uint64_t, ct::CertificateError<C>>;
template <ct::Context C>
using CheckResult = tessaril::Result<void, ct::CertificateError<C>>;

namespace detail {
template <ct::Context C, class OnInvalid>
Task<PowerResult<C>> check_vote(Verifier<C>& verifier, typename C::Vote vote, ct::SignatureOf<C> signature,
                                typename C::Validator validator, OnInvalid on_invalid) {
    auto verdict = co_await verifier.verify_signed_vote(std::move(vote), std::move(signature), validator.public_key);
    if (!verdict) co_return ct::CertificateError<C>::verification_error(std::move(verdict).error().source);
    if (*verdict == ct::Validity::Invalid) co_return on_invalid();
    co_return validator.voting_power;
}
}  // namespace detail

template <ct::Context C>
Task<PowerResult<C>> verify_polka_signature(Verifier<C>& verifier, C ctx, ct::PolkaCertificate<C> cert,
                                            ct::PolkaSignature<C> sig, typename C::Validator validator) {
    auto vote = ctx.new_prevote(cert.height, cert.round, ct::NilOrVal<typename C::ValueId>::val(cert.value_id),
                                validator.address);
    co_return co_await detail::check_vote<C>(verifier, std::move(vote), sig.signature, std::move(validator),
                                             [&] { return ct::CertificateError<C>::invalid_polka_signature(sig); });
}

template <ct::Context C>
Task<PowerResult<C>> verify_commit_signature(Verifier<C>& verifier, C ctx, ct::CommitCertificate<C> cert,
                                             ct::CommitSignature<C> sig, typename C::Validator validator) {
    auto vote = ctx.new_precommit(cert.height, cert.round, ct::NilOrVal<typename C::ValueId>::val(cert.value_id),
                                  validator.address);
    co_return co_await detail::check_vote<C>(verifier, std::move(vote), sig.signature, std::move(validator),
                                             [&] { return ct::CertificateError<C>::invalid_commit_signature(sig); });
}

template <ct::Context C>
Task<PowerResult<C>> verify_round_signature(Verifier<C>& verifier, C ctx, ct::RoundCertificate<C> cert,
                                            ct::RoundSignature<C> sig, typename C::Validator validator) {
    auto vote = sig.vote_type == ct::VoteType::Prevote
                    ? ctx.new_prevote(cert.height, cert.round, sig.value_id, validator.address)
                    : ctx.new_precommit(cert.height, cert.round, sig.value_id, validator.address);
    co_return co_await detail::check_vote<C>(verifier, std::move(vote), sig.signature, std::move(validator),
                                             [&] { return ct::CertificateError<C>::invalid_round_signature(sig); });
}

namespace detail {
// The shared walk of the three certificate checks: duplicates, membership,
// (for precommit round certificates) the vote type, the signature, then the
// power against the fraction.
template <ct::Context C, class Sig, class CheckOne, class TypeCheck>
Task<CheckResult<C>> verify_certificate(std::vector<Sig> signatures, typename C::ValidatorSet set,
                                        ct::ThresholdParam fraction, CheckOne check_one, TypeCheck type_check) {
    using E = ct::CertificateError<C>;
    std::uint64_t signed_power = 0;
    std::vector<typename C::Address> seen;
    for (auto& sig : signatures) {
        for (const auto& a : seen)
            if (a == sig.address) co_return E::with_address(E::Kind::DuplicateVote, sig.address);
        seen.push_back(sig.address);
        const auto* validator = set.get_by_address(sig.address);
        if (validator == nullptr) co_return E::with_address(E::Kind::UnknownValidator, sig.address);
        if (auto refused = type_check(sig)) co_return std::move(*refused);
        auto power = co_await check_one(sig, *validator);
        if (!power) co_return std::move(power).error();
        signed_power = ct::add_voting_power(signed_power, *power);
    }
    const std::uint64_t total = set.total_voting_power();
    if (fraction.is_met(signed_power, total)) co_return CheckResult<C>{};
    co_return E::not_enough_voting_power(signed_power, total, fraction.min_expected(total));
}
}  // namespace detail

template <ct::Context C>
Task<CheckResult<C>> verify_polka_certificate(Verifier<C>& verifier, C ctx, ct::PolkaCertificate<C> cert,
                                              typename C::ValidatorSet set, ct::ThresholdParams params) {
    auto sigs = cert.polka_signatures;
    co_return co_await detail::verify_certificate<C>(
        std::move(sigs), std::move(set), params.quorum,
        [&](const ct::PolkaSignature<C>& s, const typename C::Validator& v) {
            return verify_polka_signature<C>(verifier, ctx, cert, s, v);
        },
        [](const ct::PolkaSignature<C>&) { return std::optional<ct::CertificateError<C>>(); });
}

template <ct::Context C>
Task<CheckResult<C>> verify_commit_certificate(Verifier<C>& verifier, C ctx, ct::CommitCertificate<C> cert,
                                               typename C::ValidatorSet set, ct::ThresholdParams params) {
    auto sigs = cert.commit_signatures;
    co_return co_await detail::verify_certificate<C>(
        std::move(sigs), std::move(set), params.quorum,
        [&](const ct::CommitSignature<C>& s, const typename C::Validator& v) {
            return verify_commit_signature<C>(verifier, ctx, cert, s, v);
        },
        [](const ct::CommitSignature<C>&) { return std::optional<ct::CertificateError<C>>(); });
}

/// Precommit certificates need the quorum and hold precommits only; skip
/// certificates need the honest share and take either vote type.
template <ct::Context C>
Task<CheckResult<C>> verify_round_certificate(Verifier<C>& verifier, C ctx, ct::RoundCertificate<C> cert,
                                              typename C::ValidatorSet set, ct::ThresholdParams params) {
    auto sigs = cert.round_signatures;
    const bool precommit = cert.cert_type == ct::RoundCertificateType::Precommit;
    co_return co_await detail::verify_certificate<C>(
        std::move(sigs), std::move(set), precommit ? params.quorum : params.honest,
        [&](const ct::RoundSignature<C>& s, const typename C::Validator& v) {
            return verify_round_signature<C>(verifier, ctx, cert, s, v);
        },
        [precommit](const ct::RoundSignature<C>& s) {
            std::optional<ct::CertificateError<C>> refused;
            if (precommit && s.vote_type == ct::VoteType::Prevote)
                refused = ct::CertificateError<C>::with_address(ct::CertificateError<C>::Kind::InvalidVoteType, s.address);
            return refused;
        });
}

}  // namespace qor_rarodadezuva_signing
