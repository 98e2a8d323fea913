#pragma once
// The per-IP limit of inbound connections: a pending inbound connection is
// refused when its remote IP already holds the maximum. Counts are taken at
// the pending stage and given back when the connection fails or closes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "tessaril/libp2p/swarm.hpp"

namespace qor_rarodadezuva_network::ip_limits {

using tessaril::libp2p::ConnectionId;
using tessaril::libp2p::Multiaddr;

/// An IPv4 or IPv6 address; the two forms of one host are different keys.
struct IpAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  ///< the first 4 for IPv4
    /// Dotted, or the compressed IPv6 form.
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

/// The first ip4 or ip6 component of the address; none without one.
[[nodiscard]] std::optional<IpAddr> first_ip(const Multiaddr& addr);

/// "per-IP connection limit exceeded for {ip}: {count} connections"
struct IpLimitExceeded {
    IpAddr ip;
    std::size_t count = 0;  ///< connections already counted for the IP
    [[nodiscard]] std::string message() const;
    /// "IpLimitExceeded { ip: 127.0.0.1, count: 50 }"
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const IpLimitExceeded&, const IpLimitExceeded&) = default;
};

struct IpAddrHash {
    std::size_t operator()(const IpAddr& ip) const noexcept;
};

class Behaviour final : public tessaril::libp2p::NetworkBehaviour<tessaril::libp2p::NoEvent> {
public:
    explicit Behaviour(std::size_t max_connections_per_ip) : m_max(max_connections_per_ip) {}

    tessaril::Result<void, tessaril::libp2p::ConnectionDenied> handle_pending_inbound_connection(
        ConnectionId id, const Multiaddr& local, const Multiaddr& remote) override;
    void on_swarm_event(const tessaril::libp2p::FromSwarm& event) override;
    std::optional<tessaril::libp2p::ToSwarm<tessaril::libp2p::NoEvent>> poll(tessaril::libp2p::PollContext&) override {
        return std::nullopt;
    }

    /// The check alone: the denial, or none when the connection may go ahead.
    [[nodiscard]] std::optional<IpLimitExceeded> check(ConnectionId id, const Multiaddr& remote);
    [[nodiscard]] std::size_t count(const IpAddr& ip) const;
    [[nodiscard]] std::size_t tracked_connections() const noexcept { return m_connections.size(); }
    [[nodiscard]] std::size_t tracked_ips() const noexcept { return m_counts.size(); }

private:
    void release(ConnectionId id);

    std::unordered_map<ConnectionId, IpAddr> m_connections;
    std::unordered_map<IpAddr, std::size_t, IpAddrHash> m_counts;
    std::size_t m_max;
};

}  // namespace qor_rarodadezuva_network::ip_limits
