/*
 * Holds the node's background coroutines and the record of the best head heard from peers. The
 * redial and upkeep tasks loop without end on a timer, while transaction forwarding ends when its
 * channel does. Network work goes through GossipCommands, whose null version completes at once, so
 * these tasks need no separate path without a network.
 */
#include "tessaril/node/tasks.hpp"

#include "tessaril/runtime/interval.hpp"

namespace tessaril_node::tasks {

namespace runtime = tessaril::runtime;

void PeerHead::record(std::uint64_t number, std::uint64_t now) noexcept {
    // With 40 on record, a report of 30 is dropped while the record is fresh and replaces it once
    // stale. An equal number passes too, which renews the time.
    if (age_secs(now, seen_at()) > PEER_HEAD_FRESH_SECS || number >= this->number()) {
        // Number first, then time: a reader between the two stores sees the
        // new number with the old time, which at worst holds production back
        // for one more check.
        m_number.store(number, std::memory_order_relaxed);
        m_seen_at.store(now, std::memory_order_relaxed);
    }
}

namespace {

class NullGossipCommands final : public GossipCommands {
public:
    Task<void> dial(std::string) override { co_return; }
    Task<void> request_all_heads() override { co_return; }
    Task<void> publish_block(tessaril_types::block::Block) override { co_return; }
    Task<void> publish_transaction(tessaril_types::Transaction) override { co_return; }
};

}  // namespace

std::shared_ptr<GossipCommands> make_null_gossip_commands() { return std::make_shared<NullGossipCommands>(); }

Task<void> redial_bootnodes(std::vector<std::string> bootnodes, std::shared_ptr<GossipCommands> commands,
                            runtime::Duration period) {
    // Skip drops missed ticks, so a slow round of dials is not followed by a burst.
    runtime::Interval rounds(period, runtime::MissedTick::Skip);
    for (;;) {
        (void)co_await rounds.tick();
        for (const std::string& address : bootnodes) co_await commands->dial(address);
    }
}

Task<void> pool_upkeep(std::function<void()> evict_stale, runtime::Duration period) {
    runtime::Interval rounds(period, runtime::MissedTick::Skip);
    (void)co_await rounds.tick();  // the first tick is immediate; the pool starts empty
    for (;;) {
        (void)co_await rounds.tick();
        evict_stale();
    }
}

Task<void> forward_transactions(runtime::mpsc::Receiver<tessaril_types::Transaction> outbound,
                                std::shared_ptr<GossipCommands> commands) {
    for (;;) {
        std::optional<tessaril_types::Transaction> tx = co_await outbound.recv();
        if (!tx) break;
        auto publish = commands->publish_transaction(std::move(*tx));
        co_await std::move(publish);
    }
    // Gives up this task's share of the commands now, not when the coroutine frame is destroyed.
    commands.reset();
}

}  // namespace tessaril_node::tasks
