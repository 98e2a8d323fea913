// The overlay over the storage layer's state database, on a real RocksDB.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tessaril/evm/statedb_store.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "test_support.hpp"

namespace tessaril_evm {
namespace {

using namespace testing;
using tessaril_storage::db::Database;
using tessaril_storage::state::StateDb;

const Key ALICE(1);

TEST(StateDbStore, BlockStagesItsStateAndCommitsItAtOnce) {
    const tessaril::testing::ScratchDir dir{"tessaril-executor"};
    auto db = Database::open(dir.path() / "db");
    ASSERT_TRUE(db) << db.error().message();
    const StateDb direct(*db);
    Account alice = Account::empty();
    alice.balance = ether(1);
    ASSERT_TRUE(direct.set_account(ALICE.address, alice));

    // Deploys a contract whose constructor stores 42 in slot 0, then sends a
    // zero-value transfer to a fresh address.
    const Database stage = db->staged_handle();
    const StateDb staged(stage);
    StateOverlay overlay(make_state_store(staged));
    const AccountAddress fresh = address_of(0x99);
    const Bytes init = from_hex("602a600055" "6001601160003960016000f3" "00");  // SSTORE; return code "00"
    Block b = block_at(3, {signed_tx(legacy(0, std::nullopt, 0, 200'000, GWEI, init), ALICE),
                           signed_tx(legacy(1, fresh), ALICE)});
    Executor executor;
    auto out = executor.execute_block(overlay, b, true, SAME_TIME);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->receipts[0].success);
    const AccountAddress contract = *out->receipts[0].contract_address;
    ASSERT_TRUE(overlay.persist());

    // Staged: visible through the stage, not yet in the database.
    EXPECT_TRUE(staged.get_account(fresh)->has_value());
    EXPECT_FALSE(direct.get_account(fresh)->has_value());
    ASSERT_TRUE(stage.commit_staged());

    EXPECT_EQ(*direct.get_account(fresh), std::optional<Account>(Account::empty()));
    EXPECT_EQ(*direct.get_storage(contract, 0), Uint256(42));
    const auto stored = *direct.get_account(contract);
    ASSERT_TRUE(stored.has_value());
    const auto code = db->get("code", stored->code_hash.bytes);
    ASSERT_TRUE(code && code->has_value());
    EXPECT_EQ(**code, Bytes{0x00});
    EXPECT_EQ(direct.get_account(ALICE.address)->value().nonce, 2U);
}

// A stored record that does not decode is a storage failure, not an absent
// account: building a block over it fails instead of rejecting the transaction.
TEST(StateDbStore, UndecodableRecordFailsTheBlock) {
    const tessaril::testing::ScratchDir dir{"tessaril-executor"};
    auto db = Database::open(dir.path() / "db");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->put("accounts", ALICE.address.bytes, tessaril::ByteView(reinterpret_cast<const std::uint8_t*>("{"), 1)));
    StateOverlay overlay(make_state_store(StateDb(db->staged_handle())));
    Executor executor;
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        auto out = executor.execute_block(overlay, block_at(3, {signed_tx(legacy(0, address_of(1)), ALICE)}), strict,
                                          SAME_TIME);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, EvmError::Kind::Storage);
        EXPECT_EQ(out.error().message().rfind("storage error: codec error: ", 0), 0U) << out.error().message();
    }
}

}  // namespace
}  // namespace tessaril_evm
