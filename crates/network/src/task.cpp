/*
 * Runs a node's peer-to-peer service as one task around a swarm. spawn builds the swarm,
 * discovery, metrics and State, opens a control and an event channel, and hands the far ends to
 * the caller as handles. run then listens, subscribes and loops over a select, so swarm events,
 * discovery queues, control messages and the one-second tick are handled one at a time and can
 * share Swarm and State without locks. handle_ctrl_msg turns engine commands into swarm actions,
 * while handle_swarm_event updates State and passes what the engine needs to emit. Either handler
 * ends the loop by returning Flow::Stop.
 */
#include "tessaril/network/task.hpp"

#include <algorithm>
#include <chrono>

#include "tessaril/hex.hpp"
#include "tessaril/libp2p/quic.hpp"
#include "tessaril/log.hpp"
#include "tessaril/network/discovery_client.hpp"
#include "tessaril/network/network.hpp"
#include "tessaril/runtime/in_span.hpp"
#include "tessaril/runtime/interval.hpp"
#include "tessaril/runtime/select.hpp"
#include "tessaril/runtime/task_group.hpp"

namespace qor_rarodadezuva_network {

namespace lp = tessaril::libp2p;
namespace rt = tessaril::runtime;
namespace m = tessaril::metrics;
namespace d = qor_rarodadezuva_discovery;
namespace gs = tessaril::libp2p::gossipsub;
namespace rr = tessaril::libp2p::request_response;
using tessaril::log::kv;
using namespace std::chrono_literals;

namespace {
constexpr const char* TARGET = "qor_rarodadezuva_network";
// The swarm, the recorder and the node's own metrics are registered in separate steps under this
// one prefix, so their names share a space. Discovery registers under the prefix below.
constexpr const char* NETWORK_PREFIX = "rarodadezuva_network";
constexpr const char* DISCOVERY_PREFIX = "rarodadezuva_discovery";
// A one-element array, because pubsub::subscribe takes a list of channels, as it does for
// CONSENSUS_CHANNELS.
constexpr Channel SYNC_CHANNEL[] = {Channel::Sync};

// Wraps a peer's text in quotes for the log and puts a backslash before each quote or backslash
// inside it, so the end of the value stays visible: the three characters a"b come out as "a\"b".
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Cuts the duration to whole microseconds first, then prints milliseconds with three decimals, so
// nothing is rounded up: 1,234,567 ns becomes 1234 us and prints as 1.234ms.
std::string debug_duration(rt::Duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return fmt::format("{:.3f}ms", static_cast<double>(us) / 1000.0);
}

/// The transport's peer id of an engine peer id; the engine's ids are made
/// from transport ids, so this fails only for bytes no peer sent us.
std::optional<PeerId> to_libp2p(const EnginePeerId& peer) {
    // Callers get nullopt after the error is logged here, so they just skip the command and keep
    // the loop running.
    auto p = PeerId::from_bytes(peer.to_bytes());
    if (!p) {
        TESSARIL_ERROR(TARGET, "Peer id is not a transport peer id", kv("peer_id", peer.to_base58()));
        return std::nullopt;
    }
    return *p;
}

/// Sends an event, waiting for room; a receiver gone logs `what` and stops the task.
rt::Task<Flow> emit(const rt::mpsc::Sender<Event>& tx, Event event, std::string_view what) {
    // The loop awaits its handlers, so while this send waits for room the whole loop waits too: no
    // swarm event, control message or tick is handled until the engine takes an event from the
    // full channel.
    auto r = co_await tx.send(std::move(event));
    if (!r) {
        TESSARIL_ERROR(TARGET, what, r.error().message());
        co_return Flow::Stop;
    }
    co_return Flow::Continue;
}

// Turns a gossipsub message into an engine event and logs the other kinds without touching any
// state. Stop can come only from emit, when the engine's receiver is gone; a message that is not
// usable here yields Continue.
rt::Task<Flow> handle_gossipsub_event(gs::Event event, const ChannelNames& names, const rt::mpsc::Sender<Event>& tx) {
    if (auto* msg = std::get_if<gs::event::Message>(&event)) {
        // The engine's event must name a sender, so a message without a source is dropped before
        // its topic is looked at.
        if (!msg->message.source) co_return Flow::Continue;
        const auto id = tessaril::hex::encode(msg->message_id);
        const auto source = msg->message.source->to_base58();
        const auto channel = channel::from_gossipsub_topic_hash(msg->message.topic, names);
        if (!channel) {
            TESSARIL_TRACE(TARGET, "Received message {} from {} on different channel: {}", id, source,
                           msg->message.topic);
            co_return Flow::Continue;
        }
        TESSARIL_TRACE(TARGET, "Received message {} from {} on channel {} of {} bytes", id, source,
                       to_string(*channel), msg->message.data.size());
        const auto from = peer_id_from_libp2p(*msg->message.source);
        // Takes over the message's buffer instead of copying it. The size is logged above because
        // the buffer must not be read after this move.
        SharedBytes data(std::move(msg->message.data));
        // Liveness traffic gets its own event type, and every other known channel goes out as a
        // ConsensusMessage. The channel travels along in both, so the receiver can still tell the
        // channels apart.
        Event out = *channel == Channel::Liveness ? Event{Event::LivenessMessage{*channel, from, std::move(data)}}
                                                  : Event{Event::ConsensusMessage{*channel, from, std::move(data)}};
        co_return co_await emit(tx, std::move(out), "Error sending message to handle: {}");
    }
    // From here on nothing reaches the engine. The topic check picks the wording of the trace line
    // and does not accept or refuse the subscription.
    if (auto* s = std::get_if<gs::event::Subscribed>(&event)) {
        if (channel::has_gossipsub_topic(s->topic, names))
            TESSARIL_TRACE(TARGET, "Peer {} subscribed to {}", s->peer.to_base58(), s->topic);
        else
            TESSARIL_TRACE(TARGET, "Peer {} tried to subscribe to unknown topic: {}", s->peer.to_base58(), s->topic);
    } else if (auto* u = std::get_if<gs::event::Unsubscribed>(&event)) {
        if (channel::has_gossipsub_topic(u->topic, names))
            TESSARIL_TRACE(TARGET, "Peer {} unsubscribed from {}", u->peer.to_base58(), u->topic);
        else
            TESSARIL_TRACE(TARGET, "Peer {} tried to unsubscribe from unknown topic: {}", u->peer.to_base58(),
                           u->topic);
    } else if (auto* n = std::get_if<gs::event::GossipsubNotSupported>(&event)) {
        TESSARIL_TRACE(TARGET, "Peer does not support GossipSub: {}", n->peer.to_base58());
    } else if (auto* sp = std::get_if<gs::event::SlowPeer>(&event)) {
        TESSARIL_TRACE(TARGET, "Slow peer detected: {}, total failed messages: {}", sp->peer.to_base58(),
                       sp->failed.total());
    }
    co_return Flow::Continue;
}

std::string debug_topic(const BroadcastTopic& topic) { return topic.debug(); }

// The broadcast counterpart of handle_gossipsub_event, ending in the same two engine events, so
// the engine does not see which protocol carried a message. Here the sender is the peer field of
// the event, which needs no check for absence.
rt::Task<Flow> handle_broadcast_event(lp::broadcast::Event event, const ChannelNames& names,
                                      const rt::mpsc::Sender<Event>& tx) {
    if (auto* s = std::get_if<lp::broadcast::Subscribed>(&event)) {
        if (channel::has_broadcast_topic(s->topic, names))
            TESSARIL_TRACE(TARGET, "Peer {} subscribed to {}", s->peer.to_base58(), debug_topic(s->topic));
        else
            TESSARIL_TRACE(TARGET, "Peer {} tried to subscribe to unknown topic: {}", s->peer.to_base58(),
                           debug_topic(s->topic));
        co_return Flow::Continue;
    }
    if (auto* u = std::get_if<lp::broadcast::Unsubscribed>(&event)) {
        if (channel::has_broadcast_topic(u->topic, names))
            TESSARIL_TRACE(TARGET, "Peer {} unsubscribed from {}", u->peer.to_base58(), debug_topic(u->topic));
        else
            TESSARIL_TRACE(TARGET, "Peer {} tried to unsubscribe from unknown topic: {}", u->peer.to_base58(),
                           debug_topic(u->topic));
        co_return Flow::Continue;
    }
    // Subscribed and Unsubscribed have returned above, so Received is what remains. std::get
    // throws if that stops being true, so a new kind of broadcast event needs its own branch
    // before this line.
    auto& r = std::get<lp::broadcast::Received>(event);
    const auto channel = channel::from_broadcast_topic(r.topic, names);
    if (!channel) {
        TESSARIL_TRACE(TARGET, "Received message from {} on different channel: {}", r.peer.to_base58(),
                       debug_topic(r.topic));
        co_return Flow::Continue;
    }
    TESSARIL_TRACE(TARGET, "Received message from {} on channel {} of {} bytes", r.peer.to_base58(),
                   to_string(*channel), r.message.size());
    const auto from = peer_id_from_libp2p(r.peer);
    SharedBytes data(std::move(r.message));
    Event out = *channel == Channel::Liveness ? Event{Event::LivenessMessage{*channel, from, std::move(data)}}
                                              : Event{Event::ConsensusMessage{*channel, from, std::move(data)}};
    co_return co_await emit(tx, std::move(out), "Error sending message to handle: {}");
}

// Carries sync traffic to the engine. An incoming request is split in two: its bytes go out as an
// event, while the channel for the answer stays in State under the request id until a SyncReply
// control message or an inbound failure removes it.
rt::Task<Flow> handle_sync_event(rr::Event event, State& state, const rt::mpsc::Sender<Event>& tx) {
    if (auto* msg = std::get_if<rr::event::Message>(&event)) {
        const auto peer = peer_id_from_libp2p(msg->peer);
        if (auto* req = std::get_if<rr::event::Request>(&msg->message)) {
            const auto id = req->request_id.value;
            // Stored before the event goes out, so the engine cannot learn of an id whose channel
            // is not yet in place. If the id is already present, the new channel replaces the old
            // one.
            state.sync_response_channels.insert_or_assign(id, std::move(req->channel));
            Event out{Event::Sync{SyncMessage{SyncMessage::Request{id, peer, SharedBytes(std::move(req->request))}}}};
            co_return co_await emit(tx, std::move(out), "Error sending Sync request to handle: {}");
        }
        // A message is either a request, handled above, or a response. The id sent along is the
        // one the request was made with, which lets the engine match the two.
        auto& resp = std::get<rr::event::Response>(msg->message);
        Event out{Event::Sync{
            SyncMessage{SyncMessage::Response{resp.request_id.value, peer, SharedBytes(std::move(resp.response))}}}};
        co_return co_await emit(tx, std::move(out), "Error sending Sync response to handle: {}");
    }
    if (auto* f = std::get_if<rr::event::InboundFailure>(&event)) {
        TESSARIL_DEBUG(TARGET, "Inbound sync request failed", kv("request_id", f->request_id.value),
                       kv("peer", f->peer.to_base58()), kv("error", f->error.message()));
        // The request can no longer be answered, so its channel is dropped. A SyncReply that the
        // engine sends later finds no entry and ends as a debug line.
        state.sync_response_channels.erase(f->request_id.value);
    }
    co_return Flow::Continue;
}

// Only a received proof goes to the engine; a sent or failed one is just logged. Nothing is judged
// here: the verdict comes back later as a ValidatorProofVerified control message.
rt::Task<Flow> handle_validator_proof_event(validator_proof::Event event, const rt::mpsc::Sender<Event>& tx) {
    if (auto* s = std::get_if<validator_proof::ProofSent>(&event)) {
        TESSARIL_DEBUG(TARGET, "Validator proof sent successfully", kv("peer", s->peer.to_base58()));
    } else if (auto* r = std::get_if<validator_proof::ProofReceived>(&event)) {
        Event out{Event::ValidatorProofReceived{peer_id_from_libp2p(r->peer), std::move(r->bytes)}};
        co_return co_await emit(tx, std::move(out), "Error sending ValidatorProofReceived to handle: {}");
    } else if (auto* f = std::get_if<validator_proof::ProofSendFailed>(&event)) {
        TESSARIL_DEBUG(TARGET, "Failed to send validator proof", kv("peer", f->peer.to_base58()),
                       kv("error", f->error.message()));
    }
    co_return Flow::Continue;
}

// Copies State into a snapshot that the requester can keep while the loop goes on changing the
// original. Validators are sorted by address and persistent peer ids by their engine form, so two
// dumps of the same state list them in the same order.
NetworkStateDump dump(const State& state) {
    NetworkStateDump out{state.local_node, {}, {}, {}, {}};
    out.validators.assign(state.validators.begin(), state.validators.end());
    std::sort(out.validators.begin(), out.validators.end(),
              [](const ValidatorInfo& a, const ValidatorInfo& b) { return a.address < b.address; });
    out.persistent_peer_ids.assign(state.persistent_peer_ids.begin(), state.persistent_peer_ids.end());
    std::sort(out.persistent_peer_ids.begin(), out.persistent_peer_ids.end(), [](const PeerId& a, const PeerId& b) {
        return peer_id_from_libp2p(a) < peer_id_from_libp2p(b);
    });
    out.persistent_peer_addrs = state.persistent_peer_addrs;
    out.peers = state.peers;
    return out;
}

}  // namespace

std::string_view to_string(ProofVerificationResult r) noexcept {
    return r == ProofVerificationResult::Valid ? "Valid" : "Invalid";
}

// ---------------------------------------------------------------- control messages

Flow handle_ctrl_msg(CtrlMsg msg, Swarm& swarm, State& state, const Config& config) {
    // Runs to its end without suspending, so State and the swarm do not change underneath it
    // through other work of the loop. Failures are logged or sent back in a reply and still yield
    // Continue; Shutdown alone yields Stop.
    auto& b = swarm.behaviour();
    const auto members = behaviour::pubsub_members(b);
    // Null when the node runs without the sync behaviour, which is why both sync commands check it
    // before use.
    auto* sync = b.get<behaviour::SYNC>();
    return std::visit(
        [&](auto& m) -> Flow {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, CtrlMsg::Publish>) {
                // Read now because the data is moved into publish, and the size is still wanted
                // for the log line after it.
                const auto size = m.data.size();
                auto r = pubsub::publish(members, config.pubsub_protocol, m.channel, config.channel_names,
                                         std::move(m.data));
                if (r) TESSARIL_DEBUG(TARGET, "Published message", kv("channel", to_string(m.channel)), kv("size", size));
                else TESSARIL_ERROR(TARGET, "Error publishing message: {}", r.error().message(), kv("channel", to_string(m.channel)));
            } else if constexpr (std::is_same_v<T, CtrlMsg::Broadcast>) {
                // Unlike Publish, this command uses the Broadcast protocol whatever
                // config.pubsub_protocol says. With sync disabled, run has not subscribed to the
                // Sync channel, so such a message is dropped with a trace line instead of being
                // reported as an error.
                if (m.channel == Channel::Sync && !config.sync_enabled) {
                    TESSARIL_TRACE(TARGET, "Ignoring broadcast message to Sync channel: Sync not enabled");
                    return Flow::Continue;
                }
                const auto size = m.data.size();
                auto r = pubsub::publish(members, PubSubProtocol::Broadcast, m.channel, config.channel_names,
                                         std::move(m.data));
                if (r) TESSARIL_DEBUG(TARGET, "Broadcasted message", kv("channel", to_string(m.channel)), kv("size", size));
                else TESSARIL_ERROR(TARGET, "Error broadcasting message: {}", r.error().message(), kv("channel", to_string(m.channel)));
            } else if constexpr (std::is_same_v<T, CtrlMsg::SyncRequest>) {
                if (!sync) {
                    TESSARIL_ERROR(TARGET, "Cannot request Sync from peer: Sync not enabled");
                    return Flow::Continue;
                }
                const auto peer = to_libp2p(m.peer);
                if (!peer) return Flow::Continue;
                const auto view = m.request.view();
                // The payload is copied out of the shared buffer, since the behaviour takes bytes
                // of its own. The returned id goes to the caller so that it can recognise the
                // response; if the caller has gone by then, the request is already under way and
                // the lost reply is only logged.
                const auto id = sync->send_request(*peer, tessaril::Bytes(view.begin(), view.end()));
                if (auto r = std::move(m.reply).send(id); !r)
                    TESSARIL_ERROR(TARGET, "Error sending Sync request: {}", id, kv("peer_id", m.peer.to_base58()));
            } else if constexpr (std::is_same_v<T, CtrlMsg::SyncReply>) {
                if (!sync) {
                    TESSARIL_ERROR(TARGET, "Cannot send Sync response to peer: Sync not enabled");
                    return Flow::Continue;
                }
                auto it = state.sync_response_channels.find(m.request_id);
                if (it == state.sync_response_channels.end()) {
                    TESSARIL_DEBUG(TARGET, "Received Sync reply for unknown request ID", kv("request_id", m.request_id));
                    return Flow::Continue;
                }
                // The channel leaves the map before the send, so a request gets at most one
                // attempt at an answer. A second SyncReply with the same id, even after a failed
                // send, lands in the unknown-id branch above.
                auto channel = std::move(it->second);
                state.sync_response_channels.erase(it);
                const auto view = m.response.view();
                auto r = sync->send_response(std::move(channel), tessaril::Bytes(view.begin(), view.end()));
                if (r) TESSARIL_DEBUG(TARGET, "Replied to Sync request", kv("request_id", m.request_id));
                else TESSARIL_ERROR(TARGET, "Error replying to Sync request: {}", r.error().message(), kv("request_id", m.request_id));
            } else if constexpr (std::is_same_v<T, CtrlMsg::UpdateValidatorSet>) {
                // Equal entries in the incoming list collapse into one here, before the set is
                // handed to State.
                std::unordered_set<ValidatorInfo> set;
                for (auto& v : m.validators) set.insert(std::move(v));
                // State returns the peers whose score is affected, paired with the new score. All
                // these scores are given to gossipsub first, and the second pass then tries each
                // of the same peers for priority.
                const auto changed = state.process_validator_set_update(std::move(set));
                for (const auto& [peer, score] : changed) set_peer_score(members.gossipsub, peer, score);
                for (const auto& [peer, score] : changed) (void)state.try_prioritize_peer(peer);
            } else if constexpr (std::is_same_v<T, CtrlMsg::ValidatorProofVerified>) {
                const auto peer = to_libp2p(m.peer);
                if (!peer) return Flow::Continue;
                // This branch asks the swarm to disconnect and leaves State alone. The peer's
                // entries are cleared when the ConnectionClosed event for its last connection
                // reaches handle_swarm_event.
                if (m.result == ProofVerificationResult::Invalid) {
                    TESSARIL_WARN(TARGET, "Invalid validator proof, disconnecting peer", kv("peer_id", m.peer.to_base58()));
                    (void)swarm.disconnect_peer_id(*peer);
                    return Flow::Continue;
                }
                // A valid verdict without a key gives nothing to record, so score and priority
                // stay as they were.
                if (!m.public_key) return Flow::Continue;
                // The verdict comes after a round trip through the engine: a
                // peer that has gone meanwhile would leave its key waiting for
                // an identify that never comes.
                if (!swarm.is_connected(*peer)) {
                    TESSARIL_DEBUG(TARGET, "Dropping verified proof of a peer no longer connected",
                                   kv("peer_id", m.peer.to_base58()));
                    return Flow::Continue;
                }
                // Without a returned score, gossipsub keeps the score it has for the peer.
                // Priority is tried in both cases.
                if (auto score = state.record_verified_proof(*peer, *m.public_key))
                    set_peer_score(members.gossipsub, *peer, *score);
                (void)state.try_prioritize_peer(*peer);
            } else if constexpr (std::is_same_v<T, CtrlMsg::DumpState>) {
                if (auto r = std::move(m.reply).send(dump(state)); !r) TESSARIL_ERROR(TARGET, "Error replying to DumpState");
            } else if constexpr (std::is_same_v<T, CtrlMsg::UpdatePersistentPeers>) {
                // The handle lets State act on the swarm while it changes its persistent peers.
                // Whatever the outcome, success or error, it goes back to the caller in the reply
                // and the loop continues.
                SwarmControlOf<Swarm> control(swarm);
                auto outcome = m.op.kind == PersistentPeersOp::Kind::Add
                                   ? state.add_persistent_peer(m.op.address, control, members.gossipsub)
                                   : state.remove_persistent_peer(m.op.address, control, members.gossipsub);
                if (auto r = std::move(m.reply).send(std::move(outcome)); !r)
                    TESSARIL_ERROR(TARGET, "Error replying to UpdatePersistentPeers");
            } else {
                // Makes the compiler reject a new control message that has no branch above;
                // without it such a message would be taken for Shutdown and end the service.
                static_assert(std::is_same_v<T, CtrlMsg::Shutdown>);
                return Flow::Stop;
            }
            return Flow::Continue;
        },
        msg.msg);
}

// ---------------------------------------------------------------- swarm events

rt::Task<Flow> handle_swarm_event(Swarm::Event event, const Config& config, lp::Metrics& recorder, Swarm& swarm,
                                  State& state, const rt::mpsc::Sender<Event>& tx,
                                  const discovery_ops::Requeue& requeue) {
    namespace se = lp::swarm_event;
    // Called from the loop with one event at a time. Each branch updates metrics, discovery and
    // State as needed, and emits an engine event last, so the node's own view is already up to
    // date if the engine answers at once or the send waits.
    const auto members = behaviour::pubsub_members(swarm.behaviour());
    behaviour::DiscoveryClient client(swarm.behaviour());
    // Must come before the branches, because several of them move the payload out of the event.
    recorder.record(event);

    // Alternative 0 of the swarm's event holds what the node's own behaviours report; the
    // connection and listener events are looked up by type further down.
    if (auto* out = std::get_if<0>(&event)) {
        if (auto* id = std::get_if<behaviour::IDENTIFY>(out)) {
            recorder.record(*id);
            if (auto* s = std::get_if<lp::identify::event::Sent>(id)) {
                TESSARIL_TRACE(TARGET, "Sent identity to {}", s->peer.to_base58());
                co_return Flow::Continue;
            }
            auto* r = std::get_if<lp::identify::event::Received>(id);
            if (!r) co_return Flow::Continue;
            const auto peer_text = r->peer.to_base58();
            TESSARIL_INFO(TARGET, "Received identity from {}: protocol={} agent={}", peer_text,
                          quoted(r->info.protocol_version), quoted(r->info.agent_version));
            // The two strings must be equal. On a mismatch the connection stays open, but the peer
            // is not passed to discovery or update_peer, gets no new score and is not announced as
            // connected.
            if (r->info.protocol_version != config.protocol_names.consensus) {
                TESSARIL_TRACE(TARGET, "Peer {} is using incompatible protocol version: {}", peer_text,
                               quoted(r->info.protocol_version));
                co_return Flow::Continue;
            }
            TESSARIL_TRACE(TARGET, "Peer {} is using compatible protocol version: {}", peer_text,
                           quoted(r->info.protocol_version));
            // A true result means discovery has dealt with the peer, and the engine then gets no
            // PeerConnected event. The steps in between run either way, so State and gossipsub
            // know the peer in both cases.
            const bool handled = discovery_ops::handle_new_peer(state.discovery, r->connection_id, r->peer, r->info, &client);
            // Has to precede the next two calls: it records the peer and works out the score that
            // gossipsub is given before priority is tried.
            const double score = state.update_peer(r->peer, r->connection_id, r->info);
            set_peer_score(members.gossipsub, r->peer, score);
            (void)state.try_prioritize_peer(r->peer);
            if (config.gossipsub.enable_explicit_peering)
                add_explicit_peer_to_gossipsub(members.gossipsub, state, r->peer);
            if (handled) co_return Flow::Continue;
            Event e{Event::PeerConnected{peer_id_from_libp2p(r->peer)}};
            co_return co_await emit(tx, std::move(e), "Error sending peer connected event to handle: {}");
        }
        if (auto* ping = std::get_if<behaviour::PING>(out)) {
            if (ping->result)
                TESSARIL_TRACE(TARGET, "Received pong from {} in {}", ping->peer.to_base58(), debug_duration(*ping->result));
            else
                TESSARIL_TRACE(TARGET, "Received pong from {} with error: {}", ping->peer.to_base58(),
                               ping->result.error().message());
            recorder.record(*ping);
            co_return Flow::Continue;
        }
        if (auto* g = std::get_if<behaviour::GOSSIPSUB>(out)) {
            // Recorded before the next line moves the event into the handler.
            recorder.record(*g);
            auto ev = std::move(*g);
            co_return co_await handle_gossipsub_event(std::move(ev), config.channel_names, tx);
        }
        if (auto* bc = std::get_if<behaviour::BROADCAST>(out)) {
            auto ev = std::move(*bc);
            co_return co_await handle_broadcast_event(std::move(ev), config.channel_names, tx);
        }
        if (auto* s = std::get_if<behaviour::SYNC>(out)) {
            auto ev = std::move(*s);
            co_return co_await handle_sync_event(std::move(ev), state, tx);
        }
        if (auto* v = std::get_if<behaviour::VALIDATOR_PROOF>(out)) {
            auto ev = std::move(*v);
            co_return co_await handle_validator_proof_event(std::move(ev), tx);
        }
        if (auto* de = std::get_if<behaviour::DISCOVERY>(out)) {
            discovery_ops::DiscoverySwarmOf<Swarm> view(swarm);
            auto ev = std::move(*de);
            // Discovery handles its own traffic within this call and returns no Flow, so this
            // branch does not stop the loop.
            state.discovery.on_network_event(view, client, std::move(ev));
            co_return Flow::Continue;
        }
        co_return Flow::Continue;
    }

    if (auto* l = std::get_if<se::NewListenAddr>(&event)) {
        TESSARIL_DEBUG(TARGET, "Node is listening", kv("address", l->address.to_string()));
        Event e{Event::Listening{l->address}};
        co_return co_await emit(tx, std::move(e), "Error sending listening event to handle: {}");
    }
    if (auto* c = std::get_if<se::ConnectionEstablished>(&event)) {
        TESSARIL_TRACE(TARGET, "Connected to {} with connection id {}", c->peer.to_base58(), c->connection_id.to_string());
        // The count includes the new connection, so 1 means the first. A peer that opens a second
        // connection arrives with 2 and keeps the score it may have earned through identify or a
        // proof.
        if (c->num_established == 1) set_default_peer_score(members.gossipsub, c->peer);
        discovery_ops::handle_connection(state.discovery, c->peer, c->connection_id, c->endpoint, &client);
        co_return Flow::Continue;
    }
    if (auto* f = std::get_if<se::OutgoingConnectionError>(&event)) {
        TESSARIL_ERROR(TARGET, "Error dialing peer: {}", f->error.message());
        // The requeue callback comes along so that a failed dial can be put back on the dial queue
        // after a delay, without blocking the loop.
        discovery_ops::handle_failed_connection(state.discovery, f->connection_id, f->error, requeue, &client);
        co_return Flow::Continue;
    }
    if (auto* c = std::get_if<se::ConnectionClosed>(&event)) {
        const auto peer_text = c->peer.to_base58();
        TESSARIL_DEBUG(TARGET, "SwarmEvent::ConnectionClosed: peer_id={}, connection_id={}, num_established={}",
                       peer_text, c->connection_id.to_string(), c->num_established);
        if (c->cause) TESSARIL_WARN(TARGET, "Connection closed with {}, reason: {}", peer_text, c->cause->message());
        else TESSARIL_WARN(TARGET, "Connection closed with {}, reason: unknown", peer_text);
        // Refreshes discovery's gauges and logs its summary as well.
        discovery_ops::handle_closed_connection(state.discovery, c->peer, c->connection_id, &client);
        // The count is what remains after this close. With two connections, the first close
        // reports 1 and stops here; the second reports 0 and goes on to forget the peer.
        if (c->num_established != 0) co_return Flow::Continue;
        if (config.gossipsub.enable_explicit_peering)
            remove_explicit_peer_from_gossipsub(members.gossipsub, state, c->peer);
        // The slot is freed while the entry still exists, since free_slot reads it. A peer that
        // was not recorded, such as one with another protocol version, has no entry and is
        // skipped.
        if (auto it = state.peers.find(c->peer); it != state.peers.end()) {
            state.metrics.free_slot(c->peer, it->second);
            state.peers.erase(it);
        }
        // Drops a verified key that was still waiting for the peer's identify, so it does not
        // linger after the peer has left.
        state.pending_proofs.erase(c->peer);
        // Sent for every peer whose last connection closes, also one that was not announced with
        // PeerConnected, so the engine must accept an id it has not seen.
        Event e{Event::PeerDisconnected{peer_id_from_libp2p(c->peer)}};
        co_return co_await emit(tx, std::move(e), "Error sending peer disconnected event to handle: {}");
    }
    co_return Flow::Continue;
}

// ---------------------------------------------------------------- the loop

rt::Task<void> run(rt::Handle h, Config config, std::shared_ptr<lp::Metrics> recorder,
                        std::unique_ptr<Swarm> swarm, std::unique_ptr<State> state,
                        rt::mpsc::Receiver<CtrlMsg> ctrl_rx, rt::mpsc::Sender<Event> event_tx) {
    // Setup failures end the task here. spawn does not wait for this step, so its caller may
    // already hold the handles and learns of the failure from the log and from the ended task.
    if (auto l = swarm->listen(config.listen_addr); !l) {
        TESSARIL_ERROR(TARGET, "Error listening on {}: {}", config.listen_addr.to_string(), l.error().message());
        co_return;
    }
    const auto members = behaviour::pubsub_members(swarm->behaviour());
    if (config.consensus_enabled) {
        if (auto r = pubsub::subscribe(members, config.pubsub_protocol, CONSENSUS_CHANNELS, config.channel_names); !r) {
            TESSARIL_ERROR(TARGET, "Error subscribing to consensus channels: {}", r.error().message());
            co_return;
        }
    }
    // Sync uses the Broadcast protocol even when consensus runs over another one, matching the
    // Broadcast command in handle_ctrl_msg.
    if (config.sync_enabled) {
        if (auto r = pubsub::subscribe(members, PubSubProtocol::Broadcast, SYNC_CHANNEL, config.channel_names); !r) {
            TESSARIL_ERROR(TARGET, "Error subscribing to Sync channel: {}", r.error().message());
            co_return;
        }
    }

    // A local of the coroutine, while swarm and state are its parameters, so the group is
    // destroyed first. Its delayed tasks refer to the controller inside state and must end before
    // that goes away.
    rt::TaskGroup group(h);
    auto& controller = state->discovery.controller;
    const discovery_ops::Requeue requeue = [&controller, &group](d::DialData item, rt::Duration delay) {
        controller.dial.add_to_queue_after(std::move(item), delay, group);
    };
    // Retries of requests and the delayed closes of ephemeral connections
    // wait in tasks of the group, which ends with the loop.
    state->discovery.scheduler = d::task_group_scheduler(group);
    discovery_ops::DiscoverySwarmOf<Swarm> dswarm(*swarm);
    behaviour::DiscoveryClient client(swarm->behaviour());
    rt::Interval tick(1s, rt::MissedTick::Burst);
    std::uint32_t ticks = 0;

    for (;;) {
        // Queued closes are taken only while discovery is idle; until then they stay in the queue.
        // The branches are rebuilt on every round, so this value and the limits below are read
        // afresh each time.
        const bool close_open = state->discovery.state.kind == d::DiscoveryState::Kind::Idle;
        auto b0 = lp::on_swarm(*swarm);
        // The guard leaves the queue unread while the limit is reached. With a limit of 20 and 20
        // dials in progress the next item waits; once one finishes, 19 is below 20 and the
        // following round may take it. The two request queues below work the same way.
        auto b1 = rt::on_recv(controller.dial.queue()).when(controller.dial.in_progress.size() < controller.dial.limit());
        auto b2 = rt::on_recv(controller.peers_request.queue())
                      .when(controller.peers_request.in_progress.size() < controller.peers_request.limit());
        auto b3 = rt::on_recv(controller.connect_request.queue())
                      .when(controller.connect_request.in_progress.size() < controller.connect_request.limit());
        auto b4 = rt::on_recv(controller.close.queue()).when(close_open);
        auto b5 = rt::on_recv(ctrl_rx);
        auto b6 = rt::on_tick(tick);
        auto ready = co_await rt::select(std::move(b0), std::move(b1), std::move(b2), std::move(b3), std::move(b4),
                                         std::move(b5), std::move(b6));
        if (!ready) continue;  // the tick is always there; nothing to do but wait again
        // The index follows the order of the arguments to select, and each std::get uses the same
        // number. A branch added or moved there must be renumbered here; default stands for the
        // tick, index 6.
        switch (ready->index()) {
        case 0: {
            auto event = std::get<0>(std::move(*ready));
            const auto flow =
                co_await handle_swarm_event(std::move(event), config, *recorder, *swarm, *state, event_tx, requeue);
            // Stop here means the engine's event receiver is gone. Returning also ends the task
            // group and closes the loop's ends of both channels.
            if (flow == Flow::Stop) co_return;
            break;
        }
        case 1:
            discovery_ops::dial_peer(state->discovery, dswarm, std::get<1>(std::move(*ready)), requeue, &client);
            break;
        case 2: state->discovery.peers_request_peer(client, std::get<2>(std::move(*ready))); break;
        case 3: state->discovery.connect_request_peer(client, std::get<3>(std::move(*ready))); break;
        case 4: discovery_ops::close_connection(state->discovery, dswarm, std::get<4>(*ready)); break;
        case 5: {
            auto msg = std::get<5>(std::move(*ready));
            if (handle_ctrl_msg(std::move(msg), *swarm, *state, config) == Flow::Stop) co_return;
            break;
        }
        default: {
            // Periodic work: the current time lets discovery decide about bootstrap dials, and
            // peer details are refreshed from gossipsub if that behaviour is enabled.
            discovery_ops::dial_bootstrap_nodes(state->discovery, dswarm, rt::Clock::now());
            if (members.gossipsub)
                state->update_peer_info(*members.gossipsub, CONSENSUS_CHANNELS, config.channel_names);
            ++ticks;
            // The counter is raised first, so the first summary comes on the fifth tick and not at
            // startup, then on the tenth, about every five seconds.
            if (ticks % 5 == 0) TESSARIL_INFO(TARGET, "Network peer state\n{}", state->format_peer_info());
            break;
        }
        }
    }
}

// ---------------------------------------------------------------- start

Result<std::pair<CtrlHandle, RecvHandle>, SpawnError> spawn(rt::Handle h, NetworkIdentity identity, Config config,
                                                           m::SharedRegistry registry,
                                                           const lp::dns::SystemConfig& dns) {
    // The behaviours and the bandwidth counters register their metrics while the swarm is built,
    // so the construction happens inside the prefix callback. Any error returns from spawn before
    // the loop is started.
    auto built = registry.with_prefix(NETWORK_PREFIX, [&](m::Registry& reg) -> Result<std::unique_ptr<Swarm>, SpawnError> {
        auto b = behaviour::make(config, identity.keypair, identity.moniker, reg, h);
        if (!b) return SpawnError{b.error().message()};
        lp::SwarmConfig sc;
        sc.idle_connection_timeout = config.idle_connection_timeout;
        sc.upgrade.setup_timeout = 10s;
        sc.upgrade.tcp.nodelay = true;
        sc.upgrade.tcp.backlog = 1024;
        sc.bandwidth = std::make_shared<const lp::Bandwidth>(reg);
        auto resolver = lp::dns::SystemResolver::from_system(dns);
        if (!resolver) return SpawnError{resolver.error().message()};
        sc.resolver = std::move(*resolver);
        // Has to come after the bandwidth and the resolver are set, because the QUIC transport
        // takes both from sc, and before sc is moved into the swarm.
        if (config.transport == TransportProtocol::Quic) {
            // The one transport of a QUIC node: a /tcp peer fails to dial.
            lp::quic::Config qc;
            // The keep-alive must stay well below the idle timeout. At 100 ms against 300 ms, a
            // connection survives a lost keep-alive, while a peer that falls silent is given up
            // after roughly 300 ms.
            qc.keep_alive = 100ms;
            qc.max_idle_timeout = 300ms;
            qc.handshake_timeout = 10s;
            qc.bandwidth = sc.bandwidth;
            sc.transport = lp::quic::make_transport(h, identity.keypair, std::move(qc), sc.resolver);
        }
        return std::make_unique<Swarm>(h, identity.keypair, std::move(*b), std::move(sc));
    });
    if (!built) return std::move(built.error());
    auto swarm = std::move(*built);

    auto recorder = registry.with_prefix(NETWORK_PREFIX, [](m::Registry& reg) { return std::make_shared<lp::Metrics>(reg); });

    // Room for 32 items in each direction. A full event channel makes emit wait and so slows the
    // loop down to the engine's pace.
    auto [ctrl_tx, ctrl_rx] = rt::mpsc::channel<CtrlMsg>(32);
    auto [event_tx, event_rx] = rt::mpsc::channel<Event>(32);

    auto discovery = registry.with_prefix(DISCOVERY_PREFIX, [&](m::Registry& reg) {
        return d::Discovery::make(config.discovery, config.persistent_peers, reg);
    });
    if (!discovery) return SpawnError{discovery.error().message()};

    auto metrics = registry.with_prefix(NETWORK_PREFIX, [](m::Registry& reg) { return Metrics(reg); });

    // What is needed from the swarm and the config is read from here on, before both are moved
    // into run. The engine form of the id is kept as a copy for the handles made at the end.
    const auto& local = swarm->local_peer_id();
    const auto peer_id = peer_id_from_libp2p(local);

    // The consensus topics for the local node's description; the set stays empty when consensus is
    // disabled.
    std::set<std::string> topics;
    if (config.consensus_enabled)
        for (auto ch : CONSENSUS_CHANNELS) topics.insert(channel::topic_name(ch, config.channel_names));

    std::optional<std::string> consensus_address;
    std::optional<SharedBytes> proof_bytes;
    if (identity.validator) {
        consensus_address = identity.validator->consensus_address;
        if (identity.validator->proof) proof_bytes = SharedBytes(*identity.validator->proof);
    }
    // Not a validator until the first validator-set update says so.
    LocalNodeInfo info{identity.moniker, std::move(consensus_address), config.listen_addr, std::move(topics), local,
                       std::move(proof_bytes), false, config.persistent_peers_only};
    // Must happen before info and metrics are moved into State below.
    metrics.set_local_node_info(info);
    // The proof is given to the behaviour before the loop starts, so it is in place when the first
    // peer connects. Nodes without a proof or without this behaviour skip the step.
    if (identity.validator && identity.validator->proof)
        if (auto* vp = swarm->behaviour().get<behaviour::VALIDATOR_PROOF>()) vp->set_proof(*identity.validator->proof);

    auto state = std::make_unique<State>(std::move(*discovery), config.persistent_peers, std::move(info),
                                         std::move(metrics));

    auto span = tessaril::log::Span::make(tessaril::log::Level::Error, TARGET, "network", {});
    TESSARIL_INFO(TARGET, "Starting network service", kv("peer_id", peer_id.to_base58()));
    // event_tx is passed as a copy and this function's own sender goes away on return. The loop
    // then holds the remaining one, so the event stream closes for the receiver when the loop
    // ends.
    auto body = run(h, std::move(config), std::move(recorder), std::move(swarm), std::move(state),
                         std::move(ctrl_rx), event_tx);
    auto task = h.spawn(rt::in_span(std::move(span), std::move(body)));
    return std::pair{CtrlHandle(peer_id, std::move(ctrl_tx), std::move(task)),
                     RecvHandle(peer_id, std::move(event_rx))};
}

}  // namespace qor_rarodadezuva_network
