/*
 * Tests the block store against a real database in a temporary directory. Blocks and receipts are
 * written through the store and then read back both through it and as raw column family values, so
 * the stored format is checked along with the round trip. Some tests put raw values straight into
 * the database to see how the readers treat wrong widths, damaged text and index entries without a
 * block. One test repeats the writes on a staged handle and checks what is visible before and
 * after the commit.
 */
#include "tessaril/storage/blockstore.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_util.hpp"

namespace tessaril_storage::blockstore {
namespace {

using db::Database;
using db::StorageError;
using tessaril::Bytes;
using tessaril_types::transaction::Transaction;
using testing::b;
using testing::TempDir;

// Builds a block whose content depends only on its arguments, so equal calls give equal hashes.
// Nonces are spaced by block number: block 13 has 1300, 1301 and 1302. With fewer than 100
// transactions per block no nonce repeats between blocks, which keeps the transaction hashes apart
// and the index counts exact.
Block make_block(std::uint64_t number, int transactions) {
    Block block;
    block.header.number = number;
    block.header.timestamp = 1'700'000'000 + number;
    block.header.gas_limit = 30'000'000;
    block.header.parent_hash.bytes[0] = static_cast<std::uint8_t>(number);
    for (int i = 0; i < transactions; ++i) {
        Transaction tx;
        tx.chain_id = 7;
        tx.nonce = number * 100 + static_cast<std::uint64_t>(i);
        tx.gas_limit = 21'000;
        tx.value = tessaril::Uint256(static_cast<std::uint64_t>(i + 1));
        tx.signature = {1, 2, false};
        block.transactions.push_back(tx);
    }
    return block;
}

// The tag makes receipts differ, so a list read back in the wrong order does not compare equal.
// Tag 3 gives a failed receipt with 63,000 cumulative gas, tag 2 a successful one with 42,000.
Receipt make_receipt(std::uint8_t tag) {
    Receipt r;
    r.tx_hash.bytes[0] = tag;
    r.tx_type = 2;
    r.success = tag % 2 == 0;
    r.cumulative_gas_used = 21'000u * tag;
    r.gas_used = 21'000;
    return r;
}

Bytes filled(std::size_t n, std::uint8_t byte) { return Bytes(n, byte); }

// Gives each test its own database, since GoogleTest builds a new fixture object per test. The
// handle sits in an optional because it exists only once SetUp has opened it; a failed open is a
// fatal failure there, so the test body does not run with an empty optional.
class BlockStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Database::open(m_dir.path() / "db");
        ASSERT_TRUE(opened) << opened.error().message();
        m_db.emplace(*opened);
    }
    const Database& db() const { return *m_db; }
    // Each call builds a new store over the same database, so a value read back cannot come from
    // fields of the store object that wrote it.
    BlockStore store() const { return BlockStore(*m_db); }

    // Declared before m_db so that it is destroyed after it: the database handle goes first, the
    // directory object last.
    TempDir m_dir;
    std::optional<Database> m_db;
};

// Both numbers read 0 when nothing is stored, so 0 alone does not tell an empty database from one
// whose head is block 0. The head hash does, as it is absent here. Missing receipts come back as
// an empty list, not as an error.
TEST_F(BlockStoreTest, FreshDatabaseHasNoMarkers) {
    const BlockStore s = store();
    EXPECT_EQ(*s.head_number(), 0u);
    EXPECT_EQ(*s.earliest_block(), 0u);
    EXPECT_EQ(*s.head_hash(), std::nullopt);
    EXPECT_EQ(*s.genesis_hash(), std::nullopt);
    EXPECT_EQ(*s.canonical_hash(0), std::nullopt);
    EXPECT_EQ(*s.get_block_by_number(0), std::nullopt);
    EXPECT_TRUE(s.get_receipts(Bytes32{})->empty());
}

// What each reader gives for a stored value of a given width: only 32-byte
// hashes and 8-byte numbers count, anything else reads as absent or 0.
TEST_F(BlockStoreTest, FixedWidthValuesCountOnlyAtTheirWidth) {
    enum class Reader { HeadNumber, EarliestBlock, HeadHash, GenesisHash, CanonicalHash };
    struct Case {
        std::string_view name;
        Reader reader;
        std::size_t width;
        bool counts;
    };
    constexpr Case CASES[] = {
        {"head_number of 8 bytes", Reader::HeadNumber, 8, true},
        {"head_number of 7 bytes", Reader::HeadNumber, 7, false},
        {"head_number of 9 bytes", Reader::HeadNumber, 9, false},
        {"head_number empty", Reader::HeadNumber, 0, false},
        {"earliest_block of 8 bytes", Reader::EarliestBlock, 8, true},
        {"earliest_block of 16 bytes", Reader::EarliestBlock, 16, false},
        {"head_hash of 32 bytes", Reader::HeadHash, 32, true},
        {"head_hash of 31 bytes", Reader::HeadHash, 31, false},
        {"head_hash of 33 bytes", Reader::HeadHash, 33, false},
        {"genesis_hash of 32 bytes", Reader::GenesisHash, 32, true},
        {"genesis_hash of 20 bytes", Reader::GenesisHash, 20, false},
        {"canonical of 32 bytes", Reader::CanonicalHash, 32, true},
        {"canonical of 31 bytes", Reader::CanonicalHash, 31, false},
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(std::string(c.name));
        // One database for all rows: each row overwrites the value it reads.
        const Database& fresh = db();
        const BlockStore s = store();
        // Eight bytes of 0x01 make 0x0101010101010101 in either byte order, so this checks only
        // the width. The byte order is pinned by the raw comparison in
        // SetHeadWritesBothMarkersRaw.
        const Bytes value = filled(c.width, 0x01);
        switch (c.reader) {
            case Reader::HeadNumber:
            case Reader::EarliestBlock: {
                const auto key = c.reader == Reader::HeadNumber ? HEAD_NUMBER_KEY : EARLIEST_BLOCK_KEY;
                ASSERT_TRUE(fresh.put(META_CF, tessaril::as_bytes(key), value));
                const auto n = c.reader == Reader::HeadNumber ? s.head_number() : s.earliest_block();
                ASSERT_TRUE(n);
                EXPECT_EQ(*n, c.counts ? 0x0101010101010101u : 0u);
                break;
            }
            case Reader::HeadHash:
            case Reader::GenesisHash: {
                const auto key = c.reader == Reader::HeadHash ? HEAD_HASH_KEY : GENESIS_HASH_KEY;
                ASSERT_TRUE(fresh.put(META_CF, tessaril::as_bytes(key), value));
                const auto h = c.reader == Reader::HeadHash ? s.head_hash() : s.genesis_hash();
                ASSERT_TRUE(h);
                EXPECT_EQ(h->has_value(), c.counts);
                if (c.counts) {
                    EXPECT_EQ(Bytes((*h)->bytes.begin(), (*h)->bytes.end()), value);
                }
                break;
            }
            case Reader::CanonicalHash: {
                // The block must really be held, or the lookup by number would find nothing at any
                // width and the row of 32 bytes would fail.
                const Block block = make_block(3, 0);
                ASSERT_TRUE(s.put_block(block));
                const Bytes32 hash = block.header.hash();
                Bytes stored(hash.bytes.begin(), hash.bytes.end());
                // At 32 the hash stays whole and leads to the block; at 31 its last byte is cut
                // off. Only the index entry is damaged, the block stays stored.
                stored.resize(c.width);
                ASSERT_TRUE(fresh.put(CANONICAL_CF, number_key(3), stored));
                EXPECT_EQ(s.canonical_hash(3)->has_value(), c.counts);
                const auto by_number = s.get_block_by_number(3);
                // A wrong width still gives a successful result, just without a block.
                ASSERT_TRUE(by_number);
                EXPECT_EQ(by_number->has_value(), c.counts);
                break;
            }
        }
    }
}

TEST_F(BlockStoreTest, PutBlockWritesTheBlockAndOneIndexEntryPerTransaction) {
    struct Case {
        std::string_view name;
        int transactions;
    };
    constexpr Case CASES[] = {{"no transactions", 0}, {"one transaction", 1}, {"three transactions", 3}};
    // A running total, because all cases write to one database: 0, then 1, then 4 entries after
    // the case with three transactions.
    std::size_t index_entries = 0;
    for (const Case& c : CASES) {
        SCOPED_TRACE(std::string(c.name));
        // The numbers become 10, 11 and 13, so the blocks hash differently and none replaces
        // another.
        const Block block = make_block(10 + static_cast<std::uint64_t>(c.transactions), c.transactions);
        ASSERT_TRUE(store().put_block(block));
        const Bytes32 hash = block.header.hash();

        const auto stored = db().get(BLOCKS_CF, hash.bytes);
        // Two layers to check: the outer result says whether the read worked, the inner optional
        // whether the key was there.
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(testing::s(**stored), tessaril_types::to_json(block)) << "stored as its compact JSON text";
        const auto back = store().get_block_by_hash(hash);
        ASSERT_TRUE(back && *back);
        EXPECT_EQ(**back, block);

        index_entries += static_cast<std::size_t>(c.transactions);
        EXPECT_EQ(db().iter_cf(TX_INDEX_CF)->size(), index_entries);
        for (const auto& tx : block.transactions) {
            const auto entry = db().get(TX_INDEX_CF, tx.hash().bytes);
            ASSERT_TRUE(entry && *entry);
            // The index maps a transaction hash to the raw hash of its block.
            EXPECT_EQ(**entry, Bytes(hash.bytes.begin(), hash.bytes.end()));
        }
    }
    EXPECT_EQ(db().iter_cf(BLOCKS_CF)->size(), std::size(CASES));
}

TEST_F(BlockStoreTest, SetHeadWritesBothMarkersRaw) {
    Bytes32 hash;
    hash.bytes.fill(0xab);
    ASSERT_TRUE(store().set_head(1, hash));
    // The number is stored as eight raw bytes with the highest first, so 1 ends in the only
    // nonzero byte.
    EXPECT_EQ(**db().get(META_CF, tessaril::as_bytes(HEAD_NUMBER_KEY)), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(**db().get(META_CF, tessaril::as_bytes(HEAD_HASH_KEY)), Bytes(32, 0xab));
    EXPECT_EQ(*store().head_number(), 1u);
    EXPECT_EQ(*store().head_hash(), hash);
}

TEST_F(BlockStoreTest, ReceiptListsRoundTripAndAnEmptyListIsStored) {
    struct Case {
        std::string_view name;
        std::vector<Receipt> receipts;
    };
    const Case cases[] = {
        {"empty list", {}},
        {"one receipt", {make_receipt(1)}},
        {"three receipts in order", {make_receipt(3), make_receipt(1), make_receipt(2)}},
    };
    std::uint8_t tag = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        Bytes32 hash;
        // Each case gets its own key, 1 to 3 in the last byte, so a list left by an earlier case
        // cannot be read by mistake.
        hash.bytes[31] = ++tag;
        ASSERT_TRUE(store().put_receipts(hash, c.receipts));
        // Read raw because get_receipts gives an empty list both for a missing record and for a
        // stored empty one.
        const auto raw = db().get(RECEIPTS_CF, hash.bytes);
        ASSERT_TRUE(raw && *raw) << "the list is stored even when empty";
        EXPECT_EQ(testing::s(**raw), tessaril_types::receipt::serialize_receipts(c.receipts));
        const auto back = store().get_receipts(hash);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.receipts);
    }
}

// A state-synced node holds block 0 and the blocks from earliest_block up.
TEST_F(BlockStoreTest, BlocksByNumberFollowTheCanonicalIndex) {
    // The canonical entries are put by hand here. A lookup by number goes from the number to a
    // hash and from the hash to the block, so both records are needed.
    const Block genesis = make_block(0, 0);
    ASSERT_TRUE(store().put_block(genesis));
    ASSERT_TRUE(db().put(CANONICAL_CF, number_key(0), genesis.header.hash().bytes));
    for (std::uint64_t n = 5; n <= 7; ++n) {
        const Block block = make_block(n, 1);
        ASSERT_TRUE(store().put_block(block));
        ASSERT_TRUE(db().put(CANONICAL_CF, number_key(n), block.header.hash().bytes));
        ASSERT_TRUE(store().set_head(n, block.header.hash()));
    }
    ASSERT_TRUE(db().put(META_CF, tessaril::as_bytes(EARLIEST_BLOCK_KEY), number_key(5)));
    // A canonical entry whose block is not held.
    ASSERT_TRUE(db().put(CANONICAL_CF, number_key(9), Bytes(32, 0x77)));

    EXPECT_EQ(*store().earliest_block(), 5u);
    EXPECT_EQ(*store().head_number(), 7u);
    // Covers each way to find nothing: 1 to 4 lie below the earliest block, 8 and 10 have no
    // canonical entry, and 9 has an entry whose block is not stored. All of them must read as
    // absent, not as errors.
    for (std::uint64_t n = 0; n <= 10; ++n) {
        SCOPED_TRACE("number " + std::to_string(n));
        const auto block = store().get_block_by_number(n);
        ASSERT_TRUE(block);
        const bool held = n == 0 || (n >= 5 && n <= 7);
        ASSERT_EQ(block->has_value(), held);
        if (held) {
            EXPECT_EQ((*block)->header.number, n);
        }
    }
    EXPECT_TRUE(store().get_receipts(genesis.header.hash())->empty()) << "no receipts are stored for block 0";
}

TEST_F(BlockStoreTest, StagedWritesAreSeenOnlyThroughTheStageUntilCommitted) {
    // Writes through this handle wait in its stage, while db() keeps reading the committed state.
    const Database stage = db().staged_handle();
    const BlockStore staged(stage);
    const Block block = make_block(1, 2);
    const Bytes32 hash = block.header.hash();
    ASSERT_TRUE(staged.put_block(block));
    ASSERT_TRUE(staged.put_receipts(hash, {make_receipt(1), make_receipt(2)}));
    ASSERT_TRUE(stage.put(CANONICAL_CF, number_key(1), hash.bytes));
    ASSERT_TRUE(staged.set_head(1, hash));

    // The stage must see its own writes before the commit, including a lookup by number that joins
    // two staged records.
    EXPECT_TRUE(staged.get_block_by_hash(hash)->has_value());
    EXPECT_TRUE(staged.get_block_by_number(1)->has_value());
    EXPECT_EQ(*staged.head_number(), 1u);
    EXPECT_EQ(staged.get_receipts(hash)->size(), 2u);
    // Through the plain handle the block, the index entry and the head are all still missing; the
    // head number reads 0 because no marker is committed.
    EXPECT_FALSE(store().get_block_by_hash(hash)->has_value());
    EXPECT_FALSE(db().get(TX_INDEX_CF, block.transactions[0].hash().bytes)->has_value());
    EXPECT_EQ(*store().head_number(), 0u);

    // After one commit, the plain handle opened earlier sees the whole set without being reopened.
    ASSERT_TRUE(stage.commit_staged());
    EXPECT_TRUE(store().get_block_by_hash(hash)->has_value());
    EXPECT_EQ(*store().head_hash(), hash);
    EXPECT_EQ(store().get_receipts(hash)->size(), 2u);
    EXPECT_TRUE(db().get(TX_INDEX_CF, block.transactions[1].hash().bytes)->has_value());
}

// Whitespace around a record is accepted, while extra text, a cut or an empty value is an error.
// An empty value is a record that is present but unreadable, so it must not pass for a missing
// one, unlike the fixed-width markers, which read as 0 or absent.
TEST_F(BlockStoreTest, DamagedRecordsAreCodecErrorsNotAbsence) {
    const Block block = make_block(2, 1);
    const std::string text = tessaril_types::to_json(block);
    const std::string receipts = tessaril_types::receipt::serialize_receipts({make_receipt(4)});
    struct Case {
        std::string_view name;
        std::string_view cf;
        std::string value;
        bool decodes;
    };
    const Case cases[] = {
        {"block with whitespace around it", BLOCKS_CF, " \n" + text + "\t ", true},
        {"block with trailing bytes", BLOCKS_CF, text + "x", false},
        {"block cut short", BLOCKS_CF, text.substr(0, text.size() / 2), false},
        {"block that is an empty value", BLOCKS_CF, "", false},
        {"receipts with whitespace around", RECEIPTS_CF, " " + receipts + "\n", true},
        {"receipts that are an object", RECEIPTS_CF, "{}", false},
        {"receipts with a second value", RECEIPTS_CF, receipts + "[]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        Bytes32 key;
        key.bytes.fill(0x5a);
        // The rows share one key; each put replaces the last value in its family, and blocks and
        // receipts do not meet because their families differ.
        ASSERT_TRUE(db().put(c.cf, key.bytes, b(c.value)));
        bool ok = false;
        std::optional<StorageError> error;
        if (c.cf == BLOCKS_CF) {
            const auto r = store().get_block_by_hash(key);
            ok = r && r->has_value();
            if (!r) error = r.error();
        } else {
            const auto r = store().get_receipts(key);
            // Success alone would prove little, since a missing record also gives a successful
            // empty list; the one receipt shows that the stored text was decoded.
            ok = r.has_value() && r->size() == 1;
            if (!r) error = r.error();
        }
        EXPECT_EQ(ok, c.decodes);
        if (!c.decodes) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind, StorageError::Kind::Codec);
            EXPECT_TRUE(error->message().starts_with("codec error: ")) << error->message();
        }
    }
    // The reader's position is part of the text.
    ASSERT_TRUE(db().put(BLOCKS_CF, Bytes(32, 0x11), b(text + " x")));
    Bytes32 key;
    key.bytes.fill(0x11);
    const auto r = store().get_block_by_hash(key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "codec error: trailing characters at line 1 column " + std::to_string(text.size() + 2));
}

}  // namespace
}  // namespace tessaril_storage::blockstore
