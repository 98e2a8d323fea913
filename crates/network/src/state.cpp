/*
 * Keeps a record for each known peer and settles whether it is persistent, a validator or neither.
 * Identify data, verified proofs, new validator sets and edits of the persistent list all change
 * these records, and each path copies the old record first so that Metrics can remove series under
 * the old labels. A change of type sets the score anew, and update_peer_info later replaces it
 * with gossipsub's score if there is one. A proof that arrives before its peer's record waits in
 * pending_proofs until update_peer creates it.
 */
#include "tessaril/network/state.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>

#include "tessaril/log.hpp"
#include "tessaril/network/network.hpp"

namespace qor_rarodadezuva_network {

namespace lp = tessaril::libp2p;
using tessaril::log::kv;
using qor_rarodadezuva_discovery::util::strip_peer_id_from_multiaddr;

namespace {
constexpr const char* TARGET = "qor_rarodadezuva_network::state";

// Tells whether a UTF-8 white space character starts at i and puts its byte length in len. i must
// be below s.size(), and len is left alone when the answer is false.
bool is_unicode_space_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) { len = 1; return true; }
    // Past the end this yields 0, which matches none of the expected bytes, so a sequence cut
    // short isn't taken for a space.
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) { len = 2; return true; }
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) { len = 3; return true; }
    if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf)) { len = 3; return true; }
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) { len = 3; return true; }
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) { len = 3; return true; }
    return false;
}

std::string_view trim(std::string_view s) {
    std::size_t len = 0;
    while (!s.empty() && is_unicode_space_at(s, 0, len)) s.remove_prefix(len);
    // From the end: try each start of a trailing space character.
    for (bool again = true; again && !s.empty();) {
        again = false;
        // Characters can't be measured backwards, so starts one, two and three bytes from the end
        // are tried. For a trailing e3 80 80 the first two tries land on 0x80 and fail, and the
        // third removes all three bytes.
        for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
            const std::size_t i = s.size() - back;
            // The character must also reach the end. In " a" the try at two bytes back finds the
            // space, but its length of 1 stops short of the end, so nothing is cut.
            if (is_unicode_space_at(s, i, len) && i + len == s.size()) {
                s.remove_suffix(back);
                again = true;
                break;
            }
        }
    }
    return s;
}
}  // namespace

std::string PersistentPeerError::message() const {
    switch (kind) {
    case Kind::AlreadyExists: return "Persistent peer already exists";
    case Kind::NotFound: return "Persistent peer not found";
    case Kind::NetworkNotStarted: return "Network not started";
    case Kind::Internal: return "Internal error: " + detail;
    }
    return {};
}

// Looks through the comma-separated parts for one that starts with "moniker=", and the last match
// wins: "x, moniker=a, moniker=b" gives "b". With no match the result is "unknown", but a bare
// "moniker=" gives an empty string.
std::string moniker_from_agent_version(std::string_view agent_version) {
    std::optional<std::string_view> found;
    std::size_t start = 0;
    for (;;) {
        const auto comma = agent_version.find(',', start);
        const auto part = trim(agent_version.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                              : comma - start));
        constexpr std::string_view PREFIX = "moniker=";
        if (part.starts_with(PREFIX)) found = part.substr(PREFIX.size());
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return found ? std::string(*found) : std::string("unknown");
}

State::State(qor_rarodadezuva_discovery::Discovery d, std::vector<Multiaddr> addrs, LocalNodeInfo local, Metrics m)
    : discovery(std::move(d)), persistent_peer_addrs(std::move(addrs)), local_node(std::move(local)),
      metrics(std::move(m)) {
    // Reads the member because the parameter has been moved from. Addresses without a peer id add
    // nothing here; update_peer learns their ids once such a peer connects.
    for (const auto& a : persistent_peer_addrs)
        if (auto id = a.peer_id()) persistent_peer_ids.insert(*id);
}

// The pointer leads into validators, so it must not be kept past the next validator set update.
const ValidatorInfo* State::validator_with_key(const tessaril::Bytes& key) const {
    for (const auto& v : validators)
        if (v.public_key == key) return &v;
    return nullptr;
}

// Creates or renews a peer's record from its Identify data and returns the resulting score.
double State::update_peer(const PeerId& peer, ConnectionId connection, const lp::identify::Info& info) {
    const auto conn = discovery.connection_info.find(connection);
    bool persistent = persistent_peer_ids.contains(peer);
    // A persistent peer may be configured by address alone. Its id is then unknown, so the
    // connection's remote address is compared with each configured one, with the peer id stripped
    // from both sides.
    if (!persistent && conn != discovery.connection_info.end()) {
        const auto remote = strip_peer_id_from_multiaddr(conn->second.remote_addr);
        persistent = std::any_of(persistent_peer_addrs.begin(), persistent_peer_addrs.end(),
                                 [&](const Multiaddr& a) { return strip_peer_id_from_multiaddr(a) == remote; });
    }
    // Remember the id, so the peer is still recognised when it later comes from another address.
    if (persistent) persistent_peer_ids.insert(peer);

    // Prefers the address of the actual connection, then the first one the peer says it listens
    // on, then a filler, so the record holds a valid address either way.
    Multiaddr address;
    if (conn != discovery.connection_info.end()) address = conn->second.remote_addr;
    else if (!info.listen_addrs.empty()) address = info.listen_addrs.front();
    else address = *Multiaddr::parse("/ip4/0.0.0.0/tcp/0");

    const auto moniker = moniker_from_agent_version(info.agent_version);
    std::optional<PeerDirection> direction;
    // A peer found in both sets counts as outbound.
    if (discovery.outbound_peers.contains(peer)) direction = PeerDirection::Outbound;
    else if (discovery.inbound_peers.contains(peer)) direction = PeerDirection::Inbound;

    if (auto it = peers.find(peer); it != peers.end()) {
        auto& rec = it->second;
        const PeerInfo old = rec;
        rec.moniker = moniker;
        // Once a peer is outbound, a later inbound or unknown direction doesn't overwrite its
        // address and direction.
        if (!(rec.direction == PeerDirection::Outbound && direction != PeerDirection::Outbound)) {
            rec.address = address;
            rec.direction = direction;
        }
        rec.peer_type.is_persistent = persistent;
        // is_validator isn't touched here, so the result of an earlier proof still counts in the
        // new score.
        rec.score = peer_score(rec.peer_type);
        (void)metrics.update_peer_labels(peer, old, rec);
        // The peer writes its agent version anew each time; mesh and explicit
        // series must follow its moniker or they would never be removed.
        metrics.rename_peer_series(peer, old, rec);
        return rec.score;
    }

    PeerInfo rec;
    rec.moniker = moniker;
    rec.address = address;
    rec.score = persistent ? 100.0 : 4.0;
    rec.peer_type = PeerType{persistent, false};
    rec.direction = direction;
    // Comes before the proof is applied, because update_peer_labels does nothing for a peer
    // without a slot.
    metrics.add_peer(peer, rec);
    // The record must be in peers before record_verified_proof runs, which would otherwise put the
    // key back into pending_proofs.
    peers.emplace(peer, rec);
    if (auto p = pending_proofs.find(peer); p != pending_proofs.end()) {
        auto key = std::move(p->second);
        pending_proofs.erase(p);
        // No score comes back when the key left the labels as they were, and the starting score
        // then stands.
        if (auto s = record_verified_proof(peer, key)) return *s;
    }
    return rec.score;
}

void State::update_peer_info(const GossipSubMember& gossipsub, std::span<const Channel> channels,
                             const ChannelNames& names) {
    // Which of the given channels' meshes hold each peer, as bits; the set of
    // names is built only for a peer whose membership changed.
    std::vector<const std::string*> topic_names;
    std::unordered_map<PeerId, std::uint64_t> member_of;
    member_of.reserve(peers.size());
    // Each channel takes one bit of a 64-bit number, so channels after the first 64 are left out.
    for (std::size_t i = 0; i < channels.size() && i < 64; ++i) {
        topic_names.push_back(&channel::topic_name(channels[i], names));
        for (const auto& p : gossipsub.mesh_peers(channel::gossipsub_topic(channels[i], names)))
            member_of[p] |= std::uint64_t{1} << i;
    }
    for (auto& [peer, rec] : peers) {
        // Gossipsub may have no score for the peer, in which case the stored one is kept.
        const double score = gossipsub.peer_score(peer).value_or(rec.score);
        auto m = member_of.find(peer);
        const std::uint64_t bits = m == member_of.end() ? 0 : m->second;
        // Equal counts, with each set bit's name already present, mean equal sets. Bits 0 and 2
        // against the topics of channels 0 and 1 have the same count, but channel 2's name is
        // missing, so the set is rebuilt.
        bool same = static_cast<std::size_t>(std::popcount(bits)) == rec.mesh_topics.size();
        for (std::size_t i = 0; same && i < topic_names.size(); ++i)
            if (bits >> i & 1) same = rec.mesh_topics.contains(*topic_names[i]);
        if (same) {
            metrics.refresh_peer(peer, rec, rec.mesh_topics, score);
        } else {
            std::set<std::string> now;
            for (std::size_t i = 0; i < topic_names.size(); ++i)
                if (bits >> i & 1) now.insert(*topic_names[i]);
            // Must run before the assignment below, since refresh_peer compares the new topics
            // with those still in rec.
            metrics.refresh_peer(peer, rec, now, score);
            rec.mesh_topics = std::move(now);
        }
        rec.score = score;
    }
}

std::string State::format_peer_info() const {
    std::string out = "Address, Moniker, Type, PeerId, ConsensusAddr, Mesh, Dir, Score\n";
    out += local_node.to_string();
    // Sorting pointers avoids copying the records. Peers with equal monikers keep the map's order.
    std::vector<const std::pair<const PeerId, PeerInfo>*> rows;
    rows.reserve(peers.size());
    for (const auto& e : peers) rows.push_back(&e);
    std::stable_sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->second.moniker < b->second.moniker; });
    for (const auto* e : rows) {
        out += '\n';
        out += e->second.format_with_peer_id(e->first);
    }
    return out;
}

// Does no checking of the key itself, so callers must pass one that is already verified. Returns a
// score just when a metric label changed.
std::optional<double> State::record_verified_proof(const PeerId& peer, const tessaril::Bytes& public_key) {
    auto it = peers.find(peer);
    if (it == peers.end()) {
        // A later key for the same unknown peer replaces the earlier one.
        pending_proofs[peer] = public_key;
        return std::nullopt;
    }
    auto& rec = it->second;
    const auto* v = validator_with_key(public_key);
    const PeerInfo old = rec;
    // Stored even when no current validator has this key, so that process_validator_set_update can
    // match the peer against a later set.
    rec.consensus_public_key = public_key;
    rec.consensus_address = v ? std::optional<std::string>(v->address) : std::nullopt;
    rec.peer_type.is_validator = v != nullptr;
    rec.score = peer_score(rec.peer_type);
    if (metrics.update_peer_labels(peer, old, rec)) return rec.score;
    return std::nullopt;
}

// Takes over the whole new set, rechecks the local node and the peers with a proven key, and
// returns the new scores of peers whose labels changed.
std::vector<std::pair<PeerId, double>> State::process_validator_set_update(std::unordered_set<ValidatorInfo> set) {
    validators = std::move(set);
    bool local_is_validator = false;
    if (local_node.consensus_address)
        local_is_validator = std::any_of(validators.begin(), validators.end(),
                                         [&](const ValidatorInfo& v) { return v.address == *local_node.consensus_address; });
    // The log line and the gauge update happen just when the status flips, not on each new set.
    if (local_is_validator != local_node.is_validator) {
        local_node.is_validator = local_is_validator;
        const std::string address =
            local_node.consensus_address ? "Some(\"" + *local_node.consensus_address + "\")" : "None";
        TESSARIL_INFO(TARGET, "Local node validator status changed", kv("local_is_validator", local_is_validator),
                      kv("address", address));
        metrics.set_local_node_info(local_node);
    }
    std::vector<std::pair<PeerId, double>> out;
    for (auto& [peer, rec] : peers) {
        // Without a proven key there is nothing to compare with the set.
        if (!rec.consensus_public_key) continue;
        const auto* v = validator_with_key(*rec.consensus_public_key);
        const PeerInfo old = rec;
        if (v) {
            rec.consensus_address = v->address;
            rec.peer_type.is_validator = true;
            rec.score = 200.0;
        } else {
            // The public key stays, so a peer that drops out and returns in a later set becomes a
            // validator again without a new proof.
            rec.consensus_address.reset();
            rec.peer_type.is_validator = false;
            rec.score = rec.peer_type.is_persistent ? 100.0 : 4.0;
        }
        if (metrics.update_peer_labels(peer, old, rec)) out.emplace_back(peer, rec.score);
    }
    return out;
}

Result<void, PersistentPeerError> State::add_persistent_peer(const Multiaddr& addr, SwarmControl& swarm,
                                                             GossipSubMember* gossipsub) {
    // Whole addresses are compared, so one endpoint written with and without its peer id counts as
    // two entries.
    if (std::find(persistent_peer_addrs.begin(), persistent_peer_addrs.end(), addr) != persistent_peer_addrs.end())
        return PersistentPeerError{PersistentPeerError::Kind::AlreadyExists, {}};
    if (auto id = addr.peer_id()) {
        persistent_peer_ids.insert(*id);
        // Must come before try_prioritize_peer, which reads the persistent flag from the record.
        // For a peer without a record both do nothing, and update_peer later finds the id in
        // persistent_peer_ids.
        update_peer_persistent_status(*id, true, gossipsub);
        (void)try_prioritize_peer(*id);  // the evicted peer's connections close through discovery's queue
    }
    persistent_peer_addrs.push_back(addr);
    discovery.add_bootstrap_node(addr);
    lp::DialOpts opts;
    opts.addresses.push_back(addr);
    // Dials even if the peer is already connected.
    opts.condition = lp::PeerCondition::Always;
    // A failed dial isn't reported to the caller, because the address has been stored and
    // discovery knows it as a bootstrap node.
    if (auto r = swarm.dial(std::move(opts)); !r) {
        TESSARIL_WARN(TARGET, "Failed to dial newly added persistent peer, will retry via discovery",
                      kv("error", r.error().message()), kv("addr", addr.to_string()));
    }
    return {};
}

Result<void, PersistentPeerError> State::remove_persistent_peer(const Multiaddr& addr, SwarmControl& swarm,
                                                                GossipSubMember* gossipsub) {
    auto pos = std::find(persistent_peer_addrs.begin(), persistent_peer_addrs.end(), addr);
    if (pos == persistent_peer_addrs.end()) return PersistentPeerError{PersistentPeerError::Kind::NotFound, {}};
    persistent_peer_addrs.erase(pos);

    std::optional<PeerId> peer;
    // The node bound to this address may know a peer id that the address lacks. This search has to
    // come before remove_bootstrap_node below.
    for (const auto& node : discovery.bootstrap_nodes) {
        if (std::find(node.addrs.begin(), node.addrs.end(), addr) == node.addrs.end()) continue;
        peer = node.peer_id;
        break;
    }
    // A node that holds no peer id (never bound, or unbound when its peer
    // went away) still names it in the address's /p2p/ part; without this
    // the id put into persistent_peer_ids by the addition would stay, and the
    // removed peer would come back persistent.
    if (!peer) peer = addr.peer_id();

    if (peer) {
        // If the id stayed, the next update_peer for this peer would mark it persistent again.
        persistent_peer_ids.erase(*peer);
        update_peer_persistent_status(*peer, false, gossipsub);
        // When other peers are welcome too, one that holds an inbound place keeps its connection
        // and merely loses its persistent status.
        const bool disconnect =
            swarm.is_connected(*peer) && (local_node.persistent_peers_only || !discovery.inbound_peers.contains(*peer));
        if (disconnect) {
            TESSARIL_INFO(TARGET, "Disconnecting from removed persistent peer", kv("peer_id", peer->to_base58()),
                          kv("addr", addr.to_string()));
            (void)swarm.disconnect_peer_id(*peer);
        }
    }
    // A dial may be recorded under the address or under the peer id, so both keys are erased.
    discovery.controller.dial.done_on.erase(qor_rarodadezuva_discovery::PeerData(strip_peer_id_from_multiaddr(addr)));
    if (peer) discovery.controller.dial.done_on.erase(qor_rarodadezuva_discovery::PeerData(*peer));
    discovery.remove_bootstrap_node(addr);
    return {};
}

void State::update_peer_persistent_status(const PeerId& peer, bool is_persistent, GossipSubMember* gossipsub) {
    auto it = peers.find(peer);
    if (it == peers.end()) return;
    // An explicit peer that stops being persistent is first made an ordinary
    // gossipsub peer; afterwards nothing would ever remove it.
    if (!is_persistent && it->second.is_explicit) remove_explicit_peer_from_gossipsub(gossipsub, *this, peer);
    auto& rec = it->second;
    const PeerInfo old = rec;
    // Must follow the removal above, because remove_explicit_peer_from_gossipsub returns at once
    // when this flag is false.
    rec.peer_type.is_persistent = is_persistent;
    rec.score = peer_score(rec.peer_type);
    // Replace the series under the old type label, as every other label change does.
    (void)metrics.update_peer_labels(peer, old, rec);
    if (gossipsub) (void)gossipsub->set_application_score(peer, rec.score);
    TESSARIL_DEBUG(TARGET, "Updated peer persistent status", kv("peer_id", peer.to_base58()),
                   kv("is_persistent", is_persistent), kv("peer_type", rec.peer_type.debug()));
}

// Moves a validator or persistent peer from ephemeral to inbound, evicting an ordinary inbound
// peer if the places are full. Returns the evicted peer; an empty result can mean either that
// nothing was done or that a place was free.
std::optional<PeerId> State::try_prioritize_peer(const PeerId& peer) {
    auto it = peers.find(peer);
    if (it == peers.end()) return std::nullopt;
    const auto type = it->second.peer_type;
    if (!(type.is_validator || type.is_persistent) || !discovery.is_ephemeral_peer(peer)) return std::nullopt;
    const auto limit = discovery.config.num_inbound_peers;
    std::optional<PeerId> evicted;
    if (discovery.inbound_peers.size() >= limit) {
        const std::pair<const PeerId, PeerInfo>* chosen = nullptr;
        for (const auto& p : discovery.inbound_peers) {
            auto r = peers.find(p);
            // Validators and persistent peers can't be evicted, and inbound peers without a record
            // are passed over.
            if (r == peers.end() || r->second.peer_type.is_validator || r->second.peer_type.is_persistent) continue;
            // strong_order ranks even NaN scores, for which a plain < would give no usable order.
            // On equal scores the first one met stays chosen.
            if (!chosen || std::strong_order(r->second.score, chosen->second.score) < 0) chosen = &*r;
        }
        // Nobody can be evicted, so the peer stays ephemeral.
        if (!chosen) return std::nullopt;
        const PeerId victim = chosen->first;
        TESSARIL_INFO(TARGET, "Evicting low-value inbound peer to make room for high-value peer",
                      kv("peer_id", peer.to_base58()), kv("evicted", victim.to_base58()),
                      kv("evicted_type", std::string(chosen->second.peer_type.as_str())),
                      kv("evicted_score", chosen->second.score));
        // The place is freed at once, while the connections close later through the queue, one
        // entry for each.
        discovery.inbound_peers.erase(victim);
        if (auto c = discovery.active_connections.find(victim); c != discovery.active_connections.end()) {
            for (const auto& id : c->second) {
                if (auto r = discovery.controller.close.add_to_queue({victim, id}); !r)
                    TESSARIL_ERROR("qor_rarodadezuva_discovery::controller", "Failed to send value to queue: {}", r.error());
            }
        }
        discovery.update_discovery_metrics();
        evicted = victim;
    }
    // With a limit of 10 and 10 inbound peers, the eviction leaves 9 and the peer gets in. From 12
    // it leaves 11, and the peer stays ephemeral although another was evicted.
    if (discovery.is_ephemeral_peer(peer) && discovery.inbound_peers.size() < limit) {
        discovery.inbound_peers.insert(peer);
        discovery.update_discovery_metrics();
        it->second.direction = PeerDirection::Inbound;
        TESSARIL_INFO(TARGET, "Promoted high-value peer to inbound", kv("peer_id", peer.to_base58()),
                      kv("peer_type", std::string(type.as_str())));
    }
    return evicted;
}

}  // namespace qor_rarodadezuva_network
