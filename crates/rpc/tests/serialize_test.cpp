/*
 * Turns transactions, blocks and receipts built in memory into JSON text, parses that text back
 * and checks the members, and also checks the effective gas price arithmetic. The JSON tests share
 * one path: a serializer call, `parse`, then `field`, which reduces a member to a short string so
 * that absent, null and present values can be compared in the same way. `expect_sorted_keys` walks
 * the parsed tree to check key order at nested levels too. The tests keep no common state, so they
 * can run in any order.
 */
#include "tessaril/rpc/serialize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessaril/json/value.hpp"
#include "tessaril/rpc/hexfmt.hpp"

namespace {

namespace json = tessaril::json;
namespace serialize = tessaril_rpc::serialize;
using tessaril::Uint256;
using tessaril_types::AccountAddress;
using tessaril_types::Bytes32;
using tessaril_types::Log;
using tessaril_types::Receipt;
using tessaril_types::Transaction;
using tessaril_types::block::Block;
using u128 = unsigned __int128;

// A text that does not parse is recorded as a non-fatal failure together with the text itself, and
// the caller goes on with a default value.
json::Value parse(const std::string& text) {
    auto v = json::Value::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(v).value() : json::Value{};
}

// Every object, at any depth, has its keys in ascending byte order.
void expect_sorted_keys(const json::Value& v) {
    if (const auto* obj = v.as_object()) {
        // Starting at 1 lets empty and one-member objects pass. The comparison is strict, so a
        // repeated key fails just as a misplaced one does.
        for (std::size_t i = 1; i < obj->size(); ++i)
            EXPECT_LT((*obj)[i - 1].key, (*obj)[i].key);
        for (const auto& m : *obj) expect_sorted_keys(m.value);
    } else if (const auto* arr = v.as_array()) {
        for (const auto& item : *arr) expect_sorted_keys(item);
    }
}

// "0x", n zeros, then `tail`.
std::string zeros(std::size_t n, std::string_view tail = "") {
    std::string out = "0x";
    // The count is in hex digits, not bytes: zeros(40) is a zero address of 20 bytes, and
    // zeros(62, "09") is a 32-byte value whose last byte is 9.
    out.append(n, '0');
    out.append(tail);
    return out;
}

std::vector<std::string> keys(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& m : *v.as_object()) out.push_back(m.key);
    return out;
}

// A missing member gives "<absent>" and a JSON null gives "null", so a test can tell the two
// apart. Strings come back without their quotes; other values come back as JSON text, such as
// "false" or "[]".
std::string field(const json::Value& v, std::string_view key) {
    const auto* f = v.find(key);
    if (f == nullptr) return "<absent>";
    if (f->is_null()) return "null";
    if (const auto* s = f->as_string()) return *s;
    return f->dump();
}

Transaction legacy_tx() {
    Transaction tx;
    tx.kind = tessaril_types::TxKind::Legacy{0};
    tx.chain_id = 1;
    tx.nonce = 1;
    tx.gas_limit = 21000;
    // The zero address is still a recipient and serializes as 40 zeros. A transaction without a
    // recipient, made with reset(), gives null instead.
    tx.to = AccountAddress{};
    tx.signature = {Uint256(0x1234), Uint256(5), false};  // arbitrary: "from" is whatever recovery gives
    return tx;
}

TEST(TxToJson, KeysAndFormsForBothKinds) {
    Transaction legacy = legacy_tx();
    // The second transaction is a copy that differs in kind, recipient and parity, so differences
    // between the two columns below come from those three changes.
    Transaction eip = legacy;
    eip.kind = tessaril_types::TxKind::Eip1559{7, 3};
    eip.to.reset();
    eip.signature.y_parity = true;

    const auto l = parse(serialize::tx_to_json(legacy));
    const auto e = parse(serialize::tx_to_json(eip));
    expect_sorted_keys(l);
    expect_sorted_keys(e);
    EXPECT_EQ(keys(l), (std::vector<std::string>{"blockHash", "blockNumber", "chainId", "from", "gas", "gasPrice",
                                                 "hash", "input", "nonce", "r", "s", "to", "transactionIndex", "type",
                                                 "v", "value"}));
    // The legacy form has 16 keys. This kind drops gasPrice and adds maxFeePerGas and
    // maxPriorityFeePerGas, which makes 16 - 1 + 2 = 17.
    EXPECT_EQ(keys(e).size(), 17u);
    EXPECT_EQ(field(e, "gasPrice"), "<absent>");
    EXPECT_EQ(field(e, "maxFeePerGas"), "0x7");
    EXPECT_EQ(field(e, "maxPriorityFeePerGas"), "0x3");

    struct Row {
        std::string_view key;
        std::string legacy, eip;
    };
    // No location is passed to tx_to_json here, so the three placement members are present but
    // null. The "v" member is the bare parity, 0 or 1, even for the legacy kind with chain id 1.
    const Row rows[] = {
        {"blockHash", "null", "null"},        {"blockNumber", "null", "null"},
        {"transactionIndex", "null", "null"}, {"type", "0x0", "0x2"},
        {"v", "0x0", "0x1"},                  {"nonce", "0x1", "0x1"},
        {"value", "0x0", "0x0"},              {"input", "0x", "0x"},
        {"gasPrice", "0x0", "<absent>"},      {"to", zeros(40), "null"},
        {"r", "0x1234", "0x1234"},            {"s", "0x5", "0x5"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(field(l, row.key), row.legacy);
        EXPECT_EQ(field(e, row.key), row.eip);
    }
}

TEST(TxToJson, FailedRecoveryGivesNullSenderAndNothingElseChanges) {
    Transaction tx = legacy_tx();
    tx.signature.r = Uint256{};  // r = 0 is never a valid signature
    const auto v = parse(serialize::tx_to_json(tx));
    EXPECT_EQ(field(v, "from"), "null");
    // The expected hash is taken after r was set to zero, so it belongs to the changed
    // transaction. A sender that cannot be recovered must not disturb the hash or the signature
    // members.
    EXPECT_EQ(field(v, "hash"), tessaril_rpc::hexfmt::data(tx.hash().bytes));
    EXPECT_EQ(field(v, "r"), "0x0");
}

TEST(TxToJson, LocationPartsAreIndependent) {
    const Transaction tx = legacy_tx();
    Bytes32 h;
    h.bytes[31] = 9;
    // The location is given as block hash, block number and transaction index, in that order. The
    // number 16 becomes "0x10" while its two neighbours stay null.
    const auto v = parse(serialize::tx_to_json(tx, {std::nullopt, 16, std::nullopt}));
    EXPECT_EQ(field(v, "blockHash"), "null");
    EXPECT_EQ(field(v, "blockNumber"), "0x10");
    EXPECT_EQ(field(v, "transactionIndex"), "null");
    // Index 0 is a real position, the first transaction of a block, so it must appear as "0x0" and
    // not be taken for a missing value.
    const auto w = parse(serialize::tx_to_json(tx, {h, std::nullopt, 0}));
    EXPECT_EQ(field(w, "blockHash"), zeros(62, "09"));
    EXPECT_EQ(field(w, "transactionIndex"), "0x0");
}

TEST(BlockToJson, EmptyBlockInBothModes) {
    Block b;
    b.header.nonce = 1;
    // With no transactions there is nothing to expand, so the hash form and the full form must
    // satisfy the same expectations.
    for (bool full : {false, true}) {
        SCOPED_TRACE(full);
        const auto v = parse(serialize::block_to_json(b, full));
        expect_sorted_keys(v);
        EXPECT_EQ(keys(v).size(), 19u);
        EXPECT_EQ(field(v, "transactions"), "[]");
        EXPECT_EQ(field(v, "uncles"), "[]");
        // The block nonce is written as fixed-width data of 16 digits. A quantity would drop the
        // leading zeros and read "0x1".
        EXPECT_EQ(field(v, "nonce"), "0x0000000000000001");
        EXPECT_EQ(field(v, "extraData"), "0x");
        EXPECT_EQ(field(v, "baseFeePerGas"), "0x0");
        // 514 characters are the "0x" prefix plus 512 digits, the 256 bytes of the bloom filter.
        EXPECT_EQ(field(v, "logsBloom").size(), 514u);
        EXPECT_EQ(field(v, "hash"), tessaril_rpc::hexfmt::data(b.header.hash().bytes));
    }
}

TEST(BlockToJson, FullFormPlacesEachTransaction) {
    Block b;
    b.header.number = 300;
    b.transactions = {legacy_tx(), legacy_tx()};
    // Changing the nonce gives the second transaction its own hash, so the hash check at the end
    // can tell index 1 from index 0.
    b.transactions[1].nonce = 2;
    const auto v = parse(serialize::block_to_json(b, true));
    expect_sorted_keys(v);
    const auto& txs = *v.find("transactions")->as_array();
    ASSERT_EQ(txs.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(field(txs[i], "blockHash"), field(v, "hash"));
        // 300 is 0x12c. The number comes from the enclosing header, because the transactions
        // themselves carry no placement.
        EXPECT_EQ(field(txs[i], "blockNumber"), "0x12c");
        EXPECT_EQ(field(txs[i], "transactionIndex"), i == 0 ? "0x0" : "0x1");
    }
    // Without the full flag the array holds hash strings in place of transaction objects, in the
    // same order.
    const auto hashes = parse(serialize::block_to_json(b, false));
    EXPECT_EQ(*hashes.find("transactions")->as_array()->at(1).as_string(),
              tessaril_rpc::hexfmt::data(b.transactions[1].hash().bytes));
}

TEST(ReceiptToJson, StatusLogIndexesCreationAndBloom) {
    Receipt r;
    r.tx_type = 2;
    r.success = false;
    r.contract_address = AccountAddress{};
    Log log;
    log.address.bytes[0] = 1;
    log.topics.push_back(Bytes32{});
    r.logs = {log, log};
    // The context members left unset show up as defaults: sender and recipient are null and the
    // effective gas price is "0x0".
    serialize::ReceiptContext ctx;
    ctx.transaction_index = 1;
    // Log indexes count on from this start value, so the receipt's two logs get 2 and 3 instead of
    // 0 and 1.
    ctx.first_log_index = 2;
    const auto v = parse(serialize::receipt_to_json(r, ctx));
    expect_sorted_keys(v);
    EXPECT_EQ(keys(v).size(), 14u);
    EXPECT_EQ(field(v, "status"), "0x0");
    EXPECT_EQ(field(v, "type"), "0x2");
    EXPECT_EQ(field(v, "to"), "null");
    EXPECT_EQ(field(v, "from"), "null");
    EXPECT_EQ(field(v, "contractAddress"), zeros(40));
    EXPECT_EQ(field(v, "effectiveGasPrice"), "0x0");
    EXPECT_NE(field(v, "logsBloom"), zeros(512));
    const auto& logs = *v.find("logs")->as_array();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(field(logs[0], "logIndex"), "0x2");
    EXPECT_EQ(field(logs[1], "logIndex"), "0x3");
    EXPECT_EQ(field(logs[1], "transactionIndex"), "0x1");
    EXPECT_EQ(field(logs[1], "removed"), "false");

    // The same receipt is serialized again without logs. Its bloom falls back to zeros, which
    // shows that the bloom is derived from the logs at hand.
    r.logs.clear();
    r.success = true;
    const auto empty = parse(serialize::receipt_to_json(r, ctx));
    EXPECT_EQ(field(empty, "logsBloom"), zeros(512));
    EXPECT_EQ(field(empty, "status"), "0x1");
    EXPECT_EQ(field(empty, "logs"), "[]");
}

TEST(EffectiveGasPrice, CapsAndSaturates) {
    const u128 max = ~static_cast<u128>(0);
    struct Row {
        std::string_view name;
        tessaril_types::TxKind kind;
        u128 base_fee, expect;
    };
    // An Eip1559 pair holds the fee cap first and the tip second, and the price is the smaller of
    // the cap and base fee plus tip. 50 + 2 = 52 stays under 100, while 50 + 60 = 110 is cut to
    // 100. In the last row a wrapping sum of max + 5 would be 4, and the minimum would then
    // wrongly be 4.
    const Row rows[] = {
        {"legacy pays its price", tessaril_types::TxKind::Legacy{9}, 100, 9},
        {"tip under the cap", tessaril_types::TxKind::Eip1559{100, 2}, 50, 52},
        {"cap binds", tessaril_types::TxKind::Eip1559{100, 60}, 50, 100},
        {"sum saturates", tessaril_types::TxKind::Eip1559{max, max}, 5, max},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Transaction tx;
        tx.kind = row.kind;
        EXPECT_TRUE(serialize::effective_gas_price(tx, row.base_fee) == row.expect);
    }
}

}  // namespace
