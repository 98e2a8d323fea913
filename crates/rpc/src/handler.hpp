#pragma once
// What every method module of the crate (the server's own handlers, the
// filters, the calls and the fee history) shares when it answers a call: the
// request's "params" member and the result values. Private to the crate.
//
// Everything here is pure and thread-safe.

#include <string>
#include <utility>

#include "tessaril/jsonrpc/methods.hpp"
#include "tessaril/rpc/error.hpp"
#include "tessaril/rpc/params.hpp"

namespace tessaril_rpc::server::detail {

namespace jsonrpc = tessaril::jsonrpc;
using jsonrpc::MethodResult;
using jsonrpc::Params;

/// The "params" member for read_positional: nullptr when the request has none.
[[nodiscard]] inline const json::Value* params_value(const Params& params) noexcept {
    return params.is_absent() ? nullptr : &params.value();
}

/// A string result.
[[nodiscard]] inline MethodResult text_result(std::string text) { return jsonrpc::MethodValue(json::Value(std::move(text))); }
/// JSON text written by the method.
[[nodiscard]] inline MethodResult raw_result(std::string text) { return jsonrpc::MethodValue(jsonrpc::RawJson{std::move(text)}); }
/// The error object of `error`, as a handler returns it.
[[nodiscard]] inline MethodResult error_result(const RpcError& error) { return to_error_object(error); }

}  // namespace tessaril_rpc::server::detail
