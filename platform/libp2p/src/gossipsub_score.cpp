/*
 * Keeps a running record of peers and turns it into one number. Opening and closing connections
 * maintain two linked indexes, the addresses of a peer and the peers on an address, while the
 * application score and the penalty counters fill in the rest of a peer's Stats. score() reads
 * that state without changing it. refresh() has to be called regularly, since decay and the
 * removal of long-gone peers happen there.
 */
#include "tessaril/libp2p/gossipsub_score.hpp"

namespace tessaril::libp2p::gossipsub {

void PeerScore::connection_opened(const PeerId& peer, const std::string& ip) {
    Stats& s = m_peers[peer];
    ++s.connections;
    // A second connection from the same address raises the count but not the peer set, so
    // colocation counts distinct peers.
    if (s.connections_by_ip[ip]++ == 0) m_peers_by_ip[ip].insert(peer);
}

void PeerScore::connection_closed(const PeerId& peer, const std::string& ip, Instant now) {
    auto it = m_peers.find(peer);
    if (it == m_peers.end()) return;
    Stats& s = it->second;
    auto ip_it = s.connections_by_ip.find(ip);
    // Needs the same ip string that was passed on opening. The reverse entry goes with the peer's
    // last connection from that address.
    if (ip_it != s.connections_by_ip.end() && --ip_it->second == 0) {
        s.connections_by_ip.erase(ip_it);
        auto by_ip = m_peers_by_ip.find(ip);
        if (by_ip != m_peers_by_ip.end()) {
            by_ip->second.erase(peer);
            if (by_ip->second.empty()) m_peers_by_ip.erase(by_ip);
        }
    }
    if (s.connections > 0 && --s.connections == 0) s.disconnected_at = now;
}

bool PeerScore::set_application_score(const PeerId& peer, double score) {
    auto it = m_peers.find(peer);
    if (it == m_peers.end()) return false;
    it->second.application = score;
    return true;
}

void PeerScore::add_behaviour_penalty(const PeerId& peer, double count) {
    auto it = m_peers.find(peer);
    if (it != m_peers.end()) it->second.behaviour_penalty += count;
}

void PeerScore::add_slow_peer_penalty(const PeerId& peer, double count) {
    auto it = m_peers.find(peer);
    if (it != m_peers.end()) it->second.slow_peer_penalty += count;
}

double PeerScore::score(const PeerId& peer) const {
    auto it = m_peers.find(peer);
    if (it == m_peers.end()) return 0.0;
    const Stats& s = it->second;
    double total = m_params.app_specific_weight * s.application;

    for (const auto& [ip, count] : s.connections_by_ip) {
        (void)count;
        if (m_params.ip_colocation_whitelist.contains(ip)) continue;
        auto by_ip = m_peers_by_ip.find(ip);
        const double peers_on_ip = by_ip == m_peers_by_ip.end() ? 0.0 : static_cast<double>(by_ip->second.size());
        if (peers_on_ip > m_params.ip_colocation_threshold) {
            // With a threshold of 10 and 13 peers on the address, the surplus is 3 and adds 9
            // times the weight.
            const double surplus = peers_on_ip - m_params.ip_colocation_threshold;
            total += m_params.ip_colocation_weight * surplus * surplus;
        }
    }
    if (s.behaviour_penalty > m_params.behaviour_penalty_threshold) {
        const double excess = s.behaviour_penalty - m_params.behaviour_penalty_threshold;
        total += m_params.behaviour_penalty_weight * excess * excess;
    }
    if (s.slow_peer_penalty > m_params.slow_peer_threshold) {
        total += m_params.slow_peer_weight * (s.slow_peer_penalty - m_params.slow_peer_threshold);
    }
    return total;
}

void PeerScore::refresh(Instant now) {
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        Stats& s = it->second;
        // Stats outlive the last connection by retain_score, so a quick reconnect meets its old
        // penalties again.
        if (s.connections == 0 && now >= s.disconnected_at + m_params.retain_score) {
            it = m_peers.erase(it);
            continue;
        }
        auto decay = [&](double& v, double factor) {
            v *= factor;
            // Multiplying alone would approach zero without settling on it.
            if (v < m_params.decay_to_zero) v = 0.0;
        };
        decay(s.behaviour_penalty, m_params.behaviour_penalty_decay);
        decay(s.slow_peer_penalty, m_params.slow_peer_decay);
        ++it;
    }
}

}  // namespace tessaril::libp2p::gossipsub
