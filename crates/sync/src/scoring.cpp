/*
 * Turns request outcomes into per-peer scores and renders scores and durations as text. PeerScorer
 * keeps the score map and asks its strategy for the starting value and for each new one, while
 * metrics::Metrics mirrors the results as one histogram series per peer. Entries are created by an
 * update and dropped by the inactivity reset, after which a peer reads as the initial score again.
 * PeerScorer takes no lock of its own, so callers must serialize access to it.
 */
#include "tessaril/sync/scoring.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tessaril/log.hpp"

namespace qor_rarodadezuva_sync {

Clock monotonic_clock() {
    return [] { return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch()); };
}

namespace {
// "<whole>.<fraction without trailing zeros><unit>", the fraction given in
// `digits` decimal places of `frac`.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
        // Zero-padding to the full width keeps leading zeros: 1.05 s has frac 50000000, padded to
        // "050000000" and trimmed to "05". Unpadded, it would read as 1.5.
        std::string f = fmt::format("{:0{}}", frac, digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out + unit;
}

std::string float_debug(double v) {
    std::string s = fmt::format("{}", v);
    // A whole number such as 1 formats without a point, so ".0" is added; infinities and NaN stay
    // as they are.
    if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}
}  // namespace

std::string duration_debug(Nanos d) {
    // Negative durations are shown as "0ns"; without the clamp the unsigned cast would turn them
    // into huge values.
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    // The largest unit that reaches one wins: 999999 ns prints as "999.999µs", 1000000 ns as
    // "1ms".
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

namespace scoring {

namespace log = tessaril::log;

std::string SyncResult::debug() const {
    switch (kind) {
    case Kind::Success: return "Success(" + duration_debug(response_time) + ")";
    case Kind::PartialSuccess:
        return fmt::format("PartialSuccess {{ received: {}, requested: {}, response_time: {} }}", received, requested,
                           duration_debug(response_time));
    case Kind::Timeout: return "Timeout";
    case Kind::Failure: return "Failure";
    }
    // Reached only if kind holds a value outside the enumerators.
    return "?";
}

std::string PeerScore::debug(Nanos now) const {
    const double shown = std::round(score * 1000.0) / 1000.0;  // halves away from zero
    const Nanos elapsed = now > last_update ? now - last_update : Nanos{0};
    return "PeerScore { score: " + float_debug(shown) + ", last_update: " + duration_debug(elapsed) + " }";
}

namespace {
double seconds(Nanos d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<double>(s.count()) + static_cast<double>((d - s).count()) / 1e9;
}
}  // namespace

// Each result is a weighted mean of the old score and a quality q, with q being 0 for time-outs
// and failures. With the defaults and a previous score of 0.5, a prompt success gives 0.5 * 0.8 +
// 0.2 = 0.6, a time-out 0.45 and a failure 0.425. While the weights and the previous score lie
// between 0 and 1, the new score does too.
double ExponentialMovingAverage::update_score(double previous, const SyncResult& result) const {
    using K = SyncResult::Kind;
    switch (result.kind) {
    case K::Success:
    case K::PartialSuccess: {
        double q = 1.0;
        if (result.kind == K::PartialSuccess)
            q = result.requested == 0
                    ? 0.0
                    : std::min(1.0, static_cast<double>(result.received) / static_cast<double>(result.requested));
        // The penalty starts at 1 exactly at the threshold, so there is no jump. With a threshold
        // of 1 s, an answer after 2 s multiplies q by exp(-1), about 0.37.
        if (result.response_time > slow_threshold) {
            const double t = seconds(slow_threshold);
            q *= std::exp(-(seconds(result.response_time) - t) / t);
        }
        return previous * (1.0 - alpha_success) + q * alpha_success;
    }
    case K::Timeout: return previous * (1.0 - alpha_timeout);
    case K::Failure: return previous * (1.0 - alpha_failure);
    }
    return previous;
}

namespace metrics {

namespace m = tessaril::metrics;

// The family receives a factory rather than a histogram, so every new peer series can be built
// with the same buckets.
Metrics::Metrics() : m_scores([] { return m::Histogram(m::linear_buckets(0.0, 0.05, 20)); }) {}

void Metrics::register_in(m::Registry& registry) const { registry.register_metric("scores", "Peer scores", m_scores); }

void Metrics::observe_score(const PeerId& peer, double score) const {
    // The first observation creates the peer's series. The label must be built exactly as in
    // forget, or the series could not be found for removal.
    m_scores.get_or_create(m::LabelSet{{"peer_id", peer.to_base58()}}).observe(score);
}

bool Metrics::forget(const PeerId& peer) const { return m_scores.remove(m::LabelSet{{"peer_id", peer.to_base58()}}); }

}  // namespace metrics

double PeerScorer::update_score(const PeerId& peer, const SyncResult& result) {
    auto it = m_scores.find(peer);
    // A new peer's first outcome is applied on top of the initial score within the same call, so
    // that initial value is not what gets returned.
    if (it == m_scores.end()) it = m_scores.emplace(peer, PeerScore{m_strategy->initial_score(peer), m_clock()}).first;
    TESSARIL_DEBUG(TARGET, "Updating score for peer {}", peer);
    TESSARIL_DEBUG(TARGET, "  Result = {}", result.debug());
    TESSARIL_DEBUG(TARGET, "    Prev = {}", it->second.score);
    const double next = m_strategy->update_score(it->second.score, result);
    TESSARIL_DEBUG(TARGET, "     New = {}", next);
    it->second.score = next;
    // Refreshed on every outcome, even one that leaves the number unchanged; the inactivity reset
    // measures from here.
    it->second.last_update = m_clock();
    return next;
}

double PeerScorer::update_score_with_metrics(const PeerId& peer, const SyncResult& result,
                                             const metrics::Metrics& metrics) {
    const double s = update_score(peer, result);
    metrics.observe_score(peer, s);
    return s;
}

double PeerScorer::get_score(const PeerId& peer) const {
    auto it = m_scores.find(peer);
    return it == m_scores.end() ? m_strategy->initial_score(peer) : it->second.score;
}

std::vector<PeerId> PeerScorer::reset_inactive_peers_scores(Nanos threshold, const metrics::Metrics* metrics) {
    const Nanos now = m_clock();
    std::vector<PeerId> removed;
    for (auto it = m_scores.begin(); it != m_scores.end();) {
        const Nanos elapsed = now > it->second.last_update ? now - it->second.last_update : Nanos{0};
        // The bound is inclusive, so a zero threshold forgets every peer.
        if (elapsed >= threshold) {
            // The key is copied out and its series dropped before the erase, which destroys the
            // entry; erase then supplies the next valid iterator.
            removed.push_back(it->first);
            if (metrics) metrics->forget(it->first);
            it = m_scores.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

std::string PeerScorer::debug() const {
    // One reading serves all entries, so their ages are comparable.
    const Nanos now = m_clock();
    std::string out = "{";
    bool first = true;
    for (const auto& [peer, score] : m_scores) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}: {}", peer, score.debug(now));
    }
    return out + "}";
}

}  // namespace scoring
}  // namespace qor_rarodadezuva_sync
