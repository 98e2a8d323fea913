// The method table over a real chain: its order and kinds, the block tag
// rule, the error objects, the parameter readers' refusals, and the test
// chain every method test stands on.

#include "tessaril/rpc/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain_fixture.hpp"
#include "tessaril/rpc/error.hpp"
#include "tessaril/rpc/hexfmt.hpp"
#include "tessaril/rpc/params.hpp"

namespace tessaril_rpc::testing {
namespace {

using MethodKind = jsonrpc::MethodTable::Kind;

TEST(ChainFixture, MinesLegacyAndEip1559TransfersAndCreations) {
    ChainFixture f;
    // A fresh fixture stands at block 0, so the first block produced below is number 1.
    EXPECT_EQ(*f.chain->head_number(), 0u);
    // Nonces count per sender: alice uses 0 and then 1, while bob starts again at 0 for his
    // creation.
    ASSERT_TRUE(f.submit(ChainFixture::legacy_tx(f.alice, 0, f.bob.address, Uint256(7))));
    ASSERT_TRUE(f.submit(ChainFixture::eip1559_tx(f.alice, 1, f.carol.address, Uint256(9))));
    // PUSH1 0 PUSH1 0 RETURN: a creation with empty runtime code.
    ASSERT_TRUE(f.submit(ChainFixture::create_tx(f.bob, 0, {0x60, 0x00, 0x60, 0x00, 0xf3})));
    const Block b = f.produce();
    EXPECT_EQ(b.header.number, 1u);
    // Block 1 lies exactly one interval after genesis, so the fixture's timestamps do not depend
    // on the wall clock.
    EXPECT_EQ(b.header.timestamp, GENESIS_TIME + BLOCK_INTERVAL);
    EXPECT_EQ(b.transactions.size(), 3u);
    // Producing a block also removes the included transactions from the pool. The next produce()
    // therefore makes an empty block, and the height still advances to 2.
    EXPECT_EQ(f.pool->size(), 0u);
    EXPECT_EQ(f.produce().header.number, 2u);
}

// The test below compares this list with the table's names position by position. A newly
// registered method needs its entry at the matching place, not just anywhere in the list.
constexpr std::string_view ORDER[] = {
    "web3_clientVersion", "net_version", "eth_chainId", "eth_blockNumber", "eth_gasPrice",
    "eth_maxPriorityFeePerGas", "eth_feeHistory", "eth_estimateGas", "eth_syncing", "net_listening",
    "eth_accounts", "eth_getBalance", "eth_getTransactionCount", "tessaril_getStake",
    "tessaril_getValidatorSnapshot", "tessaril_getValidators", "tessaril_stakingInfo", "eth_getCode", "eth_call",
    "eth_getStorageAt", "eth_getBlockByNumber", "eth_getBlockByHash", "eth_getTransactionByHash", "eth_getLogs",
    "eth_newFilter", "eth_newBlockFilter", "eth_uninstallFilter", "eth_getFilterChanges", "eth_getFilterLogs",
    "eth_getTransactionReceipt", "eth_sendRawTransaction", "eth_getBlockTransactionCountByNumber",
    "txpool_content", "txpool_status",
};
// A method that is not named here is expected to be Sync, so a new Blocking method must be added
// to this list as well as to ORDER.
constexpr std::string_view BLOCKING[] = {
    "eth_feeHistory", "eth_estimateGas", "eth_call", "eth_getBlockByNumber", "eth_getBlockByHash",
    "eth_getLogs", "eth_getFilterChanges", "eth_getFilterLogs", "txpool_content",
};
constexpr std::string_view FILTER_METHODS[] = {
    "eth_getLogs", "eth_newFilter", "eth_newBlockFilter", "eth_uninstallFilter", "eth_getFilterChanges",
    "eth_getFilterLogs",
};

bool contains(std::span<const std::string_view> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(MethodTable, HoldsTheMethodsInOrderWithTheirKinds) {
    ChainFixture f;
    const auto table = server::build_module(*f.chain);
    // The filter module registers its six at their place; until it does, the
    // rest must still keep their order around that place.
    const bool filters = table.find("eth_getLogs") != nullptr;
    std::vector<std::string> expected;
    for (auto name : ORDER)
        if (filters || !contains(FILTER_METHODS, name)) expected.emplace_back(name);
    // Comparing whole lists catches a missing, an extra and a swapped method at once.
    EXPECT_EQ(table.names(), expected);
    for (const auto& name : expected) {
        SCOPED_TRACE(name);
        const auto* e = table.find(name);
        // The fatal check guards the read of e->kind on the next line.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, contains(BLOCKING, name) ? MethodKind::Blocking : MethodKind::Sync);
    }
}

TEST(ResolveBlockNumber, TagsAndQuantities) {
    ChainFixture f;
    (void)f.produce();
    (void)f.produce();
    // A case with a number expects success and leaves its error text unused; nullopt marks a
    // refusal whose exact text is compared.
    struct Case {
        std::string_view tag;
        std::optional<std::uint64_t> number;
        std::string_view error;
    };
    // The two blocks produced above put the head at 2, which is what the four head-like tags give.
    // Anything that is not an exact lowercase tag is read as a hex number, so "Latest" fails on
    // its first character. The limit is on the value and not the length: a long run of leading
    // zeros is accepted, while 0x10000000000000000 is 2^64, one more than 64 bits can hold.
    const Case cases[] = {
        {"earliest", 0, ""},
        {"latest", 2, ""},
        {"pending", 2, ""},
        {"safe", 2, ""},
        {"finalized", 2, ""},
        {"0x1", 1, ""},
        {"10", 16, "" /* hex without a prefix */},
        {"0x000000000000000000001", 1, ""},
        {"0x9", 9, "" /* above the head: a number all the same */},
        {"Latest", std::nullopt, "invalid digit found in string"},
        {" latest", std::nullopt, "invalid digit found in string"},
        {"0X1", std::nullopt, "invalid digit found in string"},
        {"0x", std::nullopt, "cannot parse integer from empty string"},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"0x10000000000000000", std::nullopt, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        // The chain is needed for the tags that follow the head. A number is returned without a
        // check against the head, as the 0x9 case shows.
        auto r = server::resolve_block_number(*f.chain, c.tag);
        if (c.number) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.number);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(ToErrorObject, CarriesCodeMessageAndDataAsAString) {
    // The revert bytes 08 c3 become the JSON string "0x08c3" in the error's data member.
    const auto revert = server::to_error_object(server::revert_error(tessaril::Bytes{0x08, 0xc3}));
    EXPECT_EQ(error_text(revert), R"({"code":3,"message":"execution reverted","data":"0x08c3"})");
    // A revert without output still carries data, written as "0x". The parameter and internal
    // errors below leave the member out altogether.
    const auto empty = server::to_error_object(server::revert_error({}));
    EXPECT_EQ(error_text(empty), R"({"code":3,"message":"execution reverted","data":"0x"})");
    // The helpers put the "invalid params: " and "internal error: " prefixes in front, so callers
    // pass the bare detail.
    const auto params = server::to_error_object(server::invalid_params("expected [hash]"));
    EXPECT_EQ(error_text(params), R"({"code":-32602,"message":"invalid params: expected [hash]"})");
    const auto internal = server::to_error_object(server::internal("storage error: x"));
    EXPECT_EQ(error_text(internal), R"({"code":-32603,"message":"internal error: storage error: x"})");
}

// Every method with a shape refuses what does not fit it with the shape's own
// text, and a text the hex readers refuse with the reader's message.
TEST(ParameterReading, RefusalsCarryTheShapeOrReaderText) {
    ChainFixture f;
    const auto table = server::build_module(*f.chain);
    const std::string a = f.alice.hex();
    // This is a well-formed 32-byte hash, so the cases using it fail on the missing or mistyped
    // flag alone. It already contains its JSON quotes, whereas the address above does not.
    const std::string h = "\"0x" + std::string(64, '1') + "\"";
    struct Case {
        std::string_view name;
        std::string_view method;
        std::string params;  // empty: none
        std::string_view message;
    };
    // The messages show the order of the checks. The array's shape comes first, then the hex text,
    // then the byte count: "0x123" is refused for its odd digits and "0x12g4" for its third digit,
    // although both also have the wrong length. Positions count from 0 after the prefix, so 38
    // zeros followed by "zz" report position 38. A null block passes the shape of the address
    // methods, but eth_getBlockTransactionCountByNumber refuses it. The last height is 2^64, one
    // past the largest 64-bit value.
    const Case cases[] = {
        {"address alone", "eth_getBalance", "[\"" + a + "\"]", "expected [address, block]"},
        {"absent params", "eth_getBalance", "", "expected [address, block]"},
        {"null params", "eth_getBalance", "null", "expected [address, block]"},
        {"named params", "eth_getBalance", "{\"address\":\"" + a + "\",\"block\":\"latest\"}",
         "expected [address, block]"},
        {"one element too many", "eth_getBalance", "[\"" + a + "\",\"latest\",1]", "expected [address, block]"},
        {"number for the address", "eth_getTransactionCount", "[1,\"latest\"]", "expected [address, block]"},
        {"number for the block", "eth_getCode", "[\"" + a + "\",1]", "expected [address, block]"},
        {"short address", "eth_getBalance", "[\"0x1234\",\"latest\"]", "address must be 20 bytes"},
        {"42-digit address", "eth_getBalance", "[\"" + a + "00\",null]", "address must be 20 bytes"},
        {"odd address", "eth_getCode", "[\"0x123\",null]", "odd number of digits"},
        {"bad address digit", "eth_getTransactionCount", "[\"0x" + std::string(38, '0') + "zz\",null]",
         "invalid character 'z' at position 38"},
        {"slot without block", "eth_getStorageAt", "[\"" + a + "\",\"0x0\"]", "expected [address, slot, block]"},
        {"number for the slot", "eth_getStorageAt", "[\"" + a + "\",0,null]", "expected [address, slot, block]"},
        {"bad slot digit", "eth_getStorageAt", "[\"" + a + "\",\"0xzz\",null]",
         "invalid character 'z' at position 0"},
        {"tag without flag", "eth_getBlockByNumber", "[\"latest\"]", "expected [block, full]"},
        {"flag as a string", "eth_getBlockByNumber", "[\"latest\",\"true\"]", "expected [block, full]"},
        {"tag in capitals", "eth_getBlockByNumber", "[\"LATEST\",false]", "invalid digit found in string"},
        {"empty quantity", "eth_getBlockByNumber", "[\"0x\",false]", "cannot parse integer from empty string"},
        {"number for the tag", "eth_getBlockByNumber", "[1,false]", "expected [block, full]"},
        {"hash without flag", "eth_getBlockByHash", "[" + h + "]", "expected [hash, full]"},
        {"flag as a number", "eth_getBlockByHash", "[" + h + ",1]", "expected [hash, full]"},
        {"short block hash", "eth_getBlockByHash", "[\"0x12\",false]", "hash must be 32 bytes"},
        {"number for the hash", "eth_getTransactionByHash", "[1]", "expected [hash]"},
        {"twenty-byte hash", "eth_getTransactionByHash", "[\"" + a + "\"]", "hash must be 32 bytes"},
        {"odd hash", "eth_getTransactionReceipt", "[\"0x1\"]", "odd number of digits"},
        {"bad hash digit", "eth_getTransactionReceipt", "[\"0x12g4\"]", "invalid character 'g' at position 2"},
        {"no raw tx", "eth_sendRawTransaction", "[]", "expected [rawTx]"},
        {"odd raw tx", "eth_sendRawTransaction", "[\"0x0\"]", "odd number of digits"},
        {"null block", "eth_getBlockTransactionCountByNumber", "[null]", "expected [block]"},
        {"tag with a capital", "eth_getBlockTransactionCountByNumber", "[\"Latest\"]", "invalid digit found in string"},
        {"no staker", "tessaril_getStake", "[]", "expected [address]"},
        {"short staker", "tessaril_getStake", "[\"0x00\"]", "address must be 20 bytes"},
        {"height as hex text", "tessaril_getValidatorSnapshot", "[\"0x10\"]", "expected [height]"},
        {"height as decimal text", "tessaril_getValidatorSnapshot", "[\"16\"]", "expected [height]"},
        {"negative height", "tessaril_getValidatorSnapshot", "[-1]", "expected [height]"},
        {"fractional height", "tessaril_getValidatorSnapshot", "[1.5]", "expected [height]"},
        {"height past 64 bits", "tessaril_getValidatorSnapshot", "[18446744073709551616]", "expected [height]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call_method(table, c.method, c.params);
        // If a call unexpectedly succeeds, its result is printed. The check is fatal because the
        // lines after it read the error.
        ASSERT_FALSE(r) << *r;
        // -32602 is the JSON-RPC code for invalid parameters, used for wrong shapes and unreadable
        // hex alike.
        EXPECT_EQ(r.error().code, -32602);
        EXPECT_EQ(r.error().message, "invalid params: " + std::string(c.message));
        EXPECT_FALSE(r.error().data.has_value());
    }
}

TEST(ParameterReading, MethodsWithoutParametersIgnoreWhateverIsSent) {
    ChainFixture f;
    const auto table = server::build_module(*f.chain);
    // The expected value is built from the runtime chain id instead of a literal, so the test does
    // not depend on which id is configured.
    const std::string chain_id = json_quote(hexfmt::quantity(tessaril_types::constants::runtime_chain_id()));
    // The empty text stands for a request without params; the others cover null, both array forms
    // and an object. A method without parameters must not refuse any of these.
    for (std::string_view params : {"", "null", "[]", "[1,\"x\"]", "{\"a\":1}"}) {
        SCOPED_TRACE(params);
        // An error becomes an empty text through value_or, which cannot equal the expected JSON. A
        // failing call is thus reported as a mismatch and the loop goes on.
        EXPECT_EQ(call_method(table, "eth_chainId", params).value_or(""), chain_id);
        // No block is produced and nothing is submitted in this test, so the head is 0 and both
        // pool counts are zero.
        EXPECT_EQ(call_method(table, "eth_blockNumber", params).value_or(""), "\"0x0\"");
        EXPECT_EQ(call_method(table, "txpool_status", params).value_or(""), R"({"pending":"0x0","queued":"0x0"})");
    }
}

}  // namespace
}  // namespace tessaril_rpc::testing
