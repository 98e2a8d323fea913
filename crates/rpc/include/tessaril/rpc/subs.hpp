#pragma once
// Push notifications: the watcher that turns new blocks and new pool
// transactions into events on one broadcast channel, and the eth_subscribe /
// eth_unsubscribe methods whose forwarders pick the events of their kind.
//
//   auto sender = subs::start(rt, chain);       // the watcher ticks every 250 ms
//   auto table = server::build_module(chain);
//   subs::register_(table, sender);             // eth_subscribe, eth_unsubscribe
//
// The watcher compares the head and the pool with its previous look; it never
// hears of commits, so it works alike for produced, imported and decided
// blocks. While nobody listens it only follows the head, so blocks committed
// then are never announced later.
//
// A transaction can enter the pool and be mined between two looks (a producer
// that wakes on new transactions mines within a tick), so the pool alone would
// miss it. Each announced block therefore first announces, in block order, the
// hashes of its transactions that were not announced before; a transaction is
// announced once whichever of the two saw it first.
//
// A forwarder that falls more than EVENT_CAPACITY events behind (its client
// reads too slowly) ends its subscription without notice; the watcher and the
// other subscriptions never wait for it.
//
// Thread safety: the sender may be cloned and used from any thread; a Watcher
// belongs to one task.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tessaril/consensus/chain.hpp"
#include "tessaril/json/value.hpp"
#include "tessaril/jsonrpc/methods.hpp"
#include "tessaril/result.hpp"
#include "tessaril/rpc/logs.hpp"
#include "tessaril/runtime/broadcast.hpp"
#include "tessaril/runtime/runtime.hpp"
#include "tessaril/types/block.hpp"

namespace tessaril_rpc::subs {

using tessaril_consensus::chain::Chain;
using tessaril_types::Bytes32;

/// One thing the watcher saw. The payloads are built once and shared by every
/// receiver; a forwarder copies the text only into the message it sends.
struct Event {
    /// A newly announced canonical block.
    struct NewHead {
        /// The block object with transaction hashes, as JSON text.
        std::shared_ptr<const std::string> block;
        friend bool operator==(const NewHead&, const NewHead&) = default;
    };
    /// The logs of one announced block, in block order; never empty.
    struct Logs {
        std::shared_ptr<const std::vector<logs::LogItem>> items;
        friend bool operator==(const Logs&, const Logs&) = default;
    };
    /// A transaction hash new to the watcher: newly seen in the pool, or in an
    /// announced block without having been seen in the pool.
    struct PendingTransaction {
        Bytes32 hash;
        friend bool operator==(const PendingTransaction&, const PendingTransaction&) = default;
    };

    std::variant<NewHead, Logs, PendingTransaction> value;
};

/// The watcher's channel keeps this many events per receiver.
inline constexpr std::size_t EVENT_CAPACITY = 4096;
/// Blocks announced per tick at most; a longer backlog takes several ticks.
inline constexpr std::uint64_t MAX_BLOCKS_PER_TICK = 50;

/// The sending side of the watcher's broadcast channel. Only the watcher
/// sends; the clones held by the subscription methods only subscribe.
using Sender = tessaril::runtime::broadcast::Sender<Event>;

/// Creates the channel (with no receiver) and spawns the watcher on `rt`,
/// ticking every 250 ms (a late tick delays the next, never a burst). The
/// watcher runs until the runtime shuts down and keeps its own sender, so the
/// channel stays open as long as it runs.
[[nodiscard]] Sender start(tessaril::runtime::Handle rt, Chain chain);

/// Adds "eth_subscribe" (notifications "eth_subscription") and
/// "eth_unsubscribe" to `table`, each subscription fed from `sender`.
void register_(tessaril::jsonrpc::MethodTable& table, Sender sender);

/// The watcher's state and its one step, separate from its timer so a test
/// can drive it tick by tick.
class Watcher {
public:
    /// The last announced number starts at the current head (0 when it cannot
    /// be read): blocks that exist already are never announced.
    Watcher(Chain chain, Sender sender);

    /// One look at the head and the pool; sends what changed. Per announced
    /// block: the pending events of its not yet announced transactions, its
    /// head event, its logs event; then the pool's new hashes.
    void tick();

    [[nodiscard]] std::uint64_t last_announced() const noexcept { return m_last_announced; }

private:
    struct HashOf {
        std::uint64_t seed = 0;
        std::size_t operator()(const Bytes32& h) const noexcept;
    };

    using HashSet = std::unordered_set<Bytes32, HashOf>;
    /// The bound of a departed hash whose departure no head read has followed yet.
    static constexpr std::uint64_t DEPARTED_UNBOUND = UINT64_MAX;

    void announce_blocks(std::uint64_t head);
    void announce_transactions(const tessaril_types::block::Block& block);
    void settle_departed(const std::uint64_t* head);
    void announce_pool();

    Chain m_chain;
    Sender m_sender;
    std::uint64_t m_last_announced = 0;
    /// The pool's hashes at the previous look; all of them were announced.
    HashSet m_pending;
    /// Announced hashes that have left the pool, each with the head number by
    /// which the block holding it (if it was mined) is committed, or
    /// DEPARTED_UNBOUND until a head read after its departure. Kept until the
    /// announcements reach that number, so a block worked off late does not
    /// announce them again.
    std::unordered_map<Bytes32, std::uint64_t, HashOf> m_departed;
    /// The hashes this tick's blocks announced; the pool look skips them.
    HashSet m_from_blocks;
};

/// What a subscription delivers.
struct Kind {
    enum class Type : std::uint8_t { NewHeads, Logs, NewPendingTransactions };
    Type type = Type::NewHeads;
    logs::Filter filter;  ///< Logs only: its "address" and "topics" entries
    friend bool operator==(const Kind&, const Kind&) = default;
};

/// Reads eth_subscribe's parameters: ["newHeads"], ["logs"], ["logs", filter]
/// or ["newPendingTransactions"], later elements ignored. Every refusal is a
/// -32602 error object.
[[nodiscard]] tessaril::Result<Kind, tessaril::jsonrpc::ErrorObject> parse_kind(
    const tessaril::jsonrpc::Params& params);

/// The forwarder of one eth_subscribe call: rejects it, or accepts it and
/// sends the events of its kind until it is closed, lags or loses its client.
/// Safe to cancel.
tessaril::runtime::Task<void> run(tessaril::jsonrpc::Params params, tessaril::jsonrpc::PendingSubscription pending,
                                  Sender sender);

}  // namespace tessaril_rpc::subs
