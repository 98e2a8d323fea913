// The read-only methods over the node, the head, accounts, code, storage,
// transactions, receipts and blocks. Account methods answer from the current
// state whatever block they name: the node keeps no historical state.

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "server_methods.hpp"
#include "tessaril/consensus/header.hpp"
#include "tessaril/rpc/hexfmt.hpp"
#include "tessaril/rpc/logs.hpp"
#include "tessaril/rpc/serialize.hpp"
#include "tessaril/storage/blockstore.hpp"
#include "tessaril/types/constants.hpp"

namespace tessaril_rpc::server::detail {
namespace {

using tessaril_types::Account;
using tessaril_types::AccountAddress;
using tessaril_types::Bytes32;
using tessaril_types::block::Block;
using u128 = unsigned __int128;

// Either a value or the RpcError to send back, which lets the readers below chain their steps with
// TESSARIL_TRY and leave at the first failure.
template <class T>
using Answer = tessaril::Result<T, RpcError>;

inline constexpr std::string_view CLIENT_VERSION = "tessaril/0.1.0";
/// The tip eth_maxPriorityFeePerGas suggests and eth_gasPrice adds: 1 gwei.
inline constexpr std::uint64_t PRIORITY_TIP = 1'000'000'000;
// Where get_code looks up bytecode in the state database, keyed by code hash.
inline constexpr std::string_view CODE_CF = "code";

// Last step of the chained methods: the public eth_ wrappers pass an Answer through here to get
// the result type of the method table. The value is moved out, since r is owned by this call.
MethodResult finish(Answer<jsonrpc::MethodValue> r) {
    if (!r) return to_error_object(r.error());
    return std::move(*r);
}

jsonrpc::MethodValue quantity_value(std::uint64_t v) { return json::Value(hexfmt::quantity(v)); }
// "Not found" is a successful null result throughout the lookups below, never an error.
jsonrpc::MethodValue null_value() { return json::Value(); }

// For failures of the node's own reads, such as state or block storage. The message is kept but
// the error becomes an internal one, while the read_ helpers below report bad caller input as
// invalid params.
template <class T, class E>
Answer<T> or_internal(tessaril::Result<T, E> r) {
    if (!r) return internal(r.error().message());
    return std::move(*r);
}

Answer<AccountAddress> read_address(std::string_view text) {
    auto a = hexfmt::parse_address(text);
    if (!a) return invalid_params(a.error().message());
    return *a;
}

Answer<Bytes32> read_hash(std::string_view text) {
    auto h = hexfmt::parse_b256(text);
    if (!h) return invalid_params(h.error().message());
    return *h;
}

// resolve_block_number hands back only a text on failure, so a tag that does not parse and a head
// that cannot be read both end as invalid params here.
Answer<std::uint64_t> read_block_number(const Chain& chain, std::string_view tag) {
    auto n = resolve_block_number(chain, tag);
    if (!n) return invalid_params(n.error());
    return *n;
}

/// The stored account, or the empty account where the state holds none.
Answer<Account> account_at(const Chain& chain, const AccountAddress& address) {
    // Two layers are unwrapped: a failed read leaves the function with an error, and only a
    // successful read that found nothing becomes the empty account.
    auto stored = TESSARIL_TRY(or_internal(chain.state().get_account(address)));
    return stored ? std::move(*stored) : Account::empty();
}

/// The hash of the block that holds a mined transaction, from the tx index;
/// none when the index has no entry of hash length.
Answer<std::optional<Bytes32>> holding_block(const Chain& chain, const Bytes32& tx_hash) {
    auto entry = TESSARIL_TRY(or_internal(
        chain.blocks().database().get(tessaril_storage::blockstore::TX_INDEX_CF, tx_hash.bytes)));
    // The length test must stay ahead of the copy: std::copy writes as many bytes as the entry has
    // into an array of fixed size.
    if (!entry || entry->size() != Bytes32::SIZE) return std::optional<Bytes32>{};
    Bytes32 h;
    std::copy(entry->begin(), entry->end(), h.bytes.begin());
    return std::optional<Bytes32>(h);
}

// Shared end of both block getters. An unknown block answers null; full is passed on and decides
// between whole transaction objects and bare hashes.
Answer<jsonrpc::MethodValue> block_answer(std::optional<Block> block, bool full) {
    if (!block) return null_value();
    return jsonrpc::MethodValue(jsonrpc::RawJson{serialize::block_to_json(*block, full)});
}

Answer<jsonrpc::MethodValue> get_balance(const Chain& chain, const Params& params) {
    // The block at index 1 has to satisfy the shape but is not read afterwards.
    const auto p = TESSARIL_TRY(read_positional(params_value(params), ADDRESS_BLOCK));
    const auto address = TESSARIL_TRY(read_address(p.string(0)));
    const Account account = TESSARIL_TRY(account_at(chain, address));
    return jsonrpc::MethodValue(json::Value(hexfmt::quantity(account.balance)));
}

// The state nonce is needed on both paths: it is either the answer itself or the starting point
// given to the pool's next_nonce. A second element that is not a string yields nullopt, which does
// not equal "pending", so it takes the state path.
Answer<jsonrpc::MethodValue> get_transaction_count(const Chain& chain, const Params& params) {
    const auto p = TESSARIL_TRY(read_positional(params_value(params), ADDRESS_BLOCK));
    const auto address = TESSARIL_TRY(read_address(p.string(0)));
    const Account account = TESSARIL_TRY(account_at(chain, address));
    // Only the exact tag "pending" counts the pool; every other block names the state.
    if (p.optional_string(1) == std::optional<std::string_view>("pending"))
        return quantity_value(chain.mempool()->next_nonce(address, account.nonce));
    return quantity_value(account.nonce);
}

Answer<jsonrpc::MethodValue> get_code(const Chain& chain, const Params& params) {
    const auto p = TESSARIL_TRY(read_positional(params_value(params), ADDRESS_BLOCK));
    const auto address = TESSARIL_TRY(read_address(p.string(0)));
    const Account account = TESSARIL_TRY(account_at(chain, address));
    // Code is stored under its hash, not under the address, which is why the account is loaded
    // first. A hash with no entry gives empty data, "0x", instead of an error.
    auto code = TESSARIL_TRY(or_internal(chain.state().database().get(CODE_CF, account.code_hash.bytes)));
    return jsonrpc::MethodValue(json::Value(hexfmt::data(code ? tessaril::ByteView(*code) : tessaril::ByteView{})));
}

Answer<jsonrpc::MethodValue> get_storage_at(const Chain& chain, const Params& params) {
    const auto p = TESSARIL_TRY(read_positional(params_value(params), ADDRESS_SLOT_BLOCK));
    const auto address = TESSARIL_TRY(read_address(p.string(0)));
    // Wallets send the slot as a quantity ("0x0" for slot 0, hashed mapping
    // slots without their leading zero digit); an odd digit count is read as
    // a number rather than refused.
    auto slot = hexfmt::parse_storage_slot(p.string(1));
    if (!slot) return invalid_params(slot.error().message());
    const auto word = TESSARIL_TRY(or_internal(chain.state().get_storage(address, *slot)));
    // Written as data and not as a quantity, so the leading zero bytes of the word are kept.
    const auto bytes = word.to_be_bytes();
    return jsonrpc::MethodValue(json::Value(hexfmt::data(bytes)));
}

Answer<jsonrpc::MethodValue> get_block_by_number(const Chain& chain, const Params& params) {
    const auto p = TESSARIL_TRY(read_positional(params_value(params), BLOCK_FULL));
    const std::uint64_t number = TESSARIL_TRY(read_block_number(chain, p.string(0)));
    // A height the store has no block for is not an error: the empty optional travels on to
    // block_answer and becomes null.
    auto block = TESSARIL_TRY(or_internal(chain.blocks().get_block_by_number(number)));
    return block_answer(std::move(block), p.boolean(1));
}

Answer<jsonrpc::MethodValue> get_block_by_hash(const Chain& chain, const Params& params) {
    const auto p = TESSARIL_TRY(read_positional(params_value(params), HASH_FULL));
    const auto hash = TESSARIL_TRY(read_hash(p.string(0)));
    auto block = TESSARIL_TRY(or_internal(chain.blocks().get_block_by_hash(hash)));
    return block_answer(std::move(block), p.boolean(1));
}

// Looks in the tx index first and in the pool only if the index has no entry. The index names just
// the block, so the block has to be loaded and searched to learn the transaction's position.
Answer<jsonrpc::MethodValue> get_transaction_by_hash(const Chain& chain, const Params& params) {
    const auto p = TESSARIL_TRY(read_positional(params_value(params), HASH));
    const auto hash = TESSARIL_TRY(read_hash(p.string(0)));
    const auto block_hash = TESSARIL_TRY(holding_block(chain, hash));
    if (block_hash) {
        // A mined transaction is answered from its block only, never the pool.
        const auto block = TESSARIL_TRY(or_internal(chain.blocks().get_block_by_hash(*block_hash)));
        // The index can name a block the store does not return; that reads as not found.
        if (!block) return null_value();
        for (std::size_t i = 0; i < block->transactions.size(); ++i) {
            const auto& tx = block->transactions[i];
            // Transactions are hashed one by one until one matches, so the cost grows with the
            // position in the block. The i reached here is also the transactionIndex reported.
            if (tx.hash() != hash) continue;
            serialize::TxLocation at{*block_hash, block->header.number, i};
            return jsonrpc::MethodValue(jsonrpc::RawJson{serialize::tx_to_json(tx, at)});
        }
        return null_value();
    }
    auto pooled = chain.mempool()->get(hash);
    if (!pooled) return null_value();
    // No TxLocation is passed, because a pooled transaction belongs to no block yet.
    return jsonrpc::MethodValue(jsonrpc::RawJson{serialize::tx_to_json(*pooled)});
}

// Joins three sources: the tx index for the block hash, the block for sender, recipient and price,
// and the stored receipts for the outcome. If the index entry, the block or a matching receipt is
// absent, the answer is null.
Answer<jsonrpc::MethodValue> get_transaction_receipt(const Chain& chain, const Params& params) {
    const auto p = TESSARIL_TRY(read_positional(params_value(params), HASH));
    const auto hash = TESSARIL_TRY(read_hash(p.string(0)));
    const auto block_hash = TESSARIL_TRY(holding_block(chain, hash));
    // The pool is not asked here: a transaction that has not been mined has no receipt.
    if (!block_hash) return null_value();
    const auto block = TESSARIL_TRY(or_internal(chain.blocks().get_block_by_hash(*block_hash)));
    if (!block) return null_value();
    const auto receipts = TESSARIL_TRY(or_internal(chain.blocks().get_receipts(*block_hash)));
    for (std::size_t i = 0; i < receipts.size(); ++i) {
        // Receipts carry their transaction hash, so nothing is hashed again. Position i is then
        // used for the block's transactions too, which relies on both lists being in the same
        // order.
        if (receipts[i].tx_hash != hash) continue;
        serialize::ReceiptContext ctx;
        ctx.block_hash = *block_hash;
        ctx.block_number = block->header.number;
        ctx.transaction_index = i;
        // Guards the index below when the block holds fewer transactions than there are receipts;
        // from, to and the price then keep the values ctx was built with.
        if (i < block->transactions.size()) {
            const auto& tx = block->transactions[i];
            // A signature that recovers no signer leaves ctx.from untouched and the receipt is
            // still answered.
            if (auto from = tx.recover_signer()) ctx.from = *from;
            ctx.to = tx.to;
            ctx.effective_gas_price = serialize::effective_gas_price(tx, block->header.base_fee_per_gas);
        }
        // Log indexes count across the block, not per receipt, so the whole receipt list goes in
        // along with i. write_receipt numbers this receipt's logs upward from the result.
        ctx.first_log_index = logs::first_log_index(receipts, i);
        return jsonrpc::MethodValue(jsonrpc::RawJson{serialize::receipt_to_json(receipts[i], ctx)});
    }
    return null_value();
}

Answer<jsonrpc::MethodValue> get_block_transaction_count_by_number(const Chain& chain, const Params& params) {
    const auto p = TESSARIL_TRY(read_positional(params_value(params), BLOCK));
    const std::uint64_t number = TESSARIL_TRY(read_block_number(chain, p.string(0)));
    const auto block = TESSARIL_TRY(or_internal(chain.blocks().get_block_by_number(number)));
    // A missing block counts as 0 here, where the block getters answer null.
    return quantity_value(block ? block->transactions.size() : 0);
}

// Prices for the block after the head: the next base fee comes from the head's base fee and gas
// used, and the tip is added on top. A next base fee of 7 gives 1'000'000'007.
Answer<jsonrpc::MethodValue> gas_price(const Chain& chain) {
    const Block head = TESSARIL_TRY(or_internal(chain.head_block()));
    const u128 next = tessaril_consensus::chain::next_base_fee(head.header.base_fee_per_gas, head.header.gas_used);
    constexpr u128 MAX = std::numeric_limits<u128>::max();
    // The comparison subtracts from MAX instead of adding first, because an unsigned sum would
    // wrap round to a tiny price. A sum out of range is held at MAX.
    const u128 price = next > MAX - PRIORITY_TIP ? MAX : next + PRIORITY_TIP;
    return jsonrpc::MethodValue(json::Value(hexfmt::quantity(price)));
}

}  // namespace

MethodResult web3_client_version(const Chain&, const Params&) { return text_result(std::string(CLIENT_VERSION)); }

// The chain id as decimal text, whereas eth_chain_id gives the same number as a hex quantity: 26
// is "26" here and "0x1a" there.
MethodResult net_version(const Chain&, const Params&) {
    return text_result(std::to_string(tessaril_types::constants::runtime_chain_id()));
}

MethodResult eth_chain_id(const Chain&, const Params&) {
    return text_result(hexfmt::quantity(tessaril_types::constants::runtime_chain_id()));
}

MethodResult eth_block_number(const Chain& chain, const Params&) {
    // This method has no Answer step, so a failed head read is turned into an internal error by
    // hand.
    auto head = chain.head_number();
    if (!head) return error_result(internal(head.error().message()));
    return text_result(hexfmt::quantity(*head));
}

MethodResult eth_gas_price(const Chain& chain, const Params&) { return finish(gas_price(chain)); }

MethodResult eth_max_priority_fee_per_gas(const Chain&, const Params&) {
    return text_result(hexfmt::quantity(PRIORITY_TIP));
}

// A fixed answer; the chain is not consulted for any sync state.
MethodResult eth_syncing(const Chain&, const Params&) { return jsonrpc::MethodValue(json::Value(false)); }

MethodResult net_listening(const Chain&, const Params&) { return jsonrpc::MethodValue(json::Value(true)); }

// An empty array and not null, so callers can iterate over it.
MethodResult eth_accounts(const Chain&, const Params&) { return jsonrpc::MethodValue(json::Value(json::Value::Array{})); }

MethodResult eth_get_balance(const Chain& chain, const Params& params) { return finish(get_balance(chain, params)); }

MethodResult eth_get_transaction_count(const Chain& chain, const Params& params) {
    return finish(get_transaction_count(chain, params));
}

MethodResult eth_get_code(const Chain& chain, const Params& params) { return finish(get_code(chain, params)); }

MethodResult eth_get_storage_at(const Chain& chain, const Params& params) {
    return finish(get_storage_at(chain, params));
}

MethodResult eth_get_block_by_number(const Chain& chain, const Params& params) {
    return finish(get_block_by_number(chain, params));
}

MethodResult eth_get_block_by_hash(const Chain& chain, const Params& params) {
    return finish(get_block_by_hash(chain, params));
}

MethodResult eth_get_transaction_by_hash(const Chain& chain, const Params& params) {
    return finish(get_transaction_by_hash(chain, params));
}

MethodResult eth_get_transaction_receipt(const Chain& chain, const Params& params) {
    return finish(get_transaction_receipt(chain, params));
}

MethodResult eth_get_block_transaction_count_by_number(const Chain& chain, const Params& params) {
    return finish(get_block_transaction_count_by_number(chain, params));
}

}  // namespace tessaril_rpc::server::detail
