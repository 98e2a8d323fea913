#pragma once
// eth_call and eth_estimateGas: the call object, execution over the head
// state, and the gas estimate's search.
//
// Thread safety: both run on the blocking pool, many at once, each over its
// own copy of the chain handle.

#include "tessaril/consensus/chain.hpp"
#include "tessaril/jsonrpc/methods.hpp"

namespace tessaril_rpc::call {

using tessaril_consensus::chain::Chain;

[[nodiscard]] tessaril::jsonrpc::MethodResult eth_call(const Chain& chain, const tessaril::jsonrpc::Params& params);
[[nodiscard]] tessaril::jsonrpc::MethodResult eth_estimate_gas(const Chain& chain,
                                                               const tessaril::jsonrpc::Params& params);

}  // namespace tessaril_rpc::call
