/*
 * Times value-sync traffic and feeds the results into counters and histograms. A request's instant
 * is stored in one of two tables under its start height; the matching response method takes it out
 * again and observes the elapsed time. Status arrivals instead share one last-arrival instant,
 * guarded by its own mutex. All times come from the injected clock, so stored instants must be
 * readings of that same clock.
 */
#include "tessaril/sync/metrics.hpp"

#include <algorithm>

namespace qor_rarodadezuva_sync {

namespace m = tessaril::metrics;

namespace {
// Whole seconds and the remainder are converted separately, so 12.5 s becomes 12 + 500000000 /
// 1e9.
double seconds(Nanos d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<double>(s.count()) + static_cast<double>((d - s).count()) / 1e9;
}
// Clamped to zero when the stored instant is not earlier than the current reading, so no histogram
// sees a negative duration.
Nanos since(Nanos at, Nanos now) { return now > at ? now - at : Nanos{0}; }
}  // namespace

// The interarrival buckets scale with the expected interval: 10 s gives a start of 0.5 s. The 1e-6
// floor keeps that start positive for a zero interval, since exponential buckets cannot grow from
// zero. The bounds are computed from the parameter because the member of the same meaning is
// declared, and so initialised, after the histograms.
Metrics::Inner::Inner(Nanos interval, Clock c)
    : value_client_latency(m::exponential_buckets(0.1, 2.0, 20)),
      value_server_latency(m::exponential_buckets(0.1, 2.0, 20)),
      status_interarrival(m::exponential_buckets(std::max(seconds(interval), 1e-6) * 0.05, 1.15, 40)),
      status_interarrival_normalized(m::exponential_buckets(0.05, 1.15, 40)),
      status_update_interval(interval),
      clock(std::move(c)) {}

Metrics Metrics::make(Nanos status_update_interval, Clock clock) {
    return Metrics(std::make_shared<Inner>(status_update_interval, std::move(clock)));
}

Metrics Metrics::register_in(const m::SharedRegistry& registry, Nanos status_update_interval, Clock clock) {
    Metrics out = make(status_update_interval, std::move(clock));
    registry.with_prefix(METRICS_PREFIX, [&](m::Registry& r) {
        const Inner& x = *out.m_inner;
        r.register_metric("value_requests_sent", "Number of ValueSync requests sent", x.value_requests_sent);
        r.register_metric("value_requests_received", "Number of ValueSync requests received",
                          x.value_requests_received);
        r.register_metric("value_responses_sent", "Number of ValueSync responses sent", x.value_responses_sent);
        r.register_metric("value_responses_received", "Number of ValueSync responses received",
                          x.value_responses_received);
        r.register_metric("value_client_latency",
                          "Interval of time between when request was sent and response was received",
                          x.value_client_latency);
        r.register_metric("value_server_latency",
                          "Interval of time between when request was received and response was sent",
                          x.value_server_latency);
        r.register_metric("value_request_timeouts", "Number of ValueSync request timeouts", x.value_request_timeouts);
        // Registered inside the same callback, so the per-peer scores come under the same prefix
        // as the rest.
        x.scores.register_in(r);
        r.register_metric("sync_queue_heights", "Number of heights in the sync input queue", x.sync_queue_heights);
        r.register_metric("sync_queue_size", "Number of inputs in the sync input queue across all heights",
                          x.sync_queue_size);
        r.register_metric("status_interarrival", "Status updates interarrival histogram (any peer)",
                          x.status_interarrival);
        r.register_metric("status_interarrival_normalized",
                          "Status updates interarrival histogram (any peer) normalized to have a mean of 1",
                          x.status_interarrival_normalized);
        r.register_metric("status_total", "Total number of status updates received", x.status_total);
    });
    return out;
}

void Metrics::status_received(std::size_t peer_count) const {
    Inner& x = *m_inner;
    x.status_total.inc();
    // The lock spans both the clock reading and the store at the end, so concurrent arrivals are
    // measured one after another and each gap is taken from the arrival before it. The first
    // status has no predecessor and only sets the instant.
    std::lock_guard lock(x.status_mutex);
    const Nanos now = x.clock();
    if (x.last_status_time) {
        const double d = seconds(since(*x.last_status_time, now));
        x.status_interarrival.observe(d);
        if (peer_count != 0) {
            // The mean gap expected when each peer reports once per interval: 10 s and 4 peers
            // give 2.5 s, so a measured gap of 5 s is observed as 2.
            const double e = seconds(x.status_update_interval) / static_cast<double>(peer_count);
            // A zero interval would make this a division by zero, so nothing normalized is
            // recorded then.
            if (e > 0) x.status_interarrival_normalized.observe(d / e);
        }
    }
    x.last_status_time = now;
}

void Metrics::value_response_sent(std::uint64_t start_height) const {
    Inner& x = *m_inner;
    x.value_responses_sent.inc();
    // Removing the instant is what limits latency to one observation per request; a further
    // response for that height is only counted.
    if (auto at = x.request_received_times.remove(start_height))
        x.value_server_latency.observe(seconds(since(*at, x.clock())));
}

std::optional<Nanos> Metrics::value_response_received(std::uint64_t start_height) const {
    Inner& x = *m_inner;
    x.value_responses_received.inc();
    // The response has already been counted, so an unknown or repeated height still shows in the
    // counter but yields no latency.
    auto at = x.request_sent_times.remove(start_height);
    if (!at) return std::nullopt;
    const Nanos d = since(*at, x.clock());
    x.value_client_latency.observe(seconds(d));
    return d;
}

}  // namespace qor_rarodadezuva_sync
