// Seeded simulations of validators running the core. Each seed prints its
// configuration when it fails; TESSARIL_TEST_SEED=<seed> runs that seed
// alone, TESSARIL_SIM_SEEDS=<n> sets how many seeds each size runs.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core_sim.hpp"

namespace {

using namespace qor_rarodadezuva_core_consensus::testing;

std::uint64_t seeds_per_size(std::uint64_t fallback) {
    if (const char* env = std::getenv("TESSARIL_SIM_SEEDS"); env != nullptr && *env != '\0')
        return std::strtoull(env, nullptr, 0);
    return fallback;
}

void run_seeds(std::size_t validators, std::uint64_t count, std::uint64_t salt) {
    std::uint64_t first = 1'000'000 * salt;
    if (const char* env = std::getenv("TESSARIL_TEST_SEED"); env != nullptr && *env != '\0') {
        first = std::strtoull(env, nullptr, 0);
        count = 1;
    }
    std::uint64_t failures = 0;
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        auto config = random_core_config(seed, validators);
        auto r = run_core_simulation(config);
        if (r.failure) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << " (" << validators << " validators) failed: " << *r.failure << "\n  "
                          << r.describe << "\n  replay: TESSARIL_TEST_SEED=" << seed
                          << " ./tessaril_core_consensus_sim_test --gtest_filter='*" << validators << "*'";
            if (failures >= 5) return;
        }
    }
}

TEST(CoreSimulation, FourEqualValidators) { run_seeds(4, seeds_per_size(2000), 4); }
TEST(CoreSimulation, SevenEqualValidators) { run_seeds(7, seeds_per_size(1000), 7); }
TEST(CoreSimulation, TenUnequalValidators) { run_seeds(10, seeds_per_size(500), 10); }

TEST(CoreSimulation, ReplayedInputsAndResumesGiveTheSameEffectsAndLogs) {
    for (std::uint64_t seed = 77; seed < 77 + 20; ++seed) {
        auto config = random_core_config(seed, 4);
        for (std::size_t i = 0; i < 4; ++i)
            if (config.base.behaviours[i] == Behaviour::Honest) config.record_node = static_cast<std::int64_t>(i);
        auto r = run_core_simulation(config);
        EXPECT_FALSE(r.failure) << "seed " << seed << ": " << r.failure.value_or("") << "\n  " << r.describe;
        ASSERT_TRUE(r.recorded);
        EXPECT_FALSE(r.recorded->effects.empty());
    }
}

}  // namespace

namespace {
// Prints one node's effects for a failing seed: TESSARIL_TEST_SEED=<seed>
// SIM_N=<validators> SIM_NODE=<index> with --gtest_also_run_disabled_tests.
TEST(CoreSimulation, DISABLED_Trace) {
    const char* seed_text = std::getenv("TESSARIL_TEST_SEED");
    const char* n_text = std::getenv("SIM_N");
    const char* node_text = std::getenv("SIM_NODE");
    if (seed_text == nullptr || n_text == nullptr || node_text == nullptr) GTEST_SKIP();
    auto config = random_core_config(std::strtoull(seed_text, nullptr, 0), std::strtoull(n_text, nullptr, 0));
    config.record_node = std::strtoll(node_text, nullptr, 0);
    auto r = run_core_simulation(config);
    for (const auto& e : r.recorded->effects) std::printf("%s\n", e.c_str());
    std::printf("%s\n", r.failure.value_or("-").c_str());
}
}  // namespace
