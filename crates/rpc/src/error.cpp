/*
 * Builds the error values the RPC handlers pass around, each a code, a message and optional data,
 * and turns them into the JSON-RPC error object.
 */
#include "tessaril/rpc/error.hpp"

#include <utility>

#include "tessaril/hex.hpp"

namespace tessaril_rpc::server {

RpcError invalid_params(std::string_view text) {
    std::string m = "invalid params: ";
    m += text;
    return RpcError{INVALID_PARAMS_CODE, std::move(m), std::nullopt};
}

RpcError internal(std::string_view error_message) {
    std::string m = "internal error: ";
    m += error_message;
    return RpcError{INTERNAL_CODE, std::move(m), std::nullopt};
}

// The message is the same for every revert; the returned bytes go into the data as prefixed hex,
// which is set even when the output is empty.
RpcError revert_error(tessaril::ByteView output) {
    return RpcError{REVERT_CODE, "execution reverted", tessaril::hex::encode_prefixed(output)};
}

RpcError limit_exceeded(std::string message) { return RpcError{LIMIT_CODE, std::move(message), std::nullopt}; }

tessaril::jsonrpc::ErrorObject to_error_object(const RpcError& error) {
    std::optional<tessaril::json::Value> data;
    if (error.data) data = tessaril::json::Value(*error.data);
    return tessaril::jsonrpc::ErrorObject(error.code, error.message, std::move(data));
}

}  // namespace tessaril_rpc::server
