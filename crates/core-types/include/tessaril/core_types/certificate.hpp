/*
 * Turns signed votes into compact certificates, prints them for logs, and describes why a
 * certificate was refused. The two vote-taking builders consume a vector of signed votes and move
 * each kept signature out. The commit builder filters by value, type, round and height, while the
 * round builder keeps its whole input. A commit certificate can then travel inside a ValueResponse
 * next to the encoded value. The debug overloads nest: the one for a certificate formats its
 * signature list, which in turn formats each signature. All types are plain values without shared
 * state, so copies are independent and equality is memberwise.
 */
#pragma once
// Certificates: the signatures of enough votes of one kind in one round,
// without the rest of the votes (every other field follows from the
// certificate). Construction neither verifies signatures nor counts power.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/core_types/context.hpp"
#include "tessaril/peer/peer_id.hpp"

namespace qor_rarodadezuva_core_types {

// One signer's share of a PolkaCertificate. It holds just the address and signature because the
// height, round and value id are common to all entries and sit once in the certificate.
template <class C>
struct PolkaSignature {
    typename C::Address address;
    SignatureOf<C> signature;
    friend bool operator==(const PolkaSignature&, const PolkaSignature&) = default;
};

template <class C>
struct PolkaCertificate {
    typename C::Height height;
    Round round;
    typename C::ValueId value_id;
    // Equality compares this list element by element, so the same signers in another order make an
    // unequal certificate.
    std::vector<PolkaSignature<C>> polka_signatures;
    friend bool operator==(const PolkaCertificate&, const PolkaCertificate&) = default;
};

template <class C>
struct CommitSignature {
    typename C::Address address;
    SignatureOf<C> signature;
    friend bool operator==(const CommitSignature&, const CommitSignature&) = default;
};

// Shows that validators precommitted one value at one height and round. Nothing in the type
// enforces a minimum number of signatures, so an empty list is representable and holding a
// certificate proves nothing until it is verified.
template <class C>
struct CommitCertificate {
    typename C::Height height;
    Round round;
    typename C::ValueId value_id;
    std::vector<CommitSignature<C>> commit_signatures;

    /// The precommits of `votes` for Val(value_id) at this round and height,
    /// in the order given; every other vote is dropped, duplicate signers
    /// are kept (verification refuses them later).
    [[nodiscard]] static CommitCertificate make(typename C::Height height, Round round, typename C::ValueId value_id,
                                                std::vector<SignedVote<C>> votes) {
        // value_id is copied here, not moved, because the next line still needs it to build the
        // value to compare with.
        CommitCertificate cert{height, round, value_id, {}};
        const auto wanted = NilOrVal<typename C::ValueId>::val(value_id);
        // The loop variable is a non-const reference so that the signature can be moved out of the
        // by-value vector. For height 5, round 0 and value A, the input precommit A from v1,
        // prevote A from v2, precommit nil from v3 and precommit A from v1 again yields two
        // entries, both for v1. If no vote matches, the certificate comes back with an empty list
        // and no error is raised.
        for (auto& sv : votes) {
            const auto& v = sv.message;
            if (!(v.value == wanted)) continue;
            if (v.typ != VoteType::Precommit) continue;
            if (!(v.round == round)) continue;
            if (!(v.height == height)) continue;
            // The address is copied because v is a const view of the message; the signature is
            // moved, which leaves sv.signature moved-from. This must stay after the filters, as
            // the last use of the vote.
            cert.commit_signatures.push_back({v.validator_address, std::move(sv.signature)});
        }
        return cert;
    }

    friend bool operator==(const CommitCertificate&, const CommitCertificate&) = default;
};

enum class RoundCertificateType : std::uint8_t { Skip, Precommit };
// Every value other than Skip prints as "Precommit", so a new enumerator needs its own branch
// here.
[[nodiscard]] inline std::string debug_string(RoundCertificateType t) {
    return t == RoundCertificateType::Skip ? "Skip" : "Precommit";
}

// One vote inside a RoundCertificate. Unlike the commit and polka entries it carries its own vote
// type and value id, since a round certificate may mix prevotes and precommits for different
// values or nil. new_from_votes fills it positionally, so reordering the fields means changing
// that initializer too.
template <class C>
struct RoundSignature {
    VoteType vote_type = VoteType::Prevote;
    NilOrVal<typename C::ValueId> value_id;
    typename C::Address address;
    SignatureOf<C> signature;
    friend bool operator==(const RoundSignature&, const RoundSignature&) = default;
};

template <class C>
struct RoundCertificate {
    typename C::Height height;
    Round round;
    RoundCertificateType cert_type = RoundCertificateType::Skip;
    std::vector<RoundSignature<C>> round_signatures;

    /// Every vote becomes a signature, in order; nothing is filtered.
    [[nodiscard]] static RoundCertificate new_from_votes(typename C::Height height, Round round,
                                                         RoundCertificateType type, std::vector<SignedVote<C>> votes) {
        // Height, round and type are taken from the arguments and not compared with the votes. A
        // vote's own height and round are not kept in its entry, so the caller must pass votes
        // that belong to this height and round.
        RoundCertificate cert{height, round, type, {}};
        // Exactly one entry is produced per vote, so the final size is known up front.
        cert.round_signatures.reserve(votes.size());
        for (auto& sv : votes)
            cert.round_signatures.push_back(
                {sv.message.typ, sv.message.value, sv.message.validator_address, std::move(sv.signature)});
        return cert;
    }

    friend bool operator==(const RoundCertificate&, const RoundCertificate&) = default;
};

/// A decided value that value sync brought, with its certificate.
template <class C>
struct ValueResponse {
    qor_rarodadezuva_peer::PeerId peer;
    // Still encoded. Nothing in this struct ties these bytes to certificate.value_id, so a
    // consumer has to establish that link itself.
    tessaril::Bytes value_bytes;
    CommitCertificate<C> certificate;
    friend bool operator==(const ValueResponse&, const ValueResponse&) = default;
};

template <class C>
[[nodiscard]] std::string debug_string(const PolkaSignature<C>& s) {
    return DebugStruct("PolkaSignature")
        .field("address", debug_string(s.address))
        .field("signature", debug_string(s.signature))
        .finish();
}
template <class C>
[[nodiscard]] std::string debug_string(const CommitSignature<C>& s) {
    return DebugStruct("CommitSignature")
        .field("address", debug_string(s.address))
        .field("signature", debug_string(s.signature))
        .finish();
}
template <class C>
[[nodiscard]] std::string debug_string(const RoundSignature<C>& s) {
    return DebugStruct("RoundSignature")
        .field("vote_type", debug_string(s.vote_type))
        .field("value_id", debug_string(s.value_id))
        .field("address", debug_string(s.address))
        .field("signature", debug_string(s.signature))
        .finish();
}
// The signature list goes through the generic vector overload, which finds the PolkaSignature
// overload by argument-dependent lookup; an empty list prints as "[]".
template <class C>
[[nodiscard]] std::string debug_string(const PolkaCertificate<C>& c) {
    return DebugStruct("PolkaCertificate")
        .field("height", debug_string(c.height))
        .field("round", debug_string(c.round))
        .field("value_id", debug_string(c.value_id))
        .field("polka_signatures", debug_string(c.polka_signatures))
        .finish();
}
template <class C>
[[nodiscard]] std::string debug_string(const CommitCertificate<C>& c) {
    return DebugStruct("CommitCertificate")
        .field("height", debug_string(c.height))
        .field("round", debug_string(c.round))
        .field("value_id", debug_string(c.value_id))
        .field("commit_signatures", debug_string(c.commit_signatures))
        .finish();
}
template <class C>
[[nodiscard]] std::string debug_string(const RoundCertificate<C>& c) {
    return DebugStruct("RoundCertificate")
        .field("height", debug_string(c.height))
        .field("round", debug_string(c.round))
        .field("cert_type", debug_string(c.cert_type))
        .field("round_signatures", debug_string(c.round_signatures))
        .finish();
}
template <class C>
[[nodiscard]] std::string debug_string(const ValueResponse<C>& v) {
    return DebugStruct("ValueResponse")
        .field("peer", debug_string(v.peer))
        .field("value_bytes", debug_string(v.value_bytes))
        .field("certificate", debug_string(v.certificate))
        .finish();
}

/// Why a certificate check failed.
template <class C>
struct CertificateError {
    enum class Kind : std::uint8_t {
        InvalidCommitSignature,  ///< "Invalid commit signature: {}"
        InvalidPolkaSignature,   ///< "Invalid polka signature: {}"
        InvalidRoundSignature,   ///< "Invalid round signature: {}"
        UnknownValidator,        ///< "A validator in the certificate is not in the validator set: {}"
        NotEnoughVotingPower,    ///< "Not enough voting power has signed the certificate: signed={}, total={}, expected={}"
        DuplicateVote,           ///< "Multiple votes from the same validator: {}"
        InvalidVoteType,         ///< "Prevote received in precommit round certificate from validator: {}"
        VerificationError,       ///< "Signature verification error: {}"
    };
    // Selects which of the fields below are meaningful. The default needs no payload: a
    // default-constructed error has an empty source and can still be printed.
    Kind kind = Kind::VerificationError;
    std::optional<CommitSignature<C>> commit_signature;
    std::optional<PolkaSignature<C>> polka_signature;
    std::optional<RoundSignature<C>> round_signature;
    std::optional<typename C::Address> address;  ///< UnknownValidator, DuplicateVote, InvalidVoteType
    std::uint64_t signed_power = 0;              ///< NotEnoughVotingPower: signed
    std::uint64_t total = 0;
    std::uint64_t expected = 0;
    std::optional<BoxError> source;              ///< VerificationError

    // Like the other factories, sets the kind together with the payload that kind needs. message()
    // and debug_string dereference that payload unchecked, so build errors through the factories
    // instead of setting kind by hand.
    [[nodiscard]] static CertificateError invalid_commit_signature(CommitSignature<C> s) {
        CertificateError e;
        e.kind = Kind::InvalidCommitSignature;
        e.commit_signature = std::move(s);
        return e;
    }
    [[nodiscard]] static CertificateError invalid_polka_signature(PolkaSignature<C> s) {
        CertificateError e;
        e.kind = Kind::InvalidPolkaSignature;
        e.polka_signature = std::move(s);
        return e;
    }
    [[nodiscard]] static CertificateError invalid_round_signature(RoundSignature<C> s) {
        CertificateError e;
        e.kind = Kind::InvalidRoundSignature;
        e.round_signature = std::move(s);
        return e;
    }
    // Serves the three kinds that name a validator: UnknownValidator, DuplicateVote and
    // InvalidVoteType. With one of the signature kinds, the signature optional that message()
    // dereferences would be empty.
    [[nodiscard]] static CertificateError with_address(Kind k, typename C::Address a) {
        CertificateError e;
        e.kind = k;
        e.address = std::move(a);
        return e;
    }
    // The order is signed, total, expected. All three share one type, so swapped arguments still
    // compile. For example, (10, 40, 27) reads "signed=10, total=40, expected=27".
    [[nodiscard]] static CertificateError not_enough_voting_power(std::uint64_t s, std::uint64_t t, std::uint64_t x) {
        CertificateError e;
        e.kind = Kind::NotEnoughVotingPower;
        e.signed_power = s;
        e.total = t;
        e.expected = x;
        return e;
    }
    [[nodiscard]] static CertificateError verification_error(std::optional<BoxError> source) {
        CertificateError e;
        e.kind = Kind::VerificationError;
        e.source = std::move(source);
        return e;
    }

    // The address appears in its debug form for UnknownValidator but in its fmt display form for
    // DuplicateVote and InvalidVoteType, so the same validator may look different between
    // messages.
    [[nodiscard]] std::string message() const {
        switch (kind) {
        case Kind::InvalidCommitSignature: return "Invalid commit signature: " + debug_string(*commit_signature);
        case Kind::InvalidPolkaSignature: return "Invalid polka signature: " + debug_string(*polka_signature);
        case Kind::InvalidRoundSignature: return "Invalid round signature: " + debug_string(*round_signature);
        case Kind::UnknownValidator:
            return "A validator in the certificate is not in the validator set: " + debug_string(*address);
        case Kind::NotEnoughVotingPower:
            return "Not enough voting power has signed the certificate: signed=" + std::to_string(signed_power) +
                   ", total=" + std::to_string(total) + ", expected=" + std::to_string(expected);
        case Kind::DuplicateVote: return fmt::format("Multiple votes from the same validator: {}", *address);
        case Kind::InvalidVoteType:
            return fmt::format("Prevote received in precommit round certificate from validator: {}", *address);
        case Kind::VerificationError: return "Signature verification error: " + (source ? source->message() : "");
        }
        // Reached only if kind holds a value outside the enumerators; the result is then an empty
        // string.
        return {};
    }

    // Compares every field, including those the kind does not use. Errors from the factories leave
    // unused fields at their defaults, so for them this amounts to comparing kind and payload.
    friend bool operator==(const CertificateError&, const CertificateError&) = default;
};

// Log form, with the variant name around its payload, as opposed to the sentence that message()
// builds. It relies on the same pairing of kind and payload.
template <class C>
[[nodiscard]] std::string debug_string(const CertificateError<C>& e) {
    using K = typename CertificateError<C>::Kind;
    switch (e.kind) {
    case K::InvalidCommitSignature: return debug_tuple("InvalidCommitSignature", debug_string(*e.commit_signature));
    case K::InvalidPolkaSignature: return debug_tuple("InvalidPolkaSignature", debug_string(*e.polka_signature));
    case K::InvalidRoundSignature: return debug_tuple("InvalidRoundSignature", debug_string(*e.round_signature));
    case K::UnknownValidator: return debug_tuple("UnknownValidator", debug_string(*e.address));
    case K::NotEnoughVotingPower:
        return DebugStruct("NotEnoughVotingPower")
            .field("signed", std::to_string(e.signed_power))
            .field("total", std::to_string(e.total))
            .field("expected", std::to_string(e.expected))
            .finish();
    case K::DuplicateVote: return debug_tuple("DuplicateVote", debug_string(*e.address));
    case K::InvalidVoteType: return debug_tuple("InvalidVoteType", debug_string(*e.address));
    // source is passed as an optional, so an absent cause prints as "VerificationError(None)" and
    // a present one is wrapped in "Some(...)".
    case K::VerificationError: return debug_tuple("VerificationError", debug_string(e.source));
    }
    return {};
}

}  // namespace qor_rarodadezuva_core_types
