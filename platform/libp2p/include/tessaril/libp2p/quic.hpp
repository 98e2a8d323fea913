#pragma once
// The QUIC v1 transport (/ip4|ip6/…/udp/<port>/quic-v1) with the libp2p TLS
// handshake, on ngtcp2 and GnuTLS.
//
//   auto ep = quic::Endpoint::listen(rt, identity, *Multiaddr::parse("/ip4/0.0.0.0/udp/27000/quic-v1"));
//   auto in = co_await (*ep)->accept();                  // an authenticated connection
//   auto out = co_await (*ep)->dial(peer_address);       // dials from the same UDP socket
//   auto s = co_await out->connection->open_stream();    // one QUIC bidirectional stream
//
// Security and multiplexing come with QUIC itself: there is no Noise and no
// Yamux, and no multistream step for either. Each side shows a self-signed
// certificate on a fresh P-256 key carrying its host key (tls_certificate.hpp);
// TLS 1.3 only, ALPN "libp2p", no SNI, and the server asks for the client's
// certificate. Both ends check the other's certificate with our own check,
// not a CA chain: a dialled /p2p/ id that differs fails WrongPeerId before
// the connection counts as up. A client whose certificate the server refuses
// sees the connection closed: it waits for the server's HANDSHAKE_DONE
// before it reports success, so nothing it sent early is ever served.
//
// Each bidirectional QUIC stream is one libp2p stream: closing the write
// side sends FIN, reset sends RESET_STREAM and STOP_SENDING. The remote may
// open `max_inbound_streams` at once (more ends its connection, as QUIC
// says); memory per connection is bounded by the receive windows we grant.
//
// One UDP socket per endpoint, shared by every connection it accepts or
// dials; its own tasks read datagrams and drive the QUIC timers (keep-alive
// every 100 ms, idle time-out 300 ms), so a busy owner never starves them.
// A datagram that belongs to no connection and is not a valid Initial is
// dropped without any state kept. The draft-29 form "/quic" is not spoken.
//
// Thread safety: Endpoint, Connection and their streams may be used from
// any task; one read and one write per stream at a time.

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tessaril/libp2p/bandwidth.hpp"
#include "tessaril/libp2p/dns.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/libp2p/stream.hpp"
#include "tessaril/libp2p/tls_certificate.hpp"
#include "tessaril/libp2p/transport.hpp"

namespace tessaril::libp2p::quic {

struct Config {
    /// Default 10 s: the QUIC and TLS handshake together, both directions.
    runtime::Duration handshake_timeout = std::chrono::seconds(10);
    /// Default 100 ms: a PING goes out when nothing else has for this long.
    runtime::Duration keep_alive = std::chrono::milliseconds(100);
    /// Default 300 ms: our max_idle_timeout (the smaller of both ends' rules).
    runtime::Duration max_idle_timeout = std::chrono::milliseconds(300);
    /// Default 256: bidirectional streams the remote may have open at once.
    std::uint64_t max_inbound_streams = 256;
    /// Default 1 MiB: each stream's first receive window; grown while its
    /// reader keeps up, to `max_stream_window`.
    std::uint64_t stream_window = 1024 * 1024;
    /// Default 16 MiB.
    std::uint64_t max_stream_window = 16 * 1024 * 1024;
    /// Default 16 MiB: the connection's first receive window, grown to
    /// `max_connection_window` (which bounds what one connection buffers).
    std::uint64_t connection_window = 16 * 1024 * 1024;
    /// Default 64 MiB.
    std::uint64_t max_connection_window = 64 * 1024 * 1024;
    /// Default 1 MiB: bytes of one stream written but not yet acknowledged;
    /// a writer waits past it.
    std::size_t max_unacked = 1024 * 1024;
    /// Default 1024: connections of one endpoint (handshaking or up); new
    /// Initial packets past it are dropped.
    std::size_t max_connections = 1024;
    /// Default none; when set, every connection's datagrams are counted in
    /// it (QUIC headers and tags included) under "/ip4/udp/quic-v1" or
    /// "/ip6/udp/quic-v1".
    std::shared_ptr<const Bandwidth> bandwidth;
    /// Default none: a fresh certificate for the endpoint's identity. When
    /// set, it is presented as it is (tests show broken ones this way).
    std::optional<tls::Certificate> certificate;
};

/// The socket address of /ip4|ip6/<addr>/udp/<port>/quic-v1, a trailing
/// /p2p/ allowed; none for any other shape ("/quic" included).
[[nodiscard]] std::optional<boost::asio::ip::udp::endpoint> to_endpoint(const Multiaddr& address);
/// /ip4/<addr>/udp/<port>/quic-v1 or /ip6/<addr>/udp/<port>/quic-v1.
[[nodiscard]] Multiaddr to_multiaddr(const boost::asio::ip::udp::endpoint& endpoint);

namespace detail {
struct EndpointState;
struct ConnState;
struct StreamState;
}  // namespace detail

class Connection;

/// One bidirectional QUIC stream. Dropping it before both sides have
/// finished resets it.
class QuicStream final : public Stream {
public:
    QuicStream(std::shared_ptr<detail::ConnState> conn, std::shared_ptr<detail::StreamState> state);
    ~QuicStream() override;
    QuicStream(const QuicStream&) = delete;
    QuicStream& operator=(const QuicStream&) = delete;

    runtime::Task<Result<std::size_t, TransportError>> read_some(std::span<std::uint8_t> buf) override;
    runtime::Task<Result<void, TransportError>> write(ByteView data) override;
    runtime::Task<Result<void, TransportError>> close_write() override;
    void reset() override;

    [[nodiscard]] std::int64_t id() const noexcept;

private:
    std::shared_ptr<detail::ConnState> m_conn;
    std::shared_ptr<detail::StreamState> m_state;
};

/// An established, authenticated QUIC connection.
class Connection {
public:
    explicit Connection(std::shared_ptr<detail::ConnState> state) : m_state(std::move(state)) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Opens a stream, waiting while the remote's stream limit is reached;
    /// ConnectionClosed after the end. Safe to cancel.
    runtime::Task<Result<std::unique_ptr<QuicStream>, TransportError>> open_stream();
    /// Waits for the next stream the remote opened; ConnectionClosed after
    /// the end. One acceptor at a time. Safe to cancel.
    runtime::Task<Result<std::unique_ptr<QuicStream>, TransportError>> accept_stream();
    /// Completes when the connection has ended. Safe to cancel.
    runtime::Task<void> closed();

    /// Sends CONNECTION_CLOSE (application code 0) and ends the connection
    /// at once. Idempotent.
    void close();
    [[nodiscard]] bool is_closed() const;
    /// Why the connection ended, once it has.
    [[nodiscard]] std::optional<TransportError> close_reason() const;
    /// Streams open now (both directions, accepted or not).
    [[nodiscard]] std::size_t num_streams() const;

private:
    std::shared_ptr<detail::ConnState> m_state;
};

/// A connection as it comes out of the handshake. Dropping `connection`
/// closes it.
struct Connected {
    PeerId remote;
    PublicKey remote_key;
    std::shared_ptr<Connection> connection;
};

/// An accepted connection with the addresses of our end.
struct Accepted {
    Connected conn;
    Multiaddr local;      ///< the listen address it arrived on (/udp/…/quic-v1)
    Multiaddr send_back;  ///< the remote's address as seen here (/udp/…/quic-v1)
};

/// A UDP socket speaking QUIC: listening (accepting) or only dialling.
class Endpoint {
public:
    /// Binds `address` and accepts connections. An address this transport
    /// cannot take (a name, TCP, "/quic", no port) fails
    /// MultiaddrNotSupported; a bind failure keeps the OS text; a failure to
    /// make our certificate is an Io error.
    [[nodiscard]] static Result<std::shared_ptr<Endpoint>, TransportError> listen(runtime::Handle rt,
                                                                                 Keypair identity,
                                                                                 const Multiaddr& address,
                                                                                 Config config = {});
    /// An endpoint on an ephemeral port of the IPv4 (or IPv6) wildcard that
    /// only dials: datagrams of connections it did not start are dropped.
    [[nodiscard]] static Result<std::shared_ptr<Endpoint>, TransportError> dialer(runtime::Handle rt,
                                                                                 Keypair identity, bool v6,
                                                                                 Config config = {});
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    /// The addresses it can be reached at: the bound one, or for an
    /// unspecified address (0.0.0.0, ::) one per matching interface
    /// address, each with the port the system chose.
    [[nodiscard]] const std::vector<Multiaddr>& listen_addresses() const noexcept { return m_addresses; }
    [[nodiscard]] boost::asio::ip::udp::endpoint local_endpoint() const;

    /// Waits for the next connection whose handshake (and our check of the
    /// client's certificate) completed. Fails ConnectionClosed once the
    /// endpoint is closed. Safe to cancel.
    runtime::Task<Result<Accepted, TransportError>> accept();

    /// Dials `address` (/ip4|ip6/…/udp/…/quic-v1[/p2p/<id>]) from this
    /// endpoint's socket; the /p2p/ part is the peer expected. The
    /// handshake limit ends a dial that gets no answer (Timeout); a
    /// certificate of another peer fails WrongPeerId; one that fails our
    /// check, or a refusal by the server, an Io error with the reason.
    /// Safe to cancel (the connection is dropped).
    runtime::Task<Result<Connected, TransportError>> dial(Multiaddr address);

    /// Closes every connection and the socket; pending accepts fail.
    void close();

    /// Connections held now (handshaking or established).
    [[nodiscard]] std::size_t num_connections() const;
    [[nodiscard]] const Config& config() const noexcept;

    /// Handles one datagram as if it had come in on the socket from `from`:
    /// the way tests and fuzzing feed hostile input in.
    void receive(ByteView datagram, const boost::asio::ip::udp::endpoint& from);

    Endpoint(std::shared_ptr<detail::EndpointState> state, std::vector<Multiaddr> addresses)
        : m_state(std::move(state)), m_addresses(std::move(addresses)) {}

private:
    std::shared_ptr<detail::EndpointState> m_state;
    std::vector<Multiaddr> m_addresses;
};

/// Dials an address that may hold a name (/dns, /dns4, /dns6, /dnsaddr,
/// dns.hpp) from `endpoint`: resolves it and dials the addresses in turn
/// until one connects; the lookups and handshakes share the handshake
/// limit (Timeout past it). An address without a name is dialled as it is;
/// a name with no addresses, or a failed lookup, is an Io error with the
/// resolver's text. The /p2p/ part dialled is the peer expected.
runtime::Task<Result<Connected, TransportError>> dial_resolved(std::shared_ptr<Endpoint> endpoint,
                                                               std::shared_ptr<dns::Resolver> resolver,
                                                               Multiaddr address, dns::Limits limits = {});

/// A QUIC connection as a MuxedConnection: its endpoint's tasks drive it,
/// so `run` only waits for its end.
class Muxer final : public MuxedConnection {
public:
    explicit Muxer(std::shared_ptr<Connection> conn) : m_conn(std::move(conn)) {}

    runtime::Task<void> run() override;
    runtime::Task<Result<std::unique_ptr<Stream>, TransportError>> open_stream() override;
    runtime::Task<Result<std::unique_ptr<Stream>, TransportError>> accept_stream() override;
    void close() override { m_conn->close(); }
    [[nodiscard]] bool is_closed() const override { return m_conn->is_closed(); }
    [[nodiscard]] std::optional<TransportError> close_reason() const override { return m_conn->close_reason(); }
    [[nodiscard]] std::size_t num_streams() const override { return m_conn->num_streams(); }

    [[nodiscard]] const std::shared_ptr<Connection>& connection() const noexcept { return m_conn; }

private:
    std::shared_ptr<Connection> m_conn;
};

/// QUIC as the swarm's transport (SwarmConfig::transport): it listens and
/// dials /ip4|ip6/…/udp/<port>/quic-v1 only. Each listen address is one
/// endpoint (one UDP socket); dials go out from a listening socket of the
/// address's family, so the remote sees the port we listen on, or from a
/// dial-only endpoint made when first needed. Anything else ("/quic",
/// "/tcp/…") is MultiaddrNotSupported, on listen and dial alike. With
/// `resolver`, /dns, /dns4, /dns6 and /dnsaddr addresses are resolved
/// inside the handshake limit (`dial_resolved`).
///
/// The handshake comes before the swarm hears of an inbound connection,
/// so its pending-inbound hook sees connections already authenticated.
/// Removing a listener closes its socket and the connections on it.
[[nodiscard]] std::shared_ptr<libp2p::Transport> make_transport(runtime::Handle rt, Keypair identity,
                                                                Config config = {},
                                                                std::shared_ptr<dns::Resolver> resolver = {});

}  // namespace tessaril::libp2p::quic
