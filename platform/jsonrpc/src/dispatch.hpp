#pragma once
// From a request body to the response text: parsing, batches, dispatch by
// method name, the subscription methods, the response size limit.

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
};

/// Answers one body. `ctx` carries the connection (WebSocket only). The
/// server state and the body must outlive the call.
runtime::Task<DispatchOutput> dispatch_body(const ServerState& server, std::string_view body, CallContext ctx);

}  // namespace tessaril::jsonrpc::detail
