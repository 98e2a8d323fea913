#pragma once
// The JSON-RPC error objects every method answers with. Clients read these
// codes and messages, so both are fixed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessaril/bytes.hpp"
#include "tessaril/jsonrpc/error.hpp"

namespace tessaril_rpc::server {

inline constexpr std::int32_t INVALID_PARAMS_CODE = -32602;
inline constexpr std::int32_t INTERNAL_CODE = -32603;
/// A reverted call, with the revert output as data.
inline constexpr std::int32_t REVERT_CODE = 3;
/// A call or estimate that failed in the EVM.
inline constexpr std::int32_t SERVER_CODE = -32000;
/// A log query beyond its range or result limit.
inline constexpr std::int32_t LIMIT_CODE = -32005;

/// One JSON-RPC error object: {"code", "message"} and "data" when present.
struct RpcError {
    std::int32_t code = INTERNAL_CODE;
    std::string message;
    std::optional<std::string> data;  ///< written as a JSON string when present
    friend bool operator==(const RpcError&, const RpcError&) = default;
};

/// -32602, "invalid params: " and `text`.
[[nodiscard]] RpcError invalid_params(std::string_view text);
/// -32603, "internal error: " and the failed operation's display text.
[[nodiscard]] RpcError internal(std::string_view error_message);
/// 3, "execution reverted", data the output in data form ("0x" when empty).
[[nodiscard]] RpcError revert_error(tessaril::ByteView output);
/// -32005 with `message` alone (the log queries' limits).
[[nodiscard]] RpcError limit_exceeded(std::string message);

/// The library's error object of `error`.
[[nodiscard]] tessaril::jsonrpc::ErrorObject to_error_object(const RpcError& error);

}  // namespace tessaril_rpc::server
