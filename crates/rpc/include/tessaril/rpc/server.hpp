#pragma once
// The method table over the chain handle, and the block tag rule every
// block parameter goes through.
//
// Thread safety: the table is built once and read-only afterwards; its
// handlers run on many threads at once, each over its own copy of the
// chain handle.

#include <cstdint>
#include <string>
#include <string_view>

#include "tessaril/consensus/chain.hpp"
#include "tessaril/jsonrpc/methods.hpp"
#include "tessaril/result.hpp"
#include "tessaril/rpc/error.hpp"

namespace tessaril_rpc::server {

using tessaril_consensus::chain::Chain;

/// The 34 methods over `chain`, in their registration order (the
/// subscription methods are added by subs::register_).
[[nodiscard]] tessaril::jsonrpc::MethodTable build_module(Chain chain);

/// "earliest" is 0; "latest", "pending", "safe" and "finalized" are the head;
/// any other text is read as a quantity. The error text is the quantity
/// reader's message or the chain error's display text.
[[nodiscard]] tessaril::Result<std::uint64_t, std::string> resolve_block_number(const Chain& chain,
                                                                                std::string_view tag);

/// The library's error object of `error`.
[[nodiscard]] tessaril::jsonrpc::ErrorObject to_error_object(const RpcError& error);

}  // namespace tessaril_rpc::server
