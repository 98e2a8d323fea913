/*
 * These tests pin the mapping between channels and their topic names in both pub/sub protocols,
 * the choice of transport from a listen address, and the default configuration. The topic tests
 * take a ChannelNames, turn a channel into a gossipsub string or a broadcast Topic, and feed that
 * back to the recognising functions. The same table of names has to go to both directions, since
 * the names can be configured. The tests share no state and need no network; peer ids and parsed
 * addresses come from the nettest helpers.
 */
#include "tessaril/network/channel.hpp"

#include <gtest/gtest.h>

#include "tessaril/network/config.hpp"
#include "test_support.hpp"

namespace {

using namespace qor_rarodadezuva_network;
using nettest::addr;
using Topic = tessaril::libp2p::broadcast::Topic;

TEST(Channel, ValuesAndTextForms) {
    EXPECT_EQ(static_cast<int>(Channel::Consensus), 0);
    EXPECT_EQ(static_cast<int>(Channel::Liveness), 1);
    EXPECT_EQ(static_cast<int>(Channel::ProposalParts), 2);
    EXPECT_EQ(static_cast<int>(Channel::Sync), 3);
    EXPECT_EQ(to_string(Channel::ProposalParts), "ProposalParts");
    EXPECT_EQ(to_string(Channel::Liveness), "Liveness");
    // Compares the sequence as well as the members: the consensus list runs 0, 2, 1 by enum value,
    // so sorting it would fail here.
    EXPECT_EQ((std::vector<Channel>(std::begin(CONSENSUS_CHANNELS), std::end(CONSENSUS_CHANNELS))),
              (std::vector<Channel>{Channel::Consensus, Channel::ProposalParts, Channel::Liveness}));
}

TEST(Channel, EveryChannelRoundTripsThroughBothTopicForms) {
    const ChannelNames names;
    for (auto ch : {Channel::Consensus, Channel::Liveness, Channel::ProposalParts, Channel::Sync}) {
        SCOPED_TRACE(std::string(to_string(ch)));
        EXPECT_EQ(channel::from_gossipsub_topic_hash(channel::gossipsub_topic(ch, names), names), ch);
        auto t = channel::broadcast_topic(ch, names);
        // Stops the test before t is dereferenced below, since building a broadcast topic can fail
        // on a long name.
        ASSERT_TRUE(t);
        EXPECT_EQ(channel::from_broadcast_topic(*t, names), ch);
        EXPECT_TRUE(channel::has_broadcast_topic(*t, names));
    }
    EXPECT_EQ(channel::gossipsub_topic(Channel::ProposalParts, names), "/proposal_parts");  // no digest
}

TEST(Channel, RecognitionIsExact) {
    const ChannelNames names;
    struct Case {
        const char* name;
        tessaril::Bytes topic;
        std::optional<Channel> expect;
    };
    auto bytes = [](std::string_view s) { return tessaril::Bytes(s.begin(), s.end()); };
    // Five characters plus one zero byte give a six-byte topic. It must not be taken for "/sync",
    // so recognition has to compare lengths and may not treat a trailing zero as padding.
    auto sync_zero = bytes("/sync");
    sync_zero.push_back(0);
    const Case broadcast_cases[] = {
        {"the name itself", bytes("/sync"), Channel::Sync},
        {"the name and a zero byte (length 6)", sync_zero, std::nullopt},
        {"other letter case", bytes("/Sync"), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : broadcast_cases) {
        SCOPED_TRACE(c.name);
        auto t = Topic::make(tessaril::ByteView(c.topic));
        ASSERT_TRUE(t);
        EXPECT_EQ(channel::from_broadcast_topic(*t, names), c.expect);
        // The yes/no query must agree with the lookup: it is true exactly for the rows where a
        // channel is expected.
        EXPECT_EQ(channel::has_broadcast_topic(*t, names), c.expect.has_value());
    }
    const std::pair<std::string, std::optional<Channel>> gossip_cases[] = {
        {"/liveness", Channel::Liveness},
        {"/liveness ", std::nullopt},
        {"/Liveness", std::nullopt},
        // a base64 digest, the form hashed topics take
        {"1V2J1K4kBGXNWZYxcXf3d4bP7i2gmi9KyE2XsqXZQVM=", std::nullopt},
    };
    // Gossipsub topics are matched as plain strings, so a trailing space or a capital letter is
    // enough to make one unknown.
    for (const auto& [hash, expect] : gossip_cases) {
        SCOPED_TRACE(hash);
        EXPECT_EQ(channel::from_gossipsub_topic_hash(hash, names), expect);
        EXPECT_EQ(channel::has_gossipsub_topic(hash, names), expect.has_value());
    }
}

// Nothing stops a configuration from giving several channels one name, so the lookup needs a fixed
// order. With three equal names ProposalParts wins over Liveness and Sync; once Consensus has the
// name too, it comes first. The second half uses the broadcast lookup, which shows that the order
// is not special to gossipsub.
TEST(Channel, EqualNamesResolveInRecognitionOrder) {
    ChannelNames names;
    names.liveness = "/same";
    names.sync = "/same";
    names.proposal_parts = "/same";
    EXPECT_EQ(channel::from_gossipsub_topic_hash("/same", names), Channel::ProposalParts);
    names.consensus = "/same";
    EXPECT_EQ(channel::from_broadcast_topic(*Topic::make(std::string_view("/same")), names), Channel::Consensus);
}

TEST(Channel, NameTooLongForABroadcastTopic) {
    ChannelNames names;
    // The slash counts: 1 + 63 = 64 bytes is refused, while 1 + 62 = 63 bytes below is the longest
    // name that fits.
    names.sync = "/" + std::string(63, 's');
    auto t = channel::broadcast_topic(Channel::Sync, names);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "topic name of 64 bytes is longer than 63 bytes");
    names.sync = "/" + std::string(62, 's');
    EXPECT_TRUE(channel::broadcast_topic(Channel::Sync, names));
}

TEST(TransportProtocol, FromListenAddress) {
    const auto id = nettest::peer(1).to_base58();
    struct Case {
        std::string address;
        std::optional<TransportProtocol> expect;
    };
    // The protocol is read from the address parts in order. A bare udp part decides nothing, so
    // "/udp/27000" gives no transport until a quic or quic-v1 part follows, and a trailing p2p
    // part does not change the result.
    const Case cases[] = {
        {"/ip4/0.0.0.0/tcp/27000", TransportProtocol::Tcp},
        {"/ip4/0.0.0.0/udp/27000/quic-v1", TransportProtocol::Quic},
        {"/ip4/0.0.0.0/udp/27000/quic", TransportProtocol::Quic},
        {"/ip4/0.0.0.0/udp/27000", std::nullopt},
        {"/ip6/::/tcp/27000/p2p/" + id, TransportProtocol::Tcp},
        {"/dns4/node.example/tcp/1/p2p/" + id, TransportProtocol::Tcp},
        {"/ip4/1.2.3.4/udp/1/quic-v1/tcp/2", TransportProtocol::Quic},  // the first one decides
        {"/p2p/" + id, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(transport_protocol::from_multiaddr(addr(c.address)), c.expect);
    }
    EXPECT_EQ(transport_protocol::from_multiaddr(tessaril::libp2p::Multiaddr()), std::nullopt);
    // Where from_multiaddr answers with an empty optional, for_listen_addr returns an error that
    // quotes the address.
    auto refused = transport_protocol::for_listen_addr(addr("/ip4/0.0.0.0/udp/27000"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No valid transport protocol found in listen address: /ip4/0.0.0.0/udp/27000");
}

TEST(Config, Defaults) {
    const Config c;
    EXPECT_EQ(c.idle_connection_timeout, std::chrono::seconds(900));
    EXPECT_EQ(c.transport, TransportProtocol::Tcp);
    EXPECT_EQ(c.pubsub_protocol, PubSubProtocol::GossipSub);
    // Compares the whole aggregate at once, so a changed default in one of its fields fails this
    // line.
    EXPECT_EQ(c.gossipsub, (GossipSubConfig{6, 12, 4, 2, false, false, true}));
    // The lengths follow from the default names: "/consensus" has 10 characters, "/proposal_parts"
    // 15, "/sync" 5 and "/liveness" 9.
    EXPECT_EQ(c.channel_names.consensus.size(), 10u);
    EXPECT_EQ(c.channel_names.proposal_parts.size(), 15u);
    EXPECT_EQ(c.channel_names.sync.size(), 5u);
    EXPECT_EQ(c.channel_names.liveness.size(), 9u);
    // The sync limit is 10 * 1024 * 1024 bytes and the pub/sub limit below is 4 * 1024 * 1024.
    EXPECT_EQ(c.sync_max_response_size, 10485760u);
    EXPECT_EQ(c.pubsub_max_message_size, 4194304u);
    EXPECT_FALSE(c.discovery.enabled);
    EXPECT_EQ(c.discovery.max_connections_per_ip, 50u);
    EXPECT_TRUE(c.consensus_enabled);
    EXPECT_TRUE(c.sync_enabled);
}

}  // namespace
