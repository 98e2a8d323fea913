#pragma once
// The value-sync metrics, registered under "rarodadezuva_sync" (with the
// moniker label when the registry carries one). A Metrics is a shared
// handle: copies update the same record, from any thread.
//
//   auto metrics = Metrics::register_in(registry, std::chrono::seconds(10));
//   metrics->value_requests_sent.inc();
//   metrics.status_received(peer_count);

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "tessaril/metrics.hpp"
#include "tessaril/sync/scoring.hpp"

namespace qor_rarodadezuva_sync {

inline constexpr const char* METRICS_PREFIX = "rarodadezuva_sync";

/// Send or arrival instants of requests, keyed by their first height.
class InstantTable {
public:
    void insert(std::uint64_t height, Nanos at) {
        std::lock_guard lock(m_mutex);
        m_map.insert_or_assign(height, at);
    }
    std::optional<Nanos> remove(std::uint64_t height) {
        std::lock_guard lock(m_mutex);
        auto it = m_map.find(height);
        if (it == m_map.end()) return std::nullopt;
        Nanos at = it->second;
        m_map.erase(it);
        return at;
    }
    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_map.size();
    }
    [[nodiscard]] bool contains(std::uint64_t height) const {
        std::lock_guard lock(m_mutex);
        return m_map.contains(height);
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, Nanos> m_map;
};

class Metrics {
public:
    struct Inner {
        scoring::metrics::Metrics scores;
        tessaril::metrics::Counter value_requests_sent;
        tessaril::metrics::Counter value_requests_received;
        tessaril::metrics::Counter value_responses_sent;
        tessaril::metrics::Counter value_responses_received;
        tessaril::metrics::Histogram value_client_latency;
        tessaril::metrics::Histogram value_server_latency;
        tessaril::metrics::Counter value_request_timeouts;
        tessaril::metrics::Histogram status_interarrival;
        tessaril::metrics::Histogram status_interarrival_normalized;
        tessaril::metrics::Counter status_total;
        InstantTable request_sent_times;
        InstantTable request_received_times;
        std::mutex status_mutex;
        std::optional<Nanos> last_status_time;
        tessaril::metrics::Gauge sync_queue_heights;
        tessaril::metrics::Gauge sync_queue_size;
        Nanos status_update_interval;
        Clock clock;

        Inner(Nanos status_update_interval, Clock clock);
    };

    /// The record, unregistered.
    [[nodiscard]] static Metrics make(Nanos status_update_interval, Clock clock = monotonic_clock());
    /// make(), then registered in order under the prefix.
    [[nodiscard]] static Metrics register_in(const tessaril::metrics::SharedRegistry& registry,
                                             Nanos status_update_interval, Clock clock = monotonic_clock());

    /// One status from any peer; `peer_count` peers are known.
    void status_received(std::size_t peer_count) const;
    /// One response sent; observes the server latency once per request.
    void value_response_sent(std::uint64_t start_height) const;
    /// One response received; the time since its request was sent, when known.
    std::optional<Nanos> value_response_received(std::uint64_t start_height) const;

    [[nodiscard]] Nanos now() const { return m_inner->clock(); }
    Inner* operator->() const noexcept { return m_inner.get(); }
    Inner& operator*() const noexcept { return *m_inner; }

private:
    explicit Metrics(std::shared_ptr<Inner> inner) : m_inner(std::move(inner)) {}
    std::shared_ptr<Inner> m_inner;
};

}  // namespace qor_rarodadezuva_sync
