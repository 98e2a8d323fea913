#pragma once
// Process-wide chain values, set once at start-up from the genesis and read
// afterwards from any thread.
//
// Thread safety: each value is one 64-bit atomic cell read and written with
// relaxed ordering and no lock. That suffices because start-up writes them
// before the tasks that read them are started, and no reader derives
// anything from the order of two such reads.

#include <atomic>
#include <cstdint>

namespace tessaril_types::constants {

/// The chain id a legacy transaction signed without one (v of 27 or 28) is
/// taken to be signed for, and the id the executor, the pool and the RPC
/// server compare against. Default 734861 until start-up stores the genesis
/// chain id. Prefer the accessors below; they use the intended ordering.
extern std::atomic<std::uint64_t> RUNTIME_CHAIN_ID;

/// Start of the emission schedule, in seconds. Default 0 until start-up
/// stores the genesis `emission_start` (or its timestamp).
extern std::atomic<std::uint64_t> GENESIS_TIMESTAMP;

inline constexpr std::uint64_t DEFAULT_RUNTIME_CHAIN_ID = 734861;
inline constexpr std::uint64_t DEFAULT_GENESIS_TIMESTAMP = 0;

/// Relaxed load of RUNTIME_CHAIN_ID.
[[nodiscard]] inline std::uint64_t runtime_chain_id() noexcept {
    return RUNTIME_CHAIN_ID.load(std::memory_order_relaxed);
}
/// Relaxed store of RUNTIME_CHAIN_ID; called once at start-up.
inline void set_runtime_chain_id(std::uint64_t chain_id) noexcept {
    RUNTIME_CHAIN_ID.store(chain_id, std::memory_order_relaxed);
}
/// Relaxed load of GENESIS_TIMESTAMP.
[[nodiscard]] inline std::uint64_t genesis_timestamp() noexcept {
    return GENESIS_TIMESTAMP.load(std::memory_order_relaxed);
}
/// Relaxed store of GENESIS_TIMESTAMP; called once at start-up.
inline void set_genesis_timestamp(std::uint64_t seconds) noexcept {
    GENESIS_TIMESTAMP.store(seconds, std::memory_order_relaxed);
}

}  // namespace tessaril_types::constants
