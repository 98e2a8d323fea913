#pragma once
// eth_getLogs and the polling filters (eth_newFilter, eth_newBlockFilter,
// eth_uninstallFilter, eth_getFilterChanges, eth_getFilterLogs) with their
// registry.
//
// Filters belong to no connection: any client that knows an id may poll or
// remove it. A restart forgets them all. Idle filters are evicted only when
// a filter is installed, so one that nobody polls stays usable until then.
//
// Thread safety: the registry is shared by every connection and guarded by
// its own mutex, held only for a lookup, an insert or a cursor update, never
// across a block read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "tessaril/consensus/chain.hpp"
#include "tessaril/jsonrpc/methods.hpp"

namespace tessaril_rpc::filters {

using tessaril_consensus::chain::Chain;

/// A filter not polled for this long is removed at the next install.
inline constexpr std::chrono::seconds IDLE_EXPIRY{300};
/// At most this many filters exist after an install; the least recently
/// polled ones make room.
inline constexpr std::size_t MAX_FILTERS = 1000;
/// eth_newFilter refuses a fromBlock this many blocks or more below the head.
inline constexpr std::uint64_t MAX_LOOK_BACK = 10'000;
/// One eth_getFilterChanges call on a log filter scans at most this many blocks.
inline constexpr std::uint64_t BLOCKS_PER_POLL = 10'000;

/// What the registry takes from its surroundings.
struct Options {
    /// Default (empty): the monotonic clock. Tests move time past the expiry.
    std::function<std::chrono::steady_clock::time_point()> now{};
    /// Default (empty): 64 bits from a generator seeded by the OS random
    /// source. The top bit is cleared from whatever this gives.
    std::function<std::uint64_t()> random{};
};

/// Registers eth_getLogs, eth_newFilter, eth_newBlockFilter,
/// eth_uninstallFilter, eth_getFilterChanges and eth_getFilterLogs, in that
/// order, over `chain` and one registry of their own.
void register_methods(tessaril::jsonrpc::MethodTable& table, const Chain& chain);
/// The same with the registry's clock and id source given.
void register_methods(tessaril::jsonrpc::MethodTable& table, const Chain& chain, Options options);

}  // namespace tessaril_rpc::filters
