// The chain, block and account queries over a real chain: constants, head,
// gas price, accounts, code, storage (with the odd-length slot reading),
// transactions, receipts and blocks, and storage failures.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "chain_fixture.hpp"
#include "tessaril/consensus/header.hpp"
#include "tessaril/rpc/hexfmt.hpp"
#include "tessaril/rpc/serialize.hpp"
#include "tessaril/rpc/server.hpp"

namespace tessaril_rpc::testing {
namespace {

using tessaril_consensus::genesis::GenesisAccountState;
using u128 = unsigned __int128;

// Sets just the last of the 20 bytes, giving short recognisable addresses for accounts that no
// test key signs for.
AccountAddress fixed_address(std::uint8_t n) {
    AccountAddress a;
    a.bytes[19] = n;
    return a;
}

// PUSH1 0 PUSH1 0 LOG0 STOP: every call emits one empty log.
const tessaril::Bytes LOGGER_CODE{0x60, 0x00, 0x60, 0x00, 0xa0, 0x00};
const AccountAddress LOGGER = fixed_address(0xcc);
const AccountAddress VAULT = fixed_address(0xdd);
// A hashed mapping slot whose first digit is 0: wallets send it with 63 digits.
const std::string HASHED_SLOT = "0f" + std::string(62, '1');

// Starts every test from a genesis with two extra contracts: LOGGER, which emits a log when
// called, and VAULT, which has a known balance, code and storage. The table is built from the
// chain in f and so must follow it.
class Queries : public ::testing::Test {
protected:
    ChainFixture f{[](GenesisConfig& g) {
        GenesisAccountState logger;
        logger.code = tessaril_types::ByteString(LOGGER_CODE);
        g.alloc[LOGGER].value = logger;
        GenesisAccountState vault;
        vault.balance = Uint256(5);
        // These two bytes are only read back as "0x6001"; no test here calls VAULT.
        vault.code = tessaril_types::ByteString(tessaril::Bytes{0x60, 0x01});
        // Each slot holds a different value, so an answer from the wrong slot shows up as a wrong
        // word and can't pass by chance.
        vault.storage[Uint256(0)] = Uint256(0x2a);
        vault.storage[Uint256(1)] = Uint256(7);
        vault.storage[Uint256(0x1f4)] = Uint256(500);
        // HASHED_SLOT has 64 digits and no prefix, so it decodes to exactly the 32 bytes of a slot
        // number.
        vault.storage[Uint256::from_be_bytes(*tessaril::hex::decode(HASHED_SLOT))] = Uint256(0xbeef);
        g.alloc[VAULT].value = vault;
    }};
    jsonrpc::MethodTable table = server::build_module(*f.chain);

    // Returns the result text of a call that should succeed. On an error it records a failure with
    // the method and params and returns an empty string, so the test goes on and the remaining
    // rows still run.
    std::string call_ok(std::string_view method, std::string_view params = {}) {
        auto r = call_method(table, method, params);
        if (!r) {
            ADD_FAILURE() << method << " " << params << ": " << error_text(r.error());
            return {};
        }
        return *r;
    }
};

TEST_F(Queries, ConstantsAndTheHead) {
    const auto id = tessaril_types::constants::runtime_chain_id();
    EXPECT_EQ(call_ok("web3_clientVersion"), "\"tessaril/0.1.0\"");
    // The same id is written in two ways: net_version gives decimal text, eth_chainId a hex
    // quantity.
    EXPECT_EQ(call_ok("net_version"), json_quote(std::to_string(id)));
    EXPECT_EQ(call_ok("eth_chainId"), json_quote(hexfmt::quantity(id)));
    // 0x3b9aca00 is 1,000,000,000 wei, or one gwei, the same tip that the gas price test adds.
    EXPECT_EQ(call_ok("eth_maxPriorityFeePerGas"), "\"0x3b9aca00\"");
    EXPECT_EQ(call_ok("eth_syncing"), "false");
    EXPECT_EQ(call_ok("net_listening"), "true");
    EXPECT_EQ(call_ok("eth_accounts"), "[]");
    EXPECT_EQ(call_ok("eth_blockNumber"), "\"0x0\"");
    (void)f.produce();
    (void)f.produce();
    // Genesis is block 0 and each produced block adds one, even though nothing was submitted.
    EXPECT_EQ(call_ok("eth_blockNumber"), "\"0x2\"");
}

// The price is the base fee of the block after the head plus one gwei. An empty block cuts the fee
// by an eighth: 8 gwei becomes 7, so the answer is 8. A fee of 0 is treated as one gwei first,
// giving 875,000,000 before the tip. One gas above the target would raise a fee of 7 by a fraction
// that rounds to 0, so a minimum rise of 1 applies and gives 8.
TEST_F(Queries, GasPriceIsTheNextBaseFeePlusOneGwei) {
    // The largest 128-bit fee: a head fee of MAX - 5 leaves no room for an eighth more plus the
    // tip, so the sum must stop at MAX and not wrap to a small price.
    constexpr u128 MAX = std::numeric_limits<u128>::max();
    struct Case {
        const char* name;
        u128 base_fee;
        std::uint64_t gas_used;
        u128 expected;
    };
    const Case cases[] = {
        {"at the target the fee stays", 3'000'000'000, 15'000'000, 3'000'000'000 + GWEI},
        {"an empty block lowers it by an eighth", 8'000'000'000, 0, 7'000'000'000 + GWEI},
        {"a zero fee counts as one gwei", 0, 0, 875'000'000 + GWEI},
        {"a full block raises it by an eighth", 8'000'000'000, 30'000'000, 9'000'000'000 + GWEI},
        {"a fee of 7 one gas above the target still rises", 7, 15'000'001, 8 + GWEI},
        {"the sum saturates", MAX - 5, 30'000'000, MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The block is stored directly and never executed, so the header can hold any fee and gas
        // figure the row needs.
        Block b;
        b.header.number = 1;
        b.header.base_fee_per_gas = c.base_fee;
        b.header.gas_used = c.gas_used;
        ASSERT_TRUE(f.chain->blocks().put_block(b));
        // Each row stores another block at height 1 and moves the head to it; without this the
        // price would still be worked out from the previous head.
        ASSERT_TRUE(f.chain->blocks().set_head(1, b.header.hash()));
        EXPECT_EQ(call_ok("eth_gasPrice"), json_quote(hexfmt::quantity(c.expected)));
    }
}

// Balances, counts and code come from the head state, whatever block is named. The exception is
// the exact word "pending", which adds pooled transactions to the nonce count.
TEST_F(Queries, AccountsAnswerFromTheCurrentState) {
    const std::string alice = f.alice.hex();
    const std::string nobody = hex_of(fixed_address(0x77));
    // Bob receives 2 and then 1 ether in the same block, which accounts for the last 3 in his
    // expected 1,000,003.
    ASSERT_TRUE(f.submit(ChainFixture::eip1559_tx(f.alice, 0, f.bob.address, ether(2))));
    ASSERT_TRUE(f.submit(ChainFixture::legacy_tx(f.alice, 1, f.bob.address, ether(1))));
    (void)f.produce();
    // Two more in the pool, then a gap: "pending" counts the run only.
    ASSERT_TRUE(f.submit(ChainFixture::eip1559_tx(f.alice, 2, f.bob.address, Uint256(1))));
    ASSERT_TRUE(f.submit(ChainFixture::eip1559_tx(f.alice, 3, f.bob.address, Uint256(1))));
    // Nonce 4 is missing, so this one can't extend the run: the pending count is 2 mined plus
    // nonces 2 and 3, which makes 4.
    ASSERT_TRUE(f.submit(ChainFixture::eip1559_tx(f.alice, 5, f.bob.address, Uint256(1))));

    struct Case {
        std::string_view method;
        std::string params;
        std::string expected;
    };
    // Accounts that don't exist answer with zero or empty code, not with an error. The tag is
    // compared by exact case, so "Pending" gives the mined count 0x2 and not 0x4.
    const Case cases[] = {
        {"eth_getBalance", "[\"" + f.bob.hex() + "\",\"latest\"]", json_quote(hexfmt::quantity(ether(1'000'003)))},
        {"eth_getBalance", "[\"" + f.bob.hex() + "\",null]", json_quote(hexfmt::quantity(ether(1'000'003)))},
        // Any block names the head state, even one that was never produced.
        {"eth_getBalance", "[\"" + f.bob.hex() + "\",\"0x0\"]", json_quote(hexfmt::quantity(ether(1'000'003)))},
        {"eth_getBalance", "[\"" + nobody + "\",\"latest\"]", "\"0x0\""},
        {"eth_getBalance", "[\"" + hex_of(VAULT) + "\",\"latest\"]", "\"0x5\""},
        {"eth_getTransactionCount", "[\"" + alice + "\",\"latest\"]", "\"0x2\""},
        {"eth_getTransactionCount", "[\"" + alice + "\",null]", "\"0x2\""},
        {"eth_getTransactionCount", "[\"" + alice + "\",\"pending\"]", "\"0x4\""},
        {"eth_getTransactionCount", "[\"" + alice + "\",\"Pending\"]", "\"0x2\""},
        {"eth_getTransactionCount", "[\"" + nobody + "\",\"pending\"]", "\"0x0\""},
        {"eth_getCode", "[\"" + hex_of(VAULT) + "\",\"latest\"]", "\"0x6001\""},
        {"eth_getCode", "[\"" + alice + "\",\"latest\"]", "\"0x\""},
        {"eth_getCode", "[\"" + nobody + "\",null]", "\"0x\""},
    };
    for (const auto& c : cases) {
        // Many rows share a method, so the params are needed in the trace to tell them apart.
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        EXPECT_EQ(call_ok(c.method, c.params), c.expected);
    }
}

// Deploys through a real transaction, then checks that eth_getCode gives the code returned by the
// init code and not the init code itself.
TEST_F(Queries, CodeOfADeployedContract) {
    // Init code that returns LOGGER_CODE as the runtime code:
    // PUSH6 <code> PUSH1 0 MSTORE PUSH1 6 PUSH1 26 RETURN
    tessaril::Bytes init{0x65};
    // PUSH6 takes exactly six bytes, the length of LOGGER_CODE. MSTORE writes them at the right
    // end of a 32-byte word, so they start at offset 32 - 6 = 26 (0x1a). A LOGGER_CODE of another
    // length needs a new push opcode, return size and offset here.
    init.insert(init.end(), LOGGER_CODE.begin(), LOGGER_CODE.end());
    init.insert(init.end(), {0x60, 0x00, 0x52, 0x60, 0x06, 0x60, 0x1a, 0xf3});
    const auto tx = ChainFixture::create_tx(f.carol, 0, init);
    ASSERT_TRUE(f.submit(tx));
    (void)f.produce();
    auto receipt = call_ok("eth_getTransactionReceipt", "[\"" + hex_of(tx.hash()) + "\"]");
    // The pattern includes the opening quote of the value, so a receipt whose contractAddress is
    // null doesn't match and the assertion below prints it.
    const auto at = receipt.find("\"contractAddress\":\"");
    ASSERT_NE(at, std::string::npos) << receipt;
    // The pattern searched for is 19 characters long, and an address is 42: the prefix and 40
    // digits.
    const std::string created = receipt.substr(at + 19, 42);
    EXPECT_EQ(call_ok("eth_getCode", "[\"" + created + "\",\"latest\"]"), json_quote(hexfmt::data(LOGGER_CODE)));
}

// Slot numbers are accepted with an odd number of digits, as if a zero stood in front: "0x1f4" and
// "0x01f4" both name slot 500. Shortening the hashed slot to 63 digits must reach the same entry.
// The answer is always a full word of 64 digits, even for a slot that was never set.
TEST_F(Queries, StorageSlotsOfEitherDigitParity) {
    // The number of zeros plus the digits of the value makes 64 in each expected word, here 62 +
    // 2.
    const std::string word_2a = "\"0x" + std::string(62, '0') + "2a\"";
    const std::string word_7 = "\"0x" + std::string(63, '0') + "7\"";
    const std::string word_500 = "\"0x" + std::string(61, '0') + "1f4\"";
    const std::string word_beef = "\"0x" + std::string(60, '0') + "beef\"";
    const std::string zero = "\"0x" + std::string(64, '0') + "\"";
    struct Case {
        const char* name;
        std::string slot;
        std::string expected;
    };
    // The prefix is removed as often as it occurs, so "0x0x01" is slot 1. Input longer than 32
    // bytes loses bytes from the front: the ff before the hashed slot is dropped and the same
    // entry is found.
    const Case cases[] = {
        {"\"0x\" is slot 0", "0x", word_2a},
        {"two digits", "0x00", word_2a},
        {"one digit, as wallets send slot 0", "0x0", word_2a},
        {"one digit, slot 1", "0x1", word_7},
        {"two digits, slot 1", "0x01", word_7},
        {"three digits", "0x1f4", word_500},
        {"four digits", "0x01f4", word_500},
        {"upper-case digits", "0x01F4", word_500},
        {"no prefix", "01", word_7},
        {"the prefix twice", "0x0x01", word_7},
        {"hashed slot with its leading zero digit", "0x" + HASHED_SLOT, word_beef},
        {"hashed slot without it (63 digits)", "0x" + HASHED_SLOT.substr(1), word_beef},
        {"33 bytes keep the last 32", "0xff" + HASHED_SLOT, word_beef},
        {"an unset slot", "0x02", zero},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call_ok("eth_getStorageAt", "[\"" + hex_of(VAULT) + "\",\"" + c.slot + "\",\"latest\"]"),
                  c.expected);
    }
    // The position counts the digits as the caller sent them after the prefix: in "0g1" the g is
    // at 1. Counted in the padded form "00g1" it would be at 2, so padding must not leak into the
    // message.
    auto bad = call_method(table, "eth_getStorageAt", "[\"" + hex_of(VAULT) + "\",\"0x0g1\",null]");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid params: invalid character 'g' at position 1");
}

// Follows two transactions from the pool into block 1 and reads them back by hash, as receipts and
// inside the block, while a third stays pooled. The final part overwrites the pooled one's index
// entry, so it has to come after the ordinary lookups.
TEST_F(Queries, TransactionsReceiptsAndBlocks) {
    // Both transactions call LOGGER, so each receipt has exactly one log and log indexes run
    // across the block.
    const auto t0 = ChainFixture::legacy_tx(f.alice, 0, LOGGER, Uint256(0), 50'000);
    const auto t1 = ChainFixture::eip1559_tx(f.bob, 0, LOGGER, Uint256(0), 50'000);
    ASSERT_TRUE(f.submit(t0));
    ASSERT_TRUE(f.submit(t1));
    const Block b1 = f.produce();
    ASSERT_EQ(b1.transactions.size(), 2u);
    // Finds where t1 ended up; everything expected of its location, receipt and log index below is
    // built from this.
    const std::size_t i1 = b1.transactions[0] == t1 ? 0 : 1;  // the pool chooses the order
    const Bytes32 h1 = b1.header.hash();
    // Submitted after the block was produced, so it stays in the pool for the rest of the test.
    const auto pooled = ChainFixture::eip1559_tx(f.carol, 0, f.bob.address, Uint256(3));
    ASSERT_TRUE(f.submit(pooled));

    // Transactions: mined ones from their block, pooled ones without a place.
    EXPECT_EQ(call_ok("eth_getTransactionByHash", "[\"" + hex_of(t1.hash()) + "\"]"),
              serialize::tx_to_json(t1, {h1, 1, i1}));
    EXPECT_EQ(call_ok("eth_getTransactionByHash", "[\"" + hex_of(pooled.hash()) + "\"]"),
              serialize::tx_to_json(pooled));
    const std::string unknown = "[\"0x" + std::string(64, 'e') + "\"]";
    EXPECT_EQ(call_ok("eth_getTransactionByHash", unknown), "null");

    // Receipts: only mined transactions have one; the second log of the block
    // has index 1, and the fee paid is the block's.
    const auto receipts = *f.chain->blocks().get_receipts(h1);
    ASSERT_EQ(receipts.size(), 2u);
    // With one log per transaction, the first log index of t1 equals its position: 1 if it is
    // second in the block, 0 if it is first.
    serialize::ReceiptContext ctx{h1, 1, i1, f.bob.address, LOGGER, i1, 0};
    // For this type the price paid is the base fee of its block plus the one gwei tip, so it can't
    // be known before the block exists.
    ctx.effective_gas_price = b1.header.base_fee_per_gas + GWEI;
    const std::string r1 = call_ok("eth_getTransactionReceipt", "[\"" + hex_of(t1.hash()) + "\"]");
    EXPECT_EQ(r1, serialize::receipt_to_json(receipts[i1], ctx));
    EXPECT_NE(r1.find("\"logIndex\":\"" + hexfmt::quantity(std::uint64_t{i1}) + "\""), std::string::npos) << r1;
    EXPECT_NE(r1.find("\"effectiveGasPrice\":\"" + hexfmt::quantity(b1.header.base_fee_per_gas + GWEI) + "\""),
              std::string::npos);
    // A legacy transaction pays its own gas price whatever the base fee is: 0x2540be400 is
    // 10,000,000,000 wei.
    const std::string r0 = call_ok("eth_getTransactionReceipt", "[\"" + hex_of(t0.hash()) + "\"]");
    EXPECT_NE(r0.find("\"effectiveGasPrice\":\"0x2540be400\""), std::string::npos) << r0;  // its 10 gwei
    EXPECT_NE(r0.find("\"from\":\"" + f.alice.hex() + "\""), std::string::npos) << r0;
    EXPECT_EQ(call_ok("eth_getTransactionReceipt", "[\"" + hex_of(pooled.hash()) + "\"]"), "null");
    EXPECT_EQ(call_ok("eth_getTransactionReceipt", unknown), "null");

    // Blocks: every head tag names the head; a number past it has no block.
    const std::string full = serialize::block_to_json(b1, true);
    const std::string hashes = serialize::block_to_json(b1, false);
    // "0x1" belongs in this list because block 1 is the head here; another produced block would
    // separate it from the tags.
    for (std::string_view tag : {"latest", "pending", "safe", "finalized", "0x1"}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(call_ok("eth_getBlockByNumber", "[\"" + std::string(tag) + "\",true]"), full);
        EXPECT_EQ(call_ok("eth_getBlockByNumber", "[\"" + std::string(tag) + "\",false]"), hashes);
    }
    EXPECT_EQ(call_ok("eth_getBlockByNumber", "[\"earliest\",false]"),
              serialize::block_to_json(f.genesis_block, false));
    EXPECT_EQ(call_ok("eth_getBlockByNumber", "[\"0x2\",false]"), "null");
    EXPECT_EQ(call_ok("eth_getBlockByHash", "[\"" + hex_of(h1) + "\",true]"), full);
    // Drops the closing bracket of the one-element array so that the flag can be added as a second
    // element.
    EXPECT_EQ(call_ok("eth_getBlockByHash", unknown.substr(0, unknown.size() - 1) + ",false]"), "null");
    EXPECT_EQ(call_ok("eth_getBlockTransactionCountByNumber", "[\"latest\"]"), "\"0x2\"");
    EXPECT_EQ(call_ok("eth_getBlockTransactionCountByNumber", "[\"earliest\"]"), "\"0x0\"");
    // Height 2 has no block, yet the count answers zero, whereas eth_getBlockByNumber answers null
    // for the same height.
    EXPECT_EQ(call_ok("eth_getBlockTransactionCountByNumber", "[\"0x2\"]"), "\"0x0\"");

    // The tx index decides where a transaction is looked for: an entry of
    // hash length names the one block searched (the pool is not asked), any
    // other entry counts as none.
    const auto& db = f.chain->blocks().database();
    const std::string by_pooled = "[\"" + hex_of(pooled.hash()) + "\"]";
    // Three bytes can't be a block hash, so the entry is passed over and the transaction is still
    // found in the pool.
    ASSERT_TRUE(db.put("tx_index", pooled.hash().bytes, tessaril::Bytes{1, 2, 3}));
    EXPECT_EQ(call_ok("eth_getTransactionByHash", by_pooled), serialize::tx_to_json(pooled));
    EXPECT_EQ(call_ok("eth_getTransactionReceipt", by_pooled), "null");
    // Now the entry names block 1, which doesn't contain this transaction. The answer is null
    // although the pool still holds it.
    ASSERT_TRUE(db.put("tx_index", pooled.hash().bytes, h1.bytes));
    EXPECT_EQ(call_ok("eth_getTransactionByHash", by_pooled), "null");
    EXPECT_EQ(call_ok("eth_getTransactionReceipt", by_pooled), "null");
}

// Records that can't be decoded must be reported as internal errors and not be mistaken for
// missing accounts or blocks, which would answer with zero or null.
TEST_F(Queries, StorageFailuresAreInternalErrors) {
    const auto& db = f.chain->state().database();
    // An account record and a block record that do not decode.
    ASSERT_TRUE(db.put("accounts", f.carol.address.bytes, tessaril::Bytes{'{'}));
    // Reading the damaged record through the store gives the text that the RPC layer is expected
    // to pass on.
    const auto expected_account = f.chain->state().get_account(f.carol.address);
    ASSERT_FALSE(expected_account);
    Bytes32 tx;
    tx.bytes[0] = 0xab;
    Bytes32 block;
    block.bytes[0] = 0xcd;
    // The index leads from the made-up transaction hash to the made-up block, whose record is
    // damaged. Lookups by transaction therefore fail one step after the index, at the block
    // itself.
    ASSERT_TRUE(db.put("tx_index", tx.bytes, block.bytes));
    ASSERT_TRUE(db.put("blocks", block.bytes, tessaril::Bytes{'['}));
    const auto expected_block = f.chain->blocks().get_block_by_hash(block);
    ASSERT_FALSE(expected_block);

    struct Case {
        std::string_view method;
        std::string params;
        std::string message;
    };
    // The pending count is included because it needs the account's nonce before the pool can add
    // to it.
    const Case cases[] = {
        {"eth_getBalance", "[\"" + f.carol.hex() + "\",null]", expected_account.error().message()},
        {"eth_getTransactionCount", "[\"" + f.carol.hex() + "\",\"pending\"]", expected_account.error().message()},
        {"eth_getCode", "[\"" + f.carol.hex() + "\",null]", expected_account.error().message()},
        {"eth_getTransactionByHash", "[\"" + hex_of(tx) + "\"]", expected_block.error().message()},
        {"eth_getTransactionReceipt", "[\"" + hex_of(tx) + "\"]", expected_block.error().message()},
        {"eth_getBlockByHash", "[\"" + hex_of(block) + "\",false]", expected_block.error().message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto r = call_method(table, c.method, c.params);
        ASSERT_FALSE(r) << *r;
        // -32603 marks a failure on the node's side; bad input from the caller gets -32602.
        EXPECT_EQ(r.error().code, -32603);
        EXPECT_EQ(r.error().message, "internal error: " + c.message);
    }
}

}  // namespace
}  // namespace tessaril_rpc::testing
