#pragma once
// How often one peer may send Peers requests: at most `max_requests` per
// `window`; each request past that is a violation, and a peer with
// `max_violations` of them is disconnected until `violation_retention` has
// passed since its last one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace qor_rarodadezuva_discovery {

enum class RateLimitResult : std::uint8_t { Allowed, RateLimited, Disconnect };

class DiscoveryRateLimiter {
public:
    using Instant = tessaril::runtime::Instant;
    using Clock = std::function<Instant()>;

    /// `clock` defaults to the monotonic clock; tests drive their own.
    explicit DiscoveryRateLimiter(Clock clock = {});

    /// Counts one Peers request of `peer` and answers it.
    RateLimitResult check_request(const tessaril::libp2p::PeerId& peer);
    /// Forgets the peer's request window; its violations remain, so a
    /// reconnect does not reset them.
    void remove_peer(const tessaril::libp2p::PeerId& peer);
    /// The peer's violation count while it is remembered (less than
    /// `violation_retention` old), else 0.
    [[nodiscard]] std::uint32_t violation_count(const tessaril::libp2p::PeerId& peer) const;
    [[nodiscard]] Instant now() const { return m_clock(); }

    tessaril::runtime::Duration window = std::chrono::seconds(60);
    tessaril::runtime::Duration violation_retention = std::chrono::seconds(600);
    std::unordered_map<tessaril::libp2p::PeerId, std::pair<Instant, std::uint32_t>> request_windows;
    std::unordered_map<tessaril::libp2p::PeerId, std::pair<Instant, std::uint32_t>> violations;
    std::uint32_t max_requests = 6;
    std::uint32_t max_violations = 3;

private:
    /// Drops the violations at least `violation_retention` old, at most
    /// once per `window`: peers that never ask again would otherwise keep
    /// their entries for good, and peer ids cost nothing to make.
    void sweep(Instant now);

    Clock m_clock;
    std::optional<Instant> m_last_sweep;
};

}  // namespace qor_rarodadezuva_discovery
