#pragma once
// eth_getLogs and the polling filters (eth_newFilter, eth_newBlockFilter,
// eth_uninstallFilter, eth_getFilterChanges, eth_getFilterLogs) with their
// registry.
//
// Thread safety: the registry is shared by every connection and guarded by
// its own mutex.

#include "tessaril/consensus/chain.hpp"
#include "tessaril/jsonrpc/methods.hpp"

namespace tessaril_rpc::filters {

using tessaril_consensus::chain::Chain;

/// Registers eth_getLogs, eth_newFilter, eth_newBlockFilter,
/// eth_uninstallFilter, eth_getFilterChanges and eth_getFilterLogs, in that
/// order, over `chain` and one registry of their own.
void register_methods(tessaril::jsonrpc::MethodTable& table, const Chain& chain);

}  // namespace tessaril_rpc::filters
