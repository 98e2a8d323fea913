/*
 * Exercises the reassembly of proposals from streamed messages, together with the stream id layout
 * and the proposal hash. Helpers build a four-message stream: Init at sequence 0, one data part at
 * 1, the Fin part at 2 and the end marker at 3. The tests insert these into a PartStreamsMap under
 * a peer; an insert gives nothing until the stream is complete, then hands out the whole
 * ProposalParts. They vary order, repeats, peers and volume, and read stream_count and
 * buffered_bytes to see what the map still holds. The last test goes both ways, splitting a
 * proposal and rebuilding it.
 */
#include "tessaril/consensus_bft/streaming.hpp"

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

namespace {

using namespace tessaril_bft;
using namespace tessaril_bft::streaming;

// resize fills only the bytes it adds, so the id is the two prefix bytes followed by 32 copies of
// n. The result is dereferenced unchecked, so these bytes must stay a form that from_bytes
// accepts.
PeerId peer(std::uint8_t n) {
    tessaril::Bytes b{0x12, 0x20};
    b.resize(34, n);
    return *PeerId::from_bytes(b);
}
Address addr(std::uint8_t b) {
    Address a;
    a.bytes.fill(b);
    return a;
}

// The round is 1 to agree with the stream id made in stream_of; only the height varies.
ProposalPart init_part(std::uint64_t h) { return {ProposalInit{Height(h), Round::some(1), Round::nil(), addr(7)}}; }
ProposalPart data_part(std::size_t n) { return {ProposalData{SharedBytes(tessaril::Bytes(n, 'x'))}}; }
ProposalPart fin_part() { return {ProposalFin{}}; }

StreamMessage data_msg(const es::StreamId& id, std::uint64_t seq, ProposalPart p) {
    return {id, seq, es::StreamContent<ProposalPart>::data(std::move(p))};
}
// The end marker is not fin_part: it carries no part, yet takes a sequence number of its own.
StreamMessage fin_msg(const es::StreamId& id, std::uint64_t seq) {
    return {id, seq, es::StreamContent<ProposalPart>::fin()};
}
// Id and Init are both made from h, so two heights give two separate streams.
std::vector<StreamMessage> stream_of(std::uint64_t h, std::size_t data = 10) {
    const auto id = stream_id_of(Height(h), Round::some(1));
    return {data_msg(id, 0, init_part(h)), data_msg(id, 1, data_part(data)), data_msg(id, 2, fin_part()), fin_msg(id, 3)};
}

TEST(StreamId, NodeLayoutAndTextForms) {
    const auto id = stream_id_of(Height(1), Round::some(0));
    // Height 1 fills the first eight bytes, big-endian, and round 0 the last four: 24 hex digits.
    EXPECT_EQ(id.to_string(), "000000000000000100000000");
    // A nil round gives the same id as round 0, so the id alone cannot tell the two apart.
    EXPECT_EQ(stream_id_of(Height(1), Round::nil()), id);
    EXPECT_EQ(debug_string(es::StreamId{}), "StreamId(b\"\")");
    EXPECT_EQ(debug_string(es::StreamId{SharedBytes(tessaril::Bytes{0, 'a', '"', 0xff, '\n'})}),
              "StreamId(b\"\\0a\\\"\\xff\\n\")");
    // Ids compare byte by byte and a proper prefix sorts first.
    EXPECT_LT(es::StreamId{SharedBytes(tessaril::Bytes{1})}, (es::StreamId{SharedBytes(tessaril::Bytes{1, 0})}));
}

TEST(PartStreamsMap, EveryOrderCompletesOnTheLast) {
    // next_permutation stops after the last sorted order, so the array must start ascending for
    // all 4! = 24 orders to be visited.
    std::array<int, 4> order{0, 1, 2, 3};
    int orders = 0;
    do {
        SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2] << order[3]);
        PartStreamsMap map;
        const auto msgs = stream_of(5);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(map.insert(peer(1), msgs[order[i]]));
        auto done = map.insert(peer(1), msgs[order[3]]);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->height, Height(5));
        EXPECT_EQ(done->proposer, addr(7));
        // Four messages give three parts, since the marker is not one of them, and they stand in
        // sequence order whatever the arrival order.
        ASSERT_EQ(done->parts.size(), 3u);
        EXPECT_EQ(done->parts[0], init_part(5));
        EXPECT_EQ(done->parts[1], data_part(10));
        EXPECT_EQ(done->parts[2], fin_part());
        // Completion removes the stream and gives back its bytes.
        EXPECT_EQ(map.stream_count(), 0u);
        EXPECT_EQ(map.buffered_bytes(), 0u);
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 24);
}

TEST(PartStreamsMap, DuplicatesLimitsAndPeers) {
    const auto msgs = stream_of(5);
    {
        SCOPED_TRACE("a duplicate changes nothing; after completion it opens a new stream");
        PartStreamsMap map;
        EXPECT_FALSE(map.insert(peer(1), msgs[0]));
        EXPECT_FALSE(map.insert(peer(1), msgs[0]));
        EXPECT_FALSE(map.insert(peer(1), msgs[1]));
        EXPECT_FALSE(map.insert(peer(1), msgs[2]));
        EXPECT_TRUE(map.insert(peer(1), msgs[3]));
        // The finished stream is gone, so this late repeat is taken as the first message of a new
        // one, which stays open with a count of 1.
        EXPECT_FALSE(map.insert(peer(1), msgs[3]));
        EXPECT_EQ(map.stream_count(), 1u);
    }
    {
        SCOPED_TRACE("sequence 16 drops the stream with its buffer");
        PartStreamsMap map;
        EXPECT_FALSE(map.insert(peer(1), msgs[0]));
        // The refusal also discards the Init already held, so the count falls from 1 to 0.
        EXPECT_FALSE(map.insert(peer(1), data_msg(msgs[0].stream_id, 16, data_part(1))));
        EXPECT_EQ(map.stream_count(), 0u);
        EXPECT_FALSE(map.insert(peer(1), msgs[1]));
        EXPECT_FALSE(map.insert(peer(1), msgs[2]));
        EXPECT_FALSE(map.insert(peer(1), msgs[3]));  // its Init went with the dropped stream
    }
    {
        SCOPED_TRACE("one id from two peers: two streams");
        PartStreamsMap map;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_FALSE(map.insert(peer(1), msgs[i]));
            EXPECT_FALSE(map.insert(peer(2), msgs[i]));
        }
        // Peer 2 finishes first and leaves peer 1's stream intact, because streams are kept per
        // peer as well as per id.
        EXPECT_TRUE(map.insert(peer(2), msgs[3]));
        EXPECT_TRUE(map.insert(peer(1), msgs[3]));
    }
    {
        SCOPED_TRACE("no Init at sequence 0: never completes");
        PartStreamsMap map;
        const auto& id = msgs[0].stream_id;
        EXPECT_FALSE(map.insert(peer(1), data_msg(id, 0, data_part(1))));
        EXPECT_FALSE(map.insert(peer(1), data_msg(id, 1, init_part(5))));
        // Three messages with the marker at 2 would be enough by count; only the missing Init at
        // sequence 0 holds the stream back.
        EXPECT_FALSE(map.insert(peer(1), fin_msg(id, 2)));
    }
    {
        SCOPED_TRACE("completion counts messages: Init 0, Data 5, marker 2");
        PartStreamsMap map;
        const auto& id = msgs[0].stream_id;
        EXPECT_FALSE(map.insert(peer(1), data_msg(id, 0, init_part(5))));
        EXPECT_FALSE(map.insert(peer(1), fin_msg(id, 2)));
        // The marker at 2 calls for 2 + 1 = 3 messages. This is the third, so the stream completes
        // although its sequence is 5 and nothing came at 1.
        auto done = map.insert(peer(1), data_msg(id, 5, data_part(3)));
        ASSERT_TRUE(done);
        EXPECT_EQ(done->parts.size(), 2u);
    }
}

TEST(PartStreamsMap, The65thStreamEvictsTheEarliest) {
    PartStreamsMap map;
    for (std::uint64_t h = 1; h <= 64; ++h) EXPECT_FALSE(map.insert(peer(1), stream_of(h)[0]));
    EXPECT_EQ(map.stream_count(), 64u);
    // The new stream is accepted and the one opened first makes room, so the count stays at 64.
    EXPECT_FALSE(map.insert(peer(1), stream_of(65)[0]));
    EXPECT_EQ(map.stream_count(), 64u);
    // Height 1 was evicted: the rest of it opens a new stream without Init.
    const auto first = stream_of(1);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(map.insert(peer(1), first[i]));
    // Reopening height 1 evicted height 2; height 3 keeps its Init and completes.
    const auto third = stream_of(3);
    for (std::size_t i = 1; i < 3; ++i) EXPECT_FALSE(map.insert(peer(1), third[i]));
    // The map now holds heights 3 to 65 and the reopened 1, again 64 streams, so height 3 was
    // never pushed out.
    EXPECT_TRUE(map.insert(peer(1), third[3]));
}

TEST(PartStreamsMap, ByteBudgetEvictsOthersThenDrops) {
    constexpr std::size_t MiB = 1u << 20;
    PartStreamsMap map;
    // Fifteen 4 MiB data parts fill 60 MiB in stream A.
    const auto a = stream_id_of(Height(1), Round::some(0));
    // Sequences 1 to 15 stay below the refused 16 and leave 0 free for the oversized message
    // further down.
    for (std::uint64_t q = 1; q <= 15; ++q) EXPECT_FALSE(map.insert(peer(1), data_msg(a, q, data_part(4 * MiB))));
    EXPECT_EQ(map.stream_count(), 1u);
    // A 4 MiB part of stream B does not fit: A, opened earlier, goes.
    const auto b = stream_of(2, 4 * MiB);
    EXPECT_FALSE(map.insert(peer(2), b[1]));
    // The count is still 1, but the stream is now B: A left with its 60 MiB.
    EXPECT_EQ(map.stream_count(), 1u);
    EXPECT_LE(map.buffered_bytes(), PartStreamsMap::MAX_BUFFERED_BYTES);
    EXPECT_FALSE(map.insert(peer(2), b[0]));
    EXPECT_FALSE(map.insert(peer(2), b[2]));
    EXPECT_TRUE(map.insert(peer(2), b[3]));
    EXPECT_EQ(map.buffered_bytes(), 0u);

    // One stream alone past the budget: the message and its stream go.
    for (std::uint64_t q = 1; q <= 15; ++q) EXPECT_FALSE(map.insert(peer(1), data_msg(a, q, data_part(4 * MiB))));
    // 60 + 5 = 65 MiB in one stream, with no other stream to evict, so its own buffer is dropped.
    EXPECT_FALSE(map.insert(peer(1), data_msg(a, 0, data_part(5 * MiB))));
    EXPECT_EQ(map.stream_count(), 0u);
    EXPECT_EQ(map.buffered_bytes(), 0u);
}

}  // namespace

#include "tessaril/keccak.hpp"

namespace {

TEST(ProposalHash, LayoutOfHeightRoundAndData) {
    std::array<std::uint8_t, 16> head{};
    // The height takes the first eight bytes, big-endian, so height 1 sets byte 7; bytes 8 to 15
    // stay zero for round 0.
    head[7] = 1;
    EXPECT_EQ(proposal_hash(Height(1), Round::some(0), {}), tessaril::keccak::keccak256(tessaril::ByteView(head)));
    // A nil round is hashed as eight 0xFF bytes, which keeps it distinct from round 0, unlike in
    // the stream id.
    for (std::size_t i = 8; i < 16; ++i) head[i] = 0xFF;
    EXPECT_EQ(proposal_hash(Height(1), Round::nil(), {}), tessaril::keccak::keccak256(tessaril::ByteView(head)));
    // Data pieces are hashed as one concatenation.
    const tessaril::Bytes ab{'a', 'b'}, c{'c'}, abc{'a', 'b', 'c'};
    const std::array<tessaril::ByteView, 2> split{tessaril::ByteView(ab), tessaril::ByteView(c)};
    const std::array<tessaril::ByteView, 1> whole{tessaril::ByteView(abc)};
    EXPECT_EQ(proposal_hash(Height(7), Round::some(3), split), proposal_hash(Height(7), Round::some(3), whole));
}

TEST(StreamMessages, PartsThenTheMarkerReassemble) {
    const ProposalParts parts{Height(5), Round::some(1), addr(7), {init_part(5), data_part(4), fin_part()}};
    const auto msgs = stream_messages(parts);
    ASSERT_EQ(msgs.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(msgs[i].sequence, i);
        EXPECT_EQ(msgs[i].stream_id, stream_id_of(Height(5), Round::some(1)));
    }
    EXPECT_TRUE(msgs[3].content.is_fin());
    PartStreamsMap map;
    std::optional<ProposalParts> done;
    // done is overwritten on each insert, so it is set after the loop only if the last message is
    // the one that completes the stream.
    for (const auto& m : msgs) done = map.insert(peer(1), m);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, parts);
}

}  // namespace
