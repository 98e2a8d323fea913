/*
 * Turns the messages of one mailbox into inputs for the consensus core and restores the core from
 * its write-ahead log whenever a height starts. A message is first tested against the current
 * phase and either handled or buffered; handling it usually ends in process, which hands the core
 * the input together with a view of the actor's state. start_height picks the log entries to
 * restore, then either replays them at once or parks them while value sync has a chance to decide
 * the height. On both paths the buffer is drained only after the phase becomes Running. Faults
 * travel up as EffectError and stop the actor, ordinary errors are logged, and a failed log reset,
 * fetch or replay sets m_hung.
 */
#pragma once
// The consensus actor: the engine's only owner of the core consensus state.
// Network events, timer expiries, host answers and value-sync results reach
// it as consensus::Msg, one at a time; before it runs normally it holds
// most of them back. Each core input runs as one coroutine whose effects
// are carried out in order (process.hpp, effects.hpp).
//
//   auto spawned = co_await consensus::spawn<Ctx>(runtime, std::move(args));
//
// A failure that would leave the core or the log inconsistent stalls the
// actor for good ("Critical consensus failure, hanging ..."): it handles
// nothing more and drops what still arrives, so a stalled validator does not
// grow, while the process and the other actors run on.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessaril/actor/actor.hpp"
#include "tessaril/core_consensus/handle.hpp"
#include "tessaril/engine/consensus/effects.hpp"
#include "tessaril/engine/consensus/msg.hpp"
#include "tessaril/engine/consensus/own_record.hpp"
#include "tessaril/engine/consensus/phase.hpp"
#include "tessaril/engine/consensus/process.hpp"
#include "tessaril/engine/util/msg_buffer.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/in_span.hpp"

namespace qor_rarodadezuva_engine::consensus {

inline constexpr const char* CRITICAL =
    "Critical consensus failure, hanging to prevent safety violations. Manual intervention required!";

struct ConsensusConfig {
    // Any other value makes a plain start that has log entries wait this long for value sync
    // before it replays them. A restart ignores the setting.
    rt::Duration wal_replay_delay{};  ///< zero: the replay is never deferred
    // Both queue limits are read once, when the first height creates the core, so changing them
    // later in m_config would have no effect.
    std::size_t queue_capacity = 10;
    std::size_t queue_capacity_per_height = 100;
};

// The phase goes from Unstarted to Ready on the first Listening event, and from there to Running,
// directly or by way of WaitingForSync, Recovering or both. Running persists between heights, and
// a later start can leave it again for a replay. Most methods return a Step: an error with
// internal_fault set must be passed up unchanged because it ends the actor, while any other error
// costs only the message being handled.
template <ct::Context C, class InputHandler = CoreInputHandler<C>>
class Consensus final : public actor::Actor<Msg<C>> {
public:
    using Height = typename C::Height;
    using M = Msg<C>;
    using Ref = actor::ActorRef<M>;
    using Ev = events::Event<C>;
    using ActorResult = tessaril::Result<void, actor::ActorError>;
    using Step = tessaril::Result<void, EffectError>;

    // Everything the actor needs at construction. Apart from config, params and handler, the
    // members end up in m_ports, which each effect handler is built from.
    struct Args {
        C ctx;
        ConsensusConfig config;
        cc::Params<C> params;
        std::shared_ptr<sig::Verifier<C>> verifier;
        std::shared_ptr<sig::Signer<C>> signer;
        actor::ActorRef<network::Msg<C>> network;
        actor::ActorRef<host::HostMsg<C>> host;
        actor::ActorRef<wal::Msg<C>> wal;
        util::output_port::OutputPortRef<sync::Msg<C>> sync_port;
        cc::Metrics metrics;
        events::TxEvent<C> tx_event;
        InputHandler handler{};
    };

    // args.params is copied into m_params rather than moved, because the body still reads the
    // address from it.
    explicit Consensus(Args args) : m_config(args.config), m_params(args.params), m_handler(std::move(args.handler)) {
        m_ports.ctx = args.ctx;
        m_ports.address = args.params.address;
        m_ports.host = std::move(args.host);
        m_ports.network = std::move(args.network);
        m_ports.wal = std::move(args.wal);
        m_ports.sync_port = std::move(args.sync_port);
        m_ports.signer = std::move(args.signer);
        m_ports.verifier = std::move(args.verifier);
        m_ports.metrics = std::move(args.metrics);
        m_ports.tx_event = std::move(args.tx_event);
    }

    // Wires up both sources of messages before normal handling: network events through a
    // subscription, and timer expiries through a port this actor subscribes to. If the network
    // actor can't be reached the start fails here, before the timer scheduler exists.
    rt::Task<ActorResult> pre_start(Ref myself) override {
        TESSARIL_INFO(TARGET, "Consensus is starting");
        m_ports.myself = myself;
        using N = network::Msg<C>;
        if (!m_ports.network.send(N{typename N::Subscribe{network::Subscriber<C>::template of<M>(myself)}}))
            co_return actor::ActorError{"Failed to subscribe to network events: actor stopped"};
        m_timer_port = util::output_port::make_port<typename M::Elapsed>(myself.runtime(), 32);
        // The scheduler publishes to this port instead of calling the actor, so an expiry arrives
        // as an Elapsed message in the mailbox and can't run in the middle of another input.
        util::output_port::subscribe_to_port(myself, *m_timer_port);
        m_timers.emplace(myself.runtime(), m_timer_port);
        co_return ActorResult{};
    }

    rt::Task<ActorResult> post_start(Ref) override {
        TESSARIL_INFO(TARGET, "Consensus has started");
        // Relies on pre_start having created the scheduler, since the optional is dereferenced
        // without a test.
        m_timers->cancel_all();
        co_return ActorResult{};
    }

    rt::Task<void> post_stop(Ref) override {
        TESSARIL_INFO(TARGET, "Consensus has stopped");
        // The test matters when pre_start gave up on the network subscription: m_timers is then
        // still empty.
        if (m_timers) m_timers->cancel_all();
        abort_delay_task();
        co_return;
    }

    // After a stall nothing is handled: later messages are dropped unread
    // (their reply ports close), without a line each.
    std::optional<ActorResult> handle_now(const Ref&, M&) override {
        if (m_hung) return ActorResult{};
        return std::nullopt;
    }

    rt::Task<ActorResult> handle(Ref myself, M msg) override {
        if (m_hung) co_return ActorResult{};
        // Every line of the message's handling carries the height and round
        // it was handled at.
        auto span = consensus_span(msg);
        // The span had to be built first, because it reads the message that is moved away here.
        co_return co_await rt::in_span(std::move(span), handle_in_span(std::move(myself), std::move(msg)));
    }

    // --- read by tests ----------------------------------------------------
    [[nodiscard]] Phase phase() const noexcept { return m_phase; }

private:
    // "consensus" with the height and round: a StartHeight's height and
    // round 0, else the core's, else 0 and nil before the first height.
    [[nodiscard]] log::Span consensus_span(const M& msg) const {
        // With Info disabled an empty span is returned, which spares the string formatting on
        // every message.
        if (!log::enabled(log::Level::Info, TARGET)) return log::Span();
        std::string height = "0";
        std::string round = fmt::format("{}", ct::Round());
        // A StartHeight is handled while the core is still at the previous height, or doesn't
        // exist yet, so the height has to come from the message.
        if (const auto* s = std::get_if<typename M::StartHeight>(&msg.msg)) {
            height = fmt::format("{}", s->height);
            round = fmt::format("{}", ct::Round::some(0));
        } else if (m_core) {
            height = fmt::format("{}", m_core->driver.height());
            round = fmt::format("{}", m_core->driver.round());
        }
        return log::Span::make(log::Level::Info, TARGET, "consensus",
                               {log::Field{"height", std::move(height)}, log::Field{"round", std::move(round)}});
    }

    // Sorts a message into the buffer or the handler and translates the outcome for the actor
    // runtime. Only an internal fault becomes an ActorError; every other error is logged and
    // reported as success, so a bad vote or a refused proposal doesn't end the actor.
    rt::Task<ActorResult> handle_in_span(Ref myself, M msg) {
        if (!handled_now(msg)) {
            // The span attaches the phase to whatever the buffer logs while it takes the message
            // in, showing why the message was held back.
            const auto span = TESSARIL_ERROR_SPAN(TARGET, "buffer", tessaril::log::kv("phase", name(m_phase)));
            const auto entered = span.enter();
            m_buffer.buffer(std::move(msg));
            co_return ActorResult{};
        }
        auto r = co_await handle_msg(myself, std::move(msg));
        if (!r) {
            if (r.error().internal_fault) co_return actor::ActorError{r.error().text};
            TESSARIL_ERROR(TARGET, "Error when handling message: {}", r.error().text);
        }
        co_return ActorResult{};
    }

    // Before the first height there is no core and the result is a default Height, which must not
    // be taken for a real one. The callers that compare against it do so after checking for
    // WaitingForSync, a phase entered only once the core exists.
    [[nodiscard]] Height current_height() const { return m_core ? m_core->driver.height() : Height{}; }

    // Whether a message is handled at once in the current phase.
    [[nodiscard]] bool handled_now(const M& m) const {
        if (m_phase == Phase::Running) return true;
        // While the replay is deferred, sync responses and values that came from sync must get
        // through, as they are what can decide the height and make the replay unnecessary. Values
        // of consensus origin wait in the buffer along with votes and proposals.
        if (m_phase == Phase::WaitingForSync) {
            if (std::holds_alternative<typename M::ProcessSyncResponse>(m.msg)) return true;
            if (const auto* v = std::get_if<typename M::ReceivedProposedValue>(&m.msg))
                if (v->origin == cc::ValueOrigin::Sync) return true;
        }
        // These three pass in every phase because they are what moves the actor towards Running;
        // buffering them would leave it waiting for itself, as the buffer is drained only on
        // reaching Running. RestartHeight is not among them and waits its turn.
        if (std::holds_alternative<typename M::StartHeight>(m.msg) ||
            std::holds_alternative<typename M::DecisionCommitted>(m.msg) ||
            std::holds_alternative<typename M::WalReplayDelayElapsed>(m.msg))
            return true;
        // The test goes by position in the event variant, so reordering its alternatives would
        // silently change which events are held back.
        if (const auto* e = std::get_if<network::NetworkEvent<C>>(&m.msg)) {
            const auto i = e->event.index();
            return i == 0 || i == 1 || i == 2;  // Listening, PeerConnected, PeerDisconnected
        }
        return false;
    }

    // Can be called at any time: without a task it does nothing, and the reset makes a second call
    // harmless.
    void abort_delay_task() {
        if (m_delay_task) {
            m_delay_task->abort();
            m_delay_task.reset();
        }
    }

    // Stalls for good after `lines` have been logged.
    void hang() {
        // Only raises the flag. Callers return a successful Step right afterwards, since an error
        // marked as a fault would stop the actor instead of leaving it stalled. Loops that handle
        // several messages have to test m_hung themselves.
        TESSARIL_ERROR(TARGET, CRITICAL);
        m_hung = true;
    }

    // One core input with this actor's effect handler. The outer error is
    // an internal fault; the inner result is the core's.
    rt::Task<tessaril::Result<cc::CoreResult<C>, EffectError>> process(cc::Input<C> input) {
        // The core is created by the first height start. An input that gets here earlier is
        // treated as an internal fault, which ends the actor.
        if (!m_core) co_return EffectError::fault("Consensus not started");
        EffectState<C> es;
        // Phase, validator flag and timeouts are copied for this one input, so they must be set
        // before process is called. The record of own messages, the durability state and the
        // timers are passed as pointers, so changes the effects make there remain for later
        // inputs.
        es.phase = m_phase;
        es.is_validator = m_is_validator;
        es.height_ref = &m_core->driver.height();
        es.timers = &*m_timers;
        es.timeouts = m_timeouts;
        es.own = &m_own;
        es.durability = &m_durability;
        EffectHandler<C> handler(m_ports, es);
        auto r = co_await process_input<C>(*m_core, *m_ports.metrics, std::move(input), handler, m_handler);
        // Tells the two error levels apart: a failure of process_input itself becomes a fault,
        // while an error the core returned stays inside the CoreResult for the caller to log.
        if (!r) co_return EffectError::fault(std::move(r.error()));
        co_return std::move(*r);
    }

    // Feeds one input and logs the core's error with `what`; faults pass up.
    template <class LogError>
    rt::Task<Step> feed(cc::Input<C> input, LogError log_error) {
        // A core error ends as a successful Step once log_error has reported it, so callers see
        // only faults. They use feed where nothing has to happen after the input.
        auto r = co_await process(std::move(input));
        if (!r) co_return std::move(r.error());
        if (!*r) log_error(r->error());
        co_return Step{};
    }

    // Dispatches by message type without looking at the phase; handle_in_span has already done
    // that. process_buffered calls it directly for the same reason, so a message taken from the
    // buffer is not put back.
    rt::Task<Step> handle_msg(Ref myself, M msg) {
        if (auto* s = std::get_if<typename M::StartHeight>(&msg.msg))
            co_return co_await start_height(myself, s->height, std::move(s->params), false);
        if (auto* s = std::get_if<typename M::RestartHeight>(&msg.msg))
            co_return co_await start_height(myself, s->height, std::move(s->params), true);
        if (auto* e = std::get_if<network::NetworkEvent<C>>(&msg.msg)) co_return co_await network_event(myself, std::move(*e));
        if (auto* t = std::get_if<typename M::Elapsed>(&msg.msg)) {
            // An expiry the scheduler doesn't turn into a timeout is dropped here and never
            // reaches the core.
            auto timeout = m_timers->intercept_timer_msg(*t);
            if (!timeout) co_return Step{};
            auto r = co_await timeout_elapsed(*timeout);
            if (!r) co_return std::move(r.error());
            if (!*r) TESSARIL_ERROR(TARGET, "Error when processing TimeoutElapsed message: {}", cc::debug_string(r->error()));
            co_return Step{};
        }
        if (auto* p = std::get_if<typename M::ProposeValue>(&msg.msg)) {
            // Kept as a copy because the error log and the event below both need the value after
            // the core has run.
            const auto value = p->value;
            auto r = co_await process(cc::Input<C>::propose(p->value));
            if (!r) co_return std::move(r.error());
            if (!*r)
                TESSARIL_ERROR(TARGET, "Error when processing ProposeValue message: {}", r->error().message(),
                               log::kv("height", value.height), log::kv("round", value.round));
            // Sent even if the core refused the value, but not after an internal fault, which has
            // already returned.
            m_ports.tx_event.send([&] { return Ev{typename Ev::ProposeValue{value}}; });
            co_return Step{};
        }
        if (auto* v = std::get_if<typename M::ReceivedProposedValue>(&msg.msg)) {
            // The event goes out before the value is moved into the input, as v->value must not be
            // read after that.
            m_ports.tx_event.send([&] { return Ev{typename Ev::ReceivedProposedValue{v->value, v->origin}}; });
            co_return co_await feed(cc::Input<C>::proposed_value(std::move(v->value), v->origin),
                                    [](const cc::Error<C>& e) {
                                        TESSARIL_ERROR(TARGET, "Error when processing ReceivedProposedValue message: {}", e.message());
                                    });
        }
        if (auto* s = std::get_if<typename M::ProcessSyncResponse>(&msg.msg)) {
            const auto& c = s->response.certificate;
            TESSARIL_DEBUG(TARGET, "Processing sync response", log::kv("height", c.height), log::kv("round", c.round),
                           log::kv("value", c.value_id), log::kv("peer", s->response.peer));
            // These copies are needed because c refers into s->response, which is moved into the
            // input, and the error lambda runs only after the core has processed it.
            const auto height = c.height;
            const auto round = c.round;
            const auto value = c.value_id;
            const auto from = s->response.peer;
            co_return co_await feed(cc::Input<C>::sync_value_response(std::move(s->response)), [&](const cc::Error<C>& e) {
                TESSARIL_ERROR(TARGET, "Failed to process sync response: {}", cc::debug_string(e), log::kv("height", height),
                               log::kv("round", round), log::kv("value", value), log::kv("peer", from));
            });
        }
        if (auto* d = std::get_if<typename M::DecisionCommitted>(&msg.msg)) {
            // Value sync learns of the decision in every phase, before the check for a pending
            // replay.
            m_ports.sync_port->send(sync::Msg<C>{typename sync::Msg<C>::Decided{d->height}});
            // The height comparison keeps a commit of another height from ending the wait. With
            // the core waiting at height 8, a commit for 7 is passed to sync and changes nothing
            // else.
            if (m_phase == Phase::WaitingForSync && d->height == current_height()) {
                TESSARIL_INFO(TARGET, "Sync certificate applied; transitioning out of WaitingForSync",
                              log::kv("height", d->height));
                abort_delay_task();
                // The height is decided, so its parked log entries have nothing left to restore
                // and are discarded without being replayed.
                m_pending.clear();
                set_phase(m_phase, Phase::Running);
                // An internal fault met while replaying the buffer stops the
                // actor here as it does on every other path.
                co_return co_await process_buffered(myself, false);
            }
            co_return Step{};
        }
        // The handler compares the carried height with the core's, so a delay that expired for an
        // earlier height has no effect.
        if (auto* w = std::get_if<typename M::WalReplayDelayElapsed>(&msg.msg)) co_return co_await end_wal_wait(myself, w->height);
        // DumpState is the one alternative left. A new message type needs its own branch above
        // this line, otherwise std::get throws std::bad_variant_access.
        auto& dump = std::get<typename M::DumpState>(msg.msg);
        if (!m_core) {
            TESSARIL_INFO(TARGET, "Dumping consensus state: not started");
            (void)std::move(dump.reply).send(std::nullopt);
            co_return Step{};
        }
        TESSARIL_INFO(TARGET, "Dumping consensus state", log::kv("height", m_core->driver.height()),
                      log::kv("round", m_core->driver.round()));
        if (!std::move(dump.reply).send(StateDump<C>::of(*m_core)))
            TESSARIL_ERROR(TARGET, "Failed to reply with state dump: {}", "channel closed");
        co_return Step{};
    }

    // Handles network events one type at a time. Votes, proposals and certificates go to the core,
    // proposal parts go to the host, and validator proofs are verified here and answered to the
    // network.
    rt::Task<Step> network_event(Ref myself, network::NetworkEvent<C> ev) {
        using E = network::NetworkEvent<C>;
        if (auto* l = std::get_if<typename E::Listening>(&ev.event)) {
            TESSARIL_INFO(TARGET, "Listening", log::kv("address", l->address.to_string()));
            // Only the first Listening event asks the host for a height. Further ones, for
            // instance for a second listen address, find the phase already past Unstarted and are
            // merely logged.
            if (m_phase != Phase::Unstarted) co_return Step{};
            set_phase(m_phase, Phase::Ready);
            using H = host::HostMsg<C>;
            // The host's answer is mapped to a StartHeight message to this actor, so it comes back
            // through the mailbox. It is handled at once there, because StartHeight passes in the
            // Ready phase.
            auto sent = actor::call_and_forward<std::pair<Height, HeightParams<C>>>(
                m_ports.host, [](auto port) { return H{typename H::ConsensusReady{std::move(port)}}; }, myself,
                [](std::pair<Height, HeightParams<C>> p) { return M{typename M::StartHeight{p.first, std::move(p.second)}}; });
            if (!sent) co_return EffectError{sent.error().message()};
            co_return Step{};
        }
        if (auto* p = std::get_if<typename E::PeerConnected>(&ev.event)) {
            // The set guards the gauge: a second PeerConnected for the same peer inserts nothing
            // and returns before the increment. Disconnects mirror this, lowering the gauge only
            // if the peer was in the set, so two connects and two disconnects of one peer give +1
            // and -1.
            if (!m_connected.insert(p->peer).second) co_return Step{};
            TESSARIL_INFO(TARGET, "Connected to peer", log::kv("peer_id", p->peer), log::kv("total", m_connected.size()));
            (*m_ports.metrics)->connected_peers.inc();
            co_return Step{};
        }
        if (auto* p = std::get_if<typename E::PeerDisconnected>(&ev.event)) {
            TESSARIL_INFO(TARGET, "Disconnected from peer", log::kv("peer_id", p->peer));
            if (m_connected.erase(p->peer) > 0) (*m_ports.metrics)->connected_peers.dec();
            co_return Step{};
        }
        if (auto* v = std::get_if<typename E::Vote>(&ev.event)) {
            // The event copies the vote before the next line moves it into the input. The log
            // below may still read v->from, as only the vote member is moved.
            m_ports.tx_event.send([&] { return Ev{typename Ev::Received{cc::SignedConsensusMsg<C>::vote(v->vote)}}; });
            auto r = co_await process(cc::Input<C>::vote(std::move(v->vote)));
            if (!r) co_return std::move(r.error());
            if (!*r) TESSARIL_ERROR(TARGET, "Error when processing vote: {}", r->error().message(), log::kv("from", v->from));
            co_return Step{};
        }
        if (auto* p = std::get_if<typename E::Proposal>(&ev.event)) {
            m_ports.tx_event.send([&] { return Ev{typename Ev::Received{cc::SignedConsensusMsg<C>::proposal(p->proposal)}}; });
            // In PartsOnly mode a full proposal is logged and dropped before it reaches the core,
            // and ProposalOnly treats parts the same way below. Any other payload mode accepts
            // both.
            if (m_params.value_payload == cc::ValuePayload::PartsOnly) {
                TESSARIL_ERROR(TARGET, "Properly configured peer should never send proposal messages in BlockPart mode",
                               log::kv("from", p->from));
                co_return Step{};
            }
            auto r = co_await process(cc::Input<C>::proposal(std::move(p->proposal)));
            if (!r) co_return std::move(r.error());
            if (!*r) TESSARIL_ERROR(TARGET, "Error when processing proposal: {}", r->error().message(), log::kv("from", p->from));
            co_return Step{};
        }
        if (auto* p = std::get_if<typename E::ProposalPart>(&ev.event)) {
            if (m_params.value_payload == cc::ValuePayload::ProposalOnly) {
                TESSARIL_ERROR(TARGET, "Properly configured peer should never send proposal part messages in Proposal mode",
                               log::kv("from", p->from));
                co_return Step{};
            }
            using H = host::HostMsg<C>;
            // The assembled value doesn't come back as a result of this call but as a
            // ReceivedProposedValue message with origin Consensus. It therefore goes through the
            // phase test again, and is buffered if the actor is not Running by then.
            auto sent = actor::call_and_forward<cc::ProposedValue<C>>(
                m_ports.host,
                [&](auto port) { return H{typename H::ReceivedProposalPart{p->from, std::move(p->part), std::move(port)}}; },
                myself,
                [](cc::ProposedValue<C> v) { return M{typename M::ReceivedProposedValue{std::move(v), cc::ValueOrigin::Consensus}}; });
            if (!sent) co_return EffectError{fmt::format("Error when forwarding proposal parts to host: {}", sent.error().message())};
            co_return Step{};
        }
        if (auto* c = std::get_if<typename E::PolkaCertificate>(&ev.event)) {
            auto r = co_await process(cc::Input<C>::polka_certificate(std::move(c->certificate)));
            if (!r) co_return std::move(r.error());
            if (!*r) TESSARIL_ERROR(TARGET, "Error when processing polka certificate: {}", r->error().message(), log::kv("from", c->from));
            co_return Step{};
        }
        if (auto* c = std::get_if<typename E::RoundCertificate>(&ev.event)) {
            auto r = co_await process(cc::Input<C>::round_certificate(std::move(c->certificate)));
            if (!r) co_return std::move(r.error());
            if (!*r) TESSARIL_ERROR(TARGET, "Error when processing round certificate: {}", r->error().message(), log::kv("from", c->from));
            co_return Step{};
        }
        // Statuses and value-sync traffic are the value-sync actor's.
        if (!std::holds_alternative<typename E::ValidatorProofReceived>(ev.event)) co_return Step{};
        auto& proof = std::get<typename E::ValidatorProofReceived>(ev.event);
        // Two failures are possible: the verifier may be unable to give a verdict, or its verdict
        // may be negative. They are logged differently, but the network hears Invalid in both
        // cases.
        auto verdict = co_await m_ports.verifier->verify_validator_proof(proof.proof);
        // Starting from Invalid with no key means only the explicit Valid branch can produce a
        // positive answer. The network is sent a result in every case.
        network::ProofVerificationResult result = network::ProofVerificationResult::Invalid;
        std::optional<tessaril::Bytes> key;
        if (!verdict) {
            TESSARIL_WARN(TARGET, "Error verifying validator proof: {}", verdict.error().message(), log::kv("peer_id", proof.peer_id));
        } else if (*verdict == ct::Validity::Valid) {
            TESSARIL_DEBUG(TARGET, "Valid validator proof received", log::kv("peer_id", proof.peer_id),
                           log::kv("public_key", tessaril::hex::encode(proof.proof.public_key)));
            result = network::ProofVerificationResult::Valid;
            key = proof.proof.public_key;
        } else {
            TESSARIL_WARN(TARGET, "Invalid validator proof signature", log::kv("peer_id", proof.peer_id));
        }
        using N = network::Msg<C>;
        if (!m_ports.network.send(N{typename N::ValidatorProofVerificationResult{proof.peer_id, result, std::move(key)}}))
            TESSARIL_ERROR(TARGET, "Error sending validator proof result: {}", "actor stopped", log::kv("peer_id", proof.peer_id),
                           log::kv("result", result == network::ProofVerificationResult::Valid ? "Valid" : "Invalid"));
        co_return Step{};
    }

    // Shared by live expiries and by replayed timeouts from the log, which reach it without
    // passing through the scheduler.
    rt::Task<tessaril::Result<cc::CoreResult<C>, EffectError>> timeout_elapsed(ct::Timeout t) {
        // A replayed timeout may still have a timer running, set by the inputs fed before it;
        // cancelling keeps the same timeout from firing again later.
        m_timers->cancel(t);
        const auto tag = t.kind.tag;
        using T = ct::TimeoutKind::Tag;
        if (tag == T::Prevote || tag == T::Precommit || tag == T::Rebroadcast) {
            TESSARIL_INFO(TARGET, "Timeout elapsed", log::kv("step", cc::handle::timeout_kind_name(t.kind)));
            print_state();
        }
        co_return co_await process(cc::Input<C>::timeout_elapsed(t));
    }

    // Who has voted in the current round, and with what weight: what an
    // operator needs when a round times out.
    void print_state() const {
        if (!m_core || !log::enabled(log::Level::Info, TARGET)) return;
        const auto& d = m_core->driver;
        const auto* rec = d.vote_keeper().per_round(d.round());
        // The vote keeper may hold no record for the current round, in which case there are no
        // tallies to print.
        if (rec == nullptr) return;
        const auto& set = d.validator_set();
        const std::uint64_t total = set.total_voting_power();
        std::uint64_t voted = 0;
        // Sums the weight per validator, not per vote, so it can differ from the prevote and
        // precommit totals below. If validators of weight 10 and 20 have both prevoted and only
        // the first has precommitted, this gives 30, the prevotes sum to 30 and the precommits to
        // 10.
        for (const auto& [_, w] : rec->validator_weights) voted += w;
        const auto nil = ct::NilOrVal<typename C::ValueId>::nil();
        TESSARIL_INFO(TARGET, "Number of validators having voted: {} / {}", rec->validator_weights.size(), set.count());
        TESSARIL_INFO(TARGET, "Total voting power of validators: {}", total);
        TESSARIL_INFO(TARGET, "Voting power required: {}", d.threshold_params().quorum.min_expected(total));
        TESSARIL_INFO(TARGET, "Total voting power of validators having voted: {}", voted);
        TESSARIL_INFO(TARGET, "Total voting power of validators having prevoted nil: {}",
                      rec->prevotes.values_weights.get(nil));
        TESSARIL_INFO(TARGET, "Total voting power of validators having precommited nil: {}",
                      rec->precommits.values_weights.get(nil));
        TESSARIL_INFO(TARGET, "Total weight of prevotes: {}", rec->prevotes.values_weights.sum());
        TESSARIL_INFO(TARGET, "Total weight of precommits: {}", rec->precommits.values_weights.sum());
    }

    // --- the log -------------------------------------------------------------

    rt::Task<tessaril::Result<void, std::string>> wal_reset(Height h) {
        using W = wal::Msg<C>;
        auto r = co_await actor::call<wal::Reply>(m_ports.wal, [&](actor::ReplyPort<wal::Reply> port) {
            return W{typename W::Reset{h, std::move(port)}};
        });
        if (!r) {
            TESSARIL_ERROR(TARGET, "Failed to send Reset command to WAL actor: {}", r.error().message(), log::kv("height", h));
            co_return fmt::format("Failed to send Reset command to WAL actor for height {}", h);
        }
        if (!*r) {
            TESSARIL_ERROR(TARGET, "Failed to reset WAL: {}", r->error().message(), log::kv("height", h));
            co_return fmt::format("Failed to reset WAL for height {}", h);
        }
        // The bookkeeping follows only after the log has confirmed the reset. On a failure it
        // still describes the log as it was.
        m_durability.moved_to(h);
        m_own.clear_log();
        co_return tessaril::Result<void, std::string>{};
    }

    // Tells the log that h has started and returns the entries it holds for that height. An item
    // may itself be an error, for an entry that couldn't be read; such items are passed on and
    // judged in wal_replay.
    rt::Task<tessaril::Result<wal::ReplayList<C>, std::string>> wal_fetch(Height h) {
        using W = wal::Msg<C>;
        auto r = co_await actor::call<wal::ReplayReply<C>>(m_ports.wal, [&](actor::ReplyPort<wal::ReplayReply<C>> port) {
            return W{typename W::StartedHeight{h, std::move(port)}};
        });
        if (!r) co_return r.error().message();
        if (!*r) {
            TESSARIL_ERROR(TARGET, "Error when notifying WAL of started height: {}", r->error().message(), log::kv("height", h));
            // The event carries a shared pointer to a copy of the error.
            auto shared = std::make_shared<const wal::WalError>(r->error());
            m_ports.tx_event.send([&] { return Ev{typename Ev::WalFetchError{shared}}; });
            co_return fmt::format("Failed to fetch WAL entries for height {}", h);
        }
        if (r->value().empty())
            TESSARIL_DEBUG(TARGET, "No WAL entries to replay", log::kv("height", h));
        else
            TESSARIL_INFO(TARGET, "Found {} WAL entries", r->value().size());
        m_durability.moved_to(h);
        co_return std::move(r->value());
    }

    // Records an own signed message or value read back from the log.
    void note_own(const cc::WalEntry<C>& e) {
        // Alternative 0 holds a signed vote or proposal and alternative 2 a proposed value.
        // Timeouts and certificates are nobody's own and fall through. Messages signed by other
        // validators are skipped, so the record holds only what this node must not contradict.
        if (const auto* m = std::get_if<0>(&e.entry)) {
            const auto& signer = m->as_vote() ? m->as_vote()->message.validator_address
                                              : m->as_proposal()->message.validator_address;
            if (signer != m_params.address) return;
            m_own.record(*m);
            m_own.mark_logged(*m);
        } else if (const auto* v = std::get_if<2>(&e.entry)) {
            if (v->proposer == m_params.address) m_own.record(*v);
        }
    }

    // Feeds own messages of the height first, then the log's entries in
    // file order (those already fed are skipped). The phase is Recovering.
    rt::Task<tessaril::Result<void, std::shared_ptr<const cc::Error<C>>>> wal_replay(Height h, wal::ReplayList<C> list) {
        using Err = std::shared_ptr<const cc::Error<C>>;
        std::vector<wal::thread::ReplayItem<C>> items;
        // Every own message and value the log holds is known before anything
        // is fed: where the replay parts from the first run (an input that
        // was never logged), the core must not sign against one written
        // later in the file.
        for (const auto& item : list)
            if (item) note_own(*item);
        // Suppose the log holds timeout T, own vote V and another validator's vote W, in that
        // order. The record yields V, the loop below skips V and appends T and W, and the core is
        // fed V, T, W with V going in once.
        const auto first = m_own.entries();
        for (const auto& e : first) items.push_back(e);
        for (auto& item : list) {
            // An unreadable item has no value to compare, so it is never skipped. It keeps its
            // place and stops the replay when its turn comes, after the readable entries ahead of
            // it have been fed.
            if (item && m_own.contains(*item)) continue;
            items.push_back(std::move(item));
        }
        if (items.empty()) co_return tessaril::Result<void, Err>{};
        TESSARIL_INFO(TARGET, "Replaying {} WAL entries", items.size());
        m_ports.tx_event.send([&] { return Ev{typename Ev::WalReplayBegin{h, items.size()}}; });
        for (auto& item : items) {
            if (!item) {
                TESSARIL_ERROR(TARGET, "Corrupted WAL entry encountered: {}", item.error().text);
                auto io = std::make_shared<const qor_rarodadezuva_wal::IoError>(item.error());
                m_ports.tx_event.send([&] { return Ev{typename Ev::WalCorrupted{io}}; });
                // A corrupt entry ends the replay with an error, and both callers answer that by
                // stalling the actor. Skipping it instead could leave the core without a vote or
                // lock it once had.
                co_return Err(std::make_shared<const cc::Error<C>>(
                    cc::Error<C>::wal_corrupted(ct::BoxError(item.error().text, item.error().text))));
            }
            const cc::WalEntry<C>& e = *item;
            m_own.logged(e);
            m_ports.tx_event.send([&] { return Ev{typename Ev::WalReplayEntry{e}}; });
            // The initial value is only a placeholder; each case of the switch overwrites it.
            tessaril::Result<cc::CoreResult<C>, EffectError> r = cc::CoreResult<C>{};
            // Selects the error text below. The variant index alone can't do that, since votes and
            // proposals share alternative 0.
            int failed = 0;
            // The case numbers are positions in the log entry variant, with the polka certificate
            // as the default. A new alternative needs its own case, or std::get<3> would throw on
            // it.
            switch (e.entry.index()) {
            case 0: {
                const auto& m = std::get<0>(e.entry);
                note_own(e);
                if (const auto* v = m.as_vote()) {
                    TESSARIL_INFO(TARGET, "Replaying vote: {}", ct::debug_string(*v));
                    r = co_await process(cc::Input<C>::vote(*v));
                    failed = 0;
                } else {
                    TESSARIL_INFO(TARGET, "Replaying proposal: {}", ct::debug_string(*m.as_proposal()));
                    r = co_await process(cc::Input<C>::proposal(*m.as_proposal()));
                    failed = 1;
                }
                break;
            }
            case 1:
                TESSARIL_INFO(TARGET, "Replaying timeout: {}", ct::debug_string(std::get<1>(e.entry)));
                r = co_await timeout_elapsed(std::get<1>(e.entry));
                failed = 2;
                break;
            case 2:
                note_own(e);
                TESSARIL_INFO(TARGET, "Replaying proposed value: {}", cc::debug_string(std::get<2>(e.entry)));
                r = co_await process(cc::Input<C>::proposed_value(std::get<2>(e.entry), cc::ValueOrigin::Consensus));
                failed = 3;
                break;
            default:
                TESSARIL_INFO(TARGET, "Replaying polka certificate: {}", ct::debug_string(std::get<3>(e.entry)));
                r = co_await process(cc::Input<C>::polka_certificate(std::get<3>(e.entry)));
                failed = 4;
                break;
            }
            if (!r) {
                // The return type can only carry a core error, so the fault is also left in
                // m_fault. Callers must look there before they look at the result, or a fault that
                // should stop the actor would be treated as a failed replay and stall it.
                m_fault = r.error().text;
                co_return Err(std::make_shared<const cc::Error<C>>(cc::Error<C>::wal_corrupted(ct::BoxError(r.error().text, r.error().text))));
            }
            if (!*r) {
                const std::string text = r->error().message();
                switch (failed) {
                case 0: TESSARIL_ERROR(TARGET, "Error when replaying vote: {}", text); break;
                case 1: TESSARIL_ERROR(TARGET, "Error when replaying Proposal: {}", text); break;
                case 2: TESSARIL_ERROR(TARGET, "Error when replaying TimeoutElapsed: {}", text); break;
                case 3: TESSARIL_ERROR(TARGET, "Error when replaying LocallyProposedValue: {}", text); break;
                default: TESSARIL_ERROR(TARGET, "Error when replaying PolkaCertificate: {}", text); break;
                }
                auto shared = std::make_shared<const cc::Error<C>>(r->error());
                m_ports.tx_event.send([&] { return Ev{typename Ev::WalReplayError{shared}}; });
                // The first input the core rejects ends the replay, and the remaining entries are
                // not fed. The caller then stalls rather than run on a partly restored core.
                co_return Err(shared);
            }
        }
        const Height done = current_height();
        m_ports.tx_event.send([&] { return Ev{typename Ev::WalReplayDone{done}}; });
        co_return tessaril::Result<void, Err>{};
    }

    // --- starting a height ---------------------------------------------------

    rt::Task<Step> start_height(Ref myself, Height h, HeightParams<C> p, bool restart) {
        // Refused before anything is changed, so an empty set leaves the pending entries, the core
        // and the phase as they were. The error is an ordinary one and is just logged.
        if (p.validator_set.count() == 0) co_return EffectError{fmt::format("Validator set for height {} is empty", h)};
        // Entries and the delay task left from an earlier deferred start must not act on this one.
        m_pending.clear();
        abort_delay_task();
        // Created once and kept for the actor's lifetime; later heights reach the same core
        // through the start_height input below.
        if (!m_core)
            m_core.emplace(m_ports.ctx, h, p.validator_set, m_params, m_config.queue_capacity,
                           m_config.queue_capacity_per_height);
        m_ports.tx_event.send([&] { return Ev{typename Ev::StartedHeight{h, restart}}; });
        // Being in the set is not enough: with m_params.enabled at 0 the node counts as a
        // non-validator, and its log is reset instead of read.
        m_is_validator = m_params.enabled != 0 && p.validator_set.get_by_address(m_params.address) != nullptr;
        using N = network::Msg<C>;
        if (!m_ports.network.send(N{typename N::UpdateValidatorSet{p.validator_set}}))
            TESSARIL_ERROR(TARGET, "Error pushing validator set to network layer: {}", "actor stopped", log::kv("height", h));

        // A restart of the height, or a start the log already moved to,
        // keeps the log and replays it (own messages first), so the core
        // can neither sign against its own messages nor lose its lock.
        const bool same_height = m_own.height() && *m_own.height() == h && !m_own.empty();
        wal::ReplayList<C> entries;
        // Chooses the entries to restore. A validator restarting height 7 with a non-empty record
        // for 7 takes the log kept in memory; if its record is for 6, or it is no validator, the
        // log is reset. On a plain start a non-validator resets, while a validator fetches from
        // the log actor and falls back on the memory copy if that returns nothing for a height it
        // already has on record.
        if (restart && !(same_height && m_is_validator)) {
            if (auto r = co_await wal_reset(h); !r) {
                TESSARIL_ERROR(TARGET, "Error when resetting WAL: {}", r.error(), log::kv("height", h));
                TESSARIL_ERROR(TARGET, "Consensus may be in an inconsistent state after WAL reset failure", log::kv("height", h));
                // After a failed reset it is unknown what the log holds for this height, so
                // nothing may be signed on top of it. The return comes before the core gets its
                // start input.
                hang();
                co_return Step{};
            }
        } else if (!restart && !m_is_validator) {
            if (auto r = co_await wal_reset(h); !r) {
                TESSARIL_ERROR(TARGET, "Error when resetting WAL for non-validator: {}", r.error(), log::kv("height", h));
                hang();
                co_return Step{};
            }
        } else if (restart) {
            // The kept log of this height, own messages first: the core gets
            // back its lock as well as its own votes.
            for (auto& e : m_own.take_log()) entries.push_back(std::move(e));
        } else if (!restart) {
            auto r = co_await wal_fetch(h);
            if (!r) {
                TESSARIL_ERROR(TARGET, "Error when fetching WAL entries: {}", r.error(), log::kv("height", h));
                TESSARIL_ERROR(TARGET, "Consensus may be in an inconsistent state after WAL fetch failure", log::kv("height", h));
                hang();
                co_return Step{};
            }
            entries = std::move(*r);
            // A start of the height the log already holds reads nothing back.
            if (entries.empty() && same_height)
                for (auto& e : m_own.take_log()) entries.push_back(std::move(e));
        }
        // Has to come after the same_height test and the take_log calls, which depend on the
        // record as the previous start left it, and before the loop that notes the own entries for
        // this height.
        m_own.start_height(h);
        for (const auto& item : entries)  // known even while the replay waits for sync
            if (item) note_own(*item);
        // Set before the start input is processed, because process copies the timeouts for the
        // effects of that very input.
        m_timeouts = p.timeouts;
        // The record alone is reason enough for a replay: own messages known to it are fed to the
        // core even if there are no log entries.
        const bool feed_record = m_is_validator && !m_own.empty();
        // Deferring takes all three conditions. With a delay of 5 s and 3 entries a plain start
        // waits, whereas a restart, a zero delay or an empty list goes straight on.
        const bool defer = !restart && m_config.wal_replay_delay != rt::Duration::zero() && !entries.empty();

        {
            auto r = co_await process(cc::Input<C>::start_height(h, p.validator_set, p.target_time, restart));
            if (!r) co_return std::move(r.error());
            if (!*r) TESSARIL_ERROR(TARGET, "Error when starting height: {}", r->error().message(), log::kv("height", h));
        }

        if (defer) {
            TESSARIL_INFO(TARGET, "Deferring WAL replay to wait for sync", log::kv("height", h),
                          log::kv("entries", entries.size()),
                          log::kv("delay", std::chrono::duration_cast<std::chrono::milliseconds>(m_config.wal_replay_delay).count()));
            set_phase(m_phase, Phase::WaitingForSync);
            m_pending = std::move(entries);
            // Value sync must hear of the height now, not after the replay, since the wait is
            // meant to let it deliver a decision.
            m_ports.sync_port->send(sync::Msg<C>{typename sync::Msg<C>::StartedHeight{h, restart}});
            const auto delay = m_config.wal_replay_delay;
            // The lambda captures nothing and takes its values as parameters. A coroutine copies
            // its parameters into its frame, whereas captures would live in the lambda object,
            // which is gone long before the sleep ends.
            m_delay_task.emplace(myself.runtime().spawn([](Ref me, Height height, rt::Duration d) -> rt::Task<void> {
                co_await rt::sleep_for(d);
                (void)me.send(M{typename M::WalReplayDelayElapsed{height}});
            }(myself, h, delay)));
            co_return Step{};
        }
        if (!entries.empty() || feed_record) {
            // Inputs fed from here on run with the phase Recovering in their effect state, which
            // is how the effect handler can tell a replay from live operation.
            set_phase(m_phase, Phase::Recovering);
            auto r = co_await wal_replay(h, std::move(entries));
            // Tested before the result, because a fault also makes the replay return an error.
            if (!m_fault.empty()) co_return EffectError::fault(std::move(m_fault));
            if (!r) {
                TESSARIL_ERROR(TARGET, "Error when replaying WAL: {}", r.error()->message(), log::kv("height", h));
                TESSARIL_ERROR(TARGET, "Consensus may be in an inconsistent state after WAL replay failure", log::kv("height", h));
                hang();
                co_return Step{};
            }
        }
        set_phase(m_phase, Phase::Running);
        m_ports.sync_port->send(sync::Msg<C>{typename sync::Msg<C>::StartedHeight{h, restart}});
        // The buffer comes last, so held messages meet a core that has already been restored. A
        // restart passes true and has them thrown away.
        co_return co_await process_buffered(myself, restart);
    }

    // Runs when the replay delay is over without the height having been committed. It prepares the
    // core anew, replays the parked entries and lets the actor run.
    rt::Task<Step> end_wal_wait(Ref myself, Height h) {
        // Each condition catches a late expiry: the wait has already ended, another height has
        // started, or the core has reached its commit step and DecisionCommitted will end the
        // wait. The core can be dereferenced because WaitingForSync is entered only after it was
        // created.
        if (m_phase != Phase::WaitingForSync || h != current_height() || m_core->driver.step_is_commit()) co_return Step{};
        abort_delay_task();
        // Leaves m_pending empty while the entries are being replayed from the local list.
        auto entries = std::exchange(m_pending, {});
        if (!entries.empty()) {
            TESSARIL_INFO(TARGET, "WAL replay delay elapsed without consensus reaching a decision, replaying WAL",
                          log::kv("height", h), log::kv("entries", entries.size()));
            set_phase(m_phase, Phase::Recovering);
            // The core may have taken sync inputs during the wait, so it is started again at the
            // same height before the entries are fed. The validator set comes from the driver, as
            // the parameters of the original start were not kept.
            auto r = co_await process(cc::Input<C>::start_height(h, m_core->driver.validator_set(), std::nullopt, false));
            if (!r) co_return std::move(r.error());
            if (!*r) {
                TESSARIL_ERROR(TARGET, "Error re-initializing core state before WAL replay: {}", r->error().message(),
                               log::kv("height", h));
                hang();
                co_return Step{};
            }
            auto replayed = co_await wal_replay(h, std::move(entries));
            if (!m_fault.empty()) co_return EffectError::fault(std::move(m_fault));
            if (!replayed) {
                TESSARIL_ERROR(TARGET, "Error when replaying WAL: {}", replayed.error()->message(), log::kv("height", h));
                TESSARIL_ERROR(TARGET, "Consensus may be in an inconsistent state after WAL replay failure", log::kv("height", h));
                hang();
                co_return Step{};
            }
            // This is the second StartedHeight that sync receives for the height, the first having
            // been sent when the wait began; true marks it as a restart.
            m_ports.sync_port->send(sync::Msg<C>{typename sync::Msg<C>::StartedHeight{h, true}});
        }
        set_phase(m_phase, Phase::Running);
        co_return co_await process_buffered(myself, false);
    }

    // Handles the held messages in the order the buffer yields them. The phase must be Running
    // already, because the messages go straight to handle_msg without another phase test.
    rt::Task<Step> process_buffered(Ref myself, bool is_restart) {
        if (m_buffer.empty()) co_return Step{};
        // Messages held from before a restart are discarded. A buffered RestartHeight leads here
        // from within the loop below: given vote A, restart, vote B, the nested call clears B and
        // the outer loop then finds nothing more to pop.
        if (is_restart) m_buffer.clear();
        TESSARIL_INFO(TARGET, "Replaying buffered messages", log::kv("count", m_buffer.size()));
        while (auto next = m_buffer.pop()) {
            // A message can stall the actor and still return success, so the flag is tested each
            // time. The message just popped is dropped, like any other that arrives after a stall.
            if (m_hung) co_return Step{};
            TESSARIL_DEBUG(TARGET, "Replaying buffered message: {}", next->text());
            auto r = co_await handle_msg(myself, std::move(*next));
            if (!r) {
                // A fault ends the loop and the actor, leaving the rest unhandled. An ordinary
                // error is logged and the next message follows.
                if (r.error().internal_fault) co_return std::move(r.error());
                TESSARIL_ERROR(TARGET, "Error when handling buffered message: {}", r.error().text);
            }
        }
        co_return Step{};
    }

    ConsensusConfig m_config;
    cc::Params<C> m_params;
    InputHandler m_handler;
    EffectPorts<C> m_ports;

    util::msg_buffer::MessageBuffer<M> m_buffer;
    // Log entries of a deferred replay. start_height fills it, and it is emptied by the next
    // start, by the commit of the height or by end_wal_wait.
    wal::ReplayList<C> m_pending;
    // Empty until the first height starts; code that can run earlier has to test it.
    std::optional<cc::State<C>> m_core;
    ct::LinearTimeouts m_timeouts;
    util::output_port::OutputPortRef<typename M::Elapsed> m_timer_port;
    // Optional because the scheduler needs the runtime, which is first available in pre_start.
    std::optional<util::timers::TimerScheduler<ct::Timeout>> m_timers;
    // Kept so that connected_peers counts distinct peers rather than connection events.
    std::set<qor_rarodadezuva_peer::PeerId> m_connected;
    std::optional<rt::JoinHandle<void>> m_delay_task;
    // Recomputed at each height start, since the validator set may change from one height to the
    // next.
    bool m_is_validator = false;
    Phase m_phase = Phase::Unstarted;
    // Never cleared once set: a stalled actor can only be replaced, not resumed.
    bool m_hung = false;
    std::string m_fault;  // an internal fault met inside a replay
    // Own signed messages and values of the height, along with the in-memory copy of its log that
    // a restart replays. Effects update it through the pointer set in process.
    OwnRecord<C> m_own;
    Durability<C> m_durability;
};

/// Spawns the consensus actor; it subscribes to the network at its start.
template <ct::Context C, class InputHandler = CoreInputHandler<C>>
rt::Task<tessaril::Result<actor::Spawned<Msg<C>>, actor::SpawnError>> spawn(
    rt::Handle runtime, typename Consensus<C, InputHandler>::Args args, actor::SpawnOptions options = actor::SpawnOptions()) {
    // Ownership of the actor passes to the runtime. The caller works with the Spawned result, or
    // with a SpawnError if the start failed.
    co_return co_await actor::spawn(runtime, std::make_unique<Consensus<C, InputHandler>>(std::move(args)), std::move(options));
}

}  // namespace qor_rarodadezuva_engine::consensus
