/*
 * Keeps known peers in buckets by the XOR distance between the SHA-256 of their id and that of the
 * local id. Within a bucket, entries run from least to most recently seen, since mark_seen moves a
 * peer to the back. A full bucket holds one newcomer as pending against its front entry, and
 * apply_pending swaps the two once the deadline has passed, unless mark_seen hears from the front
 * entry first. No timer runs: calls that are given a time settle the buckets they touch.
 * Promotions gather in m_applied until take_applied collects them.
 */
#include "tessaril/libp2p/kbucket.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "tessaril/hashes/sha2.hpp"
#include "tessaril/log.hpp"

namespace tessaril::libp2p::kad {

namespace {
constexpr std::string_view LOG_TARGET = "tessaril::libp2p::kad";
}  // namespace

Key Key::of(const PeerId& peer) { return of_bytes(peer.to_bytes()); }

Key Key::of_bytes(ByteView bytes) { return Key{hashes::sha256(bytes)}; }

// Byte 0 is the most significant, so comparing two results as arrays orders them as numbers, which
// closest() relies on.
std::array<std::uint8_t, 32> Key::distance(const Key& other) const noexcept {
    std::array<std::uint8_t, 32> d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = bytes[i] ^ other.bytes[i];
    return d;
}

// Gives 0 to 255, or nullopt for equal keys. If only the last byte is set, to 0x05, it has 5
// leading zeros, so the bit is 7 - 5 = 2 and the index 2; a first byte of 0x01 gives 31 * 8 + 0 =
// 248.
std::optional<std::size_t> Key::bucket_index(const Key& other) const noexcept {
    const auto d = distance(other);
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (d[i] == 0) continue;
        // The highest set bit of the distance, counted from the least
        // significant bit of the last byte.
        const std::size_t bit_in_byte = 7 - static_cast<std::size_t>(std::countl_zero(d[i]));
        return (d.size() - 1 - i) * 8 + bit_in_byte;
    }
    return std::nullopt;
}

RoutingTable::RoutingTable(const PeerId& local, Config config)
    : m_local(local), m_local_key(Key::of(local)), m_config(config) {}

// Null only when the key equals the local key, so callers turn the local peer away before they
// dereference the result.
RoutingTable::Bucket* RoutingTable::bucket_of(const Key& key) {
    const auto index = m_local_key.bucket_index(key);
    return index ? &m_buckets[*index] : nullptr;
}

void RoutingTable::apply_pending(Bucket& bucket, Instant now) {
    if (!bucket.pending || now < bucket.pending->deadline) return;
    // Moved out and cleared first, so no path below leaves the bucket with a stale pending entry.
    Pending pending = std::move(*bucket.pending);
    bucket.pending.reset();
    auto victim = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                               [&](const Entry& e) { return e.peer == pending.replaces; });
    if (victim != bucket.entries.end()) {
        bucket.entries.erase(victim);
    } else if (bucket.entries.size() >= m_config.bucket_size) {
        return;  // cannot happen: the victim only leaves through remove(), which promotes at once
    }
    // Recorded before the next line moves the entry, and its peer id with it, away.
    m_applied.push_back(Applied{pending.entry.peer, pending.replaces});
    bucket.entries.push_back(std::move(pending.entry));
}

AddResult RoutingTable::add_address(const PeerId& peer, const Multiaddr& address, Instant now) {
    if (peer == m_local) return {AddOutcome::Failed, AddFailure::OwnId};
    const auto named = address.peer_id();
    if (named && *named != peer) return {AddOutcome::Failed, AddFailure::OtherPeer};
    // Stored addresses name their peer, so the same address given with and without its p2p part
    // counts once in the duplicate check.
    const Multiaddr qualified = named ? address : address.with(Component::p2p(peer));

    const Key key = Key::of(peer);
    Bucket& bucket = *bucket_of(key);  // not the local key: the ids differ
    // Runs before the lookups: a due swap may turn this very peer into an entry, or free the
    // pending place for it.
    apply_pending(bucket, now);

    auto add_to = [&](Entry& e) {
        if (std::find(e.addresses.begin(), e.addresses.end(), qualified) == e.addresses.end()) {
            e.addresses.push_back(qualified);
        }
    };
    auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(), [&](const Entry& e) { return e.peer == peer; });
    if (it != bucket.entries.end()) {
        // The iterator is used before mark_seen, which reorders the entries.
        add_to(*it);
        (void)mark_seen(peer, now);
        return {AddOutcome::Success, AddFailure::None};
    }
    if (bucket.pending && bucket.pending->entry.peer == peer) {
        add_to(bucket.pending->entry);
        return {AddOutcome::Pending, AddFailure::None};
    }
    if (bucket.entries.size() < m_config.bucket_size) {
        bucket.entries.push_back(Entry{peer, key, {qualified}});
        return {AddOutcome::Success, AddFailure::None};
    }
    if (!bucket.pending) {
        // The front entry has gone unseen the longest, so it is the one that must answer before
        // the deadline.
        bucket.pending = Pending{Entry{peer, key, {qualified}}, bucket.entries.front().peer, now + m_config.pending_timeout};
        return {AddOutcome::Pending, AddFailure::None};
    }
    TESSARIL_DEBUG(LOG_TARGET, "Bucket full. Peer not added to routing table", log::kv("peer", peer.to_base58()));
    return {AddOutcome::Failed, AddFailure::BucketFull};
}

// A peer that is still pending gets false, as it has no entry to move.
bool RoutingTable::mark_seen(const PeerId& peer, Instant now) {
    if (peer == m_local) return false;
    Bucket& bucket = *bucket_of(Key::of(peer));
    apply_pending(bucket, now);
    auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(), [&](const Entry& e) { return e.peer == peer; });
    if (it == bucket.entries.end()) return false;
    // Moves the peer to the back and keeps the others in order: seeing B in A, B, C gives A, C, B.
    std::rotate(it, it + 1, bucket.entries.end());
    // The entry the pending one would replace answered: it stays.
    if (bucket.pending && bucket.pending->replaces == peer) bucket.pending.reset();
    return true;
}

// Takes no time, so deadlines play no part: a pending peer is dropped, and a freed slot is filled
// early.
bool RoutingTable::remove(const PeerId& peer) {
    if (peer == m_local) return false;
    Bucket& bucket = *bucket_of(Key::of(peer));
    if (bucket.pending && bucket.pending->entry.peer == peer) {
        bucket.pending.reset();
        return true;
    }
    auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(), [&](const Entry& e) { return e.peer == peer; });
    if (it == bucket.entries.end()) return false;
    bucket.entries.erase(it);
    // The freed slot goes to the waiting entry at once.
    if (bucket.pending) {
        // The removed peer is named as the one replaced, even if the pending entry was waiting on
        // another.
        m_applied.push_back(Applied{bucket.pending->entry.peer, peer});
        bucket.entries.push_back(std::move(bucket.pending->entry));
        bucket.pending.reset();
    }
    return true;
}

// The pointer leads into the bucket, where later calls may move or erase the entry, so use it
// before the table changes.
const Entry* RoutingTable::entry(const PeerId& peer, Instant now) {
    if (peer == m_local) return nullptr;
    Bucket& bucket = *bucket_of(Key::of(peer));
    apply_pending(bucket, now);
    auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(), [&](const Entry& e) { return e.peer == peer; });
    return it == bucket.entries.end() ? nullptr : &*it;
}

// Applies nothing: a pending entry past its deadline still counts until another call settles its
// bucket.
bool RoutingTable::is_pending(const PeerId& peer) const {
    if (peer == m_local) return false;
    const auto index = m_local_key.bucket_index(Key::of(peer));
    const Bucket& bucket = m_buckets[*index];
    return bucket.pending && bucket.pending->entry.peer == peer;
}

std::size_t RoutingTable::size() const noexcept {
    std::size_t n = 0;
    for (const Bucket& b : m_buckets) n += b.entries.size();
    return n;
}

std::vector<BucketView> RoutingTable::buckets(Instant now) {
    std::vector<BucketView> out;
    for (std::size_t i = 0; i < NUM_BUCKETS; ++i) {
        Bucket& bucket = m_buckets[i];
        apply_pending(bucket, now);
        if (bucket.entries.empty()) continue;
        BucketView view{i, {}};
        view.peers.reserve(bucket.entries.size());
        for (const Entry& e : bucket.entries) view.peers.push_back(e.peer);
        out.push_back(std::move(view));
    }
    return out;
}

std::vector<Entry> RoutingTable::closest(const Key& target, std::size_t count, Instant now) {
    std::vector<const Entry*> all;
    for (Bucket& bucket : m_buckets) {
        // This changes the current bucket's entries alone, so pointers gathered from earlier
        // buckets stay good.
        apply_pending(bucket, now);
        for (const Entry& e : bucket.entries) all.push_back(&e);
    }
    const std::size_t n = std::min(count, all.size());
    // Only the first n are put in order, nearest first; a count above the number of entries was
    // cut down to it.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                      [&](const Entry* a, const Entry* b) { return target.distance(a->key) < target.distance(b->key); });
    std::vector<Entry> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(*all[i]);
    return out;
}

std::vector<Applied> RoutingTable::take_applied() { return std::exchange(m_applied, {}); }

}  // namespace tessaril::libp2p::kad
