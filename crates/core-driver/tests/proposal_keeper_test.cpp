// gcc 12 warns falsely (-Wrestrict) on "literal" + std::string at -O3.
#pragma GCC diagnostic ignored "-Wrestrict"

#include "tessaril/core_driver/proposal_keeper.hpp"

#include <gtest/gtest.h>

#include "tessaril/core_types/testing/test_context.hpp"
#include "tessaril/log.hpp"

namespace qor_rarodadezuva_core_driver::proposal_keeper {
// An explicit instantiation has to stand in the namespace of its template, which is why this block
// reopens proposal_keeper instead of relying on the using directives below.
template class ProposalKeeper<qor_rarodadezuva_core_types::testing::TestContext>;
}

namespace {

using namespace qor_rarodadezuva_core_driver::proposal_keeper;
using namespace qor_rarodadezuva_core_types::testing;
namespace log = tessaril::log;
using Ctx = TestContext;
using ct::Validity;

// Two calls with different values but the same round and sender give an equivocating pair. The
// height is always 5, which the log fields checked below repeat.
ct::SignedProposal<Ctx> proposal(std::uint64_t value, std::uint32_t round = 3, std::uint32_t who = 1) {
    return sign(TestProposal{5, Round::some(round), TestValue{{value}}, Round::nil(), TestAddress::of(who)});
}

// Each test creates its own Fixture and so starts with no captured records. The capture member
// must stay above scoped, because members are initialized in the order of declaration and scoped
// is built from it.
struct Fixture {
    std::shared_ptr<log::CaptureSubscriber> capture = std::make_shared<log::CaptureSubscriber>();
    log::ScopedSubscriber scoped{capture};
    ProposalKeeper<Ctx> keeper;
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : capture->records()) out.push_back(std::string(log::level_name(r.level)) + " " + r.message);
        return out;
    }
};

// A repeat with the same validity is neither a second entry nor worth a log line.
TEST(ProposalKeeper, SameProposalTwiceIsOneEntry) {
    Fixture f;
    f.keeper.store_proposal(proposal(1), Validity::Valid);
    f.keeper.store_proposal(proposal(1), Validity::Valid);
    EXPECT_EQ(f.keeper.per_round(Round::some(3))->proposals.size(), 1u);
    EXPECT_TRUE(f.messages().empty());
}

// Only one direction of change takes effect. In round 3 Invalid becomes Valid, with a warning. In
// round 4 the proposal stays Valid and the attempt to make it Invalid is logged as an error. The
// entry is updated in place, so the list doesn't grow.
TEST(ProposalKeeper, ValidityChangesOfMind) {
    Fixture f;
    f.keeper.store_proposal(proposal(1), Validity::Invalid);
    f.keeper.store_proposal(proposal(1), Validity::Valid);
    f.keeper.store_proposal(proposal(2, 4), Validity::Valid);
    f.keeper.store_proposal(proposal(2, 4), Validity::Invalid);
    EXPECT_EQ(f.keeper.per_round(Round::some(3))->proposals.front().second, Validity::Valid);
    EXPECT_EQ(f.keeper.per_round(Round::some(3))->proposals.size(), 1u);
    EXPECT_EQ(f.keeper.per_round(Round::some(4))->proposals.front().second, Validity::Valid);
    const auto records = f.capture->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message, "Application changed its mind on proposal's validity: Invalid --> Valid");
    EXPECT_EQ(records[0].target, "qor_rarodadezuva_core_driver::proposal_keeper");
    EXPECT_EQ(records[0].fields, (std::vector<log::Field>{{"height", "5"}, {"round", "3"}, {"value_id", "1"}}));
    EXPECT_EQ(records[1].level, log::Level::Error);
    EXPECT_EQ(records[1].message,
              "Application changed its mind on proposal's validity: Valid --> Invalid; this should not happen");
}

TEST(ProposalKeeper, EquivocationEvidencePairsWithTheFirst) {
    Fixture f;
    const auto first = proposal(1), second = proposal(2), third = proposal(3);
    f.keeper.store_proposal(first, Validity::Valid);
    f.keeper.store_proposal(second, Validity::Valid);
    f.keeper.store_proposal(second, Validity::Valid);
    f.keeper.store_proposal(third, Validity::Invalid);
    // The repeated second proposal adds nothing, so four calls leave three entries. The third
    // counts although it is invalid.
    EXPECT_EQ(f.keeper.per_round(Round::some(3))->proposals.size(), 3u);
    // Evidence is filed under the proposer's address. Each later proposal is paired with the first
    // one, not with the one before it, so three proposals give two pairs.
    const auto* list = f.keeper.evidence().get(TestAddress::of(1));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], std::make_pair(first, second));
    EXPECT_EQ((*list)[1], std::make_pair(first, third));
    const auto records = f.capture->records();
    ASSERT_EQ(records.size(), 2u);
    // The message names the new proposal before the existing one, while the evidence pair holds
    // the existing one first.
    EXPECT_EQ(records[0].message, "Received equivocating proposal " + debug_string(second) + ", existing " + debug_string(first));
    // The lookup takes the earliest entry with the id.
    EXPECT_EQ(f.keeper.get(Round::some(3), TestValueId{2})->first, second);
    EXPECT_EQ(f.keeper.get(Round::some(3), TestValueId{9}), nullptr);
    // Taking the evidence hands it to the caller and leaves the keeper with none, so the same pair
    // isn't delivered twice.
    auto taken = f.keeper.take_evidence();
    EXPECT_FALSE(taken.empty());
    EXPECT_TRUE(f.keeper.evidence().empty());
}

// The keeper relies on there being one proposer per round and stops the process when a second one
// shows up. Callers have to sort out proposals from the wrong proposer before storing them.
TEST(ProposalKeeperDeathTest, ASecondProposerInOneRoundStops) {
    ProposalKeeper<Ctx> keeper;
    keeper.store_proposal(proposal(1, 3, 1), Validity::Valid);
    EXPECT_DEATH(keeper.store_proposal(proposal(2, 3, 2), Validity::Valid),
                 "BUG: Received proposals from different validators in the same round.\nExisting: "
                 "0000000000000000000000000000000000000001, New: 0000000000000000000000000000000000000002");
}

}  // namespace
