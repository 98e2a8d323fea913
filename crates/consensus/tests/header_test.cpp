// Header rules: the base-fee table, the flat commitments, the bloom and the
// static checks in their order and texts.

#include <gtest/gtest.h>

#include <limits>

#include "tessaril/consensus/header.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/keccak.hpp"

namespace tessaril_consensus::chain {
namespace {

// Pins consensus arithmetic, hashes and error texts to literal values, so a change to any of them
// fails here instead of splitting the nodes. The base-fee and header tests are tables whose cases
// run in a loop. The commitment and bloom tests rebuild the expected hash input or bits by hand
// and compare. For the static checks, parent_block and good_child build a valid pair, and each
// case then spoils a fresh child. No database is needed: blocks, transactions and receipts are
// built in memory.
constexpr u128 U128_MAX = std::numeric_limits<u128>::max();

TEST(BaseFee, FollowsTheTable) {
    struct Case {
        const char* name;
        u128 parent_fee;
        std::uint64_t gas_used;
        u128 expected;
    };
    // The gas target is 15,000,000, and the step is fee × distance / target / 8. An empty parent
    // at 1,000,000,000 gives 125,000,000, hence 875,000,000. At fee 7 the step rounds to 0: a rise
    // is then lifted to 1, a fall stays 0. In the last case fee × distance saturates before the
    // division, so the fall is U128_MAX / 15,000,000 / 8 and not a full eighth.
    const Case cases[] = {
        {"empty parent lowers by an eighth", 1'000'000'000, 0, 875'000'000},
        {"full parent raises by an eighth", 1'000'000'000, 30'000'000, 1'125'000'000},
        {"target holds", 1'000'000'000, 15'000'000, 1'000'000'000},
        {"a zero parent fee counts as the initial fee", 0, 0, 875'000'000},
        {"tiny fee rises by the minimum step", 7, 15'000'001, 8},
        {"tiny fee does not fall just below target", 7, 14'999'999, 7},
        {"tiny fee does not fall in an empty block", 7, 0, 7},
        {"the maximum fee saturates", U128_MAX, 30'000'000, U128_MAX},
        {"a saturated product still lowers the fee", U128_MAX, 0, U128_MAX - U128_MAX / 15'000'000 / 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are compared as text, so a failure shows the two fees in readable form.
        EXPECT_EQ(u128_text(next_base_fee(c.parent_fee, c.gas_used)), u128_text(c.expected));
    }
}

// The nonce is the sole difference between two results, so it alone makes their hashes differ.
Transaction tx_with_nonce(std::uint64_t nonce) {
    Transaction tx;
    tx.kind = tessaril_types::TxKind::Legacy{1};
    tx.chain_id = 1;
    tx.nonce = nonce;
    tx.gas_limit = 21'000;
    return tx;
}

// The tag goes into the first byte of the hash and the rest stays zero, which lets the commitment
// test write the hash input by hand.
Receipt receipt(std::uint8_t tag, bool success) {
    Receipt r;
    r.tx_hash.bytes[0] = tag;
    r.success = success;
    return r;
}

TEST(Commitments, AreFlatHashesOverTheirParts) {
    // The constant is pinned as text because blocks without transactions carry it in their header,
    // as good_child does below.
    EXPECT_EQ(hex(EMPTY_ROOT), "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
    EXPECT_EQ(compute_transactions_root({}), EMPTY_ROOT);
    EXPECT_EQ(compute_receipts_root({}), EMPTY_ROOT);
    EXPECT_EQ(compute_bloom({}), LogsBloom{});

    const std::vector<Transaction> ab = {tx_with_nonce(1), tx_with_nonce(2)};
    const std::vector<Transaction> ba = {tx_with_nonce(2), tx_with_nonce(1)};
    // The hash input is the 32-byte transaction hashes in block order, with no separator or count:
    // 64 bytes for two transactions.
    tessaril::Bytes concat;
    for (const auto& tx : ab) {
        const auto h = tx.hash();
        concat.insert(concat.end(), h.bytes.begin(), h.bytes.end());
    }
    EXPECT_EQ(compute_transactions_root(ab), Bytes32{tessaril::keccak::keccak256(concat)});
    // The same two transactions swapped must give another root, so the commitment fixes their
    // order too.
    EXPECT_NE(compute_transactions_root(ab), compute_transactions_root(ba));

    std::vector<Receipt> plain = {receipt(1, true), receipt(2, false)};
    std::vector<Receipt> busy = plain;
    // Gas used and logs are left out of the receipts root, so two receipt lists that differ just
    // there cannot be told apart by it.
    busy[0].gas_used = 50'000;
    busy[0].logs.push_back({});
    EXPECT_EQ(compute_receipts_root(plain), compute_receipts_root(busy));
    // Each receipt adds its 32-byte transaction hash and one success byte, so two receipts take 2
    // × 33 = 66 bytes. Byte 32 is the first receipt's success; byte 65 stays 0 because the second
    // one failed.
    tessaril::Bytes input(66, 0);
    input[0] = 1;
    input[32] = 1;
    input[33] = 2;
    EXPECT_EQ(compute_receipts_root(plain), Bytes32{tessaril::keccak::keccak256(input)});
    std::vector<Receipt> flipped = plain;
    flipped[1].success = true;
    EXPECT_NE(compute_receipts_root(plain), compute_receipts_root(flipped));
}

TEST(Bloom, SetsThreeBitsPerAddressAndTopic) {
    // One log from address 0x00…01 with one zero topic: two items of three
    // bits each, of which some may coincide.
    Receipt r;
    tessaril_types::Log log;
    log.address.bytes[19] = 0x01;
    log.topics.push_back(Bytes32{});
    r.logs.push_back(log);
    const LogsBloom bloom = compute_bloom(std::vector<Receipt>{r});
    int bits = 0;
    for (const auto b : bloom.bytes) bits += __builtin_popcount(b);
    EXPECT_GE(bits, 2);
    // Two items with three bits each set at most 6; shared positions lower the count. The exact
    // positions are checked below.
    EXPECT_LE(bits, 6);
    // Each item's bits, recomputed independently from its hash.
    LogsBloom expected{};
    for (tessaril::ByteView item : {tessaril::ByteView(log.address.bytes), tessaril::ByteView(log.topics[0].bytes)}) {
        const auto h = tessaril::keccak::keccak256(item);
        for (int i = 0; i < 6; i += 2) {
            // The first three byte pairs of the hash are read big-endian and cut to 11 bits,
            // giving a position from 0 to 2047.
            const unsigned bit = ((h[i] << 8) | h[i + 1]) & 2047;
            // Bit 0 sits in the last byte, so positions count from the end. Position 10 lands in
            // byte 255 - 1 = 254 with mask 1 << 2 = 4.
            expected.bytes[255 - bit / 8] |= static_cast<std::uint8_t>(1 << (bit % 8));
        }
    }
    EXPECT_EQ(bloom, expected);
    // Log data takes no part.
    r.logs[0].data = tessaril_types::ByteString(tessaril::Bytes{1, 2, 3});
    EXPECT_EQ(compute_bloom(std::vector<Receipt>{r}), bloom);
}

// Gas used is left at its default of zero, so the child's base fee must be an eighth lower:
// 875,000,000.
Block parent_block() {
    Block p;
    p.header.number = 4;
    p.header.gas_limit = GAS_LIMIT;
    p.header.base_fee_per_gas = 1'000'000'000;
    return p;
}

// Fills in what the static checks compare. The block has no transactions, hence EMPTY_ROOT, and no
// BFT data, hence an ommers hash left at zero.
Block good_child(const Block& parent) {
    Block b;
    b.header.number = parent.header.number + 1;
    b.header.gas_limit = GAS_LIMIT;
    b.header.base_fee_per_gas = next_base_fee(parent.header.base_fee_per_gas, parent.header.gas_used);
    b.header.transactions_root = EMPTY_ROOT;
    return b;
}

TEST(StaticHeader, ChecksInOrderWithTheirTexts) {
    const Block parent = parent_block();
    struct Case {
        const char* name;
        // A plain function pointer takes lambdas without captures, so a case can change nothing
        // but the block it is given.
        void (*mutate)(Block&);
        const char* message;  // nullptr: passes
    };
    // The first failing check decides the text. Cases that break two rules at once therefore fix
    // the order: gas limit, then gas used, then base fee.
    const Case cases[] = {
        {"a good child passes", [](Block&) {}, nullptr},
        {"gas limit one below", [](Block& b) { b.header.gas_limit = 29'999'999; },
         "invalid header gas_limit: header 29999999, expected 30000000"},
        {"gas limit wrong even with excess gas used",
         [](Block& b) {
             // Gas used is below the header's own limit but above the required 30,000,000. The gas
             // limit error must still be the one reported.
             b.header.gas_limit = 40'000'000;
             b.header.gas_used = 35'000'000;
         },
         "invalid header gas_limit: header 40000000, expected 30000000"},
        {"gas used above the limit comes before the base fee",
         [](Block& b) {
             b.header.gas_used = 30'000'001;
             b.header.base_fee_per_gas = 1;
         },
         "gas used 30000001 exceeds block gas limit 30000000"},
        {"base fee", [](Block& b) { b.header.base_fee_per_gas = 1; },
         "invalid header base_fee_per_gas: header 1, expected 875000000"},
        {"ommers hash without BFT data", [](Block& b) { b.header.ommers_hash.bytes[31] = 1; },
         "invalid header ommers_hash: header 0x0000000000000000000000000000000000000000000000000000000000000001, "
         "expected 0x0000000000000000000000000000000000000000000000000000000000000000"},
        {"difficulty", [](Block& b) { b.header.difficulty = 2; }, "invalid header difficulty: header 2, expected 0"},
        {"33 bytes of extra data",
         [](Block& b) { b.header.extra_data = tessaril_types::ByteString(tessaril::Bytes(33)); },
         "invalid header extra_data: header 33 bytes, expected at most 32 bytes"},
        {"32 bytes of extra data pass",
         [](Block& b) { b.header.extra_data = tessaril_types::ByteString(tessaril::Bytes(32)); }, nullptr},
        {"transactions root", [](Block& b) { b.header.transactions_root = Bytes32{}; },
         "invalid header transactions_root: header 0x0000000000000000000000000000000000000000000000000000000000000000, "
         "expected 0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421"},
        {"BFT data committed in the ommers hash passes",
         [](Block& b) {
             // The BFT data has to be in place before its commitment is taken. With such data the
             // ommers hash must equal that commitment; without it, zero.
             b.bft = tessaril_types::block::BftData{};
             b.header.ommers_hash = b.bft->commitment();
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block b = good_child(parent);
        c.mutate(b);
        auto r = validate_static_header(parent, b);
        if (c.message == nullptr) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            // Stops the test here if the block was accepted, since there would be no error to read
            // on the next line.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

TEST(ConsensusErrorText, EveryVariantDisplaysItsText) {
    struct Case {
        ConsensusError error;
        const char* message;
        const char* debug;
    };
    // Paired arguments differ, so swapping them in a factory or a text would show. The debug form
    // quotes strings and leaves numbers bare.
    const Case cases[] = {
        {ConsensusError::storage("rocksdb error: x"), "storage error: rocksdb error: x", "Storage(\"rocksdb error: x\")"},
        {ConsensusError::evm("e"), "evm error: e", "Evm(\"e\")"},
        {ConsensusError::unknown_parent("p"), "unknown parent: p", "UnknownParent(\"p\")"},
        {ConsensusError::parent_mismatch("0xa", "0xb"), "parent hash mismatch: header says 0xa, chain head is 0xb",
         "ParentMismatch { header: \"0xa\", head: \"0xb\" }"},
        {ConsensusError::bad_number(5, 7), "non-sequential block number: expected 5, got 7",
         "BadNumber { expected: 5, got: 7 }"},
        {ConsensusError::state_root_mismatch("0xa", "0xb"), "state root mismatch: header 0xa, computed 0xb",
         "StateRootMismatch { header: \"0xa\", computed: \"0xb\" }"},
        {ConsensusError::invalid_proposer("x"), "invalid proposer: x", "InvalidProposer(\"x\")"},
        {ConsensusError::invalid_seal("y"), "invalid seal: y", "InvalidSeal(\"y\")"},
        {ConsensusError::gas_limit_exceeded(2, 1), "gas used 2 exceeds block gas limit 1",
         "GasLimitExceeded { used: 2, limit: 1 }"},
        {ConsensusError::gas_used_mismatch(2, 1), "gas used mismatch: header 2, computed 1",
         "GasUsedMismatch { header: 2, computed: 1 }"},
        {ConsensusError::invalid_header("bft", "present", "absent on PoS blocks"),
         "invalid header bft: header present, expected absent on PoS blocks",
         "InvalidHeader { field: \"bft\", header: \"present\", expected: \"absent on PoS blocks\" }"},
        {ConsensusError::genesis_exists(), "genesis already initialized", "GenesisExists"},
        {ConsensusError::not_initialized(), "chain not initialized (no genesis)", "NotInitialized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    // Adding context makes the new text the message and moves the original text into the list of
    // causes.
    const tessaril::Error wrapped = ConsensusError::genesis_exists().context("rebuilding validator set");
    EXPECT_EQ(wrapped.message(), "rebuilding validator set");
    ASSERT_EQ(wrapped.causes().size(), 1u);
    EXPECT_EQ(wrapped.causes()[0], "genesis already initialized");
}

}  // namespace
}  // namespace tessaril_consensus::chain
