#pragma once
// The handlers of the method table that read the chain, the pool and the
// staking records. Private to the crate; the helpers they share with the
// other method modules are in handler.hpp.
//
// Each handler borrows the table's chain handle for the call; all are safe
// to run on many threads at once.

#include "handler.hpp"
#include "tessaril/rpc/server.hpp"

namespace tessaril_rpc::server::detail {

// --- chain, block and account queries ----------------------------------------
[[nodiscard]] MethodResult web3_client_version(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult net_version(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult eth_chain_id(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult eth_block_number(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult eth_gas_price(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult eth_max_priority_fee_per_gas(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult eth_syncing(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult net_listening(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult eth_accounts(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult eth_get_balance(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult eth_get_transaction_count(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult eth_get_code(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult eth_get_storage_at(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult eth_get_block_by_number(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult eth_get_block_by_hash(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult eth_get_transaction_by_hash(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult eth_get_transaction_receipt(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult eth_get_block_transaction_count_by_number(const Chain& chain, const Params& params);

// --- transaction submission and pool inspection -------------------------------
[[nodiscard]] MethodResult eth_send_raw_transaction(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult txpool_content(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult txpool_status(const Chain& chain, const Params& params);

// --- staking queries ------------------------------------------------------------
[[nodiscard]] MethodResult tessaril_get_stake(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult tessaril_get_validator_snapshot(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult tessaril_get_validators(const Chain& chain, const Params& params);
[[nodiscard]] MethodResult tessaril_staking_info(const Chain& chain, const Params& params);

}  // namespace tessaril_rpc::server::detail
