/*
 * Carries out the effects yielded by the consensus core and answers each with a resume value or an
 * error. A call goes through one switch on the effect's kind, which works inline or passes to a
 * helper. Signing, log writes and publishing are tied together by two shared objects, the record
 * of own messages and the durability mark: signing fills the record, log writes update both, and
 * publishing consults both before anything leaves. Some host answers are awaited inside the
 * effect, while others come back later as messages in the actor's own mailbox, so the core resumes
 * before they arrive.
 */
#pragma once
// The consensus actor's effect handler: the one place where the engine
// carries out what the core asks (timers, the write-ahead log, the network,
// the host, signing and verification, value sync, metrics, the event bus).
//
// Own signed messages leave only when durable: before an own vote or
// proposal goes out, the log must hold it and every append and flush of the
// height must have succeeded; otherwise the message is withheld. A signing
// request that conflicts with an own message of the height is refused.

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessaril/actor/actor.hpp"
#include "tessaril/core_consensus/effect.hpp"
#include "tessaril/core_consensus/types.hpp"
#include "tessaril/engine/consensus/msg.hpp"
#include "tessaril/engine/consensus/own_record.hpp"
#include "tessaril/engine/consensus/phase.hpp"
#include "tessaril/engine/consensus/process.hpp"
#include "tessaril/engine/events.hpp"
#include "tessaril/engine/host.hpp"
#include "tessaril/engine/network.hpp"
#include "tessaril/engine/sync.hpp"
#include "tessaril/engine/util/output_port.hpp"
#include "tessaril/engine/util/timers.hpp"
#include "tessaril/engine/wal/wal.hpp"
#include "tessaril/log.hpp"
#include "tessaril/signing/signing.hpp"

namespace qor_rarodadezuva_engine::consensus {

namespace actor = tessaril::actor;
namespace sig = qor_rarodadezuva_signing;
namespace log = tessaril::log;

// Answered by vote signing, proposal signing and extension signing when the signer pointer is
// empty. It goes out through `EffectError::fault`, unlike a signer that is present but fails,
// which gives a plain error or, for an extension, no error at all.
inline constexpr const char* NO_SIGNER =
    "BUG: signing effect produced but no signer configured; this node should not be a validator";
// Shared by `decide` and `finalize`, which both check for an empty signature list before they tell
// the host or the event bus anything.
inline constexpr const char* NO_COMMIT_SIGNATURES = "BUG: decision certificate carries no commit signature";

/// The core's durations in the runtime's clock.
[[nodiscard]] inline rt::Duration to_runtime(const ct::Duration& d) {
    // The sum is taken in nanoseconds before the cast, so the fraction survives: 1 second and
    // 500,000,000 nanos become 1,500,000,000 ns. The cast then truncates toward zero if the
    // runtime's unit is coarser.
    return std::chrono::duration_cast<rt::Duration>(std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos));
}

/// What the effects use of the actor's fixed arguments.
template <ct::Context C>
struct EffectPorts {
    C ctx;
    typename C::Address address{};  ///< the node's own validator address
    actor::ActorRef<host::HostMsg<C>> host;
    actor::ActorRef<network::Msg<C>> network;
    actor::ActorRef<wal::Msg<C>> wal;
    util::output_port::OutputPortRef<sync::Msg<C>> sync_port;
    std::shared_ptr<sig::Signer<C>> signer;  ///< absent on a node that is not configured as a validator
    std::shared_ptr<sig::Verifier<C>> verifier;
    std::optional<cc::Metrics> metrics;  ///< always set once the actor runs
    events::TxEvent<C> tx_event;
    actor::ActorRef<Msg<C>> myself;
};

/// What the effects use of the actor's state, as it is at the call.
template <ct::Context C>
struct EffectState {
    Phase phase = Phase::Unstarted;
    // While this is false, `wal_flush` and `wal_append` do nothing and answer true, and the
    // durability checks before publishing let messages pass.
    bool is_validator = false;
    typename C::Height height{};             ///< the core's current height, when `height_ref` is unset
    const typename C::Height* height_ref = nullptr;  ///< the live core's height, read at each effect
    // This pointer, `own` and `durability` are borrowed and start out null, yet the handler
    // dereferences them without a check. They must be set before the first effect that needs them
    // and stay valid while a task is running.
    util::timers::TimerScheduler<ct::Timeout>* timers = nullptr;
    ct::LinearTimeouts timeouts;
    OwnRecord<C>* own = nullptr;
    Durability<C>* durability = nullptr;
};

// Holds references to the ports and the state, not copies, so a change the actor makes to its
// phase or validator role is seen by the next effect, and even by a running one after it resumes.
// Both objects must outlive the handler and every task it has started.
template <ct::Context C>
class EffectHandler {
public:
    using Height = typename C::Height;
    using H = host::HostMsg<C>;
    using N = network::Msg<C>;
    using W = wal::Msg<C>;
    using Ev = events::Event<C>;
    using R = cc::Resume<C>;
    using K = typename cc::Effect<C>::Kind;

    EffectHandler(EffectPorts<C>& ports, EffectState<C>& state) : m_p(ports), m_s(state) {}

    // The returned task keeps a reference to the effect across its suspensions, so the caller must
    // keep the effect alive until the task has finished.
    rt::Task<EffectResult<C>> operator()(const cc::Effect<C>& e) { return handle(e); }

    // --- the log ------------------------------------------------------------

    /// Flushes the log unless replaying or not a validator; a failure is
    /// logged, marks the height not durable, and answers false.
    rt::Task<bool> wal_flush() {
        // True here means that nothing had to be done, not that anything reached the disk. During
        // replay the entries come from the log itself, and writing them again would duplicate
        // them. This is why `ensure_durable` asks the own-message record as well and does not rely
        // on this answer alone.
        if (m_s.phase == Phase::Recovering || !m_s.is_validator) co_return true;
        co_return co_await flush_now();
    }

    /// Appends an entry unless replaying or not a validator; a failure is
    /// logged, marks the height not durable, and answers false.
    rt::Task<bool> wal_append(Height height, cc::WalEntry<C> entry) {
        if (m_s.phase == Phase::Recovering || !m_s.is_validator) co_return true;
        co_return co_await append_now(std::move(height), std::move(entry));
    }

private:
    // Flushes whatever the phase, which lets `ensure_durable` write during replay too. Failure can
    // come at two levels: the outer result says whether the log actor could be asked and answered,
    // the inner one whether the flush itself worked. Either one marks the height through
    // `durability`.
    rt::Task<bool> flush_now() {
        auto r = co_await actor::call<wal::Reply>(m_p.wal, [](actor::ReplyPort<wal::Reply> port) {
            return W{typename W::Flush{std::move(port)}};
        });
        if (!r) {
            TESSARIL_ERROR(TARGET, "Failed to send Flush command to WAL: {}", r.error().message());
            m_s.durability->failed();
            co_return false;
        }
        if (!*r) {
            TESSARIL_ERROR(TARGET, "Failed to flush WAL to disk: {}", r->error().message());
            m_s.durability->failed();
            co_return false;
        }
        co_return true;
    }

    rt::Task<bool> append_now(Height height, cc::WalEntry<C> entry) {
        // The entry is moved into the message below, so a copy is kept for the bookkeeping that
        // follows a successful reply.
        const cc::WalEntry<C> kept = entry;
        auto r = co_await actor::call<wal::Reply>(m_p.wal, [&](actor::ReplyPort<wal::Reply> port) {
            return W{typename W::Append{height, std::move(entry), std::move(port)}};
        });
        if (!r) {
            TESSARIL_ERROR(TARGET, "Failed to send Append command to WAL actor: {}", r.error().message());
            m_s.durability->failed();
            co_return false;
        }
        if (!*r) {
            TESSARIL_ERROR(TARGET, "Failed to append entry to WAL: {}", r->error().message());
            m_s.durability->failed();
            co_return false;
        }
        // Reached only once the log has confirmed the append. After a failure the record is not
        // told of the entry, so it is not counted as logged on the strength of a mere attempt.
        note_logged(kept);
        m_s.own->logged(kept);
        co_return true;
    }

    // What the log now holds of this node's own messages and values.
    void note_logged(const cc::WalEntry<C>& e) {
        // Entries are told apart by their position in the variant: 0 is a signed message and 2 a
        // proposed value. Reordering the alternatives would break this. Messages and values of
        // other validators, and entries of other kinds, leave the own record untouched here.
        if (const auto* m = std::get_if<0>(&e.entry)) {
            if (signer_of(*m) == m_p.address) {
                m_s.own->record(*m);
                m_s.own->mark_logged(*m);
            }
        } else if (const auto* v = std::get_if<2>(&e.entry)) {
            if (v->proposer == m_p.address) m_s.own->record(*v);
        }
    }

    // A message is taken to be a proposal whenever it is not a vote; the second pointer is not
    // checked, so a third kind of message would need a branch of its own.
    [[nodiscard]] static typename C::Address signer_of(const cc::SignedConsensusMsg<C>& m) {
        if (const auto* v = m.as_vote()) return v->message.validator_address;
        return m.as_proposal()->message.validator_address;
    }

    // Makes an own signed message durable before it leaves: appended when
    // the log does not hold it yet, then flushed. Error text when it must
    // be withheld.
    rt::Task<std::optional<std::string>> ensure_durable(const cc::SignedConsensusMsg<C>& m, bool flushed) {
        // Messages signed by others are relayed without any log requirement, since they bind this
        // node to nothing.
        if (!m_s.is_validator || signer_of(m) != m_p.address) co_return std::nullopt;
        const Height h = m.height();
        // `flushed` counts only for a message the log already holds. For one it lacks, the append
        // and flush below replace that answer: with `flushed` true and a failing append, `ok` ends
        // false and the message is withheld.
        bool ok = flushed;
        if (!m_s.own->is_logged(m)) {
            ok = co_await append_now(h, cc::WalEntry<C>{m});
            if (ok) ok = co_await flush_now();
        } else if (m_s.phase == Phase::Recovering) {
            ok = true;  // read back from the log: already durable
        }
        // A successful flush is not enough by itself. If an earlier append of the same height
        // failed, the height is no longer durable, and this message is withheld even though its
        // own write went through.
        if (!ok || !m_s.durability->is_durable(h)) co_return withholding_text(h);
        co_return std::nullopt;
    }

    // Effects with no result to report answer `R::cont()`. A refused send, a withheld message or a
    // failed call becomes an `EffectError` instead, and it is up to the caller to treat it.
    rt::Task<EffectResult<C>> handle(const cc::Effect<C>& e) {
        switch (e.kind()) {
        case K::CancelAllTimeouts: m_s.timers->cancel_all(); co_return R::cont();
        case K::CancelTimeout: m_s.timers->cancel(e.template get<K::CancelTimeout>().timeout); co_return R::cont();
        case K::ScheduleTimeout: {
            const auto& t = e.template get<K::ScheduleTimeout>().timeout;
            // The duration is looked up when the timer starts, so later changes to `timeouts` do
            // not affect timers that are already running.
            m_s.timers->start_timer(t, to_runtime(m_s.timeouts.duration_for(t)));
            co_return R::cont();
        }
        case K::StartRound: co_return co_await start_round(e.template get<K::StartRound>());
        case K::PublishConsensusMsg: {
            const auto& m = e.template get<K::PublishConsensusMsg>();
            // The flush comes first so that entries appended earlier are on disk before this
            // message can be seen by others. Its answer is handed on, because a message that is
            // already logged needs no second append, only a flush that worked.
            const bool flushed = co_await wal_flush();
            if (auto withheld = co_await ensure_durable(m, flushed)) co_return EffectError{std::move(*withheld)};
            // Emitted after the durability check but before the network send, so a subscriber can
            // see this event even when the broadcast then fails.
            m_p.tx_event.send([&] { return Ev{typename Ev::Published{m}}; });
            if (!m_p.network.send(N{typename N::PublishConsensusMsg{m}}))
                co_return EffectError{"Error when broadcasting consensus message: SendError"};
            co_return R::cont();
        }
        case K::PublishLivenessMsg: {
            const auto& m = e.template get<K::PublishLivenessMsg>();
            // The payload is chosen by position: 0 is a vote, 1 a polka certificate, and whatever
            // remains is read as a round certificate.
            if (const auto* v = std::get_if<0>(&m.msg)) {
                // No flush is made ahead of this call, so `true` is passed. A vote already in the
                // log then depends on the height's durability mark alone, while an own vote
                // missing from it is still appended and flushed first.
                if (auto withheld = co_await ensure_durable(cc::SignedConsensusMsg<C>::vote(*v), true))
                    co_return EffectError{std::move(*withheld)};
                m_p.tx_event.send([&] { return Ev{typename Ev::RepublishVote{*v}}; });
            } else if (const auto* p = std::get_if<1>(&m.msg)) {
                m_p.tx_event.send([&] { return Ev{typename Ev::PolkaCertificate{*p}}; });
            } else {
                const auto& c = std::get<2>(m.msg);
                // A round certificate bundles signatures, so sending one that includes this node's
                // signature releases its own vote just as publishing the vote would. It therefore
                // waits on the height's durability. Nothing is appended here; the check only reads
                // the mark.
                if (carries_own_signature(c) && !own_height_durable(c.height))
                    co_return EffectError{withholding_text(c.height)};
                m_p.tx_event.send([&] { return Ev{typename Ev::RoundCertificate{c}}; });
            }
            if (!m_p.network.send(N{typename N::PublishLivenessMsg{m}}))
                co_return EffectError{"Error when broadcasting liveness message: SendError"};
            co_return R::cont();
        }
        case K::RepublishVote: {
            const auto& v = e.template get<K::RepublishVote>();
            if (auto withheld = co_await ensure_durable(cc::SignedConsensusMsg<C>::vote(v), true))
                co_return EffectError{std::move(*withheld)};
            m_p.tx_event.send([&] { return Ev{typename Ev::RepublishVote{v}}; });
            // A repeated vote travels as a liveness message, not as the consensus message used for
            // its first publication.
            if (!m_p.network.send(N{typename N::PublishLivenessMsg{cc::LivenessMsg<C>{v}}}))
                co_return EffectError{"Error when rebroadcasting vote message: SendError"};
            co_return R::cont();
        }
        case K::RepublishRoundCertificate: {
            const auto& c = e.template get<K::RepublishRoundCertificate>();
            if (carries_own_signature(c) && !own_height_durable(c.height))
                co_return EffectError{withholding_text(c.height)};
            m_p.tx_event.send([&] { return Ev{typename Ev::RepublishRoundCertificate{c}}; });
            if (!m_p.network.send(N{typename N::PublishLivenessMsg{cc::LivenessMsg<C>{c}}}))
                co_return EffectError{"Error when rebroadcasting round certificate message: SendError"};
            co_return R::cont();
        }
        case K::GetValue: {
            const auto& g = e.template get<K::GetValue>();
            // The effect finishes as soon as the request is sent. The value arrives later as a
            // `ProposeValue` message in the actor's mailbox, so the core must not expect it in
            // this resume value. The duration of the given timeout goes along with the request.
            auto sent = host::get_value<C>(m_p.host, m_p.myself, g.height, g.round,
                                           to_runtime(m_s.timeouts.duration_for(g.timeout)),
                                           [](cc::LocallyProposedValue<C> v) {
                                               return Msg<C>{typename Msg<C>::ProposeValue{std::move(v)}};
                                           });
            if (!sent)
                co_return EffectError{
                    fmt::format("Error when asking application for value to propose: {}", sent.error().message())};
            co_return R::cont();
        }
        case K::RestreamProposal: {
            const auto& x = e.template get<K::RestreamProposal>();
            if (!m_p.host.send(H{typename H::RestreamProposal{x.height, x.round, x.valid_round, x.proposer, x.value_id}}))
                co_return EffectError{"actor stopped"};
            co_return R::cont();
        }
        case K::SyncValue: co_return sync_value(e.template get<K::SyncValue>());
        case K::InvalidSyncValue: {
            const auto& x = e.template get<K::InvalidSyncValue>();
            // Both optional details must be present because the log line dereferences them. An
            // invalid-certificate error that lacks either one takes the other branch, and value
            // sync then hears of a processing error instead of an invalid value.
            if (x.error.kind == cc::Error<C>::Kind::InvalidCommitCertificate && x.error.certificate &&
                x.error.certificate_error) {
                TESSARIL_ERROR(TARGET, "Invalid certificate received: {}", x.error.certificate_error->message(),
                               log::kv("peer", x.peer), log::kv("certificate.height", x.error.certificate->height),
                               log::kv("certificate.round", x.error.certificate->round));
                m_p.sync_port->send(sync::Msg<C>{typename sync::Msg<C>::InvalidValue{x.peer, x.height}});
            } else {
                m_p.sync_port->send(sync::Msg<C>{typename sync::Msg<C>::ValueProcessingError{x.peer, x.height}});
            }
            co_return R::cont();
        }
        case K::Decide: co_return co_await decide(e.template get<K::Decide>());
        case K::Finalize: co_return finalize(e.template get<K::Finalize>());
        case K::SignVote: {
            if (!m_p.signer) co_return EffectError::fault(NO_SIGNER);
            const auto& v = e.template get<K::SignVote>();
            // The check comes before the signer is called, so that no second, contradicting
            // signature is ever produced by this path. The refusal text names the round of the
            // earlier message.
            if (const auto* earlier = m_s.own->conflict(v))
                co_return EffectError{refusal_text(v.height, earlier->message.round)};
            const auto start = std::chrono::steady_clock::now();
            auto r = co_await m_p.signer->sign_vote(v);
            if (!r) co_return EffectError{r.error().message()};
            observe((*m_p.metrics)->signature_signing_time, start);
            // Recorded as soon as the signature exists, before the message is logged or published.
            // A later conflicting request is thus measured against it even if this vote never
            // leaves the node.
            m_s.own->record(cc::SignedConsensusMsg<C>::vote(*r));
            co_return R::signed_vote(std::move(*r));
        }
        case K::SignProposal: {
            if (!m_p.signer) co_return EffectError::fault(NO_SIGNER);
            const auto& p = e.template get<K::SignProposal>();
            // Proposals follow the same order as votes: look for a conflict, sign, record, then
            // hand the signature to the core. The signing time is observed only on success.
            if (const auto* earlier = m_s.own->conflict(p))
                co_return EffectError{refusal_text(p.height, earlier->message.round)};
            const auto start = std::chrono::steady_clock::now();
            auto r = co_await m_p.signer->sign_proposal(p);
            if (!r) co_return EffectError{r.error().message()};
            observe((*m_p.metrics)->signature_signing_time, start);
            m_s.own->record(cc::SignedConsensusMsg<C>::proposal(*r));
            co_return R::signed_proposal(std::move(*r));
        }
        case K::VerifySignature: {
            const auto& x = e.template get<K::VerifySignature>();
            const auto start = std::chrono::steady_clock::now();
            // The initial error is just a starting value; one of the two branches below always
            // overwrites it.
            tessaril::Result<ct::Validity, sig::Error> r = sig::Error{};
            if (const auto* v = x.message.as_vote())
                r = co_await m_p.verifier->verify_signed_vote(v->message, v->signature, x.public_key);
            else {
                const auto* p = x.message.as_proposal();
                r = co_await m_p.verifier->verify_signed_proposal(p->message, p->signature, x.public_key);
            }
            // An error means the verifier could not reach a verdict. A signature that is simply
            // wrong is a normal answer and resumes the core with false.
            if (!r) co_return EffectError{r.error().message()};
            observe((*m_p.metrics)->signature_verification_time, start);
            co_return R::signature_validity(*r == ct::Validity::Valid);
        }
        case K::VerifyCommitCertificate: {
            const auto& x = e.template get<K::VerifyCommitCertificate>();
            // The outcome, whether good or bad, goes back to the core as the resume value. A
            // certificate that fails verification is therefore not an `EffectError`. The polka and
            // round certificates below are treated alike.
            co_return R::certificate_validity(co_await sig::verify_commit_certificate<C>(
                *m_p.verifier, m_p.ctx, x.certificate, x.validator_set, x.threshold_params));
        }
        case K::VerifyPolkaCertificate: {
            const auto& x = e.template get<K::VerifyPolkaCertificate>();
            co_return R::certificate_validity(co_await sig::verify_polka_certificate<C>(
                *m_p.verifier, m_p.ctx, x.certificate, x.validator_set, x.threshold_params));
        }
        case K::VerifyRoundCertificate: {
            const auto& x = e.template get<K::VerifyRoundCertificate>();
            co_return R::certificate_validity(co_await sig::verify_round_certificate<C>(
                *m_p.verifier, m_p.ctx, x.certificate, x.validator_set, x.threshold_params));
        }
        case K::WalAppend: {
            // The height is read from the live core when `height_ref` is set, otherwise from the
            // stored copy. The append result is dropped on purpose: the core carries on, and a
            // failure takes effect later, when an own message of that height is about to leave.
            const auto& x = e.template get<K::WalAppend>();  // the entry of the current height
            (void)co_await wal_append(m_s.height_ref ? *m_s.height_ref : m_s.height, x);
            co_return R::cont();
        }
        case K::ExtendVote: co_return co_await extend_vote(e.template get<K::ExtendVote>());
        case K::VerifyVoteExtension: co_return co_await verify_vote_extension(e.template get<K::VerifyVoteExtension>());
        }
        // Reached by an effect kind without a case above: it is passed over silently and the core
        // continues.
        co_return R::cont();
    }

    template <class Cert>
    [[nodiscard]] bool carries_own_signature(const Cert& c) const {
        // Matches on address alone, without verifying the signature. A certificate signed by A, B
        // and this node gives true; an empty signature list gives false.
        for (const auto& s : c.round_signatures)
            if (s.address == m_p.address) return true;
        return false;
    }
    [[nodiscard]] bool own_height_durable(const Height& h) const {
        // A node that is not a validator keeps no log through this handler, so there is nothing to
        // wait for.
        return !m_s.is_validator || m_s.durability->is_durable(h);
    }

    static void observe(tessaril::metrics::Histogram& h, std::chrono::steady_clock::time_point start) {
        // Reports seconds as a fraction: 2.5 milliseconds are observed as 0.0025. The steady clock
        // keeps wall-clock adjustments out of the measurement.
        h.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    // Flushes before the host learns of the round, but goes on if the flush fails, since the
    // durability mark already holds the failure. It then waits for the host's reply, so the
    // `StartedRound` event is sent only once the host has answered.
    rt::Task<EffectResult<C>> start_round(const cc::effect::StartRound<C>& x) {
        (void)co_await wal_flush();
        auto r = co_await actor::call<std::vector<cc::ProposedValue<C>>>(
            m_p.host, [&](actor::ReplyPort<std::vector<cc::ProposedValue<C>>> port) {
                return H{typename H::StartedRound{x.height, x.round, x.proposer, x.role, std::move(port)}};
            });
        if (!r) co_return EffectError{r.error().message()};
        // Values the host already has for this round are posted to the actor's own mailbox. They
        // are handled as later messages, after this effect, in the order of the list.
        for (auto& v : *r)
            (void)m_p.myself.send(Msg<C>{typename Msg<C>::ReceivedProposedValue{std::move(v), cc::ValueOrigin::Consensus}});
        m_p.tx_event.send([&] { return Ev{typename Ev::StartedRound{x.height, x.round, x.proposer, x.role}}; });
        co_return R::cont();
    }

    EffectResult<C> sync_value(const cc::effect::SyncValue<C>& x) {
        // These are copied because the callbacks below can run after this function has returned,
        // when `x` may be gone. For the same reason they capture by value and do not use `this`.
        const auto peer = x.response.peer;
        const auto height = x.response.certificate.height;
        const auto cert_id = x.response.certificate.value_id;
        auto myself = m_p.myself;
        auto port = m_p.sync_port;
        auto sent = host::cast_option_and_handle<cc::ProposedValue<C>>(
            m_p.host,
            [&](actor::ReplyPort<std::optional<cc::ProposedValue<C>>> reply) {
                return H{typename H::ProcessSyncedValue{height, x.response.certificate.round, x.proposer,
                                                        tessaril::proto::SharedBytes(x.response.value_bytes), std::move(reply)}};
            },
            [myself, port, peer, height, cert_id](cc::ProposedValue<C> v) {
                // The certificate vouches for one value id only. A value decoded from the peer's
                // bytes whose id differs is not handed to consensus, and value sync is told that
                // this peer's value for the height is invalid.
                if (v.value.id() == cert_id) {
                    (void)myself.send(Msg<C>{typename Msg<C>::ReceivedProposedValue{std::move(v), cc::ValueOrigin::Sync}});
                } else {
                    TESSARIL_WARN(TARGET, "Synced value id does not match commit certificate, rejecting",
                                  log::kv("peer", peer), log::kv("height", height),
                                  log::kv("proposed.value_id", v.value.id()), log::kv("certificate.value_id", cert_id));
                    port->send(sync::Msg<C>{typename sync::Msg<C>::InvalidValue{peer, height}});
                }
            },
            // The host could not make a value of the bytes: value sync
            // must hear of it to ask another peer.
            [port, peer, height] { port->send(sync::Msg<C>{typename sync::Msg<C>::ValueProcessingError{peer, height}}); });
        if (!sent) return EffectError{sent.error().message()};
        return R::cont();
    }

    rt::Task<EffectResult<C>> decide(const cc::effect::Decide<C>& x) {
        // Checked before the flush, the event and the host message, so a certificate without
        // signatures leaves no trace outside.
        if (x.certificate.commit_signatures.empty()) co_return EffectError::fault(NO_COMMIT_SIGNATURES);
        (void)co_await wal_flush();
        m_p.tx_event.send([&] { return Ev{typename Ev::Decided{x.certificate}}; });
        const Height h = x.certificate.height;
        // The host's reply is not awaited here. When it comes, it is turned into
        // `DecisionCommitted` for the actor. The height is captured by value because the effect
        // may no longer exist by then.
        auto sent = actor::call_and_forward<std::monostate>(
            m_p.host,
            [&](actor::ReplyPort<std::monostate> port) {
                return H{typename H::Decided{x.certificate, x.extensions, std::move(port)}};
            },
            m_p.myself, [h](std::monostate) { return Msg<C>{typename Msg<C>::DecisionCommitted{h}}; });
        if (!sent) co_return EffectError{fmt::format("Error when sending decided value to host: {}", sent.error().message())};
        co_return R::cont();
    }

    // Tallies the equivocation evidence, reports it, and then asks the host what comes next. It
    // does not wait for that answer, which reaches the actor as a message that starts or restarts
    // a height.
    EffectResult<C> finalize(const cc::effect::Finalize<C>& x) {
        const auto& c = x.certificate;
        if (c.commit_signatures.empty()) return EffectError::fault(NO_COMMIT_SIGNATURES);
        std::size_t p = 0;
        std::size_t v = 0;
        // A set, so a validator with evidence of both kinds is named once. If A has one proposal
        // pair and two vote pairs, `p` is 1, `v` is 2, and the list holds A a single time.
        // Addresses without pairs are left out.
        std::set<std::string> addresses;
        for (const auto& [a, pairs] : x.evidence.proposals.entries()) {
            p += pairs.size();
            if (!pairs.empty()) addresses.insert(fmt::format("{}", a));
        }
        for (const auto& [a, pairs] : x.evidence.votes.entries()) {
            v += pairs.size();
            if (!pairs.empty()) addresses.insert(fmt::format("{}", a));
        }
        if (p > 0) (*m_p.metrics)->equivocation_proposals.inc_by(p);
        if (v > 0) (*m_p.metrics)->equivocation_votes.inc_by(v);
        if (p + v > 0) {
            std::string joined;
            // The separator is added only once something is there, so A and B give "A, B" and a
            // single address stands alone. The set orders them by their text.
            for (const auto& a : addresses) joined += (joined.empty() ? "" : ", ") + a;
            TESSARIL_WARN(TARGET, "Equivocation evidence observed at finalization", log::kv("height", c.height),
                          log::kv("round", c.round), log::kv("proposal_evidence_count", p),
                          log::kv("vote_evidence_count", v), log::kv("validator_addresses", joined));
        }
        m_p.tx_event.send([&] { return Ev{typename Ev::Finalized{c, x.evidence}}; });
        TESSARIL_INFO(TARGET, "Height finalized with extended certificate", log::kv("height", c.height),
                      log::kv("round", c.round), log::kv("total_signatures", c.commit_signatures.size()));
        auto sent = actor::call_and_forward<host::Next<C>>(
            m_p.host,
            [&](actor::ReplyPort<host::Next<C>> port) {
                return H{typename H::Finalized{c, x.extensions, x.evidence, std::move(port)}};
            },
            m_p.myself, [](host::Next<C> n) {
                // The host's answer selects the next step: `Start` becomes `StartHeight`, and
                // anything else is read as `Restart`. `std::get` would throw on a further
                // alternative, so a new one needs its own branch.
                if (auto* s = std::get_if<typename host::Next<C>::Start>(&n.next))
                    return Msg<C>{typename Msg<C>::StartHeight{s->height, std::move(s->params)}};
                auto& r = std::get<typename host::Next<C>::Restart>(n.next);
                return Msg<C>{typename Msg<C>::RestartHeight{r.height, std::move(r.params)}};
            });
        if (!sent) return EffectError{fmt::format("Error when sending finalized value to host: {}", sent.error().message())};
        return R::cont();
    }

    rt::Task<EffectResult<C>> extend_vote(const cc::effect::ExtendVote<C>& x) {
        auto r = co_await actor::call<std::optional<typename C::Extension>>(
            m_p.host, [&](actor::ReplyPort<std::optional<typename C::Extension>> port) {
                return H{typename H::ExtendVote{x.height, x.round, x.value_id, std::move(port)}};
            });
        if (!r) co_return EffectError{r.error().message()};
        // The host may decline to extend. That is settled before the signer is looked at, so a
        // missing signer matters only when there is an extension to sign.
        if (!*r) co_return R::vote_extension(std::nullopt);
        if (!m_p.signer) co_return EffectError::fault(NO_SIGNER);
        auto signed_ext = co_await m_p.signer->sign_vote_extension(std::move(**r));
        // Failing to sign an extension does not fail the effect. The error is logged and the core
        // resumes as if there were no extension, whereas a failure to sign the vote itself is
        // returned as an error.
        if (!signed_ext) {
            TESSARIL_ERROR(TARGET, "Failed to sign vote extension: {}", signed_ext.error().message());
            co_return R::vote_extension(std::nullopt);
        }
        co_return R::vote_extension(cc::ExtensionOf<C>{std::move(signed_ext->message), std::move(signed_ext->signature)});
    }

    rt::Task<EffectResult<C>> verify_vote_extension(const cc::effect::VerifyVoteExtension<C>& x) {
        auto valid = co_await m_p.verifier->verify_signed_vote_extension(x.extension.message, x.extension.signature,
                                                                         x.public_key);
        if (!valid) co_return EffectError{valid.error().message()};
        // The signature is settled first, so the host is asked to judge only extensions whose
        // signature is valid. A bad signature is a verdict for the core, not a failed effect.
        if (*valid == ct::Validity::Invalid)
            co_return R::vote_extension_validity(cc::VoteExtensionError::InvalidSignature);
        auto r = co_await actor::call<tessaril::Result<void, cc::VoteExtensionError>>(
            m_p.host, [&](actor::ReplyPort<tessaril::Result<void, cc::VoteExtensionError>> port) {
                return H{typename H::VerifyVoteExtension{x.height, x.round, x.value_id, x.extension.message,
                                                         std::move(port)}};
            });
        // The outer result tells whether the host could be asked. The inner one is its verdict on
        // the extension and is passed to the core unchanged, acceptance or rejection.
        if (!r) co_return EffectError{fmt::format("Failed to verify vote extension: {}", r.error().message())};
        co_return R::vote_extension_validity(std::move(*r));
    }

    EffectPorts<C>& m_p;
    EffectState<C>& m_s;
};

}  // namespace qor_rarodadezuva_engine::consensus
