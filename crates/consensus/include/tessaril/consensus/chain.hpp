#pragma once
// The chain: one shared handle over the block store, the state database, the
// transaction pool, the legacy validator set and the staking parameters. It
// builds, seals and commits legacy blocks, validates and imports blocks from
// peers, and serves the BFT application's build, verify and commit calls.
//
//   Chain chain(state, blocks, pool, initial_set, params);
//   chain.set_validators(TESSARIL_TRY(chain::compute_validator_set(state)));
//   auto block = chain.produce_block(key, now, round);     // built, sealed, committed
//   auto receipts = peer_chain.import_block_at(*block, now);
//
// The block road: every write of one block goes into one `Stage` (a staging
// overlay over the database) and reaches the database as one atomic batch in
// `finalize`; a failed step drops the stage and leaves no trace.
//
// Thread safety: `Chain` is a shared pointer; copies share everything and may
// be used from any thread. One production mutex serialises building,
// validation, import, commit and checkpoints. The legacy set sits behind a
// reader-writer lock, taken alone and briefly and never while taking the
// production lock; the staking parameters never change and need no lock.
// Queries take no production lock and see the database before or after a
// block's batch, never a part of it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tessaril/consensus/error.hpp"
#include "tessaril/consensus/header.hpp"
#include "tessaril/consensus/stake.hpp"
#include "tessaril/consensus/validator.hpp"
#include "tessaril/evm/executor.hpp"
#include "tessaril/mempool/accounts.hpp"
#include "tessaril/mempool/error.hpp"
#include "tessaril/mempool/mempool.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/notify.hpp"
#include "tessaril/runtime/runtime.hpp"
#include "tessaril/storage/blockstore.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/storage/state.hpp"
#include "tessaril/types/block.hpp"

namespace tessaril_consensus::chain {

using tessaril_mempool::Mempool;
using tessaril_mempool::PoolError;
using tessaril_storage::blockstore::BlockStore;
using tessaril_storage::db::Database;
using tessaril_storage::db::StorageError;
using tessaril_types::block::BftData;
using tessaril_types::block::SigningKey;

/// The bft column key of a height's commit certificate: 'c' ‖ height (8, BE).
[[nodiscard]] std::array<std::uint8_t, 9> certificate_key(std::uint64_t height) noexcept;

/// The staged storage of one block: three handles over one staging overlay.
/// Nothing reaches the database until `db.commit_staged()`; dropping it
/// uncommitted leaves no trace.
struct Stage {
    Database db;
    StateDb state;
    BlockStore blocks;
};

/// What building returns: the block (header complete, unsealed), the stage
/// with its state writes, and one receipt per included transaction.
struct Built {
    Block block;
    Stage stage;
    std::vector<Receipt> receipts;
};

/// What validation returns on success: the stage and the receipts.
struct Validated {
    Stage stage;
    std::vector<Receipt> receipts;
};

/// The pool's view of accounts over a state handle (nonce and balance of the
/// committed state; a failed read gives the storage error's text).
[[nodiscard]] std::shared_ptr<const tessaril_mempool::AccountSource> account_source(const StateDb& state);

class Chain {
public:
    struct Options {
        /// Default: PQ-1 at 1,070,000 and the Cancun rules.
        tessaril_evm::Executor executor{};
        /// How `finalize` writes a stage's batch. Default (empty):
        /// `Database::commit_staged`. Tests put a failing writer here to prove
        /// a failed batch changes nothing.
        std::function<tessaril::Result<void, StorageError>(const Database&)> write_batch{};
    };

    /// `state` and `blocks` are direct handles of one database. `validators` is
    /// the first legacy set (the run command replaces it from the stake records
    /// with `set_validators` before sharing the handle); `params` the staking
    /// parameters, fixed for the handle's life.
    Chain(StateDb state, BlockStore blocks, std::shared_ptr<Mempool> mempool, validator::ValidatorSet validators,
          StakingParams params, Options options);
    Chain(StateDb state, BlockStore blocks, std::shared_ptr<Mempool> mempool, validator::ValidatorSet validators,
          StakingParams params)
        : Chain(std::move(state), std::move(blocks), std::move(mempool), std::move(validators), params, Options{}) {}

    // --- queries (no production lock) ------------------------------------

    /// The head block; `NotInitialized` without a head hash or its block.
    [[nodiscard]] tessaril::Result<Block, ConsensusError> head_block() const;
    /// The head number; 0 on an uninitialized database.
    [[nodiscard]] tessaril::Result<std::uint64_t, ConsensusError> head_number() const;
    /// The head block's timestamp (reads and decodes the whole head block).
    [[nodiscard]] tessaril::Result<std::uint64_t, ConsensusError> head_timestamp() const;
    /// A copy of the legacy set, taken under its read lock.
    [[nodiscard]] validator::ValidatorSet validators() const;
    [[nodiscard]] tessaril::Result<std::optional<std::vector<ValidatorSnapshotEntry>>, ConsensusError>
    validator_snapshot(std::uint64_t height) const;
    /// Canonical blocks from..=to in order, ending early (silently) at the first
    /// number that is absent or unreadable.
    [[nodiscard]] std::vector<Block> blocks_in_range(std::uint64_t from, std::uint64_t to) const;
    /// The stored commit certificate bytes of a height, unchanged.
    [[nodiscard]] tessaril::Result<std::optional<tessaril::Bytes>, ConsensusError> commit_certificate(
        std::uint64_t height) const;
    /// The legacy proposer of the block after the head at `round`; none with
    /// an empty set; the error of `head_block` unchanged.
    [[nodiscard]] tessaril::Result<std::optional<AccountAddress>, ConsensusError> proposer_at_round(
        std::uint64_t round) const;

    // --- handle operations -----------------------------------------------

    /// A new stage over the chain's database with a fresh empty overlay.
    [[nodiscard]] Stage stage() const;
    /// Admits a transaction to the pool; wakes the producer when the pool has
    /// a ready transaction and forwards a copy on the outbound channel when set.
    [[nodiscard]] tessaril::Result<Bytes32, PoolError> submit_transaction(Transaction tx) const;
    /// Sets the outbound channel once; later calls are ignored.
    void set_tx_sender(tessaril::runtime::mpsc::UnboundedSender<Transaction> sender) const;
    /// Completes when the work notifier fires. One notification given while
    /// nobody waits is kept and completes the next wait at once; a wait
    /// cancelled or abandoned inside a select keeps that permit. Safe to cancel.
    [[nodiscard]] tessaril::runtime::Task<void> wait_for_work() const;
    /// The work notifier itself, for `runtime::on_notified` in a select.
    [[nodiscard]] tessaril::runtime::Notifier& work() const noexcept;
    /// A RocksDB checkpoint of the database in `dir` under the production
    /// lock; returns the head number it holds.
    [[nodiscard]] tessaril::Result<std::uint64_t, ConsensusError> checkpoint(const std::filesystem::path& dir) const;
    /// Replaces the legacy set under its write lock (start-up only).
    void set_validators(validator::ValidatorSet set) const;

    [[nodiscard]] const StateDb& state() const noexcept;
    [[nodiscard]] const BlockStore& blocks() const noexcept;
    [[nodiscard]] const std::shared_ptr<Mempool>& mempool() const noexcept;
    /// A copy of the staking parameters, fixed at construction.
    [[nodiscard]] StakingParams params() const;

    // --- building and legacy production ------------------------------------

    /// Legacy production: checks the slot and the lottery, builds on the head,
    /// seals with `key` and commits.
    [[nodiscard]] tessaril::Result<Block, ConsensusError> produce_block(const SigningKey& key,
                                                                        std::uint64_t timestamp,
                                                                        std::uint64_t round) const;
    /// A BFT proposal on the head (timestamp at least the parent's); nothing is committed.
    /// With `max_bytes`, only the longest prefix of the pool's candidates
    /// whose block JSON (header and BFT data included) fits in it is offered;
    /// the rest stay in the pool for later blocks.
    [[nodiscard]] tessaril::Result<Block, ConsensusError> bft_build_block(
        const AccountAddress& beneficiary, std::uint64_t timestamp, std::uint64_t round, BftData bft,
        std::optional<std::size_t> max_bytes = std::nullopt) const;

    // --- validation and import -----------------------------------------------

    /// Validates a legacy block against the head and commits it.
    [[nodiscard]] tessaril::Result<std::vector<Receipt>, ConsensusError> import_block_at(Block block,
                                                                                       std::uint64_t now) const;
    /// Checks a BFT block against the head; keeps nothing.
    [[nodiscard]] tessaril::Result<void, ConsensusError> bft_verify_block(const Block& block,
                                                                          const AccountAddress& staker,
                                                                          bool check_future, std::uint64_t now) const;
    /// Validates a decided BFT block and commits it with its certificate.
    [[nodiscard]] tessaril::Result<std::vector<Receipt>, ConsensusError> bft_commit_block(
        const Block& block, const AccountAddress& staker, tessaril::ByteView certificate) const;

    // --- the steps, for callers that hold the production lock (and tests) ---

    /// Builds the next block on `parent` into a new stage (production lock held by the caller).
    /// `max_bytes` as in `bft_build_block`; legacy production passes none.
    [[nodiscard]] tessaril::Result<Built, ConsensusError> build_stage(
        const Block& parent, const AccountAddress& beneficiary, std::uint64_t timestamp, std::uint64_t round,
        std::optional<BftData> bft, std::optional<std::size_t> max_bytes = std::nullopt) const;
    /// Validates `block` on `parent` in the fixed check order (production lock held by the caller).
    [[nodiscard]] tessaril::Result<Validated, ConsensusError> validate_stage(
        const Block& parent, const Block& block, bool check_future, std::uint64_t now,
        const std::optional<AccountAddress>& staker) const;
    /// Adds the block records, missed-slot accounting (legacy) and the snapshot
    /// for number + 2 to the stage; returns the legacy set that follows.
    [[nodiscard]] tessaril::Result<validator::ValidatorSet, ConsensusError> commit_block(
        const Stage& stage, const Block& block, const std::vector<Receipt>& receipts, bool legacy) const;
    /// Writes the stage as one batch, installs the new set, cleans the pool.
    [[nodiscard]] tessaril::Result<void, ConsensusError> finalize(Stage stage, const Block& block,
                                                                  validator::ValidatorSet set) const;

private:
    struct Inner;
    std::shared_ptr<Inner> m_inner;
};

}  // namespace tessaril_consensus::chain
