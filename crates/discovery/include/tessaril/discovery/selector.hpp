#pragma once
// Outbound-candidate selectors: which discovered peers to ask to become
// outbound peers. `RandomSelector` draws uniformly among the discovered
// peers; `KademliaSelector` spreads its choice over the k-buckets of the
// Kademlia routing table, one peer per bucket and pass, farthest bucket
// first, and completes at random from the discovered peers when the
// buckets hold too few. Both draw from the generator they are given (the
// calling thread's by default).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tessaril/discovery/protocol.hpp"
#include "tessaril/libp2p/identify.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/runtime/random.hpp"

namespace qor_rarodadezuva_discovery {

using DiscoveredPeers = std::unordered_map<tessaril::libp2p::PeerId, tessaril::libp2p::identify::Info>;

struct SelectionResult {
    /// `Exactly` n peers, `Partial` fewer (at least one), or `NoCandidates`.
    enum class Kind : std::uint8_t { Exactly, Partial, NoCandidates };
    Kind kind = Kind::NoCandidates;
    std::vector<tessaril::libp2p::PeerId> peers;
    friend bool operator==(const SelectionResult&, const SelectionResult&) = default;
};

struct RandomSelector {
    [[nodiscard]] SelectionResult try_select_n_outbound_candidates(
        DiscoveryClient& client, const DiscoveredPeers& discovered, std::vector<tessaril::libp2p::PeerId> excluded,
        std::size_t n, tessaril::runtime::Rng& rng = tessaril::runtime::thread_rng()) const;
    [[nodiscard]] static std::string_view debug_name() noexcept { return "RandomSelector"; }
    friend bool operator==(const RandomSelector&, const RandomSelector&) = default;
};

struct KademliaSelector {
    [[nodiscard]] SelectionResult try_select_n_outbound_candidates(
        DiscoveryClient& client, const DiscoveredPeers& discovered, std::vector<tessaril::libp2p::PeerId> excluded,
        std::size_t n, tessaril::runtime::Rng& rng = tessaril::runtime::thread_rng()) const;
    [[nodiscard]] static std::string_view debug_name() noexcept { return "KademliaSelector"; }
    friend bool operator==(const KademliaSelector&, const KademliaSelector&) = default;
};

/// The selector `Discovery` holds, chosen once when it is built.
using Selector = std::variant<RandomSelector, KademliaSelector>;

[[nodiscard]] SelectionResult try_select_n_outbound_candidates(
    const Selector& selector, DiscoveryClient& client, const DiscoveredPeers& discovered,
    std::vector<tessaril::libp2p::PeerId> excluded, std::size_t n,
    tessaril::runtime::Rng& rng = tessaril::runtime::thread_rng());
[[nodiscard]] std::string_view debug_name(const Selector& selector) noexcept;

}  // namespace qor_rarodadezuva_discovery
