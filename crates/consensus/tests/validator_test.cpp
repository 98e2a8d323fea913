// The legacy lottery: the fixture computed with @noble/hashes and BigInt, and
// the rules' edge cases.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "tessaril/consensus/header.hpp"
#include "tessaril/consensus/validator.hpp"
#include "tessaril/hex.hpp"

namespace tessaril_consensus::validator {
namespace {

// EXPECT_TRUE records a string that fails to decode as a test failure but does not stop the
// caller, so an address is returned either way.
AccountAddress address_from(const std::string& text) {
    AccountAddress a;
    EXPECT_TRUE(tessaril::hex::decode_into(tessaril::hex::strip_prefix(text), a.bytes));
    return a;
}

Bytes32 bytes32_from(const std::string& text) {
    Bytes32 b;
    EXPECT_TRUE(tessaril::hex::decode_into(tessaril::hex::strip_prefix(text), b.bytes));
    return b;
}

AccountAddress addr(std::uint8_t n) {
    AccountAddress a;
    a.bytes[19] = n;
    return a;
}

nlohmann::json fixture() {
    std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/lottery.json");
    return nlohmann::json::parse(in);
}

TEST(Lottery, MatchesTheOracle) {
    const auto data = fixture();
    std::size_t zero_total = 0, wrapped = 0;
    for (const auto& c : data["cases"]) {
        SCOPED_TRACE(c["seed_input"].get<std::string>());
        ValidatorSet set;
        for (const auto& v : c["set"]) {
            set.add(address_from(v["address"]), *Uint256::from_decimal(v["stake"].get<std::string>()));
        }
        // Height and round are strings in the fixture, so std::stoull can take the full 64-bit
        // range without a detour through a JSON number.
        const auto height = std::stoull(c["height"].get<std::string>());
        const auto round = std::stoull(c["round"].get<std::string>());
        const Bytes32 parent = bytes32_from(c["parent_hash"]);
        EXPECT_EQ(lottery_seed(height, parent, round).to_decimal(), c["seed"].get<std::string>());
        EXPECT_EQ(set.total_stake().to_decimal(), c["total_stake"].get<std::string>());
        const auto proposer = set.proposer_for(height, parent, round);
        ASSERT_TRUE(proposer.has_value());
        EXPECT_EQ(*proposer, address_from(c["proposer"]));
        // Counts the cases whose target is null; the check after the loop fails if the fixture has
        // none, so this kind of case cannot drop out unnoticed.
        zero_total += c["target"].is_null() ? 1 : 0;
        Uint256 sum;
        // Adds the stakes up again one by one and counts the additions that overflow. The running
        // sum carries on from its wrapped value, and the last check makes sure that at least one
        // case gets this far.
        for (const auto& [a, s] : set.stakes()) wrapped += tessaril::add_overflow(sum, s, sum) ? 1 : 0;
    }
    EXPECT_GT(zero_total, 0u);
    EXPECT_GT(wrapped, 0u);
}

TEST(Lottery, ChecksumAddressesMatchEthers) {
    const auto data = fixture();
    for (const auto& c : data["checksums"]) {
        EXPECT_EQ(chain::checksum_address(address_from(c["address"])), c["checksum"].get<std::string>());
    }
}

TEST(Lottery, EdgeCases) {
    const Bytes32 parent{};
    ValidatorSet empty;
    EXPECT_FALSE(empty.proposer_for(1, parent, 0));

    ValidatorSet single;
    single.add(addr(9), 5);
    for (std::uint64_t r = 0; r < 20; ++r) EXPECT_EQ(single.proposer_for(r * 7, Bytes32{{std::uint8_t(r)}}, r), addr(9));

    ValidatorSet zeros;
    zeros.add(addr(3), 0);
    zeros.add(addr(1), 0);
    zeros.add(addr(2), 0);
    struct ZeroCase {
        std::uint64_t height, round;
        std::uint8_t expected;
    };
    // The expected addresses follow (height + round) mod 3 as an index into the set ordered by
    // address, not by insertion: 10 gives index 1, so address 2; 11 gives index 2, so address 3;
    // 12 gives index 0, so address 1.
    for (const ZeroCase& c : {ZeroCase{10, 0, 2}, ZeroCase{10, 1, 3}, ZeroCase{10, 2, 1},
                              ZeroCase{~0ULL, 1, 1}}) {  // the 64-bit sum wraps to 0
        SCOPED_TRACE(c.round);
        EXPECT_EQ(zeros.proposer_for(c.height, parent, c.round), addr(c.expected));
    }

    ValidatorSet twice;
    twice.add(addr(1), 5);
    // The second add for the same address replaces its stake, so the total is 7 and not 12.
    twice.add(addr(1), 7);
    EXPECT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice.total_stake(), Uint256(7));

    ValidatorSet forward, backward;
    for (std::uint8_t i = 1; i <= 5; ++i) forward.add(addr(i), i * 100u);
    // i is unsigned, but the loop ends when it steps from 1 to 0, so it does not wrap around.
    for (std::uint8_t i = 5; i >= 1; --i) backward.add(addr(i), i * 100u);
    for (std::uint64_t r = 0; r < 10; ++r) EXPECT_EQ(forward.proposer_for(3, parent, r), backward.proposer_for(3, parent, r));
}

TEST(Lottery, StakeDecidesHowManyTargetsSelectAnEntry) {
    // Stakes 1, 0 and 3 (A, Z, B): over many seeds A wins about a quarter of
    // the draws, the zero stake never does.
    ValidatorSet set;
    set.add(addr(1), 1);
    set.add(addr(2), 0);
    set.add(addr(3), 3);
    int a = 0, b = 0;
    for (std::uint64_t h = 0; h < 4000; ++h) {
        const auto p = set.proposer_for(h, Bytes32{}, 0);
        ASSERT_TRUE(p);
        ASSERT_NE(*p, addr(2));
        (*p == addr(1) ? a : b)++;
    }
    // Address 1 holds 1 of the 4 units of stake, so 4000 draws give 1000 expected wins with a
    // standard deviation of about 27, and 120 leaves more than four of those. The heights are
    // fixed, so the counts repeat from run to run.
    EXPECT_NEAR(a, 1000, 120);
    EXPECT_NEAR(b, 3000, 120);
}

}  // namespace
}  // namespace tessaril_consensus::validator
