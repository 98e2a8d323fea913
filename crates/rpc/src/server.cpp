/*
 * Builds the JSON-RPC method table out of two constant lists that pair a method name with a
 * handler function and a way to run it. The first list goes in, then the filter module adds its
 * own methods, then the second list, so the registration order is decided here. Each listed
 * handler is wrapped in a closure that owns a copy of the chain handle, and its kind picks between
 * the blocking and the plain registration call. Chain and table are not kept here: the caller gets
 * the finished table.
 */
#include "tessaril/rpc/server.hpp"

#include <utility>

#include "server_methods.hpp"
#include "tessaril/check.hpp"
#include "tessaril/rpc/call.hpp"
#include "tessaril/rpc/fees.hpp"
#include "tessaril/rpc/filters.hpp"

namespace tessaril_rpc::server {
namespace {

namespace jsonrpc = tessaril::jsonrpc;

using Handler = jsonrpc::MethodResult (*)(const Chain&, const jsonrpc::Params&);

// Picks the registration call in add: Blocking goes to register_blocking_method, Inline to
// register_method. A handler that executes calls or otherwise runs long belongs under Blocking.
enum class Kind : bool { Inline, Blocking };

// The handler is a bare function pointer, which lets the lists be constexpr; the chain it needs is
// bound later, in add.
struct Method {
    const char* name;
    Kind kind;
    Handler handler;
};

// The table in its registration order, up to the filter methods, which their
// own module registers at their place (after eth_getBlockByHash) with their
// registry; then the rest.
constexpr Method HEAD_METHODS[] = {
    {"web3_clientVersion", Kind::Inline, &detail::web3_client_version},
    {"net_version", Kind::Inline, &detail::net_version},
    {"eth_chainId", Kind::Inline, &detail::eth_chain_id},
    {"eth_blockNumber", Kind::Inline, &detail::eth_block_number},
    {"eth_gasPrice", Kind::Inline, &detail::eth_gas_price},
    {"eth_maxPriorityFeePerGas", Kind::Inline, &detail::eth_max_priority_fee_per_gas},
    {"eth_feeHistory", Kind::Blocking, &fees::eth_fee_history},
    {"eth_estimateGas", Kind::Blocking, &call::eth_estimate_gas},
    {"eth_syncing", Kind::Inline, &detail::eth_syncing},
    {"net_listening", Kind::Inline, &detail::net_listening},
    {"eth_accounts", Kind::Inline, &detail::eth_accounts},
    {"eth_getBalance", Kind::Inline, &detail::eth_get_balance},
    {"eth_getTransactionCount", Kind::Inline, &detail::eth_get_transaction_count},
    {"tessaril_getStake", Kind::Inline, &detail::tessaril_get_stake},
    {"tessaril_getValidatorSnapshot", Kind::Inline, &detail::tessaril_get_validator_snapshot},
    {"tessaril_getValidators", Kind::Inline, &detail::tessaril_get_validators},
    {"tessaril_stakingInfo", Kind::Inline, &detail::tessaril_staking_info},
    {"eth_getCode", Kind::Inline, &detail::eth_get_code},
    {"eth_call", Kind::Blocking, &call::eth_call},
    {"eth_getStorageAt", Kind::Inline, &detail::eth_get_storage_at},
    {"eth_getBlockByNumber", Kind::Blocking, &detail::eth_get_block_by_number},
    {"eth_getBlockByHash", Kind::Blocking, &detail::eth_get_block_by_hash},
    {"eth_getTransactionByHash", Kind::Inline, &detail::eth_get_transaction_by_hash},
};

constexpr Method TAIL_METHODS[] = {
    {"eth_getTransactionReceipt", Kind::Inline, &detail::eth_get_transaction_receipt},
    {"eth_sendRawTransaction", Kind::Inline, &detail::eth_send_raw_transaction},
    {"eth_getBlockTransactionCountByNumber", Kind::Inline, &detail::eth_get_block_transaction_count_by_number},
    {"txpool_content", Kind::Blocking, &detail::txpool_content},
    {"txpool_status", Kind::Inline, &detail::txpool_status},
};

void add(jsonrpc::MethodTable& table, const Chain& chain, const Method& m) {
    // Every handler holds its own copy of the handle, so a blocking call keeps
    // the chain alive until it ends.
    jsonrpc::SyncMethod handler = [chain, fn = m.handler](const jsonrpc::Params& params, const jsonrpc::CallContext&) {
        // The handler borrows the closure's own copy of the chain, not the reference given to add,
        // which may be gone by then. The call context is dropped here.
        return fn(chain, params);
    };
    // Only one branch runs, so the closure is moved once.
    auto r = m.kind == Kind::Blocking ? table.register_blocking_method(m.name, std::move(handler))
                                      : table.register_method(m.name, std::move(handler));
    // The names above are distinct and the table starts empty.
    TESSARIL_CHECK(r.has_value());
}

}  // namespace

// Takes the chain by value because the closures copy it again; the argument itself ends with this
// function.
jsonrpc::MethodTable build_module(Chain chain) {
    jsonrpc::MethodTable table;
    for (const Method& m : HEAD_METHODS) add(table, chain, m);
    filters::register_methods(table, chain);
    for (const Method& m : TAIL_METHODS) add(table, chain, m);
    return table;
}

}  // namespace tessaril_rpc::server
