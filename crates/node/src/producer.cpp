/*
 * Runs the legacy block producer as one endless coroutine. Each round sleeps for a time that
 * shrinks as pending gas grows, unless new work or the head-request tick ends the wait first; then
 * check_production decides from the local head, the best peer head and the proposer schedule
 * whether to build a block, which is published through the gossip commands. Time comes from a
 * ProducerClock, so the loop can be driven by a clock other than the system one.
 */
#include "tessaril/node/producer.hpp"

#include <algorithm>
#include <cmath>

#include "tessaril/log.hpp"
#include "tessaril/node/commands.hpp"
#include "tessaril/runtime/interval.hpp"
#include "tessaril/runtime/select.hpp"

namespace tessaril_node::producer {

namespace runtime = tessaril::runtime;

milliseconds adaptive_sleep(std::uint64_t pending_gas) noexcept {
    // With no pending gas the idle sleep applies. Otherwise the length falls in a straight line
    // from 1000 ms to 250 ms at GAS_SCALE and stays there beyond it; half of GAS_SCALE gives 1000
    // - 375 = 625 ms, before the clamp to MIN_SLEEP and MAX_SLEEP.
    if (pending_gas == 0) return IDLE_SLEEP;
    const double fraction = std::min(static_cast<double>(pending_gas) / static_cast<double>(GAS_SCALE), 1.0);
    const double length = std::round(1000.0 - 750.0 * fraction);  // halves away from zero
    const auto ms = length <= 0.0 ? std::int64_t{0} : static_cast<std::int64_t>(length);
    return std::clamp(milliseconds(ms), MIN_SLEEP, MAX_SLEEP);
}

std::optional<std::uint64_t> slot_round(std::uint64_t now, std::uint64_t parent) noexcept {
    // Checked before the subtraction, which would wrap around for a clock behind the parent block.
    if (now < parent) return std::nullopt;
    const std::uint64_t elapsed = now - parent;
    // Only the first WINDOW_SECS of each slot allow production. An elapsed time of exactly 2 *
    // SLOT_SECS has remainder 0 and gives round 2.
    if (elapsed % SLOT_SECS >= WINDOW_SECS) return std::nullopt;
    return elapsed / SLOT_SECS;
}

bool holds_back(std::uint64_t peer_number, std::uint64_t peer_seen_at, std::uint64_t local,
                std::uint64_t now) noexcept {
    return peer_number > local && tasks::age_secs(now, peer_seen_at) <= tasks::PEER_HEAD_FRESH_SECS;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) noexcept {
    // floor rounds down even before the epoch, so half a second before it becomes -1 and is then
    // returned as 0.
    const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

namespace {

class SystemClock final : public ProducerClock {
public:
    std::uint64_t unix_now() override { return unix_seconds(std::chrono::system_clock::now()); }

    Task<Wake> wait(milliseconds sleep, runtime::Notifier& work) override {
        auto ready = co_await runtime::select(runtime::on_sleep(sleep), runtime::on_notified(work),
                                              runtime::on_tick(m_heads));
        // The sleep branch always ends, so the select always has a value.
        switch (ready->index()) {
        case 1: co_return Wake::Work;
        case 2: co_return Wake::Tick;
        default: co_return Wake::Slept;
        }
    }

    Task<void> pause(milliseconds d) override { co_await runtime::sleep_for(d); }

private:
    // Kept in the clock and not in wait, so the tick's schedule carries on across waits that end
    // by sleep or work.
    runtime::Interval m_heads{HEAD_REQUEST_PERIOD, runtime::MissedTick::Skip};
};

// Why a production check made no attempt, or the round to produce at.
struct Check {
    std::optional<std::uint64_t> round;         // set: attempt production
    std::optional<std::uint64_t> held_back_by;  // a fresh higher peer head
    std::uint64_t local = 0;
};

Check check_production(ProducerChain& chain, const tasks::PeerHead& peer, const keystore::ValidatorKey& key,
                       std::uint64_t now) {
    Check c;
    // An unreadable head counts as height 0, so a fresh peer head above 0 holds production back.
    c.local = chain.head_number().value_or(0);
    const std::uint64_t peer_number = peer.number();
    if (holds_back(peer_number, peer.seen_at(), c.local, now)) {
        c.held_back_by = peer_number;
        return c;
    }
    // An unreadable head timestamp counts as "now": round 0, inside the window.
    const std::uint64_t parent = chain.head_timestamp().value_or(now);
    const std::optional<std::uint64_t> round = slot_round(now, parent);
    if (!round) return c;
    auto proposer = chain.proposer_at_round(*round);
    if (!proposer) return c;
    // An empty legacy set names nobody; every node may then try.
    if (proposer->has_value() && (*proposer)->bytes != key.address()) return c;
    c.round = round;
    return c;
}

}  // namespace

std::shared_ptr<ProducerClock> make_system_clock() { return std::make_shared<SystemClock>(); }

Task<void> run_legacy_producer(ProducerSettings settings, std::shared_ptr<ProducerChain> chain,
                               std::shared_ptr<tasks::GossipCommands> commands,
                               std::shared_ptr<const tasks::PeerHead> peer_head,
                               std::shared_ptr<ProducerClock> clock) {
    if (!settings.produce) {
        if (settings.mode == config::ConsensusMode::Pos)
            TESSARIL_INFO(LOG_TARGET, "node is not a validator; not producing blocks");
        co_return;
    }
    std::optional<std::uint64_t> last_logged_peer_head;
    for (;;) {
        const milliseconds sleep = adaptive_sleep(chain->pending_gas());
        const Wake wake = co_await clock->wait(sleep, chain->work());
        if (wake == Wake::Tick) {
            co_await commands->request_all_heads();
            continue;  // the tick only asks; it never starts a check
        }
        if (wake == Wake::Work) TESSARIL_DEBUG(LOG_TARGET, "woken early by new transaction");

        const std::uint64_t now = clock->unix_now();
        const Check check = check_production(*chain, *peer_head, settings.key, now);
        if (check.held_back_by) {
            // Logged once per peer height, since the check repeats after every RETRY_PAUSE while
            // the node is behind.
            if (last_logged_peer_head != check.held_back_by) {
                TESSARIL_INFO(LOG_TARGET, "not producing: peer head {} > local {}, waiting for sync",
                              *check.held_back_by, check.local);
                last_logged_peer_head = check.held_back_by;
            }
        }
        if (!check.round) {
            co_await clock->pause(RETRY_PAUSE);
            continue;
        }
        // Uses the same time the round was computed from; a second clock reading could fall into
        // another slot and no longer fit the round.
        auto block = co_await chain->produce_block(settings.key, now, *check.round);
        if (!block) {
            TESSARIL_WARN(LOG_TARGET, "block production failed: {}", block.error().message());
            continue;
        }
        TESSARIL_INFO(LOG_TARGET, "produced block #{} ({} txs)", block->header.number, block->transactions.size());
        // The block is moved away here, so the log line that reads its number and size has to come
        // first.
        auto publish = commands->publish_block(std::move(*block));
        co_await std::move(publish);
    }
}

}  // namespace tessaril_node::producer
