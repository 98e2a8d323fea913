/*
 * Sits between a mailbox and a long-running network task. Starting builds the Running state and a
 * forwarding coroutine; after that, requests from other actors and events of the network task
 * arrive through the same mailbox, so the handlers and the final stop are what touch the shared
 * state. Outgoing messages go through the codec to the control handle, while events come back as
 * NewEvent, are decoded and leave through the output port. Running also remembers listen
 * addresses, connected peers and open inbound requests, which later messages depend on. Stopping
 * takes that state away first, then shuts the task down and joins the forwarder.
 */
#pragma once
// The network actor: the engine's one bridge to the consensus network task.
// It starts the task at its start, encodes what the other actors send it
// into control messages, and decodes what the task reports into
// NetworkEvents for its subscribers (the consensus and value-sync actors),
// through an output port of 128.
//
//   auto net = co_await network::spawn<Ctx>(runtime, {identity, config, registry}, ProtobufCodec{});
//   net->ref.send(network::Msg<Ctx>{typename network::Msg<Ctx>::Subscribe{...}});
//
// A forwarding task moves each event of the network task into this actor's
// mailbox without waiting; a stopped actor makes it log "Actor has died,
// stopping network: {}" and end, which closes the event queue and so ends
// the network task at its next event. Bad peer input is logged and dropped:
// nothing a peer sends fails the actor.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tessaril/actor/actor.hpp"
#include "tessaril/engine/network.hpp"
#include "tessaril/engine/util/output_port.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/log.hpp"
#include "tessaril/metrics.hpp"
#include "tessaril/network/network.hpp"
#include "tessaril/network/task.hpp"
#include "tessaril/runtime/in_span.hpp"

namespace qor_rarodadezuva_engine::network {

namespace actor = tessaril::actor;
namespace rt = tessaril::runtime;
namespace qn = qor_rarodadezuva_network;
namespace sy = qor_rarodadezuva_sync;

inline constexpr const char* NETWORK_TARGET = "qor_rarodadezuva_engine::network";
inline constexpr std::size_t OUTPUT_PORT_CAPACITY = 128;

/// The validator as the network task records it: address text, key bytes, power.
template <class V>
[[nodiscard]] qn::ValidatorInfo validator_info(const V& v) {
    // The const reference works whether as_bytes gives a reference or a temporary, whose life it
    // would extend to the end of the function. The bytes are then copied, so the result does not
    // borrow from the validator.
    const auto& key = v.public_key.as_bytes();
    return qn::ValidatorInfo{v.address.to_string(), tessaril::Bytes(key.begin(), key.end()), v.voting_power};
}

// Two optionals mark the life of the actor: m_args is filled until pre_start consumes it, and
// m_running is filled from a successful pre_start until stop() takes it. Handlers that need the
// network must check m_running first.
template <ct::Context C, class Codec>
class Network final : public actor::Actor<Msg<C>> {
public:
    using M = Msg<C>;
    using Ref = actor::ActorRef<M>;
    using Event = NetworkEvent<C>;
    using ActorResult = tessaril::Result<void, actor::ActorError>;

    // Held only between construction and pre_start, which moves each member into the network task.
    struct Args {
        qn::NetworkIdentity identity;
        qn::Config config;
        tessaril::metrics::SharedRegistry metrics;
    };

    Network(Args args, Codec codec) : m_args(std::move(args)), m_codec(std::move(codec)) {}

    // Must run once per object, because it empties m_args. If the network task cannot be spawned,
    // the error goes back to the framework and m_running stays empty, so a later stop() has
    // nothing to do.
    rt::Task<ActorResult> pre_start(Ref myself) override {
        auto spawned = qn::spawn(myself.runtime(), std::move(m_args->identity), std::move(m_args->config),
                                 std::move(m_args->metrics));
        // The members have been moved from by now; clearing the optional, on success and failure
        // alike, keeps the hollow values from being read later.
        m_args.reset();
        if (!spawned) co_return actor::ActorError{spawned.error().message()};
        // The receiving end of the event queue moves into the forwarding coroutine along with a
        // reference to this actor, so events re-enter through the mailbox instead of touching the
        // actor's state from another task.
        auto forwarder = forward(std::move(spawned->second), myself);
        auto recv_task = myself.runtime().spawn(std::move(forwarder));
        // The initialisers are positional and must follow the field order of Running: addresses,
        // port, control handle, forwarder, inbound requests, peers. The three collections start
        // empty.
        m_running.emplace(Running{{}, util::output_port::make_port<Event>(myself.runtime(), OUTPUT_PORT_CAPACITY),
                                  std::move(spawned->first), std::move(recv_task), {}, {}});
        co_return ActorResult{};
    }

    // The span is passed along with the handler's task instead of being entered here, because
    // handling can suspend at a co_await and a scope guard would then stay entered while other
    // work runs.
    rt::Task<ActorResult> handle(Ref myself, M msg) override {
        auto span = TESSARIL_INFO_SPAN(NETWORK_TARGET, "network");
        auto task = handle_msg(myself, std::move(msg));
        co_return co_await rt::in_span(std::move(span), std::move(task));
    }

    rt::Task<void> post_stop(Ref) override {
        // This hook returns nothing, so a shutdown error can only be logged.
        auto r = co_await stop();
        if (!r) TESSARIL_ERROR(NETWORK_TARGET, "Error stopping network: {}", r.error().message());
    }

private:
    // Everything that exists only while the network is up, kept in one struct so that stop() can
    // take it all in a single move.
    struct Running {
        std::vector<tessaril::libp2p::Multiaddr> listen_addrs;
        util::output_port::OutputPortRef<Event> output_port;
        // The sending side towards the network task: publishing, sync requests and replies, peer
        // updates, dumps and shutdown go through it.
        qn::CtrlHandle ctrl_handle;
        rt::JoinHandle<void> recv_task;
        // Maps the engine's request id to the number sync_reply needs. An entry is made when a
        // peer's request is decoded and removed when the answer is about to be sent.
        std::unordered_map<sy::InboundRequestId, std::uint64_t> inbound_requests;
        // A set, so a second connect report for the same peer leaves one entry and a single
        // disconnect removes it.
        std::set<PeerId> connected_peers;
    };

    // Static, with both parameters taken by value: the coroutine frame owns the queue end and the
    // actor reference, and the loop never reads members of the actor.
    static rt::Task<void> forward(qn::RecvHandle recv, Ref myself) {
        for (;;) {
            auto event = co_await recv.recv();
            // An empty result means the queue has closed, which is the normal end of the loop;
            // stop() waits for this by joining the task.
            if (!event) co_return;
            if (auto r = myself.send(M{typename M::NewEvent{std::move(*event)}}); !r) {
                TESSARIL_ERROR(NETWORK_TARGET, "Actor has died, stopping network: {}", "ActorStopped");
                co_return;
            }
        }
    }

    // Shutdown, then the network task's end, then the forwarding task's.
    rt::Task<tessaril::Result<void, qn::CtrlError>> stop() {
        // Makes stop() harmless when the start failed or when it has run before: both cases report
        // success.
        if (!m_running) co_return tessaril::Result<void, qn::CtrlError>{};
        // The state is moved out and the optional cleared before the first co_await, so whoever
        // looks at m_running during the shutdown already sees a stopped network.
        Running running = std::move(*m_running);
        m_running.reset();
        // Shutdown has to come before the join: the forwarder leaves its loop when the event queue
        // closes, so joining it while the network task still runs would wait without end.
        auto down = co_await running.ctrl_handle.wait_shutdown();
        if (!down) co_return down.error();
        auto joined = co_await running.recv_task.join();
        // The join error is turned into a CtrlError so that both stages of the shutdown share one
        // error type.
        if (!joined) co_return qn::CtrlError{joined.error().message()};
        co_return tessaril::Result<void, qn::CtrlError>{};
    }

    // Turns a failed control call into a handler error. Encoding and decoding failures do not come
    // this way: they are logged and the handler still returns success, so one bad message does not
    // count against the actor.
    static ActorResult failed(const qn::CtrlError& e) { return actor::ActorError{e.message()}; }

    rt::Task<ActorResult> handle_msg(Ref myself, M msg) {
        (void)myself;
        // This message and UpdatePersistentPeers come before the m_running check because each
        // carries a reply the sender waits for; they answer even when the network is not up, where
        // other messages are just dropped.
        if (auto* d = std::get_if<typename M::DumpState>(&msg.msg)) co_return co_await dump_state(std::move(*d));
        if (auto* u = std::get_if<typename M::UpdatePersistentPeers>(&msg.msg))
            co_return co_await update_persistent_peers(std::move(*u));
        if (!m_running) co_return ActorResult{};  // not started or stopped: dropped
        // The reference is used again after co_awaits below, so m_running must not be reset while
        // a handler is suspended. Only stop() resets it, called from post_stop.
        auto& st = *m_running;

        if (auto* s = std::get_if<typename M::Subscribe>(&msg.msg)) {
            // The current state is replayed before the subscriber joins the port. With two
            // addresses and three peers it is sent two Listening and three PeerConnected events
            // first. No co_await lies between replay and subscription, so no NewEvent is handled
            // in that gap and no change is missed. Past messages, statuses and proofs are not
            // replayed.
            for (const auto& a : st.listen_addrs) s->subscriber.send(Event{typename Event::Listening{a}});
            for (const auto& p : st.connected_peers) s->subscriber.send(Event{typename Event::PeerConnected{p}});
            s->subscriber.subscribe_to_port(*st.output_port);
            co_return ActorResult{};
        }
        if (auto* p = std::get_if<typename M::PublishConsensusMsg>(&msg.msg)) {
            // An encoding failure concerns this one message and ends here with a log line; a
            // failure of the publish below means the control path to the network task is broken
            // and is returned as an error.
            auto bytes = m_codec.encode(p->msg);
            if (!bytes) {
                TESSARIL_ERROR(NETWORK_TARGET, "Failed to encode consensus message: {}", bytes.error().message());
                co_return ActorResult{};
            }
            auto r = co_await st.ctrl_handle.publish(qn::Channel::Consensus, qn::SharedBytes(std::move(*bytes)));
            if (!r) co_return failed(r.error());
            co_return ActorResult{};
        }
        if (auto* p = std::get_if<typename M::PublishLivenessMsg>(&msg.msg)) {
            auto bytes = m_codec.encode(p->msg);
            if (!bytes) {
                TESSARIL_ERROR(NETWORK_TARGET, "Failed to encode liveness message: {}", bytes.error().message());
                co_return ActorResult{};
            }
            // The channel matters to the receiver: new_event refuses a liveness message that
            // arrives on another channel, and consensus_message refuses what arrives on this one.
            auto r = co_await st.ctrl_handle.publish(qn::Channel::Liveness, qn::SharedBytes(std::move(*bytes)));
            if (!r) co_return failed(r.error());
            co_return ActorResult{};
        }
        if (auto* p = std::get_if<typename M::PublishProposalPart>(&msg.msg)) {
            TESSARIL_TRACE(NETWORK_TARGET, "Broadcasting proposal part",
                           tessaril::log::kv("stream_id", p->part.stream_id.to_string()),
                           tessaril::log::kv("sequence", p->part.sequence));
            auto bytes = m_codec.encode(p->part);
            if (!bytes) {
                TESSARIL_ERROR(NETWORK_TARGET, "Failed to encode proposal part: {}", bytes.error().message());
                co_return ActorResult{};
            }
            auto r = co_await st.ctrl_handle.publish(qn::Channel::ProposalParts, qn::SharedBytes(std::move(*bytes)));
            if (!r) co_return failed(r.error());
            co_return ActorResult{};
        }
        if (auto* b = std::get_if<typename M::BroadcastStatus>(&msg.msg)) {
            // The node's own peer id is added here because the receiving side compares it with the
            // sender and drops the status on a mismatch; the caller supplies only the two heights.
            const sy::Status<C> status{st.ctrl_handle.peer_id(), b->status.tip_height, b->status.history_min_height};
            auto bytes = m_codec.encode(status);
            if (!bytes) {
                TESSARIL_ERROR(NETWORK_TARGET, "Failed to encode status message: {}", bytes.error().message());
                co_return ActorResult{};
            }
            auto r = co_await st.ctrl_handle.broadcast(qn::Channel::Sync, qn::SharedBytes(std::move(*bytes)));
            if (!r) co_return failed(r.error());
            co_return ActorResult{};
        }
        if (auto* o = std::get_if<typename M::OutgoingRequest>(&msg.msg)) {
            auto bytes = m_codec.encode(o->request);
            if (!bytes) {
                TESSARIL_ERROR(NETWORK_TARGET, "Failed to encode request message: {}", bytes.error().message());
                co_return ActorResult{};
            }
            auto id = co_await st.ctrl_handle.sync_request(o->peer, qn::SharedBytes(std::move(*bytes)));
            if (!id) co_return failed(id.error());
            // The id assigned by the network task goes back to the requester, which can match it
            // against the id in the later SyncResponse event. If the task gives number 3, both
            // sides carry OutboundRequestId(3).
            if (auto r = std::move(o->reply).send(sy::OutboundRequestId(*id)); !r)
                co_return actor::ActorError{r.error().message()};
            co_return ActorResult{};
        }
        if (auto* o = std::get_if<typename M::OutgoingResponse>(&msg.msg)) {
            auto bytes = m_codec.encode(o->response);
            if (!bytes) {
                TESSARIL_ERROR(NETWORK_TARGET, "Failed to encode response message: {}", bytes.error().message(),
                               tessaril::log::kv("request_id", o->request_id.text()));
                co_return ActorResult{};
            }
            // Only a request that was announced as a SyncRequest event and has not been answered
            // yet has an entry. A second answer to the same id finds none and returns an error.
            auto it = st.inbound_requests.find(o->request_id);
            if (it == st.inbound_requests.end())
                co_return actor::ActorError{"Unknown inbound request ID: " + o->request_id.text()};
            // Copied out before the erase, which invalidates the iterator. The entry is gone
            // before the co_await, so a request can be answered once at most, even if sync_reply
            // fails.
            const auto transport_id = it->second;
            st.inbound_requests.erase(it);
            auto r = co_await st.ctrl_handle.sync_reply(transport_id, qn::SharedBytes(std::move(*bytes)));
            if (!r) co_return failed(r.error());
            co_return ActorResult{};
        }
        if (auto* u = std::get_if<typename M::UpdateValidatorSet>(&msg.msg)) {
            const std::size_t n = u->validator_set.count();
            TESSARIL_INFO(NETWORK_TARGET, "Updating validator set: {} validators", n);
            std::vector<qn::ValidatorInfo> infos;
            infos.reserve(n);
            // The index stays below count(), and get_by_index must yield a validator for each such
            // index, as its result is dereferenced unchecked. The order of the set is kept.
            for (std::size_t i = 0; i < n; ++i) infos.push_back(validator_info(*u->validator_set.get_by_index(i)));
            auto r = co_await st.ctrl_handle.update_validator_set(std::move(infos));
            if (!r) co_return failed(r.error());
            co_return ActorResult{};
        }
        if (auto* v = std::get_if<typename M::ValidatorProofVerificationResult>(&msg.msg)) {
            // Built as a separate string while the key is still in place, since the call below
            // moves it away. A missing key is logged as "none".
            const std::string key = v->public_key ? tessaril::hex::encode(*v->public_key) : std::string("none");
            TESSARIL_DEBUG(NETWORK_TARGET, "Sending validator proof verification result",
                           tessaril::log::kv("peer_id", v->peer), tessaril::log::kv("result", qn::to_string(v->result)),
                           tessaril::log::kv("public_key", key));
            auto r = co_await st.ctrl_handle.validator_proof_verified(v->peer, v->result, std::move(v->public_key));
            if (!r) co_return failed(r.error());
            co_return ActorResult{};
        }
        // The last remaining alternative. std::get throws for a different one, so a new message
        // type needs its own branch above this line.
        auto& e = std::get<typename M::NewEvent>(msg.msg);
        co_return co_await new_event(st, std::move(e.event));
    }

    // The message is taken by value so that the coroutine owns the reply across the co_await. The
    // answer is empty both when the network is not running and when the dump fails; only the log
    // tells the two apart.
    rt::Task<ActorResult> dump_state(typename M::DumpState d) {
        std::optional<NetworkStateDump> answer;
        if (!m_running) {
            TESSARIL_INFO(NETWORK_TARGET, "Dumping network state: not started");
        } else {
            auto dump = co_await m_running->ctrl_handle.dump_state();
            if (dump) answer = std::move(*dump);
            else TESSARIL_ERROR(NETWORK_TARGET, "Failed to obtain network dump", tessaril::log::kv("error", dump.error().message()));
        }
        // A requester that has gone away is no reason to fail: the error is logged and the handler
        // succeeds.
        if (auto r = std::move(d.reply).send(std::move(answer)); !r)
            TESSARIL_ERROR(NETWORK_TARGET, "Failed to reply with network state dump", tessaril::log::kv("error", r.error().message()));
        co_return ActorResult{};
    }

    rt::Task<ActorResult> update_persistent_peers(typename M::UpdatePersistentPeers u) {
        tessaril::Result<void, PersistentPeerError> outcome;
        if (!m_running) {
            TESSARIL_WARN(NETWORK_TARGET, "Cannot update persistent peers: network not started");
            outcome = PersistentPeerError{PersistentPeerError::Kind::NetworkNotStarted, {}};
        } else {
            // The address text and the kind are read before the operation is moved into the
            // control call, because the log lines after it still need them.
            const auto address = u.op.address.to_string();
            const bool add = u.op.kind == PersistentPeersOp::Kind::Add;
            auto r = co_await m_running->ctrl_handle.update_persistent_peers(std::move(u.op));
            // Two results are nested here. The outer one fails when the control call itself did
            // not get through, reported as Internal; the inner one is the network task's own
            // verdict and is passed on unchanged. An outer success holding an inner error
            // therefore reaches the requester as that inner error.
            if (!r) {
                TESSARIL_ERROR(NETWORK_TARGET, "Internal error: failed to update persistent peers",
                               tessaril::log::kv("error", r.error().message()));
                outcome = PersistentPeerError{PersistentPeerError::Kind::Internal, r.error().message()};
            } else {
                outcome = std::move(*r);
                if (!outcome)
                    TESSARIL_ERROR(NETWORK_TARGET, "Failed to update persistent peers",
                                   tessaril::log::kv("error", outcome.error().message()));
                else if (add) TESSARIL_INFO(NETWORK_TARGET, "Successfully added persistent peer: {}", address);
                else TESSARIL_INFO(NETWORK_TARGET, "Successfully removed persistent peer: {}", address);
            }
        }
        if (auto r = std::move(u.reply).send(std::move(outcome)); !r)
            TESSARIL_ERROR(NETWORK_TARGET, "Failed to reply to UpdatePersistentPeers", tessaril::log::kv("error", r.error().message()));
        co_return ActorResult{};
    }

    // A plain call without co_await, so a handler does not suspend while handing an event to the
    // subscribers.
    void publish(Running& st, Event e) { st.output_port->send(std::move(e)); }

    // One event of the network task: decoded, the sender checked where the
    // message names one, fanned out. Undecodable input is logged and dropped.
    rt::Task<ActorResult> new_event(Running& st, qn::Event event) {
        using E = qn::Event;
        using tessaril::log::kv;
        if (auto* l = std::get_if<E::Listening>(&event.event)) {
            // Remembered as well as published, so that an actor subscribing later still learns the
            // address.
            st.listen_addrs.push_back(l->address);
            publish(st, Event{typename Event::Listening{l->address}});
        } else if (auto* c = std::get_if<E::PeerConnected>(&event.event)) {
            st.connected_peers.insert(c->peer);
            publish(st, Event{typename Event::PeerConnected{c->peer}});
        } else if (auto* d = std::get_if<E::PeerDisconnected>(&event.event)) {
            // Erasing an unknown peer does nothing, yet the event is published all the same. The
            // set is updated first, so it already agrees with the event sent out.
            st.connected_peers.erase(d->peer);
            publish(st, Event{typename Event::PeerDisconnected{d->peer}});
        } else if (auto* m = std::get_if<E::ConsensusMessage>(&event.event)) {
            consensus_message(st, m->channel, m->from, m->data);
        } else if (auto* lm = std::get_if<E::LivenessMessage>(&event.event)) {
            // The event's type and its channel are separate fields, so their agreement is checked
            // before any decoding.
            if (lm->channel != qn::Channel::Liveness) {
                TESSARIL_ERROR(NETWORK_TARGET, "Unexpected liveness message on {} channel", qn::to_string(lm->channel),
                               kv("from", lm->from));
                co_return ActorResult{};
            }
            auto msg = m_codec.template decode<cc::LivenessMsg<C>>(lm->data);
            if (!msg) {
                TESSARIL_ERROR(NETWORK_TARGET, "Failed to decode liveness message: {}", msg.error().message(),
                               kv("from", lm->from));
                co_return ActorResult{};
            }
            // Votes from this channel become the same Vote event as votes from the consensus
            // channel; subscribers cannot tell which way one came. The last branch takes whatever
            // type is left as a round certificate, so a new alternative needs a branch of its own.
            std::visit(
                [&](auto& x) {
                    using T = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<T, ct::SignedVote<C>>)
                        publish(st, Event{typename Event::Vote{lm->from, std::move(x)}});
                    else if constexpr (std::is_same_v<T, ct::PolkaCertificate<C>>)
                        publish(st, Event{typename Event::PolkaCertificate{lm->from, std::move(x)}});
                    else
                        publish(st, Event{typename Event::RoundCertificate{lm->from, std::move(x)}});
                },
                msg->msg);
        } else if (auto* s = std::get_if<E::Sync>(&event.event)) {
            if (auto* req = std::get_if<qn::SyncMessage::Request>(&s->message.message)) {
                auto request = m_codec.template decode<sy::Request<C>>(req->body);
                if (!request) {
                    TESSARIL_ERROR(NETWORK_TARGET, "Failed to decode sync request: {}", request.error().message(),
                                   kv("peer", req->peer));
                    co_return ActorResult{};
                }
                sy::InboundRequestId id(req->request_id);
                // Recorded before the event is published, so the answer finds its entry. Request
                // number 7 is stored under InboundRequestId(7) with value 7, which
                // OutgoingResponse later passes to sync_reply. A repeated number overwrites the
                // older entry.
                st.inbound_requests.insert_or_assign(id, req->request_id);
                publish(st, Event{typename Event::SyncRequest{id, req->peer, std::move(*request)}});
            } else {
                auto& resp = std::get<qn::SyncMessage::Response>(s->message.message);
                auto response = m_codec.template decode<sy::Response<C>>(resp.body);
                // Unlike other undecodable input, a bad response is still published, with an empty
                // body, so the requester learns that this request has come to an end.
                std::optional<sy::Response<C>> body;
                if (response) body = std::move(*response);
                else TESSARIL_ERROR(NETWORK_TARGET, "Failed to decode sync response: {}", response.error().message(),
                                    kv("peer", resp.peer));
                publish(st, Event{typename Event::SyncResponse{sy::OutboundRequestId(resp.request_id), resp.peer,
                                                               std::move(body)}});
            }
        } else {
            auto& v = std::get<E::ValidatorProofReceived>(event.event);
            auto proof = m_codec.template decode<qor_rarodadezuva_signing::ValidatorProof<C>>(v.proof);
            if (!proof) {
                TESSARIL_WARN(NETWORK_TARGET, "Failed to decode validator proof: {}, ignoring", proof.error().message(),
                              kv("peer_id", v.peer));
                co_return ActorResult{};
            }
            // A proof names the peer it belongs to. Comparing that with the actual sender keeps
            // one peer from presenting another's proof as its own.
            if (v.peer.to_bytes() != proof->peer_id) {
                TESSARIL_WARN(NETWORK_TARGET, "Validator proof peer_id does not match sender, rejecting",
                              kv("peer_id", v.peer), kv("proof_peer_id", tessaril::hex::encode(proof->peer_id)));
                // A mismatch is settled here with an Invalid verdict and no key, and subscribers
                // never see the proof. A matching proof is only published; its verdict comes back
                // later as ValidatorProofVerificationResult.
                auto r = co_await st.ctrl_handle.validator_proof_verified(v.peer, ProofVerificationResult::Invalid,
                                                                         std::nullopt);
                if (!r) co_return failed(r.error());
                co_return ActorResult{};
            }
            TESSARIL_DEBUG(NETWORK_TARGET, "Received validator proof", kv("peer_id", v.peer),
                           kv("public_key", tessaril::hex::encode(proof->public_key)));
            publish(st, Event{typename Event::ValidatorProofReceived{v.peer, std::move(*proof)}});
        }
        co_return ActorResult{};
    }

    // Returns nothing because its failures end in a log line. Despite its name it serves the
    // consensus, proposal-part and sync channels, choosing the type to decode by the channel
    // alone.
    void consensus_message(Running& st, qn::Channel channel, const PeerId& from, const qn::SharedBytes& data) {
        using tessaril::log::kv;
        switch (channel) {
        case qn::Channel::Consensus: {
            auto msg = m_codec.template decode<cc::SignedConsensusMsg<C>>(data);
            if (!msg) {
                TESSARIL_ERROR(NETWORK_TARGET, "Failed to decode consensus message: {}", msg.error().message(), kv("from", from));
                return;
            }
            // The alternatives are taken by position: 0 is a vote, 1 a proposal. Reordering that
            // variant would change what is published here.
            if (auto* vote = std::get_if<0>(&msg->msg)) publish(st, Event{typename Event::Vote{from, std::move(*vote)}});
            else publish(st, Event{typename Event::Proposal{from, std::get<1>(std::move(msg->msg))}});
            return;
        }
        case qn::Channel::ProposalParts: {
            auto part = m_codec.template decode<streaming::StreamMessage<typename C::ProposalPart>>(data);
            if (!part) {
                TESSARIL_ERROR(NETWORK_TARGET, "Failed to decode stream message: {}", part.error().message(), kv("from", from));
                return;
            }
            TESSARIL_TRACE(NETWORK_TARGET, "Received proposal part", kv("from", from),
                           kv("stream_id", part->stream_id.to_string()), kv("sequence", part->sequence));
            publish(st, Event{typename Event::ProposalPart{from, std::move(*part)}});
            return;
        }
        case qn::Channel::Sync: {
            auto status = m_codec.template decode<sy::Status<C>>(data);
            if (!status) {
                TESSARIL_ERROR(NETWORK_TARGET, "Failed to decode status message: {}", status.error().message(), kv("from", from));
                return;
            }
            // A status speaks only for its sender. Without this check a peer could announce
            // heights in another peer's name.
            if (status->peer_id != from) {
                TESSARIL_ERROR(NETWORK_TARGET, "Mismatched peer ID in status message", kv("from", from),
                               kv("status.peer_id", status->peer_id));
                return;
            }
            TESSARIL_TRACE(NETWORK_TARGET, "Received status", kv("from", from), kv("tip_height", status->tip_height));
            // The peer id is left out of the published status, since it has just been shown equal
            // to the sender, which the event already carries.
            publish(st, Event{typename Event::Status{from, network::Status<C>{status->tip_height, status->history_min_height}}});
            return;
        }
        case qn::Channel::Liveness:
            TESSARIL_ERROR(NETWORK_TARGET, "Unexpected consensus message on {} channel", qn::to_string(channel), kv("from", from));
            return;
        }
    }

    std::optional<Args> m_args;
    Codec m_codec;
    std::optional<Running> m_running;
};

/// Spawns the network actor; its start starts the network task.
template <ct::Context C, class Codec>
rt::Task<tessaril::Result<actor::Spawned<Msg<C>>, actor::SpawnError>> spawn(
    rt::Handle runtime, typename Network<C, Codec>::Args args, Codec codec,
    actor::SpawnOptions options = actor::SpawnOptions()) {
    // Ownership of the actor passes to the framework with the unique_ptr; callers reach it
    // afterwards only through the returned reference.
    auto net = std::make_unique<Network<C, Codec>>(std::move(args), std::move(codec));
    co_return co_await actor::spawn(runtime, std::move(net), std::move(options));
}

}  // namespace qor_rarodadezuva_engine::network
