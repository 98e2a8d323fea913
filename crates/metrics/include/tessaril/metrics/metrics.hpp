#pragma once
// The consensus core's metrics, registered under "rarodadezuva_core_consensus".
//
//   auto metrics = Metrics::register_in(with_moniker(global_registry(), "node-1"));
//   metrics->height.set(5);
//   metrics.step_start(Step::Propose);
//
// A Metrics is a shared handle: copies update the same cells. Clocks are
// injected so that tests can drive the timings; the defaults read the
// system's wall clock and its monotonic clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "tessaril/core_state_machine/state.hpp"
#include "tessaril/metrics.hpp"
#include "tessaril/metrics/registry.hpp"

namespace qor_rarodadezuva_metrics {

using Step = qor_rarodadezuva_core_state_machine::Step;

inline constexpr const char* CONSENSUS_PREFIX = "rarodadezuva_core_consensus";

struct Clocks {
    /// Wall-clock milliseconds since the Unix epoch.
    std::function<std::uint64_t()> wall_ms;
    /// A monotonic instant.
    std::function<std::chrono::nanoseconds()> monotonic;
    [[nodiscard]] static Clocks system();
};

class Metrics {
public:
    struct Inner {
        tessaril::metrics::Histogram consensus_time;
        tessaril::metrics::Histogram time_per_block;
        tessaril::metrics::HistogramFamily time_per_step;
        tessaril::metrics::Histogram consensus_round;
        tessaril::metrics::Histogram proposal_round;
        tessaril::metrics::Counter rebroadcast_timeouts;
        tessaril::metrics::Gauge connected_peers;
        tessaril::metrics::Gauge height;
        tessaril::metrics::Gauge round;
        tessaril::metrics::Histogram signature_signing_time;
        tessaril::metrics::Histogram signature_verification_time;
        tessaril::metrics::Gauge queue_heights;
        tessaril::metrics::Gauge queue_size;
        tessaril::metrics::Counter equivocation_votes;
        tessaril::metrics::Counter equivocation_proposals;
        tessaril::metrics::Counter additional_precommits;

        std::atomic<std::uint64_t> consensus_start_ms{0};
        std::atomic<std::uint64_t> block_start_ms{0};
        std::mutex step_mutex;
        Step step = Step::Unstarted;
        std::chrono::nanoseconds step_since{0};
        Clocks clocks;

        explicit Inner(Clocks c);
    };

    /// The sixteen metrics, unregistered; both start cells 0, no step timed.
    [[nodiscard]] static Metrics make(Clocks clocks = Clocks::system());
    /// make(), then every metric registered in order under the core's prefix.
    [[nodiscard]] static Metrics register_in(const SharedRegistry& registry, Clocks clocks = Clocks::system());

    void consensus_start() const;
    void consensus_end() const;
    void block_start() const;
    void block_end() const;
    void step_start(Step step) const;
    /// Observes the time since step_start under the label of `step` (the one
    /// passed in, not the one recorded), then stops timing.
    void step_end(Step step) const;

    [[nodiscard]] Inner* operator->() const noexcept { return m_inner.get(); }
    [[nodiscard]] Inner& inner() const noexcept { return *m_inner; }

private:
    explicit Metrics(std::shared_ptr<Inner> inner) : m_inner(std::move(inner)) {}
    void end_measurement(std::atomic<std::uint64_t>& start, tessaril::metrics::Histogram& into) const;
    std::shared_ptr<Inner> m_inner;
};

}  // namespace qor_rarodadezuva_metrics
