#pragma once
// What the node's tasks share: the record of the highest head a peer has
// announced, the gossip network's command channel as the tasks see it, and
// the two small tasks that only talk to that channel (bootnode re-dial and
// the forwarding of our own clients' transactions).
//
// Thread safety: PeerHead may be read and written from any thread (one
// writer, the gossip event loop). GossipCommands implementations are called
// from several tasks at once and synchronise themselves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/runtime.hpp"
#include "tessaril/types/block.hpp"
#include "tessaril/types/transaction.hpp"

namespace tessaril_node::tasks {

using tessaril::runtime::Task;

/// How long a recorded peer head counts as fresh, in seconds: the producer
/// holds back only while a higher head is at most this old, and a lower
/// announcement replaces the record only once it is older.
inline constexpr std::uint64_t PEER_HEAD_FRESH_SECS = 20;

/// The highest head number recently announced by a peer and the whole unix
/// second at which it was recorded, both 0 at start. The two fields are
/// separate 64-bit words: a reader may see one new and one old value, which
/// the rules that read them tolerate.
class PeerHead {
public:
    [[nodiscard]] std::uint64_t number() const noexcept { return m_number.load(std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t seen_at() const noexcept { return m_seen_at.load(std::memory_order_relaxed); }

    /// Records the announcement `number` at unix second `now`: a number at
    /// least the recorded one always replaces it, a lower one only when the
    /// record is more than PEER_HEAD_FRESH_SECS old (a record from the future
    /// has age 0). Single writer.
    void record(std::uint64_t number, std::uint64_t now) noexcept;

private:
    std::atomic<std::uint64_t> m_number{0};
    std::atomic<std::uint64_t> m_seen_at{0};
};

/// `now - then`, or 0 when `then` is later (a clock that stepped back).
[[nodiscard]] constexpr std::uint64_t age_secs(std::uint64_t now, std::uint64_t then) noexcept {
    return now >= then ? now - then : 0;
}

/// The gossip network's command channel. Every call waits while the channel
/// is full; once the network is gone the command is dropped silently and
/// the caller goes on. Safe to cancel: a cancelled call sends nothing.
class GossipCommands {
public:
    virtual ~GossipCommands() = default;
    /// Dials `address` when it is a multiaddress; any other text is skipped
    /// without a message.
    virtual Task<void> dial(std::string address) = 0;
    /// Asks every connected peer for its head number.
    virtual Task<void> request_all_heads() = 0;
    /// Publishes a block on the blocks topic.
    virtual Task<void> publish_block(tessaril_types::block::Block block) = 0;
    /// Publishes a transaction on the transactions topic.
    virtual Task<void> publish_transaction(tessaril_types::Transaction tx) = 0;
};

/// Commands of a node without a gossip network: every command is dropped,
/// as on a closed channel.
[[nodiscard]] std::shared_ptr<GossipCommands> make_null_gossip_commands();

/// The bootnode re-dial period.
inline constexpr std::chrono::seconds REDIAL_PERIOD{30};

/// Dials every entry of `bootnodes`, in list order, at once and then every
/// `period` (missed rounds are skipped, never made up in a burst). Never ends
/// by itself; cancel it to stop. `period` must be positive.
Task<void> redial_bootnodes(std::vector<std::string> bootnodes, std::shared_ptr<GossipCommands> commands,
                            tessaril::runtime::Duration period = REDIAL_PERIOD);

/// How often the pool's stale rule runs besides the upkeep after each
/// committed block. The rule itself (a queued transaction expires after
/// 600 s) is the pool's; without this timer a pool holding nothing ready
/// builds no block and so never expired its queued transactions.
inline constexpr std::chrono::seconds POOL_UPKEEP_PERIOD{60};

/// Calls `evict_stale` every `period`, the first time one period after the
/// start (missed rounds are skipped). Never ends by itself; cancel it to
/// stop. `period` must be positive.
Task<void> pool_upkeep(std::function<void()> evict_stale, tessaril::runtime::Duration period = POOL_UPKEEP_PERIOD);

/// Publishes each transaction of `outbound` (those our own clients
/// submitted) in arrival order, one at a time, waiting for room in the
/// command channel meanwhile; `outbound` keeps buffering. Returns, dropping
/// `commands`, once every sender of `outbound` is gone. Safe to cancel.
Task<void> forward_transactions(tessaril::runtime::mpsc::Receiver<tessaril_types::Transaction> outbound,
                                std::shared_ptr<GossipCommands> commands);

}  // namespace tessaril_node::tasks
