#pragma once
// What the BFT node derives before it starts its engine: the consensus key
// (loaded or created), the node's address and moniker, its identity on the
// BFT network (a libp2p key pair from the same secret, hence its peer id),
// the signer and signed validator proof of a validator, the engine settings,
// the write-ahead-log location (its directory created) and the target time
// of every height. Logs "BFT consensus identity" under `tessaril_bft::node`.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tessaril/consensus_bft/engine_config.hpp"
#include "tessaril/consensus_bft/node.hpp"
#include "tessaril/consensus_bft/signing.hpp"
#include "tessaril/consensus_bft/state.hpp"
#include "tessaril/libp2p/keys.hpp"

namespace tessaril_bft::node {

namespace rt = tessaril::runtime;

struct StartUp {
    ed::PrivateKey key;
    Address address;
    /// The `moniker` setting as given ("" stays ""), else the address's text.
    std::string moniker;
    tessaril::libp2p::Keypair network_key;
    /// A validator's only; a node with `validator = false` signs nothing.
    std::unique_ptr<signing::Ed25519Signer> signer;
    /// The address's text and the encoded proof binding the consensus key to
    /// the peer id; a validator's only.
    std::optional<std::pair<std::string, tessaril::Bytes>> validator_proof;
    EngineConfig engine;
    std::filesystem::path wal_path;
    std::optional<ct::Duration> target_time;
};

/// The start-up's steps before the engine, in order; the first failure is
/// the error (a bad key file ends it before anything is logged).
[[nodiscard]] tessaril::Result<StartUp, Report> prepare(const BftConfig& bft, const std::filesystem::path& data_dir);

/// Starts the engine for a prepared node and hands back the application's
/// ends of its channels. The engine builder fills this in; tests put a
/// scripted engine here.
using StartEngine = std::function<rt::Task<tessaril::Result<app::Channels, Report>>(const StartUp&)>;

/// The BFT node: prepares, starts the engine, creates the application state
/// and runs the application loop. It never ends successfully; the report is
/// why it ended.
[[nodiscard]] rt::Task<Report> run(app::Chain chain, app::GenesisConfig genesis, BftConfig bft,
                                   std::filesystem::path data_dir, StartEngine start);

}  // namespace tessaril_bft::node
