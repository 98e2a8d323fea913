/*
 * Checks the Kademlia message codec against a JSON fixture of messages written by js and against
 * hand-built frames. Fixture bytes are decoded and encoded again and must come back unchanged;
 * decoded peers also go through parse_peer and make_peer. The fixture is loaded once and shared,
 * and some tests pick entries by index, so its order matters. Bad frames must give an exact error
 * kind and text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tessaril/hex.hpp"
#include "tessaril/libp2p/kad_proto.hpp"

namespace tessaril::libp2p::kad {
namespace {

Bytes unhex(const std::string& h) { return hex::decode(h).value(); }

// Parsed on the first call and kept for the run. The lambda returns a value, so a fatal ASSERT
// cannot be used in it: a missing file is recorded, then the parse throws.
const nlohmann::json& oracle() {
    static const nlohmann::json doc = [] {
        std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/kad_messages.json");
        EXPECT_TRUE(in.good()) << "missing fixture kad_messages.json";
        return nlohmann::json::parse(in);
    }();
    return doc;
}

TEST(KademliaMessage, ReadsAndRewritesWhatJsWrote) {
    for (const auto& c : oracle().at("messages")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const Bytes bytes = unhex(c.at("message"));
        auto m = decode_message(bytes);
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ(encode_message(*m), bytes);
        auto framed = decode_message_frame(encode_message_frame(*m));
        ASSERT_TRUE(framed);
        EXPECT_EQ(framed->message, *m);
    }
}

TEST(KademliaMessage, FindNodeResponseGivesPeersAndAddresses) {
    const auto& doc = oracle();
    auto m = decode_message(unhex(doc.at("messages").at(1).at("message")));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, MessageType::FindNode);
    EXPECT_EQ(m->key, unhex(doc.at("peer_ids").at(0)));
    ASSERT_EQ(m->closer_peers.size(), 2U);
    EXPECT_EQ(m->closer_peers[0].connection, static_cast<std::int32_t>(ConnectionType::Connected));
    auto p = parse_peer(m->closer_peers[0]);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->peer.to_bytes(), unhex(doc.at("peer_ids").at(1)));
    ASSERT_EQ(p->addresses.size(), 2U);
    EXPECT_EQ(p->addresses[0].to_string(), "/ip4/127.0.0.1/tcp/27000");
    EXPECT_EQ(p->addresses[1].to_string(), "/ip6/::1/tcp/27001");

    // Our own form of the same peer is what js wrote.
    EXPECT_EQ(make_peer(p->peer, {p->addresses[0].with(Component::p2p(p->peer)), p->addresses[1]},
                        ConnectionType::Connected),
              m->closer_peers[0]);

    auto cluster = decode_message(unhex(doc.at("messages").at(5).at("message")));
    ASSERT_TRUE(cluster);
    EXPECT_EQ(cluster->cluster_level_raw, -1);
}

TEST(KademliaMessage, ParsePeerSkipsUnreadableAddressesAndRefusesBadIds) {
    Peer peer = make_peer(PeerId::from_bytes(unhex(oracle().at("peer_ids").at(2))).value(),
                          {Multiaddr::parse("/ip4/10.0.0.1/tcp/1").value()});
    // Both bytes have the varint continuation bit set, so no protocol code can be read. The entry
    // goes first to show that parsing carries on to the good address behind it.
    peer.addrs.insert(peer.addrs.begin(), Bytes{0xff, 0xff});
    auto p = parse_peer(peer);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->addresses.size(), 1U);
    EXPECT_EQ(p->addresses[0].to_string(), "/ip4/10.0.0.1/tcp/1");

    peer.id = Bytes{0x01};
    auto bad = parse_peer(peer);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, KadError::Kind::PeerId);
}

TEST(KademliaMessage, RefusesOversizedAndMalformedMessages) {
    struct Case {
        const char* name;
        Bytes input;
        KadError::Kind kind;
        std::string text;
    };
    Bytes at_limit;  // a PING whose key makes the body exactly 16,384 bytes
    {
        // The type field takes 2 bytes; the key's tag and two-byte length take 3. With 16,379 key
        // bytes the body is 16,384.
        KadMessage m{MessageType::Ping, 0, Bytes(16384 - 2 - 3, 0xaa), {}, {}, {}};
        at_limit = encode_message_frame(m);
    }
    Bytes over = at_limit;
    // 16,384 and 16,385 both need a three-byte varint, so the prefix can be overwritten in place;
    // the extra byte makes the body match its new length.
    over[0] = 0x81;
    over[1] = 0x80;
    over[2] = 0x01;  // 16,385
    over.push_back(0);
    // The first byte of the hex inputs is the frame length. In "0508041203" it promises 5 and 4
    // follow, so Truncated is reported before the protobuf reader sees that the key is cut short
    // too.
    const Case cases[] = {
        {"length over 16,384, before reading", over, KadError::Kind::TooLarge,
         "Kademlia message of 16385 bytes is larger than the maximum of 16384 bytes"},
        {"unknown message type", unhex("020806"), KadError::Kind::UnknownType, "unknown Kademlia message type 6"},
        {"negative message type", unhex("0b08ffffffffffffffffff01"), KadError::Kind::UnknownType,
         "unknown Kademlia message type -1"},
        {"cut short", unhex("0508041203"), KadError::Kind::Truncated, "input ended after 4 of 5 Kademlia message bytes"},
        {"peer past its end", unhex("02420a"), KadError::Kind::Protobuf,
         "Kademlia message protobuf: Message.closerPeers: length 10 runs past the end of the input"},
        {"no length", Bytes{}, KadError::Kind::Length, "Kademlia message length: not enough input bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_message_frame(c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message(), c.text);
    }
    auto ok = decode_message_frame(at_limit);
    ASSERT_TRUE(ok) << ok.error().message();
    // The count includes the three-byte length prefix: 16,387 in all.
    EXPECT_EQ(ok->consumed, at_limit.size());
    EXPECT_EQ(encode_message(ok->message).size(), MAX_MESSAGE_SIZE);
}

}  // namespace
}  // namespace tessaril::libp2p::kad
