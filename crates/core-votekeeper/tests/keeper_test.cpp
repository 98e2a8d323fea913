// gcc 12 warns falsely (-Wrestrict) on "literal" + std::string at -O3.
#pragma GCC diagnostic ignored "-Wrestrict"

#include "tessaril/core_votekeeper/keeper.hpp"

#include <gtest/gtest.h>

#include "tessaril/core_types/testing/test_context.hpp"
#include "tessaril/log.hpp"

namespace qor_rarodadezuva_core_votekeeper {
// Explicit instantiation compiles every non-template member for the test context, even one no test
// below calls. It has to stand in the template's own namespace, so that namespace is opened here.
template class VoteKeeper<qor_rarodadezuva_core_types::testing::TestContext>;
template struct PerRound<qor_rarodadezuva_core_types::testing::TestContext>;
}  // namespace qor_rarodadezuva_core_votekeeper

namespace {

using namespace qor_rarodadezuva_core_votekeeper;
using namespace qor_rarodadezuva_core_types::testing;
namespace log = tessaril::log;
using Ctx = TestContext;
using Keeper = VoteKeeper<Ctx>;
using O = Output<Ctx>;
using Id = ct::NilOrVal<TestValueId>;
using ct::VoteType;

const TestValueId A{1};
const TestValueId B{2};
Round r(std::uint32_t n) { return Round::some(n); }

// Takes a Round and not a number because `r` cannot express the nil round, which some tests need.
// `who` picks the address that votes: sets made below number their validators from 1, so 9 is an
// outsider to a set of four.
ct::SignedVote<Ctx> vote(VoteType t, Round round, Id v, std::uint32_t who) {
    return sign(TestVote{t, 1, round, v, TestAddress::of(who), std::nullopt});
}
ct::SignedVote<Ctx> prevote(std::uint32_t round, Id v, std::uint32_t who) { return vote(VoteType::Prevote, r(round), v, who); }
ct::SignedVote<Ctx> precommit(std::uint32_t round, Id v, std::uint32_t who) {
    return vote(VoteType::Precommit, r(round), v, who);
}

// One call of `apply_vote`: the vote, the keeper's current round at that moment, and the output
// due. An empty `expect` means that the call must return nothing.
struct Step {
    ct::SignedVote<Ctx> vote;
    Round current;
    std::optional<O> expect;
};

// `powers[i]` belongs to validator i + 1. The steps share one keeper, so each expectation depends
// on the votes before it.
struct Scenario {
    const char* name;
    std::vector<std::uint64_t> powers;
    std::vector<Step> steps;
};

// Builds a new keeper for each scenario, so no counted vote or returned output carries over. A
// mismatch does not stop the run; the two traces name the scenario and the step index.
void run(const Scenario& s) {
    SCOPED_TRACE(s.name);
    Keeper keeper(TestValidatorSet::make(s.powers.size(), s.powers), ct::ThresholdParams{});
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        SCOPED_TRACE(i);
        auto out = keeper.apply_vote(s.steps[i].vote, s.steps[i].current);
        EXPECT_EQ(out, s.steps[i].expect) << (out ? debug_string(*out) : "none");
    }
}

// Both limits are strict. With four votes of power 1, a quorum needs three (3*3 > 2*4) and a skip
// needs two (3*2 > 4). With three, one vote is exactly a third and two are exactly two thirds, so
// neither is enough. Power 7 of 10 passes as 21 > 20. In a higher round a precommit quorum for a
// value comes before the skip, while a prevote quorum gives only the skip.
TEST(VoteKeeper, ThresholdsAreReportedOncePerRound) {
    const std::vector<std::uint64_t> four = {1, 1, 1, 1};
    // Against this current round, votes of round 0 fall under the quorum rules and votes of rounds
    // 1 and up under the skip rule.
    const Round c0 = r(0);
    const std::vector<Scenario> scenarios = {
        {"polka for A at the third prevote, once",
         four,
         {{prevote(0, Id::val(A), 1), c0, std::nullopt},
          {prevote(0, Id::val(A), 2), c0, std::nullopt},
          {prevote(0, Id::val(A), 3), c0, O::polka_value(A)},
          {prevote(0, Id::val(A), 4), c0, std::nullopt}}},
        {"A, A, B gives polka any",
         four,
         {{prevote(0, Id::val(A), 1), c0, std::nullopt},
          {prevote(0, Id::val(A), 2), c0, std::nullopt},
          {prevote(0, Id::val(B), 3), c0, O::of(O::Kind::PolkaAny)}}},
        {"nil prevotes give polka nil, nil precommits precommit any",
         four,
         {{prevote(0, Id::nil(), 1), c0, std::nullopt},
          {prevote(0, Id::nil(), 2), c0, std::nullopt},
          {prevote(0, Id::nil(), 3), c0, O::of(O::Kind::PolkaNil)},
          {precommit(0, Id::nil(), 1), c0, std::nullopt},
          {precommit(0, Id::nil(), 2), c0, std::nullopt},
          {precommit(0, Id::nil(), 3), c0, O::of(O::Kind::PrecommitAny)}}},
        {"skip to round 2 at the second validator, once",
         four,
         {{prevote(2, Id::val(A), 1), c0, std::nullopt},
          {precommit(2, Id::val(B), 2), c0, O::skip_round(r(2))},
          {prevote(2, Id::val(A), 3), c0, std::nullopt}}},
        {"a validator with both vote types counts once for the skip",
         four,
         {{prevote(2, Id::val(A), 1), c0, std::nullopt}, {precommit(2, Id::val(A), 1), c0, std::nullopt}}},
        {"the nil current round makes round 0 higher",
         four,
         {{prevote(0, Id::val(A), 1), Round::nil(), std::nullopt},
          {prevote(0, Id::val(A), 2), Round::nil(), O::skip_round(r(0))}}},
        {"a vote of the nil round is never a skip",
         four,
         {{vote(VoteType::Prevote, Round::nil(), Id::val(A), 1), Round::nil(), std::nullopt},
          {vote(VoteType::Prevote, Round::nil(), Id::val(A), 2), Round::nil(), std::nullopt},
          {vote(VoteType::Prevote, Round::nil(), Id::val(A), 3), Round::nil(), O::polka_value(A)}}},
        {"exactly a third does not skip, exactly two thirds is no quorum",
         {1, 1, 1},
         {{prevote(3, Id::val(A), 1), c0, std::nullopt},
          {prevote(0, Id::val(A), 1), c0, std::nullopt},
          {prevote(0, Id::val(A), 2), c0, std::nullopt},
          {prevote(0, Id::val(A), 3), c0, O::polka_value(A)}}},
        {"power 7 of 10 in a higher round: precommit value",
         {7, 3},
         {{precommit(1, Id::val(A), 1), c0, O::precommit_value(A)}}},
        {"power 7 of 10 in a higher round: prevote skips",
         {7, 3},
         {{prevote(1, Id::val(A), 1), c0, O::skip_round(r(1))}}},
        {"after precommit value, a later precommit for A gives nothing, for B a skip",
         {7, 2, 1},
         {{precommit(1, Id::val(A), 1), c0, O::precommit_value(A)},
          {precommit(1, Id::val(A), 2), c0, std::nullopt},
          {precommit(1, Id::val(B), 3), c0, O::skip_round(r(1))}}},
        {"a repeated vote counts nothing but may give a due output",
         four,
         {{prevote(0, Id::val(A), 1), c0, std::nullopt},
          {prevote(0, Id::val(A), 2), c0, std::nullopt},
          {prevote(0, Id::val(A), 2), c0, std::nullopt},
          {prevote(0, Id::val(A), 3), c0, O::polka_value(A)},
          {prevote(0, Id::val(A), 3), c0, std::nullopt}}},
        {"a vote from outside the set",
         four,
         {{prevote(0, Id::val(A), 9), c0, std::nullopt}}},
    };
    for (const auto& s : scenarios) run(s);
}

TEST(VoteKeeper, ADuplicateYieldsAnOutputNotYetReturned) {
    // The current round moves between the two arrivals, so the repeated vote
    // first falls under the skip rule and then under the quorum.
    Keeper keeper(TestValidatorSet::make(4), {});
    EXPECT_EQ(keeper.apply_vote(prevote(1, Id::val(A), 1), r(0)), std::nullopt);
    // Power 2 of 4 is more than a third, and round 1 is above the current round 0.
    EXPECT_EQ(keeper.apply_vote(prevote(1, Id::val(A), 2), r(0)), O::skip_round(r(1)));
    // The vote is still counted although nothing is returned: A now has power 3, which the next
    // call depends on.
    EXPECT_EQ(keeper.apply_vote(prevote(1, Id::val(A), 3), r(0)), std::nullopt);  // skip already returned
    // With round 1 current, the same vote adds no power, but the stored 3 of 4 is checked again
    // and gives the polka that has not been returned before.
    EXPECT_EQ(keeper.apply_vote(prevote(1, Id::val(A), 3), r(1)), O::polka_value(A));
    EXPECT_EQ(keeper.per_round(r(1))->received_votes.size(), 3u);
}

TEST(VoteKeeper, EquivocationWarnsEveryTimeAndRecordsEachPairOnce) {
    auto capture = std::make_shared<log::CaptureSubscriber>();
    // Has to be in place before the first vote, or the warnings counted below would not be
    // captured.
    log::ScopedSubscriber scoped(capture);
    Keeper keeper(TestValidatorSet::make(4), {});
    // This vote arrives first, so it is the one counted, and later conflicting prevotes of
    // validator 1 are paired with it.
    const auto a = prevote(0, Id::val(A), 1);
    const auto b = prevote(0, Id::val(B), 1);
    const auto nil = prevote(0, Id::nil(), 1);
    EXPECT_EQ(keeper.apply_vote(a, r(0)), std::nullopt);
    EXPECT_EQ(keeper.apply_vote(b, r(0)), std::nullopt);
    // The repeat warns again but adds no second evidence pair.
    EXPECT_EQ(keeper.apply_vote(b, r(0)), std::nullopt);
    EXPECT_EQ(keeper.apply_vote(nil, r(0)), std::nullopt);
    // Another signature for the counted value is a duplicate, not evidence.
    auto resigned = a;
    // Flips one bit so that the signature differs while the signed message stays equal.
    resigned.signature.bytes[63] ^= 1;
    EXPECT_EQ(keeper.apply_vote(resigned, r(0)), std::nullopt);
    // Prevotes and precommits are compared separately, so a precommit for B does not conflict with
    // the prevote for A.
    EXPECT_EQ(keeper.apply_vote(precommit(0, Id::val(B), 1), r(0)), std::nullopt);

    const auto* list = keeper.evidence().get(TestAddress::of(1));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    // The counted vote comes first in the pair and the conflicting one second.
    EXPECT_EQ((*list)[0], std::make_pair(a, b));
    EXPECT_EQ((*list)[1], std::make_pair(a, nil));
    const auto* rec = keeper.per_round(r(0));
    // A conflicting vote gives no power to its value; only the precommit for B counts.
    EXPECT_EQ(rec->prevotes.values_weights.get(Id::val(B)), 0u);
    EXPECT_EQ(rec->precommits.values_weights.get(Id::val(B)), 1u);
    // The counted prevote and the precommit; the conflicting votes are kept as evidence only.
    EXPECT_EQ(rec->received_votes.size(), 2u);

    const auto records = capture->records();
    // Two warnings for the two arrivals of b and one for nil. The resigned vote and the precommit
    // log nothing.
    ASSERT_EQ(records.size(), 3u);
    for (const auto& rcd : records) {
        EXPECT_EQ(rcd.level, log::Level::Warn);
        EXPECT_EQ(rcd.target, "qor_rarodadezuva_core_votekeeper::keeper");
    }
    EXPECT_EQ(records[0].message, "Received equivocating vote " + debug_string(b) + ", existing " + debug_string(a));
    EXPECT_EQ(records[1].message, records[0].message);
    EXPECT_EQ(records[2].message, "Received equivocating vote " + debug_string(nil) + ", existing " + debug_string(a));

    // Taking the evidence leaves the keeper's own map empty, so `list` must not be read after
    // this.
    auto taken = keeper.take_evidence();
    EXPECT_FALSE(taken.empty());
    EXPECT_TRUE(keeper.evidence().empty());
}

// A pair counts as stored whichever of its votes comes first, so three adds leave one entry.
TEST(VoteKeeper, EvidencePairIsNotStoredTwiceInEitherOrder) {
    EvidenceMap<Ctx> m;
    const auto a = prevote(0, Id::val(A), 1);
    const auto b = prevote(0, Id::val(B), 1);
    m.add(a, b);
    m.add(b, a);
    m.add(a, b);
    EXPECT_EQ(m.get(TestAddress::of(1))->size(), 1u);
}

TEST(VoteKeeper, RecordsQueriesAndPruning) {
    Keeper keeper(TestValidatorSet::make(4), {});
    EXPECT_EQ(keeper.apply_vote(prevote(5, Id::val(A), 9), r(0)), std::nullopt);
    ASSERT_NE(keeper.per_round(r(5)), nullptr);  // outsiders still leave an empty record
    EXPECT_TRUE(keeper.per_round(r(5))->received_votes.empty());
    EXPECT_FALSE(keeper.is_threshold_met(r(5), VoteType::Prevote, Threshold<Ctx>::any()));
    // Round 6 has no record; the query answers false and does not create one.
    EXPECT_FALSE(keeper.is_threshold_met(r(6), VoteType::Prevote, Threshold<Ctx>::any()));

    // Nil gets power 3 of 4. The vote of validator 4 for A then brings the total to 4, so "any"
    // and "nil" are met while A stays at 1.
    for (std::uint32_t who = 1; who <= 3; ++who) (void)keeper.apply_vote(prevote(0, Id::nil(), who), r(0));
    (void)keeper.apply_vote(precommit(0, Id::val(A), 2), r(0));
    (void)keeper.apply_vote(prevote(0, Id::val(A), 4), r(0));
    EXPECT_TRUE(keeper.is_threshold_met(r(0), VoteType::Prevote, Threshold<Ctx>::any()));
    EXPECT_TRUE(keeper.is_threshold_met(r(0), VoteType::Prevote, Threshold<Ctx>::nil()));
    EXPECT_FALSE(keeper.is_threshold_met(r(0), VoteType::Prevote, Threshold<Ctx>::value(A)));
    EXPECT_FALSE(keeper.is_threshold_met(r(0), VoteType::Prevote, Threshold<Ctx>::unreached()));

    const auto* rec = keeper.per_round(r(0));
    ASSERT_NE(rec->precommit_of(TestAddress::of(2)), nullptr);
    EXPECT_EQ(rec->precommit_of(TestAddress::of(1)), nullptr);
    const auto distinct = rec->distinct_voters();
    // Round 0 holds five votes, but validator 2 cast two of them and appears once.
    ASSERT_EQ(distinct.size(), 4u);
    EXPECT_EQ(distinct[1].message.typ, VoteType::Prevote);  // validator 2's first vote was its prevote
    EXPECT_EQ(rec->weights_sum(), 4u);

    (void)keeper.apply_vote(vote(VoteType::Prevote, Round::nil(), Id::nil(), 1), r(0));
    (void)keeper.apply_vote(prevote(2, Id::nil(), 1), r(0));
    (void)keeper.apply_vote(prevote(0, Id::val(B), 4), r(0));  // evidence in round 0
    keeper.prune_below(Round::nil());
    // The rounds are nil, 0, 2 and 5. Nothing lies below the nil round, so pruning there removes
    // nothing.
    EXPECT_EQ(keeper.all_rounds().size(), 4u);
    // Drops the nil round, 0 and 2. `rec` points at the record of round 0 and must not be read
    // after this.
    keeper.prune_below(r(3));
    EXPECT_EQ(keeper.all_rounds().size(), 1u);
    EXPECT_NE(keeper.per_round(r(5)), nullptr);
    // Evidence outlives the record of the round it came from.
    EXPECT_FALSE(keeper.evidence().empty());
}

// One member signing votes for 10,000 future rounds at n = 175 leaves each
// record holding one vote in one slot, where a reserving keeper held 175
// slots per record; outputs and logs are the same.
TEST(VoteKeeperMend, FarFutureRecordsGrowWithTheirVotes) {
    const auto set = TestValidatorSet::make(175);
    // Plays the same votes with and without reserving, each run with its own keeper and log
    // capture, so that outputs and logs can be compared.
    auto run = [&](bool reserve, std::vector<std::optional<O>>& outs) {
        auto capture = std::make_shared<log::CaptureSubscriber>();
        log::ScopedSubscriber scoped(capture);
        Keeper keeper(set, {}, Keeper::Options{reserve});
        for (std::uint32_t round = 1; round <= 10'000; ++round) {
            outs.push_back(keeper.apply_vote(prevote(round, Id::val(A), 7), r(0)));
            // Every thousandth round also gets a conflicting vote, which makes ten warnings in
            // all.
            if (round % 1000 == 0) outs.push_back(keeper.apply_vote(prevote(round, Id::val(B), 7), r(0)));
        }
        // Enough power in one far round to skip there.
        for (std::uint32_t who = 1; who <= 60; ++who) outs.push_back(keeper.apply_vote(prevote(9'999, Id::val(A), who), r(0)));
        std::size_t max_capacity = 0;
        // Round 9,999 is left out because its record holds 60 votes and has grown past one slot.
        for (const auto& [round, rec] : keeper.all_rounds())
            if (round != r(9'999)) max_capacity = std::max(max_capacity, rec.received_votes.capacity());
        return std::make_pair(max_capacity, capture->records());
    };
    std::vector<std::optional<O>> grown_outs, reserved_outs;
    const auto [grown_capacity, grown_logs] = run(false, grown_outs);
    const auto [reserved_capacity, reserved_logs] = run(true, reserved_outs);
    // An exact capacity of 1 relies on how the standard library grows a vector from empty; the C++
    // standard does not fix it.
    EXPECT_EQ(grown_capacity, 1u);
    EXPECT_EQ(reserved_capacity, 175u);
    EXPECT_EQ(grown_outs, reserved_outs);
    EXPECT_EQ(grown_logs, reserved_logs);
    EXPECT_EQ(grown_logs.size(), 10u);
    EXPECT_EQ(std::count(grown_outs.begin(), grown_outs.end(), O::skip_round(r(9'999))), 1);
}

TEST(VoteKeeper, AnAddressListedTwiceVotesWithItsFirstEntry) {
    // The keeper's address index must give the set's first match.
    std::vector<TestValidator> list = {{TestAddress::of(3), {}, 1}, {TestAddress::of(1), {}, 1},
                                       {TestAddress::of(3), {}, 5}, {TestAddress::of(2), {}, 1}};
    Keeper keeper(TestValidatorSet(list), {});
    (void)keeper.apply_vote(prevote(0, Id::val(A), 3), r(0));
    // The first entry for address 3 has power 1 and the later one 5, so a result of 5 would mean
    // the index had kept the last match.
    EXPECT_EQ(keeper.per_round(r(0))->prevotes.values_weights.get(Id::val(A)), 1u);
    EXPECT_EQ(keeper.per_round(r(0))->validator_weights.at(TestAddress::of(3)), 1u);
    EXPECT_EQ(keeper.apply_vote(prevote(0, Id::val(A), 9), r(0)), std::nullopt);
}

TEST(VoteKeeperOutput, OrderAndDebugForms) {
    EXPECT_LT(O::of(O::Kind::PolkaAny), O::polka_value(A));
    EXPECT_LT(O::polka_value(A), O::polka_value(B));
    // The kind is compared before the payload; outputs of one kind are then ordered by value or
    // round.
    EXPECT_LT(O::precommit_value(B), O::skip_round(r(0)));
    EXPECT_LT(O::skip_round(r(0)), O::skip_round(r(1)));
    EXPECT_EQ(debug_string(O::polka_value(A)), "PolkaValue(ValueId(1))");
    EXPECT_EQ(debug_string(O::skip_round(r(2))), "SkipRound(Some(2))");
}

}  // namespace
