/*
 * Turns each input into checks, log entries and driver calls, and turns the driver's outputs into
 * effects. A handler first compares height and round with the state, has signatures or
 * certificates verified through effects where needed, and then passes the input to
 * apply_driver_input. That runs the driver and sends its outputs one by one to
 * process_driver_output, which may call the handlers again for this node's own votes and
 * proposals, so the steps are mutually recursive. Votes, proposals and values for a later height
 * wait in the state's queue until on_start_height replays them. The shared State is changed along
 * the way and is not rolled back on an error.
 */
#pragma once
// The consensus core's input handling, written as one effect coroutine per
// input (`CoreRun`). Every handler and every step of the driver glue is a
// nested `Step` of the same run: a `co_yield` anywhere suspends the whole
// run until the engine answers the effect, and every answer is checked
// against the one variant the effect accepts.
//
//   CoreRun<C> run = handle_input(state, metrics, input);
//   const Effect<C>* e = run.resume(Resume<C>::start());
//   while (e) e = run.resume(perform(*e));
//   CoreResult<C> result = std::move(run).result();
//
// Bad input (another height, an unknown validator, a bad signature) is
// logged and dropped: the input succeeds. An Error ends an input only on a
// wrong resume, a driver failure or a missing polka certificate; what was
// changed before stays changed. Broken internal invariants stop the process
// with their text.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessaril/check.hpp"
#include "tessaril/coro/co.hpp"
#include "tessaril/core_consensus/effect.hpp"
#include "tessaril/core_consensus/error.hpp"
#include "tessaril/core_consensus/state.hpp"
#include "tessaril/core_consensus/types.hpp"
#include "tessaril/core_consensus/util/pretty.hpp"
#include "tessaril/log.hpp"

namespace qor_rarodadezuva_core_consensus {

template <ct::Context C>
using CoreResult = tessaril::Result<void, Error<C>>;
// The three parameters are what a run yields, what it is resumed with, and what it returns at its
// end.
template <ct::Context C>
using CoreRun = tessaril::coro::Co<Effect<C>, Resume<C>, CoreResult<C>>;
// T is the result of the nested step alone. Steps that ask the engine a question return a Result
// around the answer, so a wrong resume can travel up as an error.
template <ct::Context C, class T>
using CoreStep = typename CoreRun<C>::template Step<T>;

namespace handle {

namespace drv = qor_rarodadezuva_core_driver;
namespace log = tessaril::log;
namespace sm = qor_rarodadezuva_core_state_machine;
using util::pretty::pretty_proposal;
using util::pretty::pretty_val;
using util::pretty::pretty_vote;

inline constexpr const char* TARGET_START = "qor_rarodadezuva_core_consensus::handle::start_height";
inline constexpr const char* TARGET_TIMEOUT = "qor_rarodadezuva_core_consensus::handle::timeout";
inline constexpr const char* TARGET_REBROADCAST = "qor_rarodadezuva_core_consensus::handle::rebroadcast_timeout";
inline constexpr const char* TARGET_LIVENESS = "qor_rarodadezuva_core_consensus::handle::liveness";
inline constexpr const char* TARGET_VOTE = "qor_rarodadezuva_core_consensus::handle::vote";
inline constexpr const char* TARGET_PROPOSAL = "qor_rarodadezuva_core_consensus::handle::proposal";
inline constexpr const char* TARGET_PROPOSE = "qor_rarodadezuva_core_consensus::handle::propose";
inline constexpr const char* TARGET_DRIVER = "qor_rarodadezuva_core_consensus::handle::driver";
inline constexpr const char* TARGET_DECIDE = "qor_rarodadezuva_core_consensus::handle::decide";
inline constexpr const char* TARGET_VALUE = "qor_rarodadezuva_core_consensus::handle::proposed_value";
inline constexpr const char* TARGET_SYNC = "qor_rarodadezuva_core_consensus::handle::sync";

// The expected-pattern texts of Error::UnexpectedResume.
inline constexpr const char* EXPECT_CONTINUE = "Resume::Continue";
// These texts only end up in the error message. The check itself compares the kind of the resume,
// so changing a text does not change what is accepted.
inline constexpr const char* EXPECT_SIGNED_VOTE = "Resume::SignedVote(signed_vote)";
inline constexpr const char* EXPECT_SIGNED_PROPOSAL = "Resume::SignedProposal(signed_proposal)";
inline constexpr const char* EXPECT_SIGNATURE_VALIDITY = "Resume::SignatureValidity(valid)";
inline constexpr const char* EXPECT_CERTIFICATE_VALIDITY = "Resume::CertificateValidity(result)";
inline constexpr const char* EXPECT_VOTE_EXTENSION = "Resume::VoteExtension(extension)";
inline constexpr const char* EXPECT_VOTE_EXTENSION_VALIDITY = "Resume::VoteExtensionValidity(result)";

// Used for the height gauge, which takes a signed 64-bit number. A height above 2^63 - 1 would
// come out negative there; consensus decisions do not use this value.
template <class H>
[[nodiscard]] std::int64_t height_number(const H& h) {
    if constexpr (std::is_integral_v<H>)
        return static_cast<std::int64_t>(h);
    else
        return static_cast<std::int64_t>(h.as_u64());
}

[[nodiscard]] inline std::string_view step_name(sm::Step s) { return sm::name(s); }
[[nodiscard]] inline std::string_view timeout_kind_name(const ct::TimeoutKind& k) {
    switch (k.tag) {
    case ct::TimeoutKind::Tag::Propose: return "Propose";
    case ct::TimeoutKind::Tag::Prevote: return "Prevote";
    case ct::TimeoutKind::Tag::Precommit: return "Precommit";
    case ct::TimeoutKind::Tag::Rebroadcast: return "Rebroadcast";
    case ct::TimeoutKind::Tag::FinalizeHeight: return "FinalizeHeight";
    }
    return "?";
}

template <ct::Context C>
[[nodiscard]] CoreResult<C> ok() {
    return CoreResult<C>{};
}

template <ct::Context C, std::size_t I, class... A>
[[nodiscard]] Effect<C> fx(A&&... a) {
    return Effect<C>::template make<I>(std::forward<A>(a)...);
}
template <ct::Context C>
[[nodiscard]] Effect<C> fx_schedule(ct::Timeout t) {
    return fx<C, 2>(effect::ScheduleTimeout{t});
}
template <ct::Context C>
[[nodiscard]] Effect<C> fx_cancel(ct::Timeout t) {
    return fx<C, 1>(effect::CancelTimeout{t});
}
// A WAL entry is yielded like other effects, so the run stays suspended until the engine has
// answered; whatever follows the yield happens after that answer.
template <ct::Context C>
[[nodiscard]] Effect<C> fx_wal(WalEntry<C> e) {
    return fx<C, 20>(std::move(e));
}
template <ct::Context C>
[[nodiscard]] WalEntry<C> wal_vote(const ct::SignedVote<C>& v) {
    return WalEntry<C>{SignedConsensusMsg<C>::vote(v)};
}
template <ct::Context C>
[[nodiscard]] WalEntry<C> wal_proposal(const ct::SignedProposal<C>& p) {
    return WalEntry<C>{SignedConsensusMsg<C>::proposal(p)};
}

}  // namespace handle

// Yields one effect that accepts only Continue; any other answer ends the
// current step with UnexpectedResume. The effect is named before the yield
// (gcc 12 destroys aggregate temporaries of a co_yield expression twice).
#define TESSARIL_CORE_YIELD(...)                                                                       \
    do {                                                                                               \
        ::qor_rarodadezuva_core_consensus::Effect<C> core_effect_ = (__VA_ARGS__);                     \
        ::qor_rarodadezuva_core_consensus::Resume<C> core_resume_ = co_yield std::move(core_effect_);  \
        if (core_resume_.kind() != ::qor_rarodadezuva_core_consensus::Resume<C>::Kind::Continue)       \
            co_return ::qor_rarodadezuva_core_consensus::Error<C>::unexpected_resume(                  \
                std::move(core_resume_), ::qor_rarodadezuva_core_consensus::handle::EXPECT_CONTINUE);  \
    } while (false)

// Runs a nested step; its error ends the current step with the same error.
#define TESSARIL_CORE_TRY(...)                               \
    do {                                                     \
        auto core_result_ = co_await (__VA_ARGS__);            \
        if (!core_result_) co_return std::move(core_result_).error(); \
    } while (false)

namespace handle {

// --- signing and verification -----------------------------------------

template <ct::Context C>
CoreStep<C, tessaril::Result<ct::SignedVote<C>, Error<C>>> sign_vote(typename C::Vote vote) {
    // Index 14 is SignVote. The vote is moved into the effect, and the caller goes on with the
    // signed vote that comes back, not with the one it passed in.
    Effect<C> e = fx<C, 14>(std::move(vote));
    Resume<C> r = co_yield std::move(e);
    if (r.kind() != Resume<C>::Kind::SignedVote) co_return Error<C>::unexpected_resume(std::move(r), EXPECT_SIGNED_VOTE);
    // The kind was checked just before, so the get by index cannot throw. The indices into the
    // resume used in this group of steps are 3 for signature validity, 4 and 5 for signed vote and
    // proposal, 6 for an extension and 8 for a certificate result.
    co_return std::get<4>(std::move(r.value));
}

template <ct::Context C>
CoreStep<C, tessaril::Result<ct::SignedProposal<C>, Error<C>>> sign_proposal(typename C::Proposal proposal) {
    Effect<C> e = fx<C, 15>(std::move(proposal));
    Resume<C> r = co_yield std::move(e);
    if (r.kind() != Resume<C>::Kind::SignedProposal)
        co_return Error<C>::unexpected_resume(std::move(r), EXPECT_SIGNED_PROPOSAL);
    co_return std::get<5>(std::move(r.value));
}

template <ct::Context C>
CoreStep<C, tessaril::Result<bool, Error<C>>> verify_signature(SignedConsensusMsg<C> message,
                                                               ct::PublicKeyOf<C> public_key) {
    // The result has two layers: an error means that the engine gave the wrong kind of answer and
    // ends the input, while false means that the signature is bad, which callers log and drop.
    Effect<C> e = fx<C, 16>(effect::VerifySignature<C>{std::move(message), std::move(public_key)});
    Resume<C> r = co_yield std::move(e);
    if (r.kind() != Resume<C>::Kind::SignatureValidity)
        co_return Error<C>::unexpected_resume(std::move(r), EXPECT_SIGNATURE_VALIDITY);
    co_return std::get<3>(r.value);
}

template <ct::Context C, std::size_t I, class Cert>
CoreStep<C, tessaril::Result<typename Resume<C>::CertificateResult, Error<C>>> verify_certificate(
    Cert certificate, typename C::ValidatorSet set, ct::ThresholdParams thresholds) {
    Effect<C> e = fx<C, I>(effect::VerifyCertificate<Cert, typename C::ValidatorSet>{std::move(certificate),
                                                                                    std::move(set), thresholds});
    Resume<C> r = co_yield std::move(e);
    if (r.kind() != Resume<C>::Kind::CertificateValidity)
        co_return Error<C>::unexpected_resume(std::move(r), EXPECT_CERTIFICATE_VALIDITY);
    co_return std::get<8>(std::move(r.value));
}

template <ct::Context C>
auto verify_commit_certificate(ct::CommitCertificate<C> c, typename C::ValidatorSet set, ct::ThresholdParams t) {
    return verify_certificate<C, 17>(std::move(c), std::move(set), t);
}

/// Asks the host for an extension of an own precommit for a value.
template <ct::Context C>
CoreStep<C, tessaril::Result<typename C::Vote, Error<C>>> extend_vote(typename C::Vote vote) {
    // Prevotes and votes for nil come back unchanged and without an effect, so callers can pass a
    // vote of either type through here before signing it.
    if (vote.typ == ct::VoteType::Prevote || vote.value.is_nil()) co_return std::move(vote);
    Effect<C> e = fx<C, 21>(effect::ExtendVote<C>{vote.height, vote.round, vote.value.value()});
    Resume<C> r = co_yield std::move(e);
    if (r.kind() != Resume<C>::Kind::VoteExtension)
        co_return Error<C>::unexpected_resume(std::move(r), EXPECT_VOTE_EXTENSION);
    auto& ext = std::get<6>(r.value);
    // The host may answer with no extension; the vote then keeps the extension field it came with.
    if (ext) vote.extension = std::move(*ext);
    co_return std::move(vote);
}

/// Takes the extensions out of the precommits: (voter, extension) by voter address.
template <ct::Context C>
ct::VoteExtensions<C> extract_vote_extensions(std::vector<ct::SignedVote<C>>& precommits) {
    ct::VoteExtensions<C> out;
    for (auto& v : precommits) {
        if (!v.message.extension) continue;
        auto ext = std::move(*v.message.extension);
        // The extension is removed from the vote as well as copied out, so the precommits that go
        // on into the commit certificate no longer carry it. Precommits without one are skipped
        // and get no entry in the result.
        v.message.extension.reset();
        out.extensions.emplace_back(v.message.validator_address,
                                    ct::SignedExtension<C>{std::move(ext.message), std::move(ext.signature)});
    }
    // Orders by voter address, so the result does not depend on the order in which the precommits
    // arrived. Entries with equal addresses keep their relative order.
    std::stable_sort(out.extensions.begin(), out.extensions.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// --- declarations of the mutually recursive steps ---------------------

template <ct::Context C>
CoreStep<C, CoreResult<C>> handle_input_step(State<C>& s, const Metrics& m, Input<C> input);
// These steps take messages by value, because the coroutine frame has to keep them across
// suspensions. State and Metrics are held by reference and have to outlive the run.
template <ct::Context C>
CoreStep<C, CoreResult<C>> apply_driver_input(State<C>& s, const Metrics& m, drv::Input<C> input);
template <ct::Context C>
CoreStep<C, CoreResult<C>> process_driver_output(State<C>& s, const Metrics& m, drv::Output<C> output);
template <ct::Context C>
CoreStep<C, CoreResult<C>> on_vote(State<C>& s, const Metrics& m, ct::SignedVote<C> sv);
template <ct::Context C>
CoreStep<C, CoreResult<C>> on_proposal(State<C>& s, const Metrics& m, ct::SignedProposal<C> sp);
template <ct::Context C>
CoreStep<C, CoreResult<C>> on_propose(State<C>& s, const Metrics& m, LocallyProposedValue<C> v);
template <ct::Context C>
CoreStep<C, CoreResult<C>> decide(State<C>& s, const Metrics& m);
template <ct::Context C>
CoreStep<C, CoreResult<C>> finalize_height(State<C>& s, const Metrics& m);

// --- heights, timeouts, liveness certificates -------------------------

template <ct::Context C>
CoreStep<C, CoreResult<C>> on_start_height(State<C>& s, const Metrics& m, input::StartHeight<C> in) {
    // Timers of the height being left are cancelled before the state is reset, so the timers set
    // from here on belong to the new height.
    TESSARIL_CORE_YIELD(fx<C, 0>(effect::CancelAllTimeouts{}));
    // Reads the step that is being left, so it has to come before the reset.
    m.step_end(s.step());
    s.reset_for_height(in.height, in.validator_set, in.target_time);
    TESSARIL_INFO(TARGET_START, "Starting new height", log::kv("height", in.height));
    m.block_start();
    m->height.set(height_number(in.height));
    m->round.set(0);
    const auto proposer = s.ctx.select_proposer(s.validator_set(), in.height, Round::some(0)).address;
    // The driver enters round 0 before the queue is emptied. Votes and proposals that were
    // replayed while the round is still nil would only be queued again.
    TESSARIL_CORE_TRY(apply_driver_input<C>(s, m, drv::Input<C>::new_round(in.height, Round::some(0), proposer)));

    auto taken = s.input_queue.shift_and_take(in.height);
    m->queue_heights.set(static_cast<std::int64_t>(s.input_queue.len()));
    m->queue_size.set(static_cast<std::int64_t>(s.input_queue.size()));
    // On a restart the inputs were taken off the queue all the same, but they are let go here
    // without being replayed.
    if (in.is_restart) co_return ok<C>();
    const std::size_t count = taken.size();
    TESSARIL_DEBUG(TARGET_START, "Replaying inputs", log::kv("count", count));
    // Replayed inputs go through the full dispatch. They were queued before their signature was
    // looked at, so the checks happen now. An error ends the loop, and the inputs after it are not
    // handled.
    for (auto& buffered : taken) TESSARIL_CORE_TRY(handle_input_step<C>(s, m, std::move(buffered)));
    co_return ok<C>();
}

template <ct::Context C>
CoreStep<C, CoreResult<C>> on_rebroadcast_timeout(State<C>& s, const Metrics& m) {
    const auto h = s.height();
    const Round r = s.round();
    if (s.is_active_validator()) {
        // Sends the last prevote and then the last precommit, whichever exist. Both are cleared
        // when a new round starts.
        for (int which = 0; which < 2; ++which) {
            const auto& last = which == 0 ? s.last_signed_prevote : s.last_signed_precommit;
            if (!last) continue;
            const auto& v = last->message;
            TESSARIL_INFO(TARGET_REBROADCAST, "Rebroadcasting vote at {} step", step_name(s.step()), log::kv("height", h),
                          log::kv("round", r), log::kv("vote_height", v.height), log::kv("vote_round", v.round));
            TESSARIL_CORE_YIELD(fx<C, 6>(*last));
        }
        // The certificate is repeated only when it is the one that led into the current round, so
        // peers still in an earlier round can follow; one for another round is left alone.
        if (const auto& rc = s.driver.round_certificate(); rc && rc->enter_round == r) {
            const std::size_t n = rc->certificate.round_signatures.size();
            TESSARIL_INFO(TARGET_REBROADCAST, "Rebroadcasting round certificate",
                          log::kv("cert.certificate.height", rc->certificate.height), log::kv("round", r),
                          log::kv("cert.certificate.round", rc->certificate.round), log::kv("number_of_votes", n));
            TESSARIL_CORE_YIELD(fx<C, 7>(rc->certificate));
        }
    }
    m->rebroadcast_timeouts.inc();
    // The timer sets itself again, so the rebroadcast repeats until it is cancelled. This also
    // holds for a node that is not an active validator and had nothing to send.
    TESSARIL_CORE_YIELD(fx_schedule<C>(ct::Timeout::rebroadcast(r)));
    co_return ok<C>();
}

template <ct::Context C>
CoreStep<C, CoreResult<C>> on_timeout_elapsed(State<C>& s, const Metrics& m, ct::Timeout t) {
    const auto h = s.height();
    const Round r = s.round();
    // A timer set for an earlier round may still fire after the round has moved on. This check
    // also covers FinalizeHeight, which is why decide schedules it with the consensus round and
    // not with the round of the decided proposal.
    if (!(t.round == r)) {
        TESSARIL_DEBUG(TARGET_TIMEOUT, "Ignoring timeout for different round", log::kv("height", h), log::kv("round", r),
                       log::kv("timeout.round", t.round));
        co_return ok<C>();
    }
    TESSARIL_INFO(TARGET_TIMEOUT, "Timeout elapsed", log::kv("step", step_name(s.step())),
                  log::kv("timeout.round", t.round), log::kv("height", h), log::kv("round", r));
    switch (t.kind.tag) {
    case ct::TimeoutKind::Tag::Propose:
    case ct::TimeoutKind::Tag::Prevote:
    case ct::TimeoutKind::Tag::Precommit:
        // Logged before the driver sees it. Timeouts move the state machine just as votes do, so a
        // replay has to find them in the log at the same place among the other inputs.
        TESSARIL_CORE_YIELD(fx_wal<C>(WalEntry<C>{t}));
        TESSARIL_CORE_TRY(apply_driver_input<C>(s, m, drv::Input<C>::timeout_elapsed(t)));
        co_return ok<C>();
    case ct::TimeoutKind::Tag::Rebroadcast: co_return co_await on_rebroadcast_timeout<C>(s, m);
    case ct::TimeoutKind::Tag::FinalizeHeight:
        // Outside the commit step there is nothing to finalize, and finalize_height would stop the
        // process on its own check, so the timeout is dropped here.
        if (!s.driver.step_is_commit()) co_return ok<C>();
        // The engine drops stale timers by their generation; one that still
        // arrives after the height was finalized must not finalize it again.
        if (!s.in_finalization_period) {
            TESSARIL_DEBUG(TARGET_TIMEOUT, "Ignoring FinalizeHeight timeout outside the finalization period");
            co_return ok<C>();
        }
        co_return co_await finalize_height<C>(s, m);
    }
    co_return ok<C>();
}

template <ct::Context C>
CoreStep<C, CoreResult<C>> on_polka_certificate(State<C>& s, const Metrics& m, ct::PolkaCertificate<C> cert) {
    TESSARIL_INFO(TARGET_LIVENESS, "Received polka certificate", log::kv("certificate.height", cert.height),
                  log::kv("certificate.round", cert.round));
    if (!(cert.height == s.height())) {
        TESSARIL_WARN(TARGET_LIVENESS, "Polka certificate height mismatch", log::kv("certificate.height", cert.height),
                      log::kv("consensus.height", s.height()));
        co_return ok<C>();
    }
    // Compares with the certificates the driver holds before asking for verification, so a
    // repeated certificate costs no signature checks and no further log entry.
    for (const auto& held : s.driver.polka_certificates()) {
        if (held.value_id == cert.value_id && held.round == cert.round && held.height == s.height()) {
            TESSARIL_DEBUG(TARGET_LIVENESS, "Polka certificate already known, ignoring",
                           log::kv("certificate.height", cert.height), log::kv("certificate.round", cert.round));
            co_return ok<C>();
        }
    }
    auto verdict = co_await verify_certificate<C, 18>(cert, s.validator_set(), s.params.threshold_params);
    if (!verdict) co_return std::move(verdict).error();
    if (!*verdict) {
        TESSARIL_WARN(TARGET_LIVENESS, "Invalid polka certificate: {}", verdict->error().message(),
                      log::kv("certificate", debug_string(cert)));
        co_return ok<C>();
    }
    // Only a certificate that passed verification reaches the log, and it does so before the
    // driver acts on it.
    TESSARIL_CORE_YIELD(fx_wal<C>(WalEntry<C>{cert}));
    co_return co_await apply_driver_input<C>(s, m, drv::Input<C>::make_polka_certificate(std::move(cert)));
}

template <ct::Context C>
CoreStep<C, CoreResult<C>> on_round_certificate(State<C>& s, const Metrics& m, ct::RoundCertificate<C> cert) {
    TESSARIL_INFO(TARGET_LIVENESS, "Received round certificate", log::kv("certificate.height", cert.height),
                  log::kv("certificate.round", cert.round));
    if (!(cert.height == s.height())) {
        TESSARIL_DEBUG(TARGET_LIVENESS, "Round certificate height mismatch", log::kv("certificate.height", cert.height),
                       log::kv("consensus.height", s.height()));
        co_return ok<C>();
    }
    // The two types have different limits. In round 3 a Precommit certificate for round 3 is still
    // useful and is let through, while a Skip certificate for round 3 is dropped, as it only
    // serves to move to a later round. For round 2 both are dropped.
    if (cert.cert_type == ct::RoundCertificateType::Precommit) {
        if (cert.round < s.round()) {
            TESSARIL_DEBUG(TARGET_LIVENESS, "Precommit round certificate from older round",
                           log::kv("certificate.round", cert.round), log::kv("consensus.round", s.round()));
            co_return ok<C>();
        }
    } else if (!(cert.round > s.round())) {
        TESSARIL_DEBUG(TARGET_LIVENESS, "Skip round certificate from same or older round",
                       log::kv("certificate.round", cert.round), log::kv("consensus.round", s.round()));
        co_return ok<C>();
    }
    auto verdict = co_await verify_certificate<C, 19>(cert, s.validator_set(), s.params.threshold_params);
    if (!verdict) co_return std::move(verdict).error();
    if (!*verdict) {
        TESSARIL_WARN(TARGET_LIVENESS, "Invalid round certificate: {}", verdict->error().message(),
                      log::kv("certificate", debug_string(cert)));
        co_return ok<C>();
    }
    // The certificate is broken up into its votes, which go to the driver one at a time. They skip
    // on_vote, because the certificate check above already covered them. An error part way leaves
    // the earlier votes applied.
    for (const auto& sig : cert.round_signatures) {
        auto vote = sig.vote_type == ct::VoteType::Prevote
                        ? s.ctx.new_prevote(cert.height, cert.round, sig.value_id, sig.address)
                        : s.ctx.new_precommit(cert.height, cert.round, sig.value_id, sig.address);
        ct::SignedVote<C> sv{std::move(vote), sig.signature};
        // Logged as the vote it stands for: a replay after a crash must
        // rebuild the tallies (and so the lock) these votes gave the driver,
        // or the node may vote against what it voted before the crash.
        TESSARIL_CORE_YIELD(fx_wal<C>(wal_vote<C>(sv)));
        TESSARIL_CORE_TRY(apply_driver_input<C>(s, m, drv::Input<C>::make_vote(std::move(sv))));
    }
    // Cancels the rebroadcast timer of the certificate's round; the timer of a later round entered
    // through these votes is a different one and keeps running.
    TESSARIL_CORE_YIELD(fx_cancel<C>(ct::Timeout::rebroadcast(cert.round)));
    co_return ok<C>();
}

// --- votes, proposals, own values -------------------------------------

template <ct::Context C>
CoreStep<C, CoreResult<C>> on_vote(State<C>& s, const Metrics& m, ct::SignedVote<C> sv) {
    const auto h = s.height();
    const Round r = s.round();
    const auto& v = sv.message;
#define TESSARIL_CORE_VOTE_FIELDS                                                                           \
    log::kv("consensus.height", h), log::kv("consensus.round", r), log::kv("vote.height", v.height),         \
        log::kv("vote.round", v.round), log::kv("vote.msg", pretty_vote(v)), log::kv("validator", v.validator_address)
#define TESSARIL_CORE_VOTE_FIELDS_SHORT \
    log::kv("consensus.height", h), log::kv("vote.height", v.height), log::kv("vote.round", v.round), \
        log::kv("validator", v.validator_address)
    if (v.height < h) {
        TESSARIL_DEBUG(TARGET_VOTE, "Received vote for lower height, dropping", TESSARIL_CORE_VOTE_FIELDS);
        co_return ok<C>();
    }
    if (v.height > h) {
        TESSARIL_DEBUG(TARGET_VOTE, "Received vote for higher height, queuing for later", TESSARIL_CORE_VOTE_FIELDS);
        // v refers into sv, which is moved on the next line, so the height is copied out first.
        const auto vh = v.height;
        s.buffer_input(vh, Input<C>::vote(std::move(sv)), m);
        co_return ok<C>();
    }
    if (r.is_nil()) {
        TESSARIL_DEBUG(TARGET_VOTE, "Received vote at round -1, queuing for later", TESSARIL_CORE_VOTE_FIELDS);
        // The current height has no round yet, so the vote is queued under this same height and
        // comes back when on_start_height takes the queue for it.
        s.buffer_input(h, Input<C>::vote(std::move(sv)), m);
        co_return ok<C>();
    }
    // Only a voter already counted for this type can send a duplicate, so
    // the scan of the round's votes is needed only then.
    if (const auto* rec = s.driver.vote_keeper().per_round(v.round);
        rec && rec->count_of(v.typ).voters.contains(v.validator_address)) {
        // Only an identical vote is dropped. A different vote by the same voter goes on to the
        // signature check and the driver, so that conflicting votes are not hidden here. Running
        // this before verification saves a signature check for each repeat.
        for (const auto& held : rec->received_votes)
            if (held == sv) co_return ok<C>();
    }
    const auto* validator = s.validator_set().get_by_address(v.validator_address);
    if (validator == nullptr) {
        TESSARIL_WARN(TARGET_VOTE, "Received vote from unknown validator", TESSARIL_CORE_VOTE_FIELDS_SHORT);
        co_return ok<C>();
    }
    // A copy, since the key is needed again for the extension check, after the run has been
    // suspended and resumed.
    const auto public_key = validator->public_key;
    auto valid = co_await verify_signature<C>(SignedConsensusMsg<C>::vote(sv), public_key);
    if (!valid) co_return std::move(valid).error();
    if (!*valid) {
        TESSARIL_WARN(TARGET_VOTE, "Received vote with invalid signature: {}", pretty_vote(v),
                      TESSARIL_CORE_VOTE_FIELDS_SHORT);
        co_return ok<C>();
    }
    // Extensions count only on precommits for a value; one attached to another vote is not checked
    // here and does not cause the vote to be dropped. A precommit for a value that comes without
    // an extension passes this point as well.
    if (v.typ == ct::VoteType::Precommit && v.value.is_val() && v.extension) {
        Effect<C> e = fx<C, 22>(effect::VerifyVoteExtension<C>{v.height, v.round, v.value.value(), *v.extension, public_key});
        Resume<C> res = co_yield std::move(e);
        if (res.kind() != Resume<C>::Kind::VoteExtensionValidity)
            co_return Error<C>::unexpected_resume(std::move(res), EXPECT_VOTE_EXTENSION_VALIDITY);
        const auto& verdict = std::get<7>(res.value);
        // A bad extension drops the whole vote, not just the extension, so the precommit is not
        // counted.
        if (!verdict) {
            TESSARIL_WARN(TARGET_VOTE, "Received vote with invalid extension: {}, reason: {}", pretty_vote(v),
                          message(verdict.error()), TESSARIL_CORE_VOTE_FIELDS_SHORT);
            co_return ok<C>();
        }
    }
    TESSARIL_INFO(TARGET_VOTE, "Received vote", TESSARIL_CORE_VOTE_FIELDS);
#undef TESSARIL_CORE_VOTE_FIELDS
#undef TESSARIL_CORE_VOTE_FIELDS_SHORT
    // The vote goes to the log after its checks and before the driver counts it. This node's own
    // votes take the same way through process_driver_output, so they are logged here before they
    // are published.
    TESSARIL_CORE_YIELD(fx_wal<C>(wal_vote<C>(sv)));
    co_return co_await apply_driver_input<C>(s, m, drv::Input<C>::make_vote(std::move(sv)));
}

template <ct::Context C>
CoreStep<C, CoreResult<C>> on_proposal(State<C>& s, const Metrics& m, ct::SignedProposal<C> sp) {
    const auto h = s.height();
    const Round r = s.round();
    const auto& p = sp.message;
    if (p.height < h) {
        TESSARIL_DEBUG(TARGET_PROPOSAL, "Received proposal for lower height, dropping", log::kv("consensus.height", h),
                       log::kv("consensus.round", r), log::kv("proposal.height", p.height),
                       log::kv("proposer", p.validator_address));
        co_return ok<C>();
    }
    if (p.height > h) {
        TESSARIL_DEBUG(TARGET_PROPOSAL, "Received proposal for higher height {}, queuing for later", p.height,
                       log::kv("consensus.height", h), log::kv("proposal.height", p.height));
        const auto ph = p.height;
        // Queued before any check of proposer or signature; both take place when the proposal is
        // replayed at its own height.
        s.buffer_input(ph, Input<C>::proposal(std::move(sp)), m);
        co_return ok<C>();
    }
    if (r.is_nil()) {
        TESSARIL_DEBUG(TARGET_PROPOSAL, "Received proposal at round -1, queuing for later", log::kv("consensus.height", h),
                       log::kv("proposal.height", p.height));
        s.buffer_input(h, Input<C>::proposal(std::move(sp)), m);
        co_return ok<C>();
    }
    const auto* validator = s.validator_set().get_by_address(p.validator_address);
    if (validator == nullptr) {
        TESSARIL_WARN(TARGET_PROPOSAL, "Received proposal from unknown validator", log::kv("consensus.height", h),
                      log::kv("proposal.height", p.height), log::kv("proposer", p.validator_address));
        co_return ok<C>();
    }
    // Asks for the proposer of the proposal's round, not of the current one, so proposals for
    // other rounds of this height are judged by their own round.
    const auto expected = s.ctx.select_proposer(s.validator_set(), p.height, p.round).address;
    if (!(expected == p.validator_address)) {
        TESSARIL_WARN(TARGET_PROPOSAL, "Received proposal from a non-proposer", log::kv("consensus.height", h),
                      log::kv("proposal.height", p.height), log::kv("proposer", p.validator_address),
                      log::kv("expected", expected));
        co_return ok<C>();
    }
    const auto public_key = validator->public_key;
    // Comes after the cheaper checks of height, membership and proposer, so a proposal that fails
    // one of those costs no signature check.
    auto valid = co_await verify_signature<C>(SignedConsensusMsg<C>::proposal(sp), public_key);
    if (!valid) co_return std::move(valid).error();
    if (!*valid) {
        TESSARIL_WARN(TARGET_PROPOSAL, "Received invalid signature for proposal: {}", pretty_proposal(p),
                      log::kv("consensus.height", h), log::kv("proposal.height", p.height),
                      log::kv("proposer", p.validator_address));
        co_return ok<C>();
    }
    TESSARIL_INFO(TARGET_PROPOSAL, "Received proposal", log::kv("consensus.height", h), log::kv("consensus.round", r),
                  log::kv("proposal.height", p.height), log::kv("proposal.round", p.round),
                  log::kv("proposal.msg", pretty_proposal(p)), log::kv("proposer", p.validator_address));
    s.store_proposal(sp);
    // With PartsOnly the proposal is not logged here. In that mode process_proposal builds a
    // proposal from each received value, and the value itself is logged by on_proposed_value.
    if (s.params.value_payload != ValuePayload::PartsOnly) {
        TESSARIL_CORE_YIELD(fx_wal<C>(wal_proposal<C>(sp)));
        if (s.params.value_payload == ValuePayload::ProposalOnly) {
            // With ProposalOnly the message carries the value itself, so it is stored as valid
            // right away and the lookup below can find both halves.
            ProposedValue<C> carried{p.height, p.round, p.pol_round, p.validator_address, p.value, ct::Validity::Valid};
            s.store_value(carried);
        }
    }
    // A full proposal is the signed proposal together with its value. If the value is not there
    // yet, the stored proposal waits, and process_proposal picks it up once the value arrives.
    const auto* full = s.full_proposal_keeper.full_proposal_for(p.height, p.round, p.value.id());
    if (full == nullptr) {
        TESSARIL_DEBUG(TARGET_PROPOSAL, "No full proposal for this round yet, stored proposal for later",
                       log::kv("proposal.height", p.height), log::kv("proposal.round", p.round));
        co_return ok<C>();
    }
    // The validity is the one stored with the value, so the driver may also be given a proposal
    // whose value is invalid.
    auto in = drv::Input<C>::make_proposal(*full->proposal, full->validity);
    co_return co_await apply_driver_input<C>(s, m, std::move(in));
}

template <ct::Context C>
CoreStep<C, CoreResult<C>> on_propose(State<C>& s, const Metrics& m, LocallyProposedValue<C> lpv) {
    if (!(lpv.height == s.height())) {
        TESSARIL_WARN(TARGET_PROPOSE, "Received locally proposed value for wrong height {}, current height: {}",
                      lpv.height, s.height());
        co_return ok<C>();
    }
    // The application may answer after the round has moved on. Such a value is dropped, since the
    // driver would otherwise propose it in the wrong round.
    if (!(lpv.round == s.round())) {
        TESSARIL_DEBUG(TARGET_PROPOSE, "Ignoring value for round {}, current round: {}", lpv.round, s.round());
        co_return ok<C>();
    }
    const auto& proposer = s.ctx.select_proposer(s.validator_set(), lpv.height, lpv.round).address;
    if (!(proposer == s.address())) {
        TESSARIL_WARN(TARGET_PROPOSE, "Not the proposer for round {}. Expected proposer: {}, we are: {}", lpv.round,
                      debug_string(proposer), debug_string(s.address()));
        co_return ok<C>();
    }
    m.consensus_start();
    // The valid round is nil because this is a fresh value, not one that gathered a polka in an
    // earlier round.
    ProposedValue<C> pv{lpv.height, lpv.round, Round::nil(), s.address(), lpv.value, ct::Validity::Valid};
    // The value is logged before it is stored and proposed. When the log is replayed, the GetValue
    // case can find it and propose it again instead of asking the application for another one.
    TESSARIL_CORE_YIELD(fx_wal<C>(WalEntry<C>{pv}));
    s.store_value(pv);
    co_return co_await apply_driver_input<C>(s, m, drv::Input<C>::propose_value(lpv.round, std::move(lpv.value)));
}

// --- driver glue --------------------------------------------------------

template <ct::Context C>
[[nodiscard]] Role role_in_round(const State<C>& s, const typename C::Address& proposer) {
    // The proposer test comes first: for the node's own address the result is Proposer whatever
    // is_active_validator says.
    if (proposer == s.address()) return Role::Proposer;
    return s.is_active_validator() ? Role::Validator : Role::None;
}

template <ct::Context C>
CoreStep<C, CoreResult<C>> apply_driver_input(State<C>& s, const Metrics& m, drv::Input<C> in) {
    using K = typename drv::Input<C>::Kind;
    const auto h = s.height();
    // The switch does what has to happen before the driver runs: effects for a new round,
    // cancelled timers, and a second height check for kinds that carry a message. Leaving it with
    // break means that the input goes on to the driver; co_return drops it as a success.
    switch (in.kind) {
    case K::NewRound: {
        m->round.set(in.round.as_i64());
        // A node entering a later round because of a round certificate passes that certificate on,
        // so others can enter too. Round 0 needs none, and a certificate that led into a different
        // round is not sent. The test for a defined round comes before as_u32, which is read only
        // when the round is not nil.
        if (const auto& rc = s.driver.round_certificate();
            in.round.is_defined() && in.round.as_u32() > 0 && s.is_active_validator() && rc && rc->enter_round == in.round) {
            const std::size_t n = rc->certificate.round_signatures.size();
            TESSARIL_INFO(TARGET_DRIVER, "Sending round certificate", log::kv("cert.certificate.height", rc->certificate.height),
                          log::kv("cert.enter_round", rc->enter_round), log::kv("number_of_votes", n));
            TESSARIL_CORE_YIELD(fx<C, 5>(LivenessMsg<C>{rc->certificate}));
        }
        const Role role = role_in_round(s, *in.proposer);
        TESSARIL_INFO(TARGET_DRIVER, "Starting new round", log::kv("height", in.height), log::kv("round", in.round),
                      log::kv("proposer", *in.proposer), log::kv("role", name(role)));
        // The votes of the old round must not be repeated by the rebroadcast timer of the new one,
        // so they are cleared before that timer is set.
        s.last_signed_prevote.reset();
        s.last_signed_precommit.reset();
        // The order matters: cancelling after the rebroadcast timer was scheduled would remove the
        // new timer together with the old ones.
        TESSARIL_CORE_YIELD(fx<C, 0>(effect::CancelAllTimeouts{}));
        TESSARIL_CORE_YIELD(fx<C, 3>(effect::StartRound<C>{in.height, in.round, *in.proposer, role}));
        TESSARIL_CORE_YIELD(fx_schedule<C>(ct::Timeout::rebroadcast(in.round)));
        break;
    }
    // The value has arrived, so the wait for it ends before the driver proposes.
    case K::ProposeValue: TESSARIL_CORE_YIELD(fx_cancel<C>(ct::Timeout::propose(in.round))); break;
    case K::Proposal:
        if (!(in.signed_proposal->message.height == h)) {
            TESSARIL_WARN(TARGET_DRIVER, "Received proposal for wrong height {}, current height: {}",
                          in.signed_proposal->message.height, h);
            co_return ok<C>();
        }
        break;
    case K::Vote: {
        const auto& v = in.vote->message;
        if (!(v.height == h)) {
            TESSARIL_WARN(TARGET_DRIVER, "Received vote for wrong height {}, current height: {}", v.height, h);
            co_return ok<C>();
        }
        const auto& d = s.driver.decision();
        // Counts precommits for the decided value that arrive between the decision and the
        // finalization. finalize_height restores the precommits again, so these late ones can
        // still enter the final certificate.
        if (s.in_finalization_period && v.typ == ct::VoteType::Precommit && d && v.round == d->round &&
            v.value == ct::NilOrVal<typename C::ValueId>::val(d->value.id()))
            m->additional_precommits.inc();
        break;
    }
    case K::CommitCertificate:
        if (!(in.commit_certificate->height == h)) {
            TESSARIL_WARN(TARGET_DRIVER, "Received commit certificate for wrong height {}, current height: {}",
                          in.commit_certificate->height, h);
            co_return ok<C>();
        }
        break;
    case K::PolkaCertificate:
        if (!(in.polka_certificate->height == h)) {
            TESSARIL_WARN(TARGET_DRIVER, "Received polka certificate for wrong height {}, current height: {}",
                          in.polka_certificate->height, h);
            co_return ok<C>();
        }
        break;
    case K::SyncDecision:
        if (!(in.proposal->height == h)) {
            TESSARIL_WARN(TARGET_DRIVER, "Received sync decision for wrong height {}, current height: {}",
                          in.proposal->height, h);
            co_return ok<C>();
        }
        break;
    case K::TimeoutElapsed: break;
    }

    // Taken before the driver runs, as processing may change the step; the comparison below
    // decides on the metrics and on cancelling the propose timer.
    const sm::Step previous = s.step();
    auto outputs = s.driver.process(std::move(in));
    // Nothing has been done with outputs at this point, but effects yielded in the switch above
    // and log entries made by the caller remain.
    if (!outputs) co_return Error<C>::driver_process(std::move(outputs).error());
    const sm::Step now = s.step();
    if (now != previous) {
        TESSARIL_DEBUG(TARGET_DRIVER, "Transitioned to new step", log::kv("step.previous", step_name(previous)),
                       log::kv("step.new", step_name(now)));
        if (now == sm::Step::Propose && s.driver.valid())
            TESSARIL_INFO(TARGET_DRIVER, "Entering Propose step with a valid value",
                          log::kv("round", s.driver.valid()->round));
        m.step_end(previous);
        m.step_start(now);
        // Once the node prevotes, the propose timer has served its purpose. It is cancelled before
        // the outputs are handled, so timers that those outputs set are not affected.
        if (now == sm::Step::Prevote) TESSARIL_CORE_YIELD(fx_cancel<C>(ct::Timeout::propose(s.round())));
    }
    // Outputs are handled in the driver's order. Handling one may run the driver again and deal
    // with its new outputs before the loop takes the next one here. The first error ends the loop
    // and drops the outputs that are left.
    for (auto& out : *outputs) TESSARIL_CORE_TRY(process_driver_output<C>(s, m, std::move(out)));
    co_return ok<C>();
}

template <ct::Context C>
CoreStep<C, CoreResult<C>> process_driver_output(State<C>& s, const Metrics& m, drv::Output<C> out) {
    using K = typename drv::Output<C>::Kind;
    switch (out.kind) {
    case K::NewRound: {
        // The driver names only height and round; the proposer is looked up here, and the new
        // round goes back in as an input.
        const auto proposer = s.ctx.select_proposer(s.validator_set(), out.height, out.round).address;
        co_return co_await apply_driver_input<C>(s, m, drv::Input<C>::new_round(out.height, out.round, proposer));
    }
    case K::Propose: {
        auto& p = *out.proposal;
        TESSARIL_INFO(TARGET_DRIVER, "Proposing value", log::kv("id", p.value.id()), log::kv("height", p.height),
                      log::kv("round", p.round));
        if (!s.is_active_validator()) co_return ok<C>();
        // After a restart the driver may not know what this node proposed
        // in an earlier life; a second proposal for the round would be an
        // equivocation.
        if (const auto* own = s.full_proposal_keeper.proposal_by(p.height, p.round, s.address());
            own && (!(own->message.value.id() == p.value.id()) || !(own->message.pol_round == p.pol_round))) {
            TESSARIL_WARN(TARGET_DRIVER, "Not signing a proposal that conflicts with our own earlier proposal",
                          log::kv("height", p.height), log::kv("round", p.round), log::kv("value", p.value.id()),
                          log::kv("signed_value", own->message.value.id()));
            co_return ok<C>();
        }
        auto signed_p = co_await sign_proposal<C>(std::move(p));
        if (!signed_p) co_return std::move(signed_p).error();
        // Kept as a local constant because on_proposal takes its own copy, while q and the later
        // effects still refer to this one across several suspensions.
        const ct::SignedProposal<C> sp = std::move(*signed_p);
        const auto& q = sp.message;
        if (q.pol_round.is_defined())
            TESSARIL_CORE_YIELD(fx<C, 9>(effect::RestreamProposal<C>{q.height, q.round, q.pol_round, q.validator_address,
                                                                     q.value.id()}));
        // The node treats its own proposal like one from a peer: it is verified, logged unless the
        // mode is PartsOnly, and given to the driver. Publishing comes after that, so a proposal
        // sent out in the other modes is already in the log.
        TESSARIL_CORE_TRY(on_proposal<C>(s, m, sp));
        if (s.params.value_payload != ValuePayload::PartsOnly)
            TESSARIL_CORE_YIELD(fx<C, 4>(SignedConsensusMsg<C>::proposal(sp)));
        if (q.pol_round.is_defined()) {
            // A reproposal relies on the polka of its earlier round, so that certificate is
            // published with it. Not having it ends the input with an error, although the proposal
            // has gone out by then.
            const auto* polka = s.polka_certificate(q.pol_round, q.value.id());
            if (polka == nullptr)
                co_return Error<C>::missing_polka_certificate(s.height(), q.pol_round, q.value.id(), "reproposal");
            TESSARIL_CORE_YIELD(fx<C, 5>(LivenessMsg<C>{*polka}));
        }
        co_return ok<C>();
    }
    case K::Vote: {
        auto& v = *out.vote;
        if (v.typ == ct::VoteType::Precommit && v.value.is_val()) {
            const auto id = v.value.value();
            // Runs before the check for an active validator below, so a node that does not vote
            // also discards what it no longer needs.
            s.driver.prune_votes_and_certificates(v.round);
            const Round dr = s.round();
            // From round 10 on, a precommit for a valid value also sends the proposal and its
            // polka once more; in round 9 it does not. This helps peers that missed them when a
            // height takes many rounds.
            if (dr.is_defined() && dr.as_u32() >= 10 && s.is_active_validator()) {
                if (const auto* e = s.driver.proposal_and_validity_for_round_and_value(v.round, id);
                    e && e->second == ct::Validity::Valid) {
                    // A copy, because e points into the driver's state and the run is suspended
                    // several times before the proposal is last used.
                    const ct::SignedProposal<C> sp = e->first;
                    const auto& q = sp.message;
                    TESSARIL_CORE_YIELD(fx<C, 9>(effect::RestreamProposal<C>{q.height, q.round, q.pol_round,
                                                                             q.validator_address, id}));
                    if (s.params.value_payload != ValuePayload::PartsOnly)
                        TESSARIL_CORE_YIELD(fx<C, 4>(SignedConsensusMsg<C>::proposal(sp)));
                    const auto* polka = s.polka_certificate(v.round, id);
                    if (polka == nullptr)
                        co_return Error<C>::missing_polka_certificate(s.height(), v.round, id, "precommit");
                    TESSARIL_CORE_YIELD(fx<C, 5>(LivenessMsg<C>{*polka}));
                }
            }
        }
        if (!s.is_active_validator()) co_return ok<C>();
        // After a restart the driver's own-vote guard starts empty, while
        // the vote keeper may hold what this node signed before the crash
        // (replayed from the log). Signing another target in that round
        // would be an equivocation: repeat the earlier vote instead.
        if (const auto* rec = s.driver.vote_keeper().per_round(v.round)) {
            for (const auto& held : rec->received_votes) {
                if (held.message.typ != v.typ || !(held.message.validator_address == s.address())) continue;
                // The same value again is not a conflict, so the scan stops and the vote is signed
                // as usual.
                if (held.message.value == v.value) break;
                TESSARIL_WARN(TARGET_DRIVER, "Not signing a vote that conflicts with our own earlier vote",
                              log::kv("vote_type", ct::name(v.typ)), log::kv("round", v.round),
                              log::kv("value", pretty_val(v.value)), log::kv("signed_value", pretty_val(held.message.value)));
                // The earlier vote becomes the last vote, so the rebroadcast timer set on the next
                // line sends that one and nothing new is signed.
                s.set_last_vote(held);
                TESSARIL_CORE_YIELD(fx_schedule<C>(ct::Timeout::rebroadcast(s.round())));
                co_return ok<C>();
            }
        }
        TESSARIL_INFO(TARGET_DRIVER, "Voting", log::kv("vote_type", ct::name(v.typ)), log::kv("value", pretty_val(v.value)),
                      log::kv("round", v.round));
        // The extension is added before signing, because the signer is given the complete vote.
        // on_vote then checks and logs the result like a vote from a peer.
        auto extended = co_await extend_vote<C>(std::move(v));
        if (!extended) co_return std::move(extended).error();
        auto signed_v = co_await sign_vote<C>(std::move(*extended));
        if (!signed_v) co_return std::move(signed_v).error();
        const ct::SignedVote<C> sv = std::move(*signed_v);
        // Our own vote can complete a quorum, so this call may already decide the height or move
        // to another round before the vote is published on the next line. A failure here keeps the
        // vote from being published.
        TESSARIL_CORE_TRY(on_vote<C>(s, m, sv));
        TESSARIL_CORE_YIELD(fx<C, 4>(SignedConsensusMsg<C>::vote(sv)));
        s.set_last_vote(sv);
        // Reads the round afresh, since on_vote may have moved it; a timer for the old round would
        // be ignored when it fires.
        TESSARIL_CORE_YIELD(fx_schedule<C>(ct::Timeout::rebroadcast(s.round())));
        co_return ok<C>();
    }
    case K::Decide: {
        const Round dr = out.round;
        const auto& p = *out.proposal;
        const auto id = p.value.id();
        TESSARIL_INFO(TARGET_DRIVER, "Decided", log::kv("round", dr), log::kv("height", p.height), log::kv("value", id));
        // Two places are checked because of the order in the Vote case. When our own precommit
        // completes the quorum, Decide is reached from within on_vote, before set_last_vote has
        // run. last_signed_precommit is then still empty, but the vote keeper already holds the
        // vote.
        bool precommitted = s.last_signed_precommit.has_value();
        if (const auto* rec = s.driver.vote_keeper().per_round(dr); rec && rec->precommit_of(s.address()))
            precommitted = true;
        // A late precommit is made only by an active validator that has not precommitted, when the
        // decision is for the current round and does not rest on a commit certificate that is
        // already held.
        if (s.is_active_validator() && !precommitted && dr == s.round() && s.driver.commit_certificate(dr, id) == nullptr) {
            TESSARIL_INFO(TARGET_DRIVER, "Late precommit for the decided value", log::kv("round", dr));
            auto precommit = s.ctx.new_precommit(s.height(), dr, ct::NilOrVal<typename C::ValueId>::val(id), s.address());
            auto extended = co_await extend_vote<C>(std::move(precommit));
            if (!extended) co_return std::move(extended).error();
            auto signed_v = co_await sign_vote<C>(std::move(*extended));
            if (!signed_v) co_return std::move(signed_v).error();
            const ct::SignedVote<C> sv = std::move(*signed_v);
            // Logged before it is published, so that a restarted node knows
            // it precommitted.
            TESSARIL_CORE_YIELD(fx_wal<C>(wal_vote<C>(sv)));
            // This vote is published and remembered but not passed to the driver, so the
            // certificate that decide builds next does not depend on it.
            TESSARIL_CORE_YIELD(fx<C, 4>(SignedConsensusMsg<C>::vote(sv)));
            s.set_last_vote(sv);
        }
        co_return co_await decide<C>(s, m);
    }
    case K::ScheduleTimeout: {
        const ct::Timeout t = *out.timeout;
        TESSARIL_INFO(TARGET_DRIVER, "Scheduling timeout", log::kv("round", t.round),
                      log::kv("step", timeout_kind_name(t.kind)));
        TESSARIL_CORE_YIELD(fx_schedule<C>(t));
        co_return ok<C>();
    }
    case K::GetValue: {
        if (!s.is_active_validator()) co_return ok<C>();
        const auto h = out.height;
        const Round r = out.round;
        // A value this node already has for the round, for example from a replayed log, is
        // proposed again. Asking the application could yield a different value, and with it a
        // second proposal for the same round.
        if (const auto* e = s.full_proposal_at_round_and_proposer(h, r, s.address())) {
            TESSARIL_INFO(TARGET_DRIVER, "Using already existing value", log::kv("height", h), log::kv("round", r));
            LocallyProposedValue<C> lpv{e->proposal->message.height, e->proposal->message.round, *e->value};
            co_return co_await on_propose<C>(s, m, std::move(lpv));
        }
        TESSARIL_INFO(TARGET_DRIVER, "Requesting value from application", log::kv("height", h), log::kv("round", r));
        // Only the request goes out here. The value comes back later as a separate Propose input,
        // which on_propose checks against the height and round of that time.
        TESSARIL_CORE_YIELD(fx<C, 8>(effect::GetValue<C>{h, r, *out.timeout}));
        co_return ok<C>();
    }
    }
    co_return ok<C>();
}

// --- decision and finalization ------------------------------------------

template <ct::Context C>
CoreStep<C, CoreResult<C>> log_and_finalize(State<C>& s, ct::CommitCertificate<C> cert, ct::VoteExtensions<C> ext) {
    TESSARIL_DEBUG(TARGET_DECIDE, "Finalizing height", log::kv("height", cert.height), log::kv("round", cert.round));
    // The take calls hand the collected evidence over to this effect. The braces evaluate from
    // left to right, so the proposals are taken before the votes.
    effect::Evidence<C> evidence{s.driver.take_proposal_evidence(), s.driver.take_vote_evidence()};
    TESSARIL_CORE_YIELD(fx<C, 13>(effect::Finalize<C>{std::move(cert), std::move(ext), std::move(evidence)}));
    co_return ok<C>();
}

template <ct::Context C>
CoreStep<C, CoreResult<C>> decide(State<C>& s, const Metrics& m) {
    TESSARIL_CHECK_MSG(s.driver.step_is_commit(), "decide can only be called in Commit step");
    const auto h = s.height();
    const Round consensus_round = s.round();
    const auto& decision = s.driver.decision();
    if (!decision) co_return Error<C>::at(Error<C>::Kind::DecisionNotFound, h, consensus_round);
    // Round, value and id are copied, because they are still needed after the run has been
    // suspended for verification and for the Decide effect.
    const Round proposal_round = decision->round;
    const auto value = decision->value;
    const auto id = value.id();

    std::optional<ct::CommitCertificate<C>> cert;
    ct::VoteExtensions<C> ext;
    bool via_sync = false;
    // A held certificate for the decided value is used as it is, and the decision counts as
    // synced. Its extensions stay empty, since there are no tallied precommits to take them from.
    if (const auto* held = s.driver.commit_certificate(proposal_round, id)) {
        cert = *held;
        via_sync = true;
    } else {
        auto precommits = s.restore_precommits(h, proposal_round, value);
        // The extensions have to come out before the precommits are moved into the certificate.
        ext = extract_vote_extensions<C>(precommits);
        cert = ct::CommitCertificate<C>::make(h, proposal_round, id, std::move(precommits));
        auto verdict = co_await verify_commit_certificate<C>(*cert, s.validator_set(), s.params.threshold_params);
        if (!verdict) co_return std::move(verdict).error();
        // The certificate was built from votes this node checked and counted itself, so a failed
        // verification means that the state contradicts itself; the process stops instead of
        // dropping an input.
        TESSARIL_CHECK_MSG(*verdict, fmt::format("Decide: Commit certificate is not valid: {}", verdict->error().message()));
    }
    // The consensus time is closed only for decisions in round 0, whereas the block time on the
    // next line is closed for each decision.
    if (consensus_round == Round::some(0)) m.consensus_end();
    m.block_end();
    m->consensus_round.observe(static_cast<double>(consensus_round.as_i64()));
    m->proposal_round.observe(static_cast<double>(proposal_round.as_i64()));

    // Certificate and extensions are copied into the effect, as log_and_finalize may still need
    // both afterwards.
    TESSARIL_CORE_YIELD(fx<C, 12>(effect::Decide<C>{*cert, ext}));

    // Three cases finalize at once: no target time, a decision from a held certificate, and a
    // target time that has already passed. Otherwise the height stays open to collect more
    // precommits.
    if (!s.target_time) {
        TESSARIL_DEBUG(TARGET_DECIDE, "No target time set, finalizing immediately", log::kv("height", h));
        co_return co_await log_and_finalize<C>(s, std::move(*cert), std::move(ext));
    }
    if (via_sync) {
        TESSARIL_DEBUG(TARGET_DECIDE, "Decision via sync, finalizing immediately", log::kv("height", h));
        co_return co_await log_and_finalize<C>(s, std::move(*cert), std::move(ext));
    }
    TESSARIL_CHECK_MSG(s.height_start_time.has_value(), "height_start_time must be set when target_time is set");
    const auto now = s.clock();
    // If the clock reads earlier than the start of the height, the elapsed time counts as zero, so
    // the cast to an unsigned number below cannot produce a huge value.
    const auto elapsed_ns = now > *s.height_start_time ? now - *s.height_start_time : std::chrono::nanoseconds(0);
    const auto elapsed = ct::Duration::from_nanos(static_cast<std::uint64_t>(elapsed_ns.count()));
    const ct::Duration target = *s.target_time;
    if (elapsed >= target) {
        TESSARIL_DEBUG(TARGET_DECIDE, "Target time exceeded, finalizing immediately", log::kv("height", h),
                       log::kv("elapsed", debug_string(elapsed)), log::kv("target_time", debug_string(target)));
        co_return co_await log_and_finalize<C>(s, std::move(*cert), std::move(ext));
    }
    const std::uint64_t target_ns = target.secs * ct::Duration::NANOS_PER_SEC + target.nanos;
    const std::uint64_t elapsed_total = elapsed.secs * ct::Duration::NANOS_PER_SEC + elapsed.nanos;
    // Cannot wrap below zero, because elapsed is less than target here. With a target of 2 s and
    // 500 ms elapsed, the remaining time is 1,500,000,000 ns, or 1.5 s.
    const ct::Duration remaining = ct::Duration::from_nanos(target_ns - elapsed_total);
    TESSARIL_DEBUG(TARGET_DECIDE, "Entering finalization period", log::kv("height", h),
                   log::kv("remaining", debug_string(remaining)));
    // Set before the timer is scheduled: on_timeout_elapsed ignores a FinalizeHeight timeout while
    // this flag is false, and finalize_height stops the process without it.
    s.in_finalization_period = true;
    TESSARIL_CORE_YIELD(fx_schedule<C>(ct::Timeout{ct::TimeoutKind::finalize_height(remaining), consensus_round}));
    co_return ok<C>();
}

template <ct::Context C>
CoreStep<C, CoreResult<C>> finalize_height(State<C>& s, const Metrics&) {
    TESSARIL_CHECK_MSG(s.driver.step_is_commit(), "finalize_height can only be called in Commit step");
    TESSARIL_CHECK_MSG(s.in_finalization_period, "finalize_height can only be called during finalization period");
    const auto h = s.height();
    const auto& decision = s.driver.decision();
    if (!decision) co_return Error<C>::at(Error<C>::Kind::DecisionNotFound, h, s.round());
    const Round proposal_round = decision->round;
    const auto value = decision->value;
    // The precommits are restored anew rather than kept from decide, so those that arrived during
    // the finalization period are included.
    auto precommits = s.restore_precommits(h, proposal_round, value);
    auto ext = extract_vote_extensions<C>(precommits);
    auto cert = ct::CommitCertificate<C>::make(h, proposal_round, value.id(), std::move(precommits));
    // The certificate may hold other signatures than the one checked in decide, so it is verified
    // again before it is given out.
    auto verdict = co_await verify_commit_certificate<C>(cert, s.validator_set(), s.params.threshold_params);
    if (!verdict) co_return std::move(verdict).error();
    TESSARIL_CHECK_MSG(*verdict, "Finalize: Commit certificate is not valid");
    // Cleared before the Finalize effect is yielded, so another FinalizeHeight timeout for this
    // height finds the period closed and is ignored.
    s.in_finalization_period = false;
    co_return co_await log_and_finalize<C>(s, std::move(cert), std::move(ext));
}

// --- proposed and synced values -----------------------------------------

template <ct::Context C>
CoreStep<C, CoreResult<C>> maybe_sync_decision(State<C>& s, const Metrics& m, ProposedValue<C> pv, ValueOrigin origin) {
    const auto id = pv.value.id();
    // A certificate says that the network committed a value which this node holds to be invalid.
    // That is logged as an error, and the driver is not told to decide.
    if (pv.validity == ct::Validity::Invalid) {
        TESSARIL_ERROR(TARGET_SYNC, "Commit certificate for invalid value from {}", ct::name(origin),
                       log::kv("height", pv.height), log::kv("round", pv.round), log::kv("value_id", id));
        co_return ok<C>();
    }
    TESSARIL_DEBUG(TARGET_SYNC, "Using sync decision path", log::kv("height", pv.height), log::kv("round", pv.round),
                   log::kv("value_id", id));
    // The driver gets an unsigned proposal with a nil proof-of-lock round: the commit certificate
    // it already holds backs the decision, so no proposer signature is needed.
    auto proposal = s.ctx.new_proposal(pv.height, pv.round, pv.value, Round::nil(), pv.proposer);
    co_return co_await apply_driver_input<C>(s, m, drv::Input<C>::sync_decision(std::move(proposal)));
}

template <ct::Context C>
CoreStep<C, CoreResult<C>> process_proposal(State<C>& s, const Metrics& m, ProposedValue<C> pv, ct::Validity validity) {
    if (s.params.value_payload == ValuePayload::PartsOnly) {
        // The proposer named by a value comes from its parts, not from a
        // signature this core checked: a value that names anyone but the
        // round's proposer must not reach the driver, which holds one
        // proposer per round.
        if (pv.round.is_nil() || !(s.ctx.select_proposer(s.validator_set(), pv.height, pv.round).address == pv.proposer)) {
            // With a nil round no proposer can be selected, so the value's own proposer is shown
            // in the log instead.
            const auto expected = pv.round.is_nil() ? pv.proposer
                                                    : s.ctx.select_proposer(s.validator_set(), pv.height, pv.round).address;
            TESSARIL_WARN(TARGET_VALUE, "Received proposal from a non-proposer", log::kv("consensus.height", s.height()),
                          log::kv("proposal.height", pv.height), log::kv("proposer", pv.proposer),
                          log::kv("expected", expected));
            co_return ok<C>();
        }
        auto implied = s.ctx.new_proposal(pv.height, pv.round, pv.value, pv.valid_round, pv.proposer);
        // The proposal names pv.proposer, but its signature comes from this node's engine. It
        // gives the keeper the signed half that it pairs with the value; this step stores it and
        // does not publish it.
        auto signed_p = co_await sign_proposal<C>(std::move(implied));
        if (!signed_p) co_return std::move(signed_p).error();
        s.store_proposal(*signed_p);
    }
    // The same value may have been proposed in several rounds of the height, so each matching
    // proposal is given to the driver with this validity. If no proposal has arrived yet, the list
    // is empty, and on_proposal finishes the work later.
    auto proposals = s.full_proposal_keeper.full_proposals_with_id(pv.height, pv.value.id());
    for (auto& sp : proposals) {
        TESSARIL_DEBUG(TARGET_VALUE, "We have a full proposal for this round, checking...",
                       log::kv("proposal.height", sp.message.height), log::kv("proposal.round", sp.message.round),
                       log::kv("validity", ct::name(validity)));
        TESSARIL_CORE_TRY(apply_driver_input<C>(s, m, drv::Input<C>::make_proposal(std::move(sp), validity)));
    }
    co_return ok<C>();
}

template <ct::Context C>
CoreStep<C, CoreResult<C>> on_proposed_value(State<C>& s, const Metrics& m, input::ProposedValueInput<C> in) {
    auto& pv = in.value;
    if (pv.height < s.height()) {
        TESSARIL_DEBUG(TARGET_VALUE, "Received value for lower height, dropping");
        co_return ok<C>();
    }
    if (pv.height > s.height()) {
        TESSARIL_DEBUG(TARGET_VALUE, "Received value for higher height, queuing for later",
                       log::kv("consensus.height", s.height()), log::kv("value.height", pv.height));
        // pv is moved into the queued input on the next line, so its height is read first.
        const auto vh = pv.height;
        s.buffer_input(vh, Input<C>::proposed_value(std::move(pv), in.origin), m);
        co_return ok<C>();
    }
    // Logged before it is stored, so a replay can bring back values that the driver already relied
    // on.
    TESSARIL_CORE_YIELD(fx_wal<C>(WalEntry<C>{pv}));
    // The validity that goes on to process_proposal is the one store_value returns, which need not
    // be the one that came with this input.
    const ct::Validity validity = s.store_value(pv);
    const auto id = pv.value.id();
    // If a commit certificate for this height, round and value was synced earlier, the value was
    // the last thing lacking and the height can be decided. The loop returns as soon as it calls
    // the next step, so it does not go on over the driver's list after a suspension.
    for (const auto& c : s.driver.commit_certificates()) {
        if (c.height == pv.height && c.round == pv.round && c.value_id == id)
            co_return co_await maybe_sync_decision<C>(s, m, std::move(pv), in.origin);
    }
    co_return co_await process_proposal<C>(s, m, std::move(pv), validity);
}

template <ct::Context C>
CoreStep<C, CoreResult<C>> process_commit_certificate(State<C>& s, const Metrics& m, ct::CommitCertificate<C> cert) {
    const std::size_t n = cert.commit_signatures.size();
    TESSARIL_DEBUG(TARGET_SYNC, "Processing certificate", log::kv("certificate.height", cert.height),
                   log::kv("signatures", n));
    auto verdict = co_await verify_commit_certificate<C>(cert, s.validator_set(), s.params.threshold_params);
    if (!verdict) co_return std::move(verdict).error();
    // Unlike the certificates handled above, a bad one is returned as an error here:
    // on_value_response catches it and reports the peer.
    if (!*verdict) co_return Error<C>::invalid_commit_certificate(cert, verdict->error());
    // Copied out because the certificate is moved into the driver input below.
    const auto h = cert.height;
    const Round r = cert.round;
    const auto id = cert.value_id;
    // The certificate goes to the driver before the value is looked up, so that decide finds it
    // there and takes the decision as synced.
    TESSARIL_CORE_TRY(apply_driver_input<C>(s, m, drv::Input<C>::make_commit_certificate(std::move(cert))));
    // If the value came earlier by way of a proposal, the height is decided right away without
    // waiting for the synced bytes. Otherwise the certificate waits in the driver for
    // on_proposed_value.
    if (auto found = s.full_proposal_keeper.get_value_by_id(h, id)) {
        const auto proposer = s.ctx.select_proposer(s.validator_set(), h, r).address;
        ProposedValue<C> pv{h, r, Round::nil(), proposer, *found.value, found.validity};
        co_return co_await maybe_sync_decision<C>(s, m, std::move(pv), ValueOrigin::Consensus);
    }
    co_return ok<C>();
}

template <ct::Context C>
CoreStep<C, CoreResult<C>> on_value_response(State<C>& s, const Metrics& m, ct::ValueResponse<C> resp) {
    const auto& cert = resp.certificate;
    if (cert.height < s.height()) {
        TESSARIL_DEBUG(TARGET_SYNC, "Received value response for lower height, ignoring",
                       log::kv("consensus.height", s.height()), log::kv("certificate.height", cert.height));
        co_return ok<C>();
    }
    if (cert.height > s.height()) {
        TESSARIL_WARN(TARGET_SYNC, "Received sync value response for higher height; should have been buffered by sync actor",
                      log::kv("consensus.height", s.height()), log::kv("certificate.height", cert.height));
        co_return ok<C>();
    }
    const std::size_t n = cert.commit_signatures.size();
    TESSARIL_INFO(TARGET_SYNC, "Processing value response", log::kv("certificate.height", cert.height),
                  log::kv("signatures", n));
    const auto proposer = s.ctx.select_proposer(s.validator_set(), cert.height, cert.round).address;
    // The certificate is passed as a copy, because the response is still needed for the error
    // report or for handing it on.
    auto result = co_await process_commit_certificate<C>(s, m, cert);
    // Whatever goes wrong in processing, including a driver error or a wrong resume, is turned
    // into a report that names the peer, and the input itself succeeds.
    if (!result) {
        TESSARIL_ERROR(TARGET_SYNC, "Error when processing commit certificate: {}", result.error().message());
        TESSARIL_CORE_YIELD(fx<C, 11>(effect::InvalidSyncValue<C>{resp.peer, cert.height, std::move(result).error()}));
        co_return ok<C>();
    }
    // Outside the commit step the certificate was accepted but the value is still unknown, so the
    // whole response goes to the engine. The value then returns as a ProposedValue input and meets
    // the certificate in on_proposed_value.
    if (!s.driver.step_is_commit()) {
        TESSARIL_CORE_YIELD(fx<C, 10>(effect::SyncValue<C>{std::move(resp), proposer}));
        co_return ok<C>();
    }
    TESSARIL_DEBUG(TARGET_SYNC,
                   "Decided using existing proposed value and certificate from sync; skip forwarding of value bytes to "
                   "the application",
                   log::kv("certificate.height", cert.height));
    co_return ok<C>();
}

// --- dispatch -------------------------------------------------------------

template <ct::Context C>
CoreStep<C, CoreResult<C>> handle_input_step(State<C>& s, const Metrics& m, Input<C> in) {
    // The numbers in the get calls are the positions of the alternatives in the input's variant
    // and have to agree with Input's kinds. The replay in on_start_height comes through here.
    switch (in.kind()) {
    case Input<C>::Kind::StartHeight: co_return co_await on_start_height<C>(s, m, std::get<0>(std::move(in.value)));
    case Input<C>::Kind::Vote: co_return co_await on_vote<C>(s, m, std::get<1>(std::move(in.value)));
    case Input<C>::Kind::Proposal: co_return co_await on_proposal<C>(s, m, std::get<2>(std::move(in.value)));
    case Input<C>::Kind::PolkaCertificate:
        co_return co_await on_polka_certificate<C>(s, m, std::get<3>(std::move(in.value)));
    case Input<C>::Kind::RoundCertificate:
        co_return co_await on_round_certificate<C>(s, m, std::get<4>(std::move(in.value)));
    case Input<C>::Kind::Propose: co_return co_await on_propose<C>(s, m, std::get<5>(std::move(in.value)));
    case Input<C>::Kind::TimeoutElapsed: co_return co_await on_timeout_elapsed<C>(s, m, std::get<6>(in.value));
    case Input<C>::Kind::ProposedValue: co_return co_await on_proposed_value<C>(s, m, std::get<7>(std::move(in.value)));
    case Input<C>::Kind::SyncValueResponse:
        co_return co_await on_value_response<C>(s, m, std::get<8>(std::move(in.value)));
    }
    co_return ok<C>();
}

}  // namespace handle

/// The coroutine of one input; see the file comment.
template <ct::Context C>
CoreRun<C> handle_input(State<C>& s, const Metrics& m, Input<C> in) {
    // The same dispatch as handle_input_step, without its frame: the top of
    // every run goes straight to its handler.
    using K = typename Input<C>::Kind;
    // The branches mirror handle_input_step, so a new input kind has to be added in both places.
    // State and metrics are held by reference until the run ends, and the input lives in the
    // coroutine's own frame.
    switch (in.kind()) {
    case K::StartHeight: co_return co_await handle::on_start_height<C>(s, m, std::get<0>(std::move(in.value)));
    case K::Vote: co_return co_await handle::on_vote<C>(s, m, std::get<1>(std::move(in.value)));
    case K::Proposal: co_return co_await handle::on_proposal<C>(s, m, std::get<2>(std::move(in.value)));
    case K::PolkaCertificate: co_return co_await handle::on_polka_certificate<C>(s, m, std::get<3>(std::move(in.value)));
    case K::RoundCertificate: co_return co_await handle::on_round_certificate<C>(s, m, std::get<4>(std::move(in.value)));
    case K::Propose: co_return co_await handle::on_propose<C>(s, m, std::get<5>(std::move(in.value)));
    case K::TimeoutElapsed: co_return co_await handle::on_timeout_elapsed<C>(s, m, std::get<6>(in.value));
    case K::ProposedValue: co_return co_await handle::on_proposed_value<C>(s, m, std::get<7>(std::move(in.value)));
    case K::SyncValueResponse: co_return co_await handle::on_value_response<C>(s, m, std::get<8>(std::move(in.value)));
    }
    co_return handle::ok<C>();
}

}  // namespace qor_rarodadezuva_core_consensus
