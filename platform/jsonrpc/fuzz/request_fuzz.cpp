// Arbitrary text as a JSON-RPC request body, answered by the dispatcher
// over a small method table: sync, async and failing methods, and a
// subscription pair (refused over HTTP). Every body gets an answer that is
// one JSON value, or no answer when every call was a notification, and each
// response object names version "2.0". The response limit is small, so the
// size refusal is reached too.
//
// Seed corpus (fuzz/corpus): a call, a batch, a notification, the subscription pair.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "../src/dispatch.hpp"
#include "tessaril/json/value.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::jsonrpc;

constexpr std::size_t MAX_RESPONSE_BYTES = 1024;

// Registration fails only on a taken name, and every name here is distinct,
// so its results are dropped.
std::shared_ptr<const MethodTable> make_table() {
    auto table = std::make_shared<MethodTable>();
    (void)table->register_method("echo", [](const Params& p, const CallContext&) -> MethodResult {
        return MethodValue{p.value()};
    });
    (void)table->register_method("raw", [](const Params& p, const CallContext&) -> MethodResult {
        return MethodValue{RawJson{p.text()}};
    });
    (void)table->register_method("fail", [](const Params&, const CallContext&) -> MethodResult {
        return ErrorObject::invalid_params("no");
    });
    (void)table->register_method("throw", [](const Params&, const CallContext&) -> MethodResult {
        throw std::runtime_error("handler failed");
    });
    (void)table->register_async_method("later", [](Params p, CallContext) -> runtime::Task<MethodResult> {
        co_return MethodValue{p.value()};
    });
    (void)table->register_subscription("sub", "note", "unsub",
                                       [](Params, PendingSubscription) -> runtime::Task<void> { co_return; });
    return table;
}

struct Fixture {
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1}};
    jsonrpc::detail::ServerState state{rt.handle(), ServerOptions{.max_response_bytes = MAX_RESPONSE_BYTES}};
    Fixture() { state.table = make_table(); }
};

bool names_version(const json::Value& response) {
    const json::Value* version = response.find("jsonrpc");
    return version && version->as_string() && *version->as_string() == "2.0";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture* fixture = new Fixture();  // lives for the process: the runtime's threads outlast any input
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const CallContext ctx(fixture->rt.handle(), Transport::Http, 1, MAX_RESPONSE_BYTES);
    auto out = fixture->rt.block_on(jsonrpc::detail::dispatch_body(fixture->state, body, ctx));
    if (!out) __builtin_trap();  // the dispatcher itself never fails
    if (out->text.empty()) return 0;
    auto answer = json::Value::parse(out->text);
    if (!answer) __builtin_trap();
    if (const auto* batch = answer->as_array()) {
        if (batch->empty()) __builtin_trap();
        for (const auto& response : *batch)
            if (!names_version(response)) __builtin_trap();
    } else if (!names_version(*answer)) {
        __builtin_trap();
    }
    return 0;
}
