#pragma once
// eth_call and eth_estimateGas: the call object, execution over the head
// state, and the gas estimate's search.
//
// Every execution runs on a fresh overlay over the stored state and is
// dropped afterwards, so nothing a call does reaches the database. Calls run
// in the block after the head whatever block the request names: there is no
// historical state.
//
// Thread safety: both methods run on the blocking pool, many at once, each
// over its own copy of the chain handle. The readers and the search are pure.

#include <cstdint>
#include <functional>
#include <optional>

#include "tessaril/bytes.hpp"
#include "tessaril/consensus/chain.hpp"
#include "tessaril/evm/error.hpp"
#include "tessaril/evm_engine/result.hpp"
#include "tessaril/json/value.hpp"
#include "tessaril/jsonrpc/methods.hpp"
#include "tessaril/result.hpp"
#include "tessaril/rpc/error.hpp"
#include "tessaril/types/value.hpp"
#include "tessaril/uint256.hpp"

namespace tessaril_rpc::call {

using tessaril::Uint256;
using tessaril_consensus::chain::Chain;
using tessaril_types::AccountAddress;
using tessaril_types::Bytes32;

/// The largest gas limit a call or an estimate runs with, and the default.
inline constexpr std::uint64_t GAS_CAP = 30'000'000;
/// Intrinsic cost of a staking transaction before its data.
inline constexpr std::uint64_t STAKING_BASE_GAS = 21'000;

/// What a request's first parameter asks to run. Keys besides these
/// ("gasPrice", "maxFeePerGas", "nonce", access lists, ...) are ignored: a
/// call never pays for gas.
struct CallObject {
    AccountAddress from{};            ///< "from"; default the zero address
    std::optional<AccountAddress> to; ///< "to"; none is a contract creation
    std::optional<std::uint64_t> gas; ///< "gas"; none runs with GAS_CAP
    Uint256 value;                    ///< "value"; default 0
    tessaril::Bytes data;             ///< "data", else "input"; default empty
    friend bool operator==(const CallObject&, const CallObject&) = default;
};

/// Reads a call object. A value that is not an object gives every default,
/// and so does a key whose value is not a string (a non-string "data" also
/// stops "input" from being read). Keys are read in the order data/input,
/// value, gas, from, to; the first that fails decides the invalid-params
/// text, which is the field reader's message.
[[nodiscard]] tessaril::Result<CallObject, server::RpcError> parse_call_object(const tessaril::json::Value& value);

/// The block a call runs in: the one after the head, with the head's hash as
/// its randomness value and the head's timestamp.
struct CallEnv {
    Bytes32 hash;
    std::uint64_t number = 0;
    std::uint64_t timestamp = 0;
    friend bool operator==(const CallEnv&, const CallEnv&) = default;
};

/// The environment over the current head; an unreadable head is the
/// internal error with the chain error's text. Each thread remembers the
/// environment of the last head it decoded, keyed by that head's hash, so a
/// call under an unchanged head reads only the stored head hash.
[[nodiscard]] tessaril::Result<CallEnv, server::RpcError> call_env(const Chain& chain);

/// One execution of the call at a gas limit, as the estimate's search sees it.
using RunAt = std::function<tessaril::Result<tessaril::evm::ExecutionResult, tessaril_evm::EvmError>(std::uint64_t)>;

/// The estimate's search between the first run's gas used (which fails when
/// run as the limit) and `cap` (which succeeds): halves the gap until it is
/// at most max(hi / 64, 1) and answers the succeeding bound. `run` is called
/// at `cap` first, then at the gas used there, then once per halving.
///
/// Failures: a revert at the cap is the revert error; a halt at the cap is
/// -32000 "gas required exceeds allowance ({cap}): {reason}"; an executor
/// error at any step is -32000 with the executor error's text.
[[nodiscard]] tessaril::Result<std::uint64_t, server::RpcError> search_gas(std::uint64_t cap, const RunAt& run);

/// The estimate of a native staking transaction: 21,000 plus 16 per non-zero
/// and 4 per zero data byte. Nothing is executed.
[[nodiscard]] std::uint64_t staking_gas(tessaril::ByteView data) noexcept;

/// [callObject, block?] → the output as data; "to" is required. A revert is
/// code 3 with the output, a halt -32000 "execution halted: {reason}", an
/// executor error -32603.
[[nodiscard]] tessaril::jsonrpc::MethodResult eth_call(const Chain& chain, const tessaril::jsonrpc::Params& params);
/// [callObject, block?] → the gas estimate as a quantity; without "to" it
/// estimates a contract creation.
[[nodiscard]] tessaril::jsonrpc::MethodResult eth_estimate_gas(const Chain& chain,
                                                               const tessaril::jsonrpc::Params& params);

}  // namespace tessaril_rpc::call
