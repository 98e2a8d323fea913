/*
 * Checks the broadcast wire format and the subscription state machine without a network. The frame
 * tests run tables of worked byte strings through the encoder and decoder, including the kind and
 * text of each refusal. The state tests play the swarm's part by hand: they report connections and
 * incoming stream bytes to a BroadcastState and inspect the events and the Send entries it hands
 * back. Order matters there, because a peer must be connected and its subscribe frame delivered
 * before a broadcast on that topic has a receiver. Bytes are written as hex throughout, so that a
 * failure can be read against the format.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessaril/hex.hpp"
#include "tessaril/libp2p/broadcast.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/log.hpp"

namespace tessaril::libp2p::broadcast {
namespace {

Bytes unhex(std::string_view h) { return hex::decode(h).value(); }

Topic topic(std::string_view name) { return Topic::make(name).value(); }

// Derives the id from a fixed secret that differs only in its first byte, so peer(1) is the same
// peer on each call and peer(2) is another one.
PeerId peer(std::uint8_t n) {
    std::array<std::uint8_t, Keypair::ED25519_SECRET_SIZE> secret{};
    secret[0] = n;
    return Keypair::ed25519_from_secret(secret).public_key().to_peer_id();
}

TEST(BroadcastTopic, RefusesNamesTheHeaderCannotCarry) {
    // The header byte holds the topic length above two kind bits, which leaves six bits for it: 63
    // << 2 is 252 and fits, while 64 << 2 is 256 and leaves 0 in the byte.
    const std::string name63(63, 'x');
    const std::string name64(64, 'x');
    auto ok = Topic::make(name63);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->length(), 63U);

    // A 64-byte name would be written with topic length 0 and misread by
    // every receiver.
    auto refused = Topic::make(name64);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, BroadcastError::Kind::TopicTooLong);
    EXPECT_EQ(refused.error().message(), "topic name of 64 bytes is longer than 63 bytes");
}

TEST(BroadcastTopic, EqualWhenLengthAndBufferAre) {
    EXPECT_EQ(topic("/sync"), topic("/sync"));
    EXPECT_NE(topic("/sync"), topic("/Sync"));
    // The buffer is padded with zeros, so "/sync" and "/sync" plus a zero byte fill it identically
    // and differ only in length, 5 against 6. Comparing buffers alone would merge two different
    // topics.
    const std::uint8_t with_zero[] = {'/', 's', 'y', 'n', 'c', 0};
    const Topic padded = Topic::make(ByteView(with_zero)).value();
    EXPECT_EQ(padded.buffer(), topic("/sync").buffer());
    EXPECT_NE(padded, topic("/sync"));
    EXPECT_EQ(topic("/sync").debug(), "Topic(\"/sync\")");
    EXPECT_EQ(padded.debug(), "Topic(\"/sync\\x00\")");
}

// One row serves both directions: kind, topic and payload must encode to frame_hex, and frame_hex
// must decode to the same frame.
struct FrameCase {
    const char* name;
    FrameKind kind;
    std::string_view topic;
    std::string_view payload_hex;
    std::string_view frame_hex;
};

// A frame is a varint body length, a header byte of (topic length << 2) | kind, the topic, then
// the payload. Kinds are 0 subscribe, 1 broadcast and 2 unsubscribe. For AB on /sync the header is
// (5 << 2) | 1 = 0x15 and the body is 1 + 5 + 1 = 7 bytes, which gives 07 15, the topic and ab.
// The 63-byte topic has header 0xfc and body length 64, or 0x40.
const FrameCase FRAMES[] = {
    {"subscribe /sync", FrameKind::Subscribe, "/sync", "", "06142f73796e63"},
    {"broadcast of AB on /sync", FrameKind::Broadcast, "/sync", "ab", "07152f73796e63ab"},
    {"unsubscribe /sync", FrameKind::Unsubscribe, "/sync", "", "06162f73796e63"},
    {"broadcast with an empty payload", FrameKind::Broadcast, "/sync", "", "06152f73796e63"},
    {"empty topic", FrameKind::Subscribe, "", "", "0100"},
    {"63-byte topic", FrameKind::Subscribe,
     "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "",
     "40fc2f6161616161616161616161616161616161616161616161616161616161616161616161616161616161616161616161616161616161616161616161616161"},
};

TEST(BroadcastFrame, EncodesAndDecodesTheWorkedBytes) {
    for (const auto& c : FRAMES) {
        SCOPED_TRACE(c.name);
        const Frame frame{c.kind, topic(c.topic), unhex(c.payload_hex)};
        EXPECT_EQ(hex::encode(encode_frame(frame)), c.frame_hex);
        auto back = decode_frame(unhex(c.frame_hex), 1024);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, frame);
    }
}

TEST(BroadcastFrame, SubscribeCarriesNoPayloadAndTrailingStreamBytesAreIgnored) {
    // The encoder drops a payload set on a subscribe frame: the length stays 6 and the ab is not
    // written.
    EXPECT_EQ(hex::encode(encode_frame(Frame{FrameKind::Subscribe, topic("/sync"), unhex("ab")})), "06142f73796e63");
    // A subscribe body longer than its topic: the extra bytes are not a payload.
    auto sub = decode_frame(unhex("07142f73796e63ab"), 1024);
    ASSERT_TRUE(sub);
    EXPECT_TRUE(sub->payload.empty());
    // The length says 7 bytes, which end with ab. The cd ef after them lie outside the frame and
    // are neither payload nor an error.
    auto bc = decode_frame(unhex("07152f73796e63abcdef"), 1024);
    ASSERT_TRUE(bc);
    EXPECT_EQ(hex::encode(bc->payload), "ab");
}

// max_size is set per row because the outcome of some rows depends on the limit; both the error
// kind and its exact text are compared.
struct RefusalCase {
    const char* name;
    std::string_view input_hex;
    std::size_t max_size;
    BroadcastError::Kind kind;
    std::string_view text;
};

// Several rows also fix which check comes first. The huge length has no body behind it, yet it is
// reported as too large and not as truncated, so the limit is tested before any body is awaited.
// In "topic length past the end", header 0x14 asks for 5 topic bytes, but a 5-byte body has only 4
// left after the header. 86 00 spells 6 in two bytes where one would do.
const RefusalCase REFUSALS[] = {
    {"empty frame", "00", 1024, BroadcastError::Kind::EmptyFrame, "empty frame"},
    {"larger than the maximum", "07152f73796e63ab", 6, BroadcastError::Kind::FrameTooLarge,
     "frame of 7 bytes is larger than the maximum of 6 bytes"},
    {"huge length refused before reading", "ffffffff0f", 4194304, BroadcastError::Kind::FrameTooLarge,
     "frame of 4294967295 bytes is larger than the maximum of 4194304 bytes"},
    {"topic length past the end", "05142f73796e", 1024, BroadcastError::Kind::TopicPastEnd,
     "topic of 5 bytes runs past the end of a 5-byte frame"},
    {"kind 3", "06172f73796e63", 1024, BroadcastError::Kind::InvalidKind, "invalid frame kind 3"},
    {"kind 3 with no topic", "0103", 1024, BroadcastError::Kind::InvalidKind, "invalid frame kind 3"},
    {"stream ends inside the body", "07152f73796e63", 1024, BroadcastError::Kind::Truncated,
     "stream ended after 6 of 7 frame bytes"},
    {"no length", "", 1024, BroadcastError::Kind::Length, "frame length: not enough input bytes"},
    {"non-minimal length", "8600", 1024, BroadcastError::Kind::Length,
     "frame length: encoding is not minimal (has trailing zero bytes)"},
};

TEST(BroadcastFrame, RefusesMalformedFrames) {
    for (const auto& c : REFUSALS) {
        SCOPED_TRACE(c.name);
        auto r = decode_frame(unhex(c.input_hex), c.max_size);
        // A decoder that accepts the input ends the test here, before error() is read from a
        // result that holds none.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message(), c.text);
    }
}

TEST(BroadcastFrame, LimitIsInclusive) {
    // The body is exactly 7 bytes; the same bytes with a maximum of 6 are refused in the table
    // above.
    EXPECT_TRUE(decode_frame(unhex("07152f73796e63ab"), 7));
}

// The subscription life cycle of a peer with two connections.
TEST(BroadcastState, TracksSubscriptionsAcrossTwoConnections) {
    BroadcastState s;
    const PeerId a = peer(1);
    const Topic sync = topic("/sync");
    // subscribe and unsubscribe append the frames to send to the caller's vector, and their return
    // value says whether the local set changed.
    std::vector<Send> sent;
    ASSERT_TRUE(s.subscribe(sync, sent));
    EXPECT_TRUE(sent.empty());  // nobody connected yet
    EXPECT_FALSE(s.subscribe(sync, sent));

    // First connection: our topics are announced on it; the second gets nothing.
    auto hello = s.on_connection_established(a, 10);
    ASSERT_EQ(hello.size(), 1U);
    EXPECT_EQ(hello[0], (Send{a, 10, unhex("06142f73796e63")}));
    // Announcements are made once for each peer, not for each connection, so a further connection
    // carries none.
    EXPECT_TRUE(s.on_connection_established(a, 11).empty());

    auto ev = s.on_stream(a, unhex("06142f73796e63"));
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::get<Subscribed>(*ev), (Subscribed{a, sync}));
    EXPECT_EQ(s.peer_topics(a), std::vector<Topic>{sync});

    auto out = s.broadcast(sync, unhex("ab"));
    ASSERT_EQ(out.size(), 1U);  // one connection of the peer, not both
    EXPECT_EQ(out[0], (Send{a, 10, unhex("07152f73796e63ab")}));

    // Closing one of two connections keeps the peer's topics.
    s.on_connection_closed(a, 10);
    EXPECT_EQ(s.peer_topics(a), std::vector<Topic>{sync});
    out = s.broadcast(sync, unhex("ab"));
    ASSERT_EQ(out.size(), 1U);
    // Connection 10 is gone, so the peer is now reached over 11. Handing out a closed id would
    // lose the message.
    EXPECT_EQ(out[0].connection, 11U);

    // The last close forgets them; a reconnect starts afresh.
    s.on_connection_closed(a, 11);
    EXPECT_FALSE(s.is_connected(a));
    EXPECT_TRUE(s.peer_topics(a).empty());
    EXPECT_EQ(s.on_connection_established(a, 12).size(), 1U);
    // The reconnected peer has not sent a subscribe frame again, so it is on no topic and gets
    // nothing, although it was on /sync before.
    EXPECT_TRUE(s.broadcast(sync, unhex("ab")).empty());
}

TEST(BroadcastState, SubscribeTellsEveryPeerAndUnsubscribeThoseOnTheTopic) {
    BroadcastState s;
    const PeerId a = peer(1), b = peer(2);
    const Topic sync = topic("/sync"), other = topic("/other");
    // Nothing is announced on either connection, because there is no local topic yet.
    EXPECT_TRUE(s.on_connection_established(a, 1).empty());
    EXPECT_TRUE(s.on_connection_established(b, 2).empty());
    ASSERT_TRUE(s.on_stream(b, encode_frame(Frame{FrameKind::Subscribe, sync, {}})));
    ASSERT_TRUE(s.on_stream(a, encode_frame(Frame{FrameKind::Subscribe, other, {}})));

    std::vector<Send> sent;
    ASSERT_TRUE(s.subscribe(sync, sent));
    // A new subscription goes to both peers, including a, which is only on /other: each has to
    // know our topics in order to send to us.
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].peer, a);
    EXPECT_EQ(sent[1].peer, b);

    sent.clear();
    ASSERT_TRUE(s.unsubscribe(sync, sent));
    // Only b is on /sync, so only b is told. The local set is what unsubscribe changes; b's own
    // subscription stays until its frame arrives below.
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0], (Send{b, 2, unhex("06162f73796e63")}));
    EXPECT_FALSE(s.unsubscribe(sync, sent));

    // Broadcast does not need a local subscription, only peers on the topic.
    EXPECT_EQ(s.broadcast(other, unhex("01")).size(), 1U);

    auto ev = s.on_stream(b, unhex("06162f73796e63"));
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::get<Unsubscribed>(*ev), (Unsubscribed{b, sync}));
    EXPECT_TRUE(s.peer_topics(b).empty());
}

TEST(BroadcastState, ReportsMessagesOnAnyTopicAndRefusalsChangeNothing) {
    BroadcastState s(Config{8});
    const PeerId a = peer(1);
    (void)s.on_connection_established(a, 1);
    // There is no local subscription to /sync here. A message is reported whatever its topic, so
    // filtering is left to the user of the events.
    auto ev = s.on_stream(a, unhex("07152f73796e63ab"));
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::get<Received>(*ev), (Received{a, topic("/sync"), unhex("ab")}));

    ASSERT_TRUE(s.on_stream(a, unhex("06142f73796e63")));
    // The three are an empty frame, kind 3, and a 9-byte body against the limit of 8. The last is
    // an unsubscribe for /sync, so it would visibly remove the topic if it were applied before
    // being refused.
    for (std::string_view bad : {"00", "06172f73796e63", "09162f73796e63ababab"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(s.on_stream(a, unhex(bad)));
        EXPECT_EQ(s.peer_topics(a), std::vector<Topic>{topic("/sync")});
    }
}

TEST(BroadcastState, DropsAndLogsAFrameOverTheLimit) {
    auto capture = std::make_shared<log::CaptureSubscriber>();
    // Must be in place before the broadcasts below, or the record would go elsewhere. It is
    // declared after the capture it uses and is therefore destroyed first.
    log::ScopedSubscriber guard(capture);
    BroadcastState s(Config{7});
    const PeerId a = peer(1);
    (void)s.on_connection_established(a, 1);
    // Puts the peer on the topic, so that the empty result below comes from the size and not from
    // a lack of receivers.
    ASSERT_TRUE(s.on_stream(a, unhex("06142f73796e63")));
    EXPECT_EQ(s.broadcast(topic("/sync"), unhex("ab")).size(), 1U);  // 7 bytes: at the limit
    EXPECT_TRUE(s.broadcast(topic("/sync"), unhex("abcd")).empty());
    const auto records = capture->records();
    // Exactly one record: the frame of 1 + 5 + 1 = 7 bytes passes without logging, and only the
    // one of 8 bytes is reported.
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].message, "Dropping a broadcast frame of 8 bytes larger than the maximum of 7 bytes");
}

TEST(BroadcastState, CountsInItsSubRegistry) {
    metrics::Registry registry;
    BroadcastState s(Config{7}, registry);
    const PeerId a = peer(1);
    std::vector<Send> sent;
    ASSERT_TRUE(s.subscribe(topic("/sync"), sent));
    // Counts as the first sent frame. The subscribe before it had no peer to tell and adds
    // nothing; the accepted broadcast below makes the total two.
    EXPECT_EQ(s.on_connection_established(a, 1).size(), 1U);
    ASSERT_TRUE(s.on_stream(a, unhex("06142f73796e63")));
    EXPECT_FALSE(s.on_stream(a, unhex("00")));
    EXPECT_EQ(s.broadcast(topic("/sync"), unhex("ab")).size(), 1U);
    EXPECT_TRUE(s.broadcast(topic("/sync"), unhex("abcd")).empty());

    const std::string text = metrics::encode_text(registry);
    // The newline after each number makes the match exact, since "2" alone would also be found in
    // "20". The oversized broadcast has a counter of its own and is left out of the frames sent.
    for (const char* line : {"broadcast_frames_sent_total 2\n", "broadcast_frames_received_total 1\n",
                             "broadcast_invalid_frames_total 1\n", "broadcast_oversized_broadcasts_total 1\n",
                             "broadcast_peers 1\n", "broadcast_topics 1\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
}

}  // namespace
}  // namespace tessaril::libp2p::broadcast
