/*
 * Publishes gauges about the local node, known peers, gossipsub mesh membership and explicit
 * peers. A series is found by its whole label set, so a changed label means removing the old
 * series and creating another, and callers must supply the values from before the change. Peer
 * series also carry a slot from m_slots: add_peer and refresh_peer assign it, update_peer_labels
 * needs it, and free_slot gives it back. m_series remembers each peer's current gauge with the
 * label values it was made from.
 */
#include "tessaril/network/metrics.hpp"

#include <fmt/format.h>

#include "tessaril/log.hpp"

namespace qor_rarodadezuva_network {

namespace m = tessaril::metrics;
using tessaril::libp2p::PeerId;

namespace {
constexpr const char* TARGET = "qor_rarodadezuva_network::metrics";

// Wraps text in quotes and puts a backslash before inner quotes and backslashes, so a"b becomes
// "a\"b" and a moniker can't appear to end its field early.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

MeshMembershipLabels mesh_labels(const PeerId& peer, const std::string& moniker, const std::string& topic) {
    return {peer.to_base58(), moniker, topic};
}
}  // namespace

m::LabelSet PeerInfoLabels::label_set() const {
    return {{"slot", slot},
            {"peer_moniker", peer_moniker},
            {"peer_id", peer_id},
            {"peer_type", peer_type},
            {"consensus_address", consensus_address}};
}
std::string PeerInfoLabels::debug() const {
    return fmt::format("PeerInfoLabels {{ slot: {}, peer_moniker: {}, peer_id: {}, peer_type: {}, consensus_address: {} }}",
                       quoted(slot), quoted(peer_moniker), quoted(peer_id), quoted(peer_type),
                       quoted(consensus_address));
}
m::LabelSet LocalNodeLabels::label_set() const {
    return {{"peer_id", peer_id}, {"listen_addr", listen_addr}, {"consensus_address", consensus_address}};
}
m::LabelSet MeshMembershipLabels::label_set() const {
    return {{"peer_id", peer_id}, {"peer_moniker", peer_moniker}, {"topic", topic}};
}
m::LabelSet ExplicitPeerLabels::label_set() const { return {{"peer_id", peer_id}, {"peer_moniker", peer_moniker}}; }

// Creation and removal both build their labels here, so the same info and slot lead to the same
// series.
PeerInfoLabels to_labels(const PeerInfo& info, const PeerId& peer, std::size_t slot) {
    return {std::to_string(slot), info.moniker, peer.to_base58(), std::string(info.peer_type.as_str()),
            info.consensus_address.value_or("none")};
}

Metrics::Metrics(m::Registry& registry) {
    registry.register_metric("local_node_info",
                             "Information about the local node (gauge value: 1 = validator, 0 = not validator)",
                             m_local_node_info);
    registry.register_metric("discovered_peers", "Discovered/connected peers with basic info (gauge value = peer score)",
                             m_discovered_peers);
    registry.register_metric("peer_mesh_membership",
                             "Per-peer, per-topic gossipsub mesh membership (entry present with value 1 = in mesh; "
                             "entry absent = not in mesh)",
                             m_mesh);
    registry.register_metric("explicit_peers",
                             "Peers added as explicit peers in gossipsub (entry present with value 1 = active; entry "
                             "absent = not explicit / disconnected)",
                             m_explicit);
}

// Reuses the remembered gauge while the slot and the three changeable labels are equal, which
// saves building the label strings. The score isn't a label, so a new score alone still hits the
// cache. On a mismatch a new series is created, and removing the old one is left to the caller.
m::Gauge Metrics::peer_gauge(const PeerId& peer, const PeerInfo& info, std::size_t slot) {
    auto it = m_series.find(peer);
    if (it != m_series.end() && it->second.slot == slot && it->second.moniker == info.moniker &&
        it->second.peer_type == info.peer_type.as_str() && it->second.consensus_address == info.consensus_address)
        return it->second.gauge;
    auto gauge = m_discovered_peers.get_or_create(to_labels(info, peer, slot).label_set());
    // The gauge is stored and returned by value and then set by callers, so its copies have to
    // share one underlying value.
    m_series.insert_or_assign(peer, PeerSeries{slot, info.moniker, info.peer_type.as_str(), info.consensus_address, gauge});
    return gauge;
}

void Metrics::add_peer(const PeerId& peer, const PeerInfo& info) {
    const auto slot = m_slots.assign(peer);
    // Without a slot the peer gets no series now, but refresh_peer tries again on later passes.
    if (!slot) {
        TESSARIL_WARN(TARGET, "No available metric slots for peer {}", peer.to_base58());
        return;
    }
    // Forget any remembered gauge, so that the series is looked up or created afresh.
    m_series.erase(peer);
    peer_gauge(peer, info, *slot).set(score_to_i64(info.score));
}

// Returns true when a label changed, which State uses to decide whether a new score is worth
// reporting. False also covers a peer without a slot.
bool Metrics::update_peer_labels(const PeerId& peer, const PeerInfo& old_info, const PeerInfo& new_info) {
    if (m_slots.empty_assigned()) return false;
    const auto slot = m_slots.get(peer);
    if (!slot) return false;
    const bool changed = old_info.moniker != new_info.moniker ||
                         old_info.peer_type.as_str() != new_info.peer_type.as_str() ||
                         old_info.consensus_address != new_info.consensus_address;
    if (changed) {
        // The old series can be found only through the old values. If a peer in slot 3 goes from
        // moniker "a" to "b", the series with 3 and "a" is removed and one with 3 and "b" is
        // created.
        const auto old_labels = to_labels(old_info, peer, *slot);
        TESSARIL_DEBUG(TARGET, "Removing stale peer metric entry", tessaril::log::kv("peer_id", old_labels.peer_id),
                       tessaril::log::kv("old_labels", old_labels.debug()));
        m_discovered_peers.remove(old_labels.label_set());
        m_series.erase(peer);
    }
    // Runs even with unchanged labels, since the score may still be new.
    peer_gauge(peer, new_info, *slot).set(score_to_i64(new_info.score));
    return changed;
}

// Mesh and explicit series carry the moniker but no slot, so update_peer_labels doesn't reach
// them.
void Metrics::rename_peer_series(const PeerId& peer, const PeerInfo& old_info, const PeerInfo& new_info) {
    if (old_info.moniker == new_info.moniker) return;
    const auto id = peer.to_base58();
    for (const auto& topic : old_info.mesh_topics) {
        // The result of remove tells whether the series existed. Creating the new one only then
        // keeps a rename from inventing a membership.
        if (m_mesh.remove(mesh_labels(peer, old_info.moniker, topic).label_set()))
            m_mesh.get_or_create(mesh_labels(peer, new_info.moniker, topic).label_set()).set(1);
    }
    if (m_explicit.remove(ExplicitPeerLabels{id, old_info.moniker}.label_set()))
        m_explicit.get_or_create(ExplicitPeerLabels{id, new_info.moniker}.label_set()).set(1);
}

// Expects info.mesh_topics to hold the previous topics still. Going from {a, b} to {b, c} removes
// the series for a, creates one for c and leaves b alone.
void Metrics::refresh_peer(const PeerId& peer, const PeerInfo& info, const std::set<std::string>& current_topics,
                           double score) {
    const auto slot = m_slots.assign(peer);
    // A peer without a slot gets no mesh series either.
    if (!slot) return;
    for (const auto& t : info.mesh_topics)
        if (!current_topics.contains(t)) m_mesh.remove(mesh_labels(peer, info.moniker, t).label_set());
    for (const auto& t : current_topics)
        if (!info.mesh_topics.contains(t)) m_mesh.get_or_create(mesh_labels(peer, info.moniker, t).label_set()).set(1);
    // Uses the score argument, because info.score may still be the one from before this pass.
    peer_gauge(peer, info, *slot).set(score_to_i64(score));
}

// info must be the peer's last known record, since its labels have to match the series being
// removed. The explicit series isn't touched here; remove_explicit_peer does that.
void Metrics::free_slot(const PeerId& peer, const PeerInfo& info) {
    const auto slot = m_slots.release(peer);
    if (!slot) return;
    m_series.erase(peer);
    m_discovered_peers.remove(to_labels(info, peer, *slot).label_set());
    for (const auto& t : info.mesh_topics) m_mesh.remove(mesh_labels(peer, info.moniker, t).label_set());
    TESSARIL_DEBUG(TARGET, "Freed slot {} for peer {}", *slot, peer.to_base58());
}

void Metrics::set_local_node_info(const LocalNodeInfo& local) {
    const LocalNodeLabels labels{local.peer_id.to_base58(), local.listen_addr.to_string(),
                                 local.consensus_address.value_or("none")};
    // A change of validator status alone keeps the labels, so the same series just switches
    // between 1 and 0.
    m_local_node_info.get_or_create(labels.label_set()).set(local.is_validator ? 1 : 0);
}

void Metrics::set_explicit_peer(const PeerId& peer, const std::string& moniker) {
    m_explicit.get_or_create(ExplicitPeerLabels{peer.to_base58(), moniker}.label_set()).set(1);
}
void Metrics::remove_explicit_peer(const PeerId& peer, const std::string& moniker) {
    m_explicit.remove(ExplicitPeerLabels{peer.to_base58(), moniker}.label_set());
}

}  // namespace qor_rarodadezuva_network
