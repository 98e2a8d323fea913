/*
 * These tests run whole blocks through the executor to check how transactions sent to
 * STAKING_ADDRESS are validated, charged and turned into staking events. Value and input together
 * choose the command, and an unknown command still pays its fee and uses its nonce. A transaction
 * that fails validation is instead listed as rejected, or fails the block in strict mode. Results
 * are read from the overlay, which execute_block updates in place without persisting.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tessaril_evm {
namespace {

using namespace testing;

// Account that signs the transactions in these tests; each test must fund it in its own World
// first.
const Key STAKER(7);

Uint256 wei(u128 v) { return Uint256::from_u128(v); }

// Each test gets a new World, so no balance or nonce carries over. The run helper puts one signed
// transaction in block 9, with a base fee of 2 gwei and no emission, so balances move only by fee,
// tip and value. It is non-strict by default, so a rejected transaction would not fail the block,
// and tests should also check the receipts.
struct Staking : ::testing::Test {
    World w;
    Executor executor;
    tessaril::Result<ExecutionOutcome, EvmError> run(const Transaction& tx, bool strict = false, u128 base_fee = 2 * GWEI) {
        return executor.execute_block(w.overlay, block_at(9, {signed_tx(tx, STAKER)}, base_fee), strict, SAME_TIME);
    }
};

TEST_F(Staking, FeeSplitBetweenBeneficiaryAndBurn) {
    w.fund(STAKER.address, ether(1));
    auto out = run(eip1559(0, STAKING_ADDRESS, 3 * GWEI, 2 * GWEI, 5));
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->receipts.size(), 1U);
    EXPECT_TRUE(out->receipts[0].success);
    EXPECT_EQ(out->receipts[0].gas_used, 21'000U);
    // Price min(3, 2 + 2) = 3 gwei: 63,000 gwei paid, 21,000 gwei tipped, the rest burned.
    EXPECT_EQ(w.balance(STAKER.address), ether(1) - wei(63'000 * GWEI) - Uint256(5));
    EXPECT_EQ(w.balance(block_at(9).header.beneficiary), wei(21'000 * GWEI));
    // The 5 wei leave the sender but are not credited to the staking address; a direct stake is
    // reported as an event instead of a held balance.
    EXPECT_EQ(w.balance(STAKING_ADDRESS), Uint256(0));
    auto sender = w.overlay.load_account(STAKER.address);
    EXPECT_EQ(sender->nonce, 1U);
}

TEST_F(Staking, PriceAtTheBaseFeeTipsNothingAndLeavesTheBeneficiaryAlone) {
    w.fund(STAKER.address, ether(1));
    auto out = run(legacy(0, STAKING_ADDRESS, 5, 21'000, 2 * GWEI));
    ASSERT_TRUE(out) << out.error().message();
    // With a price equal to the base fee the tip is 0. The test looks for the overlay entry itself
    // because a balance of 0 could not tell an untouched account from one written with nothing
    // added.
    EXPECT_FALSE(w.overlay.accounts().contains(block_at(9).header.beneficiary));
}

TEST_F(Staking, BeneficiaryAsSenderGetsTheTipOnTopOfItsDebit) {
    w.fund(STAKER.address, ether(1));
    Block b = block_at(9, {signed_tx(eip1559(0, STAKING_ADDRESS, 3 * GWEI, 2 * GWEI, 5), STAKER)}, 2 * GWEI);
    b.header.beneficiary = STAKER.address;
    auto out = executor.execute_block(w.overlay, b, true, SAME_TIME);
    ASSERT_TRUE(out) << out.error().message();
    // The sender pays 63,000 gwei and gets the 21,000 gwei tip back, for a net 42,000 plus the 5
    // wei staked. The credit has to build on the already debited balance, or one of the two
    // changes would be lost.
    EXPECT_EQ(w.balance(STAKER.address), ether(1) - wei(42'000 * GWEI) - Uint256(5));
}

// Each row fails one check more than the next, so the first check in the
// order decides the reason; nothing is written for any of them.
TEST_F(Staking, ChecksRunInOrderAndWriteNothing) {
    struct Case {
        const char* name;
        std::uint64_t chain_id_offset;
        u128 gas_price;
        std::uint64_t gas_limit;
        std::uint64_t nonce;
        Uint256 value;
        std::string reason;
    };
    const std::uint64_t chain = tessaril_types::constants::runtime_chain_id();
    // The sender holds 1 ether, so a value of 5 ether is unaffordable in all the rows. Going down,
    // each row repairs the field the row above was rejected for: chain id, then price, then gas
    // limit, then nonce, until only the balance is wrong.
    const Case cases[] = {
        {"wrong chain id first", 1, GWEI, 20'999, 3, ether(5), "wrong chain id " + std::to_string(chain + 1)},
        {"fee below the base fee", 0, GWEI, 20'999, 3, ether(5), "max fee 1000000000 below base fee 2000000000"},
        {"gas limit below 21000", 0, 2 * GWEI, 20'999, 3, ether(5), "gas limit 20999 below 21000"},
        {"nonce other than the account's", 0, 2 * GWEI, 21'000, 3, ether(5), "nonce 3 but account is at 0"},
        {"balance short of fee + value", 0, 2 * GWEI, 21'000, 0, ether(5), "insufficient funds for fee + value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World fresh;
        fresh.fund(STAKER.address, ether(1));
        Transaction tx = legacy(c.nonce, STAKING_ADDRESS, c.value, c.gas_limit, c.gas_price);
        // The chain id is changed before signing, so the signature covers the wrong id and the
        // chain check is what rejects the transaction.
        tx.chain_id += c.chain_id_offset;
        Block b = block_at(9, {signed_tx(tx, STAKER)}, 2 * GWEI);
        const std::size_t reads_before = fresh.store->account_reads;
        auto out = executor.execute_block(fresh.overlay, b, false, SAME_TIME);
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_EQ(out->rejected.size(), 1U);
        EXPECT_EQ(out->rejected[0].reason, c.reason);
        EXPECT_TRUE(out->receipts.empty());
        EXPECT_TRUE(fresh.overlay.accounts().empty());
        // A wrong chain id is rejected without reading any account. The nonce and balance checks
        // need the sender's record, so the read count is compared for this row only.
        if (c.chain_id_offset != 0) {
            EXPECT_EQ(fresh.store->account_reads, reads_before);
        }

        // The same block can run again on the same overlay because the first run wrote nothing.
        // Strict mode turns the rejection into a block error that names the transaction hash and
        // gives the same reason.
        auto strict = executor.execute_block(fresh.overlay, b, true, SAME_TIME);
        ASSERT_FALSE(strict);
        EXPECT_EQ(strict.error().message(),
                  "invalid transaction: tx " + tessaril::hex::encode_prefixed(b.transactions[0].hash().bytes) + ": " +
                      c.reason);
    }
}

TEST_F(Staking, CommandTable) {
    Bytes key32(32);
    for (std::size_t i = 0; i < 32; ++i) key32[i] = static_cast<std::uint8_t>(i + 1);
    // The first 32 bytes are the big-endian number 7 and the last eight are 0xff, so an amount
    // read from the wrong end or from all 40 bytes would not come out as 7.
    Bytes unbond40(40, 0xff);
    std::fill(unbond40.begin(), unbond40.begin() + 32, 0);
    unbond40[31] = 7;
    Bytes32 key;
    std::copy(key32.begin(), key32.end(), key.bytes.begin());

    struct Case {
        const char* name;
        Uint256 value;
        Bytes input;
        std::optional<StakingEvent> event;
    };
    const StakingEvent stake_with_key{STAKER.address, 5, StakingEventKind::Stake, key};
    const StakingEvent stake{STAKER.address, 5, StakingEventKind::Stake, std::nullopt};
    const StakingEvent unjail{STAKER.address, 0, StakingEventKind::Unjail, std::nullopt};
    const StakingEvent unbond{STAKER.address, 7, StakingEventKind::Unbond, std::nullopt};
    // With value attached the command is a stake of that value, and in these rows the input
    // matters only as a 32-byte consensus key. Without value, exactly UNJL means unjail, and a
    // first word of 32 bytes that is not zero is an unbond amount. The remaining rows are unknown
    // commands.
    const Case cases[] = {
        {"stake with a 32-byte consensus key", 5, key32, stake_with_key},
        {"stake with 31 input bytes carries no key", 5, Bytes(31, 1), stake},
        {"stake with empty input", 5, {}, stake},
        {"UNJL", 0, {'U', 'N', 'J', 'L'}, unjail},
        {"lower-case unjl is unknown", 0, {'u', 'n', 'j', 'l'}, std::nullopt},
        {"unbond of the first 32 bytes, the rest ignored", 0, unbond40, unbond},
        {"unbond of zero is unknown", 0, Bytes(32), std::nullopt},
        {"empty input without value is unknown", 0, {}, std::nullopt},
        {"five bytes without value are unknown", 0, Bytes(5, 1), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World fresh;
        fresh.fund(STAKER.address, ether(1));
        Block b = block_at(9, {signed_tx(legacy(0, STAKING_ADDRESS, c.value, 1'000'000, 2 * GWEI, c.input), STAKER)},
                           2 * GWEI);
        auto out = executor.execute_block(fresh.overlay, b, true, SAME_TIME);
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_EQ(out->receipts.size(), 1U);
        // An unknown command is still included in the block, even in strict mode, but with a
        // failed receipt and no event.
        EXPECT_EQ(out->receipts[0].success, c.event.has_value());
        // Staking commands cost a flat 21,000 gas: the input bytes add nothing, and the unused
        // part of the limit is not charged.
        EXPECT_EQ(out->receipts[0].gas_used, 21'000U);  // not the 1,000,000 gas limit
        EXPECT_EQ(out->gas_used, 21'000U);
        EXPECT_TRUE(out->receipts[0].logs.empty());
        EXPECT_EQ(out->staking_events.size(), c.event ? 1U : 0U);
        if (c.event) {
            EXPECT_EQ(out->staking_events[0], *c.event);
        }
        // Known or not, the fee is charged and the nonce used.
        auto sender = fresh.overlay.load_account(STAKER.address);
        EXPECT_EQ(sender->nonce, 1U);
        EXPECT_EQ(sender->balance, ether(1) - wei(42'000 * GWEI) - c.value);
    }
}

TEST_F(Staking, ValueSentFromAContractIsAPlainTransfer) {
    // CALL(gas, STAKING_ADDRESS, 9, 0, 0, 0, 0)
    const AccountAddress forwarder = address_of(0x60);
    // The code pushes four zeros, the value 9 and the address byte 0xff, then runs GAS, CALL and
    // STOP. CALL takes its arguments from the top of the stack, so they are pushed in reverse
    // order.
    w.deploy(forwarder, from_hex("60006000600060006009" "60ff" "5af100"));
    Account acc = *w.stored(forwarder);
    // deploy leaves the contract with balance 0, so it needs funds of its own to send 9 wei; the
    // transaction carries no value.
    acc.balance = 100;
    w.store->accounts[forwarder] = acc;
    w.fund(STAKER.address, ether(1));
    auto out = run(legacy(0, forwarder, 0, 100'000, 2 * GWEI), true);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->receipts[0].success);
    EXPECT_TRUE(out->staking_events.empty());
    // Unlike a direct stake, the inner call credits the address like any other account and raises
    // no staking event.
    EXPECT_EQ(w.balance(STAKING_ADDRESS), Uint256(9));
}

}  // namespace
}  // namespace tessaril_evm
