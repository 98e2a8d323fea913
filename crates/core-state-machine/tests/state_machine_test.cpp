// gcc 12 warns falsely (-Wrestrict) on "literal" + std::string at -O3.
#pragma GCC diagnostic ignored "-Wrestrict"

#include "tessaril/core_state_machine/state_machine.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "tessaril/core_types/testing/test_context.hpp"

namespace qor_rarodadezuva_core_state_machine {
// Explicit instantiation compiles the member functions of these templates for the test context
// even where no test calls them.
template struct RoundState<qor_rarodadezuva_core_types::testing::TestContext>;
template struct Input<qor_rarodadezuva_core_types::testing::TestContext>;
template struct Output<qor_rarodadezuva_core_types::testing::TestContext>;
}  // namespace qor_rarodadezuva_core_state_machine

namespace {

using namespace qor_rarodadezuva_core_state_machine;
using namespace qor_rarodadezuva_core_types::testing;
namespace ct = qor_rarodadezuva_core_types;
using Ctx = TestContext;
using In = Input<Ctx>;
using K = In::Kind;
using Out = Output<Ctx>;
using State = RoundState<Ctx>;
using Id = ct::NilOrVal<TestValueId>;
using ct::Timeout;

// Proposals from prop carry address 2, so a vote or proposal that took the wrong address would not
// match the expected one.
const TestAddress ME = TestAddress::of(1);
// A and B need different ids, because the locking rules compare ids and not the values themselves.
const TestValue A{{10}};
const TestValue B{{20}};
// Nonzero, so an output built with a default height instead of the state's would be noticed.
constexpr std::uint64_t H = 7;

Round r(std::uint32_t n) { return Round::some(n); }
// The default nil pol fits row 5; rows 7 and 8 need a defined pol below the current round.
TestProposal prop(std::uint32_t round, TestValue v, Round pol = Round::nil()) {
    return TestProposal{H, r(round), v, pol, TestAddress::of(2)};
}
// Starts from fresh, so nothing is locked, valid or decided and both flags are clear. The with_
// helpers below add to that.
State at(Round round, Step step) {
    State s = State::fresh(H);
    s.round = round;
    s.step = step;
    return s;
}
// Hides the machine's own prevote from ordinary lookup in this namespace. Calls that pass a
// RoundState still reach that one through argument-dependent lookup.
Out prevote(Round round, Id v) { return Out::make_vote(TestVote{ct::VoteType::Prevote, H, round, v, ME, {}}); }
Out precommit(Round round, Id v) { return Out::make_vote(TestVote{ct::VoteType::Precommit, H, round, v, ME, {}}); }
In with_p(K k, TestProposal p) { return In::with_proposal(k, std::move(p)); }

// One call of apply with its expected result. The new state is given as a change to the input
// state, so a field that the change leaves alone is checked to be untouched.
struct Row {
    const char* name;
    State state;
    Round input_round;
    bool proposer;
    In input;
    std::function<void(State&)> expect_change;  ///< applied to the input state; null: unchanged
    // Empty when the transition must give no output.
    std::optional<Out> output;
};

// Compares the whole state and the output for each row. The checks are non-fatal, so one bad row
// does not hide the ones after it, and the trace puts the row's name in the failure.
void run(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // apply takes the state and the input by value, so the row stays intact and can seed the
        // expected state below.
        auto t = apply(Ctx{}, row.state, row.input_round, row.proposer, ME, row.input);
        State expect = row.state;
        if (row.expect_change) row.expect_change(expect);
        EXPECT_EQ(t.next_state, expect) << debug_string(t.next_state) << "\nexpected " << debug_string(expect);
        EXPECT_EQ(t.output, row.output) << (t.output ? debug_string(*t.output) : "none");
    }
}

// Like the two helpers after it, this takes and returns a copy, so calls can be nested and a
// shared base state is not changed.
State with_valid(State s, Round round, TestValue v) {
    s.valid = RoundValue<Ctx>{round, v};
    return s;
}
State with_locked(State s, Round round, TestValue v) {
    s.locked = RoundValue<Ctx>{round, v};
    return s;
}
// The bits are those of RoundState: 2 for the prevote timeout, 4 for the precommit timeout, 6 for
// both.
State with_flags(State s, std::uint8_t f) {
    s.flags = f;
    return s;
}

// The change made by rows 1 to 3. The round is captured by value because the lambda outlives this
// call.
auto enter(Round n) {
    return [n](State& s) {
        s.round = n;
        s.step = Step::Propose;
        s.flags = 0;
    };
}
auto step_to(Step st) {
    return [st](State& s) { s.step = st; };
}
// The change made by rows 17 and 18. It ends in Unstarted, not Propose, so a NewRound input has to
// follow before the round begins.
auto skip_to(Round n) {
    return [n](State& s) {
        s.round = n;
        s.step = Step::Unstarted;
        s.flags = 0;
    };
}

// Covers each row of the table in state_machine.hpp, and the number in a name is the row it
// exercises. Rows 10, 11, 14 and 17 appear twice, for the once-flags, the second input kind of row
// 11 and the start from the nil round.
TEST(StateMachine, TheEighteenRows) {
    // Both flags are set beforehand, so rows 1 to 3 pass only if entering a round clears them.
    const auto unstarted = with_flags(at(Round::nil(), Step::Unstarted), 6);
    run({
        {"1: proposer with a valid value re-proposes it with its round", with_valid(unstarted, r(0), A), r(1), true,
         In::new_round(r(1)), enter(r(1)), Out::make_proposal(TestProposal{H, r(1), A, r(0), ME})},
        {"2: proposer without a valid value asks for one", unstarted, r(0), true, In::new_round(r(0)), enter(r(0)),
         Out::get_value_and_schedule_timeout(H, r(0), Timeout::propose(r(0)))},
        {"3: not the proposer waits for the proposal", unstarted, r(0), false, In::new_round(r(0)), enter(r(0)),
         Out::schedule_timeout(Timeout::propose(r(0)))},
        {"4: own value proposed without pol round", at(r(2), Step::Propose), r(2), true, In::propose_value(A), nullptr,
         Out::make_proposal(TestProposal{H, r(2), A, Round::nil(), ME})},
        {"5: valid proposal prevoted", at(r(2), Step::Propose), r(2), false, with_p(K::Proposal, prop(2, A)),
         step_to(Step::Prevote), prevote(r(2), Id::val(A.id()))},
        {"6: invalid proposal prevotes nil", at(r(2), Step::Propose), r(2), false, In::of(K::InvalidProposal),
         step_to(Step::Prevote), prevote(r(2), Id::nil())},
        {"7: proposal with an earlier polka prevoted", at(r(2), Step::Propose), r(2), false,
         with_p(K::ProposalAndPolkaPrevious, prop(2, A, r(1))), step_to(Step::Prevote), prevote(r(2), Id::val(A.id()))},
        {"8: invalid proposal with an earlier polka prevotes nil", at(r(2), Step::Propose), r(2), false,
         with_p(K::InvalidProposalAndPolkaPrevious, prop(2, A, r(1))), step_to(Step::Prevote), prevote(r(2), Id::nil())},
        {"9: propose timeout prevotes nil", at(r(2), Step::Propose), r(2), false, In::of(K::TimeoutPropose),
         step_to(Step::Prevote), prevote(r(2), Id::nil())},
        {"10: polka any schedules the prevote timeout once", at(r(2), Step::Prevote), r(2), false, In::of(K::PolkaAny),
         [](State& s) { s.flags = 2; }, Out::schedule_timeout(Timeout::prevote(r(2)))},
        {"10: second polka any gives nothing", with_flags(at(r(2), Step::Prevote), 2), r(2), false, In::of(K::PolkaAny),
         nullptr, std::nullopt},
        {"11: polka nil precommits nil", at(r(2), Step::Prevote), r(2), false, In::of(K::PolkaNil),
         step_to(Step::Precommit), precommit(r(2), Id::nil())},
        {"11: prevote timeout precommits nil", at(r(2), Step::Prevote), r(2), false, In::of(K::TimeoutPrevote),
         step_to(Step::Precommit), precommit(r(2), Id::nil())},
        {"12: polka for the proposal locks and precommits", at(r(2), Step::Prevote), r(2), false,
         with_p(K::ProposalAndPolkaCurrent, prop(2, A)),
         [](State& s) {
             s.step = Step::Precommit;
             // The lock takes the state's round. A later proposal for another value then needs a
             // pol round of 2 or more to win the prevote.
             s.locked = RoundValue<Ctx>{r(2), A};
             s.valid = RoundValue<Ctx>{r(2), A};
         },
         precommit(r(2), Id::val(A.id()))},
        {"13: polka after precommitting updates valid only", with_locked(at(r(2), Step::Precommit), r(1), B), r(2), false,
         with_p(K::ProposalAndPolkaCurrent, prop(2, A)), [](State& s) { s.valid = RoundValue<Ctx>{r(2), A}; },
         std::nullopt},
        {"14: precommit any in Propose schedules the precommit timeout", at(r(2), Step::Propose), r(2), false,
         In::of(K::PrecommitAny), [](State& s) { s.flags = 4; }, Out::schedule_timeout(Timeout::precommit(r(2)))},
        {"14: second precommit any gives nothing", with_flags(at(r(2), Step::Prevote), 4), r(2), false,
         In::of(K::PrecommitAny), nullptr, std::nullopt},
        {"15: decision of an older round carries the state's round", at(r(3), Step::Prevote), r(1), false,
         with_p(K::ProposalAndPrecommitValue, prop(1, A)),
         [](State& s) {
             s.step = Step::Commit;
             // The decision keeps the proposal's round 1, while the output below carries the
             // state's round 3.
             s.decision = RoundValue<Ctx>{r(1), A};
         },
         Out::decision(r(3), prop(1, A))},
        {"16: a second decision is ignored", [] {
             // Deciding through apply moves to Commit, where the early return would answer first.
             // Setting a decision by hand in Precommit lets the input reach the decision guard of
             // row 16.
             auto s = at(r(3), Step::Precommit);
             s.decision = RoundValue<Ctx>{r(1), B};
             return s;
         }(),
         r(3), false, with_p(K::ProposalAndPrecommitValue, prop(3, A)), nullptr, std::nullopt},
        {"17: skip to a higher round keeps locked and valid",
         with_flags(with_valid(with_locked(at(r(1), Step::Precommit), r(1), A), r(1), A), 6), r(4), false,
         In::skip_round(r(4)), skip_to(r(4)), Out::new_round(r(4))},
        {"17: skip from the nil round", at(Round::nil(), Step::Unstarted), r(0), false, In::skip_round(r(0)), skip_to(r(0)),
         Out::new_round(r(0))},
        {"18: precommit timeout moves to the next round", with_locked(with_flags(at(r(5), Step::Precommit), 6), r(5), A),
         r(5), false, In::of(K::TimeoutPrecommit), skip_to(r(6)), Out::new_round(r(6))},
    });
}

// Each row must give back the same state and no output. The inputs are turned away by a wrong
// step, by a round other than the current one, or by a guard.
TEST(StateMachine, NoTransitionClasses) {
    // Carries a lock, so the row that uses it also shows that a late propose timeout leaves the
    // lock in place.
    const auto locked = with_locked(at(r(2), Step::Prevote), r(1), A);
    // The rows on pol rounds test two guards: row 5 refuses a defined pol round, since that
    // proposal must come with its polka, and row 7 refuses pol round 2 in round 2 because 2 < 2 is
    // false.
    std::vector<Row> rows = {
        {"NewRound outside Unstarted", at(r(2), Step::Propose), r(3), true, In::new_round(r(3)), nullptr, std::nullopt},
        {"proposal outside Propose", at(r(2), Step::Prevote), r(2), false, with_p(K::Proposal, prop(2, A)), nullptr,
         std::nullopt},
        {"proposal of another round", at(r(2), Step::Propose), r(1), false, with_p(K::Proposal, prop(1, A)), nullptr,
         std::nullopt},
        {"proposal with a pol round through row 5", at(r(2), Step::Propose), r(2), false,
         with_p(K::Proposal, prop(2, A, r(1))), nullptr, std::nullopt},
        {"pol round not below the round", at(r(2), Step::Propose), r(2), false,
         with_p(K::ProposalAndPolkaPrevious, prop(2, A, r(2))), nullptr, std::nullopt},
        {"TimeoutPropose outside Propose", locked, r(2), false, In::of(K::TimeoutPropose), nullptr, std::nullopt},
        {"PolkaAny outside Prevote", at(r(2), Step::Precommit), r(2), false, In::of(K::PolkaAny), nullptr, std::nullopt},
        {"PolkaNil of another round", at(r(2), Step::Prevote), r(1), false, In::of(K::PolkaNil), nullptr, std::nullopt},
        {"ProposalAndPolkaCurrent in Propose", at(r(2), Step::Propose), r(2), false,
         with_p(K::ProposalAndPolkaCurrent, prop(2, A)), nullptr, std::nullopt},
        {"PrecommitAny of another round", at(r(2), Step::Prevote), r(1), false, In::of(K::PrecommitAny), nullptr,
         std::nullopt},
        {"SkipRound to the current round", at(r(3), Step::Prevote), r(3), false, In::skip_round(r(3)), nullptr,
         std::nullopt},
        {"SkipRound to a lower round", at(r(4), Step::Prevote), r(3), false, In::skip_round(r(3)), nullptr, std::nullopt},
        {"SkipRound to nil", at(Round::nil(), Step::Unstarted), Round::nil(), false, In::skip_round(Round::nil()), nullptr,
         std::nullopt},
        {"stale TimeoutPrecommit", at(r(3), Step::Precommit), r(2), false, In::of(K::TimeoutPrecommit), nullptr,
         std::nullopt},
    };
    // The input round equals the state's round, so the step is what stops these kinds. In
    // Precommit, for example, the same TimeoutPrecommit would move the state to round 4.
    for (auto kind : {K::TimeoutPrecommit, K::PrecommitAny, K::PolkaAny, K::TimeoutPropose}) {
        rows.push_back({"every input in Commit", at(r(3), Step::Commit), r(3), true, In::of(kind), nullptr, std::nullopt});
    }
    // Round 5 is above 3, so row 17 would skip there from another step.
    rows.push_back({"SkipRound in Commit", at(r(3), Step::Commit), r(5), true, In::skip_round(r(5)), nullptr, std::nullopt});
    rows.push_back({"NewRound in Commit", at(r(3), Step::Commit), r(4), true, In::new_round(r(4)), nullptr, std::nullopt});
    run(rows);
}

// A locked node supports a proposal when the ids match or when the pol round is not below the lock
// round; otherwise it prevotes nil.
TEST(StateMachine, LockingRulesOfThePrevote) {
    // Locked on A in round 2, now in round 4.
    const auto s = with_locked(at(r(4), Step::Propose), r(2), A);
    // For B the test is lock round <= pol round: 2 <= 1 fails and gives nil, while 2 <= 2 and 2 <=
    // 3 give B. A matches the lock by id, so its pol round does not matter. B without a pol round
    // goes through row 5, where the id is the one way past a lock.
    run({
        {"B with pol round 1 below the lock: nil", s, r(4), false, with_p(K::ProposalAndPolkaPrevious, prop(4, B, r(1))),
         step_to(Step::Prevote), prevote(r(4), Id::nil())},
        {"B with pol round 3 above the lock: B", s, r(4), false, with_p(K::ProposalAndPolkaPrevious, prop(4, B, r(3))),
         step_to(Step::Prevote), prevote(r(4), Id::val(B.id()))},
        {"A with pol round 1: A", s, r(4), false, with_p(K::ProposalAndPolkaPrevious, prop(4, A, r(1))),
         step_to(Step::Prevote), prevote(r(4), Id::val(A.id()))},
        {"A with pol round 3: A", s, r(4), false, with_p(K::ProposalAndPolkaPrevious, prop(4, A, r(3))),
         step_to(Step::Prevote), prevote(r(4), Id::val(A.id()))},
        {"B without pol round: nil", s, r(4), false, with_p(K::Proposal, prop(4, B)), step_to(Step::Prevote),
         prevote(r(4), Id::nil())},
        {"pol round equal to the lock round: B", s, r(4), false, with_p(K::ProposalAndPolkaPrevious, prop(4, B, r(2))),
         step_to(Step::Prevote), prevote(r(4), Id::val(B.id()))},
    });
}

// Carries one state through two rounds, since a flag that survived the change of round would
// silence the timeout of the next one.
TEST(StateMachine, FlagsClearOnANewRound) {
    auto t = apply(Ctx{}, at(r(2), Step::Prevote), r(2), false, ME, In::of(K::PolkaAny));
    EXPECT_TRUE(t.next_state.prevote_timeout_scheduled());
    // These two steps go from Prevote to Precommit and then to round 3 in Unstarted, where the
    // flags must be clear.
    t = apply(Ctx{}, t.next_state, r(2), false, ME, In::of(K::TimeoutPrevote));
    t = apply(Ctx{}, t.next_state, r(2), false, ME, In::of(K::TimeoutPrecommit));
    EXPECT_EQ(t.next_state.round, r(3));
    EXPECT_EQ(t.next_state.flags, 0);
    // PolkaAny counts only in Prevote, so round 3 is first entered as a non-proposer and its
    // propose timeout is used to reach that step.
    t = apply(Ctx{}, t.next_state, r(3), false, ME, In::new_round(r(3)));
    t = apply(Ctx{}, t.next_state, r(3), false, ME, In::of(K::TimeoutPropose));
    t = apply(Ctx{}, t.next_state, r(3), false, ME, In::of(K::PolkaAny));
    // With the flag still set from round 2, row 10 would give no output here.
    ASSERT_TRUE(t.output);
    EXPECT_EQ(*t.output, Out::schedule_timeout(Timeout::prevote(r(3))));
}

// Pins the exact text: a kind with a payload prints it in parentheses, and one without prints just
// its name.
TEST(StateMachine, DebugForms) {
    EXPECT_EQ(debug_string(Step::Unstarted), "Unstarted");
    EXPECT_EQ(debug_string(Step::Commit), "Commit");
    EXPECT_EQ(debug_string(In::skip_round(r(3))), "SkipRound(Some(3))");
    EXPECT_EQ(debug_string(In::of(K::TimeoutPrecommit)), "TimeoutPrecommit");
    EXPECT_EQ(debug_string(Out::new_round(r(1))), "NewRound(Some(1))");
    EXPECT_EQ(debug_string(Out::schedule_timeout(Timeout::propose(r(0)))),
              "ScheduleTimeout(Timeout { kind: Propose, round: Some(0) })");
}

// Calls the sub-transitions directly, because apply turns away a Proposal with a pol round before
// prevote sees it. The second argument is matched against the error output, so it has to follow
// the wording of the checked conditions.
TEST(StateMachineDeathTest, SubTransitionPreconditions) {
    EXPECT_DEATH((void)prevote(Ctx{}, at(r(2), Step::Propose), ME, prop(2, A, r(1))), "pol_round == Round::nil");
    // Pol round 2 is not below the proposal's round 2, so the last part of the condition fails.
    EXPECT_DEATH((void)prevote_previous(Ctx{}, at(r(2), Step::Propose), ME, prop(2, A, r(2))), "pol_round < p.round");
}

}  // namespace
