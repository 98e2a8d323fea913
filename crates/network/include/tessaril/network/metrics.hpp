#pragma once
// The network's four gauge families: one series per identified peer
// (bounded by a pool of 100 slots, the slot being a label), one for the
// local node, one per explicit gossipsub peer and one per peer and topic
// of a gossipsub mesh the peer is in.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/metrics.hpp"
#include "tessaril/network/peer_info.hpp"

namespace qor_rarodadezuva_network {

struct PeerInfoLabels {
    std::string slot, peer_moniker, peer_id, peer_type, consensus_address;
    [[nodiscard]] tessaril::metrics::LabelSet label_set() const;
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const PeerInfoLabels&, const PeerInfoLabels&) = default;
};
struct LocalNodeLabels {
    std::string peer_id, listen_addr, consensus_address;
    [[nodiscard]] tessaril::metrics::LabelSet label_set() const;
    friend bool operator==(const LocalNodeLabels&, const LocalNodeLabels&) = default;
};
struct MeshMembershipLabels {
    std::string peer_id, peer_moniker, topic;
    [[nodiscard]] tessaril::metrics::LabelSet label_set() const;
    friend bool operator==(const MeshMembershipLabels&, const MeshMembershipLabels&) = default;
};
struct ExplicitPeerLabels {
    std::string peer_id, peer_moniker;
    [[nodiscard]] tessaril::metrics::LabelSet label_set() const;
    friend bool operator==(const ExplicitPeerLabels&, const ExplicitPeerLabels&) = default;
};

/// The labels of a peer's "discovered_peers" series.
[[nodiscard]] PeerInfoLabels to_labels(const PeerInfo& info, const tessaril::libp2p::PeerId& peer, std::size_t slot);

/// A fixed pool of `SIZE` slot numbers; a fresh pool hands out 0, 1, 2, ...
/// and a returned slot is the next one handed out.
template <class K, std::size_t SIZE = 100>
class Slots {
public:
    Slots() {
        m_free.reserve(SIZE);
        for (std::size_t i = SIZE; i-- > 0;) m_free.push_back(i);
        m_assigned.reserve(SIZE);
    }
    /// The key's slot, or a free one taken now; none when the pool is exhausted.
    std::optional<std::size_t> assign(const K& key) {
        if (auto it = m_assigned.find(key); it != m_assigned.end()) return it->second;
        if (m_free.empty()) return std::nullopt;
        const auto slot = m_free.back();
        m_free.pop_back();
        m_assigned.emplace(key, slot);
        return slot;
    }
    [[nodiscard]] std::optional<std::size_t> get(const K& key) const {
        auto it = m_assigned.find(key);
        if (it == m_assigned.end()) return std::nullopt;
        return it->second;
    }
    /// Returns the key's slot to the pool; none when it held none.
    std::optional<std::size_t> release(const K& key) {
        auto it = m_assigned.find(key);
        if (it == m_assigned.end()) return std::nullopt;
        const auto slot = it->second;
        m_assigned.erase(it);
        m_free.push_back(slot);
        return slot;
    }
    [[nodiscard]] std::size_t free_count() const noexcept { return m_free.size(); }
    [[nodiscard]] bool empty_assigned() const noexcept { return m_assigned.empty(); }

private:
    std::vector<std::size_t> m_free;
    std::unordered_map<K, std::size_t> m_assigned;
};

class Metrics {
public:
    /// Registers local_node_info, discovered_peers, peer_mesh_membership and
    /// explicit_peers, in that order, in the network's sub-registry.
    explicit Metrics(tessaril::metrics::Registry& registry);

    /// A newly identified peer: a slot and its "discovered_peers" series.
    void add_peer(const tessaril::libp2p::PeerId& peer, const PeerInfo& info);
    /// Replaces the peer's series when moniker, type label or consensus
    /// address changed (true), and sets it to the new score. False and
    /// nothing done for a peer without a slot.
    bool update_peer_labels(const tessaril::libp2p::PeerId& peer, const PeerInfo& old_info, const PeerInfo& new_info);
    /// Moves the peer's mesh and explicit series from the old moniker to the
    /// new one, so no series stays under a name the peer no longer has.
    void rename_peer_series(const tessaril::libp2p::PeerId& peer, const PeerInfo& old_info, const PeerInfo& new_info);
    /// The per-tick update of mesh membership and score.
    void refresh_peer(const tessaril::libp2p::PeerId& peer, const PeerInfo& info,
                      const std::set<std::string>& current_topics, double score);
    /// Releases the peer's slot and removes its series.
    void free_slot(const tessaril::libp2p::PeerId& peer, const PeerInfo& info);
    void set_local_node_info(const LocalNodeInfo& local);

    void set_explicit_peer(const tessaril::libp2p::PeerId& peer, const std::string& moniker);
    void remove_explicit_peer(const tessaril::libp2p::PeerId& peer, const std::string& moniker);

    [[nodiscard]] Slots<tessaril::libp2p::PeerId>& slots() noexcept { return m_slots; }
    [[nodiscard]] const tessaril::metrics::GaugeFamily& local_node_info() const noexcept { return m_local_node_info; }
    [[nodiscard]] const tessaril::metrics::GaugeFamily& discovered_peers() const noexcept { return m_discovered_peers; }
    [[nodiscard]] const tessaril::metrics::GaugeFamily& peer_mesh_membership() const noexcept { return m_mesh; }
    [[nodiscard]] const tessaril::metrics::GaugeFamily& explicit_peers() const noexcept { return m_explicit; }

private:
    /// The peer's current "discovered_peers" series with what its labels
    /// were built from, so the per-tick refresh sets one gauge without
    /// rebuilding the labels. Dropped wherever a series may be removed.
    struct PeerSeries {
        std::size_t slot = 0;
        std::string moniker;
        std::string_view peer_type;
        std::optional<std::string> consensus_address;
        tessaril::metrics::Gauge gauge;
    };
    tessaril::metrics::Gauge peer_gauge(const tessaril::libp2p::PeerId& peer, const PeerInfo& info, std::size_t slot);

    Slots<tessaril::libp2p::PeerId> m_slots;
    std::unordered_map<tessaril::libp2p::PeerId, PeerSeries> m_series;
    tessaril::metrics::GaugeFamily m_local_node_info;
    tessaril::metrics::GaugeFamily m_discovered_peers;
    tessaril::metrics::GaugeFamily m_mesh;
    tessaril::metrics::GaugeFamily m_explicit;
};

}  // namespace qor_rarodadezuva_network
