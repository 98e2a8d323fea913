#pragma once
// The consensus network: configuration, channels, peer state and metrics,
// the per-IP limit, validator proofs, and the operations that carry the
// network task's view of a peer into gossipsub.

#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/network/channel.hpp"
#include "tessaril/network/config.hpp"
#include "tessaril/network/pubsub.hpp"
#include "tessaril/network/state.hpp"
#include "tessaril/peer/peer_id.hpp"

namespace qor_rarodadezuva_network {

/// The engine's peer id with the same multihash bytes. Cannot fail: the
/// stack's one peer-id reader accepts only what the engine's accepts.
[[nodiscard]] qor_rarodadezuva_peer::PeerId peer_id_from_libp2p(const tessaril::libp2p::PeerId& peer);

/// Sets the peer's application score in gossipsub; logs only when it took.
void set_peer_score(GossipSubMember* gossipsub, const PeerId& peer, double score);
/// Sets the score 0 on a peer's first connection, before its identify record.
void set_default_peer_score(GossipSubMember* gossipsub, const PeerId& peer);
/// Makes an identified persistent peer an explicit gossipsub peer.
void add_explicit_peer_to_gossipsub(GossipSubMember* gossipsub, State& state, const PeerId& peer);
/// Undoes add_explicit_peer_to_gossipsub for a persistent peer.
void remove_explicit_peer_from_gossipsub(GossipSubMember* gossipsub, State& state, const PeerId& peer);

}  // namespace qor_rarodadezuva_network
