/*
 * Drives the metrics with hand-set clocks and checks the encoded text, the sharing of the global
 * registry, the timing rules and the bucket bounds. The tests change plain clock fields between
 * start and end calls, so each expected duration is exact.
 */
#include "tessaril/metrics/metrics.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace qor_rarodadezuva_metrics;

// The clock functions capture this object's address, so it must stay in place and outlive the
// Metrics that uses them. The tests declare it first for that reason.
struct ManualClocks {
    std::uint64_t wall = 0;
    std::int64_t mono_ns = 0;
    Clocks clocks() {
        return Clocks{[this] { return wall; }, [this] { return std::chrono::nanoseconds(mono_ns); }};
    }
};

// A file that can't be opened gives an empty string, so a missing golden file shows up as a failed
// comparison.
std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ConsensusMetrics, ExpositionMatchesGolden) {
    ManualClocks c;
    SharedRegistry registry;
    Metrics m = Metrics::register_in(with_moniker(registry, "node-1"), c.clocks());
    // The start must not be 0, which the timer takes as not started. 11,500 - 10,000 ms is
    // observed as 1.5 s.
    c.wall = 10'000;
    m.block_start();
    c.wall = 11'500;
    m.block_end();
    m->height.set(7);
    m->round.set(-1);
    m->rebroadcast_timeouts.inc();
    m.step_start(Step::Propose);
    c.mono_ns = 250'000'000;
    // Ends with a different step than was started, so the 0.25 s must appear under Prevote.
    m.step_end(Step::Prevote);
    const std::string text = registry.encode();
    const std::string golden = read_file(TESSARIL_METRICS_GOLDEN);
    // The golden text was read before this write, so a run that updates the file still compares
    // with the previous content.
    if (std::getenv("TESSARIL_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(TESSARIL_METRICS_GOLDEN) << text;
    }
    EXPECT_EQ(text, golden);
}

TEST(ConsensusMetrics, GlobalRegistryIsOneAndMonikerSharesIt) {
    const SharedRegistry& a = global_registry();
    const SharedRegistry& b = global_registry();
    EXPECT_TRUE(a.same_registry(b));
    // Labelling returns another handle to the same registry and leaves the original handle without
    // a moniker, as the last check shows.
    SharedRegistry labelled = with_moniker(a, "x");
    EXPECT_TRUE(labelled.same_registry(a));
    EXPECT_EQ(labelled.moniker(), std::optional<std::string>("x"));
    EXPECT_FALSE(a.moniker().has_value());
}

TEST(ConsensusMetrics, TimingCells) {
    ManualClocks c;
    Metrics m = Metrics::make(c.clocks());
    struct Case {
        const char* what;
        std::function<void()> run;
        std::function<void()> check;
    };
    // The cases share one Metrics and one clock and depend on their order: the third expects the
    // count of 1 that the second left behind.
    const Case cases[] = {
        {"consensus_end without a start observes nothing", [&] { m.consensus_end(); },
         [&] { EXPECT_EQ(m->consensus_time.snapshot().count, 0u); }},
        {"consensus start and end observe the seconds",
         [&] {
             c.wall = 5'000;
             m.consensus_start();
             c.wall = 5'250;
             m.consensus_end();
         },
         [&] {
             auto s = m->consensus_time.snapshot();
             EXPECT_EQ(s.count, 1u);
             EXPECT_DOUBLE_EQ(s.sum, 0.25);
             // The cell is back at 0, which is why the next case's end call observes nothing.
             EXPECT_EQ(m->consensus_start_ms.load(), 0u);
         }},
        {"a second end without a new start observes nothing", [&] { m.consensus_end(); },
         [&] { EXPECT_EQ(m->consensus_time.snapshot().count, 1u); }},
        {"a clock that went backwards observes 0",
         [&] {
             c.wall = 9'000;
             m.block_start();
             c.wall = 8'000;
             m.block_end();
         },
         [&] {
             auto s = m->time_per_block.snapshot();
             EXPECT_EQ(s.count, 1u);
             EXPECT_EQ(s.sum, 0.0);
             // The zero duration lands in the first bucket, whose bound is 0.
             EXPECT_EQ(s.counts[0], 1u);
         }},
        {"step_end with no step timed does nothing", [&] { m.step_end(Step::Commit); },
         [&] { EXPECT_EQ(m->time_per_step.size(), 0u); }},
        {"step_end labels the step passed in",
         [&] {
             m.step_start(Step::Propose);
             c.mono_ns += 1'500'000'000;
             m.step_end(Step::Prevote);
         },
         [&] {
             auto s = m->time_per_step.get({{"step", "Prevote"}});
             // Inside a lambda this leaves only the lambda, which is enough to guard the
             // dereference below.
             ASSERT_TRUE(s.has_value());
             EXPECT_DOUBLE_EQ(s->snapshot().sum, 1.5);
             EXPECT_FALSE(m->time_per_step.get({{"step", "Propose"}}).has_value());
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        k.run();
        k.check();
    }
}

// The last bounds follow from the bucket settings: 19 x 0.1 = 1.9, 19 x 1 = 19 and 0.001 x 2^9 =
// 0.512.
TEST(ConsensusMetrics, Buckets) {
    Metrics m = Metrics::make();
    auto linear = m->consensus_time.snapshot().bounds;
    ASSERT_EQ(linear.size(), 20u);
    EXPECT_DOUBLE_EQ(linear[19], 1.9);
    auto rounds = m->consensus_round.snapshot().bounds;
    ASSERT_EQ(rounds.size(), 20u);
    EXPECT_DOUBLE_EQ(rounds[19], 19.0);
    auto exp = m->signature_signing_time.snapshot().bounds;
    ASSERT_EQ(exp.size(), 10u);
    EXPECT_DOUBLE_EQ(exp[0], 0.001);
    EXPECT_DOUBLE_EQ(exp[9], 0.512);
}

}  // namespace
