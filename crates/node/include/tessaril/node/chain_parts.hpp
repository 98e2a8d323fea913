#pragma once
// The chain side of the node as the commands use it: the built-in default
// genesis, genesis loading, the database opening, the producer's view of the
// chain, and the NodeParts of a node over a real database and chain with its
// JSON-RPC server.
//
//   auto storage = TESSARIL_TRY(chain_parts::open_db(cfg.data_dir));   // "opening database" on failure
//   auto genesis = TESSARIL_TRY(chain_parts::load_genesis(cfg.genesis));
//
// Blocking work: the producer's view runs each block production on the
// runtime's blocking pool. A producer cancelled while a block is being built
// stops waiting for it, but the job itself runs to its end (the block is
// committed whole or not at all); the runtime's shutdown waits for it, and
// only then are the chain and the database released.
//
// Thread safety: the free functions share no state. The producer view may be
// called from any task; the chain synchronises itself.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "tessaril/consensus/chain.hpp"
#include "tessaril/consensus/genesis.hpp"
#include "tessaril/error.hpp"
#include "tessaril/node/producer.hpp"
#include "tessaril/node/run.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/runtime.hpp"
#include "tessaril/storage/blockstore.hpp"
#include "tessaril/storage/error.hpp"
#include "tessaril/storage/state.hpp"

namespace tessaril_node::chain_parts {

using tessaril_consensus::chain::Chain;
using tessaril_consensus::genesis::GenesisConfig;

/// Chain id of the built-in default genesis.
inline constexpr std::uint64_t DEFAULT_CHAIN_ID = 734861;
/// Timestamp of the built-in default genesis: 2024-01-01 00:00:00 UTC.
inline constexpr std::uint64_t DEFAULT_TIMESTAMP = 1704067200;
/// Extra data of the built-in default genesis header.
inline constexpr std::string_view DEFAULT_EXTRA_DATA = "Tessaril Genesis";

/// The genesis used when no genesis file exists: DEFAULT_CHAIN_ID,
/// DEFAULT_TIMESTAMP, no accounts, validators or stakes, no `bft` section, no
/// emission start, DEFAULT_EXTRA_DATA.
[[nodiscard]] GenesisConfig default_genesis();

/// A genesis document; a failure is the JSON reader's message with its
/// position, no context added. A document whose balances, stakes and
/// unbonding amounts together exceed 2^256 - 1 wei is refused with
/// GENESIS_SUPPLY_OVERFLOW: no balance could then be kept exactly, and a
/// transfer to an account holding nearly all of it would wrap.
[[nodiscard]] tessaril::Result<GenesisConfig, tessaril::Error> parse_genesis(std::string_view text);

inline constexpr std::string_view GENESIS_SUPPLY_OVERFLOW =
    "genesis total supply (balances, stakes and unbonding amounts) exceeds 2^256 - 1 wei";

/// The hash of the genesis block that `genesis` gives, computed over an empty
/// scratch database of its own (removed afterwards), so the node's database
/// is neither read nor written.
[[nodiscard]] tessaril::Result<tessaril_types::Bytes32, tessaril::Error> genesis_block_hash(
    const GenesisConfig& genesis);

/// The genesis at `path`: the built-in default when the operating system
/// reports no metadata for the path, else the file read whole as UTF-8 and
/// parsed. A path naming a directory, an unreadable file or a bad document
/// fails with the underlying text and no context. Writes no log line.
[[nodiscard]] tessaril::Result<GenesisConfig, tessaril::Error> load_genesis(const std::filesystem::path& path);

/// The two handles over one database.
struct Storage {
    tessaril_storage::state::StateDb state;
    tessaril_storage::blockstore::BlockStore blocks;
};

/// Opens (creating it and its parents when missing) the database in
/// `data_dir`/"db" with the node's fixed options. A failure is the storage
/// error's text under the context "opening database".
/// `on_write_failure`, when given, hears of the first write or sync the
/// database could not make (see Database::Options).
[[nodiscard]] tessaril::Result<Storage, tessaril::Error> open_db(
    const std::filesystem::path& data_dir,
    std::function<void(const tessaril_storage::db::StorageError&)> on_write_failure = {});

/// The producer's view of `chain`; production runs on the blocking pool of
/// `handle`'s runtime, which must outlive every call.
[[nodiscard]] std::shared_ptr<producer::ProducerChain> make_producer_chain(Chain chain,
                                                                          tessaril::runtime::Handle handle);

/// The parts of a node over a real database and chain, with the JSON-RPC
/// server on `rpc_addr` (the method module, the subscription watcher and its
/// methods) and the gossip network (its key at the path start_gossip is
/// given, its events taken by gossip_loop::run).
[[nodiscard]] std::unique_ptr<run::NodeParts> make_chain_parts();

}  // namespace tessaril_node::chain_parts
