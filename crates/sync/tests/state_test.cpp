// The core state's shared operations and the value-sync metrics record.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using namespace sync_test;

// Both ends of the range are included; the middle field is left at its empty value.
PendingRequestEntry<Ctx> entry(std::uint8_t p, std::uint64_t a, std::uint64_t b) { return {peer(p), {}, Range{a, b}}; }

TEST(SyncState, SetSyncHeightSkipsPendingRanges) {
    Core c;
    c.state.tip_height = 9;
    // A candidate below the tip is raised to the floor, tip_height + 1 = 10. Nothing is pending
    // yet, so no warning is logged.
    set_sync_height(c.state, 0);
    EXPECT_EQ(c.state.sync_height, 10u);
    EXPECT_TRUE(c.logs().empty());
    c.state.pending_requests.emplace(OutboundRequestId(9), entry(1, 15, 19));
    c.state.pending_requests.emplace(OutboundRequestId(10), entry(1, 10, 14));  // "10" sorts first
    // Candidate 10 falls in 10..=14 and moves to 15, which falls in 15..=19 and moves to 20. Both
    // hops produce one warning, which names the original candidate.
    set_sync_height(c.state, 10);
    EXPECT_EQ(c.state.sync_height, 20u);
    EXPECT_EQ(c.logs(), (S{"WARN sync_height candidate is inside a pending request range; advancing past it "
                           "candidate=10 tip_height=9 floor=10 sync_height=20"}));
}

TEST(SyncState, PruneAndLookup) {
    Core c;
    c.state.pending_requests.emplace(OutboundRequestId(1), entry(1, 10, 14));
    c.state.pending_requests.emplace(OutboundRequestId(2), entry(2, 12, 15));
    // Height 12 lies in both ranges; the entry that comes first in map order, id 1, is the one
    // returned.
    auto found = c.state.get_request_id_by(12);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first.text(), "1");
    EXPECT_EQ(found->second, peer(1));
    EXPECT_EQ(c.state.get_request_id_by(16), std::nullopt);
    c.state.tip_height = 14;
    // A request goes once its whole range is at or below the tip. With the tip at 14, 10..=14 is
    // dropped, while 12..=15 still needs 15 and is kept with its range uncut.
    c.state.prune_pending_requests();
    EXPECT_EQ(c.pending(), (S{"2:p2:12..=15"}));
}

// Sets the score a partial result's share names (received / 1000).
struct Fixed final : scoring::ScoringStrategy {
    double initial_score(const PeerId&) const override { return 0.5; }
    // The previous score is ignored, so a single update sets the score outright.
    double update_score(double, const scoring::SyncResult& r) const override {
        return static_cast<double>(r.received) / 1000.0;
    }
    // The score travels in the received count, in thousandths: 0.25 becomes 250 and update_score
    // turns it back into 0.25. The requested count is 0 because update_score does not read it.
    static scoring::SyncResult set(double score) {
        return scoring::SyncResult::partial(static_cast<std::uint64_t>(score * 1000), 0, Nanos(0));
    }
};

TEST(SyncState, PeerChoiceTable) {
    struct Case {
        const char* name;
        std::vector<Status<Ctx>> peers;
        std::vector<std::pair<std::uint8_t, double>> scores;  // set by repeated outcomes below
        std::set<std::uint8_t> excluded;
        Range range;
        std::string expected;  // "p1 10..=14" or "none"
    };
    // Holders of the whole range are looked for first, and a peer holding only a prefix counts
    // just when there are none. A whole-range holder at score 0 therefore yields nothing, with no
    // fallback to p2. A prefix must begin at the range's start and is cut at the peer's tip, so a
    // history from 11 cannot serve 10..=14. The empty range 10..=9 runs on to the tip, 20.
    const Case cases[] = {
        {"whole range wins over a prefix", {status(1, 20), status(2, 12)}, {}, {}, {10, 14}, "p1 10..=14"},
        {"whole-range holder at score 0: nothing", {status(1, 20), status(2, 12)}, {{1, 0.0}}, {}, {10, 14}, "none"},
        {"only a prefix is held", {status(2, 12)}, {}, {}, {10, 14}, "p2 10..=12"},
        {"history starts above the range", {status(1, 20, 11)}, {}, {}, {10, 14}, "none"},
        {"excluded even when the only holder", {status(1, 20)}, {}, {1}, {10, 14}, "none"},
        {"single candidate at score 0", {status(1, 20)}, {{1, 0.0}}, {}, {10, 14}, "none"},
        {"no peers", {}, {}, {}, {10, 14}, "none"},
        {"empty range takes the prefix pass", {status(1, 20)}, {}, {}, {10, 9}, "p1 10..=20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        for (const auto& s : c.peers) core.state.peers.emplace(s.peer_id, s);
        if (!c.scores.empty()) {
            // The scorer is swapped before any update so that Fixed decides the scores; peers
            // without a listed score stay at its initial 0.5.
            core.state.scorer = scoring::PeerScorer(std::make_unique<Fixed>(), core.clock.clock());
            for (const auto& [p, target] : c.scores) core.state.scorer.update_score(peer(p), Fixed::set(target));
        }
        std::set<PeerId> ex;
        for (auto p : c.excluded) ex.insert(peer(p));
        // The choice is random, so each row is drawn repeatedly and every draw must agree.
        for (int draw = 0; draw < 20; ++draw) {
            auto got = core.state.random_peer_with_except(c.range, ex);
            EXPECT_EQ(got ? name(got->first) + " " + range_text(got->second) : "none", c.expected);
        }
    }
}

TEST(SyncState, PeerChoiceFollowsScores) {
    // The fixed seed makes the 10000 draws below repeatable.
    Core core(Config{}, 42);
    core.state.peers.emplace(peer(1), status(1, 20));
    core.state.peers.emplace(peer(2), status(2, 20));
    for (int i = 0; i < 10; ++i) core.state.scorer.update_score(peer(2), scoring::SyncResult::failure());
    // p1 0.5, p2 0.5 * 0.85^10 ~ 0.098: p1 about 84% of the time.
    int p1 = 0;
    for (int i = 0; i < 10000; ++i)
        if (core.state.random_peer_with_except(Range{10, 14}, {})->first == peer(1)) ++p1;
    const double expected = 0.5 / (0.5 + 0.5 * std::pow(0.85, 10));
    // One standard deviation of this share is about 0.004, so 0.02 leaves roughly five.
    EXPECT_NEAR(p1 / 10000.0, expected, 0.02);
}

TEST(SyncMetrics, StatusInterarrival) {
    VirtualClock clk;
    const auto m = Metrics::make(10s, clk.clock());
    // The first status has no predecessor, so it is counted but gives no interval.
    m.status_received(2);
    EXPECT_EQ(m->status_total.get(), 1u);
    EXPECT_EQ(m->status_interarrival.snapshot().count, 0u);
    clk.advance(3s);
    m.status_received(2);
    EXPECT_DOUBLE_EQ(m->status_interarrival.snapshot().sum, 3.0);
    // The interval is scaled by peers over the configured period: 3 s * 2 / 10 s = 0.6.
    EXPECT_DOUBLE_EQ(m->status_interarrival_normalized.snapshot().sum, 0.6);
    clk.advance(1s);
    m.status_received(0);  // no normalised observation without peers
    EXPECT_EQ(m->status_interarrival.snapshot().count, 2u);
    EXPECT_EQ(m->status_interarrival_normalized.snapshot().count, 1u);

    const auto zero = Metrics::make(Nanos(0), clk.clock());
    // Bucket bounds scale with the configured period, the first being 0.05 of it: 0.5 for 10 s. A
    // zero period is treated as one microsecond here, so the bounds stay above zero.
    EXPECT_DOUBLE_EQ(zero->status_interarrival.snapshot().bounds[0], 0.05 * 1e-6);
    zero.status_received(3);
    clk.advance(1s);
    zero.status_received(3);
    // With a zero period there is nothing to normalise by, so the second status adds no normalised
    // observation.
    EXPECT_EQ(zero->status_interarrival_normalized.snapshot().count, 0u);
    EXPECT_DOUBLE_EQ(m->status_interarrival.snapshot().bounds[0], 0.5);
}

TEST(SyncMetrics, LatenciesAreObservedOncePerRequest) {
    VirtualClock clk;
    const auto m = Metrics::make(10s, clk.clock());
    // No request was recorded for height 7, so the response is counted but yields no latency.
    EXPECT_EQ(m.value_response_received(7), std::nullopt);
    EXPECT_EQ(m->value_responses_received.get(), 1u);
    EXPECT_EQ(m->value_client_latency.snapshot().count, 0u);

    m->request_sent_times.insert(10, clk.clock()());
    clk.advance(250ms);
    EXPECT_EQ(m.value_response_received(10), Nanos(250ms));
    EXPECT_EQ(m.value_response_received(10), std::nullopt);  // consumed

    m->request_received_times.insert(20, clk.clock()());
    clk.advance(1s);
    m.value_response_sent(20);
    // The first call used up the stored receive time, so this one raises the counter without a
    // second latency observation.
    m.value_response_sent(20);
    EXPECT_EQ(m->value_responses_sent.get(), 2u);
    EXPECT_EQ(m->value_server_latency.snapshot().count, 1u);
    EXPECT_DOUBLE_EQ(m->value_server_latency.snapshot().sum, 1.0);
}

TEST(SyncMetrics, GoldenExposition) {
    VirtualClock clk;
    tessaril::metrics::SharedRegistry root;
    const auto m = Metrics::register_in(root.with_moniker("node-1"), 10s, clk.clock());
    m->value_requests_sent.inc();
    m->sync_queue_heights.set(2);
    m->scores.observe_score(peer(1), 0.6);
    m.status_received(1);
    const std::string text = root.encode();
    std::ifstream f(TESSARIL_SYNC_METRICS_GOLDEN);
    // Setting the variable to any value, even an empty one, selects rewriting, since only its
    // presence is tested.
    if (std::getenv("TESSARIL_UPDATE_GOLDEN")) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the skip returns from the test.
        std::ofstream(TESSARIL_SYNC_METRICS_GOLDEN) << text;
        GTEST_SKIP() << "golden written";
    }
    ASSERT_TRUE(f) << "missing golden file";
    std::stringstream golden;
    golden << f.rdbuf();
    // The comparison is byte for byte, so a change to a metric's name, help text, bounds or order
    // shows up here.
    EXPECT_EQ(text, golden.str());
}

}  // namespace
