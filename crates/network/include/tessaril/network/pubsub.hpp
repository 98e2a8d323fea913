#pragma once
// Publishing and subscribing on the four channels, through gossipsub or
// one-to-all broadcast.
//
// The two pub/sub members are reached through small interfaces, so these
// operations, the peer state and the score and explicit-peer operations are
// written once against whatever gossipsub and broadcast behaviours the
// composed behaviour holds; a member that is absent is a null pointer.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/network/channel.hpp"
#include "tessaril/network/config.hpp"
#include "tessaril/proto/shared_bytes.hpp"
#include "tessaril/result.hpp"

namespace qor_rarodadezuva_network {

/// What the network task uses of its gossipsub member.
class GossipSubMember {
public:
    virtual ~GossipSubMember() = default;
    /// Joins the topic; joining a topic already joined is no error.
    virtual void subscribe(const TopicHash& topic) = 0;
    /// Publishes `data`; a refusal (too large, duplicate, no peer subscribed,
    /// signing, full queues) comes back as its text.
    virtual Result<void, std::string> publish(const TopicHash& topic, tessaril::Bytes data) = 0;
    /// False when scoring is off or gossipsub keeps no statistics for the peer.
    virtual bool set_application_score(const tessaril::libp2p::PeerId& peer, double score) = 0;
    virtual void add_explicit_peer(const tessaril::libp2p::PeerId& peer) = 0;
    virtual void remove_explicit_peer(const tessaril::libp2p::PeerId& peer) = 0;
    /// The peers of the topic's mesh; empty when gossipsub keeps no mesh for it.
    [[nodiscard]] virtual std::vector<tessaril::libp2p::PeerId> mesh_peers(const TopicHash& topic) const = 0;
    /// The total score of the peer's score report; none when scoring is off.
    [[nodiscard]] virtual std::optional<double> peer_score(const tessaril::libp2p::PeerId& peer) const = 0;
};

/// What the network task uses of its broadcast member.
class BroadcastMember {
public:
    virtual ~BroadcastMember() = default;
    virtual void subscribe(const BroadcastTopic& topic) = 0;
    virtual void broadcast(const BroadcastTopic& topic, tessaril::proto::SharedBytes payload) = 0;
};

/// The pub/sub members of a composed behaviour; null when absent.
struct PubSubMembers {
    GossipSubMember* gossipsub = nullptr;
    BroadcastMember* broadcast = nullptr;
};

namespace pubsub {

struct Error {
    enum class Kind : std::uint8_t {
        GossipSubNotEnabled,  ///< "GossipSub not enabled"
        BroadcastNotEnabled,  ///< "Broadcast not enabled"
        Topic,                ///< the broadcast topic's text (a channel name too long)
        Publish,              ///< gossipsub's refusal
    };
    Kind kind = Kind::GossipSubNotEnabled;
    std::string detail;
    [[nodiscard]] std::string message() const;
    friend bool operator==(const Error&, const Error&) = default;
};

/// Joins the topic of every channel, in order, with the named protocol.
[[nodiscard]] Result<void, Error> subscribe(PubSubMembers members, PubSubProtocol protocol,
                                            std::span<const Channel> channels, const ChannelNames& names);
/// Sends the payload on the channel's topic with the named protocol.
[[nodiscard]] Result<void, Error> publish(PubSubMembers members, PubSubProtocol protocol, Channel channel,
                                          const ChannelNames& names, tessaril::proto::SharedBytes payload);

}  // namespace pubsub
}  // namespace qor_rarodadezuva_network
