// gcc 12 warns falsely (-Wrestrict) on "literal" + std::string at -O3.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include "tessaril/core_driver/driver.hpp"
#include "tessaril/core_types/testing/test_context.hpp"

namespace {

using namespace qor_rarodadezuva_core_driver;
using namespace qor_rarodadezuva_core_types::testing;
using Ctx = TestContext;
using In = Input<Ctx>;
using SmIn = sm::Input<Ctx>;
using SK = SmIn::Kind;
using KO = vk::Output<Ctx>;
using Id = ct::NilOrVal<TestValueId>;
using ct::VoteType;

constexpr std::uint64_t H = 1;
const TestAddress ME = TestAddress::of(1);
const TestValue A{{10}};
Round r(std::uint32_t n) { return Round::some(n); }

ct::SignedVote<Ctx> vote(VoteType t, std::uint32_t round, Id v, std::uint32_t who) {
    return sign(TestVote{t, H, r(round), v, TestAddress::of(who), std::nullopt});
}
// The proposer is fixed at 2, the same one driver_at names when it starts a round. The pol round
// comes before the value in the parameters, since most cases vary only the former.
TestProposal proposal(std::uint32_t round, Round pol = Round::nil(), TestValue v = A) {
    return TestProposal{H, r(round), v, pol, TestAddress::of(2)};
}

// A driver in `round` at `step`, with `votes` counted first.
Driver<Ctx> driver_at(std::uint32_t round, sm::Step step, const std::vector<ct::SignedVote<Ctx>>& votes = {}) {
    Driver<Ctx> d(Ctx{}, H, TestValidatorSet::make(4), ME, ct::ThresholdParams{});
    // EXPECT is used because the fatal ASSERT macros only compile in functions that return void,
    // and this one returns the driver.
    EXPECT_TRUE(d.process(In::new_round(H, r(round), TestAddress::of(2))));
    // Votes go in after the round has started and before the step change. Their results are
    // dropped because only the counted votes matter to the caller.
    for (const auto& v : votes) (void)d.process(In::make_vote(v));
    // The propose timeout makes the node prevote nil and so moves it to Prevote. Only Propose and
    // Prevote can be asked for; any other step fails the check below.
    if (step == sm::Step::Prevote) {
        EXPECT_TRUE(d.process(In::timeout_elapsed(ct::Timeout::propose(r(round)))));
    }
    EXPECT_EQ(d.step(), step);
    return d;
}

// Votes of 2, 3 and 4 are three of four validators, a quorum that leaves out the driver's own
// address.
std::vector<ct::SignedVote<Ctx>> quorum(VoteType t, std::uint32_t round, Id v) {
    return {vote(t, round, v, 2), vote(t, round, v, 3), vote(t, round, v, 4)};
}

TEST(MultiplexProposal, PicksTheInputTheCombinationCallsFor) {
    struct Case {
        const char* name;
        std::uint32_t round;
        sm::Step step;
        std::vector<ct::SignedVote<Ctx>> votes;
        TestProposal p;
        ct::Validity validity;
        // Empty means the proposal must lead to no state machine input at all.
        std::optional<SK> expect;
    };
    // Validity picks between the two forms of an input, and a pol round counts only with its
    // polka. In Prevote the node has already voted, so an invalid proposal gives nothing. With
    // current round 4, a proposal of round 3 is useless alone, but three precommits for A in round
    // 3 turn it into a decision.
    const std::vector<Case> cases = {
        {"valid, no pol round, in Propose", 2, sm::Step::Propose, {}, proposal(2), ct::Validity::Valid, SK::Proposal},
        {"invalid without pol round in Propose", 2, sm::Step::Propose, {}, proposal(2), ct::Validity::Invalid,
         SK::InvalidProposal},
        {"invalid without pol round in Prevote", 2, sm::Step::Prevote, {}, proposal(2), ct::Validity::Invalid, std::nullopt},
        {"pol round 1 without its polka", 2, sm::Step::Propose, {}, proposal(2, r(1)), ct::Validity::Valid, std::nullopt},
        {"pol round 1 with its prevotes", 2, sm::Step::Propose, quorum(VoteType::Prevote, 1, Id::val(A.id())),
         proposal(2, r(1)), ct::Validity::Valid, SK::ProposalAndPolkaPrevious},
        {"invalid with pol round 1 and its prevotes", 2, sm::Step::Propose, quorum(VoteType::Prevote, 1, Id::val(A.id())),
         proposal(2, r(1)), ct::Validity::Invalid, SK::InvalidProposalAndPolkaPrevious},
        {"a proposal of an older round", 4, sm::Step::Propose, {}, proposal(3), ct::Validity::Valid, std::nullopt},
        {"an older round with a precommit quorum decides", 4, sm::Step::Propose,
         quorum(VoteType::Precommit, 3, Id::val(A.id())), proposal(3), ct::Validity::Valid, SK::ProposalAndPrecommitValue},
        {"a polka of this round in Prevote", 2, sm::Step::Prevote, quorum(VoteType::Prevote, 2, Id::val(A.id())),
         proposal(2), ct::Validity::Valid, SK::ProposalAndPolkaCurrent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own driver, so the votes of one can't complete a quorum in another.
        auto d = driver_at(c.round, c.step, c.votes);
        auto x = d.multiplex_proposal(c.p, c.validity);
        ASSERT_EQ(x.has_value(), c.expect.has_value()) << (x ? sm::debug_string(*x) : "none");
        // The ASSERT above has made sure both sides agree on being empty, so reading the expected
        // kind is valid whenever x holds a value.
        if (x) {
            EXPECT_EQ(x->kind, *c.expect);
        }
    }
}

// No votes are counted in this driver. The keeper outputs are made by hand, so the result depends
// only on the output, its round, the current round 2 and the stored proposals.
TEST(MultiplexVoteThreshold, PairsForEachKeeperOutput) {
    auto d = driver_at(2, sm::Step::Propose);
    struct Case {
        const char* name;
        KO output;
        Round round;
        Round expect_round;
        SK expect;
    };
    // Without the matching proposal a threshold on a value falls back to a weaker input. A polka
    // for A becomes PolkaAny. A precommit quorum for A becomes PrecommitAny in the current round
    // 2, but SkipRound in round 4, because the node is behind.
    const Case cases[] = {
        {"polka any", KO::of(KO::Kind::PolkaAny), r(2), r(2), SK::PolkaAny},
        {"polka nil", KO::of(KO::Kind::PolkaNil), r(2), r(2), SK::PolkaNil},
        {"precommit any", KO::of(KO::Kind::PrecommitAny), r(2), r(2), SK::PrecommitAny},
        {"skip", KO::skip_round(r(5)), r(5), r(5), SK::SkipRound},
        {"polka value without a proposal", KO::polka_value(A.id()), r(2), r(2), SK::PolkaAny},
        {"precommit value of a higher round without a proposal", KO::precommit_value(A.id()), r(4), r(4), SK::SkipRound},
        {"precommit value of the current round without a proposal", KO::precommit_value(A.id()), r(2), r(2),
         SK::PrecommitAny},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [round, x] = d.multiplex_vote_threshold(c.output, c.round);
        EXPECT_EQ(round, c.expect_round);
        EXPECT_EQ(x.kind, c.expect);
    }
    // With a valid proposal of the round stored, a polka for its value pairs with it.
    ASSERT_TRUE(d.process(In::make_proposal(sign(proposal(2)), ct::Validity::Valid)));
    // The same keeper outputs that fell back to PolkaAny and PrecommitAny above now name the
    // proposal as well, only because a valid proposal for A is stored for round 2.
    auto [round, x] = d.multiplex_vote_threshold(KO::polka_value(A.id()), r(2));
    EXPECT_EQ(round, r(2));
    EXPECT_EQ(x.kind, SK::ProposalAndPolkaCurrent);
    auto [round3, y] = d.multiplex_vote_threshold(KO::precommit_value(A.id()), r(2));
    EXPECT_EQ(round3, r(2));
    EXPECT_EQ(y.kind, SK::ProposalAndPrecommitValue);
}

TEST(MultiplexStepChange, EnteringProposeQueuesOneInputPerStoredProposal) {
    // Two proposals of round 1 (an equivocating proposer) arrive during round 0.
    Driver<Ctx> d(Ctx{}, H, TestValidatorSet::make(4), ME, ct::ThresholdParams{});
    ASSERT_TRUE(d.process(In::new_round(H, r(0), TestAddress::of(2))));
    const TestProposal p1{H, r(1), A, Round::nil(), TestAddress::of(3)};
    const TestProposal p2{H, r(1), TestValue{{20}}, Round::nil(), TestAddress::of(3)};
    // The proposals are for round 1 while the driver is in round 0, so they are stored without
    // being acted on. Their different values make them two entries.
    ASSERT_TRUE(d.process(In::make_proposal(sign(p1), ct::Validity::Valid)));
    ASSERT_TRUE(d.process(In::make_proposal(sign(p2), ct::Validity::Valid)));
    // Three timeouts walk round 0 to its end: the first leads to Prevote, the second to Precommit,
    // the third leaves the round. The last one goes through apply so that the queue can be checked
    // before anything works it off.
    ASSERT_TRUE(d.process(In::timeout_elapsed(ct::Timeout::propose(r(0)))));
    ASSERT_TRUE(d.process(In::timeout_elapsed(ct::Timeout::prevote(r(0)))));
    ASSERT_TRUE(d.apply(In::timeout_elapsed(ct::Timeout::precommit(r(0)))));
    EXPECT_TRUE(d.pending_inputs().empty());  // Unstarted: nothing queued
    ASSERT_TRUE(d.apply(In::new_round(H, r(1), TestAddress::of(3))));
    // Both proposals are queued, in the order they arrived. Queuing only the first would hide the
    // second value from the state machine.
    ASSERT_EQ(d.pending_inputs().size(), 2u);
    EXPECT_EQ(d.pending_inputs()[0].second.proposal, p1);
    EXPECT_EQ(d.pending_inputs()[1].second.proposal, p2);
}

// The matching height is a precondition of multiplex_proposal, and breaking it stops the process.
// A proposal that comes in through process is refused with an error for the same mismatch.
TEST(MultiplexDeathTest, AProposalOfAnotherHeightStops) {
    auto d = driver_at(0, sm::Step::Propose);
    EXPECT_DEATH((void)d.multiplex_proposal(TestProposal{H + 1, r(0), A, Round::nil(), TestAddress::of(2)},
                                            ct::Validity::Valid),
                 "p.height == height");
}

}  // namespace
