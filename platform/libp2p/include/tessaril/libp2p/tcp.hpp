#pragma once
// The TCP transport: listening on and dialling /ip4|ip6/…/tcp/… addresses,
// with Nagle's algorithm off, a listen backlog of 1024 and the system's IP
// time-to-live. Other addresses (DNS names, UDP, QUIC) are not this
// transport's: they fail MultiaddrNotSupported at once.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/stream.hpp"

namespace tessaril::libp2p::tcp {

struct Config {
    /// Default true: small frames (acks, pings, votes) go out at once.
    bool nodelay = true;
    /// Default 1024 pending connections in the kernel's accept queue.
    int backlog = 1024;
};

/// The socket address of /ip4|ip6/<addr>/tcp/<port>, a trailing /p2p/
/// allowed; none for any other shape.
[[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> to_endpoint(const Multiaddr& address);
/// /ip4/<addr>/tcp/<port> or /ip6/<addr>/tcp/<port>.
[[nodiscard]] Multiaddr to_multiaddr(const boost::asio::ip::tcp::endpoint& endpoint);

/// One accepted connection, not yet upgraded.
struct Accepted {
    std::unique_ptr<TcpStream> stream;
    Multiaddr local;      ///< the address it arrived on
    Multiaddr send_back;  ///< the remote's address as seen here
};

/// A listening socket, owned by one task: `accept` and `close` from it (to
/// stop from elsewhere, abort that task).
class Listener {
public:
    /// Binds and listens. An address this transport cannot take fails
    /// MultiaddrNotSupported; a bind or listen failure keeps the OS text.
    [[nodiscard]] static Result<Listener, TransportError> listen(runtime::Handle rt, const Multiaddr& address,
                                                                 Config config = {});

    /// The addresses it can be reached at: the bound one, or for an
    /// unspecified address (0.0.0.0, ::) one per matching interface address,
    /// each with the port the system chose.
    [[nodiscard]] const std::vector<Multiaddr>& listen_addresses() const noexcept { return m_addresses; }
    [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;

    /// Waits for the next connection; its socket lives on the calling task's
    /// strand. Safe to cancel.
    runtime::Task<Result<Accepted, TransportError>> accept();
    /// Stops listening; a pending accept fails.
    void close();

private:
    Listener(std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::vector<Multiaddr> addresses, Config config)
        : m_acceptor(std::move(acceptor)), m_addresses(std::move(addresses)), m_config(config) {}

    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    std::vector<Multiaddr> m_addresses;
    Config m_config;
};

/// Connects to `address` (a /p2p/ suffix is ignored here); the socket lives
/// on the calling task's strand. Safe to cancel.
runtime::Task<Result<std::unique_ptr<TcpStream>, TransportError>> dial(Multiaddr address, Config config = {});

/// The addresses of this host's interfaces, IPv4 or IPv6 (loopback included).
[[nodiscard]] std::vector<boost::asio::ip::address> interface_addresses(bool v6);

}  // namespace tessaril::libp2p::tcp
