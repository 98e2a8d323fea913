// The QUIC endpoints as the swarm's transport.

#include <algorithm>
#include <mutex>

#include "tessaril/libp2p/quic.hpp"

namespace tessaril::libp2p::quic {

// ---------------------------------------------------------------- Muxer

runtime::Task<void> Muxer::run() {
    // The local copy keeps the connection alive in the coroutine frame while it is suspended, so
    // nothing after the suspension depends on this Muxer still existing. Both stream methods below
    // do the same.
    auto conn = m_conn;
    co_await conn->closed();
}

runtime::Task<Result<std::unique_ptr<Stream>, TransportError>> Muxer::open_stream() {
    auto conn = m_conn;
    auto s = co_await conn->open_stream();
    if (!s) co_return s.error();
    co_return std::unique_ptr<Stream>(std::move(*s));
}

runtime::Task<Result<std::unique_ptr<Stream>, TransportError>> Muxer::accept_stream() {
    auto conn = m_conn;
    auto s = co_await conn->accept_stream();
    if (!s) co_return s.error();
    co_return std::unique_ptr<Stream>(std::move(*s));
}

namespace {

// Shared by both directions: the listener wraps accepted connections with it and the transport
// wraps dialed ones, so each ends up as peer address, peer key and Muxer.
Upgraded upgraded(Connected c) {
    return Upgraded{std::move(c.remote), std::move(c.remote_key), std::make_shared<Muxer>(std::move(c.connection))};
}

TransportError not_supported(const Multiaddr& a) { return {TransportError::Kind::MultiaddrNotSupported, a.to_string()}; }

/// Accepted connections have finished their handshake already.
class Established final : public InboundUpgrade {
public:
    explicit Established(Upgraded up) : m_up(std::move(up)) {}
    runtime::Task<Result<Upgraded, TransportError>> upgrade() override {
        // Moves the stored result out, so an Established can be upgraded only once; a second call
        // would hand out a moved-from value.
        Result<Upgraded, TransportError> out(std::move(m_up));
        co_return out;
    }

private:
    Upgraded m_up;
};

class Listener final : public TransportListener {
public:
    explicit Listener(std::shared_ptr<Endpoint> endpoint) : m_endpoint(std::move(endpoint)) {}
    // A dial or a pending accept may hold its own reference to the endpoint, so releasing this one
    // need not end it; the explicit close does not wait for them.
    ~Listener() override { m_endpoint->close(); }
    // A copy would share the endpoint, and whichever copy died first would close it for the other.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    [[nodiscard]] std::vector<Multiaddr> listen_addresses() const override { return m_endpoint->listen_addresses(); }

    runtime::Task<Result<Incoming, TransportError>> accept() override {
        auto ep = m_endpoint;
        auto a = co_await ep->accept();
        if (!a) co_return a.error();
        auto conn = std::make_unique<Established>(upgraded(std::move(a->conn)));
        co_return Incoming{std::move(a->local), std::move(a->send_back), std::move(conn)};
    }

private:
    std::shared_ptr<Endpoint> m_endpoint;
};

/// Whether an address to dial wants IPv6: its IP, or a /dns6 name.
bool wants_v6(const Multiaddr& address) {
    // The first IP or name component decides, and others are skipped. /ip6/::1/udp/4001 gives
    // true, while /dns and /dnsaddr names count as IPv4.
    for (const auto& c : address.components()) {
        if (c.protocol == Protocol::Ip6 || c.protocol == Protocol::Dns6) return true;
        if (c.protocol == Protocol::Ip4 || c.protocol == Protocol::Dns4 || c.protocol == Protocol::Dns ||
            c.protocol == Protocol::Dnsaddr)
            return false;
    }
    return false;
}

class QuicTransport final : public libp2p::Transport {
public:
    QuicTransport(runtime::Handle rt, Keypair identity, Config config, std::shared_ptr<dns::Resolver> resolver)
        : m_rt(rt), m_identity(std::move(identity)), m_config(std::move(config)), m_resolver(std::move(resolver)) {}

    Result<std::unique_ptr<TransportListener>, TransportError> listen(const Multiaddr& address) override {
        auto ep = Endpoint::listen(m_rt, m_identity, address, m_config);
        if (!ep) return ep.error();
        {
            std::lock_guard lock(m_mutex);
            // Endpoints whose last owner is gone leave dead entries; clearing them on each listen
            // keeps the list from growing.
            std::erase_if(m_listening, [](const auto& w) { return w.expired(); });
            // Must come before the move below, which empties the result's pointer.
            m_listening.push_back(*ep);
        }
        return std::unique_ptr<TransportListener>(std::make_unique<Listener>(std::move(*ep)));
    }

    runtime::Task<Result<Upgraded, TransportError>> dial(Multiaddr address) override {
        const bool named = dns::has_name(address);
        if (named && !m_resolver) co_return not_supported(address);
        if (!named && !to_endpoint(address)) co_return not_supported(address);
        // A name has no IP yet, so target stays empty and the loopback argument below is false.
        const auto target = named ? std::nullopt : to_endpoint(address);
        auto ep = endpoint_for(wants_v6(address), target && target->address().is_loopback());
        if (!ep) co_return ep.error();
        if (named) {
            auto resolver = m_resolver;
            auto c = co_await dial_resolved(*ep, std::move(resolver), std::move(address));
            if (!c) co_return c.error();
            co_return upgraded(std::move(*c));
        }
        auto endpoint = *ep;
        auto c = co_await endpoint->dial(std::move(address));
        if (!c) co_return c.error();
        co_return upgraded(std::move(*c));
    }

private:
    /// A listening socket of the family that reaches the target (one on
    /// all interfaces first; one bound to loopback reaches only loopback);
    /// else the dial-only one, made on first use.
    Result<std::shared_ptr<Endpoint>, TransportError> endpoint_for(bool v6, bool loopback) {
        // Held through the creation of a dialer too, so two concurrent first dials of one family
        // end up sharing a single socket.
        std::lock_guard lock(m_mutex);
        std::shared_ptr<Endpoint> bound;
        for (const auto& w : m_listening) {
            auto ep = w.lock();
            if (!ep) continue;
            const auto local = ep->local_endpoint().address();
            if (local.is_v6() != v6) continue;
            if (local.is_unspecified()) return ep;
            if (!bound && local.is_loopback() == loopback) bound = ep;
        }
        if (bound) return bound;
        // A reference, so the assignment below fills the member. A failed creation leaves it null
        // and the next dial tries again.
        auto& own = v6 ? m_dialer_v6 : m_dialer_v4;
        if (!own) {
            auto made = Endpoint::dialer(m_rt, m_identity, v6, m_config);
            if (!made) return made.error();
            own = std::move(*made);
        }
        return own;
    }

    runtime::Handle m_rt;
    Keypair m_identity;
    Config m_config;
    std::shared_ptr<dns::Resolver> m_resolver;
    std::mutex m_mutex;
    // Weak, so that this list does not keep an endpoint alive once its listener is dropped.
    std::vector<std::weak_ptr<Endpoint>> m_listening;
    // Owned here, at most one per family, and reused by later dials for as long as the transport
    // lives.
    std::shared_ptr<Endpoint> m_dialer_v4, m_dialer_v6;
};

}  // namespace

// Opens no socket by itself; that waits for the first listen or dial. A null resolver is allowed,
// and dialing a name then fails as not supported.
std::shared_ptr<libp2p::Transport> make_transport(runtime::Handle rt, Keypair identity, Config config,
                                                  std::shared_ptr<dns::Resolver> resolver) {
    return std::make_shared<QuicTransport>(rt, std::move(identity), std::move(config), std::move(resolver));
}

}  // namespace tessaril::libp2p::quic
