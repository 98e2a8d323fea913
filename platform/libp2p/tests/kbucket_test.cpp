/*
 * Drives the Kademlia routing table on invented time: each time-dependent call is handed an
 * Instant, so the sixty-second wait is tested without sleeping. Peers come from small integers
 * through a fixed secret, which keeps keys and bucket placement the same on each run. The fixture
 * begins with a bucket of 20 entries already full, and its tests follow one newcomer through the
 * pending slot until it is promoted, dropped or refused. Reads taking a time can themselves change
 * the table, so the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "tessaril/libp2p/kbucket.hpp"
#include "tessaril/log.hpp"

namespace tessaril::libp2p::kad {
namespace {

using std::chrono::seconds;

// Puts the low 16 bits of n, low byte first, into an otherwise fixed secret: n = 1000 (0x03e8)
// gives bytes 0xe8, 0x03. Numbers that differ by a multiple of 65536 therefore give the same peer.
PeerId peer(std::uint32_t n) {
    std::array<std::uint8_t, Keypair::ED25519_SECRET_SIZE> secret{};
    secret[0] = static_cast<std::uint8_t>(n);
    secret[1] = static_cast<std::uint8_t>(n >> 8);
    secret[2] = 0x5a;
    return Keypair::ed25519_from_secret(secret).public_key().to_peer_id();
}

// An arbitrary origin; the tests depend on offsets from it, not on the real clock.
const Instant T0{};
const Multiaddr ADDR = Multiaddr::parse("/ip4/127.0.0.1/tcp/27000").value();

/// Peers falling into `bucket` of `local`, in a fixed order.
std::vector<PeerId> peers_in_bucket(const PeerId& local, std::size_t bucket, std::size_t count) {
    std::vector<PeerId> out;
    const Key lk = Key::of(local);
    // Tries candidates from 1000 up, so `local`, made from 0, is not among them. About half of
    // random keys land in bucket 255, a quarter in 254 and an eighth in 253, which keeps the
    // search short. A low bucket would match so rarely that candidates would start repeating
    // first.
    for (std::uint32_t n = 1000; out.size() < count; ++n) {
        const PeerId p = peer(n);
        // bucket_index is empty when two keys are equal, and an empty optional compares unequal to
        // any bucket number.
        if (lk.bucket_index(Key::of(p)) == bucket) out.push_back(p);
    }
    return out;
}

TEST(KademliaKey, BucketIsTheHighestDifferingBit) {
    Key zero;
    Key k = zero;
    EXPECT_EQ(zero.bucket_index(k), std::nullopt);
    // Bytes are big-endian, so byte i, bit b is index 8 * (31 - i) + b. Bits set earlier stay set:
    // with byte 31 at 0x80 and byte 30 at 0x01 the higher bit wins, giving 8 * 1 + 0 = 8, and the
    // top bit of byte 0 gives 8 * 31 + 7 = 255.
    k.bytes[31] = 0x01;
    EXPECT_EQ(zero.bucket_index(k), 0U);
    k.bytes[31] = 0x80;
    EXPECT_EQ(zero.bucket_index(k), 7U);
    k.bytes[30] = 0x01;
    EXPECT_EQ(zero.bucket_index(k), 8U);
    k.bytes[0] = 0x80;
    EXPECT_EQ(zero.bucket_index(k), 255U);
    // Keys are SHA-256 of the peer-id bytes.
    const PeerId p = peer(1);
    EXPECT_EQ(Key::of(p), Key::of_bytes(p.to_bytes()));
}

TEST(KademliaTable, AddAddressOutcomes) {
    const PeerId local = peer(0), a = peer(1), b = peer(2);
    RoutingTable table(local);
    struct Case {
        const char* name;
        PeerId peer;
        Multiaddr address;
        AddResult expect;
    };
    // The cases run in order on one table: the two refusals must leave nothing behind, and "same
    // address again" means something only after "new peer" has stored the bare address.
    const Case cases[] = {
        {"own id", local, ADDR, {AddOutcome::Failed, AddFailure::OwnId}},
        {"address naming another peer", a, ADDR.with(Component::p2p(b)), {AddOutcome::Failed, AddFailure::OtherPeer}},
        {"new peer", a, ADDR, {AddOutcome::Success, AddFailure::None}},
        {"same address again", a, ADDR.with(Component::p2p(a)), {AddOutcome::Success, AddFailure::None}},
        {"second address", a, Multiaddr::parse("/ip4/10.0.0.1/tcp/1").value(), {AddOutcome::Success, AddFailure::None}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(table.add_address(c.peer, c.address, T0), c.expect);
    }
    EXPECT_EQ(table.size(), 1U);
    const Entry* e = table.entry(a, T0);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->addresses.size(), 2U);  // qualified with /p2p/, no duplicate
    EXPECT_EQ(e->addresses[0], ADDR.with(Component::p2p(a)));
    EXPECT_EQ(e->addresses[1].peer_id(), a);
    // Being named inside a refused address does not enter a peer into the table.
    EXPECT_EQ(table.entry(b, T0), nullptr);
}

struct KademliaFullBucket : ::testing::Test {
    PeerId local = peer(0);
    RoutingTable table{local};
    // Twenty to fill the bucket, p[20] for the pending slot and p[21] to be turned away.
    std::vector<PeerId> p = peers_in_bucket(local, 255, 22);

    void SetUp() override {
        for (std::size_t i = 0; i < 20; ++i) {
            ASSERT_EQ(table.add_address(p[i], ADDR, T0).outcome, AddOutcome::Success);
        }
    }
    // Returns the peers of the one occupied bucket, least recently seen first. Reading at `now`
    // also applies a pending entry whose wait is over, so a later `now` can alter what following
    // calls find.
    std::vector<PeerId> bucket(Instant now) {
        auto views = table.buckets(now);
        EXPECT_EQ(views.size(), 1U);
        return views.empty() ? std::vector<PeerId>{} : views[0].peers;
    }
};

TEST_F(KademliaFullBucket, PendingEntryReplacesTheLeastRecentlySeenAfterSixtySeconds) {
    auto capture = std::make_shared<log::CaptureSubscriber>();
    log::ScopedSubscriber guard(capture);

    EXPECT_EQ(table.add_address(p[20], ADDR, T0), (AddResult{AddOutcome::Pending, AddFailure::None}));
    EXPECT_TRUE(table.is_pending(p[20]));
    // Adding the pending peer again neither fails nor restarts its wait: it still enters at T0 +
    // 60, not T0 + 61.
    EXPECT_EQ(table.add_address(p[20], ADDR, T0 + seconds(1)).outcome, AddOutcome::Pending);
    // The pending slot is taken: the next newcomer is refused and logged.
    EXPECT_EQ(table.add_address(p[21], ADDR, T0 + seconds(1)), (AddResult{AddOutcome::Failed, AddFailure::BucketFull}));
    const auto records = capture->records();
    // A single record shows that taking the pending slot logs nothing to this subscriber; the
    // refusal does.
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(records[0].message, "Bucket full. Peer not added to routing table");
    ASSERT_EQ(records[0].fields.size(), 1U);
    EXPECT_EQ(records[0].fields[0], (log::Field{"peer", p[21].to_base58()}));

    // Seeing others does not save the least recently seen one.
    EXPECT_TRUE(table.mark_seen(p[5], T0 + seconds(30)));
    auto before = bucket(T0 + seconds(59));
    EXPECT_EQ(before.front(), p[0]);
    EXPECT_EQ(before.back(), p[5]);
    EXPECT_TRUE(table.take_applied().empty());

    // The wait ends at exactly sixty seconds. p[0] leaves, p[1] moves to the front and the
    // newcomer joins at the back, so the size stays 20.
    auto after = bucket(T0 + seconds(60));
    ASSERT_EQ(after.size(), 20U);
    EXPECT_EQ(std::count(after.begin(), after.end(), p[0]), 0);
    EXPECT_EQ(after.front(), p[1]);
    EXPECT_EQ(after.back(), p[20]);
    EXPECT_FALSE(table.is_pending(p[20]));
    // Each record names the inserted peer first, then the one it displaced.
    EXPECT_EQ(table.take_applied(), (std::vector<Applied>{{p[20], p[0]}}));
}

TEST_F(KademliaFullBucket, SeenAgainKeepsItsPlace) {
    ASSERT_EQ(table.add_address(p[20], ADDR, T0).outcome, AddOutcome::Pending);
    // The entry it would replace answers within the wait.
    EXPECT_EQ(table.add_address(p[0], ADDR, T0 + seconds(59)).outcome, AddOutcome::Success);
    // The newcomer is dropped, not turned against the next oldest entry, p[1]; the read at T0 +
    // 120 confirms it does not come in later.
    EXPECT_FALSE(table.is_pending(p[20]));
    auto now = bucket(T0 + seconds(120));
    EXPECT_EQ(now.back(), p[0]);
    EXPECT_EQ(std::count(now.begin(), now.end(), p[20]), 0);
    // The slot is free for the next newcomer.
    EXPECT_EQ(table.add_address(p[21], ADDR, T0 + seconds(120)).outcome, AddOutcome::Pending);
}

TEST_F(KademliaFullBucket, AnyReadAppliesTheExpiredPendingEntry) {
    ASSERT_EQ(table.add_address(p[20], ADDR, T0).outcome, AddOutcome::Pending);
    EXPECT_EQ(table.entry(p[20], T0 + seconds(59)), nullptr);
    // This read, not a timer, performs the swap, so p[0] is already gone on the next line.
    EXPECT_NE(table.entry(p[20], T0 + seconds(60)), nullptr);
    EXPECT_EQ(table.entry(p[0], T0 + seconds(60)), nullptr);
}

TEST_F(KademliaFullBucket, RemovalPromotesThePendingEntryAtOnce) {
    ASSERT_EQ(table.add_address(p[20], ADDR, T0).outcome, AddOutcome::Pending);
    EXPECT_TRUE(table.remove(p[7]));
    // Read at T0, with no time passed: a free place ends the wait early.
    EXPECT_NE(table.entry(p[20], T0), nullptr);
    EXPECT_EQ(table.size(), 20U);
    // The displaced peer recorded is the removed p[7], not the least recently seen p[0].
    EXPECT_EQ(table.take_applied(), (std::vector<Applied>{{p[20], p[7]}}));
    EXPECT_FALSE(table.remove(p[7]));
}

TEST(KademliaTable, WalksBucketsNearestFirstInEntryOrder) {
    const PeerId local = peer(0);
    RoutingTable table(local);
    const auto far = peers_in_bucket(local, 255, 3);
    const auto mid = peers_in_bucket(local, 254, 2);
    const auto near = peers_in_bucket(local, 253, 1);
    // Farthest group first, so the expected nearest-first result cannot come from insertion order.
    for (const auto* group : {&far, &mid, &near}) {
        for (const PeerId& q : *group) ASSERT_EQ(table.add_address(q, ADDR, T0).outcome, AddOutcome::Success);
    }
    // The time equals that of insertion, so the move to the back must come from the call itself,
    // not from comparing timestamps.
    ASSERT_TRUE(table.mark_seen(far[0], T0));
    const std::vector<BucketView> expect = {
        {253, {near[0]}},
        {254, {mid[0], mid[1]}},
        {255, {far[1], far[2], far[0]}},
    };
    EXPECT_EQ(table.buckets(T0), expect);
}

TEST(KademliaTable, ClosestPeersByXorDistance) {
    const PeerId local = peer(0);
    RoutingTable table(local);
    std::vector<PeerId> all;
    for (std::uint32_t n = 1; n <= 200; ++n) {
        const PeerId q = peer(n);
        // Near half of the 200 peers fall into bucket 255, which holds 20, so many are left
        // pending or refused. Keeping just the successes makes `all` the exact table contents to
        // compare against.
        if (table.add_address(q, ADDR, T0).outcome == AddOutcome::Success) all.push_back(q);
    }
    // A target other than `local`, so walking the buckets outward from the local key would not by
    // itself give the right order.
    const Key target = Key::of(peer(9999));
    std::sort(all.begin(), all.end(), [&](const PeerId& a, const PeerId& b) {
        return target.distance(Key::of(a)) < target.distance(Key::of(b));
    });
    const auto got = table.closest(target, 20, T0);
    ASSERT_EQ(got.size(), 20U);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].peer, all[i]) << i;
    // Asking for more peers than the table holds returns what there is.
    EXPECT_EQ(table.closest(target, 1000, T0).size(), all.size());
}

}  // namespace
}  // namespace tessaril::libp2p::kad
