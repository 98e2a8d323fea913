// Seeded simulations of validators running the core. Each seed prints its
// configuration when it fails; TESSARIL_TEST_SEED=<seed> runs that seed
// alone, TESSARIL_SIM_SEEDS=<n> sets how many seeds each size runs and
// TESSARIL_SIM_FIRST_SEED=<seed> where they start (for sweeps beyond the
// seeds CI runs).

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core_sim.hpp"
#include "ed25519_signatures.hpp"

namespace {

using namespace qor_rarodadezuva_core_consensus::testing;

std::uint64_t seeds_per_size(std::uint64_t fallback) {
    if (const char* env = std::getenv("TESSARIL_SIM_SEEDS"); env != nullptr && *env != '\0')
        return std::strtoull(env, nullptr, 0);
    return fallback;
}

void run_seeds(std::size_t validators, std::uint64_t count, std::uint64_t salt, const SignatureScheme* signatures = nullptr) {
    std::uint64_t first = 1'000'000 * salt;
    if (const char* env = std::getenv("TESSARIL_SIM_FIRST_SEED"); env != nullptr && *env != '\0')
        first = std::strtoull(env, nullptr, 0);
    if (const char* env = std::getenv("TESSARIL_TEST_SEED"); env != nullptr && *env != '\0') {
        first = std::strtoull(env, nullptr, 0);
        count = 1;
    }
    std::uint64_t failures = 0, compared = 0, deferred = 0, certified = 0, republished = 0;
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        auto config = random_core_config(seed, validators);
        config.signatures = signatures;
        auto r = run_core_simulation(config);
        compared += r.replays_compared;
        deferred += r.replays_compared_deferred;
        certified += r.replays_compared_certified;
        republished += r.polkas_republished_taken;
        if (r.failure) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << " (" << validators << " validators) failed: " << *r.failure << "\n  "
                          << r.describe << "\n  replay: TESSARIL_TEST_SEED=" << seed
                          << " ./tessaril_core_consensus_sim_test --gtest_filter='*" << validators << "*'";
            if (failures >= 5) return;
        }
    }
    // Some crash of these runs kept a complete log, so the replay check ran,
    // by both restart paths and over logged round-certificate votes.
    if (count >= 100) {
        EXPECT_GT(compared, 0u) << validators << " validators";
        EXPECT_GT(compared - deferred, 0u) << validators << " validators, zero-delay restarts";
        EXPECT_GT(deferred, 0u) << validators << " validators, deferred restarts";
        EXPECT_GT(certified, 0u) << validators << " validators, round-certificate votes";
        EXPECT_GT(republished, 0u) << validators << " validators, republished polka certificates";
    }
    if (std::getenv("TESSARIL_SIM_STATS") != nullptr)
        std::printf("%zu validators, %llu seeds: %llu replays compared, %llu deferred, %llu with round-certificate votes; "
                    "%llu polka certificates taken from a republication\n",
                    validators, static_cast<unsigned long long>(count), static_cast<unsigned long long>(compared),
                    static_cast<unsigned long long>(deferred), static_cast<unsigned long long>(certified),
                    static_cast<unsigned long long>(republished));
}

// Seeds outside the CI ranges that failed under earlier forms of the
// simulation, each for its own reason; their courses differ now, but each
// must still pass.
TEST(CoreSimulation, SeedsThatOnceFailed) {
    struct Case {
        std::uint64_t seed;
        std::size_t validators;
        const char* what;
    };
    const Case cases[] = {
        {10001759, 10, "locks split by an equivocating proposer; the proof of lock's republications were deduplicated"},
        {10011792, 10, "the same, decided only in round 26"},
        {10015521, 10, "a logged late precommit, which a replay hands the driver"},
        {4000395, 4, "a crash while waiting to replay"},
        {40000135, 4, "crashes after stabilisation, rounds counted from round 0"},
    };
    for (const auto& c : cases) {
        auto r = run_core_simulation(random_core_config(c.seed, c.validators));
        EXPECT_FALSE(r.failure) << c.what << ": " << r.failure.value_or("") << "\n  " << r.describe;
    }
}

TEST(CoreSimulation, FourEqualValidators) { run_seeds(4, seeds_per_size(2000), 4); }
TEST(CoreSimulation, SevenEqualValidators) { run_seeds(7, seeds_per_size(1000), 7); }
TEST(CoreSimulation, TenUnequalValidators) { run_seeds(10, seeds_per_size(500), 10); }

// The same runs with every vote, proposal and certificate signed and
// verified by Ed25519, fewer seeds (TESSARIL_ED25519_SEEDS sets how many
// each size runs; sanitizer builds run a fifth).
std::uint64_t ed25519_seeds(std::uint64_t fallback) {
    if (const char* env = std::getenv("TESSARIL_ED25519_SEEDS"); env != nullptr && *env != '\0')
        return std::strtoull(env, nullptr, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return fallback / 5;
#else
    return fallback;
#endif
}

TEST(CoreSimulation, Ed25519FourSevenAndTenValidators) {
    const Ed25519Signatures signatures(16);
    // The scheme itself: a member's own vote verifies; one made by another
    // member in its name, or altered after signing, does not.
    const auto own = signatures.sign(tc::TestVote{ct::VoteType::Prevote, 1, ct::Round::some(0), ct::NilOrVal<tc::TestValueId>::nil(),
                                                  tc::TestAddress::of(2), std::nullopt});
    ASSERT_TRUE(signatures.verify(own));
    ASSERT_FALSE(signatures.verify(ct::SignedVote<Ctx>{own.message, signatures.sign_vote(tc::TestAddress::of(3), own.message)}));
    auto altered = own;
    altered.message.round = ct::Round::some(1);
    ASSERT_FALSE(signatures.verify(altered));
    run_seeds(4, ed25519_seeds(150), 40, &signatures);
    run_seeds(7, ed25519_seeds(100), 70, &signatures);
    run_seeds(10, ed25519_seeds(50), 100, &signatures);
}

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
