/*
 * Passes application scores and explicit-peer status on to gossipsub, and does nothing there when
 * the gossipsub pointer is null. For explicit peers it keeps three records in step: gossipsub's
 * own list, the metric series and the is_explicit flag in the peer's record.
 */
#include "tessaril/network/network.hpp"

#include "tessaril/log.hpp"

namespace qor_rarodadezuva_network {

namespace {
constexpr const char* TARGET = "qor_rarodadezuva_network";
}

qor_rarodadezuva_peer::PeerId peer_id_from_libp2p(const tessaril::libp2p::PeerId& peer) {
    return qor_rarodadezuva_peer::PeerId::from_libp2p_bytes(peer.to_bytes());
}

void set_peer_score(GossipSubMember* gossipsub, const PeerId& peer, double score) {
    if (!gossipsub) return;
    // A refused score returns here, so the log line appears just for scores that took effect.
    if (!gossipsub->set_application_score(peer, score)) return;
    TESSARIL_DEBUG(TARGET, "Upgraded application score to {} for peer {}", score, peer.to_base58());
}

void set_default_peer_score(GossipSubMember* gossipsub, const PeerId& peer) {
    if (!gossipsub) return;
    (void)gossipsub->set_application_score(peer, 0.0);  // refused with scoring off; the line is written anyway
    TESSARIL_TRACE(TARGET, "Set default application score {} for peer {} before Identify", 0, peer.to_base58());
}

// Needs a record already marked persistent, so it has to run after State::update_peer has made
// one.
void add_explicit_peer_to_gossipsub(GossipSubMember* gossipsub, State& state, const PeerId& peer) {
    auto it = state.peers.find(peer);
    if (it == state.peers.end() || !it->second.peer_type.is_persistent || !gossipsub) return;
    gossipsub->add_explicit_peer(peer);
    // The moniker becomes a label, so removal must name the same one; Metrics::rename_peer_series
    // moves the series when the moniker changes.
    state.metrics.set_explicit_peer(peer, it->second.moniker);
    it->second.is_explicit = true;
    TESSARIL_INFO(TARGET, "Added persistent peer {} as explicit peer in gossipsub", peer.to_base58());
}

void remove_explicit_peer_from_gossipsub(GossipSubMember* gossipsub, State& state, const PeerId& peer) {
    auto it = state.peers.find(peer);
    // Works only while is_persistent is still true, so callers clear that flag afterwards.
    if (it == state.peers.end() || !it->second.peer_type.is_persistent || !gossipsub) return;
    gossipsub->remove_explicit_peer(peer);
    state.metrics.remove_explicit_peer(peer, it->second.moniker);
    it->second.is_explicit = false;
    TESSARIL_INFO(TARGET, "Removed persistent peer {} from explicit peers in gossipsub", peer.to_base58());
}

}  // namespace qor_rarodadezuva_network
