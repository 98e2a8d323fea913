#pragma once
// A deterministic simulation of validators running the consensus core on
// scripted engines: timers on a virtual clock with the engine's generation
// check, a write-ahead log per node flushed where the engine flushes it, a
// gossip network that loses, delays, duplicates and reorders messages until
// a stabilisation time, value sync for a node's current height, crashes
// with replay from the log, and byzantine members under a third of the
// power. One seed fixes everything.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessaril/core_consensus/testing/engine.hpp"
#include "tessaril/core_driver/testing/simulation.hpp"

namespace qor_rarodadezuva_core_consensus::testing {

using Behaviour = qor_rarodadezuva_core_driver::testing::Behaviour;

struct CoreSimConfig {
    qor_rarodadezuva_core_driver::testing::SimConfig base;
    std::optional<ct::Duration> target_time;
    bool crash = false;             ///< one honest node crashes before stabilisation and restarts
    bool deferred_restart = false;  ///< restart by the deferred path (a wait in which sync may decide)
    bool cut_off = false;           ///< one honest node is cut off until stabilisation
    std::int64_t record_node = -1;  ///< keep this node's inputs and resumes (determinism)
    const SignatureScheme* signatures = nullptr;  ///< how every member signs and verifies (stand-ins when null)
};

[[nodiscard]] CoreSimConfig random_core_config(std::uint64_t seed, std::size_t validators);

struct Recorded {
    std::vector<CInput> inputs;                 ///< in handling order
    std::vector<std::vector<CResume>> resumes;  ///< per input, the answers given
    std::vector<std::string> effects;           ///< every effect, in order
    std::vector<std::uint64_t> lives;           ///< per input, the node's life (a new life is a new state)
};

struct CoreSimResult {
    std::optional<std::string> failure;
    std::uint64_t inputs = 0;
    std::uint64_t replays_compared = 0;  ///< restarts whose replayed driver state matched the one before the crash
    std::uint64_t replays_compared_deferred = 0;  ///< of these, restarts by the deferred path
    std::uint64_t replays_compared_certified = 0;  ///< of these, logs holding votes of a round certificate
    /// Polka certificates a node's driver took from a later publication of
    /// one it had been handed before.
    std::uint64_t polkas_republished_taken = 0;
    std::uint64_t end_ms = 0;
    std::string describe;
    std::optional<Recorded> recorded;
};

[[nodiscard]] CoreSimResult run_core_simulation(const CoreSimConfig& config);

}  // namespace qor_rarodadezuva_core_consensus::testing
