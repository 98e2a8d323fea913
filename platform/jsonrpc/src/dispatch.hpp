#pragma once
// From a request body to the response text: parsing, batches, dispatch by
// method name, the subscription methods, the response size limit.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state.hpp"

namespace tessaril::jsonrpc::detail {

struct DispatchOutput {
    /// The response body; empty when every call was a notification.
    std::string text;
    /// Subscriptions answered in `text`, to settle once it is queued.
    std::vector<QueuedAnswer> answers;
    /// Set instead of `text` when the answer was written by the pool thread
    /// that made it (see EarlyAnswer).
    std::optional<PreWritten> written;
    /// Set instead when the answer is still being made on the pool, whose
    /// thread writes it and tells the connection (EarlyAnswer::ahead).
    bool ahead = false;
};

/// Answers one body. `ctx` carries the connection (WebSocket only). The
/// server state and the body must outlive the call. With `early`, a single
/// call to a method of the blocking pool has its answer written by the pool
/// thread, and with `early->ahead` the call returns before that answer is made.
runtime::Task<DispatchOutput> dispatch_body(const ServerState& server, std::string_view body, CallContext ctx,
                                            const EarlyAnswer* early = nullptr);

}  // namespace tessaril::jsonrpc::detail
