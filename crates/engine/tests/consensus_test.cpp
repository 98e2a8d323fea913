// The consensus actor's lower layers: the message buffer, the phases, the
// record of own signed messages with the log's durability, and the loop
// that drives one core input through its effects (over a scripted core).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "samples.hpp"
#include "tessaril/engine/consensus/own_record.hpp"
#include "tessaril/engine/consensus/phase.hpp"
#include "tessaril/engine/consensus/process.hpp"
#include "tessaril/engine/util/msg_buffer.hpp"

namespace {

using namespace engine_test;
namespace ec = qor_rarodadezuva_engine::consensus;
namespace mb = qor_rarodadezuva_engine::util::msg_buffer;
namespace cc = qor_rarodadezuva_core_consensus;
namespace rt = tessaril::runtime;
using Effect = cc::Effect<Ctx>;
using Resume = cc::Resume<Ctx>;

struct Numbered {
    int n = 0;
};
// The buffer prints messages through this text, as the expected lines below show. It has to live
// in the namespace of Numbered, where argument-dependent lookup finds it from inside the buffer's
// template.
std::string debug_string(const Numbered& m) { return "Numbered(" + std::to_string(m.n) + ")"; }

// Fills the buffer to its limit of 1024 messages. The next one is refused and the older ones stay,
// so what comes out is an unbroken run from the start.
TEST(MsgBuffer, HoldsAPrefixAndDropsTheNewestWhenFull) {
    log_capture().clear();
    mb::MessageBuffer<Numbered> buffer;
    for (int i = 0; i < 1024; ++i) EXPECT_TRUE(buffer.buffer(Numbered{i}));
    EXPECT_FALSE(buffer.buffer(Numbered{1024}));
    EXPECT_EQ(buffer.size(), 1024u);
    const auto got = lines(mb::TARGET);
    // One info line for each of the 1024 accepted messages and one warning for the refused one.
    ASSERT_EQ(got.size(), 1025u);
    EXPECT_EQ(got.front(), "INFO Buffering message: Numbered(0)");
    EXPECT_EQ(got.back(), "WARN Buffer is full, dropping message: Numbered(1024)");
    for (int i = 0; i < 1024; ++i) {
        auto m = buffer.pop();
        ASSERT_TRUE(m);
        // First in, first out: the i-th pop returns number i.
        EXPECT_EQ(m->n, i);
    }
    // Popping from an empty buffer gives an empty optional, not an error.
    EXPECT_FALSE(buffer.pop());
    // Room again once released.
    EXPECT_TRUE(buffer.buffer(Numbered{7}));
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
}

TEST(Phase, TransitionsAreLoggedOnceAndSamePhaseIsSilent) {
    log_capture().clear();
    ec::Phase phase = ec::Phase::Unstarted;
    // Setting the phase it already has must stay silent, even before the first real change.
    ec::set_phase(phase, ec::Phase::Unstarted);
    EXPECT_TRUE(lines(ec::TARGET).empty());
    ec::set_phase(phase, ec::Phase::Ready);
    ec::set_phase(phase, ec::Phase::Ready);
    ec::set_phase(phase, ec::Phase::WaitingForSync);
    EXPECT_EQ(phase, ec::Phase::WaitingForSync);
    // Four calls but two lines, since only Unstarted to Ready and Ready to WaitingForSync change
    // anything.
    ASSERT_EQ(lines(ec::TARGET), (std::vector<std::string>{"INFO Phase transition", "INFO Phase transition"}));
    const auto r = record("Phase transition");
    ASSERT_TRUE(r);
    EXPECT_EQ(field(*r, "prev"), "Unstarted");
    EXPECT_EQ(field(*r, "new"), "Ready");
    EXPECT_EQ(ec::name(ec::Phase::Recovering), "Recovering");
    EXPECT_EQ(ec::name(ec::Phase::Running), "Running");
}

// An absent `value` makes a nil vote. The voter is the same address each time, so cases differ
// only in height, round, type and value.
Vote vote_of(std::uint64_t h, std::uint32_t r, VoteType t, std::optional<std::uint8_t> value) {
    return Vote{t, Height(h), Round::some(r), value ? NilOrVal<ValueId>::val(vid(*value)) : NilOrVal<ValueId>::nil(),
                addr(1), std::nullopt};
}
// `pol` is the proposal's valid round, with Round::nil() for none. The value's bytes are fixed;
// only its id varies.
Proposal proposal_of(std::uint64_t h, std::uint32_t r, std::uint8_t value, Round pol) {
    return Proposal{Height(h), Round::some(r), Value{vid(value), SharedBytes(Bytes{'{', '}'})}, pol, addr(1)};
}

TEST(OwnRecord, RefusesOnlyConflictingVotesAndProposals) {
    ec::OwnRecord<Ctx> record;
    // Needed before any record call: without a height the record takes nothing in, as the next
    // test shows.
    record.start_height(Height(5));
    record.record(SignedConsensusMsg::vote({vote_of(5, 0, VoteType::Prevote, 9), sig(1)}));
    // A nil vote is recorded like any other, so a later vote for a value in the same round and
    // type conflicts with it.
    record.record(SignedConsensusMsg::vote({vote_of(5, 1, VoteType::Precommit, std::nullopt), sig(1)}));
    record.record(SignedConsensusMsg::proposal({proposal_of(5, 2, 9, Round::nil()), sig(1)}));

    struct VoteCase {
        const char* name;
        Vote vote;
        bool conflicts;
    };
    // A conflict needs the same height, round and type with a different value. Against the
    // recorded prevote for 9 in round 0, a prevote for 8 conflicts, while a precommit for 8 does
    // not.
    const VoteCase votes[] = {
        {"same vote", vote_of(5, 0, VoteType::Prevote, 9), false},
        {"another value", vote_of(5, 0, VoteType::Prevote, 8), true},
        {"nil after a value", vote_of(5, 0, VoteType::Prevote, std::nullopt), true},
        {"a value after nil", vote_of(5, 1, VoteType::Precommit, 9), true},
        {"other type", vote_of(5, 0, VoteType::Precommit, 8), false},
        {"other round", vote_of(5, 3, VoteType::Prevote, 8), false},
        {"other height", vote_of(6, 0, VoteType::Prevote, 8), false},
    };
    // conflict returns a pointer to the clashing message, or null if there is none.
    for (const auto& c : votes) EXPECT_EQ(record.conflict(c.vote) != nullptr, c.conflicts) << c.name;

    struct ProposalCase {
        const char* name;
        Proposal proposal;
        bool conflicts;
    };
    // Proposals are matched by height and round. The valid round counts as content, so value 9
    // with valid round 1 conflicts with the recorded value 9 without one.
    const ProposalCase proposals[] = {
        {"same proposal", proposal_of(5, 2, 9, Round::nil()), false},
        {"another value", proposal_of(5, 2, 8, Round::nil()), true},
        {"another valid round", proposal_of(5, 2, 9, Round::some(1)), true},
        {"other round", proposal_of(5, 3, 8, Round::nil()), false},
        {"other height", proposal_of(4, 2, 8, Round::nil()), false},
    };
    for (const auto& c : proposals) EXPECT_EQ(record.conflict(c.proposal) != nullptr, c.conflicts) << c.name;

    EXPECT_EQ(ec::refusal_text(Height(5), Round::some(0)),
              "Refusing to sign a message conflicting with one signed at height 5 round 0");
}

// Records in the order vote, proposal, value and expects the reverse from entries(), which groups
// by kind and does not keep the order of arrival.
TEST(OwnRecord, KeepsItsHeightAndFeedsValuesProposalsThenVotes) {
    ec::OwnRecord<Ctx> record;
    record.record(SignedConsensusMsg::vote({vote_of(5, 0, VoteType::Prevote, 9), sig(1)}));  // no height yet
    EXPECT_TRUE(record.empty());

    record.start_height(Height(5));
    const auto vote = SignedConsensusMsg::vote({vote_of(5, 0, VoteType::Prevote, 9), sig(1)});
    const auto proposal = SignedConsensusMsg::proposal({proposal_of(5, 0, 9, Round::nil()), sig(1)});
    const auto value = std::get<2>(value_entry(5, 0).entry);
    record.record(vote);
    record.record(vote);  // once only
    record.record(proposal);
    record.record(value);
    record.record(SignedConsensusMsg::vote({vote_of(6, 0, VoteType::Prevote, 9), sig(1)}));  // another height

    const auto entries = record.entries();
    // Five record calls leave three entries: the repeated vote and the vote for height 6 are not
    // added.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], Entry{value});
    EXPECT_EQ(entries[1], Entry{proposal});
    EXPECT_EQ(entries[2], Entry{vote});
    for (const auto& e : entries) EXPECT_TRUE(record.contains(e));
    EXPECT_FALSE(record.contains(vote_entry(5, 0, 2)));
    // Timeouts are not among the things recorded above, so an entry of that kind is not contained.
    EXPECT_FALSE(record.contains(timeout_entry(ct::Timeout::propose(Round::some(0)))));
    EXPECT_TRUE(record.holds(vote));

    // Clearing here would forget what was already signed at height 5, and a conflicting message
    // could then pass the check.
    record.start_height(Height(5));  // a restart of the same height keeps the record
    EXPECT_EQ(record.entries().size(), 3u);
    record.start_height(Height(6));  // another height clears it
    EXPECT_TRUE(record.empty());
    EXPECT_FALSE(record.holds(vote));
}

// Nothing is durable before the first moved_to, and afterwards only the height last moved to can
// be.
TEST(Durability, LostOnAnyFailureUntilTheLogMovesToANewHeight) {
    ec::Durability<Ctx> d;
    EXPECT_FALSE(d.is_durable(Height(1)));
    d.moved_to(Height(1));
    EXPECT_TRUE(d.is_durable(Height(1)));
    EXPECT_FALSE(d.is_durable(Height(2)));
    // The failure takes no height: it marks the log as a whole, and height 1 stays not durable
    // until moved_to(2) sets a fresh state.
    d.failed();
    EXPECT_FALSE(d.is_durable(Height(1)));
    d.moved_to(Height(2));
    EXPECT_TRUE(d.is_durable(Height(2)));
    EXPECT_EQ(ec::withholding_text(Height(2)),
              "Withholding own signed message: write-ahead log not durable at height 2");
}

// A scripted core: yields the listed effects in order and records what it
// was resumed with.
struct ScriptedCore {
    std::vector<Effect> effects;
    // Points to a vector owned by the test, which must outlive the run. The core is handed over as
    // a value, so the record has to be kept outside it.
    std::vector<std::string>* resumes;
    // Ignores state, metrics and input; the script alone decides what happens. The work is in a
    // static coroutine whose parameters are stored in its own frame, so a running script does not
    // depend on this object staying alive.
    cc::CoreRun<Ctx> operator()(int&, const int&, cc::Input<Ctx>) const { return run(effects, resumes); }
    static cc::CoreRun<Ctx> run(std::vector<Effect> effects, std::vector<std::string>* resumes) {
        for (auto& e : effects) {
            // Suspends until the driver has handled the effect and passes back its answer. An
            // effect after which the core is not resumed leaves no text in `resumes`.
            Resume r = co_yield std::move(e);
            resumes->push_back(cc::debug_string(r));
        }
        co_return cc::CoreResult<Ctx>{};
    }
};

// The number given to make selects the kind of effect and must fit the payload: 2 goes with
// ScheduleTimeout, 14 below with a vote to sign.
Effect schedule(std::uint32_t r) { return Effect::make<2>(cc::effect::ScheduleTimeout{ct::Timeout::prevote(Round::some(r))}); }

// Three effects get three kinds of answer: plain continue, a signed vote, and an error. The error
// is logged, the core is resumed with Continue, and the input still ends well.
TEST(ProcessInput, ResumesEachEffectWithItsAnswerAndContinuesPastFailures) {
    log_capture().clear();
    rt::Runtime runtime{rt::RuntimeOptions{1, 1}};
    std::vector<std::string> resumes;
    std::vector<std::string> seen;
    ScriptedCore core{{schedule(0), Effect::make<14>(vote_of(1, 0, VoteType::Prevote, 9)), schedule(1)}, &resumes};
    const auto signed_vote = ct::SignedVote<Ctx>{vote_of(1, 0, VoteType::Prevote, 9), sig(1)};
    auto handle = [&](const Effect& e) -> rt::Task<ec::EffectResult<Ctx>> {
        seen.push_back(std::string(cc::effect_name(static_cast<std::uint8_t>(e.kind()))));
        if (e.kind() == Effect::Kind::SignVote) co_return Resume::signed_vote(signed_vote);
        // The name was pushed just above, so a size of 3 means the third effect, the second
        // ScheduleTimeout.
        if (seen.size() == 3) co_return ec::EffectError{"timer gone"};
        co_return Resume::cont();
    };
    int state = 0;
    const int metrics = 0;
    auto joined = runtime.block_on(ec::process_input<Ctx>(state, metrics, cc::Input<Ctx>::vote(signed_vote), handle, core));
    ASSERT_TRUE(joined);
    // The outer result belongs to block_on. The inner one, checked next, tells how the input
    // itself ended.
    auto r = std::move(joined).value();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(seen, (std::vector<std::string>{"ScheduleTimeout", "SignVote", "ScheduleTimeout"}));
    ASSERT_EQ(resumes.size(), 3u);
    EXPECT_EQ(resumes[0], "Continue");
    EXPECT_EQ(resumes[1], cc::debug_string(Resume::signed_vote(signed_vote)));
    EXPECT_EQ(resumes[2], "Continue");  // the failed effect
    EXPECT_EQ(lines(ec::TARGET), (std::vector<std::string>{"ERROR Error when processing effect: timer gone"}));
}

// Contrast to the test above: an error made with `fault` is not logged and passed over but becomes
// the result of the whole input.
TEST(ProcessInput, AnInternalFaultEndsTheInputWithoutResumingTheCore) {
    rt::Runtime runtime{rt::RuntimeOptions{1, 1}};
    std::vector<std::string> resumes;
    // The second effect is there to prove the stop. If the core were resumed after the fault,
    // `calls` would reach 2 and `resumes` would not be empty.
    ScriptedCore core{{Effect::make<14>(vote_of(1, 0, VoteType::Prevote, 9)), schedule(0)}, &resumes};
    int calls = 0;
    auto handle = [&](const Effect&) -> rt::Task<ec::EffectResult<Ctx>> {
        ++calls;
        co_return ec::EffectError::fault("BUG: signing effect produced but no signer configured; this node should not be a validator");
    };
    int state = 0;
    const int metrics = 0;
    const auto signed_vote = ct::SignedVote<Ctx>{vote_of(1, 0, VoteType::Prevote, 9), sig(1)};
    auto joined = runtime.block_on(ec::process_input<Ctx>(state, metrics, cc::Input<Ctx>::vote(signed_vote), handle, core));
    ASSERT_TRUE(joined);
    auto r = std::move(joined).value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "BUG: signing effect produced but no signer configured; this node should not be a validator");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(resumes.empty());
}

}  // namespace
