#pragma once
// The transaction pool: signed transactions waiting for a block.
//
// Admission runs its cheap stateless checks first (chain id, duplicate, size,
// fee floor), then signer recovery and the account read, all outside the
// pool's lock; only replacement, the capacity decision, eviction and the
// insertion run under the write lock. Selection hands block building the
// ready runs of every sender (the consecutive nonces from the account nonce
// on), grouped per sender and ordered by the price of each group's first
// transaction.
//
// Thread safety: every member function may be called from any number of
// threads at once. One reader-writer lock guards the pool; queries take it
// shared, admission, removal and clean-up exclusively. Selection, readiness,
// pending gas, the listing and the clean-up read accounts through the
// AccountSource while they hold the lock (one read per pooled sender).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "tessaril/mempool/accounts.hpp"
#include "tessaril/mempool/error.hpp"
#include "tessaril/result.hpp"
#include "tessaril/types/transaction.hpp"
#include "tessaril/types/value.hpp"

namespace tessaril_mempool {

using u128 = unsigned __int128;
using tessaril_types::Bytes32;
using tessaril_types::Transaction;

inline constexpr std::size_t MAX_POOL_TXS = 10'000;            ///< most transactions in the pool
inline constexpr std::uint64_t MAX_POOL_BYTES = 67'108'864;    ///< most input bytes, tested when nothing is replaced
inline constexpr std::size_t MAX_TX_INPUT_BYTES = 122'880;     ///< longest accepted input (equal passes)
inline constexpr u128 MIN_FEE_PER_GAS = 1'000'000'000;         ///< smallest accepted fee cap, 1 gwei (equal passes)
inline constexpr std::uint64_t MAX_TX_GAS = 30'000'000;        ///< largest accepted gas limit (equal passes)
inline constexpr std::uint64_t MAX_NONCE_AHEAD = 64;           ///< nonces open above the account nonce
inline constexpr std::size_t MAX_PER_SENDER = 64;              ///< most pooled transactions of one sender
inline constexpr unsigned FEE_BUMP_PERCENT = 10;               ///< fee bump a replacement needs
inline constexpr std::uint64_t READY_GAS_LIMIT = 90'000'000;   ///< bound on the candidates' summed gas limits
inline constexpr std::uint64_t READY_BYTES_LIMIT = 1'048'576;  ///< bound on the candidates' summed input bytes
inline constexpr std::size_t READY_TX_LIMIT = 5000;            ///< candidate count that ends selection
inline constexpr std::uint64_t STALE_QUEUED_SECS = 600;        ///< age at which a queued transaction expires

/// Monotonic time: nanoseconds since a fixed, arbitrary origin. Must never go
/// backwards and must be callable from any thread.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;
/// std::chrono::steady_clock as a MonotonicClock.
[[nodiscard]] MonotonicClock steady_clock_source();

/// One pooled transaction.
struct Pooled {
    Transaction tx;                          ///< as received
    AccountAddress sender;                   ///< recovered at admission
    std::chrono::nanoseconds inserted_at{};  ///< the pool clock at admission (a replacement gets a new one)
    friend bool operator==(const Pooled&, const Pooled&) = default;
};

/// One row of Mempool::entries.
struct PoolEntry {
    Transaction tx;
    AccountAddress sender;
    bool pending = false;  ///< in its sender's ready run; false: queued behind a gap or below the account nonce
    friend bool operator==(const PoolEntry&, const PoolEntry&) = default;
};

/// `gas_price` of a legacy transaction, `max_fee_per_gas` of an EIP-1559 one.
[[nodiscard]] u128 fee_cap(const Transaction& tx) noexcept;
/// `gas_price` of a legacy transaction, `max_priority_fee_per_gas` of an EIP-1559 one.
[[nodiscard]] u128 tip(const Transaction& tx) noexcept;
/// 21,000 for a call, 53,000 for a creation, plus 16 per nonzero and 4 per
/// zero input byte. The pool charges no initcode word cost.
[[nodiscard]] std::uint64_t intrinsic_gas(const Transaction& tx) noexcept;
/// min(x × 110, u128 max) / 100: the least fee a replacement must offer
/// where the pooled transaction offers x.
[[nodiscard]] u128 bump_threshold(u128 x) noexcept;
/// Whether `replacement` may replace `old` (same sender and nonce): its fee
/// cap and its tip must each reach bump_threshold of the old ones. Legacy and
/// EIP-1559 transactions replace each other; a gas price is both cap and tip.
[[nodiscard]] bool is_fee_bump(const Pooled& old, const Transaction& replacement) noexcept;
/// The price selection orders a sender's ready run by, from its first
/// transaction: the gas price, or min(fee cap, base fee + tip) with the sum
/// saturating.
[[nodiscard]] u128 group_price(const Transaction& first, u128 base_fee) noexcept;

struct MempoolOptions {
    /// Default: empty, meaning steady_clock_source(). Tests inject a clock to
    /// age transactions without sleeping.
    MonotonicClock clock;
    /// Default 10 s. A failed account read outside admission counts as nonce 0
    /// and is logged at warn level at most once per interval (with the number
    /// of failures left unlogged), since such reads run on every producer pass.
    std::chrono::nanoseconds storage_warning_interval = std::chrono::seconds(10);
};

class Mempool {
public:
    using Options = MempoolOptions;

    /// An empty pool reading accounts from `state`, which must not be null.
    explicit Mempool(std::shared_ptr<const AccountSource> state, Options options = {});
    ~Mempool();
    Mempool(const Mempool&) = delete;
    Mempool& operator=(const Mempool&) = delete;

    /// Admits a transaction and returns its hash, or refuses it with the
    /// first failing check: chain id, duplicate, size, fee floor, signer,
    /// gas ceiling, intrinsic gas, account read, nonce floor, nonce window,
    /// balance; then, under the write lock, replacement (an identical copy
    /// pooled meanwhile is AlreadyKnown), capacity, sender limit. A refused
    /// transaction leaves the pool unchanged: room is only made by evicting
    /// once the transaction is certain to be admitted. In a full pool a
    /// newcomer that is ready on arrival first displaces the oldest queued
    /// transactions of other senders; the fee rule makes the rest of the
    /// room, and never evicts a ready transaction for a queued newcomer.
    [[nodiscard]] tessaril::Result<Bytes32, PoolError> add_transaction(Transaction tx);

    /// Whether a transaction with this hash is pooled.
    [[nodiscard]] bool contains(const Bytes32& hash) const;
    /// Removes each listed transaction under one write lock; hashes that are
    /// not pooled are ignored.
    void remove_hashes(std::span<const Bytes32> hashes);

    /// Block candidates in execution order, for a block with this base fee:
    /// each sender's ready run, groups by descending group price (ties keep
    /// map order), a group cut at its first transaction that would push the
    /// summed gas limits past READY_GAS_LIMIT or the summed inputs past
    /// READY_BYTES_LIMIT, and no group started once READY_TX_LIMIT candidates
    /// are taken. Copies; the pool keeps every transaction.
    [[nodiscard]] std::vector<Transaction> ready_transactions(u128 base_fee) const;
    /// Drops every transaction below its sender's account nonce, and every
    /// one behind a nonce gap that has been pooled for more than 599 whole
    /// seconds. Ready runs stay whatever their age.
    void evict_stale();
    /// Whether some sender has a pooled transaction at its account nonce.
    [[nodiscard]] bool has_ready() const;
    /// The summed gas limits of all ready runs, saturating.
    [[nodiscard]] std::uint64_t pending_gas() const;
    /// The first nonce from `start` on at which `sender` has no pooled transaction.
    [[nodiscard]] std::uint64_t next_nonce(const AccountAddress& sender, std::uint64_t start) const;
    /// A copy of the pooled transaction with this hash.
    [[nodiscard]] std::optional<Transaction> get(const Bytes32& hash) const;
    /// The hashes of all pooled transactions, in no defined order.
    [[nodiscard]] std::vector<Bytes32> hashes() const;
    /// Every pooled transaction with its sender and readiness, sender by
    /// sender (in no defined order), each sender's by ascending nonce.
    [[nodiscard]] std::vector<PoolEntry> entries() const;

    /// Number of pooled transactions.
    [[nodiscard]] std::size_t size() const;
    /// Summed input lengths of the pooled transactions.
    [[nodiscard]] std::uint64_t total_bytes() const;
    /// Number of senders with pooled transactions.
    [[nodiscard]] std::size_t sender_count() const;

private:
    struct Inner;

    /// The account nonce for selection and upkeep: 0 when absent, and 0 (with
    /// a rate-limited warning) when the read fails.
    [[nodiscard]] std::uint64_t account_nonce(const AccountAddress& sender) const;
    [[nodiscard]] std::chrono::nanoseconds now() const { return m_clock(); }

    std::shared_ptr<const AccountSource> m_state;
    MonotonicClock m_clock;
    std::chrono::nanoseconds m_warning_interval;
    mutable std::atomic<std::int64_t> m_last_warning_ns;
    mutable std::atomic<std::uint64_t> m_unlogged_failures{0};
    mutable std::shared_mutex m_lock;
    std::unique_ptr<Inner> m_inner;  // guarded by m_lock
};

}  // namespace tessaril_mempool
