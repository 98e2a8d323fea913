#pragma once
// The one-to-all broadcast protocol on the swarm: `BroadcastState` hosted
// by a behaviour whose connection handlers carry one frame per stream.
//
//   broadcast::Behaviour b({.max_message_size = 4 << 20}, registry);  // metrics in "broadcast"
//   (void)b.subscribe(*broadcast::Topic::make("/sync"));
//   b.broadcast(topic, payload);   // to one connection of each peer on the topic
//   // events: Subscribed, Unsubscribed, Received (see broadcast.hpp)
//
// Sending opens a stream, writes the frame and closes the write side; the
// stream is dropped once the receiver has dropped its side (or after the
// stream timeout). Receiving reads one frame, bounded by the maximum
// message size before any body byte is taken, and drops the stream; a
// refused frame resets it. A connection reads at most
// `max_inbound_streams` frames at once; more are reset.

#include <memory>

#include "tessaril/libp2p/broadcast.hpp"
#include "tessaril/libp2p/swarm.hpp"

namespace tessaril::libp2p::broadcast {

struct BehaviourConfig {
    /// Default 4 MiB: the largest body sent or accepted.
    std::size_t max_message_size = 4 * 1024 * 1024;
    /// Default 10 s: the most one stream may take to carry its frame.
    runtime::Duration stream_timeout = std::chrono::seconds(10);
    /// Default 64: inbound frames read at once on one connection.
    std::size_t max_inbound_streams = 64;
};

namespace detail {
struct Shared;
}

class Behaviour final : public NetworkBehaviour<Event> {
public:
    explicit Behaviour(BehaviourConfig config = {});
    /// Registers the metrics in the sub-registry "broadcast" of `registry`.
    Behaviour(BehaviourConfig config, metrics::Registry& registry);
    Behaviour(Behaviour&&) noexcept;
    Behaviour& operator=(Behaviour&&) noexcept;
    ~Behaviour() override;

    /// Joins `topic` and sends Subscribe to every connected peer; false when
    /// already joined.
    bool subscribe(const Topic& topic);
    /// Leaves `topic` and sends Unsubscribe to the peers on it; false when
    /// not joined.
    bool unsubscribe(const Topic& topic);
    /// Sends `message` over one connection of each peer on `topic`. Reports
    /// nothing: a frame over the limit is dropped and logged.
    void broadcast(const Topic& topic, ByteView message);

    [[nodiscard]] const BroadcastState& state() const noexcept;

    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_inbound_connection(
        libp2p::ConnectionId id, const PeerId& peer, const Multiaddr&, const Multiaddr&) override;
    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_outbound_connection(
        libp2p::ConnectionId id, const PeerId& peer, const Multiaddr&) override;
    void on_swarm_event(const FromSwarm& event) override;
    void on_connection_handler_event(const PeerId& peer, libp2p::ConnectionId id, std::any event) override;
    std::optional<ToSwarm<Event>> poll(PollContext& cx) override;

private:
    std::unique_ptr<detail::Shared> m;
};

}  // namespace tessaril::libp2p::broadcast
