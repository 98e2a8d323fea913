#pragma once
// The `run` command: brings a node up in one fixed order, waits for Ctrl-C
// (or, in the BFT mode, for the BFT node to end) and shuts down.
//
// Start-up: configuration, data directory, database, genesis, the
// process-wide chain id and emission start, the genesis block when the
// database has none, the validator key, the fork banner, pool and chain,
// the validator set from the stake records, the gossip network, one dial of
// each bootnode, the re-dial task, the JSON-RPC server, the transaction
// forwarder, the legacy producer, the gossip event loop, the periodic
// snapshots and, in the BFT mode, the BFT node; then the line
// "Tessaril node running ({} consensus). Ctrl-C to stop.".
//
// Shutdown in two stages. On Ctrl-C the run logs "shutting down", aborts the
// producer and the gossip event loop, asks the JSON-RPC server to stop and
// returns success. run_node then shuts the runtime down: every task still
// running is aborted at its next wait, a job already running on the
// blocking pool (a commit, an import) runs to its end while queued jobs
// never start, and the worker and pool threads are joined. Only then are the
// chain and the database released (NodeParts::release). The SIGINT handler
// is removed when the first Ctrl-C has been taken, so a second Ctrl-C during
// that wait ends the process at once with the default action; the
// database's writes are atomic batches, so what it holds stays whole.
//
// The subsystems the run starts come from a NodeParts: the chain side
// (database, genesis, chain, snapshots, BFT node) and the gossip and
// JSON-RPC sides, whose defaults stand for a build without them (the node
// runs alone).
//
// Thread safety: run_node blocks the calling plain thread; NodeParts calls
// are made from the run's task, one at a time, except where noted.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tessaril/error.hpp"
#include "tessaril/node/config.hpp"
#include "tessaril/node/producer.hpp"
#include "tessaril/node/tasks.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/runtime.hpp"
#include "tessaril/types/transaction.hpp"

namespace tessaril_node::run {

using tessaril::Error;
using tessaril::Result;
using tessaril::runtime::Task;

/// What the run reads of the genesis before the chain exists.
struct GenesisValues {
    std::uint64_t chain_id = 0;
    std::uint64_t timestamp = 0;
    std::optional<std::uint64_t> emission_start;  ///< when present, the emission clock starts here
    friend bool operator==(const GenesisValues&, const GenesisValues&) = default;
};

/// The subsystems a run starts. Each start-up call is made once, in the
/// order declared; an error ends the run with that error (the run adds the
/// context texts named below).
class NodeParts {
public:
    virtual ~NodeParts() = default;

    /// The runtime the node runs on, before any other call: parts put their
    /// blocking work (commits, imports, snapshot files) on its pool, which
    /// the shutdown lets finish. Default: unused.
    virtual void use_runtime(tessaril::runtime::Handle handle);

    // The chain side.

    /// Opens or creates the database under `data_dir`; its error is the run's.
    [[nodiscard]] virtual Result<void, Error> open_database(const std::filesystem::path& data_dir) = 0;
    /// Takes the genesis: `text` is the genesis file's content, or none for
    /// the built-in default. A document that is not a genesis fails with the
    /// JSON reader's error.
    [[nodiscard]] virtual Result<GenesisValues, Error> use_genesis(std::optional<std::string> text) = 0;
    /// Refuses a database that holds the chain of another genesis than the
    /// one taken (`source` names where it came from: the file, or the
    /// built-in default when no file exists), with both hashes and the
    /// source in the error: serving the stored chain under the other
    /// genesis's chain id would refuse every wallet's transaction. The chain
    /// id, which the genesis hash does not cover, is compared with the one
    /// stored at init the same way (a database without a stored id takes the
    /// genesis's id then). A database without a genesis passes. Default:
    /// passes.
    [[nodiscard]] virtual Result<void, Error> check_stored_genesis(const std::string& source);
    /// Whether the database holds a genesis already. An error counts as no
    /// genesis.
    [[nodiscard]] virtual Result<bool, Error> has_genesis() = 0;
    /// Writes the genesis block and its state.
    [[nodiscard]] virtual Result<void, Error> initialize_genesis() = 0;
    /// Builds the empty pool and the chain, with the genesis staking
    /// parameters.
    [[nodiscard]] virtual Result<void, Error> build_chain() = 0;
    /// Replaces the legacy validator set by the one of the stake records;
    /// the run adds "rebuilding validator set from staking records".
    [[nodiscard]] virtual Result<void, Error> rebuild_validator_set() = 0;
    /// The chain as the producer uses it; after build_chain.
    [[nodiscard]] virtual std::shared_ptr<producer::ProducerChain> producer_chain() = 0;
    /// Hands the chain the sender of the transactions its JSON-RPC clients
    /// submit (kept once).
    virtual void set_tx_sender(tessaril::runtime::mpsc::UnboundedSender<tessaril_types::Transaction> sender) = 0;
    /// Completes with the error of the first write or sync the database could
    /// not make (a full disk): the run then stops production and import,
    /// shuts down as on Ctrl-C and ends with "storage write failed" over
    /// that error. Default: never completes.
    virtual Task<Error> storage_failure();
    /// Runs the pool's stale rule on a timer (tasks::pool_upkeep), released
    /// like the other node tasks. Default: ends at once.
    virtual Task<void> pool_upkeep();
    /// The periodic snapshot task (spawned only when a directory and an
    /// interval are configured). Default: ends at once.
    virtual Task<void> periodic_snapshots(std::filesystem::path dir, std::uint64_t interval, std::uint64_t keep);
    /// The BFT node. Default: fails with "the BFT node is not available in
    /// this build".
    virtual Task<Result<void, Error>> bft_node(bft::BftConfig bft, std::filesystem::path data_dir);

    // The gossip network. The defaults are a node without one.

    /// Checks `p2p_addr`; the run adds "parsing p2p listen address".
    /// Default: accepted.
    [[nodiscard]] virtual Result<void, Error> parse_listen_address(const std::string& p2p_addr);
    /// Starts the network with the node key at `node_key`; answers the local
    /// peer id's text. The run adds "starting p2p". Default: none, nothing
    /// started.
    [[nodiscard]] virtual Result<std::optional<std::string>, Error> start_gossip(const std::filesystem::path& node_key);
    /// The command channel. Default: every command dropped.
    [[nodiscard]] virtual std::shared_ptr<tasks::GossipCommands> gossip_commands();
    /// The gossip event loop; ends when the network does. Default: waits
    /// until it is cancelled.
    virtual Task<void> gossip_event_loop(std::shared_ptr<tasks::PeerHead> peer_head, config::ConsensusMode mode);

    // The JSON-RPC server. The defaults are a node without one.

    /// Binds `addr` and serves; true when serving. The run adds "starting rpc
    /// server". Default: false.
    virtual Task<Result<bool, Error>> start_rpc(config::SocketAddr addr);
    /// Asks the server to stop; its outcome is not awaited. Default: nothing.
    virtual void stop_rpc();

    /// Called once the runtime has shut down (every task ended, every thread
    /// joined) and before the runtime object itself goes: releases what is
    /// bound to the runtime (the JSON-RPC server), the chain, then the
    /// database.
    virtual void release() = 0;
};

/// This build's parts: the database, the genesis, the chain, the gossip
/// network and the JSON-RPC server (chain_parts::make_chain_parts).
[[nodiscard]] std::unique_ptr<NodeParts> make_default_parts();

/// Settings of run_node.
struct RunOptions {
    std::size_t worker_threads = 0;  ///< Default 0: one per CPU the process may run on.
    /// Default 512 threads on the blocking pool; more jobs queue.
    std::size_t max_blocking_threads = 512;
    /// Default null: the system clock and the runtime's timers. Tests give a
    /// virtual clock.
    std::shared_ptr<producer::ProducerClock> producer_clock{};
};

/// The start-up, the wait and the first shutdown stage, as one task on the
/// runtime of `handle`. Success only after Ctrl-C. `parts` must outlive the
/// runtime.
Task<Result<void, Error>> start_and_wait(tessaril::runtime::Handle handle, std::filesystem::path config_path,
                                         NodeParts& parts, std::shared_ptr<producer::ProducerClock> clock);

/// The `run` command: builds the runtime, blocks on start_and_wait, then shuts
/// the runtime down and releases `parts` (see the file comment). Failing to
/// build the runtime gives the operating system's error.
[[nodiscard]] Result<void, Error> run_node(const std::filesystem::path& config_path, NodeParts& parts,
                                           RunOptions options = {});

/// The fork heights the start-up banner names.
inline constexpr std::uint64_t PQ1_HEIGHT = 1'070'000;
inline constexpr std::uint64_t FAIR1_HEIGHT = 1'100'000;
inline constexpr std::uint64_t FUND1_HEIGHT = 1'117'000;

}  // namespace tessaril_node::run
