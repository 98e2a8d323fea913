/*
 * These tests pin down how the state overlay buffers account changes over a store and writes them
 * out. Changes enter through commit, are seen by later overlay reads, and reach the store only on
 * persist. The memory store exposes its maps and failure switches, so a test can seed records,
 * inspect what was written, and make reads or writes fail. Several cases separate what the
 * interpreter is told from what is stored.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tessaril_evm {
namespace {

namespace evm = tessaril::evm;
using namespace testing;

// Builds the change record of an account a transaction touched. Tests add slots, code or the
// self-destruct flag to it before committing.
evm::AccountChange touched(const AccountAddress& a, std::uint64_t nonce, const Uint256& balance) {
    evm::AccountChange c;
    c.address = a.bytes;
    c.info.nonce = nonce;
    c.info.balance = balance;
    c.touched = true;
    return c;
}

TEST(StateOverlay, TouchedEmptyAccountIsStoredButReadsAsAbsent) {
    World w;
    const AccountAddress fresh = address_of(1);
    ASSERT_TRUE(w.overlay.commit({touched(fresh, 0, 0)}));
    auto basic = w.overlay.basic(fresh.bytes);
    ASSERT_TRUE(basic);
    // The read succeeds but holds no account: an outer error would mean a failed read, while the
    // inner empty optional means absent.
    EXPECT_FALSE(basic->has_value());
    ASSERT_TRUE(w.overlay.persist());
    ASSERT_TRUE(w.stored(fresh).has_value());
    // persist still writes the empty record, so the stored state differs from having no row at
    // all.
    EXPECT_EQ(*w.stored(fresh), Account::empty());
}

TEST(StateOverlay, UntouchedAccountsAreIgnored) {
    World w;
    evm::AccountChange c = touched(address_of(1), 5, 5);
    // The nonce and balance differ from the store, so only the cleared flag can be why commit
    // skips the record.
    c.touched = false;
    ASSERT_TRUE(w.overlay.commit({c}));
    EXPECT_TRUE(w.overlay.accounts().empty());
}

TEST(StateOverlay, SlotsKeepOnlyRealChangesAndShadowTheStore) {
    World w;
    const AccountAddress a = address_of(2);
    w.store->storage[{a, 1}] = 10;
    w.store->storage[{a, 2}] = 20;
    evm::AccountChange c = touched(a, 1, 0);
    // Each entry is the slot key, the value before the transaction and the value after it. Only
    // slot 1 goes from 10 to 11; the other two end where they began and are dropped.
    c.slots = {
        {1, 10, 11},  // changed
        {2, 20, 20},  // read only
        {3, 0, 0},    // set and restored within the transaction
    };
    ASSERT_TRUE(w.overlay.commit({c}));
    EXPECT_EQ(w.overlay.slots().size(), 1U);
    auto s1 = w.overlay.storage(a.bytes, 1);
    ASSERT_TRUE(s1);
    EXPECT_EQ(*s1, Uint256(11));
    auto s2 = w.overlay.storage(a.bytes, 2);
    ASSERT_TRUE(s2);
    // Slot 2 has no overlay entry, so this read falls through to the store.
    EXPECT_EQ(*s2, Uint256(20));
    ASSERT_TRUE(w.overlay.persist());
    EXPECT_EQ((w.store->storage[{a, 1}]), Uint256(11));
    EXPECT_EQ((w.store->storage[{a, 2}]), Uint256(20));
    // Slot 3 ends at 0 as it began, so no row may appear for it.
    EXPECT_FALSE(w.store->storage.contains({a, 3}));
}

TEST(StateOverlay, ZeroSlotDeletesTheStoredWord) {
    World w;
    const AccountAddress a = address_of(2);
    w.store->storage[{a, 7}] = 70;
    evm::AccountChange c = touched(a, 1, 0);
    c.slots = {{7, 70, 0}};
    ASSERT_TRUE(w.overlay.commit({c}));
    ASSERT_TRUE(w.overlay.persist());
    // A zero word is represented by having no row, so writing 0 over 70 must erase the entry and
    // not store a zero.
    EXPECT_FALSE(w.store->storage.contains({a, 7}));
}

TEST(StateOverlay, SelfDestructDeletesTheAccountKeepsItsRowsWritesNoCode) {
    World w;
    const AccountAddress a = address_of(3);
    w.fund(a, 9, 1);
    w.store->storage[{a, 1}] = 5;
    evm::AccountChange c = touched(a, 1, 0);
    c.self_destructed = true;
    // Code and a changed slot are put on the destroyed account on purpose, to show that commit
    // drops both.
    c.info.code = Bytes{0x60, 0x00};
    c.info.code_hash = tessaril::keccak::keccak256(*c.info.code);
    c.slots = {{2, 0, 8}};
    ASSERT_TRUE(w.overlay.commit({c}));
    auto loaded = w.overlay.load_account(a);
    ASSERT_TRUE(loaded);
    // After the commit the overlay hides the stored balance of 9 and reads the account as empty,
    // even before persist removes the row.
    EXPECT_EQ(*loaded, Account::empty());
    ASSERT_TRUE(w.overlay.persist());
    EXPECT_FALSE(w.stored(a).has_value());
    // Deleting the account does not sweep its storage: the old row for slot 1 stays, while the new
    // write to slot 2 is never stored.
    EXPECT_EQ((w.store->storage[{a, 1}]), Uint256(5));
    EXPECT_FALSE(w.store->storage.contains({a, 2}));
    EXPECT_TRUE(w.store->code.empty());
}

TEST(StateOverlay, CodeIsStoredOnceUnderItsHashAndRead) {
    World w;
    const AccountAddress a = address_of(4);
    const Bytes code = {0x60, 0x01, 0x00};
    evm::AccountChange c = touched(a, 1, 0);
    c.info.code = code;
    c.info.code_hash = tessaril::keccak::keccak256(code);
    ASSERT_TRUE(w.overlay.commit({c}));
    // Code is keyed by its hash, so committing the same code again must not create a second entry.
    ASSERT_TRUE(w.overlay.commit({c}));  // a second transaction calling it
    auto basic = w.overlay.basic(a.bytes);
    ASSERT_TRUE(basic && basic->has_value());
    EXPECT_EQ((*basic)->code, std::optional<Bytes>(code));
    ASSERT_TRUE(w.overlay.persist());
    ASSERT_EQ(w.store->code.size(), 1U);
    EXPECT_EQ(w.store->code.begin()->second, code);
    EXPECT_EQ(w.stored(a)->code_hash, Bytes32{c.info.code_hash});
}

TEST(StateOverlay, MissingCodeReadsAsEmptyAndStorageRootIsKept) {
    World w;
    const AccountAddress a = address_of(5);
    Account acc = Account::empty();
    acc.nonce = 1;
    acc.code_hash.bytes[0] = 0x12;  // names code the store does not hold
    acc.storage_root.bytes[0] = 0x34;
    w.store->accounts[a] = acc;
    auto code = w.overlay.code_by_hash(acc.code_hash.bytes);
    ASSERT_TRUE(code);
    // A hash with no stored code reads as empty code and not as an error, whereas a read that
    // fails is reported as one.
    EXPECT_TRUE(code->empty());
    auto basic = w.overlay.basic(a.bytes);
    ASSERT_TRUE(basic && basic->has_value());
    EXPECT_FALSE((*basic)->code.has_value());
    ASSERT_TRUE(w.overlay.commit({touched(a, 2, 3)}));
    ASSERT_TRUE(w.overlay.persist());
    // The change built by touched carries no storage root, so the overlay has to keep the one from
    // the existing record when it replaces nonce and balance.
    EXPECT_EQ(w.stored(a)->storage_root, acc.storage_root);
    EXPECT_EQ(w.stored(a)->nonce, 2U);
}

TEST(StateOverlay, BlockHashIsAlwaysZero) {
    World w;
    // The range runs from 0 to the largest 64-bit number, so no height, including the genesis
    // block, gets a real hash.
    for (std::uint64_t n : {0ULL, 1ULL, 999ULL, ~0ULL}) {
        auto h = w.overlay.block_hash(n);
        ASSERT_TRUE(h);
        EXPECT_EQ(*h, evm::Bytes32{});
    }
}

// A failed read is never an absent record: every read path reports it, and
// the interpreter's interface keeps the storage error itself for the executor.
TEST(StateOverlay, ReadFailuresAreErrorsNeverAbsence) {
    World w;
    w.store->fail_reads = true;
    w.store->failure_text = "disk gone";
    const AccountAddress a = address_of(6);
    const std::string expected = "rocksdb error: disk gone";

    EXPECT_EQ(w.overlay.load_account(a).error().message(), expected);
    EXPECT_EQ(w.overlay.load_storage(a, 1).error().message(), expected);
    EXPECT_EQ(w.overlay.load_code(Bytes32{{1}}).error().message(), expected);
    // Even commit reads the store, so a failing read makes it return the error and not build on an
    // assumed empty account.
    EXPECT_EQ(w.overlay.commit({touched(a, 1, 1)}).error().message(), expected);

    auto basic = w.overlay.basic(a.bytes);
    ASSERT_FALSE(basic);
    EXPECT_EQ(basic.error().detail, expected);
    EXPECT_FALSE(w.overlay.storage(a.bytes, 1));
    // Taking the failure also clears it: after the failed basic and storage reads, the first call
    // returns the error and the second finds nothing. The executor can thus recover the full error
    // that the interpreter's interface reduces to a text.
    auto first = w.overlay.take_storage_failure();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->message(), expected);
    EXPECT_FALSE(w.overlay.take_storage_failure().has_value());
}

TEST(StateOverlay, PersistReturnsTheStorageErrorUnchanged) {
    World w;
    ASSERT_TRUE(w.overlay.commit({touched(address_of(7), 1, 1)}));
    w.store->fail_writes = true;
    auto r = w.overlay.persist();
    ASSERT_FALSE(r);
    // The whole error is compared, not just its message, so persist may not wrap it or change its
    // kind. The text is what the store reports when failure_text is left alone.
    EXPECT_EQ(r.error(), StorageError::rocksdb("injected failure"));
}

}  // namespace
}  // namespace tessaril_evm
