/*
 * Chooses up to n peers to connect to, leaving out the excluded ones. The random selector shuffles
 * the discovered peers and cuts the list to n. The Kademlia selector spreads its picks over the
 * routing table's buckets and fills a shortfall with random discovered peers. The free functions
 * at the end forward to whichever selector the variant holds.
 */
#include "tessaril/discovery/selector.hpp"

#include <algorithm>

#include "tessaril/log.hpp"

namespace qor_rarodadezuva_discovery {

using tessaril::libp2p::PeerId;

namespace {

constexpr const char* KAD_TARGET = "qor_rarodadezuva_discovery::handlers::selection::kademlia";

bool listed(const std::vector<PeerId>& list, const PeerId& peer) {
    return std::find(list.begin(), list.end(), peer) != list.end();
}

SelectionResult answer(std::vector<PeerId> peers, std::size_t n) {
    if (peers.empty()) return {};
    // Five peers found for n = 8 give Partial; eight give Exactly. Callers never pass more than n
    // peers.
    const auto kind = peers.size() == n ? SelectionResult::Kind::Exactly : SelectionResult::Kind::Partial;
    return {kind, std::move(peers)};
}

/// Moves `k` uniformly drawn items of `items` to its front, in the order drawn.
void draw_front(std::vector<PeerId>& items, std::size_t k, tessaril::runtime::Rng& rng) {
    // The front part of a Fisher-Yates shuffle: with four items and k = 2, the first place draws
    // from four and the second from the remaining three. The last item has nothing left to swap
    // with, hence the second condition.
    for (std::size_t i = 0; i < k && i + 1 < items.size(); ++i) {
        const auto j = i + static_cast<std::size_t>(rng.below(items.size() - i));
        std::swap(items[i], items[j]);
    }
}

}  // namespace

SelectionResult RandomSelector::try_select_n_outbound_candidates(DiscoveryClient&, const DiscoveredPeers& discovered,
                                                                 std::vector<PeerId> excluded, std::size_t n,
                                                                 tessaril::runtime::Rng& rng) const {
    if (n == 0) return {};
    std::vector<PeerId> candidates;
    for (const auto& [peer, info] : discovered)
        if (!listed(excluded, peer)) candidates.push_back(peer);
    // This return also keeps size() - 1 below from wrapping around on an empty list.
    if (candidates.empty()) return {};
    for (std::size_t i = candidates.size() - 1; i >= 1; --i)
        std::swap(candidates[i], candidates[static_cast<std::size_t>(rng.below(i + 1))]);
    // The list is already shuffled, so cutting its tail leaves a random choice.
    if (candidates.size() > n) candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end());
    return answer(std::move(candidates), n);
}

SelectionResult KademliaSelector::try_select_n_outbound_candidates(DiscoveryClient& client,
                                                                   const DiscoveredPeers& discovered,
                                                                   std::vector<PeerId> excluded, std::size_t n,
                                                                   tessaril::runtime::Rng& rng) const {
    if (n == 0) return {};
    std::vector<std::vector<PeerId>> records;  // nearest first
    for (auto& bucket : client.kbuckets())
        if (!bucket.peers.empty()) records.push_back(std::move(bucket.peers));
    // Counted before the exclusions, so a bucket they empty still counts towards the warning
    // below.
    const std::size_t num_records = records.size();
    std::size_t total = 0;
    for (auto& r : records) {
        std::erase_if(r, [&](const PeerId& p) { return listed(excluded, p); });
        total += r.size();
    }
    if (num_records > n)
        TESSARIL_WARN(KAD_TARGET, "More kbuckets ({}) than the requested selection size ({})", num_records, n);

    std::vector<PeerId> taken;
    if (total >= n) {
        // One peer per record and pass, farthest record first. A peer sits
        // in one bucket only, so a cursor per record marks what is taken.
        std::vector<std::size_t> cursor(records.size(), 0);
        // Ends because total is at least n, so some record still has an unused peer on each pass.
        while (taken.size() < n) {
            // With a near record {A} and a far record {B, C}, n = 3 gives B, A, C: the first pass
            // takes B and A, the second finds the near one used up and takes C.
            for (std::size_t i = records.size(); i-- > 0 && taken.size() < n;) {
                if (cursor[i] < records[i].size()) taken.push_back(records[i][cursor[i]++]);
            }
        }
        return {SelectionResult::Kind::Exactly, std::move(taken)};
    }
    for (const auto& r : records)
        for (const auto& p : r)
            if (!listed(taken, p)) taken.push_back(p);
    TESSARIL_DEBUG(KAD_TARGET, "Not enough peers in kbuckets, completing with random discovered peers");
    std::vector<PeerId> eligible;
    for (const auto& [peer, info] : discovered)
        if (!listed(excluded, peer) && !listed(taken, peer)) eligible.push_back(peer);
    // Cannot wrap: taken holds at most total peers, and total is below n on this path.
    const std::size_t k = std::min(n - taken.size(), eligible.size());
    draw_front(eligible, k, rng);
    taken.insert(taken.end(), eligible.begin(), eligible.begin() + static_cast<std::ptrdiff_t>(k));
    return answer(std::move(taken), n);
}

SelectionResult try_select_n_outbound_candidates(const Selector& selector, DiscoveryClient& client,
                                                 const DiscoveredPeers& discovered, std::vector<PeerId> excluded,
                                                 std::size_t n, tessaril::runtime::Rng& rng) {
    // std::visit calls the lambda once, so moving excluded inside it is sound.
    return std::visit(
        [&](const auto& s) { return s.try_select_n_outbound_candidates(client, discovered, std::move(excluded), n, rng); },
        selector);
}

std::string_view debug_name(const Selector& selector) noexcept {
    return std::visit([](const auto& s) { return s.debug_name(); }, selector);
}

}  // namespace qor_rarodadezuva_discovery
