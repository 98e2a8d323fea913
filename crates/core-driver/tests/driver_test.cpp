// gcc 12 warns falsely (-Wrestrict) on "literal" + std::string at -O3.
#pragma GCC diagnostic ignored "-Wrestrict"

#include "tessaril/core_driver/driver.hpp"

#include <gtest/gtest.h>

#include "tessaril/core_types/testing/test_context.hpp"

namespace qor_rarodadezuva_core_driver {
// Explicit instantiation makes the compiler build every ordinary member of Driver for TestContext,
// so a member that no test calls still has to compile against this context.
template class Driver<qor_rarodadezuva_core_types::testing::TestContext>;
}

namespace {

using namespace qor_rarodadezuva_core_driver;
using namespace qor_rarodadezuva_core_types::testing;
using Ctx = TestContext;
using In = Input<Ctx>;
using Out = Output<Ctx>;
using E = Error<Ctx>;
using Id = ct::NilOrVal<TestValueId>;
using ct::Timeout;
using ct::VoteType;
using sm::Step;

constexpr std::uint64_t H = 1;
// Address 1 belongs to the validator set of four, so a vote from it also counts when it comes in
// as an input. Each vote the driver emits is expected under this address.
const TestAddress ME = TestAddress::of(1);
const TestValue A{{10}};
const TestValue B{{20}};
Round r(std::uint32_t n) { return Round::some(n); }
TestAddress addr(std::uint32_t n) { return TestAddress::of(n); }

// The height can be overridden so that a test can build a correctly signed vote for a height the
// driver must refuse, such as 9 against H = 1.
ct::SignedVote<Ctx> vote(VoteType t, std::uint32_t round, Id v, std::uint32_t who, std::uint64_t h = H) {
    return sign(TestVote{t, h, r(round), v, addr(who), std::nullopt});
}
In prevote(std::uint32_t round, Id v, std::uint32_t who) { return In::make_vote(vote(VoteType::Prevote, round, v, who)); }
In precommit(std::uint32_t round, Id v, std::uint32_t who) {
    return In::make_vote(vote(VoteType::Precommit, round, v, who));
}
// The default proposer 2 has to match the proposer named in the new_round input of the test. Tests
// that start a round with proposer 3 pass it here too. A nil pol means the proposal claims no
// polka from an earlier round.
TestProposal proposal(std::uint32_t round, TestValue v, Round pol = Round::nil(), std::uint32_t who = 2) {
    return TestProposal{H, r(round), v, pol, addr(who)};
}
// The validity travels beside the signed proposal, not inside it, so the same proposal can be fed
// in as valid or invalid without changing what a later decide output is compared with.
In proposal_in(std::uint32_t round, TestValue v, ct::Validity validity = ct::Validity::Valid, Round pol = Round::nil(),
               std::uint32_t who = 2) {
    return In::make_proposal(sign(proposal(round, v, pol, who)), validity);
}
// Votes going out are bare TestVote objects, while votes coming in are signed. An expected output
// therefore can't be built with vote().
Out my_prevote(std::uint32_t round, Id v) { return Out::make_vote(TestVote{VoteType::Prevote, H, r(round), v, ME, {}}); }
Out my_precommit(std::uint32_t round, Id v) {
    return Out::make_vote(TestVote{VoteType::Precommit, H, r(round), v, ME, {}});
}
// Signers 1 to 3 make three of four validators, the count at which the tests here see a quorum.
// All three sign the same value at height h, so passing 9 gives a certificate that is consistent
// in itself but foreign to the driver.
ct::CommitCertificate<Ctx> commit_cert(std::uint32_t round, TestValue v, std::uint64_t h = H) {
    std::vector<ct::SignedVote<Ctx>> votes;
    for (std::uint32_t who = 1; who <= 3; ++who) votes.push_back(vote(VoteType::Precommit, round, Id::val(v.id()), who, h));
    return ct::CommitCertificate<Ctx>::make(h, r(round), v.id(), votes);
}

// The new driver sits at height H with a nil round and no proposer. A test has to process a
// new_round first, unless it wants the errors of that unstarted state.
Driver<Ctx> make_driver() { return Driver<Ctx>(Ctx{}, H, TestValidatorSet::make(4), ME, ct::ThresholdParams{}); }

// An empty outputs list is a check too: it demands that the input succeeds and yields nothing. The
// order of the outputs counts, because the vectors are compared element by element.
struct Step_ {
    In input;
    std::vector<Out> outputs;
};

// All steps run on the caller's driver, so each one builds on the state left by those before it. A
// failing ASSERT here leaves only this helper, and the calling test goes on with the driver as it
// then stands.
void expect_steps(Driver<Ctx>& d, const std::vector<Step_>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Every step fails on the same source line, so the index is what tells a reader which step
        // went wrong.
        SCOPED_TRACE(i);
        auto out = d.process(steps[i].input);
        ASSERT_TRUE(out) << out.error().message();
        std::string got;
        for (const auto& o : *out) got += debug_string(o) + "\n";
        EXPECT_EQ(*out, steps[i].outputs) << got;
    }
}

// The node follows proposer 2. With four validators two votes change nothing and the third
// completes the quorum: prevotes 1, 2 and 3 bring the precommit, precommits 1, 2 and 3 bring the
// decision. The fourth precommit comes after the decision and must not cause a second one.
TEST(Driver, AHeightFromRoundToDecision) {
    auto d = make_driver();
    expect_steps(d, {
        {In::new_round(H, r(0), addr(2)), {Out::schedule_timeout(Timeout::propose(r(0)))}},
        {proposal_in(0, A), {my_prevote(0, Id::val(A.id()))}},
        {prevote(0, Id::val(A.id()), 1), {}},
        {prevote(0, Id::val(A.id()), 2), {}},
        {prevote(0, Id::val(A.id()), 3), {my_precommit(0, Id::val(A.id()))}},
        {precommit(0, Id::val(A.id()), 1), {}},
        {precommit(0, Id::val(A.id()), 2), {}},
        {precommit(0, Id::val(A.id()), 3), {Out::decide(r(0), proposal(0, A))}},
        {precommit(0, Id::val(A.id()), 4), {}},
    });
    EXPECT_TRUE(d.step_is_commit());
    ASSERT_TRUE(d.decision());
    EXPECT_EQ(d.decision()->value, A);
    // No polka certificate was fed in. The driver built this one from the three prevotes it
    // counted, which is why it holds three signatures.
    ASSERT_EQ(d.polka_certificates().size(), 1u);
    EXPECT_EQ(d.polka_certificates()[0].polka_signatures.size(), 3u);
    ASSERT_TRUE(d.last_prevote());
    ASSERT_TRUE(d.last_precommit());
}

// When the node itself is the proposer, new_round gives two outputs, and get_value carries the
// same propose timeout that was just scheduled. The state machine then waits for propose_value.
// The proposal has a nil pol round because no earlier round left a value to propose again.
TEST(Driver, ProposerAsksForAValueThenProposesIt) {
    auto d = make_driver();
    expect_steps(d, {
        {In::new_round(H, r(0), ME),
         {Out::schedule_timeout(Timeout::propose(r(0))), Out::get_value(H, r(0), Timeout::propose(r(0)))}},
        {In::propose_value(r(0), A), {Out::propose(TestProposal{H, r(0), A, Round::nil(), ME})}},
    });
}

// One driver takes all the refused inputs in turn, so anything a refused input left behind would
// still be there for the checks at the end.
TEST(Driver, RefusesOtherHeightsAndOutsiders) {
    auto d = make_driver();
    ASSERT_TRUE(d.process(In::new_round(H, r(0), addr(2))));
    struct Case {
        const char* name;
        In input;
        E error;
        const char* text;
    };
    // Built by hand because proposal() fixes the height at H.
    auto other_height = In::make_proposal(sign(TestProposal{9, r(0), A, Round::nil(), addr(2)}), ct::Validity::Valid);
    const Case cases[] = {
        {"proposal", other_height, E::heights(E::Kind::InvalidProposalHeight, 9, H),
         "Received proposal for height 9 different from consensus height 1"},
        {"vote", In::make_vote(vote(VoteType::Prevote, 0, Id::nil(), 2, 9)), E::heights(E::Kind::InvalidVoteHeight, 9, H),
         "Received vote for height 9 different from consensus height 1"},
        {"commit certificate", In::make_commit_certificate(commit_cert(0, A, 9)),
         E::heights(E::Kind::InvalidCertificateHeight, 9, H),
         "Received certificate for height 9 different from consensus height 1"},
        {"polka certificate", In::make_polka_certificate(ct::PolkaCertificate<Ctx>{9, r(0), A.id(), {}}),
         E::heights(E::Kind::InvalidCertificateHeight, 9, H),
         "Received certificate for height 9 different from consensus height 1"},
        {"vote from outside the set", prevote(0, Id::nil(), 9), E::not_found(E::Kind::ValidatorNotFound, addr(9)),
         "Validator not found: 0000000000000000000000000000000000000009"},
        {"sync decision without its certificate", In::sync_decision(proposal(0, A)),
         E::certificate_not_found(r(0), A.id()), "Commit certificate not found for round 0 and value 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = d.process(c.input);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), c.error);
        EXPECT_EQ(out.error().message(), c.text);
    }
    // Storage must be untouched after the refusals. The sync decision names the right height but
    // finds no certificate, and its proposal is not kept either. The outsider's vote is for the
    // current height and round, yet it must not open a vote record for round 0.
    EXPECT_TRUE(d.proposal_keeper().all_rounds().empty());
    EXPECT_EQ(d.vote_keeper().per_round(r(0)), nullptr);
    EXPECT_TRUE(d.commit_certificates().empty());
    EXPECT_TRUE(d.polka_certificates().empty());
}

// The two text forms treat a nil round differently: the message prints it as -1, the debug form as
// Nil. Logs or tools that match on either text depend on these exact strings.
TEST(Driver, ErrorForms) {
    EXPECT_EQ(E::no_proposer(H, Round::nil()).message(), "No proposer set for height 1 at round -1");
    EXPECT_EQ(E::not_found(E::Kind::ProposerNotFound, addr(7)).message(),
              "Proposer not found: 0000000000000000000000000000000000000007");
    EXPECT_EQ(debug_string(E::no_proposer(H, Round::nil())), "NoProposer(1, Nil)");
    EXPECT_EQ(debug_string(E::heights(E::Kind::InvalidVoteHeight, 9, 1)),
              "InvalidVoteHeight { vote_height: 9, consensus_height: 1 }");
    EXPECT_EQ(debug_string(E::certificate_not_found(r(0), A.id())),
              "CertificateNotFound { round: Some(0), value_id: ValueId(10) }");
}

// Votes are accepted before any round has started. One vote of four is too few for the skip rule,
// but two of four are more than a third, so the second vote makes the driver act and it finds no
// proposer.
TEST(Driver, NoProposerBeforeTheFirstRoundAfterTheVoteIsCounted) {
    auto d = make_driver();
    (void)d.process(prevote(0, Id::nil(), 2));
    auto out = d.process(prevote(0, Id::nil(), 3));  // the skip rule fires, the state machine needs a proposer
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), E::no_proposer(H, Round::nil()));
    // An error from process doesn't mean that the input had no effect: the vote that triggered the
    // failure is counted along with the first.
    EXPECT_EQ(d.vote_keeper().per_round(r(0))->received_votes.size(), 2u);
    // Timers the core handles itself never fail, even now.
    for (auto t : {Timeout::rebroadcast(r(0)), Timeout{ct::TimeoutKind::finalize_height({}), r(0)}}) {
        auto o = d.process(In::timeout_elapsed(t));
        ASSERT_TRUE(o);
        EXPECT_TRUE(o->empty());
    }
    auto unknown = make_driver();
    ASSERT_FALSE(unknown.process(In::new_round(H, r(0), addr(9))));
    // The same refused input is sent again and must fail the same way, so the first failure can't
    // have left the unknown proposer in a state that a second try accepts.
    EXPECT_EQ(unknown.process(In::new_round(H, r(0), addr(9))).error(), E::not_found(E::Kind::ProposerNotFound, addr(9)));
}

TEST(Driver, CertificatesAreStoredAsTheyCome) {
    auto d = make_driver();
    ASSERT_TRUE(d.process(In::new_round(H, r(0), addr(2))));
    const ct::PolkaCertificate<Ctx> polka{H, r(5), A.id(), {}};
    ASSERT_TRUE(d.process(In::make_polka_certificate(polka)));
    ASSERT_TRUE(d.process(In::make_polka_certificate(polka)));
    // A polka certificate sent twice is kept once. Commit certificates are handled differently, as
    // the count further down shows.
    EXPECT_EQ(d.polka_certificates().size(), 1u);

    // A commit certificate of a higher round: skip certificate, skip there.
    auto out = d.process(In::make_commit_certificate(commit_cert(3, A)));
    ASSERT_TRUE(out);
    // The node is in round 0 and has no proposal for round 3, so it can't decide yet. The output
    // only asks for round 3; the round starts when the caller feeds in a new_round for it.
    EXPECT_EQ(*out, (std::vector<Out>{Out::new_round(H, r(3))}));
    ASSERT_TRUE(d.round_certificate());
    EXPECT_EQ(d.round_certificate()->enter_round, r(3));
    EXPECT_EQ(d.round_certificate()->certificate.cert_type, ct::RoundCertificateType::Skip);
    // The skip certificate takes its three signatures from the commit certificate, since no single
    // vote was ever processed here.
    EXPECT_EQ(d.round_certificate()->certificate.round_signatures.size(), 3u);
    ASSERT_TRUE(d.process(In::make_commit_certificate(commit_cert(3, A))));
    // The same commit certificate came in twice and both copies are kept. The lookup below goes by
    // round and value id, so value B finds nothing in round 3.
    EXPECT_EQ(d.commit_certificates().size(), 2u);
    EXPECT_NE(d.commit_certificate(r(3), A.id()), nullptr);
    EXPECT_EQ(d.commit_certificate(r(3), B.id()), nullptr);

    // With the certificate stored, the synced proposal decides.
    auto sync = d.process(In::sync_decision(proposal(3, A, Round::nil(), 3)));
    ASSERT_TRUE(sync);
    // The decision needs neither the votes as separate inputs nor a started round 3. The stored
    // certificate for round 3 and value A is enough.
    EXPECT_EQ(*sync, (std::vector<Out>{Out::decide(r(3), proposal(3, A, Round::nil(), 3))}));
}

// The precommits are for nil, A and B, so no single value has a quorum, but three of four
// validators have precommitted. That starts the precommit timeout even though this node is still
// waiting for a proposal.
TEST(Driver, PrecommitAnyInTheCurrentRoundSetsAPrecommitRoundCertificate) {
    auto d = make_driver();
    ASSERT_TRUE(d.process(In::new_round(H, r(2), addr(4))));
    ASSERT_TRUE(d.process(precommit(2, Id::nil(), 2)));
    ASSERT_TRUE(d.process(precommit(2, Id::val(A.id()), 3)));
    auto out = d.process(precommit(2, Id::val(B.id()), 4));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<Out>{Out::schedule_timeout(Timeout::precommit(r(2)))}));
    ASSERT_TRUE(d.round_certificate());
    // A precommit certificate of round 2 justifies entering the round after it, hence 3. A skip
    // certificate names the round it jumps to.
    EXPECT_EQ(d.round_certificate()->enter_round, r(3));
    EXPECT_EQ(d.round_certificate()->certificate.cert_type, ct::RoundCertificateType::Precommit);
    EXPECT_EQ(d.round_certificate()->certificate.round_signatures.size(), 3u);
}

// Votes that arrive too early for the current step must not be lost. Validators 2 to 4 reach both
// quorums without this node while it is still in Propose, and the step change has to pick them up
// again.
TEST(Driver, EnteringPrevoteQueuesTheThresholdsAlreadyMet) {
    auto d = make_driver();
    ASSERT_TRUE(d.process(In::new_round(H, r(0), addr(2))));
    for (std::uint32_t who = 2; who <= 4; ++who) ASSERT_TRUE(d.process(prevote(0, Id::nil(), who)));
    for (std::uint32_t who = 2; who <= 3; ++who) ASSERT_TRUE(d.process(precommit(0, Id::nil(), who)));
    // Precommit quorum while still in Propose: only the precommit timeout.
    auto quorum = d.process(precommit(0, Id::nil(), 4));
    ASSERT_TRUE(quorum);
    EXPECT_EQ(*quorum, (std::vector<Out>{Out::schedule_timeout(Timeout::precommit(r(0)))}));
    // The propose timeout makes this node prevote nil; entering Prevote finds
    // the nil polka (precommit nil follows) and the precommit quorum, whose
    // timeout is already running.
    auto out = d.apply(In::timeout_elapsed(Timeout::propose(r(0))));
    ASSERT_TRUE(out);
    // Here apply is used instead of process because it leaves the queued inputs in place to be
    // looked at. The polka comes before the precommit quorum, so the node casts its own precommit
    // first.
    ASSERT_EQ(d.pending_inputs().size(), 2u);
    EXPECT_EQ(d.pending_inputs()[0].first, r(0));
    EXPECT_EQ(d.pending_inputs()[0].second.kind, sm::Input<Ctx>::Kind::PolkaNil);
    EXPECT_EQ(d.pending_inputs()[1].second.kind, sm::Input<Ctx>::Kind::PrecommitAny);
    // A fresh driver gets the same inputs, this time through process, which also works off the
    // queue. Only the two votes may come out: a second precommit timeout would mean the queued
    // PrecommitAny was acted on twice.
    auto again = make_driver();
    ASSERT_TRUE(again.process(In::new_round(H, r(0), addr(2))));
    for (std::uint32_t who = 2; who <= 4; ++who) ASSERT_TRUE(again.process(prevote(0, Id::nil(), who)));
    for (std::uint32_t who = 2; who <= 4; ++who) ASSERT_TRUE(again.process(precommit(0, Id::nil(), who)));
    auto all = again.process(In::timeout_elapsed(Timeout::propose(r(0))));
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<Out>{my_prevote(0, Id::nil()), my_precommit(0, Id::nil())}));
}

// Feeds state machine votes straight into lift_output to see which are passed on. After a prevote
// for A in round 2, the one for B is held back, a repeat of A goes out again, and a vote under
// address 3 is dropped. Four calls therefore give two outputs.
TEST(Driver, OwnVotesAreEmittedOncePerRoundAndValue) {
    auto d = make_driver();
    ASSERT_TRUE(d.process(In::new_round(H, r(2), addr(4))));
    std::vector<Out> out;
    auto sm_vote = [](VoteType t, Id v, TestAddress who = ME) {
        return sm::Output<Ctx>::make_vote(TestVote{t, H, r(2), v, who, {}});
    };
    d.lift_output(sm_vote(VoteType::Prevote, Id::val(A.id())), out);
    d.lift_output(sm_vote(VoteType::Prevote, Id::val(B.id())), out);
    d.lift_output(sm_vote(VoteType::Prevote, Id::val(A.id())), out);
    d.lift_output(sm_vote(VoteType::Prevote, Id::val(A.id()), addr(3)), out);
    EXPECT_EQ(out, (std::vector<Out>{my_prevote(2, Id::val(A.id())), my_prevote(2, Id::val(A.id()))}));
}

// One state machine output becomes two driver outputs. A caller that acts on them in order starts
// the timer before it asks for a value.
TEST(Driver, GetValueComesAfterItsTimeout) {
    auto d = make_driver();
    std::vector<Out> out;
    d.lift_output(sm::Output<Ctx>::get_value_and_schedule_timeout(H, r(1), Timeout::propose(r(1))), out);
    EXPECT_EQ(out, (std::vector<Out>{Out::schedule_timeout(Timeout::propose(r(1))),
                                     Out::get_value(H, r(1), Timeout::propose(r(1)))}));
}

TEST(Driver, ProposalWithAPolkaOfAnEarlierRound) {
    auto d = make_driver();
    ASSERT_TRUE(d.process(In::new_round(H, r(2), addr(3))));
    // Without a polka of round 1 the proposal with pol round 1 gives nothing.
    auto none = d.process(proposal_in(2, A, ct::Validity::Valid, r(1), 3));
    ASSERT_TRUE(none);
    // The proposal gives nothing yet but is remembered. When the polka of round 1 arrives, the two
    // are paired and the prevote is cast in round 2, the current round, not in round 1.
    EXPECT_TRUE(none->empty());
    auto out = d.process(In::make_polka_certificate(ct::PolkaCertificate<Ctx>{H, r(1), A.id(), {}}));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<Out>{my_prevote(2, Id::val(A.id()))}));
}

TEST(Driver, NewRoundKeepsOrResetsTheRoundState) {
    auto d = make_driver();
    ASSERT_TRUE(d.process(In::new_round(H, r(0), addr(2))));
    ASSERT_TRUE(d.process(proposal_in(0, A)));
    for (std::uint32_t who = 1; who <= 3; ++who) ASSERT_TRUE(d.process(prevote(0, Id::val(A.id()), who)));
    // The third prevote completed the polka for A, so the node precommitted and locked on A. That
    // lock is what the following round changes are tested against.
    ASSERT_TRUE(d.round_state().locked);
    ASSERT_TRUE(d.process(In::timeout_elapsed(Timeout::precommit(r(0)))));
    ASSERT_TRUE(d.process(In::new_round(H, r(1), addr(3))));
    // The lock must outlive a round change within one height, otherwise the node could go on to
    // support a different value after precommitting A. A new height decides a new value, so the
    // lock is dropped there.
    EXPECT_TRUE(d.round_state().locked);
    ASSERT_TRUE(d.process(In::new_round(H + 1, r(0), addr(3))));
    EXPECT_FALSE(d.round_state().locked);
    EXPECT_EQ(d.height(), H + 1);
    // Unlike the new_round input, this starts no round: the round goes back to nil and there is no
    // proposer until the next new_round.
    d.move_to_height(H + 2, TestValidatorSet::make(4));
    EXPECT_EQ(d.round(), Round::nil());
    EXPECT_FALSE(d.proposer());
    EXPECT_TRUE(d.polka_certificates().empty());
    EXPECT_EQ(d.vote_keeper().per_round(r(0)), nullptr);
}

TEST(Driver, PruningDropsOlderPolkasAndVotes) {
    auto d = make_driver();
    ASSERT_TRUE(d.process(In::new_round(H, r(0), addr(2))));
    ASSERT_TRUE(d.process(In::make_polka_certificate(ct::PolkaCertificate<Ctx>{H, r(0), A.id(), {}})));
    ASSERT_TRUE(d.process(In::make_polka_certificate(ct::PolkaCertificate<Ctx>{H, r(4), A.id(), {}})));
    ASSERT_TRUE(d.process(prevote(0, Id::nil(), 2)));
    // A nil round lies below round 0, so nothing counts as older and both certificates stay. With
    // round 1 as the limit, the round 0 polka and vote go and the round 4 polka stays.
    d.prune_votes_and_certificates(Round::nil());
    EXPECT_EQ(d.polka_certificates().size(), 2u);
    d.prune_votes_and_certificates(r(1));
    EXPECT_EQ(d.polka_certificates().size(), 1u);
    EXPECT_EQ(d.vote_keeper().per_round(r(0)), nullptr);
}

// Each EXPECT_DEATH statement runs in a child process, so the driver here is unchanged and can
// serve all three checks. No vote was counted for round 3, so there is nothing to build either
// certificate from.
TEST(DriverDeathTest, RoundCertificateWithoutItsRecordStops) {
    auto d = make_driver();
    EXPECT_DEATH(d.store_skip_round_certificate(r(3)), "Missing the SkipRoundvotes for round 3");
    EXPECT_DEATH(d.store_precommit_any_round_certificate(r(3)), "Missing the PrecommitAny votes for round 3");
    std::vector<Out> out;
    // A received vote of another height is answered with an error, but a vote from the node's own
    // state machine must match the driver's height, and a mismatch stops the process.
    EXPECT_DEATH(d.lift_output(sm::Output<Ctx>::make_vote(TestVote{VoteType::Prevote, H + 1, r(0), Id::nil(), ME, {}}), out),
                 "v.height == height");
}

}  // namespace
