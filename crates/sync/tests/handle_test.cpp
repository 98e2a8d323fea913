// The value-sync core as effect sequences: each case feeds inputs to a
// scripted actor and compares the effects, the log lines and the state.

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using namespace sync_test;
using I = In;

// The height h is the next one needed, so a start at 10 leaves the tip at 9.
In started(std::uint64_t h, bool restart = false) { return In(typename In::StartedHeight{h, restart}); }
In status_in(std::uint8_t p, std::uint64_t tip, std::uint64_t min = 0) { return In(typename In::StatusIn{status(p, tip, min)}); }
// An empty optional stands for a request that ended without a response.
In response(std::uint64_t id, std::uint8_t p, std::optional<ValueResponse<Ctx>> r) {
    return In(typename In::ValueResponseIn{OutboundRequestId(id), peer(p), std::move(r)});
}
// The start is given apart from the values, so a test can make the two disagree with what was
// asked.
ValueResponse<Ctx> vr(std::uint64_t start, std::vector<RawDecidedValue<Ctx>> vs) { return {start, std::move(vs)}; }
// Both ends are included, so a range is empty only when a is greater than b: 5..=4 is empty and
// 1..=1 holds one height.
In request(std::uint64_t id, std::uint8_t p, std::uint64_t a, std::uint64_t b) {
    return In(typename In::ValueRequestIn{InboundRequestId(id), peer(p), ValueRequest<Ctx>{Range{a, b}}});
}

TEST(SyncCore, InputsWithoutEffectsCompleteOnTheFirstResume) {
    Core c;
    EXPECT_EQ(c.run(In(typename In::Decided{7})), S{});
    EXPECT_TRUE(c.last);
    EXPECT_EQ(c.state.tip_height, 7u);
    // The next height to ask for is the one after the tip, here 7 + 1.
    EXPECT_EQ(c.state.sync_height, 8u);
    EXPECT_EQ(c.logs(), (S{"DEBUG Consensus decided on new value height=7"}));
    // Decided sets the tip without comparing.
    c.run(In(typename In::Decided{3}));
    EXPECT_EQ(c.state.tip_height, 3u);
}

// The peer is far ahead, yet nothing is requested until a start has said which height is needed.
// The recorded status is not lost: in the next test the start acts on it.
TEST(SyncCore, StatusesBeforeTheFirstStartOnlyRecord) {
    Core c;
    EXPECT_EQ(c.run(status_in(1, 50)), S{});
    EXPECT_EQ(c.state.peers.size(), 1u);
    EXPECT_EQ(c.metrics->status_total.get(), 1u);
}

TEST(SyncCore, FallingBehindRequestsBatchesUpToTheLimit) {
    Core c;
    c.run(status_in(1, 50));
    // One start fills all five slots with batches of five heights, and each batch begins where the
    // one before it ended.
    EXPECT_EQ(c.run(started(10)), (S{"SendValueRequest(p1 10..=14)", "SendValueRequest(p1 15..=19)",
                                     "SendValueRequest(p1 20..=24)", "SendValueRequest(p1 25..=29)",
                                     "SendValueRequest(p1 30..=34)"}));
    // The first height not yet asked for: five batches of five from 10 reach 34. It runs ahead of
    // the tip, which stays at 9 until values are decided.
    EXPECT_EQ(c.state.sync_height, 35u);
    EXPECT_EQ(c.state.tip_height, 9u);
    EXPECT_EQ(c.metrics->value_requests_sent.get(), 5u);
    c.capture->clear();
    // At the limit: one INFO line, nothing sent.
    EXPECT_EQ(c.run(status_in(1, 60)), S{});
    EXPECT_TRUE(c.logged("INFO Maximum number of parallel requests reached, skipping request for values "
                         "max_parallel_requests=5 pending_requests=5"));
    EXPECT_TRUE(c.logged("INFO SYNC REQUIRED: Falling behind tip_height=9 sync_height=35 peer_height=60"));
}

TEST(SyncCore, StatusAtTheSyncHeightTriggersOneJustBelowDoesNot) {
    Core c;
    c.run(started(10));  // no peers yet
    EXPECT_EQ(c.state.sync_height, 10u);
    // A tip of 9 is below the sync height of 10, so this peer has nothing that is needed. At 10 it
    // holds exactly one such height, and the request is cut to 10..=10.
    EXPECT_EQ(c.run(status_in(1, 9)), S{});
    EXPECT_EQ(c.run(status_in(1, 10)), (S{"SendValueRequest(p1 10..=10)"}));
}

// Each row sets the state by hand and runs one status through it. In the first row 10..=11 fills
// the gap before the pending 12..=20, and the sync height then jumps past that range to 21. In the
// fourth, three of five slots are taken, so two batches go out and it stops at 20.
TEST(SyncCore, RequestRangesTable) {
    struct Case {
        const char* name;
        // Ids start at 100 to stay clear of those the harness hands out from 1; an emplace under
        // an id already present would add nothing.
        std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> pending;  // id, start, end
        std::uint64_t peer_tip;
        std::uint64_t parallel;
        S effects;
        std::uint64_t sync_height;
    };
    const Case cases[] = {
        {"stops before the next pending range", {{100, 12, 20}}, 50, 2, {"SendValueRequest(p1 10..=11)"}, 21},
        {"advances past a pending range at the sync height", {{100, 10, 14}}, 50, 2,
         {"SendValueRequest(p1 15..=19)"}, 20},
        {"a peer holding a prefix is asked for it", {}, 12, 1, {"SendValueRequest(p1 10..=12)"}, 13},
        {"three pending of five: two more", {{100, 40, 40}, {101, 41, 41}, {102, 42, 42}}, 50, 5,
         {"SendValueRequest(p1 10..=14)", "SendValueRequest(p1 15..=19)"}, 20},
        {"zero parallel requests still allow one", {}, 50, 0, {"SendValueRequest(p1 10..=14)"}, 15},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Config cfg;
        cfg.parallel_requests = k.parallel;
        Core c(cfg);
        // Set directly rather than by a start input, which would run a round before the pending
        // ranges are in place. Without the flag the status would only be recorded.
        c.state.started = true;
        c.state.tip_height = 9;
        c.state.sync_height = 10;
        for (auto [id, a, b] : k.pending)
            c.state.pending_requests.emplace(OutboundRequestId(id), PendingRequestEntry<Ctx>{peer(9), {}, Range{a, b}});
        c.state.peers.emplace(peer(1), status(1, k.peer_tip));
        EXPECT_EQ(c.run(status_in(1, k.peer_tip)), k.effects);
        EXPECT_EQ(c.state.sync_height, k.sync_height);
    }
}

TEST(SyncCore, InsidePendingRangeIsReported) {
    Core c;
    c.state.started = true;
    c.state.tip_height = 9;
    c.state.sync_height = 10;
    c.state.pending_requests.emplace(OutboundRequestId(100), PendingRequestEntry<Ctx>{peer(9), {}, Range{10, 14}});
    // With one request pending this leaves a single free slot.
    c.state.config.parallel_requests = 2;
    c.run(status_in(1, 50));
    // The sync height should lie outside the pending ranges. Here it is 10 inside 10..=14, so it
    // moves to 15 and the case is logged as an error, not passed over in silence.
    EXPECT_TRUE(c.logged("ERROR initial_height was inside a pending request, advancing past it initial_height=10 "
                         "adjusted_height=15"));
}

TEST(SyncCore, SendWithoutIdEndsTheRoundAndRewindsTheSyncHeight) {
    Core c;
    c.run(status_in(1, 50));
    int asked = 0;
    // Plays the host: a send is resumed with no id, meaning that nothing was sent, and other
    // effects simply continue.
    c.answer = [&](const Fx& e) {
        if (e.kind() == Fx::Kind::SendValueRequest) ++asked;
        return e.kind() == Fx::Kind::SendValueRequest ? Rs::value_request_id(std::nullopt) : Rs::cont();
    };
    EXPECT_EQ(c.run(started(10)), (S{"SendValueRequest(p1 10..=14)"}));
    // The round stops at the first failed send, although four more slots are free.
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(c.state.pending_requests.empty());
    // Back at the start of the unsent range, so that a later round asks for it again. Left at 15,
    // the heights 10 to 14 would be in no request.
    EXPECT_EQ(c.state.sync_height, 10u);
    EXPECT_TRUE(c.logged("WARN Failed to send sync request to peer range=10..=14 peer=p1"));
    EXPECT_EQ(c.metrics->value_requests_sent.get(), 0u);
}

TEST(SyncCore, WrongResumesEndTheRun) {
    {
        Core c;
        c.run(status_in(1, 50));
        // A send must be resumed with a request id, so a plain continue is the wrong answer to it.
        c.answer = [](const Fx&) { return Rs::cont(); };
        c.run(started(10));
        ASSERT_FALSE(c.last);
        EXPECT_EQ(c.last.error().expected, "Resume::ValueRequestId(id)");
        EXPECT_EQ(c.last.error().message(),
                  "Unexpected resume: Continue(PhantomData), expected one of: Resume::ValueRequestId(id)");
        EXPECT_TRUE(c.state.pending_requests.empty());  // nothing recorded
    }
    // Three inputs whose effect expects a plain continue: a status broadcast, an empty range
    // answered at once, and a range passed to the host. The last needs the tip of 5 set below, or
    // 1..=1 would lie above the tip and be refused.
    for (auto input : {In(typename In::SendStatusUpdate{}), request(1, 2, 5, 4), request(2, 2, 1, 1)}) {
        Core c;
        c.state.tip_height = 5;
        c.answer = [](const Fx&) { return Rs::value_request_id(OutboundRequestId(3)); };
        c.run(std::move(input));
        ASSERT_FALSE(c.last);
        EXPECT_TRUE(c.last.error().message().ends_with("expected one of: Resume::Continue(_)"));
        EXPECT_EQ(c.last.error().debug(),
                  "UnexpectedResume(ValueRequestId(Some(OutboundRequestId(\"3\"))), \"Resume::Continue(_)\")");
    }
}

// With a single slot each effect can be predicted exactly, since no other range goes out beside
// the one under test.
Config one_at_a_time() {
    Config cfg;
    cfg.parallel_requests = 1;
    return cfg;
}

// A node at tip 9 with p1 and p2 both holding height 50; p1 was asked 10..=14 under id 1.
struct AskedP1 : Core {
    AskedP1() : Core(one_at_a_time()) {
        // The order matters. p1 is the only known peer when the range is asked, so the request
        // goes to it; p2 joins afterwards and is the one left when p1 fails.
        run(status_in(1, 50));
        EXPECT_EQ(run(started(10)), (S{"SendValueRequest(p1 10..=14)"}));
        run(status_in(2, 50));  // at the limit: nothing more is sent
        // Later log checks then see only what the test itself caused.
        capture->clear();
    }
};

TEST(SyncCore, RejectedAnswersTable) {
    struct Case {
        const char* name;
        std::optional<ValueResponse<Ctx>> response;
        std::string warn;
    };
    // Heights 10, 11 and 13. The start is right and the count is within the range, so only the
    // check for gaps can reject it.
    auto gap = values(10, 12);
    gap[2] = value(13);
    const Case cases[] = {
        {"no response", std::nullopt, ""},
        {"no values", vr(10, {}), "WARN Received response with wrong range: expected 10..=14 (5 values max), got 0 values starting at 10 request_id=1 peer_id=p1"},
        {"another start", vr(11, values(11, 12)), "WARN Received response with wrong range: expected 10..=14 (5 values max), got 2 values starting at 11 request_id=1 peer_id=p1"},
        {"too many", vr(10, values(10, 15)), "WARN Received response with wrong range: expected 10..=14 (5 values max), got 6 values starting at 10 request_id=1 peer_id=p1"},
        {"a gap in a short answer", vr(10, gap), "WARN Received response with non-contiguous certificate heights for range 10..=14 request_id=1 peer_id=p1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        AskedP1 c;
        // Whatever the reason for the rejection, the unchanged range goes to the other peer at
        // once, in the slot just freed.
        EXPECT_EQ(c.run(response(1, 1, k.response)), (S{"SendValueRequest(p2 10..=14)"}));
        if (!k.warn.empty()) {
            EXPECT_TRUE(c.logged(k.warn));
        }
        EXPECT_TRUE(c.logged("DEBUG Received invalid response request_id=1 peer_id=p1"));
        // The same score in each row: the kind of rejection makes no difference to it.
        EXPECT_DOUBLE_EQ(c.state.scorer.get_score(peer(1)), 0.425);
        ASSERT_EQ(c.pending(), (S{"2:p2:10..=14"}));
        // The exclusion travels with the new request, so a second failure cannot send the range
        // back to p1.
        EXPECT_EQ(c.state.pending_requests.begin()->second.excluded_peers, std::set<PeerId>{peer(1)});
        // p2 fails too: both are excluded and nobody is left.
        EXPECT_EQ(c.run(response(2, 2, std::nullopt)), S{});
        EXPECT_TRUE(c.logged("DEBUG No peer to re-request sync from, all eligible peers exhausted excluded_peers=2"));
        // No request covers the range any more, so the sync height returns to its start.
        EXPECT_EQ(c.state.sync_height, 10u);
    }
}

TEST(SyncCore, FullAnswerIsHandedOnAndStaysPending) {
    AskedP1 c;
    // The fake clock stands still unless moved, so this is the whole response time of p1.
    c.clock.advance(300ms);
    EXPECT_EQ(c.run(response(1, 1, vr(10, values(10, 14)))), (S{"ValidValueResponse(1 p1 start=10 n=5)"}));
    // The request stays until the tip passes its range. Removing it now would let the next round
    // ask again for values that are still being decided.
    EXPECT_EQ(c.pending(), (S{"1:p1:10..=14"}));
    EXPECT_DOUBLE_EQ(c.state.scorer.get_score(peer(1)), 0.6);
    EXPECT_EQ(c.metrics->value_client_latency.snapshot().count, 1u);
    // 14 is the last height of the range, so the whole request is done with.
    c.run(In(typename In::Decided{14}));
    EXPECT_TRUE(c.state.pending_requests.empty());
    EXPECT_EQ(c.state.sync_height, 15u);
}

TEST(SyncCore, PartialAnswerNarrowsAndAsksForTheRest) {
    AskedP1 c;
    // Leaves p1 as the only candidate and shows that a short but valid answer does not exclude its
    // sender.
    c.state.peers.erase(peer(2));
    c.clock.advance(200ms);
    EXPECT_EQ(c.run(response(1, 1, vr(10, values(10, 11)))),
              (S{"ValidValueResponse(1 p1 start=10 n=2)", "SendValueRequest(p1 12..=14)"}));
    // The old request shrinks to what arrived, 10..=11, and the rest gets an id of its own, so
    // each part can complete or fail alone.
    EXPECT_EQ(c.pending(), (S{"1:p1:10..=11", "2:p1:12..=14"}));
    EXPECT_DOUBLE_EQ(c.state.scorer.get_score(peer(1)), 0.48);
    // The limit of one does not hold back the rest of a range already asked for; it is logged, and
    // two requests are then pending.
    EXPECT_TRUE(c.logged("INFO Maximum number of pending requests reached when re-requesting a partial range of "
                         "values max_parallel_requests=1 pending_requests=1"));
}

TEST(SyncCore, PartialAnswerWithNobodyForTheRestRewinds) {
    AskedP1 c;
    c.state.peers.clear();
    EXPECT_EQ(c.run(response(1, 1, vr(10, values(10, 11)))), (S{"ValidValueResponse(1 p1 start=10 n=2)"}));
    EXPECT_TRUE(c.logged("DEBUG No peer to request sync from range=12..=14"));
    // Back to 12 and not to 10, because 10 and 11 have arrived and only the rest still needs a
    // peer.
    EXPECT_EQ(c.state.sync_height, 12u);
}

TEST(SyncCore, UnknownAndMisdirectedResponses) {
    {
        AskedP1 c;
        // With no matching request there is no range to move, so the answer is dropped and no
        // score changes.
        EXPECT_EQ(c.run(response(77, 1, vr(10, values(10, 14)))), S{});
        EXPECT_TRUE(c.logged("WARN Received response for unknown request ID request_id=77 peer_id=p1"));
        EXPECT_TRUE(c.state.scorer.scores().empty());
    }
    {
        AskedP1 c;
        // Placed in the state directly, so that no round runs before the response comes in.
        c.state.peers.emplace(peer(3), status(3, 50));
        EXPECT_EQ(c.run(response(1, 2, vr(10, values(10, 14)))), (S{"SendValueRequest(p3 10..=14)"}));
        EXPECT_TRUE(c.logged("WARN Received response from different peer than expected request_id=1 actual_peer=p2 "
                             "expected_peer=p1"));
        // The peer that was asked and the one that answered are both excluded, which is why a
        // third peer is needed here.
        EXPECT_EQ(c.state.pending_requests.begin()->second.excluded_peers, (std::set<PeerId>{peer(1), peer(2)}));
    }
}

TEST(SyncCore, TimeoutScoresAndMovesTheRange) {
    AskedP1 c;
    // The range moves to p2 under a new id, and id 1 is no longer pending.
    EXPECT_EQ(c.run(In(typename In::SyncRequestTimedOut{OutboundRequestId(1), peer(1), ValueRequest<Ctx>{Range{10, 14}}})),
              (S{"SendValueRequest(p2 10..=14)"}));
    EXPECT_TRUE(c.logged("INFO Sync request timed out peer_id=p1 range=10..=14"));
    EXPECT_DOUBLE_EQ(c.state.scorer.get_score(peer(1)), 0.45);
    EXPECT_EQ(c.metrics->value_request_timeouts.get(), 1u);
    // The late answer of p1 is for an id no longer pending, and finds no send time.
    EXPECT_EQ(c.run(response(1, 1, vr(10, values(10, 14)))), S{});
    EXPECT_EQ(c.metrics->value_client_latency.snapshot().count, 0u);
}

TEST(SyncCore, RestartDropsPendingRequests) {
    AskedP1 c;
    // With no peer to ask, the restart has no effects and only its reset of the state shows.
    c.state.peers.clear();
    // The pending 10..=14 is dropped although it covers 12, the new start.
    EXPECT_EQ(c.run(started(12, true)), S{});
    EXPECT_TRUE(c.state.pending_requests.empty());
    EXPECT_EQ(c.state.sync_height, 12u);
    EXPECT_EQ(c.state.tip_height, 11u);
    c.run(started(0));
    // The tip is one below the start, but it stops at 0 here, where an unsigned 0 - 1 would wrap
    // to the largest height.
    EXPECT_EQ(c.state.tip_height, 0u);
}

TEST(SyncCore, RejectedValuesAreChargedToTheirOwnRequest) {
    // p1's request covers 10..=14. A rejected value from p1 moves the range to p2.
    {
        AskedP1 c;
        // The input carries no request id. The request is found by its height, and 12 lies within
        // 10..=14.
        EXPECT_EQ(c.run(In(typename In::InvalidValue{peer(1), 12})), (S{"SendValueRequest(p2 10..=14)"}));
        EXPECT_TRUE(c.logged("ERROR Received invalid value peer_id=p1 height=12"));
    }
    // A value from p2 that p2 was never asked for: only the score and the line.
    for (bool processing : {false, true}) {
        AskedP1 c;
        // Both kinds of failure take the same path. The range stays with p1, so a peer cannot
        // disturb a request that was made to another.
        In in = processing ? In(typename In::ValueProcessingError{peer(2), 12}) : In(typename In::InvalidValue{peer(2), 12});
        EXPECT_EQ(c.run(std::move(in)), S{});
        EXPECT_TRUE(c.logged("ERROR Received response from different peer than expected request_id=1 peer.actual=p2 "
                             "peer.expected=p1"));
        EXPECT_EQ(c.pending(), (S{"1:p1:10..=14"}));
        EXPECT_DOUBLE_EQ(c.state.scorer.get_score(peer(2)), 0.425);
    }
    {
        AskedP1 c;
        // Height 30 is in no pending range, so nothing is asked again, but the peer that sent the
        // value still loses score.
        EXPECT_EQ(c.run(In(typename In::ValueProcessingError{peer(1), 30})), S{});
        EXPECT_TRUE(c.logged("ERROR Received height for unknown request peer_id=p1 height=30"));
        EXPECT_DOUBLE_EQ(c.state.scorer.get_score(peer(1)), 0.425);
    }
}

// The size is checked on the range as requested, before it is cut at the tip. 0..=UINT64_MAX holds
// one height more than 64 bits can count; the size stays at the largest value and is refused,
// where a wrap to 0 would pass the limit of 5. 13..=17 has five heights, passes, and is then cut
// to 13..=15.
TEST(SyncCore, ServingTable) {
    struct Case {
        const char* name;
        std::uint64_t a, b;
        S effects;
        std::string line;
        // Counts only requests handed on to the host; those answered at once with an empty list
        // leave it at 0.
        std::uint64_t received;
    };
    const Case cases[] = {
        {"empty range", 5, 4, {"SendValueResponse(1 start=5 [])"}, "DEBUG Received request for empty range of values", 0},
        {"above the tip", 20, 24, {"SendValueResponse(1 start=20 [])"},
         "DEBUG Received request for values beyond our tip height 15", 0},
        {"six heights", 10, 15, {"SendValueResponse(1 start=10 [])"},
         "WARN Received request for too many values: requested 6, max is 5", 0},
        {"the whole height space", 0, UINT64_MAX, {"SendValueResponse(1 start=0 [])"},
         "WARN Received request for too many values: requested 18446744073709551615, max is 5", 0},
        {"cut at the tip", 13, 17, {"GetDecidedValues(1 13..=15)"},
         "DEBUG Clamped request range to our tip height requested=13..=17 clamped=13..=15", 1},
        {"within the tip", 10, 14, {"GetDecidedValues(1 10..=14)"}, "DEBUG Received request for values", 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Core c;
        c.state.tip_height = 15;
        EXPECT_EQ(c.run(request(1, 3, k.a, k.b)), k.effects);
        EXPECT_TRUE(c.logged(k.line));
        EXPECT_EQ(c.metrics->value_requests_received.get(), k.received);
    }
}

TEST(SyncCore, HostAnswerIsCutAtItsFirstGap) {
    Core c;
    c.state.tip_height = 15;
    // Puts the request in service first, so that the host's answer finds it and its latency can be
    // measured.
    c.run(request(1, 3, 10, 14));
    auto vs = values(10, 14);
    // The third value claims height 40 where 12 is due, so only 10 and 11 go out. The two good
    // values after it are dropped as well, because the requester needs an unbroken run.
    vs[2] = value(40);
    EXPECT_EQ(c.run(In(typename In::GotDecidedValues{InboundRequestId(1), Range{10, 14}, vs})),
              (S{"SendValueResponse(1 start=10 [10,11])"}));
    EXPECT_TRUE(c.logged("ERROR Received from host value for height 40, expected height: 12; sending 2 valid values to "
                         "peer request_id=1"));
    EXPECT_EQ(c.metrics->value_responses_sent.get(), 1u);
    EXPECT_EQ(c.metrics->value_server_latency.snapshot().count, 1u);
    EXPECT_TRUE(c.state.serving.empty());
    // A short answer is logged and sent as it is.
    c.run(request(2, 3, 10, 14));
    // Three values without a gap are a valid prefix of the five, so they are sent unchanged.
    EXPECT_EQ(c.run(In(typename In::GotDecidedValues{InboundRequestId(2), Range{10, 14}, values(10, 12)})),
              (S{"SendValueResponse(2 start=10 [10,11,12])"}));
    EXPECT_TRUE(c.logged("WARN Received 3 values from host, expected 5 request_id=2"));
}

TEST(SyncCore, ServingIsBoundedPerPeerAndInAll) {
    Core c;
    c.state.tip_height = 100;
    std::uint64_t id = 1;
    for (int i = 0; i < 10; ++i, ++id) {
        EXPECT_EQ(c.run(request(id, 1, 10, 14)), (S{fmt::format("GetDecidedValues({} 10..=14)", id)}));
    }
    // The eleventh request of p1 still gets an empty answer, so the requester need not wait for
    // its timeout.
    EXPECT_EQ(c.run(request(id, 1, 10, 14)), (S{fmt::format("SendValueResponse({} start=10 [])", id)}));
    EXPECT_TRUE(c.logged("DEBUG Too many requests of this peer in service, refusing request max_per_peer=10"));
    // The refused request is not counted as received.
    EXPECT_EQ(c.metrics->value_requests_received.get(), 10u);
    ++id;
    // Three more peers fill the total of 40.
    for (std::uint8_t p = 2; p <= 4; ++p)
        for (int i = 0; i < 10; ++i) c.run(request(id++, p, 10, 14));
    // Four peers with ten each.
    EXPECT_EQ(c.state.serving.size(), 40u);
    // p5 has nothing in service, so only the total can refuse it.
    EXPECT_EQ(c.run(request(id, 5, 10, 14)), (S{fmt::format("SendValueResponse({} start=10 [])", id)}));
    EXPECT_TRUE(c.logged("DEBUG Too many requests in service, refusing request max_in_service=40"));
    // An answer (even an empty one, for a host that dropped its reply) frees a slot.
    c.run(In(typename In::GotDecidedValues{InboundRequestId(1), Range{10, 14}, {}}));
    // Id 1 was a request of p1, which now has nine in service. Both limits have room again, and
    // the next request of p1 is accepted.
    EXPECT_EQ(c.state.serving.size(), 39u);
    EXPECT_EQ(c.run(request(id + 1, 1, 10, 14)), (S{fmt::format("GetDecidedValues({} 10..=14)", id + 1)}));
}

TEST(SyncCore, StatusBroadcastForgetsInactiveScores) {
    Config cfg;
    cfg.inactive_threshold = std::chrono::milliseconds(60'000);
    Core c(cfg);
    c.state.tip_height = 4;
    c.state.scorer.update_score_with_metrics(peer(1), scoring::SyncResult::success(1ms), c.metrics->scores);
    // Exactly the threshold since the score was last updated, which is already enough to forget
    // it.
    c.clock.advance(60s);
    EXPECT_EQ(c.run(In(typename In::SendStatusUpdate{})), (S{"BroadcastStatus(4)"}));
    EXPECT_TRUE(c.state.scorer.scores().empty());
    // The metric series go together with the scores, so labels of peers that are gone do not pile
    // up.
    EXPECT_TRUE(c.metrics->scores.family().series().empty());
    EXPECT_TRUE(c.logged("DEBUG Broadcasting status tip_height=4"));
    EXPECT_TRUE(c.logged("DEBUG Peer scores: {}"));
}

TEST(SyncCore, EffectCopiesSharePayloads) {
    const Fx a(effect::ValidValueResponse<Ctx>{OutboundRequestId(1), peer(1), vr(10, values(10, 14))});
    const Fx b = a;
    // A copy refers to the same payload, so passing effects around does not duplicate the values
    // they carry.
    EXPECT_TRUE(a.shares_payload(b));
    EXPECT_EQ(b.get<Fx::Kind::ValidValueResponse>().response.values.size(), 5u);
}

}  // namespace

namespace {

// Answered requests stay pending until the tip passes them; when the next
// needed height has lost its request, it is asked for beyond the limit.
TEST(SyncCore, NextNeededHeightIsAskedBeyondTheLimit) {
    Core c;
    c.run(status_in(1, 50));
    c.run(started(10));
    ASSERT_EQ(c.state.pending_requests.size(), 5u);
    // 10..=14 fails at p1 and nobody else holds it: the hole stays at 10.
    EXPECT_EQ(c.run(response(1, 1, std::nullopt)), S{});
    // The ranges from 15 to 34 are still pending, but the sync height falls back to the hole,
    // because nothing can be decided before height 10.
    EXPECT_EQ(c.state.sync_height, 10u);
    c.capture->clear();
    // A peer that holds it arrives; four requests are pending, so the
    // ordinary round asks; at five it still asks once beyond the limit.
    c.state.pending_requests.emplace(OutboundRequestId(99), PendingRequestEntry<Ctx>{peer(9), {}, Range{35, 39}});
    // All five slots are taken, yet 10 is the height right after the tip and no request covers it.
    // Waiting for a slot could last forever, as the others are freed only when the tip passes
    // them. The range ends at 14, just before the pending 15..=19.
    EXPECT_EQ(c.run(status_in(2, 50)), (S{"SendValueRequest(p2 10..=14)"}));
    EXPECT_TRUE(c.logged("INFO Next height is in no pending request, requesting it beyond the limit height=10 "
                         "max_parallel_requests=5 pending_requests=5"));
    EXPECT_EQ(c.state.pending_requests.size(), 6u);
    // Beyond the limit, nothing more.
    c.capture->clear();
    // Height 10 is now in a pending request, so the exception no longer applies and the limit
    // holds again.
    EXPECT_EQ(c.run(status_in(2, 50)), S{});
}

// A re-request for a range above a hole leaves sync_height at the hole.
TEST(SyncCore, ReRequestAboveAHoleKeepsTheHole) {
    Config cfg;
    // Two slots give two neighbouring ranges, so the lower one can fail while the upper one is
    // still pending.
    cfg.parallel_requests = 2;
    Core c(cfg);
    c.run(status_in(1, 50));
    c.run(started(10));
    ASSERT_EQ(c.pending(), (S{"1:p1:10..=14", "2:p1:15..=19"}));
    EXPECT_EQ(c.run(response(1, 1, std::nullopt)), S{});  // nobody else: hole at 10
    EXPECT_EQ(c.state.sync_height, 10u);
    c.state.peers.emplace(peer(2), status(2, 50));
    // 15..=19 fails at p1 and moves to p2; sync_height stays at 10.
    EXPECT_EQ(c.run(response(2, 1, std::nullopt)), (S{"SendValueRequest(p2 15..=19)"}));
    // Moving on to 20, the end of the range just sent, would leave 10..=14 behind with no request
    // for it.
    EXPECT_EQ(c.state.sync_height, 10u);
    // One of the two slots is free, so the hole is filled within the limit, and the range stops
    // short of the pending 15..=19.
    EXPECT_EQ(c.run(status_in(2, 50)), (S{"SendValueRequest(p2 10..=14)"}));
}

}  // namespace
