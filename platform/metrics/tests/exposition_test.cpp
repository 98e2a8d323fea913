// The text exposition judged by outside readers: Prometheus's own promtool,
// and the npm parse-prometheus-text-format parser through the committed
// fixture tools/oracles/metrics.mjs wrote from our committed sample.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sample.hpp"

namespace tessaril::metrics {
namespace {

using nlohmann::json;

const std::string DATA = TESSARIL_TEST_DATA_DIR;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The committed sample is what our registry writes for the sample registry.
// To rewrite it after a deliberate format change:
//   TESSARIL_WRITE_METRICS_SAMPLE=1 tessaril_metrics_test --gtest_filter='MetricsExposition.*'
// then rerun tools/oracles/metrics.mjs.
TEST(MetricsExposition, SampleMatchesCommittedFile) {
    const SharedRegistry shared;
    const std::string text = testing::build_sample(shared);
    const std::string path = DATA + "/metrics_sample.prom";
    if (const char* w = std::getenv("TESSARIL_WRITE_METRICS_SAMPLE"); w != nullptr && *w != '\0') {
        std::ofstream(path, std::ios::binary) << text;
    }
    EXPECT_EQ(text, read_file(path));
}

TEST(MetricsExposition, PromtoolAcceptsSample) {
    const std::string promtool = TESSARIL_PROMTOOL;
    if (promtool.empty() || ::access(promtool.c_str(), X_OK) != 0)
        GTEST_SKIP() << "promtool not found (Debian package prometheus); exposition not checked by Prometheus";
    const SharedRegistry shared;
    const std::string text = testing::build_sample(shared);
    char path[] = "/tmp/tessaril-metrics-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    const std::string cmd = promtool + " check metrics < " + path + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
    const int status = ::pclose(p);
    ::unlink(path);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");
}

// Our own account of the sample's families, in the fixture's shape: walks the
// registry tree (prefixes joined with "_", constant labels outermost first)
// without going through the text form.
void walk(const Registry& r, const std::string& prefix, const LabelSet& constant, json& families,
          std::map<std::string, std::size_t>& index) {
    const auto labels_of = [&](const LabelSet& series) {
        json out = json::array();
        for (const auto* set : {&constant, &series})
            for (const auto& [k, v] : *set) {
                // The one value in the sample that is not UTF-8 comes out with
                // each bad byte replaced by U+FFFD.
                out.push_back(json::array({k, v == "m\xff\xfe" ? "m\xef\xbf\xbd\xef\xbf\xbd" : v}));
            }
        return out;
    };
    const auto histogram = [&](const LabelSet& series, const Histogram& h) {
        const auto s = h.snapshot();
        json buckets = json::array();
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < s.counts.size(); ++i) {
            cumulative += s.counts[i];
            buckets.push_back(json::array({i < s.bounds.size() ? s.bounds[i] : HUGE_VAL, cumulative}));
        }
        return json{{"labels", labels_of(series)}, {"buckets", buckets}, {"count", s.count}, {"sum", s.sum}};
    };
    for (const auto& e : r.entries()) {
        std::string name = prefix.empty() ? e.name : prefix + "_" + e.name;
        const std::size_t kind = e.metric.index();
        if ((kind == 0 || kind == 3) && !name.ends_with("_total")) name += "_total";
        static const char* TYPES[] = {"COUNTER", "GAUGE", "HISTOGRAM", "COUNTER", "GAUGE", "HISTOGRAM"};
        auto [it, fresh] = index.emplace(name, families.size());
        if (fresh) families.push_back(json{{"name", name}, {"help", e.help}, {"type", TYPES[kind]}, {"metrics", json::array()}});
        json& metrics = families[it->second]["metrics"];
        std::visit(
            [&](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, Counter> || std::is_same_v<M, Gauge>) {
                    metrics.push_back(json{{"labels", labels_of({})}, {"value", std::to_string(m.get())}});
                } else if constexpr (std::is_same_v<M, Histogram>) {
                    metrics.push_back(histogram({}, m));
                } else {
                    for (const auto& [labels, series] : m.series()) {
                        if constexpr (std::is_same_v<M, HistogramFamily>) {
                            metrics.push_back(histogram(labels, series));
                        } else {
                            metrics.push_back(json{{"labels", labels_of(labels)}, {"value", std::to_string(series.get())}});
                        }
                    }
                }
            },
            e.metric);
    }
    for (const auto& c : r.children()) {
        if (!c.prefix.empty()) {
            walk(*c.registry, prefix.empty() ? c.prefix : prefix + "_" + c.prefix, constant, families, index);
        } else {
            LabelSet l = constant;
            l.push_back(c.label);
            walk(*c.registry, prefix, l, families, index);
        }
    }
}

TEST(MetricsExposition, OutsideParserReadsOurFamilies) {
    const json fixture = json::parse(read_file(DATA + "/metrics.json"));
    ASSERT_EQ(fixture.at("generated_by"), "tools/oracles/metrics.mjs; do not edit");
    const json& parsed = fixture.at("families");

    const SharedRegistry shared;
    (void)testing::build_sample(shared);
    json ours = json::array();
    std::map<std::string, std::size_t> index;
    shared.write([&](Registry& r) { walk(r, "", {}, ours, index); });

    ASSERT_EQ(parsed.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const json& a = parsed[i];
        const json& b = ours[i];
        SCOPED_TRACE(b.at("name").get<std::string>());
        EXPECT_EQ(a.at("name"), b.at("name"));
        EXPECT_EQ(a.at("help"), b.at("help"));
        EXPECT_EQ(a.at("type"), b.at("type"));
        ASSERT_EQ(a.at("metrics").size(), b.at("metrics").size());
        for (std::size_t k = 0; k < b.at("metrics").size(); ++k) {
            const json& pm = a.at("metrics")[k];
            const json& om = b.at("metrics")[k];
            EXPECT_EQ(pm.at("labels"), om.at("labels"));
            if (om.contains("value")) {
                EXPECT_EQ(pm.at("value"), om.at("value"));
                continue;
            }
            EXPECT_EQ(pm.at("count"), std::to_string(om.at("count").get<std::uint64_t>()));
            EXPECT_EQ(std::strtod(pm.at("sum").get<std::string>().c_str(), nullptr), om.at("sum").get<double>());
            ASSERT_EQ(pm.at("buckets").size(), om.at("buckets").size());
            for (std::size_t j = 0; j < om.at("buckets").size(); ++j) {
                const std::string le = pm.at("buckets")[j].at(0);
                const double bound = le == "+Inf" ? HUGE_VAL : std::strtod(le.c_str(), nullptr);
                EXPECT_EQ(bound, om.at("buckets")[j].at(0).get<double>()) << le;
                EXPECT_EQ(pm.at("buckets")[j].at(1), std::to_string(om.at("buckets")[j].at(1).get<std::uint64_t>()));
            }
        }
    }
}

}  // namespace
}  // namespace tessaril::metrics
