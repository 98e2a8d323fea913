/*
 * Runs one input of the core as a coroutine and plays the engine's part in a plain loop. drive()
 * starts the run, shows each yielded effect to an observer, asks a callback for the answer and
 * resumes until no effect is left. default_answer() can serve as that callback: it signs, checks
 * signatures and verifies certificates through the check() overloads, which share
 * check_signatures(). effect_str() turns effects into short text that tests can compare. The
 * core's state is held by the caller and passed by reference, so successive calls of drive()
 * continue from what earlier inputs left.
 */
#pragma once
// A scripted engine for the consensus core's tests, simulation and
// benchmarks over the test context: it drives one input to completion,
// answers each effect by rule (signing and verification as the test
// context's stand-in signatures allow; everything else Continue), records
// each effect as a compact string and lets a test override any answer.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessaril/core_consensus/handle.hpp"
#include "tessaril/core_types/testing/test_context.hpp"

namespace qor_rarodadezuva_core_consensus::testing {

namespace ct = qor_rarodadezuva_core_types;
namespace tc = qor_rarodadezuva_core_types::testing;
using Ctx = tc::TestContext;
using CState = State<Ctx>;
using CInput = Input<Ctx>;
using CEffect = Effect<Ctx>;
using CResume = Resume<Ctx>;
using CError = Error<Ctx>;
using EK = CEffect::Kind;

// Reads bytes 16 to 19 as a big-endian number: 0, 0, 1, 2 gives 258, shown by addr() as "#258".
// Addresses that differ only in earlier bytes print alike. The bytes are widened to unsigned 32
// bits before shifting, since a promoted int could overflow at the 24-bit shift.
[[nodiscard]] inline std::uint32_t addr_no(const tc::TestAddress& a) {
    return (std::uint32_t{a.bytes[16]} << 24) | (std::uint32_t{a.bytes[17]} << 16) | (std::uint32_t{a.bytes[18]} << 8) |
           a.bytes[19];
}
[[nodiscard]] inline std::string addr(const tc::TestAddress& a) { return fmt::format("#{}", addr_no(a)); }
[[nodiscard]] inline std::string val(const ct::NilOrVal<tc::TestValueId>& v) {
    return v.is_nil() ? std::string("nil") : fmt::format("v{}", v.value().value);
}
[[nodiscard]] inline std::string vote_str(const tc::TestVote& v) {
    return fmt::format("{} h{} r{} {} {}", v.typ == ct::VoteType::Prevote ? "Prevote" : "Precommit", v.height, v.round,
                       val(v.value), addr(v.validator_address));
}
[[nodiscard]] inline std::string proposal_str(const tc::TestProposal& p) {
    // The value is shown by its id and the proof-of-lock round follows "pol", so a proposal
    // without one reads like "Proposal h1 r0 v7 pol-1 #1".
    return fmt::format("Proposal h{} r{} v{} pol{} {}", p.height, p.round, p.value.value_id.value, p.pol_round,
                       addr(p.validator_address));
}
[[nodiscard]] inline std::string timeout_str(const ct::Timeout& t) {
    std::string kind(handle::timeout_kind_name(t.kind));
    // A FinalizeHeight timeout carries its own wait, so the duration is added to the kind, giving
    // the form kind(wait)/round. Other timeouts print only kind/round, and two of them with the
    // same kind and round look identical.
    if (t.kind.tag == ct::TimeoutKind::Tag::FinalizeHeight)
        kind = fmt::format("{}({})", kind, ct::debug_string(t.kind.finalize_wait));
    return fmt::format("{}/{}", kind, t.round);
}
[[nodiscard]] inline std::string msg_str(const SignedConsensusMsg<Ctx>& m) {
    if (const auto* v = m.as_vote()) return vote_str(v->message);
    return proposal_str(m.as_proposal()->message);
}

/// The compact form of an effect, as the tables of the tests write it.
[[nodiscard]] inline std::string effect_str(const CEffect& e) {
    // The name comes from the table in effect_name by number, while the details below come from
    // the enum. The two agree only as long as that table follows the order of the effect kinds.
    const std::string name(effect_name(static_cast<std::uint8_t>(e.kind())));
    switch (e.kind()) {
    case EK::CancelAllTimeouts: return name;
    case EK::CancelTimeout: return fmt::format("{}({})", name, timeout_str(e.get<EK::CancelTimeout>().timeout));
    case EK::ScheduleTimeout: return fmt::format("{}({})", name, timeout_str(e.get<EK::ScheduleTimeout>().timeout));
    case EK::StartRound: {
        const auto& x = e.get<EK::StartRound>();
        // The local string called name hides the function of the same name, so the role's function
        // has to be reached through its full namespace.
        return fmt::format("{}(h{} r{} {} {})", name, x.height, x.round, addr(x.proposer), ::qor_rarodadezuva_core_consensus::name(x.role));
    }
    case EK::PublishConsensusMsg: return fmt::format("{}({})", name, msg_str(e.get<EK::PublishConsensusMsg>()));
    case EK::PublishLivenessMsg: {
        // The index follows the order of alternatives in LivenessMsg: 0 is a vote, 1 a polka
        // certificate and 2 a round certificate. Certificates print the number of signatures after
        // "n" instead of the signers.
        const auto& m = e.get<EK::PublishLivenessMsg>().msg;
        if (m.index() == 0) return fmt::format("{}({})", name, vote_str(std::get<0>(m).message));
        if (m.index() == 1) {
            const auto& c = std::get<1>(m);
            return fmt::format("{}(Polka h{} r{} v{} n{})", name, c.height, c.round, c.value_id.value, c.polka_signatures.size());
        }
        const auto& c = std::get<2>(m);
        return fmt::format("{}(RoundCert h{} r{} n{})", name, c.height, c.round, c.round_signatures.size());
    }
    case EK::RepublishVote: return fmt::format("{}({})", name, vote_str(e.get<EK::RepublishVote>().message));
    case EK::RepublishRoundCertificate: {
        const auto& c = e.get<EK::RepublishRoundCertificate>();
        return fmt::format("{}(h{} r{})", name, c.height, c.round);
    }
    case EK::GetValue: {
        const auto& x = e.get<EK::GetValue>();
        return fmt::format("{}(h{} r{})", name, x.height, x.round);
    }
    case EK::RestreamProposal: {
        const auto& x = e.get<EK::RestreamProposal>();
        return fmt::format("{}(h{} r{} pol{} {} v{})", name, x.height, x.round, x.valid_round, addr(x.proposer), x.value_id.value);
    }
    case EK::SyncValue: {
        const auto& x = e.get<EK::SyncValue>();
        // The height shown is the one in the response's certificate.
        return fmt::format("{}(h{} {})", name, x.response.certificate.height, addr(x.proposer));
    }
    case EK::InvalidSyncValue: {
        const auto& x = e.get<EK::InvalidSyncValue>();
        return fmt::format("{}(h{}: {})", name, x.height, x.error.message());
    }
    case EK::Decide: {
        const auto& c = e.get<EK::Decide>().certificate;
        return fmt::format("{}(h{} r{} v{} n{})", name, c.height, c.round, c.value_id.value, c.commit_signatures.size());
    }
    case EK::Finalize: {
        const auto& x = e.get<EK::Finalize>();
        const auto& c = x.certificate;
        // The suffix appears when there is evidence of either sort, votes or proposals, so a test
        // can tell the cases apart: "Finalize(h1 r0 v7 n3)" against "Finalize(h1 r0 v7 n3
        // evidence)". How much evidence there is does not show.
        return fmt::format("{}(h{} r{} v{} n{}{})", name, c.height, c.round, c.value_id.value, c.commit_signatures.size(),
                           x.evidence.votes.empty() && x.evidence.proposals.empty() ? "" : " evidence");
    }
    case EK::SignVote: return fmt::format("{}({})", name, vote_str(e.get<EK::SignVote>()));
    case EK::SignProposal: return fmt::format("{}({})", name, proposal_str(e.get<EK::SignProposal>()));
    case EK::VerifySignature: return fmt::format("{}({})", name, msg_str(e.get<EK::VerifySignature>().message));
    case EK::VerifyCommitCertificate: {
        const auto& c = e.get<EK::VerifyCommitCertificate>().certificate;
        return fmt::format("{}(h{} r{} v{})", name, c.height, c.round, c.value_id.value);
    }
    case EK::VerifyPolkaCertificate: {
        const auto& c = e.get<EK::VerifyPolkaCertificate>().certificate;
        return fmt::format("{}(h{} r{} v{})", name, c.height, c.round, c.value_id.value);
    }
    case EK::VerifyRoundCertificate: {
        const auto& c = e.get<EK::VerifyRoundCertificate>().certificate;
        return fmt::format("{}(h{} r{})", name, c.height, c.round);
    }
    case EK::WalAppend: {
        const auto& w = e.get<EK::WalAppend>().entry;
        // Uses the positions of the WalEntry alternatives; the last one, the polka certificate, is
        // handled by default.
        switch (w.index()) {
        case 0: return fmt::format("{}({})", name, msg_str(std::get<0>(w)));
        case 1: return fmt::format("{}(Timeout {})", name, timeout_str(std::get<1>(w)));
        case 2: {
            const auto& v = std::get<2>(w);
            return fmt::format("{}(Value h{} r{} v{} {})", name, v.height, v.round, v.value.value_id.value, ct::name(v.validity));
        }
        default: {
            const auto& c = std::get<3>(w);
            return fmt::format("{}(Polka h{} r{} v{})", name, c.height, c.round, c.value_id.value);
        }
        }
    }
    case EK::ExtendVote: {
        const auto& x = e.get<EK::ExtendVote>();
        return fmt::format("{}(h{} r{} v{})", name, x.height, x.round, x.value_id.value);
    }
    case EK::VerifyVoteExtension: {
        const auto& x = e.get<EK::VerifyVoteExtension>();
        return fmt::format("{}(h{} r{} v{})", name, x.height, x.round, x.value_id.value);
    }
    }
    // Every case above returns, so only a kind without a case arrives here, and it prints its bare
    // name.
    return name;
}

// --- certificate checks over the test context's stand-in signatures -----

using CertResult = CResume::CertificateResult;
using CertError = ct::CertificateError<Ctx>;

// Checks signatures in order and returns the first failure, so the order of the tests decides
// which error is reported. Voting power is added only after an entry has passed them all, and the
// threshold is compared once at the end. vote_of rebuilds the vote an entry stands for, or returns
// nothing when its type is not allowed; invalid builds the error that suits the certificate type.
// With no signatures the power is 0 and the threshold check alone decides.
template <class Sig, class VoteOf, class Fail>
CertResult check_signatures(const std::vector<Sig>& sigs, const tc::TestValidatorSet& set, ct::ThresholdParam need,
                            VoteOf vote_of, Fail invalid) {
    std::set<tc::TestAddress> seen;
    std::uint64_t power = 0;
    for (const auto& s : sigs) {
        // Counts each address once: without this, a validator with power 10 listed twice would
        // contribute 20. The key is the address alone, so a prevote and a precommit by the same
        // validator in one round certificate also count as a duplicate.
        if (!seen.insert(s.address).second) return CertError::with_address(CertError::Kind::DuplicateVote, s.address);
        const auto* v = set.get_by_address(s.address);
        if (v == nullptr) return CertError::with_address(CertError::Kind::UnknownValidator, s.address);
        const auto vote = vote_of(s);
        if (!vote) return CertError::with_address(CertError::Kind::InvalidVoteType, s.address);
        // The signature is compared with a vote rebuilt from the certificate's own fields, so it
        // has to match what the certificate claims and not merely belong to a known validator.
        if (!tc::signature_matches(ct::SignedMessage<Ctx, tc::TestVote>{*vote, s.signature})) return invalid(s);
        power += v->voting_power;
    }
    const std::uint64_t total = set.total_voting_power();
    // The total covers the whole validator set, including those who did not sign. The error
    // carries the power reached, the total and the minimum expected, which lets a failing test
    // show how far short it fell.
    if (!need.is_met(power, total)) return CertError::not_enough_voting_power(power, total, need.min_expected(total));
    return {};
}

[[nodiscard]] inline CertResult check(const ct::CommitCertificate<Ctx>& c, const tc::TestValidatorSet& set,
                                      const ct::ThresholdParams& t) {
    Ctx ctx;
    // A commit certificate stores its height, round and value once, so each signature is checked
    // against a precommit for that same value. The vote is always present, which means
    // InvalidVoteType cannot occur here.
    return check_signatures(
        c.commit_signatures, set, t.quorum,
        [&](const auto& s) {
            return std::optional(ctx.new_precommit(c.height, c.round, ct::NilOrVal<tc::TestValueId>::val(c.value_id), s.address));
        },
        [](const auto& s) { return CertError::invalid_commit_signature(s); });
}
[[nodiscard]] inline CertResult check(const ct::PolkaCertificate<Ctx>& c, const tc::TestValidatorSet& set,
                                      const ct::ThresholdParams& t) {
    Ctx ctx;
    // Same scheme as for a commit certificate, but the rebuilt votes are prevotes, so precommit
    // signatures are not what is being matched.
    return check_signatures(
        c.polka_signatures, set, t.quorum,
        [&](const auto& s) {
            return std::optional(ctx.new_prevote(c.height, c.round, ct::NilOrVal<tc::TestValueId>::val(c.value_id), s.address));
        },
        [](const auto& s) { return CertError::invalid_polka_signature(s); });
}
[[nodiscard]] inline CertResult check(const ct::RoundCertificate<Ctx>& c, const tc::TestValidatorSet& set,
                                      const ct::ThresholdParams& t) {
    Ctx ctx;
    const bool precommit = c.cert_type == ct::RoundCertificateType::Precommit;
    // The certificate type sets the bar: a precommit certificate needs the quorum threshold, any
    // other type the honest one. Signers need not agree on a value, so each vote is rebuilt from
    // the signature's own value_id and vote_type.
    return check_signatures(
        c.round_signatures, set, precommit ? t.quorum : t.honest,
        [&](const auto& s) -> std::optional<tc::TestVote> {
            // A precommit certificate may hold precommits only, and a prevote in it ends the check
            // with InvalidVoteType. The other type accepts both kinds of vote.
            if (precommit && s.vote_type != ct::VoteType::Precommit) return std::nullopt;
            return s.vote_type == ct::VoteType::Prevote ? ctx.new_prevote(c.height, c.round, s.value_id, s.address)
                                                        : ctx.new_precommit(c.height, c.round, s.value_id, s.address);
        },
        [](const auto& s) { return CertError::invalid_round_signature(s); });
}

/// The answer the engine gives by default.
[[nodiscard]] inline CResume default_answer(const CEffect& e) {
    // Pairs each effect with the resume kind that fits it: signing returns the signed message, and
    // verification returns a verdict computed from the effect's own data. A test that overrides
    // one answer can call this function for all the others.
    switch (e.kind()) {
    case EK::SignVote: return CResume::signed_vote(tc::sign(e.get<EK::SignVote>()));
    case EK::SignProposal: return CResume::signed_proposal(tc::sign(e.get<EK::SignProposal>()));
    case EK::VerifySignature: {
        const auto& m = e.get<EK::VerifySignature>().message;
        return CResume::signature_validity(m.as_vote() ? tc::signature_matches(*m.as_vote())
                                                       : tc::signature_matches(*m.as_proposal()));
    }
    case EK::VerifyCommitCertificate: {
        const auto& x = e.get<EK::VerifyCommitCertificate>();
        return CResume::certificate_validity(check(x.certificate, x.validator_set, x.threshold_params));
    }
    case EK::VerifyPolkaCertificate: {
        const auto& x = e.get<EK::VerifyPolkaCertificate>();
        return CResume::certificate_validity(check(x.certificate, x.validator_set, x.threshold_params));
    }
    case EK::VerifyRoundCertificate: {
        const auto& x = e.get<EK::VerifyRoundCertificate>();
        return CResume::certificate_validity(check(x.certificate, x.validator_set, x.threshold_params));
    }
    // Votes go out without an extension by default; a test that needs one must supply its own
    // answer.
    case EK::ExtendVote: return CResume::vote_extension(std::nullopt);
    case EK::VerifyVoteExtension: return CResume::vote_extension_validity({});
    // GetValue is among the effects answered here, so this answer brings no value with it; the
    // Propose input exists to deliver one.
    default: return CResume::cont();
    }
}

/// Drives one input: calls `on_effect` for each yielded effect and resumes
/// with what `answer` gives. Returns the input's result.
template <class OnEffect, class Answer>
CoreResult<Ctx> drive(CState& state, const Metrics& metrics, CInput input, OnEffect&& on_effect, Answer&& answer) {
    CoreRun<Ctx> run = handle_input<Ctx>(state, metrics, std::move(input));
    // The first resume answers nothing and therefore carries Start. It returns the first effect,
    // or null when the input completes without yielding any, in which case neither callback is
    // called.
    const CEffect* e = run.resume(CResume::start());
    while (e != nullptr) {
        // The observer runs before the answer is computed, so an effect is recorded even if
        // answering it throws. Both callbacks see the same effect, and only then does the run
        // advance and replace the pointer.
        on_effect(*e);
        e = run.resume(answer(*e));
    }
    // The result is taken once the run has yielded null, and the run is given up in doing so.
    return std::move(run).result();
}

/// A manual monotonic clock shared by a state and its test.
struct ManualClock {
    // The counter lives on the heap and is shared, so copies of this struct and all clocks made
    // from it show the same time.
    std::shared_ptr<std::int64_t> ns = std::make_shared<std::int64_t>(0);
    [[nodiscard]] Clock clock() const {
        // The returned function captures its own shared pointer and not this object, so it keeps
        // working after the ManualClock is gone and sees every later advance.
        auto p = ns;
        return [p] { return std::chrono::nanoseconds(*p); };
    }
    // Const because it changes the shared counter and not the pointer. Advancing by 5 adds
    // 5,000,000 ns.
    void advance_ms(std::int64_t ms) const { *ns += ms * 1'000'000; }
    // Sets an absolute time counted from zero, regardless of earlier advances. The clock stays
    // monotonic only if the caller passes nothing below the current reading.
    void set_ms(std::int64_t ms) const { *ns = ms * 1'000'000; }
};

}  // namespace qor_rarodadezuva_core_consensus::testing
