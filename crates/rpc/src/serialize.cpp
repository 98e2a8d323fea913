/*
 * Writes transactions, blocks, logs and receipts as JSON text. Each _to_json function sets a
 * json::Writer over a fresh string and runs the matching write_ function, which also works inside
 * an object already open, as write_block does with its transactions. Facts an object does not
 * carry itself, such as its block or position, arrive in a TxLocation, LogContext or
 * ReceiptContext. Keys are written by hand in byte order, so a new field has to be put at its
 * sorted place.
 */
#include "tessaril/rpc/serialize.hpp"

#include <string_view>

#include "tessaril/rpc/bloom.hpp"
#include "tessaril/rpc/hexfmt.hpp"

namespace tessaril_rpc::serialize {
namespace {

using tessaril::ByteView;

// Values go in through raw_space, quoted, so no temporary string is made
// and nothing needs escaping (hex digits and "0x" only).
template <class N>
void put_quantity(json::Writer& w, std::string_view key, const N& value) {
    w.key(key);
    // Room for the longest quantity plus the two quotes. For 26 the text 0x1a makes n 4, so the
    // closing quote lands at buf[5] and 6 characters go out.
    char buf[hexfmt::MAX_QUANTITY_CHARS + 2];
    buf[0] = '"';
    const std::size_t n = hexfmt::write_quantity(buf + 1, value);
    buf[n + 1] = '"';
    w.raw(std::string_view(buf, n + 2));
}

void put_data(json::Writer& w, std::string_view key, ByteView bytes) {
    w.key(key);
    // Two digits per byte, plus 4 for the quotes and "0x". A 20-byte address takes 44 characters,
    // with the closing quote at index 43; the size here and that index must change together.
    char* p = w.raw_space(2 * bytes.size() + 4);
    p[0] = '"';
    hexfmt::write_data(p + 1, bytes);
    p[2 * bytes.size() + 3] = '"';
}

// The form without a key, for array elements and for a key the caller has already written.
void put_data_value(json::Writer& w, ByteView bytes) {
    char* p = w.raw_space(2 * bytes.size() + 4);
    p[0] = '"';
    hexfmt::write_data(p + 1, bytes);
    p[2 * bytes.size() + 3] = '"';
}

// An absent value keeps its key and is written as null, so readers find the same fields in each
// object.
template <class T>
void put_optional_data(json::Writer& w, std::string_view key, const std::optional<T>& value) {
    if (value) {
        put_data(w, key, value->bytes);
    } else {
        w.key(key);
        w.null();
    }
}

void put_optional_quantity(json::Writer& w, std::string_view key, const std::optional<std::uint64_t>& value) {
    if (value) {
        put_quantity(w, key, *value);
    } else {
        w.key(key);
        w.null();
    }
}

}  // namespace

// What a unit of gas costs under the given base fee. A legacy transaction pays its own price; the
// other kind pays base fee plus tip, capped at its maximum. With base fee 100 and tip 5, a maximum
// of 200 gives 105 and a maximum of 103 gives 103.
u128 effective_gas_price(const Transaction& tx, u128 base_fee) noexcept {
    if (const auto* legacy = tx.kind.legacy()) return legacy->gas_price;
    // Dereferenced without a test: this relies on a transaction that is not legacy being EIP-1559.
    const auto& fees = *tx.kind.eip1559();
    const u128 max = ~static_cast<u128>(0);
    // Held at the u128 maximum, since a wrapped sum would look small and slip under the cap.
    const u128 offered =
        base_fee > max - fees.max_priority_fee_per_gas ? max : base_fee + fees.max_priority_fee_per_gas;
    return offered < fees.max_fee_per_gas ? offered : fees.max_fee_per_gas;
}

void write_transaction(json::Writer& w, const Transaction& tx, const TxLocation& at) {
    // A signature that recovers no key gives a null sender, not a refusal:
    // the object still describes the transaction as stored.
    const auto sender = tx.recover_signer();
    const Bytes32 hash = tx.hash();
    const auto* legacy = tx.kind.legacy();
    const auto* eip1559 = tx.kind.eip1559();

    w.begin_object();
    put_optional_data(w, "blockHash", at.block_hash);
    put_optional_quantity(w, "blockNumber", at.block_number);
    put_quantity(w, "chainId", tx.chain_id);
    w.key("from");
    if (sender) put_data_value(w, sender->bytes);
    else w.null();
    put_quantity(w, "gas", tx.gas_limit);
    // Each kind shows its own price fields only: gasPrice for legacy, the two max fields further
    // down for EIP-1559.
    if (legacy != nullptr) put_quantity(w, "gasPrice", legacy->gas_price);
    put_data(w, "hash", hash.bytes);
    put_data(w, "input", tx.input.view());
    if (eip1559 != nullptr) {
        put_quantity(w, "maxFeePerGas", eip1559->max_fee_per_gas);
        put_quantity(w, "maxPriorityFeePerGas", eip1559->max_priority_fee_per_gas);
    }
    put_quantity(w, "nonce", tx.nonce);
    put_quantity(w, "r", tx.signature.r);
    put_quantity(w, "s", tx.signature.s);
    // Null when there is no recipient, as in a contract creation.
    put_optional_data(w, "to", tx.to);
    put_optional_quantity(w, "transactionIndex", at.index);
    w.key("type");
    // The type follows from the kind alone: whatever is not legacy is written as type 2.
    w.raw(legacy != nullptr ? R"("0x0")" : R"("0x2")");
    w.key("v");
    // Both kinds show the bare parity bit, so a legacy transaction does not get the 27 or 28 form
    // here.
    w.raw(tx.signature.y_parity ? R"("0x1")" : R"("0x0")");
    put_quantity(w, "value", tx.value);
    w.end_object();
}

void write_block(json::Writer& w, const Block& block, bool full) {
    const auto& h = block.header;
    // Hashed once, then used for the block's own hash and for the location of each full
    // transaction.
    const Bytes32 block_hash = h.hash();

    w.begin_object();
    put_quantity(w, "baseFeePerGas", h.base_fee_per_gas);
    put_quantity(w, "difficulty", h.difficulty);
    put_data(w, "extraData", h.extra_data.view());
    put_quantity(w, "gasLimit", h.gas_limit);
    put_quantity(w, "gasUsed", h.gas_used);
    put_data(w, "hash", block_hash.bytes);
    put_data(w, "logsBloom", h.logs_bloom.bytes);
    put_data(w, "miner", h.beneficiary.bytes);
    put_data(w, "mixHash", h.mix_hash.bytes);
    {
        std::uint8_t nonce[8];
        // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0, so a nonce of 1 becomes
        // seven zero bytes and then 01.
        for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(h.nonce >> (8 * (7 - i)));
        put_data(w, "nonce", nonce);  // the 8-byte form: always 16 digits
    }
    put_quantity(w, "number", h.number);
    put_data(w, "parentHash", h.parent_hash.bytes);
    put_data(w, "receiptsRoot", h.receipts_root.bytes);
    put_data(w, "sha3Uncles", h.ommers_hash.bytes);
    put_data(w, "stateRoot", h.state_root.bytes);
    put_quantity(w, "timestamp", h.timestamp);
    w.key("transactions");
    w.begin_array();
    if (full) {
        // The index starts as an engaged 0, which is what makes the dereference in the loop valid.
        // It goes up after each write, so the first transaction gets 0.
        TxLocation at{block_hash, h.number, std::uint64_t{0}};
        for (const auto& tx : block.transactions) {
            write_transaction(w, tx, at);
            ++*at.index;
        }
    } else {
        // The view points into a temporary hash, which lives until the end of this full expression
        // and so outlasts the call.
        for (const auto& tx : block.transactions) put_data_value(w, tx.hash().bytes);
    }
    w.end_array();
    put_data(w, "transactionsRoot", h.transactions_root.bytes);
    w.key("uncles");
    w.raw("[]");
    w.end_object();
}

void write_log(json::Writer& w, const Log& log, const LogContext& ctx) {
    w.begin_object();
    put_data(w, "address", log.address.bytes);
    put_data(w, "blockHash", ctx.block_hash.bytes);
    put_quantity(w, "blockNumber", ctx.block_number);
    put_data(w, "data", log.data.view());
    put_quantity(w, "logIndex", ctx.log_index);
    w.key("removed");
    w.boolean(false);
    w.key("topics");
    w.begin_array();
    for (const auto& topic : log.topics) put_data_value(w, topic.bytes);
    w.end_array();
    put_data(w, "transactionHash", ctx.transaction_hash.bytes);
    put_quantity(w, "transactionIndex", ctx.transaction_index);
    w.end_object();
}

void write_receipt(json::Writer& w, const Receipt& receipt, const ReceiptContext& ctx) {
    w.begin_object();
    put_data(w, "blockHash", ctx.block_hash.bytes);
    put_quantity(w, "blockNumber", ctx.block_number);
    put_optional_data(w, "contractAddress", receipt.contract_address);
    put_quantity(w, "cumulativeGasUsed", receipt.cumulative_gas_used);
    put_quantity(w, "effectiveGasPrice", ctx.effective_gas_price);
    put_optional_data(w, "from", ctx.from);
    put_quantity(w, "gasUsed", receipt.gas_used);
    w.key("logs");
    w.begin_array();
    // One context serves all logs of the receipt and only log_index moves. A first_log_index of 5
    // with three logs gives 5, 6 and 7.
    LogContext at{ctx.block_hash, ctx.block_number, receipt.tx_hash, ctx.transaction_index, ctx.first_log_index};
    for (const auto& log : receipt.logs) {
        write_log(w, log, at);
        ++at.log_index;
    }
    w.end_array();
    put_data(w, "logsBloom", logs::receipt_bloom(receipt).bytes);
    w.key("status");
    w.raw(receipt.success ? R"("0x1")" : R"("0x0")");
    put_optional_data(w, "to", ctx.to);
    put_data(w, "transactionHash", receipt.tx_hash.bytes);
    put_quantity(w, "transactionIndex", ctx.transaction_index);
    // Widened so the type is formatted as a 64-bit number like the other quantities.
    put_quantity(w, "type", std::uint64_t{receipt.tx_type});
    w.end_object();
}

std::string tx_to_json(const Transaction& tx, const TxLocation& at) {
    std::string out;
    json::Writer w(out);
    write_transaction(w, tx, at);
    return out;
}

// The reservation is an estimate and not a limit; a larger block just makes the string grow. Extra
// data counts double because each byte becomes two digits. With 100 hashes and no extra data it
// comes to 1500 + 7000 = 8500 bytes.
std::string block_to_json(const Block& block, bool full) {
    std::string out;
    // A full transaction object is about 700 bytes, a hash 68.
    out.reserve(1500 + 2 * block.header.extra_data.size() + block.transactions.size() * (full ? 768 : 70));
    json::Writer w(out);
    write_block(w, block, full);
    return out;
}

std::string receipt_to_json(const Receipt& receipt, const ReceiptContext& ctx) {
    std::string out;
    json::Writer w(out);
    write_receipt(w, receipt, ctx);
    return out;
}

std::string log_to_json(const Log& log, const LogContext& ctx) {
    std::string out;
    json::Writer w(out);
    write_log(w, log, ctx);
    return out;
}

}  // namespace tessaril_rpc::serialize
