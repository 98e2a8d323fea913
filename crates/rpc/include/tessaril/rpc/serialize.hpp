#pragma once
// The JSON-RPC forms of blocks, transactions, receipts and logs.
//
// Every object is written compact with its keys in ascending byte order
// (upper case before lower case, a key before a longer one it begins):
//   block        baseFeePerGas difficulty extraData gasLimit gasUsed hash
//                logsBloom miner mixHash nonce number parentHash receiptsRoot
//                sha3Uncles stateRoot timestamp transactions transactionsRoot
//                uncles
//   transaction  blockHash blockNumber chainId from gas [gasPrice] hash input
//                [maxFeePerGas maxPriorityFeePerGas] nonce r s to
//                transactionIndex type v value
//   receipt      blockHash blockNumber contractAddress cumulativeGasUsed
//                effectiveGasPrice from gasUsed logs logsBloom status to
//                transactionHash transactionIndex type
//   log          address blockHash blockNumber data logIndex removed topics
//                transactionHash transactionIndex
// Numbers are quantities ("0x0" for zero), byte strings data texts, the
// block nonce 16 digits, "v" the signature's y parity for both kinds.
// A receipt's "logsBloom" is the bloom of its own logs, so clients that
// pre-filter on it find every log.
//
// The writers append to a json::Writer straight from the records, with no
// intermediate tree; the *_to_json functions return one object's text. The
// only costs beyond the text are one Keccak-256 per transaction hash and one
// secp256k1 recovery per transaction object (its "from").
//
// Pure functions of their arguments; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "tessaril/json/writer.hpp"
#include "tessaril/types/block.hpp"
#include "tessaril/types/receipt.hpp"
#include "tessaril/types/transaction.hpp"
#include "tessaril/types/value.hpp"

namespace tessaril_rpc::serialize {

namespace json = tessaril::json;
using tessaril_types::AccountAddress;
using tessaril_types::Bytes32;
using tessaril_types::Log;
using tessaril_types::Receipt;
using tessaril_types::Transaction;
using tessaril_types::block::Block;
using u128 = unsigned __int128;

/// Where a transaction sits; each absent part is written as null. A pooled
/// transaction has none.
struct TxLocation {
    std::optional<Bytes32> block_hash;
    std::optional<std::uint64_t> block_number;
    std::optional<std::uint64_t> index;
    friend bool operator==(const TxLocation&, const TxLocation&) = default;
};

/// The block context of one receipt, from the caller.
struct ReceiptContext {
    Bytes32 block_hash;
    std::uint64_t block_number = 0;
    std::uint64_t transaction_index = 0;
    std::optional<AccountAddress> from;  ///< the sender; absent when recovery failed
    std::optional<AccountAddress> to;    ///< the transaction's recipient; absent for a creation
    std::uint64_t first_log_index = 0;   ///< block-wide index of the receipt's first log
    u128 effective_gas_price = 0;        ///< see effective_gas_price()
};

/// The place of one log, for its object.
struct LogContext {
    Bytes32 block_hash;
    std::uint64_t block_number = 0;
    Bytes32 transaction_hash;
    std::uint64_t transaction_index = 0;
    std::uint64_t log_index = 0;  ///< among all logs of the block
};

/// What the sender paid per gas: the gas price of a legacy transaction;
/// min(max fee, base fee + priority fee) of an EIP-1559 one, the sum
/// saturating at 2^128 - 1.
[[nodiscard]] u128 effective_gas_price(const Transaction& tx, u128 base_fee) noexcept;

void write_transaction(json::Writer& w, const Transaction& tx, const TxLocation& at);
/// With `full` each transaction is its object (this block's hash and number,
/// its position); without, its hash.
void write_block(json::Writer& w, const Block& block, bool full);
void write_receipt(json::Writer& w, const Receipt& receipt, const ReceiptContext& ctx);
void write_log(json::Writer& w, const Log& log, const LogContext& ctx);

[[nodiscard]] std::string tx_to_json(const Transaction& tx, const TxLocation& at = {});
[[nodiscard]] std::string block_to_json(const Block& block, bool full);
[[nodiscard]] std::string receipt_to_json(const Receipt& receipt, const ReceiptContext& ctx);
[[nodiscard]] std::string log_to_json(const Log& log, const LogContext& ctx);

}  // namespace tessaril_rpc::serialize
