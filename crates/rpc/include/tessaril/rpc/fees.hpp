#pragma once
// eth_feeHistory over the stored headers and receipts.
//
// Thread safety: runs on the blocking pool, many at once.

#include "tessaril/consensus/chain.hpp"
#include "tessaril/jsonrpc/methods.hpp"

namespace tessaril_rpc::fees {

using tessaril_consensus::chain::Chain;

[[nodiscard]] tessaril::jsonrpc::MethodResult eth_fee_history(const Chain& chain,
                                                              const tessaril::jsonrpc::Params& params);

}  // namespace tessaril_rpc::fees
