/*
 * Runs a simulation with input recording on, then feeds the recorded calls to new drivers and
 * compares what comes out. Each node that still has a final driver gets its own fresh one, built
 * with the same address and validator set, and its calls are applied in recorded order. Outputs
 * are compared after each input and the kept state once at the end, so the first differing output
 * shows where a replay leaves the recording.
 */
#include <gtest/gtest.h>

#include "tessaril/core_driver/testing/simulation.hpp"

namespace {

using namespace qor_rarodadezuva_core_driver;
using namespace qor_rarodadezuva_core_driver::testing;
namespace ct = qor_rarodadezuva_core_types;

// A fresh driver fed an honest driver's recorded inputs gives the same
// outputs and ends in the same state: round state, tallies, certificates,
// round certificate, evidence.
TEST(Replay, AFreshDriverReproducesAnHonestOne) {
    std::size_t replayed = 0;
    for (std::uint64_t seed : {7ULL, 42ULL, 1234ULL}) {
        for (std::size_t n : {4, 7, 10}) {
            auto config = random_config(seed, n);
            config.record_inputs = true;
            const SimResult r = run_simulation(config);
            ASSERT_FALSE(r.failure) << *r.failure << " " << r.describe;
            // The set is rebuilt from the powers, so index i here must name the same validator as
            // node i of the simulation.
            const auto set = ct::testing::TestValidatorSet::make(config.powers.size(), config.powers);
            for (std::size_t i = 0; i < r.calls.size(); ++i) {
                if (!r.final_drivers[i]) continue;
                SCOPED_TRACE(r.describe + " node " + std::to_string(i));
                Driver<Ctx> fresh(Ctx{}, 1, set, set.get_by_index(i)->address, ct::ThresholdParams{});
                for (const auto& call : r.calls[i]) {
                    // A height change is replayed as its own call; it has no input to dereference
                    // and no outputs to compare.
                    if (call.move_to_height) {
                        fresh.move_to_height(call.height, set);
                        continue;
                    }
                    auto out = fresh.process(*call.input);
                    // A call to process that returns nothing is compared as an empty list.
                    EXPECT_EQ(out ? *out : std::vector<Output<Ctx>>{}, call.outputs);
                }
                const auto& honest = *r.final_drivers[i];
                EXPECT_EQ(fresh.round_state(), honest.round_state());
                EXPECT_EQ(fresh.vote_keeper(), honest.vote_keeper());
                EXPECT_EQ(fresh.proposal_keeper(), honest.proposal_keeper());
                EXPECT_EQ(fresh.polka_certificates(), honest.polka_certificates());
                EXPECT_EQ(fresh.commit_certificates(), honest.commit_certificates());
                EXPECT_EQ(fresh.round_certificate(), honest.round_certificate());
                EXPECT_EQ(fresh.last_prevote(), honest.last_prevote());
                EXPECT_EQ(fresh.last_precommit(), honest.last_precommit());
                ++replayed;
            }
        }
    }
    // Three seeds times three sizes give 9 runs, so passing needs some run to have replayed at
    // least two nodes.
    EXPECT_GT(replayed, 9u);
}

}  // namespace
