#pragma once
// The peer event loop: takes the gossip network's events one at a time,
// feeds peer transactions to the pool, imports peer blocks, serves the
// local chain to peers that catch up and drives our own catch-up, recording
// the highest head peers announce for the producer's hold-back.
//
//   co_await gossip_loop::run(std::move(events), chain, commands_tx, peer_head, mode, clock);
//
// The loop reaches the chain through `PeerChain`, so its rules run on a fake
// chain in tests. Imports run on the runtime's blocking pool: a loop aborted
// at shutdown stops waiting for an import, never tears one.
//
// Thread safety: one loop per node; PeerChain implementations are called
// from the loop's task only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tessaril/consensus/error.hpp"
#include "tessaril/node/config.hpp"
#include "tessaril/node/tasks.hpp"
#include "tessaril/p2p/network.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/mpsc.hpp"

namespace tessaril_node::gossip_loop {

using tessaril::runtime::Task;
using tessaril_consensus::ConsensusError;
using tessaril_types::Transaction;
using tessaril_types::block::Block;

/// The most blocks one GetBlocks answer holds.
inline constexpr std::uint64_t MAX_BLOCKS_PER_ANSWER = 128;

/// The chain as the loop uses it.
class PeerChain {
public:
    virtual ~PeerChain() = default;
    [[nodiscard]] virtual tessaril::Result<std::uint64_t, ConsensusError> head_number() = 0;
    /// Imports `block` checked against the unix second `now`.
    [[nodiscard]] virtual Task<tessaril::Result<void, ConsensusError>> import_block(Block block, std::uint64_t now) = 0;
    /// The stored blocks from `from` to `to`, stopping before the first missing one.
    [[nodiscard]] virtual std::vector<Block> blocks_in_range(std::uint64_t from, std::uint64_t to) = 0;
    /// Adds a peer's transaction to the pool; the pool's refusal text.
    [[nodiscard]] virtual tessaril::Result<void, std::string> add_transaction(Transaction tx) = 0;
    /// Wakes a producer waiting for work.
    virtual void notify_work() = 0;
    /// Whether a block may speak for the network's head: the legacy validator
    /// set is empty, or the block's seal recovers to its beneficiary and
    /// that address is a validator.
    [[nodiscard]] virtual bool sealed_by_validator(const Block& block) = 0;
};

/// Logs "{label} #{number}: {error}": debug for a non-sequential number
/// (a block we are not ready for), warn for every other refusal.
void log_rejected_block(std::string_view label, std::uint64_t number, const ConsensusError& error);

/// The numbers a GetBlocks answer covers: `from` to min(`to`, `from` + 127),
/// the sum wrapping in 64 bits. None when `to` < `from`.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> answer_range(std::uint64_t from,
                                                                                  std::uint64_t to) noexcept;

/// The loop; returns when the event channel ends. `now` gives the unix second.
Task<void> run(tessaril::runtime::mpsc::Receiver<tessaril_p2p::network::Event> events,
               std::shared_ptr<PeerChain> chain,
               tessaril::runtime::mpsc::Sender<tessaril_p2p::network::Command> commands,
               std::shared_ptr<tasks::PeerHead> peer_head, config::ConsensusMode mode,
               std::function<std::uint64_t()> now);

}  // namespace tessaril_node::gossip_loop
