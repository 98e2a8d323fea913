#pragma once
// What the value-sync core remembers between inputs: where the node stands,
// its peers' statuses and scores, the requests it has out and the peers'
// requests it is serving; and the operations more than one handler uses.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "tessaril/log.hpp"
#include "tessaril/sync/behaviour.hpp"
#include "tessaril/sync/core.hpp"
#include "tessaril/sync/scoring.hpp"
#include "tessaril/sync/types.hpp"

namespace qor_rarodadezuva_sync {

inline constexpr const char* HANDLE_TARGET = "qor_rarodadezuva_sync::handle";

template <class C>
struct PendingRequestEntry {
    PeerId peer_id;
    std::set<PeerId> excluded_peers;
    HeightRange<C> range;
    friend bool operator==(const PendingRequestEntry&, const PendingRequestEntry&) = default;
};

/// Ordered by the identifier's text ("10" before "9").
template <class C>
using PendingRequests = std::map<OutboundRequestId, PendingRequestEntry<C>>;

/// The first height at or above `h` that no pending range contains. The
/// scan starts over after every advance, so ranges in any key order are
/// all skipped.
template <class C>
[[nodiscard]] typename C::Height find_next_uncovered_height(typename C::Height h, const PendingRequests<C>& pending) {
    bool moved = true;
    while (moved) {
        moved = false;
        for (const auto& [id, e] : pending) {
            if (e.range.start <= h && h <= e.range.end) {
                h = height_of<typename C::Height>(height_u64(e.range.end) + 1);
                moved = true;
                break;
            }
        }
    }
    return h;
}

template <class C>
struct State {
    using Height = typename C::Height;
    /// The weighted peer choice's source of 64-bit draws.
    using Rng = std::function<std::uint64_t()>;

    State(Config config, Rng rng, scoring::PeerScorer scorer)
        : config(config), rng(std::move(rng)), scorer(std::move(scorer)) {}

    Config config;
    Rng rng;
    scoring::PeerScorer scorer;
    Height consensus_height{};
    Height tip_height{};
    Height sync_height{};
    PendingRequests<C> pending_requests;
    std::map<PeerId, Status<C>> peers;
    bool started = false;
    /// Peers' requests accepted and not yet answered, with their requester.
    std::map<InboundRequestId, PeerId> serving;

    /// The most requests of one peer in service at once.
    [[nodiscard]] std::size_t serving_limit_per_peer() const noexcept {
        return 2 * static_cast<std::size_t>(std::max<std::uint64_t>(config.parallel_requests, 1));
    }
    /// The most requests in service at once over all peers.
    [[nodiscard]] std::size_t serving_limit_total() const noexcept {
        return 8 * static_cast<std::size_t>(std::max<std::uint64_t>(config.parallel_requests, 1));
    }
    [[nodiscard]] std::size_t serving_count(const PeerId& peer) const {
        return static_cast<std::size_t>(
            std::count_if(serving.begin(), serving.end(), [&](const auto& kv) { return kv.second == peer; }));
    }

    /// The pending request whose range contains `h`, with its peer.
    [[nodiscard]] std::optional<std::pair<OutboundRequestId, PeerId>> get_request_id_by(Height h) const {
        for (const auto& [id, e] : pending_requests)
            if (e.range.start <= h && h <= e.range.end) return std::pair{id, e.peer_id};
        return std::nullopt;
    }

    /// Drops the requests whose whole range is at or below the tip.
    void prune_pending_requests() {
        std::erase_if(pending_requests, [&](const auto& kv) { return !(tip_height < kv.second.range.end); });
    }

    /// A peer to ask for `range` (or the longest prefix some peer holds),
    /// drawn with probability proportional to its score.
    [[nodiscard]] std::optional<std::pair<PeerId, HeightRange<C>>> random_peer_with_except(
        const HeightRange<C>& range, const std::set<PeerId>& excluded) {
        if (peers.empty()) return std::nullopt;
        std::vector<std::pair<PeerId, HeightRange<C>>> candidates;
        if (!(range.end < range.start)) {
            for (const auto& [peer, s] : peers)
                if (s.history_min_height <= range.start && range.end <= s.tip_height && !excluded.contains(peer))
                    candidates.emplace_back(peer, range);
        }
        if (candidates.empty()) {
            for (const auto& [peer, s] : peers)
                if (s.history_min_height <= range.start && range.start <= s.tip_height && !excluded.contains(peer))
                    candidates.emplace_back(peer, HeightRange<C>{range.start, s.tip_height});
        }
        if (candidates.empty()) return std::nullopt;
        std::vector<double> weights;
        weights.reserve(candidates.size());
        double total = 0;
        for (const auto& c : candidates) {
            const double w = std::max(0.0, scorer.get_score(c.first));
            weights.push_back(w);
            total += w;
        }
        if (!(total > 0)) return std::nullopt;
        const double u = static_cast<double>(rng() >> 12) * 0x1.0p-52 * total;
        double sum = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            sum += weights[i];
            if (sum > u) return candidates[i];
        }
        // Rounding left u at the total: the last candidate with weight.
        for (std::size_t i = candidates.size(); i-- > 0;)
            if (weights[i] > 0) return candidates[i];
        return std::nullopt;
    }
};

/// sync_height = the first height at or above max(tip + 1, floor) that no
/// pending request covers.
template <class C>
void set_sync_height(State<C>& state, typename C::Height floor) {
    namespace log = tessaril::log;
    using H = typename C::Height;
    const H candidate = std::max(height_of<H>(height_u64(state.tip_height) + 1), floor);
    state.sync_height = find_next_uncovered_height<C>(candidate, state.pending_requests);
    if (state.sync_height != candidate) {
        const auto c = height_u64(candidate);
        const auto t = height_u64(state.tip_height);
        const auto f = height_u64(floor);
        const auto s = height_u64(state.sync_height);
        TESSARIL_WARN(HANDLE_TARGET, "sync_height candidate is inside a pending request range; advancing past it",
                      log::kv("candidate", c), log::kv("tip_height", t), log::kv("floor", f),
                      log::kv("sync_height", s));
    }
}

}  // namespace qor_rarodadezuva_sync
