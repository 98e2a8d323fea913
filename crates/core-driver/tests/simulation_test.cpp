/*
 * Runs the simulated network over ranges of seeds and fails when a result reports a failure.
 * random_config turns a seed and a validator count into a configuration and run_simulation plays
 * it, so those two numbers identify a run. The size tests share run_seeds, while the last two
 * tests check the generator itself: that faults do occur, and that faulty power stays under its
 * limit.
 */
#include "tessaril/core_driver/testing/simulation.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#ifndef TESSARIL_SIM_SEED_DIVISOR
// Divides the seed count in run_seeds, so a build can define 10 to run 80 seeds instead of 800. It
// must not be zero, and a divisor above a test's count leaves that test with no seeds, since the
// division rounds down.
#define TESSARIL_SIM_SEED_DIVISOR 1
#endif

namespace {

using namespace qor_rarodadezuva_core_driver::testing;

// Runs `count` seeds of one validator configuration, or only the seed in
// TESSARIL_TEST_SEED when it is set. A failing seed is printed with its
// configuration and the first property that broke.
void run_seeds(std::size_t validators, std::uint64_t first_seed, std::uint64_t count) {
    std::vector<std::uint64_t> seeds;
    if (const char* env = std::getenv("TESSARIL_TEST_SEED"); env != nullptr && *env != '\0') {
        // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so 010 means seed 8. Each
        // size test then runs this seed with its own validator count.
        seeds.push_back(std::strtoull(env, nullptr, 0));
    } else {
        for (std::uint64_t s = first_seed; s < first_seed + count / TESSARIL_SIM_SEED_DIVISOR; ++s) seeds.push_back(s);
    }
    std::size_t failures = 0;
    for (auto seed : seeds) {
        const SimResult r = run_simulation(random_config(seed, validators));
        // A lone seed prints its summary even when it passes.
        if (seeds.size() == 1)
            std::printf("%s: %llu events, ended at %llu ms\n", r.describe.c_str(),
                        static_cast<unsigned long long>(r.events), static_cast<unsigned long long>(r.end_ms));
        if (r.failure) {
            ++failures;
            ADD_FAILURE() << "simulation failed: " << *r.failure << "\n  " << r.describe
                          << "\n  replay with TESSARIL_TEST_SEED=" << seed;
            // ADD_FAILURE does not stop the test, so this return caps the reports at five.
            if (failures >= 5) return;
        }
    }
}

// The ranges start far enough apart that no seed number is shared between the size tests.
TEST(Simulation, FourEqualValidators) { run_seeds(4, 1, 800); }
TEST(Simulation, SevenEqualValidators) { run_seeds(7, 100'001, 700); }
TEST(Simulation, TenUnequalValidators) { run_seeds(10, 200'001, 500); }

// The faults the properties are checked under really happen: messages are
// lost and duplicated, members equivocate votes and proposals, vote in far
// rounds and propose invalid values, heights take more than one round, and
// lagging nodes decide through a sync answer.
TEST(Simulation, FaultsAreExercised) {
    // The counters are summed over 200 runs, so a single run need not show each kind of fault.
    SimStats total;
    for (std::uint64_t seed = 300'001; seed < 300'201; ++seed) {
        const auto r = run_simulation(random_config(seed, 7));
        ASSERT_FALSE(r.failure) << *r.failure << "\n  " << r.describe;
        total.messages_lost += r.stats.messages_lost;
        total.messages_duplicated += r.stats.messages_duplicated;
        total.vote_evidence += r.stats.vote_evidence;
        total.proposal_evidence += r.stats.proposal_evidence;
        total.late_decisions += r.stats.late_decisions;
        total.synced_decisions += r.stats.synced_decisions;
        total.invalid_proposals += r.stats.invalid_proposals;
        total.far_round_records += r.stats.far_round_records;
    }
    EXPECT_GT(total.messages_lost, 0u);
    EXPECT_GT(total.messages_duplicated, 0u);
    EXPECT_GT(total.vote_evidence, 0u);
    EXPECT_GT(total.proposal_evidence, 0u);
    EXPECT_GT(total.late_decisions, 0u);
    EXPECT_GT(total.synced_decisions, 0u);
    EXPECT_GT(total.invalid_proposals, 0u);
    EXPECT_GT(total.far_round_records, 0u);
    std::printf("lost %llu, duplicated %llu, vote evidence %llu, proposal evidence %llu, late %llu, synced %llu, "
                "invalid proposals %llu, far-round records %llu\n",
                static_cast<unsigned long long>(total.messages_lost),
                static_cast<unsigned long long>(total.messages_duplicated),
                static_cast<unsigned long long>(total.vote_evidence),
                static_cast<unsigned long long>(total.proposal_evidence),
                static_cast<unsigned long long>(total.late_decisions),
                static_cast<unsigned long long>(total.synced_decisions),
                static_cast<unsigned long long>(total.invalid_proposals),
                static_cast<unsigned long long>(total.far_round_records));
}

TEST(Simulation, ConfigurationsKeepByzantinePowerBelowAThird) {
    for (std::uint64_t seed = 0; seed < 300; ++seed) {
        for (std::size_t n : {4, 7, 10}) {
            const auto c = random_config(seed, n);
            std::uint64_t total = 0, byzantine = 0;
            for (std::size_t i = 0; i < n; ++i) {
                total += c.powers[i];
                if (c.behaviours[i] != Behaviour::Honest) byzantine += c.powers[i];
            }
            // Multiplying avoids the rounding of a division: power 1 of 4 passes as 3 < 4, while 1
            // of 3 fails because 3 < 3 is false.
            EXPECT_LT(byzantine * 3, total);
        }
    }
}

}  // namespace
