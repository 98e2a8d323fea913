#pragma once
// Metrics in the Prometheus data model: counters, gauges, histograms with
// explicit buckets, and families of them keyed by label sets, registered in a
// tree of registries (each level adding a name prefix and constant labels) and
// rendered in the Prometheus text exposition format.
//
//   auto& net = registry.sub_registry_with_prefix("rarodadezuva_network");
//   Counter dials;
//   net.register_metric("total_dials", "Total number of dial attempts", dials);
//   dials.inc();                                   // one relaxed atomic add
//   std::string text = encode_text(registry);      // rarodadezuva_network_total_dials_total 1
//
// Metric objects are shared handles: a copy refers to the same cell, so what
// a component updates is what the registry shows.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessaril::metrics {

/// A monotonically growing unsigned 64-bit count. Exposed with the suffix
/// "_total" appended to its name unless the name already ends in "_total".
/// Thread-safe; increments are lock-free.
class Counter {
public:
    Counter() : m_cell(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
    void inc() noexcept { m_cell->fetch_add(1, std::memory_order_relaxed); }
    void inc_by(std::uint64_t n) noexcept { m_cell->fetch_add(n, std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t get() const noexcept { return m_cell->load(std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> m_cell;
};

/// A signed 64-bit value that is set, raised and lowered. Thread-safe, lock-free.
class Gauge {
public:
    Gauge() : m_cell(std::make_shared<std::atomic<std::int64_t>>(0)) {}
    void set(std::int64_t v) noexcept { m_cell->store(v, std::memory_order_relaxed); }
    void inc() noexcept { add(1); }
    void dec() noexcept { sub(1); }
    void add(std::int64_t v) noexcept { m_cell->fetch_add(v, std::memory_order_relaxed); }
    void sub(std::int64_t v) noexcept { m_cell->fetch_sub(v, std::memory_order_relaxed); }
    [[nodiscard]] std::int64_t get() const noexcept { return m_cell->load(std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<std::int64_t>> m_cell;
};

/// `count` bounds start, start + width, ... (each computed as start + width * i).
[[nodiscard]] std::vector<double> linear_buckets(double start, double width, std::size_t count);
/// `count` bounds start, start * factor, ... (each computed as start * factor^i).
[[nodiscard]] std::vector<double> exponential_buckets(double start, double factor, std::size_t count);

/// Observations counted in buckets by upper bound, with their sum and count.
/// An observation goes to the first bucket whose bound is >= the value, or to
/// the implicit top bucket (+Inf) above the last bound; NaN goes there too.
/// Thread-safe: each histogram has its own short lock.
class Histogram {
public:
    struct Snapshot {
        std::vector<double> bounds;          ///< finite upper bounds, ascending
        std::vector<std::uint64_t> counts;   ///< per bucket, not cumulative; bounds.size() + 1 (last: +Inf)
        double sum = 0;
        std::uint64_t count = 0;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    /// `bounds` must ascend strictly; a trailing +Inf is dropped (it is implicit).
    explicit Histogram(std::vector<double> bounds);
    void observe(double value);
    [[nodiscard]] Snapshot snapshot() const;

private:
    struct State {
        std::vector<double> bounds;
        mutable std::mutex mutex;
        std::vector<std::uint64_t> counts;
        double sum = 0;
        std::uint64_t count = 0;
    };
    std::shared_ptr<State> m_state;
};

/// Label names and values of one series, in the order they are exposed.
using LabelSet = std::vector<std::pair<std::string, std::string>>;

/// Series of one metric kind keyed by label set; a series is created on first
/// use and may be removed. Copies share the same series. Thread-safe: lookups
/// take a shared lock, creation and removal an exclusive one.
template <class M>
class Family {
public:
    /// Series made with M's default constructor (counters and gauges).
    Family() requires std::is_default_constructible_v<M> : Family([] { return M(); }) {}
    /// Series made by `make` (histograms: their buckets).
    explicit Family(std::function<M()> make) : m_state(std::make_shared<State>()) {
        m_state->make = std::move(make);
    }

    /// The series of `labels`, created if absent.
    [[nodiscard]] M get_or_create(const LabelSet& labels) const {
        {
            std::shared_lock lock(m_state->mutex);
            if (auto it = m_state->series.find(labels); it != m_state->series.end()) return it->second;
        }
        std::unique_lock lock(m_state->mutex);
        auto it = m_state->series.find(labels);
        if (it == m_state->series.end()) it = m_state->series.emplace(labels, m_state->make()).first;
        return it->second;
    }
    [[nodiscard]] std::optional<M> get(const LabelSet& labels) const {
        std::shared_lock lock(m_state->mutex);
        auto it = m_state->series.find(labels);
        if (it == m_state->series.end()) return std::nullopt;
        return it->second;
    }
    /// Removes the series; false when it did not exist.
    bool remove(const LabelSet& labels) const {
        std::unique_lock lock(m_state->mutex);
        return m_state->series.erase(labels) != 0;
    }
    void clear() const {
        std::unique_lock lock(m_state->mutex);
        m_state->series.clear();
    }
    [[nodiscard]] std::size_t size() const {
        std::shared_lock lock(m_state->mutex);
        return m_state->series.size();
    }
    /// A copy of the series, ordered by label set.
    [[nodiscard]] std::vector<std::pair<LabelSet, M>> series() const {
        std::shared_lock lock(m_state->mutex);
        return {m_state->series.begin(), m_state->series.end()};
    }

private:
    struct State {
        mutable std::shared_mutex mutex;
        std::map<LabelSet, M> series;
        std::function<M()> make;
    };
    std::shared_ptr<State> m_state;
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

using Metric = std::variant<Counter, Gauge, Histogram, CounterFamily, GaugeFamily, HistogramFamily>;

/// A level of the registry tree: its metrics and its sub-registries. A
/// sub-registry adds a name prefix (joined with "_") or a constant label to
/// everything registered under it. Not thread-safe by itself: SharedRegistry
/// puts one behind a lock. Sub-registry references stay valid as long as the
/// registry that made them.
class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    /// Registers `metric` as `name` (a Prometheus metric name: [a-zA-Z_:][a-zA-Z0-9_:]*).
    /// Registering again under the same exposed name and constant labels
    /// replaces the earlier metric: a component restarted in the same process
    /// shows its new cells, not two series with the same identity.
    void register_metric(std::string_view name, std::string_view help, Metric metric);
    /// The sub-registry adding `prefix` to names; the same prefix gives the same sub-registry.
    Registry& sub_registry_with_prefix(std::string_view prefix);
    /// The sub-registry adding the constant label `name`=`value`; the same
    /// pair gives the same sub-registry.
    Registry& sub_registry_with_label(std::string_view name, std::string_view value);

    struct Entry {
        std::string name;  ///< as registered, without prefixes
        std::string help;
        Metric metric;
    };
    struct Child {
        std::string prefix;                  ///< empty for a label level
        std::pair<std::string, std::string> label;  ///< empty name for a prefix level
        std::unique_ptr<Registry> registry;
    };
    [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return m_entries; }
    [[nodiscard]] const std::vector<Child>& children() const noexcept { return m_children; }

private:
    std::vector<Entry> m_entries;
    std::vector<Child> m_children;
};

/// The Prometheus text exposition format (version 0.0.4) of the whole tree:
/// per metric name one "# HELP" and one "# TYPE" line, then its samples, in
/// registration order. The same name registered at several places of the tree
/// (under different constant labels) is one family. Label values are escaped
/// (backslash, double quote, line feed) and any invalid UTF-8 in them (a
/// peer's moniker) is replaced by U+FFFD; help texts escape backslash and line
/// feed. Histograms give cumulative name_bucket{le="..."} samples ending with
/// le="+Inf", then name_sum and name_count.
[[nodiscard]] std::string encode_text(const Registry& registry);

/// The handle through which components register: an optional moniker and a
/// registry behind a reader-writer lock, shared by every copy. Cheap to copy;
/// thread-safe.
class SharedRegistry {
public:
    /// A fresh, empty registry without moniker (tests running several nodes
    /// in one process give each its own).
    SharedRegistry();

    [[nodiscard]] const std::optional<std::string>& moniker() const noexcept { return m_moniker; }
    /// A copy sharing the same registry and carrying `moniker`.
    [[nodiscard]] SharedRegistry with_moniker(std::string moniker) const;

    /// Runs `fn(Registry&)` with the registry write-locked and returns its result.
    template <class F>
    decltype(auto) write(F&& fn) const {
        std::unique_lock lock(m_shared->mutex);
        return std::forward<F>(fn)(m_shared->registry);
    }
    /// Under write(): the sub-registry for `prefix`, and under it, when this
    /// handle carries a moniker, the sub-registry with the label
    /// moniker=<moniker>; runs `fn` on that.
    template <class F>
    decltype(auto) with_prefix(std::string_view prefix, F&& fn) const {
        return write([&](Registry& root) -> decltype(auto) {
            Registry* r = &root.sub_registry_with_prefix(prefix);
            if (m_moniker) r = &r->sub_registry_with_label("moniker", *m_moniker);
            return std::forward<F>(fn)(*r);
        });
    }
    /// The text exposition of the whole registry, taken under the read lock.
    [[nodiscard]] std::string encode() const;

    /// True when both handles share one registry.
    [[nodiscard]] bool same_registry(const SharedRegistry& other) const noexcept {
        return m_shared == other.m_shared;
    }

private:
    struct Shared {
        mutable std::shared_mutex mutex;
        Registry registry;
    };
    std::shared_ptr<Shared> m_shared;
    std::optional<std::string> m_moniker;
};

/// The one process-wide registry, created empty and without moniker on first
/// use; initialised exactly once even when first used from several threads.
[[nodiscard]] const SharedRegistry& global_registry();

/// Free form of SharedRegistry::with_moniker.
[[nodiscard]] inline SharedRegistry with_moniker(const SharedRegistry& registry, std::string moniker) {
    return registry.with_moniker(std::move(moniker));
}

}  // namespace tessaril::metrics
