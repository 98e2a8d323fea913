/*
 * Tests PeerScore without a router: connections are opened and closed by hand, penalties are
 * added, and refresh is called with made-up instants to bring on decay and expiry. One parameter
 * set serves all the tests, so the expected scores follow from its weights, and a changed weight
 * changes the numbers below.
 */
#include <gtest/gtest.h>

#include "tessaril/libp2p/gossipsub_score.hpp"

namespace tessaril::libp2p::gossipsub {
namespace {

using std::chrono::seconds;
const PeerScore::Instant T0{};

// Peers are repeatable and differ for n up to 65535, since the low two bytes of n go into the
// secret.
PeerId peer(std::uint32_t n) {
    std::array<std::uint8_t, Keypair::ED25519_SECRET_SIZE> secret{};
    secret[0] = static_cast<std::uint8_t>(n);
    secret[1] = static_cast<std::uint8_t>(n >> 8);
    return Keypair::ed25519_from_secret(secret).public_key().to_peer_id();
}

// The BFT network's parameters.
ScoreParams bft_params() {
    ScoreParams p;
    p.topic_score_cap = 3600.0;
    p.app_specific_weight = 100.0;
    p.ip_colocation_weight = -5.0;
    p.ip_colocation_threshold = 10.0;
    p.behaviour_penalty_weight = -10.0;
    p.behaviour_penalty_threshold = 0.0;
    p.behaviour_penalty_decay = 0.2;
    p.slow_peer_weight = -0.2;
    p.slow_peer_threshold = 0.0;
    p.slow_peer_decay = 0.2;
    p.decay_to_zero = 0.1;
    p.retain_score = seconds(3600);
    return p;
}

TEST(GossipsubScore, ApplicationScoreNeedsStatistics) {
    PeerScore s(bft_params());
    EXPECT_FALSE(s.set_application_score(peer(1), 200));
    s.connection_opened(peer(1), "10.0.0.1");
    EXPECT_TRUE(s.set_application_score(peer(1), 200));
    // The application score is multiplied by its weight: 200 * 100 = 20000.
    EXPECT_DOUBLE_EQ(s.score(peer(1)), 20000.0);
}

TEST(GossipsubScore, IpColocationBeyondTheThreshold) {
    struct Case {
        const char* name;
        std::size_t peers_on_ip;
        bool whitelisted;
        double expect;
    };
    // The penalty is the square of the excess over 10 peers, times -5. Twelve peers are 2 over,
    // giving 2 * 2 * -5 = -20, and twenty are 10 over, giving -500.
    const Case cases[] = {
        {"ten peers: at the threshold", 10, false, 0.0},
        {"eleven peers", 11, false, -5.0},
        {"twelve peers", 12, false, -20.0},
        {"twenty peers", 20, false, -500.0},
        {"whitelisted address", 20, true, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whitelist entry goes into the copy before PeerScore is built from it.
        ScoreParams p = bft_params();
        if (c.whitelisted) p.ip_colocation_whitelist.insert("127.0.0.1");
        PeerScore s(p);
        for (std::uint32_t i = 0; i < c.peers_on_ip; ++i) s.connection_opened(peer(i), "127.0.0.1");
        // A second connection of the same peer does not count it twice.
        s.connection_opened(peer(0), "127.0.0.1");
        EXPECT_DOUBLE_EQ(s.score(peer(0)), c.expect);
        // Peers that share the address carry the same penalty, whichever connected first.
        EXPECT_DOUBLE_EQ(s.score(peer(1)), c.expect);
    }
}

TEST(GossipsubScore, PenaltiesDecayToZero) {
    PeerScore s(bft_params());
    const PeerId a = peer(1), b = peer(2);
    s.connection_opened(a, "10.0.0.1");
    s.connection_opened(b, "10.0.0.2");
    s.add_behaviour_penalty(a, 3);  // squared
    s.add_slow_peer_penalty(b, 5);  // linear
    // A refresh multiplies the counters by 0.2. The behaviour counter goes 3, 0.6, 0.12, and the
    // next value 0.024 is below decay_to_zero 0.1 and becomes 0. Squared and times -10 that is
    // -90, -3.6, -0.144, 0. The slow-peer counter goes 5, 1, 0.2, then 0.04 becomes 0.
    const double behaviour[] = {-90.0, -3.6, -0.144, 0.0};
    const double slow[] = {-1.0, -0.2, -0.04, 0.0};
    for (std::size_t step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        EXPECT_NEAR(s.score(a), behaviour[step], 1e-9);
        EXPECT_NEAR(s.score(b), slow[step], 1e-9);
        // Refreshing after the checks lets step 0 see the penalties before any decay.
        s.refresh(T0 + seconds(static_cast<long>(step + 1)));
    }
}

TEST(GossipsubScore, GraftingDuringBackoffFallsBelowTheGraylist) {
    PeerScore s(bft_params());
    const ScoreThresholds t;
    s.connection_opened(peer(1), "10.0.0.1");
    s.add_behaviour_penalty(peer(1), 15);
    EXPECT_LT(s.score(peer(1)), t.graylist);  // -10 * 15^2 = -2250
}

TEST(GossipsubScore, StatisticsOutliveTheLastConnectionForTheRetainTime) {
    PeerScore s(bft_params());
    const PeerId a = peer(1);
    s.connection_opened(a, "10.0.0.1");
    s.connection_opened(a, "10.0.0.2");
    ASSERT_TRUE(s.set_application_score(a, 4));
    s.connection_closed(a, "10.0.0.1", T0);
    s.refresh(T0 + seconds(7200));  // one connection still open
    EXPECT_TRUE(s.has_stats(a));
    // Retention counts from the instant given when the last connection closes: 10 s plus 3600 s
    // ends at 3610 s. At 3609 s the statistics are still there.
    s.connection_closed(a, "10.0.0.2", T0 + seconds(10));
    s.refresh(T0 + seconds(3609));
    // The application score does not decay: 4 * 100 is still 400 after two refreshes.
    EXPECT_DOUBLE_EQ(s.score(a), 400.0);
    s.refresh(T0 + seconds(3610));
    EXPECT_FALSE(s.has_stats(a));
    EXPECT_DOUBLE_EQ(s.score(a), 0.0);
    EXPECT_FALSE(s.set_application_score(a, 4));
}

}  // namespace
}  // namespace tessaril::libp2p::gossipsub
