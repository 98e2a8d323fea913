#include "tessaril/types/constants.hpp"

namespace tessaril_types::constants {

// Lock-free on every target the node runs on; a lock behind the atomic would
// make the decoder's one read of the chain id a point of contention.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

std::atomic<std::uint64_t> RUNTIME_CHAIN_ID{DEFAULT_RUNTIME_CHAIN_ID};
std::atomic<std::uint64_t> GENESIS_TIMESTAMP{DEFAULT_GENESIS_TIMESTAMP};

}  // namespace tessaril_types::constants
