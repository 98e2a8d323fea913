#pragma once
// Reassembly of proposal-part streams: messages of many streams from many
// peers arrive interleaved, duplicated and out of order; a stream yields its
// ProposalParts once its Init part, its end marker and as many messages as
// the marker's sequence + 1 are in. Everything dropped is dropped silently.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <array>
#include <utility>
#include <vector>

#include "tessaril/consensus_bft/types.hpp"
#include "tessaril/engine/streaming.hpp"
#include "tessaril/peer/peer_id.hpp"

namespace tessaril_bft::streaming {

namespace es = qor_rarodadezuva_engine::streaming;
using PeerId = qor_rarodadezuva_peer::PeerId;
using StreamMessage = es::StreamMessage<ProposalPart>;

/// A whole proposal as streamed: its Init's height, round and proposer, and
/// the parts in ascending sequence order without the end marker.
struct ProposalParts {
    Height height;
    Round round;
    Address proposer;
    std::vector<ProposalPart> parts;
    friend bool operator==(const ProposalParts&, const ProposalParts&) = default;
};

/// This node's stream id of a proposal: the height as u64 big-endian, then
/// the round as u32 big-endian (0 for nil).
[[nodiscard]] es::StreamId stream_id_of(Height height, Round round);

/// Keccak-256 of the height (u64 big-endian), the round as a signed 64-bit
/// big-endian number (-1 for nil) and the data bytes in order, hashed
/// incrementally without joining them.
[[nodiscard]] std::array<std::uint8_t, 32> proposal_hash(Height height, Round round,
                                                         std::span<const tessaril::ByteView> data);
/// The n parts at sequences 0 to n - 1, then the end marker at n, all under
/// the proposal's stream id.
[[nodiscard]] std::vector<StreamMessage> stream_messages(const ProposalParts& parts);

class PartStreamsMap {
public:
    static constexpr std::size_t MAX_STREAMS = 64;
    static constexpr std::size_t MAX_MESSAGES = 16;
    /// Buffered bytes over all streams. Without it 64 streams of 16 messages
    /// of the pub/sub limit (4 MiB) would pin 4 GiB for one peer.
    static constexpr std::size_t MAX_BUFFERED_BYTES = 64u << 20;

    /// Present exactly when this message completed its stream.
    [[nodiscard]] std::optional<ProposalParts> insert(const PeerId& peer, StreamMessage message);

    [[nodiscard]] std::size_t stream_count() const noexcept { return m_streams.size(); }
    [[nodiscard]] std::size_t buffered_bytes() const noexcept { return m_buffered; }

    /// What a message counts against the byte budget: its id, its part's
    /// payload and a fixed share for the rest of the record.
    [[nodiscard]] static std::size_t weight(const StreamMessage& m) noexcept;

private:
    using Key = std::pair<PeerId, es::StreamId>;
    struct Stream {
        std::map<std::uint64_t, StreamMessage> buffer;  ///< by sequence
        std::optional<ProposalInit> init;
        std::set<std::uint64_t> seen;
        bool fin_received = false;
        std::uint64_t expected = 0;
        std::uint64_t opened = 0;
        std::size_t bytes = 0;
    };
    void erase(std::map<Key, Stream>::iterator it);
    /// Removes the earliest-opened stream other than `keep`; false when none.
    bool evict_earliest(const Key* keep);

    std::map<Key, Stream> m_streams;
    std::uint64_t m_opened = 0;
    std::size_t m_buffered = 0;
};

}  // namespace tessaril_bft::streaming
