/*
 * Builds the TCP transport, whose connections come out authenticated by Noise and multiplexed by
 * Yamux. Accepting yields a raw socket wrapped as a pending upgrade, so a slow handshake does not
 * hold up the accept loop. Dialling takes one of three routes, chosen by whether the address holds
 * a name to resolve and whether bytes are counted. The transport, its listeners and their pending
 * upgrades share one immutable settings object, which lives as long as the last of them.
 */
#include "tessaril/libp2p/transport.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tessaril/libp2p/dns.hpp"
#include "tessaril/libp2p/tcp.hpp"

namespace tessaril::libp2p {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Two members may be null: without bandwidth no stream is wrapped for counting, and without
// resolver an address with a name takes the same route as a numeric one.
struct TcpSettings {
    runtime::Handle rt;
    Keypair identity;
    UpgradeConfig upgrade;
    std::shared_ptr<const Bandwidth> bandwidth;
    std::shared_ptr<dns::Resolver> resolver;
};

/// An accepted socket: Noise and Yamux come in the connection's own task.
class TcpInbound final : public InboundUpgrade {
public:
    TcpInbound(std::shared_ptr<const TcpSettings> settings, std::unique_ptr<TcpStream> socket, Multiaddr remote)
        : m_settings(std::move(settings)), m_socket(std::move(socket)), m_remote(std::move(remote)) {}

    // Works once, since it moves the socket out. After that it uses locals alone, so the coroutine
    // no longer needs this object while the handshake runs.
    runtime::Task<Result<Upgraded, TransportError>> upgrade() override {
        auto settings = m_settings;
        std::unique_ptr<Stream> io = std::move(m_socket);
        // The wrapper goes beneath Noise, so handshake and encrypted bytes are counted as they
        // cross the socket.
        if (settings->bandwidth) io = settings->bandwidth->wrap(std::move(io), m_remote);
        co_return co_await upgrade_inbound(std::move(io), settings->identity, settings->upgrade);
    }

private:
    std::shared_ptr<const TcpSettings> m_settings;
    std::unique_ptr<TcpStream> m_socket;
    Multiaddr m_remote;
};

class TcpListener final : public TransportListener {
public:
    TcpListener(std::shared_ptr<const TcpSettings> settings, tcp::Listener listener)
        : m_settings(std::move(settings)), m_listener(std::move(listener)) {}

    [[nodiscard]] std::vector<Multiaddr> listen_addresses() const override { return m_listener.listen_addresses(); }

    runtime::Task<Result<Incoming, TransportError>> accept() override {
        auto a = co_await m_listener.accept();
        if (!a) co_return a.error();
        // The remote address is copied here because the next line moves it into Incoming; the two
        // lines cannot swap places.
        auto inbound = std::make_unique<TcpInbound>(m_settings, std::move(a->stream), a->send_back);
        co_return Incoming{std::move(a->local), std::move(a->send_back), std::move(inbound)};
    }

private:
    std::shared_ptr<const TcpSettings> m_settings;
    tcp::Listener m_listener;
};

/// Connects and upgrades, counting the bytes when asked to. Connect and
/// upgrade each have the set-up limit.
runtime::Task<Result<Upgraded, TransportError>> connect(std::shared_ptr<const TcpSettings> s, Multiaddr address) {
    if (s->resolver && dns::has_name(address)) {
        dns::Transport named(s->resolver, s->upgrade, s->bandwidth);
        auto up = co_await named.dial(std::move(address), s->identity);
        co_return up;
    }
    // On this route a single setup_timeout spans connect and upgrade together. The counted route
    // below times them separately, so it can take up to twice as long.
    if (!s->bandwidth) co_return co_await dial_and_upgrade(address, s->identity, s->upgrade);
    // Index 0 is the finished dial, successful or not, and index 1 means the timer won.
    auto tcp = co_await (tcp::dial(address, s->upgrade.tcp) || runtime::sleep_for(s->upgrade.setup_timeout));
    if (tcp.index() == 1) co_return TransportError{TransportError::Kind::Timeout, {}};
    auto stream = std::get<0>(std::move(tcp));
    if (!stream) co_return stream.error();
    auto counted = s->bandwidth->wrap(std::move(*stream), address);
    co_return co_await upgrade_outbound(std::move(counted), s->identity, address.peer_id(), s->upgrade);
}

class TcpTransport final : public Transport {
public:
    explicit TcpTransport(std::shared_ptr<const TcpSettings> settings) : m_settings(std::move(settings)) {}

    Result<std::unique_ptr<TransportListener>, TransportError> listen(const Multiaddr& address) override {
        auto l = tcp::Listener::listen(m_settings->rt, address, m_settings->upgrade.tcp);
        if (!l) return l.error();
        return std::unique_ptr<TransportListener>(std::make_unique<TcpListener>(m_settings, std::move(*l)));
    }

    runtime::Task<Result<Upgraded, TransportError>> dial(Multiaddr address) override {
        // The coroutine owns its own reference to the settings for as long as the dial lasts.
        auto settings = m_settings;
        co_return co_await connect(std::move(settings), std::move(address));
    }

private:
    std::shared_ptr<const TcpSettings> m_settings;
};

}  // namespace

std::shared_ptr<Transport> tcp_transport(runtime::Handle rt, Keypair identity, UpgradeConfig upgrade,
                                         std::shared_ptr<const Bandwidth> bandwidth,
                                         std::shared_ptr<dns::Resolver> resolver) {
    auto settings = std::make_shared<const TcpSettings>(
        TcpSettings{rt, std::move(identity), std::move(upgrade), std::move(bandwidth), std::move(resolver)});
    return std::make_shared<TcpTransport>(std::move(settings));
}

}  // namespace tessaril::libp2p
