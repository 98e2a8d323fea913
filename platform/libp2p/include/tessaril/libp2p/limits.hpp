#pragma once
// Connection limits: a behaviour that refuses connections past configured
// counts of pending and established connections, per direction, and of
// established connections per peer. There is no limit on the total.
//
// Counts follow the swarm's reports: a pending connection is counted from
// the moment it is admitted until it is established or fails (a failed
// handshake gives its place back); an established one until it closes.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "tessaril/libp2p/swarm.hpp"

namespace tessaril::libp2p::connection_limits {

/// Each limit is absent (no limit) or a count.
struct ConnectionLimits {
    std::optional<std::uint32_t> max_pending_incoming{};
    std::optional<std::uint32_t> max_pending_outgoing{};
    std::optional<std::uint32_t> max_established_incoming{};
    std::optional<std::uint32_t> max_established_outgoing{};
    std::optional<std::uint32_t> max_established_per_peer{};
};

/// The limit names as they appear in the denial text.
enum class Kind : std::uint8_t {
    PendingIncoming,      ///< "pending incoming connections"
    PendingOutgoing,      ///< "pending outgoing connections"
    EstablishedIncoming,  ///< "established incoming connections"
    EstablishedOutgoing,  ///< "established outgoing connections"
    EstablishedPerPeer,   ///< "established connections per peer"
};
[[nodiscard]] std::string_view to_string(Kind kind) noexcept;

/// "connection limit exceeded: at most {limit} {kind} are allowed"
struct Exceeded {
    std::uint32_t limit = 0;
    Kind kind = Kind::PendingIncoming;
    [[nodiscard]] std::string message() const;
    [[nodiscard]] ConnectionDenied denied() const { return ConnectionDenied{message()}; }
    friend bool operator==(const Exceeded&, const Exceeded&) = default;
};

class Behaviour final : public NetworkBehaviour<NoEvent> {
public:
    explicit Behaviour(ConnectionLimits limits) : m_limits(limits) {}

    [[nodiscard]] const ConnectionLimits& limits() const noexcept { return m_limits; }
    [[nodiscard]] std::size_t pending_incoming() const noexcept { return m_pending_in.size(); }
    [[nodiscard]] std::size_t pending_outgoing() const noexcept { return m_pending_out.size(); }
    [[nodiscard]] std::size_t established_incoming() const noexcept { return m_established_in.size(); }
    [[nodiscard]] std::size_t established_outgoing() const noexcept { return m_established_out.size(); }

    Result<void, ConnectionDenied> handle_pending_inbound_connection(ConnectionId id, const Multiaddr&,
                                                                     const Multiaddr&) override;
    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_inbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr&, const Multiaddr&) override;
    Result<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        ConnectionId id, const std::optional<PeerId>&, const std::vector<Multiaddr>&) override;
    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_outbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr&) override;
    void on_swarm_event(const FromSwarm& event) override;
    std::optional<ToSwarm<NoEvent>> poll(PollContext&) override { return std::nullopt; }

private:
    [[nodiscard]] Result<void, ConnectionDenied> check_established(const PeerId& peer, bool inbound) const;

    ConnectionLimits m_limits;
    std::unordered_set<ConnectionId> m_pending_in, m_pending_out, m_established_in, m_established_out;
    std::unordered_map<PeerId, std::unordered_set<ConnectionId>> m_per_peer;
};

}  // namespace tessaril::libp2p::connection_limits
