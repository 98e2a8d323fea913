#pragma once
// Peer scoring: every outcome of a value request moves that peer's score
// (between 0 and 1) by an exponential moving average; the peer chooser
// draws peers with probability proportional to it. Scores of peers not
// heard of for a while are forgotten, with their metric series, so a
// stream of fresh peer ids cannot grow the scorer or the registry for good.
//
// The clock is injected (monotonic nanoseconds) so that tests can drive it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaril/metrics.hpp"
#include "tessaril/peer/peer_id.hpp"

namespace qor_rarodadezuva_sync {

using PeerId = qor_rarodadezuva_peer::PeerId;
using Nanos = std::chrono::nanoseconds;

/// A monotonic clock reading.
using Clock = std::function<Nanos()>;
/// The process's steady clock.
[[nodiscard]] Clock monotonic_clock();

/// Rust-style duration text: "0ns", "750µs", "300ms", "12.5s".
[[nodiscard]] std::string duration_debug(Nanos d);

namespace scoring {

inline constexpr const char* TARGET = "qor_rarodadezuva_sync::scoring";

/// The outcome of one request to one peer.
struct SyncResult {
    enum class Kind : std::uint8_t { Success, PartialSuccess, Timeout, Failure };
    Kind kind = Kind::Failure;
    std::uint64_t received = 0;   ///< PartialSuccess
    std::uint64_t requested = 0;  ///< PartialSuccess
    Nanos response_time{0};       ///< Success, PartialSuccess

    [[nodiscard]] static SyncResult success(Nanos t) { return SyncResult{Kind::Success, 0, 0, t}; }
    [[nodiscard]] static SyncResult partial(std::uint64_t received, std::uint64_t requested, Nanos t) {
        return SyncResult{Kind::PartialSuccess, received, requested, t};
    }
    [[nodiscard]] static SyncResult timeout() { return SyncResult{Kind::Timeout, 0, 0, Nanos{0}}; }
    [[nodiscard]] static SyncResult failure() { return SyncResult{Kind::Failure, 0, 0, Nanos{0}}; }
    /// "Success(300ms)", "PartialSuccess { received: 2, requested: 5, response_time: 300ms }",
    /// "Timeout", "Failure".
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const SyncResult&, const SyncResult&) = default;
};

struct PeerScore {
    double score = 0;
    Nanos last_update{0};
    /// "PeerScore { score: 0.5, last_update: 12.5s }": the score to three
    /// decimals and the time since the update at `now`.
    [[nodiscard]] std::string debug(Nanos now) const;
};

class ScoringStrategy {
public:
    virtual ~ScoringStrategy() = default;
    [[nodiscard]] virtual double initial_score(const PeerId& peer) const = 0;
    [[nodiscard]] virtual double update_score(double previous, const SyncResult& result) const = 0;
};

/// Successes pull the score towards their quality (1, or the share of the
/// values received, lowered for answers slower than the threshold); time-outs
/// and failures decay it.
class ExponentialMovingAverage final : public ScoringStrategy {
public:
    ExponentialMovingAverage() = default;
    ExponentialMovingAverage(double alpha_success, double alpha_timeout, double alpha_failure, Nanos slow_threshold)
        : alpha_success(alpha_success), alpha_timeout(alpha_timeout), alpha_failure(alpha_failure),
          slow_threshold(slow_threshold) {}
    [[nodiscard]] double initial_score(const PeerId&) const override { return 0.5; }
    [[nodiscard]] double update_score(double previous, const SyncResult& result) const override;

    double alpha_success = 0.2;
    double alpha_timeout = 0.1;
    double alpha_failure = 0.15;
    Nanos slow_threshold{std::chrono::seconds(1)};
};

namespace metrics {
/// The "scores" family: one histogram per peer (label peer_id), bounds
/// 0, 0.05, ..., 0.95.
class Metrics {
public:
    Metrics();
    void register_in(tessaril::metrics::Registry& registry) const;
    void observe_score(const PeerId& peer, double score) const;
    /// Drops the peer's series; true when it had one.
    bool forget(const PeerId& peer) const;
    [[nodiscard]] const tessaril::metrics::HistogramFamily& family() const noexcept { return m_scores; }

private:
    tessaril::metrics::HistogramFamily m_scores;
};
}  // namespace metrics

class PeerScorer {
public:
    explicit PeerScorer(std::unique_ptr<ScoringStrategy> strategy, Clock clock = monotonic_clock())
        : m_strategy(std::move(strategy)), m_clock(std::move(clock)) {}

    /// Applies one outcome (a new peer starts from the initial score) and
    /// returns the new score.
    double update_score(const PeerId& peer, const SyncResult& result);
    /// update_score, then records the new score in the peer's series.
    double update_score_with_metrics(const PeerId& peer, const SyncResult& result, const metrics::Metrics& metrics);
    /// The stored score, or the initial one; never inserts.
    [[nodiscard]] double get_score(const PeerId& peer) const;
    /// Forgets every peer whose score has not changed for at least
    /// `threshold`, and its series in `metrics` when given. Returns them.
    std::vector<PeerId> reset_inactive_peers_scores(Nanos threshold, const metrics::Metrics* metrics = nullptr);

    [[nodiscard]] const std::unordered_map<PeerId, PeerScore>& scores() const noexcept { return m_scores; }
    /// "{peer: PeerScore { ... }, ...}" (hash-map order).
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] Nanos now() const { return m_clock(); }

private:
    std::unordered_map<PeerId, PeerScore> m_scores;
    std::unique_ptr<ScoringStrategy> m_strategy;
    Clock m_clock;
};

}  // namespace scoring
}  // namespace qor_rarodadezuva_sync
