#pragma once
// What the pool's lock guards. Private to the pool.

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "tessaril/mempool/mempool.hpp"

namespace tessaril_mempool {

/// A keyed hash of 20- or 32-byte values. The keys are drawn per pool, so a
/// peer cannot grind transaction hashes or addresses that pile into one
/// bucket: the bucket of a value is unknown without the keys.
struct KeyedHash {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;

    static std::uint64_t mix(std::uint64_t x) noexcept {
        x ^= x >> 32;
        x *= 0xd6e8feb86659fd93ULL;
        x ^= x >> 32;
        x *= 0xd6e8feb86659fd93ULL;
        x ^= x >> 32;
        return x;
    }
    std::size_t of(const std::uint8_t* p) const noexcept {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        return static_cast<std::size_t>(mix(a ^ k0) ^ mix(b ^ k1));
    }
    std::size_t operator()(const Bytes32& h) const noexcept { return of(h.bytes.data()); }
    std::size_t operator()(const AccountAddress& a) const noexcept { return of(a.bytes.data()); }
};

/// A sender's pooled nonces. Ordered, so ready runs and listings walk it in
/// nonce order; at most MAX_PER_SENDER entries outside a replacement.
using NonceMap = std::map<std::uint64_t, Bytes32>;

struct Mempool::Inner {
    /// Every by_sender entry sender -> nonce -> hash names a by_hash entry
    /// with that sender and nonce, and every by_hash entry is named so; no
    /// sender has an empty nonce map; by_fee holds one key per by_hash
    /// entry; total_bytes is the sum of the inputs.
    std::unordered_map<Bytes32, Pooled, KeyedHash> by_hash;
    std::unordered_map<AccountAddress, NonceMap, KeyedHash> by_sender;
    std::uint64_t total_bytes = 0;

    /// The eviction order of every pooled transaction: lowest fee cap
    /// first, then highest nonce, then by hash (an arbitrary but fixed
    /// order for the last ties). Kept beside the maps so that finding room
    /// walks from the cheapest end instead of scanning the whole pool.
    struct FeeKey {
        u128 fee_cap = 0;
        std::uint64_t nonce = 0;
        Bytes32 hash;
        AccountAddress sender;
    };
    struct EvictedFirst {
        bool operator()(const FeeKey& a, const FeeKey& b) const noexcept {
            if (a.fee_cap != b.fee_cap) return a.fee_cap < b.fee_cap;
            if (a.nonce != b.nonce) return a.nonce > b.nonce;
            return a.hash < b.hash;
        }
    };
    std::set<FeeKey, EvictedFirst> by_fee;
    // Reused by every admission into a full pool.
    std::vector<Bytes32> victims;

    explicit Inner(KeyedHash hasher) : by_hash(0, hasher), by_sender(0, hasher) {}

    /// Pools a transaction whose (sender, nonce) slot is free.
    void insert(const Bytes32& hash, Pooled pooled);
    /// Removes one transaction if pooled.
    void remove_hash(const Bytes32& hash);
};

}  // namespace tessaril_mempool
