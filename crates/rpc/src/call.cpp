#include "tessaril/rpc/call.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "tessaril/evm/constants.hpp"
#include "tessaril/evm/executor.hpp"
#include "tessaril/evm/state_overlay.hpp"
#include "tessaril/evm/statedb_store.hpp"
#include "tessaril/evm_engine/evm.hpp"
#include "tessaril/rpc/error.hpp"
#include "tessaril/rpc/hexfmt.hpp"
#include "tessaril/rpc/params.hpp"

namespace tessaril_rpc::call {
namespace {

namespace json = tessaril::json;
namespace evm = tessaril::evm;
using server::RpcError;
using tessaril::jsonrpc::MethodResult;
using tessaril::jsonrpc::Params;

template <class T>
using Result = tessaril::Result<T, RpcError>;

RpcError server_error(std::string message) { return RpcError{server::SERVER_CODE, std::move(message), std::nullopt}; }

// Reads `key` with `parse` into `field` when it is present as a string; any
// other JSON value leaves the field at its default.
template <class T, class Parse>
Result<void> read_string_field(const json::Value& object, std::string_view key, Parse parse, T& field) {
    const json::Value* v = object.find(key);
    if (v == nullptr) return {};
    const json::Text* s = v->as_string();
    if (s == nullptr) return {};
    auto r = parse(*s);
    if (!r) return server::invalid_params(r.error().message());
    field = std::move(*r);
    return {};
}

// Parameters 1 and 2 of both methods: the call object (required, any JSON
// value) and an optional block that must be a string or null and is then
// ignored, since every call runs over the head.
Result<CallObject> read_params(const Params& params) {
    server::ParamSequence seq(&params.value());
    const json::Value* object = seq.next();
    if (object == nullptr) return server::invalid_params("expected [callObject, block?]");
    if (const json::Value* block = seq.next(); block != nullptr && !block->is_null() && block->as_string() == nullptr)
        return server::invalid_params("block");
    return parse_call_object(*object);
}

std::uint64_t gas_limit_of(const CallObject& call) {
    return call.gas && *call.gas < GAS_CAP ? *call.gas : GAS_CAP;
}

// Each execution starts from a new overlay over the database as it is now and
// drops it, so blocks committed meanwhile are seen by later steps and nothing
// is ever written.
class Runner {
public:
    Runner(const Chain& chain, const CallEnv& env, const CallObject& call) : m_chain(chain), m_call(call) {
        m_context.prevrandao = env.hash;
        m_context.number = env.number;
        m_context.timestamp = env.timestamp;
    }

    tessaril::Result<evm::ExecutionResult, tessaril_evm::EvmError> operator()(std::uint64_t gas_limit) const {
        tessaril_evm::StateOverlay overlay(tessaril_evm::make_state_store(m_chain.state()));
        return EXECUTOR.simulate(overlay, m_context, m_call.from, m_call.to, m_call.data, m_call.value, gas_limit);
    }

private:
    static constexpr tessaril_evm::Executor EXECUTOR{tessaril_evm::PQ1_HEIGHT, evm::SPEC_CANCUN};

    const Chain& m_chain;
    const CallObject& m_call;
    tessaril_evm::SimulationContext m_context;
};

std::string halt_text(const evm::Halt& h) { return std::string(evm::name(h.reason)); }

}  // namespace

tessaril::Result<CallObject, RpcError> parse_call_object(const json::Value& value) {
    CallObject call;
    if (value.as_object() == nullptr) return call;

    // "input" is the newer name of "data"; a "data" key of any type wins.
    if (value.find("data") != nullptr) {
        TESSARIL_TRY(read_string_field(value, "data", hexfmt::parse_data, call.data));
    } else {
        TESSARIL_TRY(read_string_field(value, "input", hexfmt::parse_data, call.data));
    }
    TESSARIL_TRY(read_string_field(value, "value", hexfmt::parse_call_value, call.value));
    TESSARIL_TRY(read_string_field(value, "gas", hexfmt::parse_quantity, call.gas));
    TESSARIL_TRY(read_string_field(value, "from", hexfmt::parse_address, call.from));
    TESSARIL_TRY(read_string_field(value, "to", hexfmt::parse_address, call.to));
    return call;
}

tessaril::Result<CallEnv, RpcError> call_env(const Chain& chain) {
    // A block hash commits to its header, so the number and timestamp that go
    // with a head hash never change. Each pool thread keeps the environment of
    // the last head it decoded and, while that head stays, reads only the
    // 32-byte head hash instead of decoding the whole block with its
    // transactions on every call. Holding a value derived from its own key,
    // this memo cannot go stale; whatever misses takes the full read, which
    // also gives every failure its usual text.
    struct HeadMemo {
        std::optional<Bytes32> hash;
        CallEnv env;
    };
    thread_local HeadMemo memo;
    if (auto hash = chain.blocks().head_hash(); hash && *hash && memo.hash == **hash) return memo.env;

    auto head = chain.head_block();
    if (!head) return server::internal(head.error().message());
    const CallEnv env{head->header.hash(), head->header.number + 1, head->header.timestamp};
    memo.hash = env.hash;
    memo.env = env;
    return env;
}

tessaril::Result<std::uint64_t, RpcError> search_gas(std::uint64_t cap, const RunAt& run) {
    auto first = run(cap);
    if (!first) return server_error(first.error().message());
    if (const auto* r = std::get_if<evm::Revert>(&*first)) return server::revert_error(r->output);
    if (const auto* h = std::get_if<evm::Halt>(&*first))
        return server_error("gas required exceeds allowance (" + std::to_string(cap) + "): " + halt_text(*h));

    // The gas a successful run used is only a lower bound of the limit it
    // needs: refunds are netted out of it, and a frame may demand more gas
    // left than it goes on to spend (the 63/64 rule, the SSTORE stipend check).
    const std::uint64_t used = std::get<evm::Success>(*first).gas_used;
    auto at_used = run(used);
    if (!at_used) return server_error(at_used.error().message());
    if (std::holds_alternative<evm::Success>(*at_used)) return used;

    std::uint64_t lo = used;  // fails
    std::uint64_t hi = cap;   // succeeds
    for (;;) {
        if (hi - lo <= std::max<std::uint64_t>(hi / 64, 1)) return hi;
        const std::uint64_t mid = lo + (hi - lo) / 2;
        auto r = run(mid);
        if (!r) return server_error(r.error().message());
        if (std::holds_alternative<evm::Success>(*r)) hi = mid;
        else lo = mid;
    }
}

std::uint64_t staking_gas(tessaril::ByteView data) noexcept {
    const auto zeros = static_cast<std::uint64_t>(std::count(data.begin(), data.end(), std::uint8_t{0}));
    const std::uint64_t non_zeros = data.size() - zeros;
    return STAKING_BASE_GAS + 16 * non_zeros + 4 * zeros;
}

MethodResult eth_call(const Chain& chain, const Params& params) {
    auto call = read_params(params);
    if (!call) return server::to_error_object(call.error());
    if (!call->to) return server::to_error_object(server::invalid_params("missing 'to'"));
    auto env = call_env(chain);
    if (!env) return server::to_error_object(env.error());

    auto r = Runner(chain, *env, *call)(gas_limit_of(*call));
    if (!r) return server::to_error_object(server::internal(r.error().message()));
    if (auto* s = std::get_if<evm::Success>(&*r)) return json::Value(hexfmt::data(s->output));
    if (const auto* rv = std::get_if<evm::Revert>(&*r))
        return server::to_error_object(server::revert_error(rv->output));
    return server::to_error_object(server_error("execution halted: " + halt_text(std::get<evm::Halt>(*r))));
}

MethodResult eth_estimate_gas(const Chain& chain, const Params& params) {
    auto call = read_params(params);
    if (!call) return server::to_error_object(call.error());
    // Staking transactions never reach the interpreter: their cost is fixed
    // by their data alone.
    if (call->to == tessaril_evm::STAKING_ADDRESS) return json::Value(hexfmt::quantity(staking_gas(call->data)));

    const std::uint64_t cap = gas_limit_of(*call);
    auto env = call_env(chain);
    if (!env) return server::to_error_object(env.error());
    const Runner runner(chain, *env, *call);
    auto gas = search_gas(cap, std::cref(runner));
    if (!gas) return server::to_error_object(gas.error());
    return json::Value(hexfmt::quantity(*gas));
}

}  // namespace tessaril_rpc::call
