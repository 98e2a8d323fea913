/*
 * Translates between the four channels and the topic names configured for them, for both gossipsub
 * and broadcast. Sending goes from channel to name to topic; receiving compares a topic with the
 * configured names in a fixed order and returns the first match or nothing. No result is cached,
 * so the ChannelNames passed in decide each answer.
 */
#include "tessaril/network/channel.hpp"

#include <array>
#include <utility>

namespace qor_rarodadezuva_network {

namespace bc = tessaril::libp2p::broadcast;

std::string_view to_string(Channel channel) noexcept {
    switch (channel) {
    case Channel::Consensus: return "Consensus";
    case Channel::Liveness: return "Liveness";
    case Channel::ProposalParts: return "ProposalParts";
    case Channel::Sync: return "Sync";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

namespace channel {
namespace {
// The order in which a received topic is compared with the names.
std::array<std::pair<Channel, const std::string*>, 4> recognition_order(const ChannelNames& names) {
    // The order decides when two channels share a name: if sync and liveness have the same one, a
    // message on it counts as Sync. The pointers refer into names, which must outlive the array.
    return {{{Channel::Consensus, &names.consensus},
             {Channel::ProposalParts, &names.proposal_parts},
             {Channel::Sync, &names.sync},
             {Channel::Liveness, &names.liveness}}};
}
}  // namespace

const std::string& topic_name(Channel channel, const ChannelNames& names) noexcept {
    switch (channel) {
    case Channel::Consensus: return names.consensus;
    case Channel::Liveness: return names.liveness;
    case Channel::ProposalParts: return names.proposal_parts;
    case Channel::Sync: return names.sync;
    }
    // A value outside the enumeration falls back to the consensus name.
    return names.consensus;
}

TopicHash gossipsub_topic(Channel channel, const ChannelNames& names) { return topic_name(channel, names); }

tessaril::Result<BroadcastTopic, bc::BroadcastError> broadcast_topic(Channel channel, const ChannelNames& names) {
    return BroadcastTopic::make(std::string_view(topic_name(channel, names)));
}

std::optional<Channel> from_broadcast_topic(const BroadcastTopic& topic, const ChannelNames& names) {
    for (const auto& [ch, name] : recognition_order(names)) {
        auto t = BroadcastTopic::make(std::string_view(*name));
        if (t && *t == topic) return ch;  // a name too long for a topic matches nothing
    }
    return std::nullopt;
}

std::optional<Channel> from_gossipsub_topic_hash(std::string_view hash, const ChannelNames& names) {
    for (const auto& [ch, name] : recognition_order(names))
        if (*name == hash) return ch;
    return std::nullopt;
}

bool has_broadcast_topic(const BroadcastTopic& topic, const ChannelNames& names) {
    return from_broadcast_topic(topic, names).has_value();
}
bool has_gossipsub_topic(std::string_view hash, const ChannelNames& names) {
    return from_gossipsub_topic_hash(hash, names).has_value();
}

}  // namespace channel
}  // namespace qor_rarodadezuva_network
