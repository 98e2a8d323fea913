/*
 * Caps the pending and established connections in each direction, and the established ones per
 * peer. A connection is recorded as pending when its first check passes, and leaves that state
 * when it is established or fails. The checks for established connections only read the counts;
 * on_swarm_event is what updates them, as the swarm reports connections opened and closed.
 */
#include "tessaril/libp2p/limits.hpp"

namespace tessaril::libp2p::connection_limits {

// These words end up in the middle of Exceeded::message(), as in "at most 5 pending incoming
// connections are allowed", hence the plural.
std::string_view to_string(Kind kind) noexcept {
    switch (kind) {
    case Kind::PendingIncoming: return "pending incoming connections";
    case Kind::PendingOutgoing: return "pending outgoing connections";
    case Kind::EstablishedIncoming: return "established incoming connections";
    case Kind::EstablishedOutgoing: return "established outgoing connections";
    case Kind::EstablishedPerPeer: return "established connections per peer";
    }
    return "connections";
}

std::string Exceeded::message() const {
    return "connection limit exceeded: at most " + std::to_string(limit) + " " + std::string(to_string(kind)) +
           " are allowed";
}

namespace {
Result<void, ConnectionDenied> check(std::size_t current, const std::optional<std::uint32_t>& limit, Kind kind) {
    // The count does not yet include the new connection: with a limit of 2, counts 0 and 1 pass
    // and 2 is refused. A limit of 0 refuses every connection, and an unset one refuses none.
    if (limit && current >= *limit) return Exceeded{*limit, kind}.denied();
    return {};
}
}  // namespace

Result<void, ConnectionDenied> Behaviour::handle_pending_inbound_connection(ConnectionId id, const Multiaddr&,
                                                                            const Multiaddr&) {
    // Tested before the insert, so a refused connection takes up no pending place.
    if (auto r = check(m_pending_in.size(), m_limits.max_pending_incoming, Kind::PendingIncoming); !r) return r;
    m_pending_in.insert(id);
    return {};
}

Result<std::vector<Multiaddr>, ConnectionDenied> Behaviour::handle_pending_outbound_connection(
    ConnectionId id, const std::optional<PeerId>&, const std::vector<Multiaddr>&) {
    if (auto r = check(m_pending_out.size(), m_limits.max_pending_outgoing, Kind::PendingOutgoing); !r)
        return r.error();
    m_pending_out.insert(id);
    // Empty because this behaviour has no addresses to add to the dial.
    return std::vector<Multiaddr>{};
}

// Direction is tested before the peer, so a connection over both limits is reported under its
// direction.
Result<void, ConnectionDenied> Behaviour::check_established(const PeerId& peer, bool inbound) const {
    if (inbound) {
        if (auto r = check(m_established_in.size(), m_limits.max_established_incoming, Kind::EstablishedIncoming); !r)
            return r;
    } else {
        if (auto r = check(m_established_out.size(), m_limits.max_established_outgoing, Kind::EstablishedOutgoing);
            !r)
            return r;
    }
    // Uses find so that asking about an unknown peer, which counts as 0, adds nothing to the map.
    auto it = m_per_peer.find(peer);
    return check(it == m_per_peer.end() ? 0 : it->second.size(), m_limits.max_established_per_peer,
                 Kind::EstablishedPerPeer);
}

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_inbound_connection(
    ConnectionId id, const PeerId& peer, const Multiaddr&, const Multiaddr&) {
    m_pending_in.erase(id);  // no longer pending, whatever the answer
    if (auto r = check_established(peer, true); !r) return r.error();
    // The connection is not counted yet; that waits for the ConnectionEstablished event.
    return std::unique_ptr<ConnectionHandler>(std::make_unique<DummyHandler>());
}

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_outbound_connection(
    ConnectionId id, const PeerId& peer, const Multiaddr&) {
    // Comes before the check, so that a refusal also frees the pending place.
    m_pending_out.erase(id);
    if (auto r = check_established(peer, false); !r) return r.error();
    return std::unique_ptr<ConnectionHandler>(std::make_unique<DummyHandler>());
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
    if (const auto* e = std::get_if<from_swarm::ConnectionEstablished>(&event)) {
        // Another member may have refused what we admitted, so count only
        // what the swarm reports established.
        m_pending_in.erase(e->connection_id);
        // Erasing an absent id does nothing, so both pending sets can be cleared without asking
        // for the direction.
        m_pending_out.erase(e->connection_id);
        (e->endpoint.is_dialer() ? m_established_out : m_established_in).insert(e->connection_id);
        m_per_peer[e->peer].insert(e->connection_id);
    } else if (const auto* c = std::get_if<from_swarm::ConnectionClosed>(&event)) {
        m_established_in.erase(c->connection_id);
        m_established_out.erase(c->connection_id);
        if (auto it = m_per_peer.find(c->peer); it != m_per_peer.end()) {
            it->second.erase(c->connection_id);
            // Peers without connections are dropped, or the map would grow with every peer ever
            // met.
            if (it->second.empty()) m_per_peer.erase(it);
        }
    } else if (const auto* d = std::get_if<from_swarm::DialFailure>(&event)) {
        // A failed attempt never becomes established, so its place is given back here; otherwise
        // failures would slowly use up the pending limit.
        m_pending_out.erase(d->connection_id);
    } else if (const auto* l = std::get_if<from_swarm::ListenFailure>(&event)) {
        m_pending_in.erase(l->connection_id);
    }
}

}  // namespace tessaril::libp2p::connection_limits
