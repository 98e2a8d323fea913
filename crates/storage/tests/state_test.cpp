/*
 * Exercises StateDb on a real RocksDB database in a temporary directory: how accounts, storage
 * words, stakes and validator snapshots are kept as rows, and how the state and staking roots
 * follow from those rows. The fixture can reopen the same directory, which keeps the rows but
 * starts with a cold root cache, so warm and cold results can be compared. Expected roots are
 * either built here from trie leaves or taken from another computation over the same state.
 * Malformed rows are put through the database handle, which bypasses the StateDb setters. Staged
 * handles show that uncommitted writes stay apart until commit_staged.
 */
#include "tessaril/storage/state.hpp"

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <random>
#include <string>

#include "tessaril/hex.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/testing/seed.hpp"
#include "test_util.hpp"

namespace tessaril_storage::state {
namespace {

using db::Database;
using db::StorageError;
using tessaril::Bytes;
using tessaril_types::receipt::EMPTY_TRIE_ROOT;
using testing::b;
using testing::TempDir;

// The tag fills bytes 1 to 19 behind a fixed 0xa0, so addresses sort by tag: address(5) is a0 05
// 05 ... and comes before address(7). The stake listing test relies on this order.
AccountAddress address(std::uint8_t tag) {
    AccountAddress a;
    a.bytes.fill(tag);
    a.bytes[0] = 0xa0;
    return a;
}

// Starts from Account::empty(), so code hash and storage root keep their empty values. funded(0,
// 0) is therefore still an empty account, which the state root leaves out.
Account funded(std::uint64_t nonce, std::uint64_t balance) {
    Account a = Account::empty();
    a.nonce = nonce;
    a.balance = balance;
    return a;
}

// Copies the fixed-size key into Bytes, so tests can read or damage the raw row that set_storage
// writes for this slot.
Bytes storage_row_key(const AccountAddress& a, const Uint256& slot) {
    const StorageKey key = storage_key(a, slot);
    return Bytes(key.begin(), key.end());
}

class StateTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void open() {
        // The old handle must go first: RocksDB locks its directory, and a second open while the
        // first is still alive fails. Tests that reopen keep their own StateDb and stage handles
        // in an inner block for the same reason.
        m_db.reset();
        auto opened = Database::open(m_dir.path() / "db");
        ASSERT_TRUE(opened) << opened.error().message();
        m_db.emplace(*opened);
    }
    const Database& db() const { return *m_db; }
    StateDb state() const { return StateDb(*m_db); }
    // Computes the root over committed rows. gtest's ASSERT macros need a void function, so a
    // failure is recorded with EXPECT and a zero root is returned to let the caller go on.
    Bytes32 root() const {
        auto r = state().compute_state_root();
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : Bytes32{};
    }

    TempDir m_dir;
    std::optional<Database> m_db;
};

TEST_F(StateTest, StorageWordsFollowTheZeroAndWidthRules) {
    const AccountAddress a = address(1);
    const StateDb s = state();
    EXPECT_EQ(*s.get_storage(a, 5), Uint256{}) << "never written";
    ASSERT_TRUE(s.set_storage(a, 5, 0)) << "zero on an empty slot succeeds";
    // Leaves a row behind, so the later write of zero has something to delete.
    ASSERT_TRUE(s.set_storage(a, 5, 0x1234));
    EXPECT_EQ(*s.get_storage(a, 5), Uint256{0x1234});
    const Bytes key = storage_row_key(a, 5);
    ASSERT_EQ(key.size(), 52u);
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 20), Bytes(a.bytes.begin(), a.bytes.end()));
    EXPECT_EQ(key.back(), 5) << "the slot is big-endian after the address";
    // 0x1234 needs two bytes, but the row holds the full 32-byte word.
    EXPECT_EQ(db().get(STORAGE_CF, key)->value().size(), 32u);
    ASSERT_TRUE(s.set_storage(a, 5, 0));
    EXPECT_FALSE(db().get(STORAGE_CF, key)->has_value()) << "zero removes the key";
    EXPECT_EQ(*s.get_storage(a, 5), Uint256{});

    for (const std::size_t width : {31u, 33u, 0u}) {
        SCOPED_TRACE("stored value of " + std::to_string(width) + " bytes");
        // The filler is non-zero, so a read of zero can only come from the width rule and not from
        // the bytes themselves.
        ASSERT_TRUE(db().put(STORAGE_CF, key, Bytes(width, 0x42)));
        EXPECT_EQ(*s.get_storage(a, 5), Uint256{});
    }
}

TEST_F(StateTest, AccountsAreStoredAsGivenEmptyOnesIncluded) {
    const StateDb s = state();
    EXPECT_EQ(*s.get_account(address(2)), std::nullopt);
    const Account empty = Account::empty();
    ASSERT_TRUE(s.set_account(address(2), empty));
    EXPECT_EQ(*s.get_account(address(2)), empty) << "an empty account is stored, not removed";
    Account odd = funded(3, 99);
    // A storage root that matches no rows: the account must come back with it unchanged, as
    // set_account stores the member without checking or recomputing it.
    odd.storage_root.bytes.fill(0x33);
    ASSERT_TRUE(s.set_account(address(3), odd));
    EXPECT_EQ(*s.get_account(address(3)), odd);
    EXPECT_EQ(testing::s(**db().get(ACCOUNTS_CF, address(3).bytes)), odd.serialize());

    // Valid JSON with the other members missing: the read fails with Codec instead of filling in
    // defaults.
    ASSERT_TRUE(db().put(ACCOUNTS_CF, address(4).bytes, b("{\"nonce\":1}")));
    const auto bad = s.get_account(address(4));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, StorageError::Kind::Codec);
}

TEST_F(StateTest, StakesAreRemovedWhenAllZeroAndListedInAddressOrder) {
    const StateDb s = state();
    StakeInfo signed_only;
    signed_only.window_signed = 1;
    StakeInfo staked;
    staked.staked = 1000;
    ASSERT_TRUE(s.set_stake(address(9), staked));
    // Tag 5 is written after tag 9, so the listing order checked below cannot be the order of
    // writing.
    ASSERT_TRUE(s.set_stake(address(5), signed_only));
    EXPECT_EQ(*s.get_stake(address(5)), signed_only) << "one non-zero field is enough to be stored";
    ASSERT_TRUE(s.set_stake(address(9), StakeInfo{}));
    EXPECT_EQ(*s.get_stake(address(9)), std::nullopt) << "an all-zero record removes the key";
    ASSERT_TRUE(s.set_stake(address(7), staked));
    // Keys of the wrong length are skipped.
    ASSERT_TRUE(db().put(STAKING_CF, Bytes(19, 0xa0), b(staked.serialize())));
    ASSERT_TRUE(db().put(STAKING_CF, Bytes(21, 0xa0), b(staked.serialize())));

    const auto all = s.all_stakes();
    ASSERT_TRUE(all);
    // Tag 9 was removed and the 19- and 21-byte keys were skipped, which leaves tags 5 and 7.
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].first, address(5));
    EXPECT_EQ((*all)[1].first, address(7));
    EXPECT_EQ((*all)[1].second, staked);

    // With a key of the right length, an unreadable value is an error and is not skipped. One such
    // row fails the whole listing and the staking root too, so neither is ever built from part of
    // the records.
    ASSERT_TRUE(db().put(STAKING_CF, address(6).bytes, b("not json")));
    const auto broken = s.all_stakes();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, StorageError::Kind::Codec);
    const auto root = s.compute_staking_root();
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().kind, StorageError::Kind::Codec);
}

TEST_F(StateTest, ValidatorSnapshotsAreKeyedByExactHeight) {
    const StateDb s = state();
    ValidatorSnapshotEntry entry;
    entry.pubkey.bytes.fill(7);
    entry.power = 10;
    entry.staker = address(1);
    // A stored empty list differs from no snapshot: height 1 reads back as an empty vector, while
    // the unwritten height 2 gives nullopt.
    ASSERT_TRUE(s.set_validator_snapshot(1, {}));
    // The same entry twice: the list is kept as given, with duplicates.
    ASSERT_TRUE(s.set_validator_snapshot(3, {entry, entry}));
    // The key is the height as eight big-endian bytes, which keeps rows in height order.
    EXPECT_EQ(testing::s(**db().get(VSETS_CF, Bytes{0, 0, 0, 0, 0, 0, 0, 1})), "[]");
    EXPECT_EQ(**s.get_validator_snapshot(1), std::vector<ValidatorSnapshotEntry>{});
    EXPECT_EQ(*s.get_validator_snapshot(2), std::nullopt) << "no fallback to a neighbouring height";
    EXPECT_EQ(**s.get_validator_snapshot(3), (std::vector<ValidatorSnapshotEntry>{entry, entry}));

    ASSERT_TRUE(db().put(VSETS_CF, Bytes{0, 0, 0, 0, 0, 0, 0, 4}, b(" [] ")));
    EXPECT_TRUE(s.get_validator_snapshot(4)->has_value()) << "whitespace around the list is allowed";
    ASSERT_TRUE(db().put(VSETS_CF, Bytes{0, 0, 0, 0, 0, 0, 0, 5}, b("[]x")));
    const auto bad = s.get_validator_snapshot(5);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, StorageError::Kind::Codec);
}

TEST_F(StateTest, StagedStateIsSeenOnlyThroughTheStage) {
    ASSERT_TRUE(state().set_account(address(1), funded(1, 1)));
    const Database stage = db().staged_handle();
    const StateDb staged(stage);
    ASSERT_TRUE(staged.set_account(address(1), funded(2, 2)));
    ASSERT_TRUE(staged.set_storage(address(1), 1, 7));
    StakeInfo stake;
    stake.staked = 5;
    ASSERT_TRUE(staged.set_stake(address(1), stake));
    // The same row gives nonce 2 through the stage and nonce 1 through the direct handle until the
    // commit below.
    EXPECT_EQ(staged.get_account(address(1))->value().nonce, 2u);
    EXPECT_EQ(state().get_account(address(1))->value().nonce, 1u);
    EXPECT_EQ(*staged.get_storage(address(1), 1), Uint256{7});
    EXPECT_EQ(*state().get_storage(address(1), 1), Uint256{});
    EXPECT_EQ(staged.all_stakes()->size(), 1u);
    EXPECT_TRUE(state().all_stakes()->empty());
    ASSERT_TRUE(stage.commit_staged());
    EXPECT_EQ(state().get_account(address(1))->value().nonce, 2u);
    EXPECT_EQ(*state().get_storage(address(1), 1), Uint256{7});
}

// A delete that fails must be reported: a swallowed one leaves the old word,
// which the next state root then counts.
TEST_F(StateTest, FailedDeletesAreReported) {
    // Both rows are written while their families still exist, so the later calls are deletes of
    // rows that were really there.
    ASSERT_TRUE(state().set_storage(address(1), 1, 7));
    StakeInfo stake;
    stake.staked = 5;
    ASSERT_TRUE(state().set_stake(address(1), stake));
    // Dropping the families under the open handle makes every later write to them fail.
    for (const std::string_view cf : {STORAGE_CF, STAKING_CF}) {
        ASSERT_TRUE(db().db().DropColumnFamily(*db().handle(cf)).ok());
    }
    const auto storage = state().set_storage(address(1), 1, 0);
    ASSERT_FALSE(storage) << "set_storage of zero reported success for a delete that failed";
    EXPECT_EQ(storage.error().kind, StorageError::Kind::RocksDb);
    const auto stake_delete = state().set_stake(address(1), StakeInfo{});
    ASSERT_FALSE(stake_delete);
    EXPECT_EQ(stake_delete.error().kind, StorageError::Kind::RocksDb);
}

// ---------------------------------------------------------------------------
// Roots.

Bytes32 single_leaf_root(const AccountAddress& a, const Account& account, const Bytes32& storage_root) {
    // Builds the expected state root for one account: the trie key is the Keccak-256 hash of the
    // address, and the leaf takes its storage root from the argument, not from the account's own
    // member.
    TrieInput input;
    input.add(Bytes32{tessaril::keccak::keccak256(a.bytes)}, encode_account_leaf(account, storage_root));
    return build_trie_root(input);
}

TEST_F(StateTest, StateRootEdgeCases) {
    const StateDb s = state();
    EXPECT_EQ(root(), EMPTY_TRIE_ROOT) << "no accounts";
    EXPECT_EQ(*s.compute_staking_root(), EMPTY_TRIE_ROOT) << "no stake records";

    // An empty account is left out even with storage rows.
    ASSERT_TRUE(s.set_account(address(1), Account::empty()));
    ASSERT_TRUE(s.set_storage(address(1), 1, 0xff));
    EXPECT_EQ(root(), EMPTY_TRIE_ROOT);

    // Balance 1 brings it in with the root of its rows.
    ASSERT_TRUE(s.set_account(address(1), funded(0, 1)));
    // The expected storage root is built from the one row of address(1), separately from StateDb.
    TrieInput slots;
    add_slot_leaf(slots, storage_row_key(address(1), 1), Uint256{0xff}.to_be_bytes());
    const Bytes32 storage_root = build_trie_root(slots);
    const Bytes32 with_rows = root();
    EXPECT_EQ(with_rows, single_leaf_root(address(1), funded(0, 1), storage_root));
    // Makes sure the check above means something: had the rows been ignored, the leaf would hold
    // the empty-trie root instead.
    EXPECT_NE(storage_root, EMPTY_TRIE_ROOT);

    // The stored storage_root member plays no part.
    Account member = funded(0, 1);
    member.storage_root.bytes.fill(0xee);
    ASSERT_TRUE(s.set_account(address(1), member));
    EXPECT_EQ(root(), with_rows);

    // Rows that do not qualify add nothing.
    struct Row {
        std::string_view name;
        Bytes key;
        Bytes value;
    };
    // Slot 2 is unused, so these rows never overwrite the good row in slot 1.
    const Bytes key2 = storage_row_key(address(1), 2);
    Bytes long_key = key2;
    long_key.push_back(0);
    const Row rows[] = {
        {"a zero word", key2, Bytes(32, 0)},
        {"a 31-byte value", key2, Bytes(31, 1)},
        {"a 33-byte value", key2, Bytes(33, 1)},
        {"a 53-byte key", long_key, Bytes(32, 1)},
        {"a 51-byte key", Bytes(key2.begin(), key2.end() - 1), Bytes(32, 1)},
    };
    // Each row is put alone and deleted afterwards, so every case is compared with the same state.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name));
        ASSERT_TRUE(db().put(STORAGE_CF, row.key, row.value));
        EXPECT_EQ(root(), with_rows);
        ASSERT_TRUE(db().delete_(STORAGE_CF, row.key));
    }

    // Nonce 1, no code, no storage: the leaf carries the empty-trie root.
    ASSERT_TRUE(s.set_account(address(2), funded(1, 0)));
    TrieInput two;
    // `member` still carries the 0xee storage root; the leaf uses the root passed beside it.
    two.add(Bytes32{tessaril::keccak::keccak256(address(1).bytes)}, encode_account_leaf(member, storage_root));
    two.add(Bytes32{tessaril::keccak::keccak256(address(2).bytes)}, encode_account_leaf(funded(1, 0), EMPTY_TRIE_ROOT));
    EXPECT_EQ(root(), build_trie_root(two));
}

TEST(AccountLeaf, Encoding) {
    // Zero integers encode as the single byte 0x80 and each hash takes 33 bytes, so the payload is
    // 1 + 1 + 33 + 33 = 68 bytes (0x44). With the two header bytes that makes 70.
    Account a = funded(0, 0);
    const Bytes leaf = encode_account_leaf(a, EMPTY_TRIE_ROOT);
    // f8 44: 0x80 nonce, 0x80 balance, a0 ‖ root, a0 ‖ code hash.
    ASSERT_EQ(leaf.size(), 70u);
    EXPECT_EQ(leaf[0], 0xf8);
    EXPECT_EQ(leaf[1], 0x44);
    EXPECT_EQ(leaf[2], 0x80);
    EXPECT_EQ(leaf[3], 0x80);
    EXPECT_EQ(leaf[4], 0xa0);
    // The largest nonce takes 9 bytes and the largest balance 33, so the payload is 9 + 33 + 66 =
    // 108 bytes, or 110 with the header.
    a.nonce = ~0ull;
    a.balance = ~Uint256{};
    EXPECT_EQ(encode_account_leaf(a, EMPTY_TRIE_ROOT).size(), 110u) << "the largest leaf: 108 payload bytes";
}

TEST_F(StateTest, StakingRootHashesTheWritersText) {
    const StateDb s = state();
    StakeInfo stake;
    stake.staked = 1'000'000;
    stake.missed_blocks = 2;
    ASSERT_TRUE(s.set_stake(address(3), stake));
    const std::string text = stake.serialize();
    EXPECT_EQ(text.find("tombstoned"), std::string::npos) << "left out when false, so not hashed either";
    TrieInput expected;
    expected.add(Bytes32{tessaril::keccak::keccak256(address(3).bytes)}, tessaril::as_bytes(text));
    const Bytes32 want = build_trie_root(expected);
    EXPECT_EQ(*s.compute_staking_root(), want);

    // The stored text re-spaced reads as the same record; the root still
    // hashes the freshly written text.
    const std::string spaced = "{ " + text.substr(1);
    ASSERT_TRUE(db().put(STAKING_CF, address(3).bytes, b(spaced)));
    EXPECT_EQ(*s.compute_staking_root(), want);
    TrieInput respaced;
    respaced.add(Bytes32{tessaril::keccak::keccak256(address(3).bytes)}, tessaril::as_bytes(spaced));
    // Shows that the space would change the root if the stored bytes were hashed, so the equality
    // above is a real check.
    EXPECT_NE(build_trie_root(respaced), want) << "other bytes would give another root";
}

TEST_F(StateTest, StagedStorageWritesChangeOnlyTheStagesRoot) {
    Bytes32 without_slot;
    {
        const StateDb s = state();
        // Both accounts have the same nonce and balance, so only their addresses and storage rows
        // tell their leaves apart.
        ASSERT_TRUE(s.set_account(address(1), funded(1, 10)));
        ASSERT_TRUE(s.set_storage(address(1), 1, 11));
        ASSERT_TRUE(s.set_storage(address(1), 2, 22));
        ASSERT_TRUE(s.set_account(address(2), funded(1, 10)));
        ASSERT_TRUE(s.set_storage(address(2), 1, 33));
        const Bytes32 before = root();

        {
            const Database stage = db().staged_handle();
            const StateDb staged(stage);
            ASSERT_TRUE(staged.set_storage(address(1), 3, 44));
            StateRootStats stats;
            const Bytes32 staged_root = *staged.compute_state_root(&stats);
            EXPECT_NE(staged_root, before);
            // Only address(1) has staged storage rows; address(2) is not counted.
            EXPECT_EQ(stats.staged_addresses, 1u);
            EXPECT_EQ(root(), before) << "a direct handle does not see the stage";
            // Slot 3 has no committed row, so deleting it in the stage must bring back the earlier
            // root exactly.
            ASSERT_TRUE(staged.set_storage(address(1), 3, 0));
            EXPECT_EQ(*staged.compute_state_root(), before) << "a staged delete of a staged write";
            // Stage dropped uncommitted.
        }
        EXPECT_EQ(root(), before);

        // A staged delete of a committed slot equals the state without it.
        const Database stage = db().staged_handle();
        const StateDb staged(stage);
        // Here the deleted slot is committed, so the staged delete has to hide a row that the
        // direct handle still counts until the commit.
        ASSERT_TRUE(staged.set_storage(address(1), 2, 0));
        without_slot = *staged.compute_state_root();
        EXPECT_EQ(root(), before);
        ASSERT_TRUE(stage.commit_staged());
        EXPECT_EQ(root(), without_slot);
    }
    // The block above has ended, so its stage and StateDb are gone before the database is
    // reopened.
    open();  // a cold cache agrees with the warm one
    EXPECT_EQ(root(), without_slot);
}

TEST_F(StateTest, ASecondComputationScansNoStorage) {
    {
        const StateDb s = state();
        for (std::uint8_t i = 1; i <= 20; ++i) {
            ASSERT_TRUE(s.set_account(address(i), funded(i, i)));
            // Slot values are slot + i with i at least 1, so none is zero and all 100 rows are
            // really stored.
            for (std::uint64_t slot = 0; slot < 5; ++slot) ASSERT_TRUE(s.set_storage(address(i), slot, slot + i));
        }
        ASSERT_TRUE(s.set_account(address(30), funded(1, 1)));  // an account without storage

        struct Step {
            std::string_view name;
            std::function<void()> before;
            std::uint64_t full_scans, prefix_scans, cache_hits;
        };
        // The steps build on each other's cache, so their order matters. The first full scan
        // caches the roots of the 20 addresses with rows, giving 20 hits; address(30) has none and
        // costs one prefix scan. Its result is cached too, hence 21 hits next. Writing slot 9 of
        // address(4) drops that one root: one prefix scan and 20 hits.
        const Step steps[] = {
            {"first computation primes the cache", [] {}, 1, 1, 20},
            {"second computation reads nothing", [] {}, 0, 0, 21},
            {"a direct storage write recomputes that address only",
             [&] { ASSERT_TRUE(s.set_storage(address(4), 9, 99)); }, 0, 1, 20},
            {"and caches it again", [] {}, 0, 0, 21},
            {"an account write touches no storage root", [&] { ASSERT_TRUE(s.set_account(address(5), funded(7, 7))); },
             0, 0, 21},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.name));
            step.before();
            StateRootStats stats;
            ASSERT_TRUE(s.compute_state_root(&stats));
            EXPECT_EQ(stats.full_storage_scans, step.full_scans);
            EXPECT_EQ(stats.prefix_scans, step.prefix_scans);
            EXPECT_EQ(stats.cache_hits, step.cache_hits);
            // 20 accounts with storage and one without; no step adds or removes an account.
            EXPECT_EQ(stats.accounts_in_trie, 21u);
        }
    }
    const Bytes32 warm = root();
    open();
    EXPECT_EQ(root(), warm) << "the warm cache gives the cold root";
}

// Random direct writes between computations: the cached roots must always give
// the root a cold cache gives.
TEST_F(StateTest, CachedRootsStayCorrectUnderRandomWrites) {
    std::mt19937_64 rng(tessaril::testing::test_seed("StateTest.CachedRootsStayCorrectUnderRandomWrites"));
    // Small ranges make writes hit the same addresses and slots again and again. A storage word of
    // 0 deletes the slot, and an account with nonce 0 is empty and drops out of the trie.
    std::uniform_int_distribution<int> who(1, 12), slot(0, 6), word(0, 3), op(0, 9);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 40; ++i) {
            const auto a = address(static_cast<std::uint8_t>(who(rng)));
            const int o = op(rng);
            if (o < 6) {
                ASSERT_TRUE(state().set_storage(a, static_cast<std::uint64_t>(slot(rng)),
                                                static_cast<std::uint64_t>(word(rng))));
            } else if (o < 9) {
                ASSERT_TRUE(state().set_account(a, funded(static_cast<std::uint64_t>(word(rng)), 0)));
            } else {
                // Removes only the account row. Its storage rows stay, so a later set_account must
                // bring the address back with the right storage root.
                ASSERT_TRUE(db().delete_(ACCOUNTS_CF, a.bytes));
            }
            if (i % 10 == 9) (void)root();  // leave roots cached between writes
        }
        const Bytes32 warm = root();
        // Rows carry over from round to round; only the cache starts afresh, and the root computed
        // next fills it for the following round.
        open();
        EXPECT_EQ(root(), warm) << "round " << round;
    }
}

}  // namespace
}  // namespace tessaril_storage::state
