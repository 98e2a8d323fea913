#pragma once
// The method table over the chain handle.
//
// Thread safety: the table is built once and read-only afterwards; its
// handlers run on many threads at once, each over its own copy of the
// chain handle.

#include "tessaril/consensus/chain.hpp"
#include "tessaril/jsonrpc/methods.hpp"

namespace tessaril_rpc::server {

using tessaril_consensus::chain::Chain;

/// The 34 methods over `chain`, in their registration order (the
/// subscription methods are added by subs::register_).
[[nodiscard]] tessaril::jsonrpc::MethodTable build_module(Chain chain);

}  // namespace tessaril_rpc::server
