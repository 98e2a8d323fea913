#pragma once
// Ping ("/ipfs/ping/1.0.0"): 32 random bytes echoed back, every `interval`
// on each connection, the round trip measured. A failure is reported and
// closes nothing; the next ping opens a fresh stream. Ping keeps no
// connection alive.

#include <chrono>
#include <deque>
#include <string>

#include "tessaril/libp2p/swarm.hpp"

namespace tessaril::libp2p::ping {

inline constexpr std::string_view PROTOCOL = "/ipfs/ping/1.0.0";
inline constexpr std::size_t PING_SIZE = 32;

struct Config {
    /// Default 15 s between pings on one connection.
    runtime::Duration interval = std::chrono::seconds(15);
    /// Default 20 s for the echo to come back.
    runtime::Duration timeout = std::chrono::seconds(20);
};

struct Failure {
    enum class Kind : std::uint8_t {
        Timeout,      ///< "ping timed out"
        Unsupported,  ///< "ping is not supported by the peer"
        Other,        ///< "ping failed: {detail}"
    };
    Kind kind = Kind::Other;
    std::string detail;
    [[nodiscard]] std::string message() const;
    friend bool operator==(const Failure&, const Failure&) = default;
};

struct Event {
    PeerId peer;
    ConnectionId connection;
    Result<runtime::Duration, Failure> result;  ///< the round trip, or why there was none
};

class Behaviour final : public NetworkBehaviour<Event> {
public:
    explicit Behaviour(Config config = {}) : m_config(config) {}

    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_inbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr&, const Multiaddr&) override;
    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_outbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr&) override;
    void on_connection_handler_event(const PeerId& peer, ConnectionId id, std::any event) override;
    std::optional<ToSwarm<Event>> poll(PollContext& cx) override;

private:
    Config m_config;
    std::deque<Event> m_events;
};

}  // namespace tessaril::libp2p::ping
