// Admission, replacement, capacity eviction and removal.

#include "tessaril/mempool/mempool.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <random>
#include <unordered_set>

#include "inner.hpp"
#include "tessaril/check.hpp"
#include "tessaril/types/constants.hpp"

namespace tessaril_mempool {

namespace {

constexpr u128 U128_MAX = std::numeric_limits<u128>::max();

KeyedHash random_hasher() {
    std::random_device rd;
    auto draw = [&] { return (static_cast<std::uint64_t>(rd()) << 32) ^ rd(); };
    return KeyedHash{draw(), draw()};
}

}  // namespace

MonotonicClock steady_clock_source() {
    return [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    };
}

u128 fee_cap(const Transaction& tx) noexcept {
    if (const auto* legacy = tx.kind.legacy()) return legacy->gas_price;
    return tx.kind.eip1559()->max_fee_per_gas;
}

u128 tip(const Transaction& tx) noexcept {
    if (const auto* legacy = tx.kind.legacy()) return legacy->gas_price;
    return tx.kind.eip1559()->max_priority_fee_per_gas;
}

std::uint64_t intrinsic_gas(const Transaction& tx) noexcept {
    std::uint64_t gas = tx.to ? 21'000 : 53'000;
    for (std::uint8_t b : tx.input.bytes) gas += b == 0 ? 4 : 16;
    return gas;
}

u128 bump_threshold(u128 x) noexcept {
    constexpr u128 FACTOR = 100 + FEE_BUMP_PERCENT;
    const u128 scaled = x > U128_MAX / FACTOR ? U128_MAX : x * FACTOR;
    return scaled / 100;
}

bool is_fee_bump(const Pooled& old, const Transaction& replacement) noexcept {
    return fee_cap(replacement) >= bump_threshold(fee_cap(old.tx)) && tip(replacement) >= bump_threshold(tip(old.tx));
}

u128 group_price(const Transaction& first, u128 base_fee) noexcept {
    if (const auto* legacy = first.kind.legacy()) return legacy->gas_price;
    const auto& fees = *first.kind.eip1559();
    const u128 offered =
        base_fee > U128_MAX - fees.max_priority_fee_per_gas ? U128_MAX : base_fee + fees.max_priority_fee_per_gas;
    return std::min(fees.max_fee_per_gas, offered);
}

void Mempool::Inner::insert(const Bytes32& hash, Pooled pooled) {
    total_bytes += pooled.tx.input.size();
    by_fee.insert(FeeKey{fee_cap(pooled.tx), pooled.tx.nonce, hash, pooled.sender});
    by_sender[pooled.sender][pooled.tx.nonce] = hash;
    by_hash.emplace(hash, std::move(pooled));
}

void Mempool::Inner::remove_hash(const Bytes32& hash) {
    auto it = by_hash.find(hash);
    if (it == by_hash.end()) return;
    const Pooled& p = it->second;
    const std::uint64_t len = p.tx.input.size();
    total_bytes = total_bytes >= len ? total_bytes - len : 0;
    by_fee.erase(FeeKey{fee_cap(p.tx), p.tx.nonce, hash, p.sender});
    if (auto s = by_sender.find(p.sender); s != by_sender.end()) {
        if (auto n = s->second.find(p.tx.nonce); n != s->second.end() && n->second == hash) {
            s->second.erase(n);
            if (s->second.empty()) by_sender.erase(s);
        }
    }
    by_hash.erase(it);
}

Mempool::Mempool(std::shared_ptr<const AccountSource> state, Options options)
    : m_state(std::move(state)),
      m_clock(options.clock ? std::move(options.clock) : steady_clock_source()),
      m_warning_interval(options.storage_warning_interval),
      m_last_warning_ns(std::numeric_limits<std::int64_t>::min()),
      m_inner(std::make_unique<Inner>(random_hasher())) {
    TESSARIL_CHECK(m_state != nullptr);
}

Mempool::~Mempool() = default;

tessaril::Result<Bytes32, PoolError> Mempool::add_transaction(Transaction tx) {
    using Kind = PoolError::Kind;
    if (tx.chain_id != tessaril_types::constants::runtime_chain_id()) return PoolError(Kind::WrongChainId);
    const Bytes32 hash = tx.hash();
    if (contains(hash)) return PoolError(Kind::AlreadyKnown);
    if (tx.input.size() > MAX_TX_INPUT_BYTES) return PoolError(Kind::TooLarge);
    const u128 cap = fee_cap(tx);
    if (cap < MIN_FEE_PER_GAS) return PoolError(Kind::FeeTooLow);

    // Recovery and the account read are the slow steps; neither holds the lock.
    auto recovered = tx.recover_signer();
    if (!recovered) return PoolError(Kind::InvalidSignature);
    const AccountAddress sender = *recovered;

    if (tx.gas_limit > MAX_TX_GAS) return PoolError(Kind::ExceedsBlockGasLimit);
    if (const std::uint64_t intrinsic = intrinsic_gas(tx); tx.gas_limit < intrinsic)
        return PoolError::intrinsic_gas_too_low(tx.gas_limit, intrinsic);

    auto account = m_state->account(sender);
    if (!account) return PoolError::storage_failure(std::move(account).error());
    const std::uint64_t account_nonce = account->nonce;
    if (tx.nonce < account_nonce) return PoolError::nonce_too_low(account_nonce, tx.nonce);
    const std::uint64_t window = account_nonce > std::numeric_limits<std::uint64_t>::max() - MAX_NONCE_AHEAD
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : account_nonce + MAX_NONCE_AHEAD;
    if (tx.nonce > window) return PoolError::nonce_too_far_ahead(account_nonce, tx.nonce);

    // gas limit (64 bits) × fee cap (128 bits) fits 256 bits exactly; only
    // adding the value can overflow.
    const tessaril::Uint256 gas_cost = tessaril::Uint256(tx.gas_limit) * tessaril::Uint256::from_u128(cap);
    const tessaril::Uint256 cost = tessaril::checked_add(gas_cost, tx.value).value_or(tessaril::Uint256::max());
    if (account->balance < cost) return PoolError(Kind::InsufficientBalance);

    const std::uint64_t input_bytes = tx.input.size();  // tx is moved into the pool below
    const std::uint64_t nonce = tx.nonce;
    const std::chrono::nanoseconds inserted_at = now();

    std::unique_lock lock(m_lock);
    Inner& in = *m_inner;
    auto insert = [&] {
        in.insert(hash, Pooled{std::move(tx), sender, inserted_at});
        return hash;
    };

    const auto own = in.by_sender.find(sender);
    if (own != in.by_sender.end()) {
        if (auto slot = own->second.find(nonce); slot != own->second.end()) {
            // Another thread may have pooled this very transaction since the
            // duplicate check; that copy is not a replacement.
            if (slot->second == hash) return PoolError(Kind::AlreadyKnown);
            const auto old = in.by_hash.find(slot->second);
            TESSARIL_CHECK(old != in.by_hash.end());
            if (!is_fee_bump(old->second, tx)) return PoolError(Kind::ReplacementUnderpriced);
            // A replacement takes its predecessor's place: no capacity or
            // sender-limit test.
            in.remove_hash(Bytes32(slot->second));
            return insert();
        }
    }

    // Decide first which transactions would have to go, then test the sender
    // limit, and only then evict: a newcomer refused at the limit must not
    // cost other senders their transactions. The newcomer's own transactions
    // never make room for it.
    //
    // A full pool first tells ready transactions (each sender's run from its
    // account nonce) from queued ones (behind a nonce gap, or below the
    // account nonce). Queued transactions may never run, so a pool filled
    // with them would refuse every honest transaction and, with nothing
    // ready, never build the block whose upkeep expires them. A newcomer that
    // is ready on arrival therefore displaces the oldest queued transaction
    // first; only then, and for a queued newcomer always, the fee rule
    // applies: candidates in eviction order (lowest fee cap, then highest
    // nonce), nothing priced at or above the newcomer's fee cap, and for a
    // queued newcomer never a ready transaction.
    in.victims.clear();
    std::size_t count = in.by_hash.size();
    std::uint64_t bytes = in.total_bytes;
    const auto full = [&] { return count >= MAX_POOL_TXS || bytes + input_bytes > MAX_POOL_BYTES; };
    if (full()) {
        const bool newcomer_ready = [&] {
            if (nonce == account_nonce) return true;
            if (own == in.by_sender.end() || nonce < account_nonce) return false;
            auto it = own->second.find(account_nonce);
            for (std::uint64_t n = account_nonce; n < nonce; ++n, ++it)
                if (it == own->second.end() || it->first != n) return false;
            return true;
        }();
        struct Queued {
            std::chrono::nanoseconds inserted_at;
            Bytes32 hash;
        };
        std::vector<Queued> queued;
        std::unordered_set<Bytes32, KeyedHash> ready(0, in.by_hash.hash_function());
        for (const auto& [other, nonces] : in.by_sender) {
            if (other == sender) continue;
            std::uint64_t expected = this->account_nonce(other);  // the read takes no pool lock
            bool in_run = true;
            for (const auto& [n, h] : nonces) {
                if (n < expected) {
                    queued.push_back({in.by_hash.find(h)->second.inserted_at, h});
                    continue;
                }
                in_run = in_run && n == expected;
                if (in_run) {
                    ready.insert(h);
                    ++expected;
                } else {
                    queued.push_back({in.by_hash.find(h)->second.inserted_at, h});
                }
            }
        }
        std::unordered_set<Bytes32, KeyedHash> chosen(0, in.by_hash.hash_function());
        const auto take = [&](const Bytes32& h) {
            in.victims.push_back(h);
            chosen.insert(h);
            --count;
            bytes -= in.by_hash.find(h)->second.tx.input.size();
        };
        if (newcomer_ready) {
            std::sort(queued.begin(), queued.end(), [](const Queued& a, const Queued& b) {
                if (a.inserted_at != b.inserted_at) return a.inserted_at < b.inserted_at;
                return a.hash < b.hash;
            });
            for (auto q = queued.begin(); q != queued.end() && full(); ++q) take(q->hash);
        }
        auto next = in.by_fee.begin();
        while (full()) {
            while (next != in.by_fee.end() && next->fee_cap < cap &&
                   (next->sender == sender || chosen.contains(next->hash) ||
                    (!newcomer_ready && ready.contains(next->hash))))
                ++next;
            if (next == in.by_fee.end() || next->fee_cap >= cap) return PoolError(Kind::PoolFull);
            take(next->hash);
            ++next;
        }
    }

    if (own != in.by_sender.end() && own->second.size() >= MAX_PER_SENDER) return PoolError(Kind::SenderLimit);

    for (const Bytes32& victim : in.victims) in.remove_hash(victim);
    return insert();
}

bool Mempool::contains(const Bytes32& hash) const {
    std::shared_lock lock(m_lock);
    return m_inner->by_hash.contains(hash);
}

void Mempool::remove_hashes(std::span<const Bytes32> hashes) {
    std::unique_lock lock(m_lock);
    for (const Bytes32& h : hashes) m_inner->remove_hash(h);
}

std::size_t Mempool::size() const {
    std::shared_lock lock(m_lock);
    return m_inner->by_hash.size();
}

std::uint64_t Mempool::total_bytes() const {
    std::shared_lock lock(m_lock);
    return m_inner->total_bytes;
}

std::size_t Mempool::sender_count() const {
    std::shared_lock lock(m_lock);
    return m_inner->by_sender.size();
}

}  // namespace tessaril_mempool
