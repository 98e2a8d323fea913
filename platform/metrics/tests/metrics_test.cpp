/*
 * Checks the metric types, the registry tree and the text encoder inside one process, mostly
 * against exact values or complete expected output. The early tests cover shared cells, bucket
 * bounds and label families; the middle ones build small registries and compare the encoded text,
 * including its order and escaping. The last ones cover shared handles, the global instance and
 * updates from several threads.
 */
#include "tessaril/metrics.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace tessaril::metrics {
namespace {

// Updates go through both the original and the copy, so the totals come out right only if they use
// one cell: 1 + 41 = 42 for the counter, 5 - 7 + 1 = -1 for the gauge.
TEST(Metrics, CounterAndGaugeShareTheirCell) {
    Counter c;
    Counter copy = c;
    copy.inc();
    c.inc_by(41);
    EXPECT_EQ(c.get(), 42u);
    Gauge g;
    Gauge g2 = g;
    g.set(5);
    g2.sub(7);
    g.inc();
    EXPECT_EQ(g.get(), -1);
}

TEST(Metrics, BucketHelpers) {
    const auto linear = linear_buckets(0.0, 0.05, 20);
    ASSERT_EQ(linear.size(), 20u);
    EXPECT_EQ(linear[3], 0.15000000000000002);  // 0 + 0.05 * 3 in doubles
    // Exact equality holds because the helper does the same single multiplication; a running sum
    // could differ in the last bits.
    EXPECT_EQ(linear[19], 0.05 * 19);
    const auto exp = exponential_buckets(0.001, 2, 10);
    ASSERT_EQ(exp.size(), 10u);
    EXPECT_EQ(exp.front(), 0.001);
    // Allows a few units in the last place, since the decimal 0.512 and the computed 0.001 * 2^9
    // may round differently.
    EXPECT_DOUBLE_EQ(exp.back(), 0.512);
    // The last of 20 bounds has exponent 19: 0.1 * 2^19 = 52428.8.
    const auto latency = exponential_buckets(0.1, 2, 20);
    EXPECT_DOUBLE_EQ(latency.back(), 52428.8);
}

// Upper bounds are inclusive, so 0.0 belongs to bucket 0 and 2.0 to bucket 2, while 2.5 passes
// every finite bound and goes to bucket 3.
TEST(Metrics, HistogramPutsEachValueInTheFirstBucketAtOrAboveIt) {
    struct Case {
        const char* name;
        double value;
        std::size_t bucket;  // index into counts; 3 is +Inf
    };
    const Case CASES[] = {
        {"below the first bound", -5.0, 0},
        {"exactly on a bound", 0.0, 0},
        {"between bounds", 0.05, 1},
        {"on the last bound", 2.0, 2},
        {"above the last bound", 2.5, 3},
        {"infinity", HUGE_VAL, 3},
        {"NaN", std::nan(""), 3},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // A new histogram for each case, so the whole counts vector can be compared and a value
        // counted in a second bucket would show up.
        Histogram h({0.0, 1.0, 2.0});
        h.observe(c.value);
        const auto s = h.snapshot();
        std::vector<std::uint64_t> want(4, 0);
        want[c.bucket] = 1;
        EXPECT_EQ(s.counts, want);
        EXPECT_EQ(s.count, 1u);
    }
    Histogram h({1.0, HUGE_VAL});  // a trailing +Inf is the implicit bucket
    h.observe(0.5);
    h.observe(7);
    const auto s = h.snapshot();
    EXPECT_EQ(s.bounds, std::vector<double>{1.0});
    EXPECT_EQ(s.counts, (std::vector<std::uint64_t>{1, 1}));
    EXPECT_EQ(s.sum, 7.5);
}

// A series is identified by its full label set: a and b differ only in peer_id and are still
// separate series.
TEST(Metrics, FamilyCreatesFindsAndRemovesSeries) {
    GaugeFamily f;
    const LabelSet a{{"peer_id", "p1"}, {"peer_moniker", "m"}};
    const LabelSet b{{"peer_id", "p2"}, {"peer_moniker", "m"}};
    f.get_or_create(a).set(200);
    EXPECT_EQ(f.get_or_create(a).get(), 200);  // same series
    // Looking up a missing series gives an empty result and does not create it; the size of 2
    // further down counts only the two made by get_or_create.
    EXPECT_FALSE(f.get(b));
    f.get_or_create(b).set(4);
    EXPECT_EQ(f.size(), 2u);
    EXPECT_TRUE(f.remove(a));
    EXPECT_FALSE(f.remove(a));
    EXPECT_EQ(f.size(), 1u);
    // Clearing the copy empties f as well, because both refer to the same series.
    GaugeFamily shared = f;
    shared.clear();
    EXPECT_EQ(f.size(), 0u);

    // The family calls this function to build the histogram of a new series, which is how each one
    // gets its bounds.
    HistogramFamily h([] { return Histogram(linear_buckets(0, 0.1, 20)); });
    h.get_or_create({{"step", "Prevote"}}).observe(0.25);
    // The bounds begin 0, 0.1, 0.2, 0.3, so 0.25 falls in the bucket at index 3.
    EXPECT_EQ(h.get({{"step", "Prevote"}})->snapshot().counts[3], 1u);
}

TEST(Metrics, RegistryTreeNamesAndLabels) {
    Registry root;
    Counter c;
    c.inc_by(2);
    Registry& sync = root.sub_registry_with_prefix("rarodadezuva_sync");
    // Compares addresses: asking for the same prefix again must return the existing child, not an
    // equal new one.
    EXPECT_EQ(&sync, &root.sub_registry_with_prefix("rarodadezuva_sync"));
    Registry& node = sync.sub_registry_with_label("moniker", "n1");
    node.register_metric("value_requests_sent", "Number of ValueSync requests sent", c);
    Gauge g;
    g.set(-3);
    // A prefix below a label child extends the name and keeps the label, giving
    // rarodadezuva_sync_inner_size with moniker "n1".
    node.sub_registry_with_prefix("inner").register_metric("size", "Size", g);
    Counter total;
    // Registered last but printed first, because a registry's own entries are written before its
    // children. The name already ends in "_total" and is not given a second suffix.
    root.register_metric("status_total", "Already ends in _total", total);
    EXPECT_EQ(encode_text(root),
              "# HELP status_total Already ends in _total\n"
              "# TYPE status_total counter\n"
              "status_total 0\n"
              "# HELP rarodadezuva_sync_value_requests_sent_total Number of ValueSync requests sent\n"
              "# TYPE rarodadezuva_sync_value_requests_sent_total counter\n"
              "rarodadezuva_sync_value_requests_sent_total{moniker=\"n1\"} 2\n"
              "# HELP rarodadezuva_sync_inner_size Size\n"
              "# TYPE rarodadezuva_sync_inner_size gauge\n"
              "rarodadezuva_sync_inner_size{moniker=\"n1\"} -3\n");
}

// 0.12 lies between the two bounds and 9 above both, so the buckets hold 0, 1, 1 and are printed
// as running totals 0, 1, 2. The last of these equals the _count line.
TEST(Metrics, HistogramExposition) {
    Registry r;
    // The second bound has no shorter decimal that reads back as the same double, so all its
    // digits must appear in the le label.
    HistogramFamily f([] { return Histogram({0.1, 0.15000000000000002}); });
    f.get_or_create({{"step", "Propose"}}).observe(0.12);
    f.get_or_create({{"step", "Propose"}}).observe(9);
    r.sub_registry_with_label("moniker", "a").register_metric("time_per_step", "Step time", f);
    EXPECT_EQ(encode_text(r),
              "# HELP time_per_step Step time\n"
              "# TYPE time_per_step histogram\n"
              "time_per_step_bucket{moniker=\"a\",step=\"Propose\",le=\"0.1\"} 0\n"
              "time_per_step_bucket{moniker=\"a\",step=\"Propose\",le=\"0.15000000000000002\"} 1\n"
              "time_per_step_bucket{moniker=\"a\",step=\"Propose\",le=\"+Inf\"} 2\n"
              "time_per_step_sum{moniker=\"a\",step=\"Propose\"} 9.12\n"
              "time_per_step_count{moniker=\"a\",step=\"Propose\"} 2\n");
}

TEST(Metrics, EscapesLabelValuesAndHelp) {
    struct Case {
        const char* name;
        std::string value;
        const char* shown;
    };
    // The surrogate case gives three replacements: ed does not allow a0 as its second byte, and
    // then a0 and 80 are each rejected as lead bytes.
    const Case CASES[] = {
        {"quote, backslash and line feed", "a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
        {"multi-byte UTF-8 kept", "n\xc3\xa9\xe2\x82\xac", "n\xc3\xa9\xe2\x82\xac"},
        {"stray continuation byte replaced", "x\x80y", "x\xef\xbf\xbdy"},
        {"truncated sequence replaced byte by byte", "x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd"},
        {"encoded surrogate replaced", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        Registry r;
        Gauge g;
        // The help text holds a backslash and a line feed, so every case also checks help
        // escaping, whatever the label value.
        r.sub_registry_with_label("moniker", c.value).register_metric("g", "help \\ with\nbreak", g);
        EXPECT_EQ(encode_text(r), std::string("# HELP g help \\\\ with\\nbreak\n# TYPE g gauge\ng{moniker=\"") +
                                      c.shown + "\"} 0\n");
    }
}

// Two label branches lead to the same exposed name. The output must have one HELP and TYPE pair
// followed by both samples, in the order they were registered.
TEST(Metrics, SameNameUnderTwoMonikersIsOneFamily) {
    const SharedRegistry shared;
    for (const char* m : {"a", "b"}) {
        shared.with_moniker(m).with_prefix("p", [](Registry& r) {
            Gauge g;
            g.set(1);
            r.register_metric("height", "Current height", g);
        });
    }
    EXPECT_EQ(shared.encode(),
              "# HELP p_height Current height\n# TYPE p_height gauge\np_height{moniker=\"a\"} 1\np_height{moniker=\"b\"} 1\n");
}

TEST(Metrics, RegisteringAgainReplacesTheEarlierMetric) {
    // An engine restarted in the same process registers its metrics again;
    // the exposition shows the new cells once, not two samples of one identity.
    const SharedRegistry shared = SharedRegistry().with_moniker("n");
    Counter first;
    first.inc_by(5);
    Counter second;
    second.inc();
    shared.with_prefix("p", [&](Registry& r) { r.register_metric("c", "C", first); });
    // Reaches the same child registry as the line above, so the second counter takes the first
    // one's place. The output shows 1, not 5 and not the sum 6.
    shared.with_prefix("p", [&](Registry& r) { r.register_metric("c", "C", second); });
    EXPECT_EQ(shared.encode(), "# HELP p_c_total C\n# TYPE p_c_total counter\np_c_total{moniker=\"n\"} 1\n");
}

TEST(Metrics, SharedHandlesAndTheGlobalRegistry) {
    const SharedRegistry a;
    const SharedRegistry b;
    EXPECT_FALSE(a.same_registry(b));
    // Naming a handle gives a new one on the same registry; the original still has no moniker, as
    // checked below.
    const SharedRegistry named = with_moniker(a, "node-1");
    EXPECT_TRUE(named.same_registry(a));
    EXPECT_EQ(named.moniker(), "node-1");
    EXPECT_FALSE(a.moniker());

    // Every thread's first use sees the one instance.
    std::vector<const SharedRegistry*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is not resized meanwhile, so the
    // writes need no lock. The joins make them visible to the comparison that follows.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &global_registry(); });
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, &global_registry());
    EXPECT_FALSE(global_registry().moniker());
}

// Four threads of 10000 rounds must add up to exactly 40000 in the counter and in the histogram; a
// lost increment would lower the total.
TEST(Metrics, ConcurrentUpdatesAreNotLost) {
    Counter c;
    Histogram h({1.0});
    CounterFamily f;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10000; ++i) {
                c.inc();
                h.observe(i % 2);
                // t % 2 puts two threads on each series, so they compete both to create it and to
                // increment it. Each series should reach 20000.
                f.get_or_create({{"t", std::to_string(t % 2)}}).inc();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(c.get(), 40000u);
    EXPECT_EQ(h.snapshot().count, 40000u);
    EXPECT_EQ(f.get({{"t", "0"}})->get() + f.get({{"t", "1"}})->get(), 40000u);
}

}  // namespace
}  // namespace tessaril::metrics
