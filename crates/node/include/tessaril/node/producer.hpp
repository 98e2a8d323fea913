#pragma once
// The legacy block producer: on a validator node in the legacy
// proof-of-stake mode it decides when to try a block, checks that this node
// proposes the current 6-second slot, lets the chain build, seal and commit
// the block, and publishes it. Production is driven by work: a new
// transaction wakes the task at once, otherwise it sleeps for a time that
// shrinks as the ready gas in the pool grows. Every 8 seconds it asks the
// peers for their heads, and it holds back while a peer recently announced a
// higher head, so that a node behind catches up before it produces.
//
// The decisions are pure functions below; the task runs them against a
// ProducerChain and a ProducerClock, so tests drive it with a fake chain
// under a virtual clock.
//
// Thread safety: the pure functions share no state. A ProducerClock belongs
// to one producer task. ProducerChain implementations are shared with other
// tasks and synchronise themselves.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "tessaril/error.hpp"
#include "tessaril/node/config.hpp"
#include "tessaril/node/keystore.hpp"
#include "tessaril/node/tasks.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/notify.hpp"
#include "tessaril/runtime/runtime.hpp"
#include "tessaril/types/block.hpp"
#include "tessaril/types/value.hpp"

namespace tessaril_node::producer {

using tessaril::runtime::Task;
using std::chrono::milliseconds;

inline constexpr std::chrono::seconds HEAD_REQUEST_PERIOD{8};  ///< head requests to all peers
inline constexpr std::uint64_t SLOT_SECS = 6;                  ///< one proposer round
inline constexpr std::uint64_t WINDOW_SECS = 4;                ///< produce in the first 4 s of a slot only
inline constexpr milliseconds RETRY_PAUSE{500};                ///< after a check that made no attempt
inline constexpr std::uint64_t GAS_SCALE = 30'000'000;         ///< pending gas giving the shortest sleep
inline constexpr milliseconds MIN_SLEEP{250};
inline constexpr milliseconds MAX_SLEEP{1000};
inline constexpr milliseconds IDLE_SLEEP{900'000};  ///< no ready transaction: only a wake-up or a tick ends the wait

/// The sleep before a production check: IDLE_SLEEP when `pending_gas` is 0,
/// else 1000 − 750 · min(gas / GAS_SCALE, 1) ms rounded half away from zero,
/// kept within MIN_SLEEP..MAX_SLEEP.
[[nodiscard]] milliseconds adaptive_sleep(std::uint64_t pending_gas) noexcept;

/// The round to propose at unix second `now` over a head stamped `parent`:
/// (now − parent) div SLOT_SECS, or none when the clock is behind the head or
/// the slot's production window has passed ((now − parent) mod SLOT_SECS ≥
/// WINDOW_SECS).
[[nodiscard]] std::optional<std::uint64_t> slot_round(std::uint64_t now, std::uint64_t parent) noexcept;

/// True while a peer head `peer_number`, recorded at `peer_seen_at`, is above
/// the local head and at most PEER_HEAD_FRESH_SECS old at `now`.
[[nodiscard]] bool holds_back(std::uint64_t peer_number, std::uint64_t peer_seen_at, std::uint64_t local,
                              std::uint64_t now) noexcept;

/// Whole seconds since 1970-01-01 UTC, truncated; 0 before 1970.
[[nodiscard]] std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) noexcept;

/// What the producer asks of the chain. The queries are synchronous;
/// produce_block takes the chain's production lock itself and is never
/// interrupted half-way by a cancellation.
class ProducerChain {
public:
    virtual ~ProducerChain() = default;
    /// Summed gas limit of the ready transactions in the pool.
    [[nodiscard]] virtual std::uint64_t pending_gas() = 0;
    [[nodiscard]] virtual tessaril::Result<std::uint64_t, tessaril::Error> head_number() = 0;
    /// The head block's timestamp, unix seconds.
    [[nodiscard]] virtual tessaril::Result<std::uint64_t, tessaril::Error> head_timestamp() = 0;
    /// The proposer of the next block at `round`; none when the legacy
    /// validator set is empty.
    [[nodiscard]] virtual tessaril::Result<std::optional<tessaril_types::AccountAddress>, tessaril::Error>
    proposer_at_round(std::uint64_t round) = 0;
    /// Builds, seals, commits and finalizes the next block. The work may run
    /// off the calling task (on the blocking pool); a cancelled wait for it
    /// leaves the work to run to its end, so a block is committed whole or
    /// not at all. `key` is read before the first suspension.
    virtual Task<tessaril::Result<tessaril_types::block::Block, tessaril::Error>> produce_block(
        const keystore::ValidatorKey& key, std::uint64_t timestamp, std::uint64_t round) = 0;
    /// The chain's work notifier: fired for every new pooled transaction,
    /// keeping one wake-up while nobody waits. Lives as long as the chain.
    [[nodiscard]] virtual tessaril::runtime::Notifier& work() = 0;
};

/// What ended the wait of one pass.
enum class Wake : std::uint8_t {
    Slept,  ///< the sleep ran out
    Work,   ///< the chain's work notifier fired
    Tick,   ///< the head-request timer ticked
};

/// The producer's time: the wall clock and its waits.
class ProducerClock {
public:
    virtual ~ProducerClock() = default;
    /// Whole unix seconds, as unix_seconds() gives them.
    [[nodiscard]] virtual std::uint64_t unix_now() = 0;
    /// The first of: `sleep` ends, a permit of `work` is taken, the
    /// head-request timer ticks (every HEAD_REQUEST_PERIOD, the first tick at
    /// once, missed ticks skipped). When several are ready the one taken is
    /// chosen at random; a tick not taken stays due and a permit not taken
    /// stays stored. Safe to cancel.
    virtual Task<Wake> wait(milliseconds sleep, tessaril::runtime::Notifier& work) = 0;
    /// Sleeps `d`. Safe to cancel.
    virtual Task<void> pause(milliseconds d) = 0;
};

/// The system clock and the runtime's timers; its head-request timer starts
/// now.
[[nodiscard]] std::shared_ptr<ProducerClock> make_system_clock();

/// What the run command hands the producer besides the shared objects.
struct ProducerSettings {
    keystore::ValidatorKey key;
    bool produce = false;  ///< true only in the legacy mode on a validator node
    config::ConsensusMode mode = config::ConsensusMode::Pos;
};

/// The producer task. With `produce` false it returns at once (logging
/// "node is not a validator; not producing blocks" in the legacy mode).
/// Otherwise it never ends by itself; cancel it to stop. A cancellation
/// takes effect only while it waits; a block production it was waiting for
/// still runs to its end (see ProducerChain::produce_block).
Task<void> run_legacy_producer(ProducerSettings settings, std::shared_ptr<ProducerChain> chain,
                               std::shared_ptr<tasks::GossipCommands> commands,
                               std::shared_ptr<const tasks::PeerHead> peer_head,
                               std::shared_ptr<ProducerClock> clock);

}  // namespace tessaril_node::producer
