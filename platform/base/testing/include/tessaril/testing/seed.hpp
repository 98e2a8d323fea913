#pragma once
// The seed of a randomized test: taken from TESSARIL_TEST_SEED when set, else
// drawn fresh, and printed either way so a failure can be replayed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace tessaril::testing {

inline std::uint64_t test_seed(const char* test_name = "") {
    std::uint64_t seed = 0;
    if (const char* env = std::getenv("TESSARIL_TEST_SEED"); env != nullptr && *env != '\0') {
        seed = std::strtoull(env, nullptr, 0);
    } else {
        std::random_device rd;
        seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }
    std::printf("random seed = %llu (%s; replay with TESSARIL_TEST_SEED)\n",
                static_cast<unsigned long long>(seed), test_name);
    return seed;
}

}  // namespace tessaril::testing
