// The discovery messages' CBOR form, the Peers-request limiter on a driven
// clock, and the two outbound-candidate selectors.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "tessaril/discovery/protocol.hpp"
#include "tessaril/discovery/rate_limiter.hpp"
#include "tessaril/discovery/selector.hpp"
#include "tessaril/log.hpp"

namespace {

using namespace qor_rarodadezuva_discovery;
namespace lp = tessaril::libp2p;
using tessaril::Bytes;
using tessaril::log::CaptureSubscriber;
using tessaril::log::ScopedSubscriber;

// Turns spaced hex text into bytes, two digits at a time, skipping spaces between pairs: "81 99"
// gives 0x81 and 0x99. Empty text gives no bytes, which the "empty" case below uses, and a single
// digit left at the end is ignored.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Derives a peer id from a number, the same one on every run. The low 16 bits go into the secret,
// so 1001 (0x3E9) gives bytes E9 and 03; numbers that differ only above those bits would give the
// same peer.
lp::PeerId peer(std::uint32_t n) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = static_cast<std::uint8_t>(n);
    secret[1] = static_cast<std::uint8_t>(n >> 8);
    secret[2] = 1;
    return lp::Keypair::ed25519_from_secret(secret).public_key().to_peer_id();
}

// ---------------------------------------------------------------- CBOR

TEST(DiscoveryCodec, EncodesTheWorkedBytes) {
    struct Case {
        const char* name;
        Bytes got;
        const char* want;
    };
    // The record 01 17 18 shows two rules at once. Records are arrays of integers, not byte
    // strings, and an integer above 0x17 takes a prefix byte, so the three values are written as
    // 01 17 18 18. The last case has an empty second record, which is kept as an empty array.
    const Case cases[] = {
        {"request Connect", encode(Request::connect()), "A1 67 43 6F 6E 6E 65 63 74 80"},
        {"response Connect true", encode(Response::connect(true)), "A1 67 43 6F 6E 6E 65 63 74 F5"},
        {"response Connect false", encode(Response::connect(false)), "A1 67 43 6F 6E 6E 65 63 74 F4"},
        {"request Peers 01 17 18", encode(Request::peers({hex("01 17 18")})), "A1 65 50 65 65 72 73 81 83 01 17 18 18"},
        {"request Peers empty", encode(Request::peers({})), "A1 65 50 65 65 72 73 80"},
        {"response Peers two", encode(Response::peers({hex("FF"), {}})), "A1 65 50 65 65 72 73 82 81 18 FF 80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, hex(c.want));
    }
    // Covers a record too long for the short length forms: 300 is 0x012C, so its array header
    // takes three bytes, 99 01 2C. It starts at offset 8, after the map header, the 6 bytes of the
    // "Peers" key and the one-byte header of the record list.
    const auto big = encode(Request::peers({Bytes(300, 0x07)}));
    // Makes sure the range taken on the next line lies inside the buffer.
    ASSERT_GE(big.size(), 11u);
    EXPECT_EQ(Bytes(big.begin() + 7, big.begin() + 11), hex("81 99 01 2C"));
    // Each 0x07 fits in one byte, so the total is 7 + 1 + 3 + 300 = 311.
    EXPECT_EQ(big.size(), 7u + 1 + 3 + 300);
}

TEST(DiscoveryCodec, RoundTrips) {
    std::vector<Bytes> records;
    // Record i has 11 * i bytes, from 0 up to 319, so the lengths pass both 23 and 255, where the
    // array header grows. Having 30 records takes the outer list past 23 as well.
    for (int i = 0; i < 30; ++i) {
        Bytes r;
        for (int j = 0; j < i * 11; ++j) r.push_back(static_cast<std::uint8_t>(j * 7 + i));
        records.push_back(r);
    }
    for (const auto& req : {Request::connect(), Request::peers({}), Request::peers(records)}) {
        auto back = decode_request(encode(req));
        // An assertion rather than an expectation, because the next line dereferences the result.
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, req);
    }
    for (const auto& resp : {Response::connect(true), Response::connect(false), Response::peers(records)}) {
        auto back = decode_response(encode(resp));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, resp);
    }
}

// Each input departs from the accepted form in some way, and the request flag picks the decoder
// that has to refuse it.
TEST(DiscoveryCodec, RefusesWhatIsNotAMessage) {
    struct Case {
        const char* name;
        const char* bytes;
        bool request;
    };
    // Some of these are valid CBOR and are refused only because the message form is stricter: a
    // byte string for a record, a list of indefinite length, or a second map entry. The case
    // "count past the input" announces 0x7FFFFFFF records with no bytes after the count, so the
    // count alone must not be believed.
    const Case cases[] = {
        {"unknown variant", "A1 64 50 69 6E 67 80", true},
        {"unknown variant in a response", "A1 64 50 69 6E 67 F5", false},
        {"Connect with a non-empty array", "A1 67 43 6F 6E 6E 65 63 74 81 01", true},
        {"Connect answer not a bool", "A1 67 43 6F 6E 6E 65 63 74 01", false},
        {"Connect answer null", "A1 67 43 6F 6E 6E 65 63 74 F6", false},
        {"map of two entries", "A2 67 43 6F 6E 6E 65 63 74 80 65 50 65 65 72 73 80", true},
        {"record as a byte string", "A1 65 50 65 65 72 73 81 43 01 17 18", true},
        {"record byte above 255", "A1 65 50 65 65 72 73 81 81 19 01 00", false},
        {"indefinite record list", "A1 65 50 65 65 72 73 9F FF", true},
        {"trailing byte", "A1 67 43 6F 6E 6E 65 63 74 80 00", true},
        {"cut short", "A1 65 50 65 65 72 73 82 81 01", false},
        {"count past the input", "A1 65 50 65 65 72 73 9A 7F FF FF FF", true},
        {"empty", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto b = hex(c.bytes);
        if (c.request) EXPECT_FALSE(decode_request(b));
        else EXPECT_FALSE(decode_response(b));
    }
}

// ---------------------------------------------------------------- limiter

struct DrivenClock {
    // Shared so that the limiter's clock and the test look at the same instant: a later advance()
    // is seen by a limiter that was built earlier.
    std::shared_ptr<tessaril::runtime::Instant> now =
        std::make_shared<tessaril::runtime::Instant>(tessaril::runtime::Clock::now());
    DiscoveryRateLimiter::Clock clock() const {
        // The pointer is captured by value, so the function keeps the instant alive even if it
        // outlives this struct.
        return [n = now] { return *n; };
    }
    void advance(std::chrono::seconds s) { *now += s; }
};

// Six requests fit in a window. The seventh and eighth are violations 1 and 2 and are only
// limited; the ninth is violation 3 and asks for a disconnect. The tenth gets the same answer
// without being counted, which is why the count stays at 3.
TEST(RateLimiter, RequestsWindowsAndViolations) {
    using R = RateLimitResult;
    DrivenClock t;
    DiscoveryRateLimiter l(t.clock());
    const auto a = peer(1);
    std::vector<R> got;
    for (int i = 0; i < 10; ++i) got.push_back(l.check_request(a));
    EXPECT_EQ(got, (std::vector<R>{R::Allowed, R::Allowed, R::Allowed, R::Allowed, R::Allowed, R::Allowed,
                                   R::RateLimited, R::RateLimited, R::Disconnect, R::Disconnect}));
    EXPECT_EQ(l.violation_count(a), 3u);
    // A new window does not lift the disconnect while the violations are remembered.
    t.advance(std::chrono::seconds(599));
    // 599 s is far past the 60 s window, but one second short of the 600 s for which violations
    // are remembered.
    EXPECT_EQ(l.check_request(a), R::Disconnect);
    t.advance(std::chrono::seconds(1));
    EXPECT_EQ(l.check_request(a), R::Allowed);
    EXPECT_EQ(l.violation_count(a), 0u);
    // The second member is the number of requests in the current window. It is 1 because the
    // allowed request opened a fresh window.
    EXPECT_EQ(l.request_windows.at(a).second, 1u);
}

// Separates the two kinds of memory: the request window, which restarts after 60 s or when the
// peer is removed, and the violations, which outlast both. A peer cannot clear its record by
// reconnecting.
TEST(RateLimiter, WindowOpensAfterSixtySecondsAndRemovePeerKeepsViolations) {
    using R = RateLimitResult;
    DrivenClock t;
    DiscoveryRateLimiter l(t.clock());
    const auto a = peer(1);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(l.check_request(a), R::Allowed);
    t.advance(std::chrono::seconds(59));
    EXPECT_EQ(l.check_request(a), R::RateLimited);  // violation 1
    t.advance(std::chrono::seconds(1));
    EXPECT_EQ(l.check_request(a), R::Allowed);      // new window
    // Five more, as the request that opened the new window was the first of its six.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(l.check_request(a), R::Allowed);
    EXPECT_EQ(l.check_request(a), R::RateLimited);  // violation 2
    // Drops the request window only. The peer gets six new requests at once, but its next
    // violation is the third and leads to a disconnect.
    l.remove_peer(a);
    EXPECT_FALSE(l.request_windows.contains(a));
    EXPECT_EQ(l.violation_count(a), 2u);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(l.check_request(a), R::Allowed);
    EXPECT_EQ(l.check_request(a), R::Disconnect);   // violation 3 after the reconnect
}

// A peer that stays away never triggers its own clean-up, so the sweep has to happen when some
// other peer asks. Here 50 peers make seven requests each and leave one violation apiece.
TEST(RateLimiter, OldViolationsOfPeersThatNeverAskAgainAreSwept) {
    DrivenClock t;
    DiscoveryRateLimiter l(t.clock());
    for (std::uint32_t p = 0; p < 50; ++p)
        for (int i = 0; i < 7; ++i) (void)l.check_request(peer(p));
    EXPECT_EQ(l.violations.size(), 50u);
    // At 599 s the violations are one second too young to go.
    t.advance(std::chrono::seconds(599));
    (void)l.check_request(peer(1000));
    EXPECT_EQ(l.violations.size(), 50u);  // not old enough yet
    // The clock is now at 660 s, past the 600 s memory and more than one 60 s window after the
    // request at 599 s, so the sweep may run again.
    t.advance(std::chrono::seconds(61));
    (void)l.check_request(peer(1001));
    EXPECT_TRUE(l.violations.empty());
    EXPECT_EQ(l.request_windows.size(), 2u);  // the two fresh askers
}

// The request at 570 s is placed so that its sweep comes 30 s before the violation expires. That
// leaves a stretch, here 610 s, in which the entry is old enough to go but the next sweep is not
// due yet.
TEST(RateLimiter, SweepRunsAtMostOncePerWindow) {
    DrivenClock t;
    DiscoveryRateLimiter l(t.clock());
    for (int i = 0; i < 7; ++i) (void)l.check_request(peer(1));  // violation at 0 s; first sweep at 0 s
    t.advance(std::chrono::seconds(570));
    (void)l.check_request(peer(2));  // sweep at 570 s: the violation is not old enough
    EXPECT_TRUE(l.violations.contains(peer(1)));
    t.advance(std::chrono::seconds(40));
    (void)l.check_request(peer(3));  // 610 s: old enough, but the last sweep was 40 s ago
    EXPECT_TRUE(l.violations.contains(peer(1)));
    t.advance(std::chrono::seconds(20));
    (void)l.check_request(peer(4));  // 630 s: a window after the last sweep
    EXPECT_FALSE(l.violations.contains(peer(1)));
}

// ---------------------------------------------------------------- selectors

struct Buckets final : DiscoveryClient {
    // The list a test fills in for the selectors to read. The other overrides give fixed answers
    // and record nothing, so this is the only thing that varies.
    std::vector<lp::kad::BucketView> buckets;
    lp::kad::AddResult add_address(const lp::PeerId&, const lp::Multiaddr&) override { return {}; }
    OutboundRequestKey send_request(const lp::PeerId&, Request) override { return 0; }
    tessaril::Result<void, Response> send_response(ResponseChannel, Response) override { return {}; }
    std::vector<lp::kad::BucketView> kbuckets() override { return buckets; }
};

// Builds the discovered map from bare peer ids. All entries share one public key, unrelated to the
// ids, so only the map key tells the peers apart.
DiscoveredPeers discovered(const std::vector<lp::PeerId>& peers) {
    DiscoveredPeers out;
    const auto key = lp::Keypair::ed25519_from_secret(std::array<std::uint8_t, 32>{}).public_key();
    for (const auto& p : peers) out.emplace(p, lp::identify::Info{key, "", "", {}, {}, std::nullopt, std::nullopt});
    return out;
}

// Consecutive peers, so peers(1, 3) is peer(1), peer(2) and peer(3), and tests can name a member
// by its number or its position.
std::vector<lp::PeerId> peers(std::uint32_t from, std::uint32_t count) {
    std::vector<lp::PeerId> out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(peer(from + i));
    return out;
}

// A generator fixed by n, which makes a failing draw repeatable.
tessaril::runtime::Rng seeded(std::uint8_t n) {
    tessaril::runtime::Rng::Seed s{};
    s[0] = n;
    return tessaril::runtime::Rng::from_seed(s);
}

// Two ways of having nothing to give, with the same answer: candidates exist but none are asked
// for, and three are asked for but neither buckets nor discovered peers hold any.
TEST(Selector, BothAnswerNoCandidatesForZero) {
    Buckets client;
    client.buckets = {{0, peers(1, 3)}};
    const auto d = discovered(peers(1, 5));
    for (const Selector& s : {Selector(RandomSelector{}), Selector(KademliaSelector{})}) {
        SCOPED_TRACE(debug_name(s));
        EXPECT_EQ(try_select_n_outbound_candidates(s, client, d, {}, 0).kind, SelectionResult::Kind::NoCandidates);
        Buckets empty;
        EXPECT_EQ(try_select_n_outbound_candidates(s, empty, {}, {}, 3).kind, SelectionResult::Kind::NoCandidates);
    }
    EXPECT_EQ(debug_name(Selector(RandomSelector{})), "RandomSelector");
    EXPECT_EQ(debug_name(Selector(KademliaSelector{})), "KademliaSelector");
}

TEST(Selector, RandomTakesDistinctCandidatesOutsideTheExcluded) {
    Buckets client;
    const auto all = peers(1, 10);
    auto rng = seeded(1);
    // Ten discovered peers less two excluded leave eight to choose three from.
    const auto r = RandomSelector{}.try_select_n_outbound_candidates(client, discovered(all), {all[0], all[1]}, 3, rng);
    ASSERT_EQ(r.kind, SelectionResult::Kind::Exactly);
    const std::set<lp::PeerId> got(r.peers.begin(), r.peers.end());
    // A set drops repeats, so three members mean that the three picks were distinct.
    EXPECT_EQ(got.size(), 3u);
    EXPECT_FALSE(got.contains(all[0]));
    EXPECT_FALSE(got.contains(all[1]));
    // Asking for more than there are gives all of them, marked Partial, rather than none.
    const auto two = RandomSelector{}.try_select_n_outbound_candidates(client, discovered(peers(1, 2)), {}, 3, rng);
    EXPECT_EQ(two.kind, SelectionResult::Kind::Partial);
    EXPECT_EQ(two.peers.size(), 2u);
}

// Buckets are visited from the highest index down, one peer from each per round. Round one takes
// c1 from 12, b1 from 9, nothing from 7 and a1 from 3; round two starts again at 12 with c2, which
// makes four. The buckets suffice, so no random draw is involved and the exact order can be
// compared.
TEST(Selector, KademliaTakesOnePerBucketFarthestFirst) {
    const auto a1 = peer(1), a2 = peer(2), b1 = peer(3), c1 = peer(4), c2 = peer(5), c3 = peer(6);
    Buckets client;
    client.buckets = {{3, {a1, a2}}, {7, {}}, {9, {b1}}, {12, {c1, c2, c3}}};
    const auto r = KademliaSelector{}.try_select_n_outbound_candidates(client, discovered({}), {}, 4);
    EXPECT_EQ(r, (SelectionResult{SelectionResult::Kind::Exactly, {c1, b1, a1, c2}}));
    // Excluded peers leave their bucket; an emptied bucket is passed over.
    const auto e = KademliaSelector{}.try_select_n_outbound_candidates(client, discovered({}), {b1, c1}, 4);
    EXPECT_EQ(e, (SelectionResult{SelectionResult::Kind::Exactly, {c2, a1, c3, a2}}));
}

// Five buckets for three wanted peers means that some buckets go unused, which is logged. The
// count in the message is still 5 although exclusion leaves the farthest bucket with no candidate.
TEST(Selector, KademliaWarnsWhenBucketsOutnumberTheSelection) {
    Buckets client;
    // Bucket i holds peers 10 * i and 10 * i + 1, so peer(30) is the first one in bucket 3.
    for (std::uint32_t i = 0; i < 5; ++i) client.buckets.push_back({i, {peer(10 * i), peer(10 * i + 1)}});
    auto capture = std::make_shared<CaptureSubscriber>();
    ScopedSubscriber guard(capture);
    // The farthest bucket's peers are both excluded, so the three come from the next three.
    const auto r = KademliaSelector{}.try_select_n_outbound_candidates(client, discovered({}), {peer(40), peer(41)}, 3);
    EXPECT_EQ(r.peers, (std::vector<lp::PeerId>{peer(30), peer(20), peer(10)}));
    // Exactly one record is required before its fields are read, so a second warning would also
    // fail here.
    ASSERT_EQ(capture->records().size(), 1u);
    EXPECT_EQ(capture->records()[0].message, "More kbuckets (5) than the requested selection size (3)");
    EXPECT_EQ(capture->records()[0].target, "qor_rarodadezuva_discovery::handlers::selection::kademlia");
}

// The bucket yields only all[0], since all[1] is excluded, and the other five come from the
// discovered peers. These still include all[0], so a draw that did not leave out peers already
// taken would show up as a set of fewer than six for some of the 40 seeds.
TEST(Selector, KademliaCompletesFromDiscoveredWithoutRepeatsOrExcluded) {
    const auto all = peers(100, 12);
    for (std::uint8_t seed = 0; seed < 40; ++seed) {
        SCOPED_TRACE(int(seed));
        Buckets client;
        client.buckets = {{5, {all[0], all[1]}}};  // bucket peers are discovered peers too
        auto rng = seeded(seed);
        const auto r = KademliaSelector{}.try_select_n_outbound_candidates(client, discovered(all), {all[1], all[2]},
                                                                          6, rng);
        ASSERT_EQ(r.kind, SelectionResult::Kind::Exactly);
        EXPECT_EQ(r.peers.front(), all[0]);
        const std::set<lp::PeerId> got(r.peers.begin(), r.peers.end());
        EXPECT_EQ(got.size(), 6u);
        EXPECT_FALSE(got.contains(all[1]));
        EXPECT_FALSE(got.contains(all[2]));
        // Empty buckets: all from the discovered peers.
        client.buckets.clear();
        // Twenty are asked for, but twelve discovered peers less the excluded one leave 11, so the
        // answer is Partial and holds every remaining peer.
        const auto all_random =
            KademliaSelector{}.try_select_n_outbound_candidates(client, discovered(all), {all[3]}, 20, rng);
        EXPECT_EQ(all_random.kind, SelectionResult::Kind::Partial);
        const std::set<lp::PeerId> every(all_random.peers.begin(), all_random.peers.end());
        EXPECT_EQ(every.size(), 11u);
        EXPECT_FALSE(every.contains(all[3]));
    }
}

/// Chi-square of how often each candidate is chosen first and at all, over
/// many seeded draws, against a uniform choice.
TEST(Selector, ChoicesAreUniform) {
    const auto all = peers(200, 10);
    const auto d = discovered(all);
    Buckets client;  // no buckets: the Kademlia selector draws from the discovered peers
    for (const Selector& s : {Selector(RandomSelector{}), Selector(KademliaSelector{})}) {
        SCOPED_TRACE(debug_name(s));
        std::map<lp::PeerId, int> first, chosen;
        constexpr int RUNS = 20000;
        // The fixed seed makes the statistics the same on every run, so the limit below cannot
        // fail now and then by chance.
        auto rng = seeded(7);
        for (int i = 0; i < RUNS; ++i) {
            const auto r = try_select_n_outbound_candidates(s, client, d, {}, 3, rng);
            ASSERT_EQ(r.peers.size(), 3u);
            ++first[r.peers[0]];
            for (const auto& p : r.peers) ++chosen[p];
        }
        // Sums the squared distance from the expected count, divided by that count. With 2000
        // expected, a candidate counted 2060 times adds 60 * 60 / 2000 = 1.8.
        auto chi2 = [](const std::map<lp::PeerId, int>& counts, double expected) {
            double sum = 0;
            for (const auto& [p, c] : counts) sum += (c - expected) * (c - expected) / expected;
            return sum;
        };
        // A candidate never chosen first would have no map entry and so add nothing to the sum;
        // the size check catches that. It covers the other map too, as every first choice is also
        // counted there.
        ASSERT_EQ(first.size(), 10u);
        // 9 degrees of freedom: 27.9 is the 0.1% point.
        EXPECT_LT(chi2(first, RUNS / 10.0), 27.9);
        // Three picks in each of 20000 runs over ten candidates give 6000 expected each. Picks
        // within one run are distinct, so these counts spread less than independent ones would,
        // and the limit is not too tight.
        EXPECT_LT(chi2(chosen, RUNS * 3 / 10.0), 27.9);
    }
}

}  // namespace
