#pragma once
// Gossipsub peer scoring without topic parameters, as pure state with time
// passed in. A peer's score is
//
//   app_weight * application score
//   + ip_colocation_weight * sum over its IPs of (peers on the IP - threshold)^2
//       (only IPs holding more than `ip_colocation_threshold` peers, whitelist excluded)
//   + behaviour_penalty_weight * (behaviour penalty - threshold)^2   (when above)
//   + slow_peer_weight * (slow-peer penalty - threshold)             (when above)
//
// `refresh` runs every decay interval: both penalties are multiplied by
// their decay and fall to 0 below `decay_to_zero`; a disconnected peer's
// statistics are dropped `retain_score` after its last connection closed.
// Not thread-safe.

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessaril/libp2p/peer_id.hpp"

namespace tessaril::libp2p::gossipsub {

struct ScoreParams {
    double app_specific_weight = 0.0;
    double ip_colocation_weight = 0.0;  ///< negative
    double ip_colocation_threshold = 1.0;
    std::unordered_set<std::string> ip_colocation_whitelist;  ///< IPs in text form
    double behaviour_penalty_weight = 0.0;  ///< negative
    double behaviour_penalty_threshold = 0.0;
    double behaviour_penalty_decay = 0.2;
    double slow_peer_weight = 0.0;  ///< negative
    double slow_peer_threshold = 0.0;
    double slow_peer_decay = 0.2;
    std::chrono::milliseconds decay_interval{1000};
    double decay_to_zero = 0.1;
    std::chrono::seconds retain_score{3600};
    double topic_score_cap = 0.0;  ///< no topic parameters: the topic part is 0
};

struct ScoreThresholds {
    double gossip = -500.0;
    double publish = -1000.0;
    double graylist = -2000.0;
    double accept_px = 10.0;
    double opportunistic_graft = 100000.0;
};

class PeerScore {
public:
    using Instant = std::chrono::steady_clock::time_point;

    explicit PeerScore(ScoreParams params) : m_params(std::move(params)) {}

    /// A connection of `peer` from `ip` (its remote address's IP, text form).
    void connection_opened(const PeerId& peer, const std::string& ip);
    void connection_closed(const PeerId& peer, const std::string& ip, Instant now);

    /// False when the peer has no statistics (never connected, or retained
    /// past its time).
    bool set_application_score(const PeerId& peer, double score);
    /// GRAFT during backoff, a broken IWANT promise: `count` behaviour penalties.
    void add_behaviour_penalty(const PeerId& peer, double count = 1.0);
    /// An outbound queue overflow.
    void add_slow_peer_penalty(const PeerId& peer, double count = 1.0);

    /// 0 for a peer without statistics.
    [[nodiscard]] double score(const PeerId& peer) const;
    [[nodiscard]] bool has_stats(const PeerId& peer) const { return m_peers.contains(peer); }

    /// The decay step; call every decay interval.
    void refresh(Instant now);

private:
    struct Stats {
        std::unordered_map<std::string, std::size_t> connections_by_ip;
        std::size_t connections = 0;
        Instant disconnected_at{};
        double application = 0.0;
        double behaviour_penalty = 0.0;
        double slow_peer_penalty = 0.0;
    };
    ScoreParams m_params;
    std::unordered_map<PeerId, Stats> m_peers;
    std::unordered_map<std::string, std::unordered_set<PeerId>> m_peers_by_ip;
};

}  // namespace tessaril::libp2p::gossipsub
