/*
 * Counts requests per peer in fixed windows and turns repeated excess into a disconnect verdict.
 * check_request drives everything: it sweeps old entries, drops an expired violation record, then
 * judges the request against the peer's window. Windows and violations sit in separate maps, so a
 * peer's violations outlive its window.
 */
#include "tessaril/discovery/rate_limiter.hpp"

namespace qor_rarodadezuva_discovery {

namespace {
// A start later than now counts as zero elapsed time instead of a negative span.
tessaril::runtime::Duration since(tessaril::runtime::Instant from, tessaril::runtime::Instant now) {
    return now < from ? tessaril::runtime::Duration::zero() : now - from;
}
}  // namespace

DiscoveryRateLimiter::DiscoveryRateLimiter(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return tessaril::runtime::Clock::now(); })) {}

RateLimitResult DiscoveryRateLimiter::check_request(const tessaril::libp2p::PeerId& peer) {
    const auto now = m_clock();
    sweep(now);
    // The age runs from the latest violation, since each new one refreshes the time.
    if (auto v = violations.find(peer); v != violations.end() && since(v->second.first, now) >= violation_retention) {
        violations.erase(v);
        request_windows.erase(peer);
    }
    if (auto v = violations.find(peer); v != violations.end() && v->second.second >= max_violations)
        return RateLimitResult::Disconnect;
    auto w = request_windows.find(peer);
    if (w == request_windows.end()) {
        request_windows.emplace(peer, std::pair{now, 1u});
        return RateLimitResult::Allowed;
    }
    if (since(w->second.first, now) >= window) {
        w->second = {now, 1u};
        return RateLimitResult::Allowed;
    }
    if (w->second.second < max_requests) {
        ++w->second.second;
        return RateLimitResult::Allowed;
    }
    // A new record starts at 0 and is raised at once. With max_violations at 3, the first two
    // excess requests give RateLimited and the third Disconnect.
    auto& v = violations.try_emplace(peer, now, 0u).first->second;
    ++v.second;
    v.first = now;
    return v.second < max_violations ? RateLimitResult::RateLimited : RateLimitResult::Disconnect;
}

// Violations stay, so reconnecting does not clear them.
void DiscoveryRateLimiter::remove_peer(const tessaril::libp2p::PeerId& peer) { request_windows.erase(peer); }

std::uint32_t DiscoveryRateLimiter::violation_count(const tessaril::libp2p::PeerId& peer) const {
    auto v = violations.find(peer);
    // An expired record reads as 0 even before a sweep removes it.
    if (v == violations.end() || since(v->second.first, m_clock()) >= violation_retention) return 0;
    return v->second.second;
}

void DiscoveryRateLimiter::sweep(Instant now) {
    if (m_last_sweep && since(*m_last_sweep, now) < window) return;
    m_last_sweep = now;
    for (auto it = violations.begin(); it != violations.end();) {
        if (since(it->second.first, now) >= violation_retention) {
            request_windows.erase(it->first);
            it = violations.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace qor_rarodadezuva_discovery
