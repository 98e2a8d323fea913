/*
 * Provides TCP connections addressed by multiaddresses. Listener::listen binds a socket and works
 * out which addresses to report, accept hands out one inbound connection per call, and dial opens
 * an outbound one; both wrap the connected socket in a TcpStream. to_endpoint and to_multiaddr
 * translate between multiaddresses and socket endpoints at these borders. Socket calls report
 * through error codes, which are returned as TransportError values.
 */
#include "tessaril/libp2p/tcp.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>

namespace tessaril::libp2p::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Makes co_await yield the error code as a value instead of throwing, so callers can tell errors
// apart with a plain comparison.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

TransportError not_supported(const Multiaddr& a) {
    return {TransportError::Kind::MultiaddrNotSupported, a.to_string()};
}

TransportError os_error(const boost::system::error_code& ec) { return {TransportError::Kind::Io, ec.message()}; }

}  // namespace

std::optional<tcp::endpoint> to_endpoint(const Multiaddr& address) {
    const auto parts = address.components();
    if (parts.size() < 2) return std::nullopt;
    for (std::size_t i = 2; i < parts.size(); ++i)
        if (parts[i].protocol != Protocol::P2p) return std::nullopt;
    if (parts[1].protocol != Protocol::Tcp) return std::nullopt;
    const auto port = parts[1].port();
    if (!port) return std::nullopt;
    if (auto v4 = parts[0].ip4_address()) return tcp::endpoint(asio::ip::address_v4(*v4), *port);
    if (auto v6 = parts[0].ip6_address()) return tcp::endpoint(asio::ip::address_v6(*v6), *port);
    return std::nullopt;
}

Multiaddr to_multiaddr(const tcp::endpoint& endpoint) {
    const auto a = endpoint.address();
    Component ip = a.is_v4() ? Component::ip4(a.to_v4().to_bytes())
                             : (a.to_v6().is_v4_mapped()
                                    ? Component::ip4(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes())
                                    : Component::ip6(a.to_v6().to_bytes()));
    return Multiaddr::from_components({ip, Component::tcp(endpoint.port())});
}

// Returns the addresses of one family, loopback included. A failed lookup gives an empty list,
// which listen handles by reporting the bound address itself.
std::vector<asio::ip::address> interface_addresses(bool v6) {
    std::vector<asio::ip::address> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs may list an interface that has no address.
        if (i->ifa_addr == nullptr) continue;
        if (!v6 && i->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sin->sin_addr, 4);
            out.emplace_back(asio::ip::address_v4(b));
        } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
        }
    }
    freeifaddrs(list);
    return out;
}

Result<Listener, TransportError> Listener::listen(runtime::Handle rt, const Multiaddr& address, Config config) {
    auto endpoint = to_endpoint(address);
    if (!endpoint) return not_supported(address);
    auto acceptor = std::make_unique<tcp::acceptor>(rt.make_strand());
    boost::system::error_code ec;
    if (acceptor->open(endpoint->protocol(), ec); ec) return os_error(ec);
    // Has to be set before bind to take effect; it allows a restart to bind a port that still has
    // old connections in TIME_WAIT.
    if (acceptor->set_option(tcp::acceptor::reuse_address(true), ec); ec) return os_error(ec);
    if (endpoint->address().is_v6()) {
        // Keeps an IPv6 listener from also taking IPv4 traffic, so a separate IPv4 listener can
        // use the same port. This too must come before bind.
        if (acceptor->set_option(asio::ip::v6_only(true), ec); ec) return os_error(ec);
    }
    if (acceptor->bind(*endpoint, ec); ec) return os_error(ec);
    if (acceptor->listen(config.backlog, ec); ec) return os_error(ec);
    // Read back because port 0 asks the system to choose one; the reported addresses need the real
    // port.
    const auto local = acceptor->local_endpoint(ec);
    if (ec) return os_error(ec);

    std::vector<Multiaddr> addresses;
    if (local.address().is_unspecified()) {
        for (const auto& a : interface_addresses(local.address().is_v6()))
            addresses.push_back(to_multiaddr(tcp::endpoint(a, local.port())));
    }
    if (addresses.empty()) addresses.push_back(to_multiaddr(local));
    return Listener(std::move(acceptor), std::move(addresses), config);
}

// Gives a default-constructed endpoint when the socket can't be queried, for example after close.
tcp::endpoint Listener::local_endpoint() const {
    boost::system::error_code ec;
    return m_acceptor->local_endpoint(ec);
}

// Loops until a connection is usable, so peers that vanish early don't surface as listener errors.
// Calling close ends a pending accept with an Io error.
runtime::Task<Result<Accepted, TransportError>> Listener::accept() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        tcp::socket socket(ex);
        auto [ec] = co_await m_acceptor->async_accept(socket, use_tuple);
        if (ec == asio::error::connection_aborted) continue;  // the remote gave up while queued
        if (ec) co_return os_error(ec);
        boost::system::error_code opt;
        // Later calls overwrite opt, so failing to set no_delay does not cost the connection.
        if (m_config.nodelay) socket.set_option(tcp::no_delay(true), opt);
        const auto local = socket.local_endpoint(opt);
        const auto remote = socket.remote_endpoint(opt);
        if (opt) continue;  // gone again before we looked
        co_return Accepted{std::make_unique<TcpStream>(std::move(socket)), to_multiaddr(local), to_multiaddr(remote)};
    }
}

void Listener::close() {
    boost::system::error_code ec;
    m_acceptor->close(ec);
}

// The address is taken by value because the coroutine can outlive the caller's argument. No time
// limit is applied here: the wait lasts as long as the system's connect does.
runtime::Task<Result<std::unique_ptr<TcpStream>, TransportError>> dial(Multiaddr address, Config config) {
    auto endpoint = to_endpoint(address);
    if (!endpoint) co_return not_supported(address);
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(*endpoint, use_tuple);
    if (ec) co_return os_error(ec);
    boost::system::error_code opt;
    if (config.nodelay) socket.set_option(tcp::no_delay(true), opt);
    co_return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace tessaril::libp2p::tcp
