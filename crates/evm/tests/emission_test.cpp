/*
 * Checks the wei a block mints from the schedule through to account balances, and the single
 * payout that empties the two pools into the founder wallets. The first tests take the steps
 * apart: block_emission turns two timestamps into an amount, and credit_emission divides it
 * between beneficiary, service pool and fund. The Fund1 tests then run whole blocks through the
 * executor, where crediting has to come before the payout. The schedule's start time is shared by
 * the whole process, so the test that changes it must put it back.
 */
#include <gtest/gtest.h>

#include "tessaril/log.hpp"
#include "test_support.hpp"

namespace tessaril_evm {
namespace {

using namespace testing;
namespace constants = tessaril_types::constants;

TEST(Emission, SplitAndCreditOrder) {
    struct Case {
        const char* name;
        Uint256 emission;
        bool beneficiary_is_fund;
        std::optional<Uint256> beneficiary, service, fund;  // none: not written
    };
    // The figures agree with 70% and 20% rounded down and the fund taking the rest: 101 gives 70,
    // 20 and 11, while 1 gives 0, 0 and 1. When the beneficiary is the fund, its two credits have
    // to add up, 70 + 11 = 81, and the second must not overwrite the first.
    const Case cases[] = {
        {"101 wei", 101, false, 70, 20, 11},
        {"1 wei: only the fund's share is written", 1, false, std::nullopt, std::nullopt, 1},
        {"nothing minted: nothing written", 0, false, std::nullopt, std::nullopt, std::nullopt},
        {"beneficiary is the fund: both shares add up", 101, true, 81, 20, 81},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        const AccountAddress beneficiary = c.beneficiary_is_fund ? ECOSYSTEM_FUND : address_of(0xbe);
        ASSERT_TRUE(credit_emission(w.overlay, beneficiary, c.emission));
        // Looks in the overlay's own map instead of loading the account, because a load could not
        // tell an account that was never written from one written with a zero balance.
        auto balance_of = [&](const AccountAddress& a) -> std::optional<Uint256> {
            const auto it = w.overlay.accounts().find(a);
            if (it == w.overlay.accounts().end()) return std::nullopt;
            return it->second->balance;
        };
        EXPECT_EQ(balance_of(beneficiary), c.beneficiary);
        EXPECT_EQ(balance_of(SERVICE_POOL), c.service);
        EXPECT_EQ(balance_of(ECOSYSTEM_FUND), c.fund);
    }
}

TEST(Emission, TimesAreRelativeToTheScheduleStartAndFlooredAtZero) {
    struct Case {
        const char* name;
        std::uint64_t start, timestamp, parent;
        Uint256 expected;
    };
    // Both times are measured from the start, and the result is the difference of two cumulative
    // sums. With start 100, times 1,006 and 1,000 become 906 and 900. With start 5,000, a parent
    // at 10 becomes 0, so a block at 5,006 mints the first six seconds. A parent later than its
    // block has to give 0, not an unsigned difference that wraps.
    const Case cases[] = {
        {"same timestamp as the parent", 0, 1'000, 1'000, 0},
        {"both before the schedule start", 5'000, 4'000, 3'000, 0},
        {"parent before the start counts from the start", 5'000, 5'006, 10,
         constants::cumulative_emission_wei(6)},
        {"six seconds", 100, 1'006, 1'000,
         constants::cumulative_emission_wei(906) - constants::cumulative_emission_wei(900)},
        {"parent after the block mints nothing", 0, 1'000, 2'000, 0},
    };
    // The start time is a process-wide setting that other tests' emissions depend on. The loop
    // uses EXPECT, not ASSERT, so a failed case still reaches the line that restores it.
    const std::uint64_t saved = constants::genesis_timestamp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constants::set_genesis_timestamp(c.start);
        EXPECT_EQ(block_emission(c.timestamp, c.parent), c.expected);
    }
    constants::set_genesis_timestamp(saved);
}

TEST(FoundersWallets, AreTheKeccakOfTheirTexts) {
    for (std::size_t i = 0; i < FOUNDER_WALLETS.size(); ++i) {
        // Texts count from 1 while the array counts from 0, so the wallet at index 0 belongs to
        // the text ending in 1.
        const std::string text = "tessaril founder wallet " + std::to_string(i + 1);
        const auto digest = tessaril::keccak::keccak256(
            tessaril::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        AccountAddress expected;
        // An address is the last 20 of the 32 digest bytes, hence the offset of 12.
        std::copy(digest.begin() + 12, digest.end(), expected.bytes.begin());
        EXPECT_EQ(FOUNDER_WALLETS[i], expected) << text;
    }
}

// A case with pays false must set both pools, because the unpaid branch dereferences them; its
// founders field is not read.
struct Fund1Case {
    const char* name;
    std::uint64_t number;
    std::optional<Uint256> fund, service;  // none: no stored pool account
    bool pays;
    std::array<Uint256, 3> founders;
};

TEST(Fund1, PaysThePoolsOutOnceAtItsHeight) {
    // The pools are added before dividing by three: 7 + 3 = 10 gives 3 each and 1 over, so 4, 3,
    // 3; 10 + 1 = 11 leaves 2 over, so 5, 3, 3.
    const Fund1Case cases[] = {
        {"7 + 3 wei", FUND1_HEIGHT, 7, 3, true, {4, 3, 3}},
        {"remainder to the first wallet", FUND1_HEIGHT, 10, 1, true, {5, 3, 3}},
        {"both pools empty and absent", FUND1_HEIGHT, std::nullopt, std::nullopt, true, {0, 0, 0}},
        {"one block early", FUND1_HEIGHT - 1, 7, 3, false, {}},
        {"one block late", FUND1_HEIGHT + 1, 7, 3, false, {}},
    };
    for (const Fund1Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (c.fund) w.fund(ECOSYSTEM_FUND, *c.fund);
        if (c.service) w.fund(SERVICE_POOL, *c.service);
        // The capture has to be in place before the block runs. A new one for each case keeps one
        // case's records out of the next.
        auto capture = std::make_shared<tessaril::log::CaptureSubscriber>();
        tessaril::log::ScopedSubscriber scoped(capture);
        Executor executor;
        // SAME_TIME as the parent time mints nothing here, so the pools hold exactly the amounts
        // of the case.
        auto out = executor.execute_block(w.overlay, block_at(c.number), true, SAME_TIME);
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_TRUE(w.overlay.persist());

        const auto records = capture->records();
        if (!c.pays) {
            EXPECT_EQ(w.stored(ECOSYSTEM_FUND)->balance, *c.fund);
            EXPECT_EQ(w.stored(SERVICE_POOL)->balance, *c.service);
            // Off the fork height the wallets must not even get an empty record.
            for (const auto& founder : FOUNDER_WALLETS) EXPECT_FALSE(w.stored(founder).has_value());
            EXPECT_TRUE(records.empty());
            continue;
        }
        // All five accounts are written, zero amounts included.
        ASSERT_TRUE(w.stored(ECOSYSTEM_FUND).has_value());
        ASSERT_TRUE(w.stored(SERVICE_POOL).has_value());
        EXPECT_EQ(w.stored(ECOSYSTEM_FUND)->balance, Uint256(0));
        EXPECT_EQ(w.stored(SERVICE_POOL)->balance, Uint256(0));
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(w.stored(FOUNDER_WALLETS[i]).has_value()) << i;
            EXPECT_EQ(w.stored(FOUNDER_WALLETS[i])->balance, c.founders[i]) << i;
        }
        const Uint256 total = c.founders[0] + c.founders[1] + c.founders[2];
        // One warning is expected even when both pools were empty, and it then reports 0 wei.
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(records[0].level, tessaril::log::Level::Warn);
        EXPECT_EQ(records[0].target, "tessaril_evm::executor");
        EXPECT_EQ(records[0].message, "hard fork FUND-1: paid " + total.to_decimal() +
                                          " wei from the ecosystem fund and the service pool to the founder wallets");
    }
}

// The block's own emission reaches the pools before they are emptied.
TEST(Fund1, IncludesTheBlocksOwnEmission) {
    World w;
    Executor executor;
    Block b = block_at(FUND1_HEIGHT);
    const std::uint64_t parent = b.header.timestamp - 6;
    // A parent six seconds earlier gives the block a real emission. The pools start empty, so
    // whatever the founders receive can only come from this block's own shares.
    const auto shares = constants::split_emission(block_emission(b.header.timestamp, parent));
    auto out = executor.execute_block(w.overlay, b, false, parent);
    ASSERT_TRUE(out) << out.error().message();
    const Uint256 total = shares[1] + shares[2];
    const Uint256 share = total / Uint256(3);
    // The first wallet gets what is left after two equal shares, so the remainder of the division
    // is not lost.
    EXPECT_EQ(w.balance(FOUNDER_WALLETS[0]), total - share - share);
    // Had the payout run before the credit, shares[1] would still be sitting in the pool here.
    EXPECT_EQ(w.balance(SERVICE_POOL), Uint256(0));
    EXPECT_EQ(w.balance(b.header.beneficiary), shares[0]);
}

}  // namespace
}  // namespace tessaril_evm
