// Block-candidate selection, the read-only queries and the clean-up after
// each committed block.

#include <algorithm>
#include <limits>
#include <mutex>

#include "inner.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/log.hpp"
#include "tessaril/mempool/mempool.hpp"

namespace tessaril_mempool {

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Testing against U64_MAX - b cannot wrap itself. A clamped sum still exceeds the selection
// limits, so an overflow cannot pass for a small total.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > U64_MAX - b ? U64_MAX : a + b;
}

/// Calls `fn` on each transaction of the ready run from `account_nonce`, in
/// nonce order.
template <class Fn>
void for_each_ready(const NonceMap& nonces, std::uint64_t account_nonce, Fn&& fn) {
    // With account nonce 5 and pooled nonces 5, 6 and 8, fn sees 5 and 6, then stops because 8 is
    // not the expected 7. Without a transaction at the account nonce, fn is not called.
    std::uint64_t expected = account_nonce;
    for (auto it = nonces.find(account_nonce); it != nonces.end() && it->first == expected; ++it) {
        fn(it->second);
        // Incrementing past the maximum would wrap to 0.
        if (expected == U64_MAX) break;
        ++expected;
    }
}

}  // namespace

std::uint64_t Mempool::account_nonce(const AccountAddress& sender) const {
    auto account = m_state->account(sender);
    if (account) return account->nonce;
    // Counting the sender at nonce 0 keeps the pool usable through a storage
    // fault (its transactions only look queued), but the fault must be seen.
    // These reads run for every sender on every producer pass, so at most one
    // warning per interval, carrying how many failures went unlogged.
    const std::int64_t t = now().count();
    std::int64_t last = m_last_warning_ns.load(std::memory_order_relaxed);
    // The minimum marks that nothing has been logged yet. It is tested first because subtracting
    // it from a non-negative time would overflow.
    const bool due = last == std::numeric_limits<std::int64_t>::min() || t - last >= m_warning_interval.count();
    // When several threads find a warning due, the exchange lets one of them log; the others fail
    // it and are counted as unlogged.
    if (due && m_last_warning_ns.compare_exchange_strong(last, t, std::memory_order_relaxed)) {
        const std::uint64_t unlogged = m_unlogged_failures.exchange(0, std::memory_order_relaxed);
        TESSARIL_WARN("tessaril_mempool", "account read failed; counting the account nonce as 0",
                      tessaril::log::kv("sender", tessaril::hex::encode_prefixed(sender.bytes)),
                      tessaril::log::kv("error", account.error()), tessaril::log::kv("unlogged", unlogged));
    } else {
        m_unlogged_failures.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

std::vector<Transaction> Mempool::ready_transactions(u128 base_fee) const {
    struct Group {
        u128 price = 0;
        std::size_t begin = 0;  ///< into `run`
        std::size_t count = 0;
    };
    // Held until the copies are made: run stores pointers into by_hash, which a removal would
    // leave dangling.
    std::shared_lock lock(m_lock);
    const Inner& in = *m_inner;
    std::vector<const Transaction*> run;
    std::vector<Group> groups;
    groups.reserve(in.by_sender.size());
    for (const auto& [sender, nonces] : in.by_sender) {
        const std::size_t begin = run.size();
        for_each_ready(nonces, account_nonce(sender),
                       [&](const Bytes32& h) { run.push_back(&in.by_hash.find(h)->second.tx); });
        // A sender without a ready run must be skipped, since run[begin] below would not exist.
        if (run.size() == begin) continue;
        groups.push_back({group_price(*run[begin], base_fee), begin, run.size() - begin});
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.price > b.price; });

    std::vector<Transaction> out;
    std::uint64_t gas = 0;
    std::uint64_t bytes = 0;
    for (const Group& g : groups) {
        for (std::size_t i = g.begin; i < g.begin + g.count; ++i) {
            const Transaction& tx = *run[i];
            // The totals advance only when a transaction is taken. At 80,000,000 gas, one of
            // 15,000,000 ends its group, yet a later group's 10,000,000 still fits, as reaching
            // the limit exactly passes.
            const std::uint64_t next_gas = saturating_add(gas, tx.gas_limit);
            const std::uint64_t next_bytes = saturating_add(bytes, tx.input.size());
            // The rest of the group would follow a nonce gap.
            if (next_gas > READY_GAS_LIMIT || next_bytes > READY_BYTES_LIMIT) break;
            gas = next_gas;
            bytes = next_bytes;
            out.push_back(tx);
        }
        // Tested between groups, so the count alone does not cut a group that has been started.
        if (out.size() >= READY_TX_LIMIT) break;
    }
    return out;
}

void Mempool::evict_stale() {
    const std::chrono::nanoseconds t = now();
    std::unique_lock lock(m_lock);
    Inner& in = *m_inner;
    // The senders are copied first because remove_hash erases a sender's by_sender entry along
    // with its last transaction, which would break a walk over the map.
    std::vector<AccountAddress> senders;
    senders.reserve(in.by_sender.size());
    for (const auto& entry : in.by_sender) senders.push_back(entry.first);

    std::vector<Bytes32> doomed;
    for (const AccountAddress& sender : senders) {
        const auto s = in.by_sender.find(sender);
        if (s == in.by_sender.end()) continue;
        const std::uint64_t a = account_nonce(sender);
        // Ends one past the ready run. With account nonce 5 and pooled nonces 3, 5, 6 and 8, gap
        // becomes 7: 3 is dropped, 5 and 6 stay, and 8 is judged by age.
        std::uint64_t gap = a;
        for_each_ready(s->second, a, [&](const Bytes32&) { ++gap; });
        // Hashes are gathered before removal because remove_hash erases from the nonce map being
        // walked and may destroy it.
        doomed.clear();
        for (const auto& [nonce, hash] : s->second) {
            if (nonce < a) {
                doomed.push_back(hash);
            } else if (nonce > gap) {
                const auto age = t - in.by_hash.find(hash)->second.inserted_at;
                // The time was read before waiting for the lock, so a transaction admitted
                // meanwhile can be newer than t; its negative age counts as 0. Fractions are cut:
                // 599.9 seconds counts as 599 and stays.
                const auto whole_secs = age.count() <= 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(age).count();
                if (whole_secs >= static_cast<std::int64_t>(STALE_QUEUED_SECS)) doomed.push_back(hash);
            }
        }
        for (const Bytes32& h : doomed) in.remove_hash(h);
    }
}

// A transaction at the account nonce is enough to start a run, so the rest need no walk, and the
// account reads stop at the first match.
bool Mempool::has_ready() const {
    std::shared_lock lock(m_lock);
    for (const auto& [sender, nonces] : m_inner->by_sender)
        if (nonces.contains(account_nonce(sender))) return true;
    return false;
}

std::uint64_t Mempool::pending_gas() const {
    std::shared_lock lock(m_lock);
    const Inner& in = *m_inner;
    std::uint64_t sum = 0;
    for (const auto& [sender, nonces] : in.by_sender)
        for_each_ready(nonces, account_nonce(sender),
                       [&](const Bytes32& h) { sum = saturating_add(sum, in.by_hash.find(h)->second.tx.gas_limit); });
    return sum;
}

// Relies on the caller's start and reads no account. With 5, 6 and 8 pooled, start 5 gives 7 and
// start 7 gives 7. The search stops at the u64 maximum instead of wrapping.
std::uint64_t Mempool::next_nonce(const AccountAddress& sender, std::uint64_t start) const {
    std::shared_lock lock(m_lock);
    const auto s = m_inner->by_sender.find(sender);
    if (s == m_inner->by_sender.end()) return start;
    std::uint64_t n = start;
    while (n != U64_MAX && s->second.contains(n)) ++n;
    return n;
}

std::optional<Transaction> Mempool::get(const Bytes32& hash) const {
    std::shared_lock lock(m_lock);
    const auto it = m_inner->by_hash.find(hash);
    if (it == m_inner->by_hash.end()) return std::nullopt;
    return it->second.tx;
}

std::vector<Bytes32> Mempool::hashes() const {
    std::shared_lock lock(m_lock);
    std::vector<Bytes32> out;
    out.reserve(m_inner->by_hash.size());
    for (const auto& entry : m_inner->by_hash) out.push_back(entry.first);
    return out;
}

std::vector<PoolEntry> Mempool::entries() const {
    std::shared_lock lock(m_lock);
    const Inner& in = *m_inner;
    std::vector<PoolEntry> out;
    out.reserve(in.by_hash.size());
    for (const auto& [sender, nonces] : in.by_sender) {
        // Advances only on a match, so the first gap leaves all later rows not pending. With
        // account nonce 5, pooled nonces 3, 5, 6 and 8 give false, true, true, false.
        std::uint64_t expected = account_nonce(sender);
        bool run_open = true;  // false once the expected nonce has passed the u64 maximum
        for (const auto& [nonce, hash] : nonces) {
            const bool pending = run_open && nonce == expected;
            if (pending) {
                if (expected == U64_MAX) run_open = false;
                else ++expected;
            }
            out.push_back(PoolEntry{in.by_hash.find(hash)->second.tx, sender, pending});
        }
    }
    return out;
}

}  // namespace tessaril_mempool
