#pragma once
// A deterministic simulation of validators running the driver, for tests.
//
// Only drivers run. Small stand-ins do what the consensus core would:
// check a message's height, its signer's membership, the proposer of a
// proposal and its signature; judge a value's validity; run the timers
// (propose, prevote, precommit, rebroadcast) on a virtual clock; buffer
// messages of the next heights; answer a peer that lags with the decided
// proposal and its commit certificate; and move to the next height after a
// decision.
//
// One seed fixes everything: the powers' assignment to behaviours, the
// stabilisation time, and every loss, delay, duplicate and reordering of
// the network, which misbehaves until the stabilisation time and delivers
// every message within a bound after it. Honest nodes relay each new
// message once. Byzantine members, holding less than a third of the power,
// equivocate proposals and votes to different peers, vote in far rounds,
// propose values every honest node judges Invalid, or stay silent.
//
// Every run checks agreement, validity, one decision per node and height,
// a decision within a fixed number of rounds after stabilisation, and
// bounded keeper memory. Not thread-safe; one run per call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessaril/core_driver/driver.hpp"
#include "tessaril/core_types/testing/test_context.hpp"

namespace qor_rarodadezuva_core_driver::testing {

using Ctx = qor_rarodadezuva_core_types::testing::TestContext;

enum class Behaviour : std::uint8_t { Honest, Silent, Equivocate, FarRounds, InvalidProposer };

struct SimConfig {
    std::uint64_t seed = 0;
    std::vector<std::uint64_t> powers;
    std::vector<Behaviour> behaviours;  ///< one per validator
    std::uint64_t heights = 3;          ///< heights every honest node must decide
    std::uint64_t stabilisation_ms = 0;
    /// Before stabilisation: the chance (in percent) that a message is lost
    /// or duplicated, and its largest delay; after it, the largest delay.
    std::uint32_t loss_percent = 20;
    std::uint32_t duplicate_percent = 10;
    std::uint64_t max_delay_before_ms = 400;
    std::uint64_t max_delay_after_ms = 40;
    /// Rounds a node may need, after stabilisation, to decide a height.
    std::uint32_t rounds_after_stabilisation = 0;  ///< 0: validators + 3
    bool record_inputs = false;  ///< keep every driver input of every honest node
};

/// A seeded configuration: `validators` is 4 or 7 (equal powers) or 10
/// (unequal powers), with byzantine members of a random kind holding less
/// than a third of the power.
[[nodiscard]] SimConfig random_config(std::uint64_t seed, std::size_t validators);

/// One driver call of an honest node, as the node made it.
struct DriverCall {
    bool move_to_height = false;
    std::uint64_t height = 0;       ///< move_to_height
    std::optional<Input<Ctx>> input;  ///< process
    std::vector<Output<Ctx>> outputs;
};

/// How much of each fault a run exercised, so that tests can check the
/// adversary is not idle.
struct SimStats {
    std::uint64_t messages_lost = 0;
    std::uint64_t messages_duplicated = 0;
    std::uint64_t vote_evidence = 0;      ///< equivocation pairs held by deciders
    std::uint64_t proposal_evidence = 0;  ///< proposal equivocation pairs held by deciders
    std::uint64_t late_decisions = 0;     ///< decisions in a round above 0
    std::uint64_t synced_decisions = 0;   ///< decisions reached through a sync answer
    std::uint64_t invalid_proposals = 0;  ///< proposals judged Invalid by an honest node
    std::uint64_t far_round_records = 0;  ///< keeper records more than 1 round above the decider's
};

struct SimResult {
    std::optional<std::string> failure;  ///< the first property that failed
    SimStats stats;
    std::uint64_t events = 0;
    std::uint64_t end_ms = 0;
    std::vector<std::vector<DriverCall>> calls;  ///< per validator, when recorded
    std::vector<std::optional<Driver<Ctx>>> final_drivers;  ///< per validator (honest ones), when recorded
    std::string describe;  ///< the configuration, for a failure message
};

[[nodiscard]] SimResult run_simulation(const SimConfig& config);

}  // namespace qor_rarodadezuva_core_driver::testing
