#pragma once
// What the storage benchmarks share: a deterministic mixer for their inputs and
// a scratch database directory removed when the benchmark is done with it.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "tessaril/testing/scratch_dir.hpp"

namespace tessaril_storage::bench {

/// SplitMix64's finaliser: fixed inputs, so every run measures the same data.
inline std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

using BenchDir = tessaril::testing::ScratchDir;

}  // namespace tessaril_storage::bench
