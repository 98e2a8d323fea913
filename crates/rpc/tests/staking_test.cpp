// The staking queries over the fixture's staked validator and a second
// staker whose consensus key starts with a zero byte.

#include <gtest/gtest.h>

#include <string>

#include "chain_fixture.hpp"
#include "tessaril/rpc/hexfmt.hpp"
#include "tessaril/rpc/server.hpp"

namespace tessaril_rpc::testing {
namespace {

// It is shared because the genesis setup and the expected texts both need the same address.
const TestKey SECOND(9);

class Staking : public ::testing::Test {
protected:
    // The callback edits the genesis configuration, so the second staker is part of the chain's
    // initial state and no staking transaction is needed.
    ChainFixture f{[](GenesisConfig& g) {
        tessaril_types::staking::StakeInfo s;
        s.staked = ether(1'000);
        // 12 shows up as "0xc" in the expected record, and missed_blocks as the plain number 3:
        // amounts are hex strings, counters are JSON numbers.
        s.unbonding_amount = Uint256(12);
        s.missed_blocks = 3;
        tessaril_types::ByteArray32 key{};
        key.bytes[31] = 0xab;  // first byte 0: every byte keeps two digits
        s.consensus_pubkey = key;
        g.stakes[SECOND.address] = s;
    }};
    // The table is built from the fixture's chain, so it must be declared after `f`: members are
    // initialized in declaration order.
    jsonrpc::MethodTable table = server::build_module(*f.chain);

    // A refused call is recorded with its error and returns an empty text, so the caller's
    // comparison fails too but the test continues.
    std::string call_ok(std::string_view method, const std::string& params = {}) {
        auto r = call_method(table, method, params);
        if (!r) {
            ADD_FAILURE() << method << ": " << error_text(r.error());
            return {};
        }
        return *r;
    }
};

TEST_F(Staking, StakeRecords) {
    // The consensus key must keep its full 64 digits. The fixture validator's key ends in zeros
    // and the second staker's begins with them, so trimming at either end would show.
    EXPECT_EQ(call_ok("tessaril_getStake", "[\"" + f.validator.hex() + "\"]"),
              "{\"consensusPubkey\":\"0x01" + std::string(62, '0') +
                  "\",\"jailed\":false,\"missedBlocks\":0,\"staked\":\"" + hexfmt::quantity(ether(5'000)) +
                  "\",\"unbonding\":\"0x0\"}");
    EXPECT_EQ(call_ok("tessaril_getStake", "[\"" + SECOND.hex() + "\"]"),
              "{\"consensusPubkey\":\"0x" + std::string(62, '0') +
                  "ab\",\"jailed\":false,\"missedBlocks\":3,\"staked\":\"" + hexfmt::quantity(ether(1'000)) +
                  "\",\"unbonding\":\"0xc\"}");
    // An address without a stake is not an error: it gets a record of zeros with a null key.
    EXPECT_EQ(call_ok("tessaril_getStake", "[\"" + f.alice.hex() + "\"]"),
              R"({"consensusPubkey":null,"jailed":false,"missedBlocks":0,"staked":"0x0","unbonding":"0x0"})");
}

TEST_F(Staking, SnapshotsByHeight) {
    const auto stored = f.chain->validator_snapshot(1);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->has_value());
    // An empty snapshot would make the comparison below pass on "[]" without checking an entry.
    ASSERT_FALSE((*stored)->empty());
    std::string expected = "[";
    for (const auto& e : **stored) {
        // The text holds just "[" before the first entry, so a comma is added from the second
        // entry on.
        if (expected.size() > 1) expected += ',';
        expected += "{\"power\":" + std::to_string(e.power) + ",\"pubkey\":\"" + hexfmt::data(e.pubkey.bytes) + "\"}";
    }
    expected += "]";
    EXPECT_EQ(call_ok("tessaril_getValidatorSnapshot", "[1]"), expected);
    EXPECT_EQ(call_ok("tessaril_getValidatorSnapshot", "[16]"), "null");
    // This is 2^64 - 1, the largest height the parameter reader accepts. Like 16, it has no
    // snapshot and gives null instead of an error.
    EXPECT_EQ(call_ok("tessaril_getValidatorSnapshot", "[18446744073709551615]"), "null");
}

TEST_F(Staking, TheLegacySetAndItsSummary) {
    const auto set = f.chain->validators();
    ASSERT_EQ(set.size(), 2u);
    std::string expected = "[";
    for (const auto& [address, stake] : set.stakes()) {
        if (expected.size() > 1) expected += ',';
        expected += "{\"address\":\"" + hex_of(address) + "\",\"stake\":\"" + hexfmt::quantity(stake) + "\"}";
    }
    expected += "]";
    EXPECT_EQ(call_ok("tessaril_getValidators"), expected);
    // The addresses depend on the keys, so the expected order is worked out here. Both hex texts
    // have the same length, which makes text order agree with byte order.
    const bool validator_first = f.validator.hex() < SECOND.hex();
    EXPECT_EQ(expected.find(f.validator.hex()) < expected.find(SECOND.hex()), validator_first);
    EXPECT_EQ(call_ok("tessaril_stakingInfo"),
              "{\"totalStake\":\"" + hexfmt::quantity(set.total_stake()) + "\",\"validatorCount\":2}");

    // The method table was built before this change, so the two answers below show that the
    // methods read the chain's current set on each call.
    f.chain->set_validators({});
    EXPECT_EQ(call_ok("tessaril_getValidators"), "[]");
    EXPECT_EQ(call_ok("tessaril_stakingInfo"), R"({"totalStake":"0x0","validatorCount":0})");
}

}  // namespace
}  // namespace tessaril_rpc::testing
