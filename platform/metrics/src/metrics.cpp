/*
 * Holds a tree of metrics in memory and writes it out as Prometheus text. Metrics are registered
 * under validated names in a registry whose children add either a name prefix or a constant label.
 * Encoding walks that tree depth first, carrying the prefix and labels gathered so far, and
 * collects samples by final name so that each name gets a single HELP and TYPE header. A histogram
 * keeps its bounds and counts in shared state behind a mutex, and the encoder works from a
 * snapshot of it. Shared registry handles point at one tree, and encoding through a handle takes
 * that tree's lock in shared mode.
 */
#include "tessaril/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "tessaril/check.hpp"

namespace tessaril::metrics {

namespace {

// Compares against explicit ASCII ranges, so the locale has no influence. A digit is accepted only
// after the first character: "a1" passes, "1a" and the empty name fail.
bool valid_metric_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// Stricter than the metric name rule: no colon, and no leading "__", which Prometheus reserves for
// internal labels.
bool valid_label_name(std::string_view name) {
    if (name.empty() || name.starts_with("__")) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// Shortest text that reads back as the same double, as Prometheus expects
// ("0.15000000000000002", "1e-06", "+Inf", "NaN").
void append_double(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
    } else {
        // The shortest form of a double needs at most 24 characters, so to_chars cannot run out of
        // room here. It writes no terminating zero, which is why the append stops at r.ptr.
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    }
}

template <class Int>
void append_int(std::string& out, Int v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Label values come from outside (peer monikers): escape the three
// characters the format reserves and replace bytes that are not UTF-8.
void append_label_value(std::string& out, std::string_view v) {
    std::size_t i = 0;
    while (i < v.size()) {
        const auto b = static_cast<unsigned char>(v[i]);
        if (b < 0x80) {
            if (b == '\\') out += "\\\\";
            else if (b == '"') out += "\\\"";
            else if (b == '\n') out += "\\n";
            else out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Permitted range of the second byte. The lead bytes e0 and f0 narrow it to refuse
        // overlong forms, ed to refuse surrogates, and f4 to stay at or below U+10FFFF. Lead bytes
        // outside the branches below, such as a stray 0x80 or an overlong c0, leave len at 0 and
        // count as invalid.
        unsigned lo = 0x80, hi = 0xbf;
        if (b >= 0xc2 && b <= 0xdf) len = 2;
        else if (b >= 0xe0 && b <= 0xef) { len = 3; if (b == 0xe0) lo = 0xa0; if (b == 0xed) hi = 0x9f; }
        else if (b >= 0xf0 && b <= 0xf4) { len = 4; if (b == 0xf0) lo = 0x90; if (b == 0xf4) hi = 0x8f; }
        // The length test comes first because the checks below read up to v[i + len - 1].
        bool ok = len != 0 && v.size() - i >= len;
        if (ok) {
            const auto b1 = static_cast<unsigned char>(v[i + 1]);
            ok = b1 >= lo && b1 <= hi;
            for (std::size_t k = 2; ok && k < len; ++k) ok = (static_cast<unsigned char>(v[i + k]) & 0xc0) == 0x80;
        }
        if (ok) {
            out.append(v.substr(i, len));
            i += len;
        } else {
            // Writes U+FFFD and steps over one byte only, so the bytes after it are examined
            // afresh. A quote that follows a broken lead byte is therefore still escaped, and a
            // truncated e2 82 yields two replacements.
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
}

// Help text stands outside quotes, so unlike a label value it keeps its double quotes unescaped.
void append_help(std::string& out, std::string_view help) {
    for (const char c : help) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

// Writes constant labels, then series labels, then the extra one, which histograms use for "le".
// With nothing to write it leaves out the braces altogether.
void append_labels(std::string& out, const LabelSet& a, const LabelSet& b,
                   const std::pair<std::string, std::string>* extra = nullptr) {
    if (a.empty() && b.empty() && extra == nullptr) return;
    out += '{';
    bool first = true;
    const auto one = [&](const std::pair<std::string, std::string>& l) {
        if (!first) out += ',';
        first = false;
        out += l.first;
        out += "=\"";
        append_label_value(out, l.second);
        out += '"';
    };
    for (const auto& l : a) one(l);
    for (const auto& l : b) one(l);
    if (extra != nullptr) one(*extra);
    out += '}';
}

// The cases follow the order of alternatives in Metric: 0 to 2 are single metrics, 3 to 5 the
// matching families. Reordering the variant means changing this switch, exposed_name and
// append_samples together.
const char* type_name(const Metric& m) {
    switch (m.index()) {
    case 0:
    case 3: return "counter";
    case 1:
    case 4: return "gauge";
    default: return "histogram";
    }
}

// The suffix test runs on the joined name, so a counter "total" under prefix "p" becomes "p_total"
// and not "p_total_total".
std::string exposed_name(const std::string& prefix, const std::string& name, const Metric& m) {
    std::string full = prefix.empty() ? name : prefix + "_" + name;
    if ((m.index() == 0 || m.index() == 3) && !full.ends_with("_total")) full += "_total";
    return full;
}

// Stored counts are per bucket, while the exposition wants running totals: counts 0, 1, 1 come out
// as 0, 1, 2. The loop runs one step past the bounds because counts has an extra last entry for
// +Inf.
void append_histogram(std::string& out, const std::string& name, const LabelSet& constant,
                      const LabelSet& series, const Histogram::Snapshot& s) {
    std::uint64_t cumulative = 0;
    std::pair<std::string, std::string> le{"le", ""};
    for (std::size_t i = 0; i <= s.bounds.size(); ++i) {
        cumulative += s.counts[i];
        le.second.clear();
        if (i < s.bounds.size()) append_double(le.second, s.bounds[i]);
        else le.second = "+Inf";
        out += name;
        out += "_bucket";
        append_labels(out, constant, series, &le);
        out += ' ';
        append_int(out, cumulative);
        out += '\n';
    }
    out += name;
    out += "_sum";
    append_labels(out, constant, series);
    out += ' ';
    append_double(out, s.sum);
    out += '\n';
    out += name;
    out += "_count";
    append_labels(out, constant, series);
    out += ' ';
    append_int(out, s.count);
    out += '\n';
}

// All samples gathered for one exposed name, wherever in the tree they were found.
struct Group {
    std::string name;
    std::string help;
    const char* type;
    std::string samples;
};

void append_samples(std::string& out, const std::string& name, const LabelSet& constant, const Metric& m) {
    const auto scalar = [&](const LabelSet& series, auto value) {
        out += name;
        append_labels(out, constant, series);
        out += ' ';
        append_int(out, value);
        out += '\n';
    };
    static const LabelSet NONE;
    switch (m.index()) {
    case 0: scalar(NONE, std::get<0>(m).get()); break;
    case 1: scalar(NONE, std::get<1>(m).get()); break;
    case 2: append_histogram(out, name, constant, NONE, std::get<2>(m).snapshot()); break;
    case 3:
        for (const auto& [labels, c] : std::get<3>(m).series()) scalar(labels, c.get());
        break;
    case 4:
        for (const auto& [labels, g] : std::get<4>(m).series()) scalar(labels, g.get());
        break;
    default:
        for (const auto& [labels, h] : std::get<5>(m).series())
            append_histogram(out, name, constant, labels, h.snapshot());
        break;
    }
}

void collect(const Registry& r, const std::string& prefix, const LabelSet& constant,
             std::vector<Group>& groups, std::unordered_map<std::string, std::size_t>& index) {
    for (const auto& e : r.entries()) {
        const std::string name = exposed_name(prefix, e.name, e.metric);
        // Groups are found by position because push_back may move them. groups.size() is read
        // before the push, so a new name gets the index its group is about to take. For a known
        // name the first help text stays.
        auto [it, fresh] = index.emplace(name, groups.size());
        if (fresh) groups.push_back(Group{name, e.help, type_name(e.metric), {}});
        Group& g = groups[it->second];
        // One name has one type in the exposition; our own code registers
        // names, so a clash is a broken invariant, not input.
        TESSARIL_CHECK(std::string_view(g.type) == type_name(e.metric));
        append_samples(g.samples, name, constant, e.metric);
    }
    for (const auto& c : r.children()) {
        if (!c.prefix.empty()) {
            collect(*c.registry, prefix.empty() ? c.prefix : prefix + "_" + c.prefix, constant, groups, index);
        } else {
            // Works on a copy so that the label reaches this child's subtree but not its siblings.
            // Appending keeps outer labels ahead of inner ones.
            LabelSet labels = constant;
            labels.push_back(c.label);
            collect(*c.registry, prefix, labels, groups, index);
        }
    }
}

}  // namespace

// Multiplies for each bound instead of adding repeatedly, so rounding errors do not build up.
std::vector<double> linear_buckets(double start, double width, std::size_t count) {
    std::vector<double> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(start + width * static_cast<double>(i));
    return out;
}

std::vector<double> exponential_buckets(double start, double factor, std::size_t count) {
    std::vector<double> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(start * std::pow(factor, static_cast<double>(i)));
    return out;
}

// Accepts strictly ascending bounds without NaN. A trailing +Inf is dropped because the last count
// already stands for it.
Histogram::Histogram(std::vector<double> bounds) : m_state(std::make_shared<State>()) {
    if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        TESSARIL_CHECK(!std::isnan(bounds[i]));
        TESSARIL_CHECK(i == 0 || bounds[i - 1] < bounds[i]);
    }
    // Sized before the move below, which takes the contents of bounds.
    m_state->counts.assign(bounds.size() + 1, 0);
    m_state->bounds = std::move(bounds);
}

// NaN needs its own branch: lower_bound would find no bound less than it and return the first
// bucket. The search runs before the mutex is taken, which then covers only the three updates that
// must agree.
void Histogram::observe(double value) {
    const auto& b = m_state->bounds;
    // First bound >= value; NaN compares false everywhere and lands in +Inf.
    const std::size_t i = std::isnan(value)
                              ? b.size()
                              : static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), value) - b.begin());
    std::lock_guard lock(m_state->mutex);
    ++m_state->counts[i];
    m_state->sum += value;
    ++m_state->count;
}

// Copies everything under the lock that observe takes, so count matches the sum of the buckets.
Histogram::Snapshot Histogram::snapshot() const {
    std::lock_guard lock(m_state->mutex);
    return Snapshot{m_state->bounds, m_state->counts, m_state->sum, m_state->count};
}

// A repeated name replaces help and metric in place and keeps its position in the output. The
// comparison uses the name as given, before any prefix or "_total".
void Registry::register_metric(std::string_view name, std::string_view help, Metric metric) {
    TESSARIL_CHECK(valid_metric_name(name));
    for (auto& e : m_entries) {
        if (e.name == name) {
            e.help = std::string(help);
            e.metric = std::move(metric);
            return;
        }
    }
    m_entries.push_back(Entry{std::string(name), std::string(help), std::move(metric)});
}

// An empty prefix fails the check, which matters because collect treats a child with an empty
// prefix as a label child. Each child registry is allocated separately, so returned references
// stay valid when m_children grows.
Registry& Registry::sub_registry_with_prefix(std::string_view prefix) {
    TESSARIL_CHECK(valid_metric_name(prefix));
    for (auto& c : m_children)
        if (c.prefix == prefix) return *c.registry;
    m_children.push_back(Child{std::string(prefix), {}, std::make_unique<Registry>()});
    return *m_children.back().registry;
}

// "le" is refused because append_histogram adds that label itself. The value is unrestricted,
// since it is escaped on output, and a different value under the same name makes a separate child.
Registry& Registry::sub_registry_with_label(std::string_view name, std::string_view value) {
    TESSARIL_CHECK(valid_label_name(name) && name != "le");
    for (auto& c : m_children)
        if (c.prefix.empty() && c.label.first == name && c.label.second == value) return *c.registry;
    m_children.push_back(Child{{}, {std::string(name), std::string(value)}, std::make_unique<Registry>()});
    return *m_children.back().registry;
}

// Collects before writing, because samples of one name can come from distant branches and must
// stand together under one header. It takes no registry lock itself; SharedRegistry::encode does
// so around the call.
std::string encode_text(const Registry& registry) {
    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> index;
    collect(registry, {}, {}, groups, index);
    std::string out;
    for (const auto& g : groups) {
        out += "# HELP ";
        out += g.name;
        out += ' ';
        append_help(out, g.help);
        out += "\n# TYPE ";
        out += g.name;
        out += ' ';
        out += g.type;
        out += '\n';
        out += g.samples;
    }
    return out;
}

SharedRegistry::SharedRegistry() : m_shared(std::make_shared<Shared>()) {}

// The copy shares the registry and differs only in its moniker; this handle is left unchanged.
SharedRegistry SharedRegistry::with_moniker(std::string moniker) const {
    SharedRegistry copy = *this;
    copy.m_moniker = std::move(moniker);
    return copy;
}

// Encodes the whole tree from the root, whatever moniker this handle carries.
std::string SharedRegistry::encode() const {
    std::shared_lock lock(m_shared->mutex);
    return encode_text(m_shared->registry);
}

const SharedRegistry& global_registry() {
    // A function-local static: C++ initialises it exactly once, and threads
    // arriving meanwhile wait for that initialisation to finish.
    static const SharedRegistry REGISTRY;
    return REGISTRY;
}

}  // namespace tessaril::metrics
