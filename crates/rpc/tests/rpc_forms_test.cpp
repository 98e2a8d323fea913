// Our RPC forms against the texts that tools/oracles/rpc_forms.mjs built from
// ethers' and @ethereumjs' values and that ethers' provider read back.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tessaril/json/value.hpp"
#include "tessaril/rpc/bloom.hpp"
#include "tessaril/rpc/hexfmt.hpp"
#include "tessaril/rpc/serialize.hpp"
#include "tessaril/types/block.hpp"
#include "tessaril/types/receipt.hpp"

namespace {

namespace json = tessaril::json;
namespace serialize = tessaril_rpc::serialize;
namespace hexfmt = tessaril_rpc::hexfmt;
using tessaril_types::Receipt;
using tessaril_types::block::Block;

// Loads a block, its receipts and the expected texts from one fixture file before each test.
class RpcForms : public ::testing::Test {
protected:
    // A failed assertion here makes googletest skip the test body, so the tests can use the
    // members without checking them again.
    void SetUp() override {
        std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/rpc_forms.json");
        ASSERT_TRUE(in) << "missing fixture";
        std::stringstream ss;
        ss << in.rdbuf();
        auto parsed = json::Value::parse(ss.str());
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        m_fixture = std::move(parsed).value();
        // The block is kept in the fixture as a string that itself holds JSON, so it is parsed a
        // second time; the receipts are stored the same way.
        auto block = tessaril_types::from_json<Block>(*m_fixture.find("block")->as_string());
        ASSERT_TRUE(block) << block.error().to_string();
        m_block = std::move(block).value();
        auto receipts = tessaril_types::receipt::deserialize_receipts(*m_fixture.find("receipts")->as_string());
        ASSERT_TRUE(receipts) << receipts.error().to_string();
        m_receipts = std::move(receipts).value();
        // Receipt i belongs to transaction i, and the receipt test uses one index for both lists.
        ASSERT_EQ(m_receipts.size(), m_block.transactions.size());
    }

    // The name must exist in the fixture, as the result of find is dereferenced directly. The
    // reference points into m_fixture and lives as long as it does.
    const json::Value& form(std::string_view name) const { return *m_fixture.find("forms")->find(name); }
    static std::string text(const json::Value& v, std::string_view key) { return *v.find(key)->as_string(); }

    json::Value m_fixture;
    Block m_block;
    std::vector<Receipt> m_receipts;
};

// The comparison is on raw text, so key order, spacing and number format count as well as the
// values. The hash is computed from our header and compared with the one ethers reported.
TEST_F(RpcForms, BlockWithHashesMatchesByteForByte) {
    const auto& f = form("block_hashes");
    EXPECT_EQ(serialize::block_to_json(m_block, false), text(f, "expected"));
    EXPECT_EQ(hexfmt::data(m_block.header.hash().bytes), text(*f.find("ethers"), "hash"));
}

TEST_F(RpcForms, BlockWithFullTransactionsMatchesByteForByte) {
    const auto& f = form("block_full");
    EXPECT_EQ(serialize::block_to_json(m_block, true), text(f, "expected"));
    // ethers read each sender back from our text; recovery here agrees.
    const auto& read = *f.find("ethers")->find("transactions")->as_array();
    // Equal lengths are required before the loop uses one index for both lists.
    ASSERT_EQ(read.size(), m_block.transactions.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        auto sender = m_block.transactions[i].recover_signer();
        ASSERT_TRUE(sender);
        EXPECT_EQ(hexfmt::data(sender->bytes), text(read[i], "from"));
    }
}

// The same transaction can appear in both forms; the mined flag of each entry decides whether it
// has a place in the block.
TEST_F(RpcForms, TransactionsMinedAndPooledMatchByteForByte) {
    const auto hash = m_block.header.hash();
    for (const auto& c : *form("transactions").as_array()) {
        const auto i = *c.find("index")->as_u64();
        const bool mined = *c.find("mined")->as_bool();
        SCOPED_TRACE(testing::Message() << "transaction " << i << (mined ? " mined" : " pooled"));
        // A location left at its default writes the pooled form; only mined entries fill in hash,
        // number and index.
        serialize::TxLocation at;
        if (mined) at = {hash, m_block.header.number, i};
        EXPECT_EQ(serialize::tx_to_json(m_block.transactions[i], at), text(c, "expected"));
    }
}

TEST_F(RpcForms, ReceiptsMatchByteForByteWithTheirBloomAndPrice) {
    const auto hash = m_block.header.hash();
    for (const auto& c : *form("receipts").as_array()) {
        const auto i = *c.find("index")->as_u64();
        SCOPED_TRACE(testing::Message() << "receipt " << i);
        const auto& tx = m_block.transactions[i];
        auto sender = tx.recover_signer();
        ASSERT_TRUE(sender);
        // These values come from the block and the transaction around the receipt. The first log
        // index depends on the logs of earlier receipts, so it is taken from the fixture.
        serialize::ReceiptContext ctx{hash,
                                      m_block.header.number,
                                      i,
                                      *sender,
                                      tx.to,
                                      *c.find("first_log_index")->as_u64(),
                                      serialize::effective_gas_price(tx, m_block.header.base_fee_per_gas)};
        EXPECT_EQ(serialize::receipt_to_json(m_receipts[i], ctx), text(c, "expected"));
        // The bloom is computed from the receipt's contents and checked on its own against the
        // value ethers read, so a bloom fault can be told from a formatting one.
        EXPECT_EQ(hexfmt::data(tessaril_rpc::logs::receipt_bloom(m_receipts[i]).bytes),
                  text(*c.find("ethers"), "logsBloom"));
    }
    // The header carries the bloom of all receipts together.
    EXPECT_EQ(tessaril_rpc::logs::block_bloom(m_receipts), m_block.header.logs_bloom);
}

}  // namespace
