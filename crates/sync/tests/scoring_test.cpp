// Peer scores: the moving average's arithmetic, the scorer's bookkeeping
// and logs, and the forgetting of inactive peers with their series.

#include <cmath>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using namespace sync_test;
using scoring::ExponentialMovingAverage;
using scoring::PeerScorer;
using scoring::SyncResult;

TEST(SyncScoring, MovingAverageTable) {
    const ExponentialMovingAverage ema;
    struct Case {
        const char* name;
        double previous;
        SyncResult result;
        double expected;
    };
    // The expected values fit a weighted average: a success or partial result keeps 0.8 of the
    // previous score and adds 0.2 times a quality from 0 to 1. So 2 of 5 gives 0.4 + 0.2 * 0.4 =
    // 0.48, and a success in 2 s gives 0.4 + 0.2 * 0.368, about 0.474. A timeout multiplies the
    // score by 0.9 and a failure by 0.85.
    const Case cases[] = {
        {"fast success", 0.5, SyncResult::success(500ms), 0.6},
        {"success exactly at the threshold", 0.5, SyncResult::success(1s), 0.6},
        {"success in 2 s", 0.5, SyncResult::success(2s), 0.4 + std::exp(-1.0) * 0.2},
        {"partial 2 of 5", 0.5, SyncResult::partial(2, 5, 200ms), 0.48},
        {"partial of nothing requested", 0.5, SyncResult::partial(3, 0, 200ms), 0.4},
        {"partial above the request is capped", 0.5, SyncResult::partial(9, 5, 200ms), 0.6},
        {"timeout", 0.5, SyncResult::timeout(), 0.45},
        {"failure", 0.5, SyncResult::failure(), 0.425},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(ema.update_score(c.previous, c.result), c.expected, 1e-12);
    }
}

TEST(SyncScoring, DebugForms) {
    EXPECT_EQ(SyncResult::success(300ms).debug(), "Success(300ms)");
    EXPECT_EQ(SyncResult::partial(2, 5, 300ms).debug(), "PartialSuccess { received: 2, requested: 5, response_time: 300ms }");
    EXPECT_EQ(SyncResult::timeout().debug(), "Timeout");
    EXPECT_EQ(SyncResult::failure().debug(), "Failure");
    // Durations print in the largest unit that keeps the number at 1 or more, with no trailing
    // zeros.
    EXPECT_EQ(duration_debug(12500ms), "12.5s");
    EXPECT_EQ(duration_debug(Nanos(0)), "0ns");
    EXPECT_EQ(duration_debug(Nanos(1500)), "1.5µs");
    const scoring::PeerScore s{0.123456, Nanos(0)};
    // last_update prints as an age measured from the time passed in, and the score is rounded to
    // three decimals.
    EXPECT_EQ(s.debug(Nanos(12'500'000'000)), "PeerScore { score: 0.123, last_update: 12.5s }");
    // An update stamped 10 ns after the given time shows an age of 0, not a negative or wrapped
    // one.
    EXPECT_EQ((scoring::PeerScore{0.5, Nanos(10)}.debug(Nanos(0))), "PeerScore { score: 0.5, last_update: 0ns }");
    EXPECT_EQ((scoring::PeerScore{0.0005, Nanos(0)}.debug(Nanos(0))), "PeerScore { score: 0.001, last_update: 0ns }");
}

TEST(SyncScoring, ScorerLogsAndNeverInsertsOnRead) {
    VirtualClock clk;
    auto capture = std::make_shared<tessaril::log::CaptureSubscriber>();
    tessaril::log::ScopedSubscriber scoped(capture);
    PeerScorer scorer(std::make_unique<ExponentialMovingAverage>(), clk.clock());
    // An unknown peer reads as the initial score, and the read must leave no entry behind.
    EXPECT_EQ(scorer.get_score(peer(1)), 0.5);
    EXPECT_TRUE(scorer.scores().empty());
    EXPECT_DOUBLE_EQ(scorer.update_score(peer(1), SyncResult::timeout()), 0.45);
    std::vector<std::string> msgs;
    for (const auto& r : capture->records()) {
        EXPECT_EQ(r.target, "qor_rarodadezuva_sync::scoring");
        msgs.push_back(r.message);
    }
    // Messages are compared raw, so the indentation counts and the peer appears in base58. The
    // list also fixes their number and order.
    EXPECT_EQ(msgs, (S{"Updating score for peer " + peer(1).to_base58(), "  Result = Timeout", "    Prev = 0.5",
                       "     New = 0.45"}));
}

TEST(SyncScoring, InactivePeersAreForgottenWithTheirSeries) {
    VirtualClock clk;
    PeerScorer scorer(std::make_unique<ExponentialMovingAverage>(), clk.clock());
    scoring::metrics::Metrics m;
    scorer.update_score_with_metrics(peer(1), SyncResult::success(1ms), m);
    clk.advance(100ms);
    scorer.update_score_with_metrics(peer(2), SyncResult::success(1ms), m);
    EXPECT_EQ(m.family().series().size(), 2u);
    clk.advance(59900ms);  // p1: 60 s, p2: 59.9 s
    // The limit is inclusive: p1, idle for exactly 60 s, is dropped, while p2 at 59.9 s stays.
    const auto removed = scorer.reset_inactive_peers_scores(60s, &m);
    EXPECT_EQ(removed, std::vector<PeerId>{peer(1)});
    EXPECT_EQ(scorer.scores().size(), 1u);
    EXPECT_TRUE(scorer.scores().contains(peer(2)));
    ASSERT_EQ(m.family().series().size(), 1u);
    EXPECT_EQ(m.family().series()[0].first, (tessaril::metrics::LabelSet{{"peer_id", peer(2).to_base58()}}));
    // The fast success had raised p1 to 0.6; once forgotten, it reads as the initial 0.5 again.
    EXPECT_EQ(scorer.get_score(peer(1)), 0.5);
}

TEST(SyncScoring, ScoreHistogramBounds) {
    scoring::metrics::Metrics m;
    m.observe_score(peer(1), 0.0);
    auto snap = m.family().series()[0].second.snapshot();
    ASSERT_EQ(snap.bounds.size(), 20u);
    EXPECT_EQ(snap.bounds[0], 0.0);
    // The bounds step by 0.05 from 0, and this is the double that 3 * 0.05 yields. The comparison
    // is exact, so the literal 0.15 would not match.
    EXPECT_EQ(snap.bounds[3], 0.15000000000000002);
    EXPECT_EQ(snap.counts[0], 1u);  // a score of 0 lands in the bucket bounded by 0
}

}  // namespace
