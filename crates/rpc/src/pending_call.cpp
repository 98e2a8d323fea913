// Placeholder until call.cpp and fees.cpp land; deleted with them.
#include "tessaril/rpc/call.hpp"
#include "tessaril/rpc/fees.hpp"

namespace tessaril_rpc {
namespace call {
tessaril::jsonrpc::MethodResult eth_call(const Chain&, const tessaril::jsonrpc::Params&) {
    return tessaril::jsonrpc::ErrorObject::internal("pending");
}
tessaril::jsonrpc::MethodResult eth_estimate_gas(const Chain&, const tessaril::jsonrpc::Params&) {
    return tessaril::jsonrpc::ErrorObject::internal("pending");
}
}  // namespace call
namespace fees {
tessaril::jsonrpc::MethodResult eth_fee_history(const Chain&, const tessaril::jsonrpc::Params&) {
    return tessaril::jsonrpc::ErrorObject::internal("pending");
}
}  // namespace fees
}  // namespace tessaril_rpc
