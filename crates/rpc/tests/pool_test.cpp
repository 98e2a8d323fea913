// Submission of raw transactions and the pool's status and content views.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "chain_fixture.hpp"
#include "tessaril/rpc/hexfmt.hpp"
#include "tessaril/rpc/serialize.hpp"
#include "tessaril/rpc/server.hpp"
#include "tessaril/types/raw_decode.hpp"

namespace tessaril_rpc::testing {
namespace {

// googletest builds a new fixture for each test, so nonces start again at 0 and the pool starts
// empty. The table is built from the chain inside f, so f has to be declared first.
class Pool : public ::testing::Test {
protected:
    ChainFixture f;
    jsonrpc::MethodTable table = server::build_module(*f.chain);

    // The text is placed between quotes without escaping, so it must not contain a quote or
    // backslash; malformed hex is fine and is used below.
    CallResult send(const std::string& raw) { return call_method(table, "eth_sendRawTransaction", "[\"" + raw + "\"]"); }
};

// Both envelope kinds go through the same method. They come from different senders, each at nonce
// 0, so both count as pending and neither waits behind the other.
TEST_F(Pool, SubmissionAnswersTheHashAndPoolsTheTransaction) {
    const auto eip1559 = ChainFixture::eip1559_tx(f.alice, 0, f.bob.address, Uint256(10));
    const auto legacy = ChainFixture::legacy_tx(f.bob, 0, f.carol.address, Uint256(11));
    for (const auto* tx : {&eip1559, &legacy}) {
        auto r = send(raw_hex(*tx));
        ASSERT_TRUE(r) << error_text(r.error());
        EXPECT_EQ(*r, json_quote(hex_of(tx->hash())));
        EXPECT_EQ(f.pool->get(tx->hash()), *tx);
        // While a transaction is only pooled it is written without a block location, hence the
        // single argument to tx_to_json.
        EXPECT_EQ(*call_method(table, "eth_getTransactionByHash", "[\"" + hex_of(tx->hash()) + "\"]"),
                  serialize::tx_to_json(*tx));
    }
    EXPECT_EQ(*call_method(table, "txpool_status"), R"({"pending":"0x2","queued":"0x0"})");
    (void)f.produce();
    // Producing a block empties the pool and moves alice's count from 0 to 1.
    EXPECT_EQ(f.pool->size(), 0u);
    EXPECT_EQ(*call_method(table, "eth_getTransactionCount", "[\"" + f.alice.hex() + "\",null]"), "\"0x1\"");
}

// Refusals can come from the hex reader, the envelope decoder or the pool, and the message prefix
// differs for each: none, "decode: " or "rejected: ".
TEST_F(Pool, RefusalsNameTheDecoderOrThePool) {
    const auto mined = ChainFixture::eip1559_tx(f.alice, 0, f.bob.address, Uint256(1));
    ASSERT_TRUE(f.submit(mined));
    (void)f.produce();
    // Takes nonce 1 because nonce 0 was just mined; it stays in the pool so that sending it again
    // meets the duplicate check.
    const auto pooled = ChainFixture::eip1559_tx(f.alice, 1, f.bob.address, Uint256(1));
    ASSERT_TRUE(f.submit(pooled));
    auto other_chain = ChainFixture::eip1559_tx(f.bob, 0, f.alice.address, Uint256(1));
    other_chain.chain_id += 1;
    // The signature covers the chain id, so it has to be renewed after the change; otherwise the
    // row would also carry a signature that doesn't fit its contents.
    other_chain = sign(other_chain, f.bob);

    // Takes the expected text from the decoder itself, so rewording its messages doesn't break the
    // table. The input must be valid hex without a prefix, and must fail to decode, since the
    // error is read directly.
    auto decoder = [](std::string_view hex) {
        return "decode: " + tessaril_types::raw_decode::decode_raw_transaction(*tessaril::hex::decode(hex))
                                .error()
                                .message();
    };
    struct Case {
        const char* name;
        std::string raw;
        std::string message;
    };
    const Case cases[] = {
        {"empty envelope", "0x", decoder("")},
        {"unknown type byte", "0x05c0", decoder("05c0")},
        {"a string, not a list", "0x8180", decoder("8180")},
        {"odd digits", "0x0", "odd number of digits"},
        {"a bad digit", "0xzz", "invalid character 'z' at position 0"},
        {"already pooled", raw_hex(pooled), "rejected: transaction already known"},
        {"already mined", raw_hex(mined), "rejected: nonce too low: account is at 1, tx has 0"},
        {"another chain", raw_hex(other_chain), "rejected: wrong chain id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = send(c.raw);
        ASSERT_FALSE(r) << *r;
        EXPECT_EQ(r.error().code, -32602);
        EXPECT_EQ(r.error().message, "invalid params: " + c.message);
    }
    // Only the transaction submitted in the setup remains: none of the refused ones was added or
    // pushed it out.
    EXPECT_EQ(f.pool->size(), 1u);
}

TEST_F(Pool, StatusAndContentGroupBySenderAndNonce) {
    EXPECT_EQ(*call_method(table, "txpool_status"), R"({"pending":"0x0","queued":"0x0"})");
    EXPECT_EQ(*call_method(table, "txpool_content"), R"({"pending":{},"queued":{}})");

    std::vector<Transaction> run;  // alice 0..10: pending, written "0", "1", "10", "2", ...
    for (std::uint64_t n = 0; n <= 10; ++n) {
        run.push_back(ChainFixture::eip1559_tx(f.alice, n, f.bob.address, Uint256(n)));
        ASSERT_TRUE(f.submit(run.back()));
    }
    const auto gap = ChainFixture::legacy_tx(f.bob, 3, f.carol.address, Uint256(1));  // queued behind 0..2
    ASSERT_TRUE(f.submit(gap));
    // Nonces 0 to 10 are eleven transactions, hence 0xb; bob's nonce 3 has nothing before it and
    // counts as queued.
    EXPECT_EQ(*call_method(table, "txpool_status"), R"({"pending":"0xb","queued":"0x1"})");

    std::string pending = "{\"" + f.alice.hex() + "\":{";
    // Nonce keys sort as text, so "10" comes before "2". The key is turned back into a number to
    // find the transaction with that nonce in run.
    for (std::string_view key : {"0", "1", "10", "2", "3", "4", "5", "6", "7", "8", "9"}) {
        // The text ends in an opening brace only before the first entry, which is the one that
        // takes no comma.
        if (pending.back() != '{') pending += ',';
        pending += json_quote(key) + ":" + serialize::tx_to_json(run[std::stoul(std::string(key))]);
    }
    pending += "}}";
    const std::string queued = "{\"" + f.bob.hex() + "\":{\"3\":" + serialize::tx_to_json(gap) + "}}";
    EXPECT_EQ(*call_method(table, "txpool_content"), "{\"pending\":" + pending + ",\"queued\":" + queued + "}");
}

TEST_F(Pool, ContentOrdersSendersByTheirHexText) {
    // carol's and bob's addresses in byte order decide which comes first.
    ASSERT_TRUE(f.submit(ChainFixture::eip1559_tx(f.carol, 0, f.alice.address, Uint256(1))));
    ASSERT_TRUE(f.submit(ChainFixture::eip1559_tx(f.bob, 0, f.alice.address, Uint256(1))));
    const std::string content = *call_method(table, "txpool_content");
    const auto at_bob = content.find(f.bob.hex());
    const auto at_carol = content.find(f.carol.hex());
    // Both must be found before the positions are compared, because npos would pass for a very
    // late position.
    ASSERT_NE(at_bob, std::string::npos);
    ASSERT_NE(at_carol, std::string::npos);
    // Compares two orderings instead of naming a winner, so the test holds whichever address
    // happens to be smaller.
    EXPECT_EQ(at_bob < at_carol, f.bob.hex() < f.carol.hex());
}

}  // namespace
}  // namespace tessaril_rpc::testing
