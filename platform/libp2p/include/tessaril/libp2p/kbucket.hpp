#pragma once
// The Kademlia routing table: peers kept by the XOR distance between the
// SHA-256 of their peer-id bytes and that of the local id, in 256 buckets
// (bucket i holds the distances in [2^i, 2^(i+1)), bucket 0 the nearest).
//
// A bucket holds at most `bucket_size` entries, least recently seen first,
// and one pending entry. A new peer that finds its bucket full becomes the
// pending entry, which replaces the least recently seen entry once
// `pending_timeout` has passed, unless that entry is seen again first (the
// host pings it meanwhile); a further newcomer is refused while a pending
// entry waits. Every operation that reads a bucket first applies its
// expired pending entry.
//
// Pure state: time is passed in, nothing is sent. Not thread-safe.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/peer_id.hpp"

namespace tessaril::libp2p::kad {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t NUM_BUCKETS = 256;

/// The key of a peer in the keyspace: SHA-256 of its peer-id bytes.
struct Key {
    std::array<std::uint8_t, 32> bytes{};

    [[nodiscard]] static Key of(const PeerId& peer);
    [[nodiscard]] static Key of_bytes(ByteView bytes);
    /// The XOR distance, big-endian.
    [[nodiscard]] std::array<std::uint8_t, 32> distance(const Key& other) const noexcept;
    /// The bucket of `other` seen from this key; none when they are equal.
    [[nodiscard]] std::optional<std::size_t> bucket_index(const Key& other) const noexcept;

    friend bool operator==(const Key&, const Key&) = default;
    friend auto operator<=>(const Key&, const Key&) = default;
};

struct Config {
    /// Default 20, the replication factor k.
    std::size_t bucket_size = 20;
    /// Default 60 s: how long a pending entry waits for the one it replaces.
    std::chrono::seconds pending_timeout{60};
};

struct Entry {
    PeerId peer;
    Key key;
    std::vector<Multiaddr> addresses;  ///< each ending in /p2p/<peer>, in the order learnt
    friend bool operator==(const Entry&, const Entry&) = default;
};

enum class AddOutcome : std::uint8_t {
    Success,  ///< inserted, or an entry already there refreshed
    Pending,  ///< waiting as the bucket's pending entry
    Failed,
};
enum class AddFailure : std::uint8_t {
    None,
    OwnId,          ///< the local peer
    OtherPeer,      ///< the address names another peer in /p2p/
    BucketFull,     ///< full, and its pending slot is taken
};

struct AddResult {
    AddOutcome outcome = AddOutcome::Success;
    AddFailure failure = AddFailure::None;
    friend bool operator==(const AddResult&, const AddResult&) = default;
};

/// A pending entry that took its place: `inserted` went in, `evicted` out.
struct Applied {
    PeerId inserted;
    PeerId evicted;
    friend bool operator==(const Applied&, const Applied&) = default;
};

/// A non-empty bucket as a walk sees it.
struct BucketView {
    std::size_t index = 0;
    std::vector<PeerId> peers;  ///< in entry order
    friend bool operator==(const BucketView&, const BucketView&) = default;
};

class RoutingTable {
public:
    explicit RoutingTable(const PeerId& local, Config config = {});

    [[nodiscard]] const PeerId& local_peer() const noexcept { return m_local; }
    [[nodiscard]] const Key& local_key() const noexcept { return m_local_key; }

    /// Inserts or refreshes `peer` with `address`: an address without /p2p/
    /// is qualified with the peer; the local id, an address naming another
    /// peer, or a full bucket with a pending entry waiting fail (the last
    /// logs DEBUG "Bucket full. Peer not added to routing table").
    [[nodiscard]] AddResult add_address(const PeerId& peer, const Multiaddr& address, Instant now);
    /// Marks an entry as just seen (it moves to the back of its bucket and
    /// keeps its place against a pending entry); false if not in the table.
    bool mark_seen(const PeerId& peer, Instant now);
    /// Removes an entry (or a pending entry); false if neither was there.
    bool remove(const PeerId& peer);

    /// The entry of `peer`, not counting pending entries.
    [[nodiscard]] const Entry* entry(const PeerId& peer, Instant now);
    [[nodiscard]] bool is_pending(const PeerId& peer) const;
    /// Entries in the table, not counting pending entries.
    [[nodiscard]] std::size_t size() const noexcept;

    /// Non-empty buckets from the nearest to the farthest, each in its own
    /// entry order, after applying every expired pending entry.
    [[nodiscard]] std::vector<BucketView> buckets(Instant now);
    /// Up to `count` entries nearest `target`, nearest first.
    [[nodiscard]] std::vector<Entry> closest(const Key& target, std::size_t count, Instant now);

    /// The pending entries applied since the last call, oldest first.
    [[nodiscard]] std::vector<Applied> take_applied();

private:
    struct Pending {
        Entry entry;
        PeerId replaces;  ///< the least recently seen entry when it arrived
        Instant deadline;
    };
    struct Bucket {
        std::vector<Entry> entries;  ///< least recently seen first
        std::optional<Pending> pending;
    };

    void apply_pending(Bucket& bucket, Instant now);
    Bucket* bucket_of(const Key& key);

    PeerId m_local;
    Key m_local_key;
    Config m_config;
    std::array<Bucket, NUM_BUCKETS> m_buckets;
    std::vector<Applied> m_applied;
};

}  // namespace tessaril::libp2p::kad
