/*
 * Runs signed transactions and simulated calls through the executor against an in-memory world and
 * checks receipts, balances and errors. Most block tests turn on the strict flag: with it a bad
 * transaction fails the block, without it the block is being built and such a transaction is
 * rejected or skipped. Storage failures stand apart and must fail a block in both modes. Block
 * runs leave their changes in the overlay until persist writes them to the store, whereas simulate
 * must leave the overlay as it was. Tests that run the same block twice therefore need a second
 * world.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "test_support.hpp"

namespace tessaril_evm {
namespace {

namespace evm = tessaril::evm;
using namespace testing;

const Key ALICE(1);
const Key BOB(2);
const Key CAROL(3);

std::string hash_text(const Transaction& tx) { return tessaril::hex::encode_prefixed(tx.hash().bytes); }

// Just the last two bytes are set and the rest are zero: (0x0d, 0x01) gives the address ending in
// 0d01.
AccountAddress system_address(std::uint8_t b18, std::uint8_t b19) {
    AccountAddress a{};
    a.bytes[18] = b18;
    a.bytes[19] = b19;
    return a;
}

// The three senders start with 10 ether and nonce 0 in each test. run passes SAME_TIME as the
// parent time so that no emission disturbs exact balances; a test about emission has to call the
// executor directly.
struct ExecutorTest : ::testing::Test {
    World w;
    Executor executor;
    void SetUp() override {
        for (const Key* k : {&ALICE, &BOB, &CAROL}) w.fund(k->address, ether(10));
    }
    tessaril::Result<ExecutionOutcome, EvmError> run(const Block& b, bool strict) {
        return executor.execute_block(w.overlay, b, strict, SAME_TIME);
    }
};

TEST_F(ExecutorTest, EmptyBlockStillCreditsTheEmission) {
    Block b = block_at(5);
    auto out = executor.execute_block(w.overlay, b, true, b.header.timestamp - 6);
    ASSERT_TRUE(out) << out.error().message();
    // The emission is not a transaction and leaves no trace in the outcome, so it can be seen only
    // in the balances.
    EXPECT_EQ(*out, ExecutionOutcome{});
    const Uint256 minted = block_emission(b.header.timestamp, b.header.timestamp - 6);
    // Without this guard the balance check would also pass with zero on both sides.
    ASSERT_FALSE(minted.is_zero());
    EXPECT_EQ(w.balance(b.header.beneficiary), tessaril_types::constants::split_emission(minted)[0]);
}

TEST_F(ExecutorTest, TransfersGetReceiptsWithCumulativeGas) {
    const AccountAddress to = address_of(0x10);
    // With a base fee of 1 gwei, Bob's price is the lower of his 3 gwei cap and base fee plus tip,
    // so 2 gwei. The beneficiary gets the tip part alone, 21,000 times 1 gwei, and nothing from
    // Alice. The recipient ends with 7 + 5 = 12 wei.
    Block b = block_at(5, {signed_tx(legacy(0, to, 7), ALICE), signed_tx(eip1559(0, to, 3 * GWEI, GWEI, 5), BOB)});
    auto out = run(b, true);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->receipts.size(), 2U);
    EXPECT_EQ(out->receipts[0].tx_hash, b.transactions[0].hash());
    EXPECT_EQ(out->receipts[0].tx_type, 0);
    EXPECT_EQ(out->receipts[1].tx_type, 2);
    EXPECT_TRUE(out->receipts[1].success);
    EXPECT_EQ(out->receipts[0].cumulative_gas_used, 21'000U);
    EXPECT_EQ(out->receipts[1].cumulative_gas_used, 42'000U);
    EXPECT_EQ(out->gas_used, 42'000U);
    EXPECT_EQ(out->transactions, b.transactions);
    EXPECT_EQ(w.balance(to), Uint256(12));
    // Alice pays gas price 1 gwei, all of it base fee; Bob tips 1 gwei per gas.
    EXPECT_EQ(w.balance(ALICE.address), ether(10) - Uint256(7) - Uint256(21'000) * Uint256::from_u128(GWEI));
    EXPECT_EQ(w.balance(b.header.beneficiary), Uint256(21'000) * Uint256::from_u128(GWEI));
}

TEST_F(ExecutorTest, ZeroValueTransferStoresTheFreshRecipient) {
    const AccountAddress fresh = address_of(0x11);
    auto out = run(block_at(5, {signed_tx(legacy(0, fresh), ALICE)}), true);
    ASSERT_TRUE(out) << out.error().message();
    // The two views differ on purpose: basic reports an empty account as absent, while persist
    // still writes a record for the touched recipient.
    auto basic = w.overlay.basic(fresh.bytes);
    ASSERT_TRUE(basic);
    EXPECT_FALSE(basic->has_value());
    ASSERT_TRUE(w.overlay.persist());
    EXPECT_EQ(w.stored(fresh), std::optional<Account>(Account::empty()));
}

// 50,000 gas left in the block (71,000 - Carol's 21,000): Alice's 60,000 does
// not fit, so she is skipped for the rest of the block; Bob still fits.
TEST_F(ExecutorTest, BuildingModeSkipsASenderWhoseTransactionDoesNotFit) {
    const AccountAddress to = address_of(0x12);
    // Alice's second transaction has nonce 1 and cannot run without her first, so it has to be
    // left out as well, even if its gas would fit.
    Block b = block_at(5,
                       {signed_tx(legacy(0, to), CAROL), signed_tx(legacy(0, to, 0, 60'000), ALICE),
                        signed_tx(legacy(1, to), ALICE), signed_tx(legacy(0, to), BOB)},
                       GWEI, 71'000);
    auto out = run(b, false);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->transactions.size(), 2U);
    EXPECT_EQ(out->transactions[0], b.transactions[0]);
    EXPECT_EQ(out->transactions[1], b.transactions[3]);
    // Being skipped is not being rejected: the transactions are valid and may fit a later block,
    // so they must not be reported as bad.
    EXPECT_TRUE(out->rejected.empty());
    EXPECT_EQ(out->gas_used, 42'000U);

    // The building run has already moved nonces and balances in the first world, so the strict run
    // needs an untouched one. The same transaction that was skipped above now fails the block.
    World again;
    for (const Key* k : {&ALICE, &BOB, &CAROL}) again.fund(k->address, ether(10));
    auto strict = executor.execute_block(again.overlay, b, true, SAME_TIME);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().kind, EvmError::Kind::InvalidTransaction);
    EXPECT_EQ(strict.error().message(), "invalid transaction: tx " + hash_text(b.transactions[1]) +
                                            ": gas limit 60000 exceeds block gas remaining 50000");
}

TEST_F(ExecutorTest, FailedTransactionsAreRejectedWhileBuildingAndFailTheBlockWhenStrict) {
    const AccountAddress to = address_of(0x13);
    Transaction bad_signature = signed_tx(legacy(0, to), ALICE);
    // An ECDSA signature needs a non-zero r, so no signer can be recovered from this one.
    bad_signature.signature.r = 0;
    const Transaction ahead = signed_tx(legacy(5, to), BOB);
    const Transaction good = signed_tx(legacy(0, to), CAROL);

    struct Case {
        const char* name;
        Transaction tx;
        std::string reason;
    };
    const Case cases[] = {
        {"signature that does not recover", bad_signature, "signer recovery: invalid signature: signature error"},
        {"nonce ahead of the account", ahead, "nonce too high: tx 5, state 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World fresh;
        for (const Key* k : {&ALICE, &BOB, &CAROL}) fresh.fund(k->address, ether(10));
        // The failing transaction comes first, so the good one shows that it left nothing behind:
        // cumulative gas is 21,000, as if the block held one transaction.
        Block b = block_at(5, {c.tx, good});
        auto built = executor.execute_block(fresh.overlay, b, false, SAME_TIME);
        ASSERT_TRUE(built) << built.error().message();
        ASSERT_EQ(built->rejected.size(), 1U);
        EXPECT_EQ(built->rejected[0].tx_hash, c.tx.hash());
        EXPECT_EQ(built->rejected[0].reason, c.reason);
        ASSERT_EQ(built->transactions.size(), 1U);
        EXPECT_EQ(built->receipts[0].cumulative_gas_used, 21'000U);

        World again;
        for (const Key* k : {&ALICE, &BOB, &CAROL}) again.fund(k->address, ether(10));
        auto strict = executor.execute_block(again.overlay, b, true, SAME_TIME);
        ASSERT_FALSE(strict);
        // Strict mode gives the same reason as the rejection list, with the transaction hash in
        // front.
        EXPECT_EQ(strict.error().message(), "invalid transaction: tx " + hash_text(c.tx) + ": " + c.reason);
    }
}

TEST_F(ExecutorTest, RevertsHaltsAndCreationsAreIncludedWithTheirGas) {
    const AccountAddress reverter = address_of(0x20);
    w.deploy(reverter, from_hex("60006000fd"));  // REVERT(0, 0)
    const AccountAddress logger = address_of(0x21);
    const std::string topic(64, 'e');
    // Arguments are pushed in reverse, topic first, because LOG1 takes offset 0, then length 32,
    // then the topic from the stack. The 64 digits make 32 bytes of 0xee. Memory was not written,
    // so the log data is 32 zero bytes.
    w.deploy(logger, from_hex("7f" + topic + "60206000a100"));  // LOG1(0, 32, topic)
    const AccountAddress invalid = address_of(0x22);
    w.deploy(invalid, from_hex("fe"));

    // One sender with nonces 0 to 4 also proves that a revert, a halt and a failed creation each
    // advance the nonce; otherwise the next transaction would fail this strict block. The last
    // init code is a bare STOP, which succeeds and deploys empty code.
    Block b = block_at(5, {
                              signed_tx(legacy(0, reverter, 0, 100'000), ALICE),
                              signed_tx(legacy(1, logger, 0, 100'000), ALICE),
                              signed_tx(legacy(2, invalid, 0, 100'000), ALICE),
                              signed_tx(legacy(3, std::nullopt, 0, 100'000, GWEI, from_hex("60006000fd")), ALICE),
                              signed_tx(legacy(4, std::nullopt, 0, 100'000, GWEI, from_hex("00")), ALICE),
                          });
    auto out = run(b, true);
    ASSERT_TRUE(out) << out.error().message();
    const auto& r = out->receipts;
    ASSERT_EQ(r.size(), 5U);

    EXPECT_FALSE(r[0].success);
    // A revert keeps the gas spent so far on top of the 21,000 base cost, unlike the halt below.
    EXPECT_GT(r[0].gas_used, 21'000U);
    EXPECT_TRUE(r[0].logs.empty());

    EXPECT_TRUE(r[1].success);
    ASSERT_EQ(r[1].logs.size(), 1U);
    EXPECT_EQ(r[1].logs[0].address, logger);
    EXPECT_EQ(r[1].logs[0].topics, (std::vector<Bytes32>{Bytes32{[] {
                  std::array<std::uint8_t, 32> t;
                  t.fill(0xee);
                  return t;
              }()}}));
    EXPECT_EQ(r[1].logs[0].data.size(), 32U);

    EXPECT_FALSE(r[2].success);
    EXPECT_EQ(r[2].gas_used, 100'000U);  // a halt consumes all the gas

    EXPECT_FALSE(r[3].success);
    EXPECT_FALSE(r[3].contract_address.has_value());
    EXPECT_TRUE(r[4].success);
    ASSERT_TRUE(r[4].contract_address.has_value());
    auto created = w.overlay.load_account(*r[4].contract_address);
    ASSERT_TRUE(created);
    // A new contract starts at nonce 1, not 0, so even one with empty code does not count as an
    // empty account.
    EXPECT_EQ(created->nonce, 1U);

    std::uint64_t sum = 0;
    for (const auto& receipt : r) {
        sum += receipt.gas_used;
        EXPECT_EQ(receipt.cumulative_gas_used, sum);
    }
    EXPECT_EQ(out->gas_used, sum);
}

TEST_F(ExecutorTest, PostQuantumPrecompilesStartAtTheForkHeight) {
    struct Case {
        std::uint64_t number;
        std::uint64_t gas_used;
    };
    // 100 zero bytes of input: 21,000 + 400 intrinsic; the ML-DSA-44 entry
    // answers a short input at its base price of 6,500.
    const Case cases[] = {{1'069'999, 21'400}, {1'070'000, 27'900}};
    // The two heights are neighbours, which pins the first active block exactly. Before it the
    // address has no code and just the 21,400 is charged; from 1,070,000 on the entry adds 6,500,
    // which makes 27,900.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        World fresh;
        fresh.fund(ALICE.address, ether(1));
        Block b = block_at(c.number, {signed_tx(legacy(0, system_address(0, 0x12), 0, 100'000, GWEI, Bytes(100)),
                                                ALICE)});
        auto out = executor.execute_block(fresh.overlay, b, true, SAME_TIME);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->receipts[0].gas_used, c.gas_used);
    }
}

// A failed read must fail the whole block in both modes: a rejection would
// drop a valid transaction from the pool, an absent record would corrupt state.
TEST_F(ExecutorTest, StorageFailuresFailTheBlockInBothModes) {
    // The contract loads slot 0, so with only slot reads failing the error arises in the middle of
    // execution, after the account reads have succeeded. It must still surface as a storage error
    // and not as a failed transaction with a receipt.
    const AccountAddress reader = address_of(0x30);
    w.deploy(reader, from_hex("60005400"));  // SLOAD(0)
    struct Case {
        const char* name;
        bool all_reads;
    };
    for (const Case c : {Case{"every read fails", true}, Case{"only the contract's slot read fails", false}}) {
        for (bool strict : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (strict ? ", strict" : ", building"));
            World fresh;
            fresh.fund(ALICE.address, ether(1));
            fresh.deploy(reader, from_hex("60005400"));
            // Funding and deployment are done before the failure is switched on. The conditional
            // below picks the flag itself, so the assignment sets exactly one of the two.
            fresh.store->failure_text = "io error";
            (c.all_reads ? fresh.store->fail_reads : fresh.store->fail_slot_reads) = true;
            auto out = executor.execute_block(fresh.overlay, block_at(5, {signed_tx(legacy(0, reader, 0, 50'000),
                                                                                    ALICE)}),
                                              strict, SAME_TIME);
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().kind, EvmError::Kind::Storage);
            EXPECT_EQ(out.error().message(), "storage error: rocksdb error: io error");
        }
    }
}

TEST_F(ExecutorTest, SimulateDropsItsChangesAndReportsRefusals) {
    const AccountAddress poor = address_of(0x40);
    const AccountAddress store_contract = address_of(0x41);
    w.deploy(store_contract, from_hex("602a60005500"));  // SSTORE(0, 42)
    const SimulationContext ctx{Bytes32{}, 6, 1'000};

    // The caller holds nothing, yet a call with 100,000 gas and no value runs, so simulated gas is
    // not charged to its balance.
    auto ok = executor.simulate(w.overlay, ctx, poor, store_contract, {}, 0, 100'000);
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_TRUE(std::holds_alternative<evm::Success>(*ok));
    EXPECT_GT(std::get<evm::Success>(*ok).gas_used, 21'000U);
    // The call did write slot 0, so empty maps show that the write was dropped and not merged into
    // the overlay.
    EXPECT_TRUE(w.overlay.accounts().empty());
    EXPECT_TRUE(w.overlay.slots().empty());

    // The same call with 1 wei of value is refused before it runs, because value, unlike gas, has
    // to be covered by the caller's balance.
    auto refused = executor.simulate(w.overlay, ctx, poor, store_contract, {}, 1, 100'000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EvmError::Kind::Execution);
    // rfind with position 0 tests for a prefix; the amounts that may follow are left open.
    EXPECT_EQ(refused.error().message().rfind("execution error: invalid transaction: insufficient funds", 0), 0U)
        << refused.error().message();

    // With no target the bytes run as init code. A revert is a result of execution, so it arrives
    // as a value and not as an error.
    auto reverted = executor.simulate(w.overlay, ctx, poor, std::nullopt, from_hex("60006000fd"), 0, 100'000);
    ASSERT_TRUE(reverted);
    EXPECT_TRUE(std::holds_alternative<evm::Revert>(*reverted));

    // Repeats the first call with reads failing: the failure must not be taken for a missing
    // account, which would give a plausible but wrong answer.
    w.store->fail_reads = true;
    auto failed = executor.simulate(w.overlay, ctx, poor, store_contract, {}, 0, 100'000);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, EvmError::Kind::Storage);
}

// A thread keeps the buffers and code analyses of its simulated calls for the
// next one. Whatever ran before (memory written far out, a call that went
// hundreds of frames deep and was dropped as too large), each call must
// answer as it does on a thread that never ran one.
TEST_F(ExecutorTest, SimulatedCallsAnswerAsOnAFreshThreadWhateverRanBefore) {
    const AccountAddress dirtier = address_of(0x60);
    const AccountAddress reader = address_of(0x61);
    const AccountAddress recurser = address_of(0x62);
    // The word starts at 0xfff0, so its last byte, the 0xff, lands at 0x1000f. Memory kept from
    // this call without clearing would show up in the reader's load of the same word.
    w.deploy(dirtier, from_hex("60ff61fff05200"));  // MSTORE(0xfff0, 0xff)
    // MLOAD(0xfff0) and MSIZE, returned as two words.
    w.deploy(reader, from_hex("61fff0516000525960205260406000f3"));
    // Calls itself until the gas or the depth runs out.
    w.deploy(recurser, from_hex("60006000600060006000305af100"));
    const SimulationContext ctx{Bytes32{}, 6, 1'000};
    auto run = [&](const AccountAddress& to) { return executor.simulate(w.overlay, ctx, ALICE.address, to, {}, 0, 10'000'000); };
    auto fresh = [&](const AccountAddress& to) {
        // A new thread has no buffers from earlier calls. The join comes before the result is
        // read, so the two threads do not use the overlay at the same time.
        std::optional<tessaril::Result<evm::ExecutionResult, EvmError>> r;
        std::thread([&] { r.emplace(run(to)); }).join();
        return std::move(*r);
    };
    // The reader runs after the dirtier and after the recurser, and the other two also run again
    // on used buffers.
    for (const auto& to : {dirtier, reader, recurser, reader, dirtier, recurser, reader}) {
        auto warm = run(to);
        auto alone = fresh(to);
        ASSERT_TRUE(warm && alone);
        // Whole results are compared, so a difference in gas counts as well as one in output:
        // memory growth has to be paid for again even when the buffer is already large.
        EXPECT_EQ(*warm, *alone);
    }
    auto read = run(reader);
    ASSERT_TRUE(read);
    const auto& out = std::get<evm::Success>(*read).output;
    ASSERT_EQ(out.size(), 64U);
    // Equal results could still be wrong in the same way, so the loaded word is also checked on
    // its own: unwritten memory reads as zero.
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 32, [](std::uint8_t b) { return b == 0; }));
}

// Simulation picks the rules from the height in its context. One block early the address has no
// code: empty output and the bare 21,000. From the fork height on, empty input costs 9,000 more
// and returns 32 bytes.
TEST_F(ExecutorTest, SimulateSeesThePrecompilesFromTheForkHeight) {
    for (std::uint64_t number : {1'069'999ULL, 1'070'000ULL}) {
        SCOPED_TRACE(number);
        auto r = executor.simulate(w.overlay, SimulationContext{Bytes32{}, number, 0}, ALICE.address,
                                   system_address(0x0d, 0x01), {}, 0, 100'000);
        ASSERT_TRUE(r) << r.error().message();
        const auto& s = std::get<evm::Success>(*r);
        EXPECT_EQ(s.output.size(), number >= 1'070'000 ? 32U : 0U);
        EXPECT_EQ(s.gas_used, number >= 1'070'000 ? 30'000U : 21'000U);
    }
}

TEST_F(ExecutorTest, AccountInfoPutAndCredit) {
    const AccountAddress a = address_of(0x50);
    Account stored = Account::empty();
    stored.balance = 5;
    // A marker value: AccountInfo is written back further down, and the stored root must survive
    // that write.
    stored.storage_root.bytes[0] = 0x99;
    // Placed in the store directly, so the overlay starts empty and the zero-credit check below
    // means something.
    w.store->accounts[a] = stored;

    auto absent = Executor::account_info(w.overlay, address_of(0x51));
    ASSERT_TRUE(absent);
    // A missing account reads as default info, not as an error.
    EXPECT_EQ(*absent, evm::AccountInfo{});

    ASSERT_TRUE(Executor::credit(w.overlay, a, 0));
    EXPECT_TRUE(w.overlay.accounts().empty());  // a zero credit writes nothing
    ASSERT_TRUE(Executor::credit(w.overlay, a, 7));
    auto info = Executor::account_info(w.overlay, a);
    ASSERT_TRUE(info);
    // The credit adds to the stored balance: 5 + 7 = 12.
    EXPECT_EQ(info->balance, Uint256(12));

    info->nonce = 9;
    // The whole info is put back with the new nonce, balance included, so callers should start
    // from what account_info returned and change just what they need.
    ASSERT_TRUE(Executor::put_account_info(w.overlay, a, *info));
    ASSERT_TRUE(w.overlay.persist());
    EXPECT_EQ(w.stored(a)->nonce, 9U);
    EXPECT_EQ(w.stored(a)->storage_root, stored.storage_root);

    // The credit after persist has to read the account again. A failed read must stop it, since
    // adding to an assumed empty account would overwrite the real balance.
    w.store->fail_reads = true;
    auto failed = Executor::credit(w.overlay, a, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, EvmError::Kind::Storage);
}

// The prefixes are part of full texts that tests above compare, such as the storage and invalid
// transaction messages, so rewording one changes those as well.
TEST(EvmErrorText, EveryVariant) {
    EXPECT_EQ(EvmError::signer_recovery("x").message(), "signer recovery failed: x");
    EXPECT_EQ(EvmError::execution("x").message(), "execution error: x");
    EXPECT_EQ(EvmError::storage("x").message(), "storage error: x");
    EXPECT_EQ(EvmError::invalid_transaction("x").message(), "invalid transaction: x");
}

}  // namespace
}  // namespace tessaril_evm
