/*
 * Runs the duplicate cache and the message cache on hand-made one-byte ids. Time is passed in as
 * offsets from a fixed instant, so expiry is exact and needs no waiting. The message cache has no
 * clock here: its windows move when the test calls shift.
 */
#include <gtest/gtest.h>

#include "tessaril/libp2p/gossipsub_cache.hpp"

namespace tessaril::libp2p::gossipsub {
namespace {

using std::chrono::seconds;
const Instant T0{};

MessageId id(std::uint8_t n) { return MessageId{n}; }
Message msg(std::string topic, std::uint8_t n) {
    Message m;
    m.topic = std::move(topic);
    m.data = Bytes{n};
    return m;
}

TEST(GossipsubDuplicateCache, ForgetsIdsAfterTheirTime) {
    DuplicateCache seen;
    EXPECT_TRUE(seen.insert(id(1), T0));
    EXPECT_FALSE(seen.insert(id(1), T0 + seconds(30)));  // not renewed by a repeat
    EXPECT_TRUE(seen.insert(id(2), T0 + seconds(30)));
    EXPECT_TRUE(seen.contains(id(1), T0 + seconds(59)));
    // The lifetime ends at exactly 60 s: an id inserted at T0 is known at 59 s and forgotten at 60
    // s.
    EXPECT_FALSE(seen.contains(id(1), T0 + seconds(60)));
    EXPECT_TRUE(seen.contains(id(2), T0 + seconds(60)));
    EXPECT_TRUE(seen.insert(id(1), T0 + seconds(60)));  // seen afresh
    EXPECT_FALSE(seen.contains(id(2), T0 + seconds(90)));
    EXPECT_EQ(seen.size(), 1U);
}

TEST(GossipsubMessageCache, GossipsTheLastThreeOfFiveWindows) {
    MessageCache cache;  // 5 windows, 3 gossiped
    for (std::uint8_t w = 0; w < 6; ++w) {
        ASSERT_TRUE(cache.put(id(w), msg("/consensus", w)));
        ASSERT_TRUE(cache.put(id(100 + w), msg("/liveness", w)));
        // The last round is not followed by a shift, so window 5 stays the current one. Six rounds
        // with five shifts push window 0 out.
        if (w < 5) cache.shift();
    }
    // Windows now hold, newest first: 5, 4, 3, 2, 1; window 0 is gone.
    EXPECT_EQ(cache.gossip_ids("/consensus"), (std::vector<MessageId>{id(5), id(4), id(3)}));
    EXPECT_EQ(cache.gossip_ids("/liveness"), (std::vector<MessageId>{id(105), id(104), id(103)}));
    EXPECT_TRUE(cache.gossip_ids("/other").empty());
    EXPECT_EQ(cache.get(id(0)), nullptr);
    ASSERT_NE(cache.get(id(1)), nullptr);  // served on IWANT though no longer gossiped
    EXPECT_EQ(cache.get(id(1))->data, Bytes{1});
    // Five windows with two messages each are left.
    EXPECT_EQ(cache.size(), 10U);
    // A second put under a known id is refused and must leave the first message in place.
    EXPECT_FALSE(cache.put(id(5), msg("/consensus", 9)));
    EXPECT_EQ(cache.get(id(5))->data, Bytes{5});
}

}  // namespace
}  // namespace tessaril::libp2p::gossipsub
