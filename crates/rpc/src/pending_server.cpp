// Placeholder until server.cpp lands; deleted with it.
#include "tessaril/rpc/server.hpp"

namespace tessaril_rpc::server {
tessaril::jsonrpc::MethodTable build_module(Chain) { return {}; }
}  // namespace tessaril_rpc::server
