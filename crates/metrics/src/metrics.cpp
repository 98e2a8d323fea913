/*
 * Creates the consensus metrics, registers them and turns start and end calls into durations in
 * seconds. Consensus and block timings each keep a wall-clock start in an atomic cell, which the
 * matching end call reads, observes into a histogram and sets back to 0. Step timings use the
 * monotonic clock and keep the step and its start time together under a mutex. An end call without
 * a start before it records nothing.
 */
#include "tessaril/metrics/metrics.hpp"

#include <limits>
#include <string>

namespace qor_rarodadezuva_metrics {

namespace m = tessaril::metrics;

Clocks Clocks::system() {
    return Clocks{
        [] {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
            // A system time before the epoch is negative and would become a huge number when cast
            // to unsigned, so it is reported as 0.
            return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
        },
        [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()); },
    };
}

namespace {
// Twenty bounds from 0 to 1.9 in steps of 0.1. The first bound is 0, so a duration of 0 has a
// bucket of its own.
std::vector<double> step_buckets() { return m::linear_buckets(0, 0.1, 20); }
}  // namespace

// The step family takes a function instead of a histogram, so that each label value gets its own
// histogram with the same buckets. The signature buckets double from 0.001 up to 0.512 seconds.
Metrics::Inner::Inner(Clocks c)
    : consensus_time(step_buckets()),
      time_per_block(step_buckets()),
      time_per_step([] { return m::Histogram(step_buckets()); }),
      consensus_round(m::linear_buckets(0, 1, 20)),
      proposal_round(m::linear_buckets(0, 1, 20)),
      signature_signing_time(m::exponential_buckets(0.001, 2, 10)),
      signature_verification_time(m::exponential_buckets(0.001, 2, 10)),
      clocks(std::move(c)) {
    // Reads the member, because the parameter c has already been moved from.
    step_since = clocks.monotonic();
}

// Inner holds atomics and a mutex and can't be copied; the shared pointer is what makes Metrics
// copyable.
Metrics Metrics::make(Clocks clocks) { return Metrics(std::make_shared<Inner>(std::move(clocks))); }

Metrics Metrics::register_in(const SharedRegistry& registry, Clocks clocks) {
    Metrics metrics = make(std::move(clocks));
    Inner& x = *metrics.m_inner;
    // The registered names are part of the exposition text that is compared with a golden file, so
    // renaming a metric changes that output.
    registry.with_prefix(CONSENSUS_PREFIX, [&](m::Registry& r) {
        r.register_metric("consensus_time", "Consensus time, in seconds", x.consensus_time);
        r.register_metric("time_per_block", "Time taken to finalize a block, in seconds", x.time_per_block);
        r.register_metric("time_per_step", "Time taken for a step in a round, in seconds", x.time_per_step);
        r.register_metric("consensus_round", "The consensus round in which the node was when it finalized a block",
                          x.consensus_round);
        r.register_metric("proposal_round", "The round of the proposal that was decided on", x.proposal_round);
        r.register_metric("rebroadcast_timeouts",
                          "Number of times consensus rebroadcasted its vote due to no round progress",
                          x.rebroadcast_timeouts);
        r.register_metric("connected_peers",
                          "Number of connected peers, ie. for each consensus node, how many peers is it connected to",
                          x.connected_peers);
        r.register_metric("height", "Current height", x.height);
        r.register_metric("round", "Current round", x.round);
        r.register_metric("signature_signing_time", "Time taken to sign a message, in seconds",
                          x.signature_signing_time);
        r.register_metric("signature_verification_time", "Time taken to verify a signature, in seconds",
                          x.signature_verification_time);
        r.register_metric("queue_heights", "Number of heights in the consensus input queue", x.queue_heights);
        r.register_metric("queue_size", "Number of inputs in the consensus input queue across all heights",
                          x.queue_size);
        r.register_metric("equivocation_votes", "Number of equivocating votes", x.equivocation_votes);
        r.register_metric("equivocation_proposals", "Number of equivocating proposals", x.equivocation_proposals);
        r.register_metric("additional_precommits",
                          "Number of additional precommits received during finalization period",
                          x.additional_precommits);
    });
    return metrics;
}

// A second start before the end overwrites the first, and the time is then measured from the later
// call.
void Metrics::consensus_start() const { m_inner->consensus_start_ms.store(m_inner->clocks.wall_ms()); }
void Metrics::block_start() const { m_inner->block_start_ms.store(m_inner->clocks.wall_ms()); }
void Metrics::consensus_end() const { end_measurement(m_inner->consensus_start_ms, m_inner->consensus_time); }
void Metrics::block_end() const { end_measurement(m_inner->block_start_ms, m_inner->time_per_block); }

// Shared by the consensus and block timers; each passes its own start cell and histogram, so the
// two can overlap without affecting each other.
void Metrics::end_measurement(std::atomic<std::uint64_t>& start, m::Histogram& into) const {
    const std::uint64_t begun = start.load();
    // 0 means that no measurement is running, either because none was started or because the last
    // one has ended.
    if (begun == 0) return;
    const std::uint64_t now = m_inner->clocks.wall_ms();
    // The wall clock can be set back, and the unsigned subtraction would then wrap around. A start
    // at 9,000 and an end at 8,000 gives 0, which is still observed and counted.
    const std::uint64_t elapsed = now > begun ? now - begun : 0;
    // Whole seconds plus the milliseconds left over, so that 1500 ms is 1.5
    // exactly as the sum of its parts.
    into.observe(static_cast<double>(elapsed / 1000) + static_cast<double>(elapsed % 1000) / 1000.0);
    // Clearing the cell makes a repeated end call a no-op.
    start.store(0);
}

// The lock keeps the step and its start time in agreement for step_end. Starting a new step while
// one is being timed drops the earlier timing without observing it.
void Metrics::step_start(Step step) const {
    std::lock_guard lock(m_inner->step_mutex);
    m_inner->step = step;
    m_inner->step_since = m_inner->clocks.monotonic();
}

void Metrics::step_end(Step step) const {
    std::lock_guard lock(m_inner->step_mutex);
    // Returning before the family lookup keeps a stray end call from creating an empty histogram
    // for its label.
    if (m_inner->step == Step::Unstarted) return;
    const auto now = m_inner->clocks.monotonic();
    const auto elapsed = now > m_inner->step_since ? now - m_inner->step_since : std::chrono::nanoseconds(0);
    const double secs = std::chrono::duration<double>(elapsed).count();
    m_inner->time_per_step.get_or_create({{"step", std::string(qor_rarodadezuva_core_state_machine::name(step))}})
        .observe(secs);
    // Marks that nothing is being timed, so a second step_end returns early until step_start is
    // called again.
    m_inner->step = Step::Unstarted;
    m_inner->step_since = now;
}

}  // namespace qor_rarodadezuva_metrics
