// What discovery does with its switch on: the sub-behaviour's events (the
// Kademlia bootstrap, Peers and Connect exchanges), the checking of signed
// peer records, the upkeep of the outbound peer set and the extension, the
// classification of identified connections, and the two request queues.
#include <algorithm>
#include <chrono>

#include "tessaril/discovery/discovery.hpp"
#include "tessaril/libp2p/routing_record.hpp"
#include "tessaril/log.hpp"

namespace qor_rarodadezuva_discovery {

namespace lp = tessaril::libp2p;
namespace rr = tessaril::libp2p::request_response;
using tessaril::log::kv;

namespace {

// Log targets: general events go under TARGET, while each area below has its own, so its messages
// can be filtered separately. Changing a string changes which filters match.
constexpr const char* TARGET = "qor_rarodadezuva_discovery";
constexpr const char* BOOTSTRAP = "qor_rarodadezuva_discovery::handlers::bootstrap";
constexpr const char* PEERS = "qor_rarodadezuva_discovery::handlers::peers_request";
constexpr const char* CONNECT = "qor_rarodadezuva_discovery::handlers::connect_request";
constexpr const char* MANAGEMENT = "qor_rarodadezuva_discovery::handlers::peers_management";
constexpr const char* EXTENSION = "qor_rarodadezuva_discovery::handlers::extension";
constexpr const char* IDENTIFY = "qor_rarodadezuva_discovery::handlers::identify";

// Prints whole seconds as seconds and everything else as milliseconds: 2000 ms gives "2s", 1500 ms
// gives "1500ms" and zero gives "0s". Anything finer than a millisecond is cut off by the cast.
std::string debug_duration(tessaril::runtime::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

std::string connection_text(std::optional<ConnectionId> c) { return c ? c->to_string() : "None"; }

}  // namespace

// Decides whether an item is worth dialing. An item without a peer id skips the first two checks
// and is judged by its history and addresses alone. With check_done false, the history is ignored
// as well.
bool Discovery::should_dial(const SwarmView& swarm, const DialData& item, bool check_done) const {
    if (item.peer_id && *item.peer_id == swarm.local_peer_id()) return false;
    if (item.peer_id && swarm.is_connected(*item.peer_id)) return false;
    // A retry passes even when marked done.
    if (check_done && controller.dial_is_done_on(item) && item.retry.count == 0) return false;
    // One address equal to one of our own listen addresses rejects the whole item, which catches
    // this node even when the item names no peer id. The match is exact equality, and an item with
    // no addresses passes.
    const auto own = swarm.listen_addresses();
    return std::none_of(item.listen_addrs.begin(), item.listen_addrs.end(), [&](const Multiaddr& a) {
        return std::find(own.begin(), own.end(), a) != own.end();
    });
}

std::uint64_t Discovery::elapsed_ms() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(metrics.elapsed()).count());
}

// ---------------------------------------------------------------- events

void Discovery::on_network_event(SwarmView& swarm, DiscoveryClient& client, NetworkEvent event) {
    if (!config.enabled) return;
    // Of the Kademlia events only bootstrap progress matters here; any other is dropped by the
    // return below.
    if (auto* kad = std::get_if<lp::kad::Event>(&event)) {
        if (auto* step = std::get_if<lp::kad::event::Bootstrap>(kad)) handle_bootstrap_step(client, *step);
        return;
    }
    // std::get throws if the variant holds neither a Kademlia nor a request-response event, so a
    // new alternative of NetworkEvent has to be handled above this line.
    auto& rr_event = std::get<rr::Event>(event);
    if (auto* m = std::get_if<rr::event::Message>(&rr_event)) {
        if (auto* req = std::get_if<rr::event::Request>(&m->message)) {
            // The codec let only messages of the protocol through.
            auto decoded = decode_request(req->request);
            if (!decoded) return;
            // The reply channel is moved out of the event and then into one of the two handlers.
            // Each handler sends exactly one response on every path, so the channel is used once.
            ResponseChannel channel{m->peer, req->request_id.value, std::move(req->channel)};
            if (decoded->kind == Request::Kind::Peers) {
                TESSARIL_DEBUG(TARGET, "Received peers request", kv("peer_id", m->peer.to_base58()),
                               kv("connection_id", m->connection_id.value), kv("count", decoded->records.size()));
                handle_peers_request(swarm, client, m->peer, m->connection_id, decoded->records, std::move(channel));
            } else {
                TESSARIL_DEBUG(TARGET, "Received connect request", kv("peer_id", m->peer.to_base58()),
                               kv("connection_id", m->connection_id.value));
                handle_connect_request(client, m->peer, std::move(channel));
            }
            return;
        }
        auto& resp = std::get<rr::event::Response>(m->message);
        auto decoded = decode_response(resp.response);
        if (!decoded) return;
        if (decoded->kind == Response::Kind::Peers) {
            handle_peers_response(swarm, client, m->peer, m->connection_id, resp.request_id.value, decoded->records);
        } else {
            TESSARIL_DEBUG(TARGET, "Received connect response", kv("peer", m->peer.to_base58()),
                           kv("connection_id", m->connection_id.value), kv("accepted", decoded->accepted));
            // The entry is removed here because handle_connect_response is not given the request
            // id. The Peers branch leaves the same removal to its own handler.
            controller.connect_request.in_progress.erase(resp.request_id.value);
            handle_connect_response(client, m->peer, decoded->accepted);
        }
        return;
    }
    if (auto* f = std::get_if<rr::event::OutboundFailure>(&rr_event))
        handle_outbound_failure(client, f->peer, f->connection_id, f->request_id.value, f->error.message());
    // Inbound failures and sent responses need nothing of discovery.
}

void Discovery::handle_bootstrap_step(DiscoveryClient& client, const lp::kad::event::Bootstrap& step) {
    if (!config.enabled) return;
    if (!step.result) {
        TESSARIL_ERROR(TARGET, "Discovery bootstrap failed: {}", step.result.error().message());
        // Only a node still bootstrapping falls back to idle. A late failure must not cut short an
        // extension that has already replaced that state.
        if (state.kind == DiscoveryState::Kind::Bootstrapping) state = DiscoveryState::idle();
        return;
    }
    // A bootstrap reports several steps, and only the last one ends it. The state check keeps a
    // later bootstrap's final step from running the completion again once the node is idle or
    // extending.
    if (!step.step.last || state.kind != DiscoveryState::Kind::Bootstrapping) return;
    TESSARIL_DEBUG(TARGET, "Discovery bootstrap successful");
    handle_successful_bootstrap(client);
}

// Ends the bootstrap in one of two ways: with enough active connections it picks outbound peers
// and goes idle, otherwise it moves on to an extension that looks for more.
void Discovery::handle_successful_bootstrap(DiscoveryClient& client) {
    const auto ms = elapsed_ms();
    TESSARIL_INFO(BOOTSTRAP, "Discovery bootstrap done in {}ms, found {} peers", ms, active_connections.size());
    // The choice depends on live connections, not on discovered peers. With 20 wanted and 12
    // active, the extension gets the full target of 20, not the missing 8, because
    // make_extension_step counts existing connections again.
    if (active_connections.size() < config.num_outbound_peers) {
        TESSARIL_INFO(BOOTSTRAP, "Not enough active connections (got {}, expected {}) to select outbound peers",
                      active_connections.size(), config.num_outbound_peers);
        initiate_extension_with_target(client, config.num_outbound_peers);
        return;
    }
    TESSARIL_INFO(BOOTSTRAP, "Discovery found {} peers (expected {}) in {}ms", discovered_peers.size(),
                  config.num_outbound_peers, ms);
    // Set once, so later rounds do not overwrite the time at which the first discovery finished.
    if (!metrics.initial_discovery_finished) metrics.initial_discovery_finished = tessaril::runtime::Clock::now();
    adjust_peers(client);
    state = DiscoveryState::idle();
}

// ---------------------------------------------------------------- Peers

void Discovery::handle_peers_request(SwarmView& swarm, DiscoveryClient& client, const PeerId& peer,
                                     ConnectionId, const std::vector<tessaril::Bytes>& records,
                                     ResponseChannel channel) {
    // Moves the channel away, so it may be called only once per request; both call sites are
    // followed by the end of the handler. The count is taken first because the list is moved into
    // the response.
    auto send = [&](std::vector<tessaril::Bytes> list) {
        const auto count = list.size();
        auto r = client.send_response(std::move(channel), Response::peers(std::move(list)));
        if (r) TESSARIL_TRACE(PEERS, "Sent peers response", kv("peer", peer.to_base58()), kv("count", count));
        else TESSARIL_ERROR(PEERS, "Error sending peers response", kv("peer", peer.to_base58()));
    };

    // The limit is checked before any record is verified, so a peer over its limit cannot make
    // this node spend work on signatures.
    const auto verdict = rate_limiter.check_request(peer);
    if (verdict != RateLimitResult::Allowed) {
        const bool disconnect = verdict == RateLimitResult::Disconnect;
        const auto violations = rate_limiter.violation_count(peer);
        TESSARIL_WARN(PEERS, "Rate limiting: ignoring peers request (exceeded {} requests in {})",
                      rate_limiter.max_requests, debug_duration(rate_limiter.window), kv("peer", peer.to_base58()),
                      kv("violation_count", violations), kv("should_disconnect", disconnect));
        if (disconnect) {
            TESSARIL_WARN(PEERS, "Disconnecting peer due to excessive peers request violations",
                          kv("peer", peer.to_base58()), kv("violation_count", violations),
                          kv("max_violations", rate_limiter.max_violations));
            swarm.disconnect_peer(peer);
        }
        // Both limited verdicts end here: the requester gets an empty list, and its own records
        // are neither verified nor queued for dialing.
        send({});
        return;
    }

    // One pass verifies the records: the peers they name are left out of
    // the answer, and they become dial items.
    const auto offered = process_records(swarm, records);
    std::vector<tessaril::Bytes> answer;
    for (const auto& [id, envelope] : signed_peer_records) {
        // Skipped entries do not count towards the cap. With a cap of 2 and stored records A, B, C
        // and D, a request from A that offers B skips both and is answered with C and D.
        if (answer.size() >= config.max_peer_records) break;
        if (id == peer || std::find(offered.begin(), offered.end(), id) != offered.end()) continue;
        const auto b = envelope.bytes();
        answer.emplace_back(b.begin(), b.end());
    }
    send(std::move(answer));
}

void Discovery::handle_peers_response(SwarmView& swarm, DiscoveryClient& client, const PeerId& peer,
                                      ConnectionId connection_id, OutboundRequestKey request_id,
                                      const std::vector<tessaril::Bytes>& records) {
    TESSARIL_DEBUG(TARGET, "Received peers response", kv("peer", peer.to_base58()),
                   kv("connection_id", connection_id.value), kv("count", records.size()));
    // Has to come before make_extension_step, which does nothing while a peers request is in
    // progress. With the entry left in place, the extension would see its own finished request as
    // pending and stall.
    controller.peers_request.in_progress.erase(request_id);
    // Processed before the extension step so that dials queued from these records are visible to
    // it. It then waits for them instead of asking another peer at once.
    process_signed_peer_records(swarm, records);
    make_extension_step(client);
}

// Used for responses, where nobody needs the verified ids; handle_peers_request calls
// process_records directly because it leaves those ids out of its answer.
void Discovery::process_signed_peer_records(SwarmView& swarm, const std::vector<tessaril::Bytes>& records) {
    (void)process_records(swarm, records);
}

// Verifies records and queues dials for the useful ones. The result lists each id whose record
// decoded, including those not dialed; a bad record is skipped without affecting the rest. When
// discovery is off the result is empty.
std::vector<PeerId> Discovery::process_records(SwarmView& swarm, const std::vector<tessaril::Bytes>& records) {
    std::vector<PeerId> valid;
    if (!config.enabled) return valid;
    if (records.size() > config.max_peer_records)
        TESSARIL_WARN(PEERS, "Received more peer records than allowed per response, truncating",
                      kv("total", records.size()), kv("cap", config.max_peer_records));
    // Records beyond the cap are never decoded: with a cap of 3 and 5 records, only the first 3
    // are looked at.
    const std::size_t used = std::min(records.size(), config.max_peer_records);
    for (std::size_t i = 0; i < used; ++i) {
        auto record = lp::decode_routing_record(records[i]);
        if (!record) {
            const auto& e = record.error();
            if (e.kind == lp::RoutingRecordError::Kind::Envelope)
                TESSARIL_WARN(PEERS, "Failed to decode signed envelope: {}", e.envelope ? e.envelope->message() : e.message());
            else
                TESSARIL_WARN(PEERS, "Invalid signed peer record: {}", e.record ? e.record->message() : e.message());
            continue;
        }
        const auto& id = record->peer_id();
        // Added before the dial checks on purpose: a peer that is already connected or does not
        // fit the queue was still offered by the sender, so it has no place in the answer.
        valid.push_back(id);
        TESSARIL_DEBUG(PEERS, "Received verified signed peer record", kv("peer_id", id.to_base58()),
                       kv("addr_count", record->addresses().size()));
        // A fresh Retry has count 0, so should_dial applies the done check and a peer already
        // marked is not queued again by a repeated record.
        DialData item{id, record->addresses(), Retry{}, false};
        if (!should_dial(swarm, item, true)) continue;
        // Peer ids cost nothing: without this bound every exchange could
        // queue another hundred dials of five retries each.
        if (pending_dial_items() >= max_dial_items()) {
            TESSARIL_DEBUG(PEERS, "Dial queue full ({} items), dropping peer record", pending_dial_items(),
                           kv("peer_id", id.to_base58()));
            continue;
        }
        // Marked when queued rather than when dialed, and only after the bound above, so a peer
        // dropped because the queue is full can still be taken from a later record.
        controller.dial.done_on.insert(PeerData(id));
        if (auto r = controller.dial.add_to_queue(std::move(item)); !r) log_send_failure(r.error());
    }
    return valid;
}

// Adds up the three places where a dial item can wait, so moving between them does not free room
// under the bound: 3 queued, 2 in progress and 1 asleep count as 6.
std::size_t Discovery::pending_dial_items() const {
    return controller.dial.queued() + controller.dial.in_progress.size() + controller.dial.asleep();
}

// ---------------------------------------------------------------- Connect

void Discovery::handle_connect_request(DiscoveryClient& client, const PeerId& peer, ResponseChannel channel) {
    bool accept = false;
    const auto name = peer.to_base58();
    const bool bootstrap_peer = std::any_of(bootstrap_nodes.begin(), bootstrap_nodes.end(),
                                            [&](const BootstrapNode& n) { return n.peer_id == peer; });
    if (config.persistent_peers_only && !bootstrap_peer) {
        TESSARIL_DEBUG(CONNECT,
                       "Rejecting upgrade of peer {} to inbound peer as it's non-persistent and persistent_peers_only "
                       "mode is on",
                       name);
    } else if (outbound_peers.contains(peer)) {
        TESSARIL_DEBUG(CONNECT, "Peer {} is already an outbound peer", name);
        accept = true;
    } else if (inbound_peers.contains(peer)) {
        TESSARIL_DEBUG(CONNECT, "Peer {} is already an inbound peer", name);
        accept = true;
    } else if (inbound_peers.size() >= config.num_inbound_peers) {
        TESSARIL_DEBUG(CONNECT, "Rejecting upgrade of peer {} to inbound peer as the limit is reached", name);
    } else {
        TESSARIL_DEBUG(CONNECT, "Upgrading peer {} to inbound peer", name);
        inbound_peers.insert(peer);
        accept = true;
    }
    update_discovery_metrics();
    if (client.send_response(std::move(channel), Response::connect(accept)))
        TESSARIL_TRACE(CONNECT, "Sent connect response to {}", name);
    else
        TESSARIL_ERROR(CONNECT, "Error sending connect response to {}", name);
}

void Discovery::handle_connect_response(DiscoveryClient& client, const PeerId& peer, bool accepted) {
    if (accepted) {
        TESSARIL_DEBUG(CONNECT, "Successfully upgraded peer {} to outbound peer", peer.to_base58());
        // Uses find rather than operator[] so that a late acceptance from a peer no longer in the
        // set does not put it back and exceed the target.
        if (auto it = outbound_peers.find(peer); it != outbound_peers.end()) it->second = OutboundState::Confirmed;
        // The metrics are refreshed on acceptance only when no outbound peer is still waiting for
        // its answer.
        const bool pending = std::any_of(outbound_peers.begin(), outbound_peers.end(),
                                         [](const auto& e) { return e.second == OutboundState::Pending; });
        if (!pending) {
            TESSARIL_DEBUG(CONNECT, "All outbound peers are persistent");
            update_discovery_metrics();
        }
        return;
    }
    TESSARIL_DEBUG(CONNECT, "Peer {} rejected connection upgrade to outbound peer", peer.to_base58());
    metrics.total_rejected_connect_requests.inc();
    // The slot must be freed before the repair, because repair_outbound_peers returns at once
    // while the set is at its target size.
    outbound_peers.erase(peer);
    repair_outbound_peers(client);
}

// ---------------------------------------------------------------- failures

void Discovery::handle_outbound_failure(DiscoveryClient& client, const PeerId& peer,
                                        std::optional<ConnectionId> connection_id, OutboundRequestKey request_id,
                                        std::string_view error) {
    TESSARIL_ERROR(TARGET, "Outbound request to failed: {}", error, kv("peer", peer.to_base58()),
                   kv("connection_id", connection_text(connection_id)));
    // Every retry waits its item's `delay_ms` (1000 ms), left as it is.
    if (auto it = controller.peers_request.in_progress.find(request_id); it != controller.peers_request.in_progress.end()) {
        // Moved out before the erase, which destroys the map entry. The local copy also keeps
        // peer_id valid for the handler called below.
        auto item = std::move(it->second);
        controller.peers_request.in_progress.erase(it);
        // Counts retries on top of the first send. With a maximum of 3, failures at counts 0, 1
        // and 2 each queue another attempt, and the failure at count 3 gives up, which makes four
        // sends.
        if (item.retry.count < config.peers_request_max_trials) {
            // The count does more than limit attempts: peers_request_peer drops an item with count
            // 0 for a peer already marked done, so without this increment the retry would never be
            // sent.
            ++item.retry.count;
            // Read into a local first, because the next call moves the item and the order in which
            // arguments are evaluated is not fixed.
            const auto delay = std::chrono::milliseconds(item.retry.delay_ms);
            controller.peers_request.add_to_queue_after(std::move(item), delay, scheduler);
        } else {
            handle_failed_peers_request(client, item.peer_id, item.retry.count);
        }
        return;
    }
    if (auto it = controller.connect_request.in_progress.find(request_id);
        it != controller.connect_request.in_progress.end()) {
        // Follows the same retry scheme as peers requests. Between attempts the peer stays in
        // outbound_peers and keeps its slot, which is released only after the last trial.
        auto item = std::move(it->second);
        controller.connect_request.in_progress.erase(it);
        if (item.retry.count < config.connect_request_max_trials) {
            ++item.retry.count;
            const auto delay = std::chrono::milliseconds(item.retry.delay_ms);
            controller.connect_request.add_to_queue_after(std::move(item), delay, scheduler);
        } else {
            handle_failed_connect_request(client, item.peer_id, item.retry.count);
        }
        return;
    }
    // The id is in neither map, so there is no item to retry and no state changes.
    TESSARIL_ERROR(TARGET, "Unknown outbound request failure", kv("peer", peer.to_base58()),
                   kv("connection_id", connection_text(connection_id)));
}

// The peer stays in the done set, so the extension step started here moves on to a different peer.
// Outside an extension that step does nothing.
void Discovery::handle_failed_peers_request(DiscoveryClient& client, const PeerId& peer, std::size_t trials) {
    TESSARIL_ERROR(PEERS, "Failed to send peers request to {} after {} trials", peer.to_base58(), trials);
    metrics.total_failed_peer_requests.inc();
    make_extension_step(client);
}

// An unreachable peer is treated like one that refused: it counts in both metrics, loses its slot
// and triggers a repair.
void Discovery::handle_failed_connect_request(DiscoveryClient& client, const PeerId& peer, std::size_t trials) {
    TESSARIL_ERROR(CONNECT, "Failed to send connect request to {} after {} trials", peer.to_base58(), trials);
    metrics.total_failed_connect_requests.inc();
    metrics.total_rejected_connect_requests.inc();
    outbound_peers.erase(peer);
    repair_outbound_peers(client);
}

// ---------------------------------------------------------------- outbound upkeep

void Discovery::adjust_peers(DiscoveryClient& client) {
    if (!config.enabled) return;
    TESSARIL_DEBUG(MANAGEMENT, "Adjusting peers");
    // The comparison guards an unsigned subtraction: with a target of 20, 17 outbound peers give
    // 3, while 22 give 0 instead of wrapping to a huge number.
    const std::size_t wanted =
        outbound_peers.size() >= config.num_outbound_peers ? 0 : config.num_outbound_peers - outbound_peers.size();
    // A generator set on the object takes precedence, which makes the selection repeatable;
    // otherwise the thread's own is used.
    auto& rng = selection_rng ? *selection_rng : tessaril::runtime::thread_rng();
    auto selected =
        try_select_n_outbound_candidates(selector, client, discovered_peers, get_excluded_peers(), wanted, rng);
    switch (selected.kind) {
    case SelectionResult::Kind::Exactly:
        TESSARIL_DEBUG(MANAGEMENT, "Selected exactly {} outbound candidates", selected.peers.size());
        break;
    case SelectionResult::Kind::Partial:
        TESSARIL_WARN(MANAGEMENT, "Selected only {} outbound candidates", selected.peers.size());
        break;
    case SelectionResult::Kind::NoCandidates: TESSARIL_WARN(MANAGEMENT, "No outbound candidates available"); break;
    }
    if (selected.kind != SelectionResult::Kind::NoCandidates) {
        for (const auto& p : selected.peers) {
            // The slot is taken before the peer has answered, so pending peers already count
            // towards the target and are not selected for twice.
            outbound_peers[p] = OutboundState::Pending;
            if (auto r = controller.connect_request.add_to_queue(RequestData{p, Retry{}}); !r) log_send_failure(r.error());
        }
        // Restores the rule that a peer is in one set only: a chosen candidate may have been
        // inbound until now, and its inbound slot becomes free.
        std::erase_if(inbound_peers, [&](const PeerId& p) { return outbound_peers.contains(p); });
    }
    // Runs after the selection, so the peers just chosen are not among those to close. Each
    // connection of a remaining peer gets its own delayed close.
    std::vector<std::pair<PeerId, std::vector<ConnectionId>>> ephemeral;
    for (const auto& [peer, conns] : active_connections)
        if (!outbound_peers.contains(peer) && !inbound_peers.contains(peer)) ephemeral.emplace_back(peer, conns);
    TESSARIL_DEBUG(MANAGEMENT, "Peers adjusted by disconnecting {} peers", ephemeral.size());
    for (const auto& [peer, conns] : ephemeral)
        for (const auto& c : conns)
            controller.close.add_to_queue_after(CloseItem{peer, c}, config.ephemeral_connection_timeout, scheduler);
}

// Refills one lost outbound slot, trying the cheapest source first: an inbound peer that is
// already connected, then a known candidate, and last an extension to find someone new.
void Discovery::repair_outbound_peers(DiscoveryClient& client) {
    if (!config.enabled || outbound_peers.size() >= config.num_outbound_peers) return;
    TESSARIL_DEBUG(MANAGEMENT, "Repairing outbound peers");
    auto inbound = std::find_if(inbound_peers.begin(), inbound_peers.end(),
                                [&](const PeerId& p) { return !outbound_peers.contains(p); });
    if (inbound != inbound_peers.end()) {
        // Copied because the erase below destroys the element that the iterator points to.
        const PeerId peer = *inbound;
        TESSARIL_DEBUG(MANAGEMENT, "Upgrading peer {} to outbound peer", peer.to_base58());
        inbound_peers.erase(inbound);
        // Confirmed straight away, since no connect request is sent to this peer and so no answer
        // will come to confirm it.
        outbound_peers[peer] = OutboundState::Confirmed;
        // Marks the peer as handled, so a first connect request to it is dropped later and
        // make_extension_step no longer counts it as a fresh connection.
        controller.connect_request.done_on.insert(peer);
        update_discovery_metrics();
        return;
    }
    auto& rng = selection_rng ? *selection_rng : tessaril::runtime::thread_rng();
    auto selected = try_select_n_outbound_candidates(selector, client, discovered_peers, get_excluded_peers(), 1, rng);
    if (selected.kind == SelectionResult::Kind::Exactly && !selected.peers.empty()) {
        const auto& peer = selected.peers.front();
        TESSARIL_DEBUG(MANAGEMENT, "Trying to connect to peer {} to repair outbound peers", peer.to_base58());
        outbound_peers[peer] = OutboundState::Pending;
        if (auto r = controller.connect_request.add_to_queue(RequestData{peer, Retry{}}); !r) log_send_failure(r.error());
        return;
    }
    TESSARIL_WARN(MANAGEMENT, "No available peers to repair outbound peers");
    initiate_extension_with_target(client, 1);
}

// Starts an extension or enlarges the running one. Targets add up: a repair asking for 1 during an
// extension with target 3 makes it 4, and the steps already under way pick up the new value.
void Discovery::initiate_extension_with_target(DiscoveryClient& client, std::size_t target) {
    if (state.kind == DiscoveryState::Kind::Extending) {
        TESSARIL_DEBUG(EXTENSION, "Updating extension target from {} to {}", state.target, state.target + target);
        state.target += target;
        return;
    }
    TESSARIL_DEBUG(EXTENSION, "Initiating discovery extension with a target of {} peers", target);
    // The state has to be set before the step, which returns at once unless the node is extending.
    state = DiscoveryState{DiscoveryState::Kind::Extending, target};
    make_extension_step(client);
}

// Advances the extension by at most one request. It is called again after each peers response,
// each peers request given up and each new ephemeral connection, and it finishes when the target
// is met or there is nobody left to ask.
void Discovery::make_extension_step(DiscoveryClient& client) {
    if (!config.enabled || state.kind != DiscoveryState::Kind::Extending) return;
    const auto ms = elapsed_ms();
    const std::size_t dials = controller.dial.in_progress.size(), dials_queued = controller.dial.queued();
    const std::size_t requests = controller.peers_request.in_progress.size(),
                      requests_queued = controller.peers_request.queued();
    // Outstanding dials or requests may still bring in peers, so nothing new is started and no
    // conclusion is drawn until all four counts are zero.
    if (dials || dials_queued || requests || requests_queued) {
        TESSARIL_DEBUG(EXTENSION,
                       "Discovery extension in progress ({}ms), {} pending connections ({} in queue), {} pending "
                       "requests ({} in queue)",
                       ms, dials, dials_queued, requests, requests_queued);
        return;
    }
    // Counts only connected peers that have not been sent a connect request. With A, B and C
    // connected and A already asked, the count is 2, which satisfies a target of 2 but not of 3.
    std::size_t connected = 0;
    for (const auto& [peer, conns] : active_connections)
        if (!controller.connect_request.done_on.contains(peer)) ++connected;
    if (connected < state.target) {
        // Picks the first discovered peer not yet asked and returns, so peers are questioned one
        // at a time. If every one has been asked, control falls through and the extension ends
        // below its target.
        for (const auto& [peer, info] : discovered_peers) {
            if (controller.peers_request.done_on.contains(peer)) continue;
            TESSARIL_DEBUG(EXTENSION, "Discovery extension in progress ({}ms), requesting peers from peer {}", ms,
                           peer.to_base58());
            if (auto r = controller.peers_request.add_to_queue(RequestData{peer, Retry{}}); !r)
                log_send_failure(r.error());
            return;
        }
        TESSARIL_WARN(EXTENSION, "No more peers to request peers from");
    }
    TESSARIL_INFO(EXTENSION, "Discovery extension done");
    TESSARIL_INFO(EXTENSION, "Discovery found {} peers (expected {}) in {}ms", discovered_peers.size(),
                  config.num_outbound_peers, ms);
    if (!metrics.initial_discovery_finished) metrics.initial_discovery_finished = tessaril::runtime::Clock::now();
    adjust_peers(client);
    // Once idle, classify_with_discovery_on may again give a newly identified peer a free outbound
    // slot directly.
    state = DiscoveryState::idle();
}

// ---------------------------------------------------------------- identified connections

void Discovery::classify_with_discovery_on(DiscoveryClient& client, const PeerId& peer,
                                           ConnectionId connection_id, const lp::identify::Info& info) {
    if (!config.enabled) return;
    // kv() keeps a reference: the text must outlive the log calls.
    const auto peer_text = peer.to_base58();
    const auto p = kv("peer", peer_text);
    const auto c = kv("connection_id", connection_id.value);
    // Peers that already have a role keep it, and their new connection is neither requested again
    // nor scheduled for closing.
    if (outbound_peers.contains(peer)) {
        TESSARIL_DEBUG(IDENTIFY, "Connection is outbound", p, c);
    } else if (inbound_peers.contains(peer)) {
        TESSARIL_DEBUG(IDENTIFY, "Connection is inbound", p, c);
    } else if (state.kind == DiscoveryState::Kind::Idle && outbound_peers.size() < config.num_outbound_peers) {
        TESSARIL_DEBUG(IDENTIFY, "Connection is outbound (incomplete initial discovery)", p, c);
        outbound_peers[peer] = OutboundState::Pending;
        if (auto r = controller.connect_request.add_to_queue(RequestData{peer, Retry{}}); !r) log_send_failure(r.error());
        if (outbound_peers.size() >= config.num_outbound_peers)
            TESSARIL_DEBUG(IDENTIFY, "Minimum number of peers reached", kv("count", outbound_peers.size()));
    } else {
        TESSARIL_DEBUG(IDENTIFY, "Connection is ephemeral", p, c);
        // Only this connection is scheduled for closing; other connections of the same peer are
        // classified on their own.
        controller.close.add_to_queue_after(CloseItem{peer, connection_id}, config.ephemeral_connection_timeout,
                                            scheduler);
        // The new connection may be the one that brings the extension to its target, so progress
        // is checked now.
        if (state.kind == DiscoveryState::Kind::Extending) make_extension_step(client);
    }
    // The emptiness test is required because front() on an empty list is undefined. Only the first
    // announced address is passed on.
    if (config.bootstrap_protocol == BootstrapProtocol::Kademlia && !info.listen_addrs.empty())
        (void)client.add_address(peer, info.listen_addrs.front());
}

// ---------------------------------------------------------------- request queues

void Discovery::peers_request_peer(DiscoveryClient& client, RequestData item) {
    if (!config.enabled) return;
    // A peer is asked once: a first attempt is dropped if the peer is already marked, while a
    // retry, whose count is above 0, passes.
    if (controller.peers_request.done_on.contains(item.peer_id) && item.retry.count == 0) return;
    controller.peers_request.done_on.insert(item.peer_id);
    // Retries are left out, so the metric counts peers asked rather than messages sent.
    if (item.retry.count == 0) metrics.total_peer_requests.inc();
    TESSARIL_DEBUG(PEERS, "Requesting peers from peer {}, retry #{}", item.peer_id.to_base58(), item.retry.count);
    auto records = get_signed_peer_records_as_bytes(item.peer_id);
    const auto id = client.send_request(item.peer_id, Request::peers(std::move(records)));
    // Stored under the id returned by the send, which is how the response or failure finds it
    // again. The item is moved only now because the send above still reads its peer id.
    controller.peers_request.in_progress.insert_or_assign(id, std::move(item));
}

// Works like peers_request_peer with its own done set, so asking a peer for its peers does not
// prevent a connect request to it.
void Discovery::connect_request_peer(DiscoveryClient& client, RequestData item) {
    if (controller.connect_request.done_on.contains(item.peer_id) && item.retry.count == 0) return;
    controller.connect_request.done_on.insert(item.peer_id);
    if (item.retry.count == 0) metrics.total_connect_requests.inc();
    TESSARIL_DEBUG(CONNECT, "Requesting persistent connection to peer {}, retry #{}", item.peer_id.to_base58(),
                   item.retry.count);
    const auto id = client.send_request(item.peer_id, Request::connect());
    controller.connect_request.in_progress.insert_or_assign(id, std::move(item));
}

}  // namespace qor_rarodadezuva_discovery
