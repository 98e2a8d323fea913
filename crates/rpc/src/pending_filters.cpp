// Placeholder until filters.cpp lands; deleted with it.
#include "tessaril/rpc/filters.hpp"

namespace tessaril_rpc::filters {
void register_methods(tessaril::jsonrpc::MethodTable&, const Chain&) {}
}  // namespace tessaril_rpc::filters
