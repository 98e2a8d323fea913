#pragma once
// The four pub/sub channels of the consensus network, their topic names,
// and the mapping between a channel and a topic of either pub/sub protocol.
//
// A gossipsub topic is an identity topic: its hash is the name's bytes, no
// digest. A broadcast topic is the name in a 64-byte buffer with its length.
// A received topic is recognised by comparing it with the topic of each
// name in the order consensus, proposal_parts, sync, liveness; the first
// equal one decides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessaril/libp2p/broadcast.hpp"
#include "tessaril/result.hpp"

namespace qor_rarodadezuva_network {

/// The hash of a gossipsub topic: for identity topics, the name's bytes.
using TopicHash = std::string;
using BroadcastTopic = tessaril::libp2p::broadcast::Topic;

/// The topic names of the four channels, in this order.
struct ChannelNames {
    std::string consensus = "/consensus";
    std::string proposal_parts = "/proposal_parts";
    std::string sync = "/sync";
    std::string liveness = "/liveness";
    friend bool operator==(const ChannelNames&, const ChannelNames&) = default;
};

/// The logical channels; the values are fixed.
enum class Channel : std::uint8_t { Consensus = 0, Liveness = 1, ProposalParts = 2, Sync = 3 };

/// The channels subscribed together by the configured pub/sub protocol, in order.
inline constexpr Channel CONSENSUS_CHANNELS[] = {Channel::Consensus, Channel::ProposalParts, Channel::Liveness};

/// "Consensus", "Liveness", "ProposalParts", "Sync".
[[nodiscard]] std::string_view to_string(Channel channel) noexcept;

namespace channel {

/// The channel's topic name in `names`.
[[nodiscard]] const std::string& topic_name(Channel channel, const ChannelNames& names) noexcept;
[[nodiscard]] TopicHash gossipsub_topic(Channel channel, const ChannelNames& names);
/// Refused for a name longer than the 63 bytes a broadcast header can carry.
[[nodiscard]] tessaril::Result<BroadcastTopic, tessaril::libp2p::broadcast::BroadcastError> broadcast_topic(
    Channel channel, const ChannelNames& names);
[[nodiscard]] bool has_broadcast_topic(const BroadcastTopic& topic, const ChannelNames& names);
[[nodiscard]] bool has_gossipsub_topic(std::string_view hash, const ChannelNames& names);
[[nodiscard]] std::optional<Channel> from_broadcast_topic(const BroadcastTopic& topic, const ChannelNames& names);
[[nodiscard]] std::optional<Channel> from_gossipsub_topic_hash(std::string_view hash, const ChannelNames& names);

}  // namespace channel
}  // namespace qor_rarodadezuva_network
