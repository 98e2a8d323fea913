/*
 * Exercises the two free functions that route a channel to one of two optional transports,
 * GossipSub or Broadcast, picked by a protocol argument. Each call looks up the member for that
 * protocol, turns the channel into that transport's topic through ChannelNames, and forwards it; a
 * missing member, an unusable name or a refusal by the transport comes back as an error value. The
 * fakes record what reaches them, so the tests can check order and content.
 */
#include "tessaril/network/pubsub.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace qor_rarodadezuva_network;
using tessaril::proto::SharedBytes;

// Records calls in arrival order and accepts everything, so an error seen in a Broadcast test
// comes from the routing code in front of it.
class FakeBroadcast final : public BroadcastMember {
public:
    void subscribe(const BroadcastTopic& t) override { topics.push_back(t); }
    void broadcast(const BroadcastTopic& t, SharedBytes p) override { sent.emplace_back(t, std::move(p)); }
    std::vector<BroadcastTopic> topics;
    std::vector<std::pair<BroadcastTopic, SharedBytes>> sent;
};

TEST(PubSub, AbsentMembers) {
    const ChannelNames names;
    // Holds neither transport, so both protocols must fail, each with its own text.
    const PubSubMembers none;
    struct Case {
        PubSubProtocol protocol;
        const char* text;
    };
    for (const auto& c : {Case{PubSubProtocol::GossipSub, "GossipSub not enabled"},
                          Case{PubSubProtocol::Broadcast, "Broadcast not enabled"}}) {
        SCOPED_TRACE(c.text);
        auto s = pubsub::subscribe(none, c.protocol, {}, names);  // an empty list still checks presence
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.text);
        auto payload = SharedBytes(tessaril::Bytes{1, 2});
        auto p = pubsub::publish(none, c.protocol, Channel::Consensus, names, payload);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message(), c.text);
    }
}

TEST(PubSub, SubscribesInOrderAndPublishes) {
    const ChannelNames names;
    nettest::FakeGossipSub gs;
    FakeBroadcast bc;
    const PubSubMembers members{&gs, &bc};
    ASSERT_TRUE(pubsub::subscribe(members, PubSubProtocol::GossipSub, CONSENSUS_CHANNELS, names));
    ASSERT_TRUE(pubsub::subscribe(members, PubSubProtocol::GossipSub, CONSENSUS_CHANNELS, names));  // again: no error
    // A repeated subscription is forwarded again instead of being filtered out, which gives six
    // entries in the order of CONSENSUS_CHANNELS.
    EXPECT_EQ(gs.subscriptions, (std::vector<std::string>{"/consensus", "/proposal_parts", "/liveness", "/consensus",
                                                          "/proposal_parts", "/liveness"}));
    const Channel sync[] = {Channel::Sync};
    ASSERT_TRUE(pubsub::subscribe(members, PubSubProtocol::Broadcast, sync, names));
    ASSERT_EQ(bc.topics.size(), 1u);
    // Broadcast topics are not plain strings, so the check maps the topic back to its channel with
    // the same names.
    EXPECT_EQ(channel::from_broadcast_topic(bc.topics[0], names), Channel::Sync);
    // An empty list is fine once the member is present, the counterpart of the empty list that
    // fails in AbsentMembers.
    ASSERT_TRUE(pubsub::subscribe(members, PubSubProtocol::Broadcast, {}, names));

    ASSERT_TRUE(pubsub::publish(members, PubSubProtocol::Broadcast, Channel::Sync, names, SharedBytes(tessaril::Bytes{7})));
    ASSERT_TRUE(pubsub::publish(members, PubSubProtocol::GossipSub, Channel::Liveness, names, SharedBytes(tessaril::Bytes{8})));
    ASSERT_EQ(gs.published.size(), 1u);
    EXPECT_EQ(gs.published[0].first, "/liveness");
    // From here the fake rejects publishing with this text, and the caller must receive it
    // unchanged.
    gs.refuse = "no peers subscribed to the topic";
    auto refused = pubsub::publish(members, PubSubProtocol::GossipSub, Channel::Liveness, names, SharedBytes(tessaril::Bytes{9}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "no peers subscribed to the topic");
}

TEST(PubSub, ChannelNameTooLongForBroadcastIsAnError) {
    ChannelNames names;
    // One slash and 70 letters make 71 bytes, over the limit of 63 for a broadcast topic. The
    // length is checked when the name is converted, so it surfaces as an error from subscribe.
    names.sync = "/" + std::string(70, 'x');
    FakeBroadcast bc;
    const Channel sync[] = {Channel::Sync};
    auto r = pubsub::subscribe({nullptr, &bc}, PubSubProtocol::Broadcast, sync, names);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "topic name of 71 bytes is longer than 63 bytes");
}

}  // namespace
