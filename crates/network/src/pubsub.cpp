/*
 * Sends subscriptions and messages to broadcast or gossipsub, as the protocol argument says, with
 * no fallback from one to the other. Either member may be null, and choosing a missing one returns
 * an error before any channel is handled. Only the broadcast topic lookup can fail.
 */
#include "tessaril/network/pubsub.hpp"

namespace qor_rarodadezuva_network::pubsub {

std::string Error::message() const {
    switch (kind) {
    case Kind::GossipSubNotEnabled: return "GossipSub not enabled";
    case Kind::BroadcastNotEnabled: return "Broadcast not enabled";
    case Kind::Topic:
    case Kind::Publish: return detail;
    }
    return detail;
}

Result<void, Error> subscribe(PubSubMembers members, PubSubProtocol protocol, std::span<const Channel> channels,
                              const ChannelNames& names) {
    if (protocol == PubSubProtocol::Broadcast) {
        if (!members.broadcast) return Error{Error::Kind::BroadcastNotEnabled, {}};
        for (auto ch : channels) {
            auto topic = channel::broadcast_topic(ch, names);
            // Stops at the first channel without a topic. If the second of three fails, the first
            // stays subscribed and the third isn't tried.
            if (!topic) return Error{Error::Kind::Topic, topic.error().message()};
            members.broadcast->subscribe(*topic);
        }
        return {};
    }
    if (!members.gossipsub) return Error{Error::Kind::GossipSubNotEnabled, {}};
    for (auto ch : channels) members.gossipsub->subscribe(channel::gossipsub_topic(ch, names));
    return {};
}

Result<void, Error> publish(PubSubMembers members, PubSubProtocol protocol, Channel ch, const ChannelNames& names,
                            tessaril::proto::SharedBytes payload) {
    if (protocol == PubSubProtocol::Broadcast) {
        if (!members.broadcast) return Error{Error::Kind::BroadcastNotEnabled, {}};
        auto topic = channel::broadcast_topic(ch, names);
        if (!topic) return Error{Error::Kind::Topic, topic.error().message()};
        // Broadcast takes over the shared buffer, while gossipsub below gets its own bytes.
        members.broadcast->broadcast(*topic, std::move(payload));
        return {};
    }
    if (!members.gossipsub) return Error{Error::Kind::GossipSubNotEnabled, {}};
    const auto view = payload.view();
    // The view points into payload, so the bytes must be copied before payload is reset.
    tessaril::Bytes data(view.begin(), view.end());
    payload = {};  // released before gossipsub works on its own copy
    auto r = members.gossipsub->publish(channel::gossipsub_topic(ch, names), std::move(data));
    // Gossipsub's own error text becomes the detail that message() returns.
    if (!r) return Error{Error::Kind::Publish, r.error()};
    return {};
}

}  // namespace qor_rarodadezuva_network::pubsub
