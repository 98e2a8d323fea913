/*
 * Runs QUIC connections over one UDP socket per endpoint, with ngtcp2 for the protocol and GnuTLS
 * for the handshake. Datagrams go from read_datagrams through on_datagram into ngtcp2, whose
 * callbacks update stream and connection states and wake waiting coroutines. Outgoing bytes are
 * queued by write and packed by flush, while drive runs the timers and resumes unfinished sending.
 * The endpoint mutex guards these states, callbacks included, and is released before a coroutine
 * suspends. Endpoint, Connection and QuicStream are handles on the shared states, and terminate is
 * where a connection ends, whatever the cause.
 */
#include "tessaril/libp2p/quic.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "tessaril/libp2p/tcp.hpp"
#include "tessaril/libp2p/tls_certificate.hpp"
#include "tessaril/runtime/notify.hpp"

namespace tessaril::libp2p::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Errors come back as values instead of exceptions, so read_datagrams can test the code of its
// wait.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
/// The length of every connection id we issue: short-header packets carry
/// no length, so ours must all be alike to be found.
constexpr std::size_t CID_LEN = 16;
constexpr std::string_view ALPN = "libp2p";
// QUIC works with TLS 1.3 and nothing older, and it forbids the middlebox compatibility mode,
// hence the last flag.
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";
/// Packets written per connection per pass, so one busy connection cannot
/// hold the endpoint; the pass is repeated after the others had theirs.
constexpr int MAX_PACKETS_PER_FLUSH = 64;

TransportError not_supported(const Multiaddr& a) { return {TransportError::Kind::MultiaddrNotSupported, a.to_string()}; }
TransportError io(std::string text) { return {TransportError::Kind::Io, std::move(text)}; }
TransportError closed_error() { return {TransportError::Kind::ConnectionClosed, {}}; }

// ngtcp2 counts in nanoseconds and does not read a clock itself. Every time given to it must come
// from runtime::Clock, because drive turns its expiry times back into instants of that clock.
ngtcp2_tstamp timestamp(runtime::Instant t) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
ngtcp2_tstamp now_ts() { return timestamp(runtime::Clock::now()); }
ngtcp2_duration ticks(runtime::Duration d) {
    return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void random_bytes(std::uint8_t* dest, std::size_t n) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, n) != 0) std::abort();  // no randomness: nothing safe to do
}

// Connection ids are raw bytes that may contain zeros, so the length is passed rather than found
// from a terminator.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

/// The GnuTLS certificate credentials of one endpoint: its certificate and
/// key, and our own peer check in place of GnuTLS's chain check.
struct Credentials {
    gnutls_certificate_credentials_t cred = nullptr;
    ~Credentials() {
        if (cred) gnutls_certificate_free_credentials(cred);
    }
};

}  // namespace

// The first three parts must be an IP address, a UDP port and quic-v1, and only p2p parts may
// follow. An address that starts with a host name gives none, so names have to be resolved before
// this is called.
std::optional<udp::endpoint> to_endpoint(const Multiaddr& address) {
    const auto parts = address.components();
    if (parts.size() < 3) return std::nullopt;
    for (std::size_t i = 3; i < parts.size(); ++i)
        if (parts[i].protocol != Protocol::P2p) return std::nullopt;
    if (parts[1].protocol != Protocol::Udp || parts[2].protocol != Protocol::QuicV1) return std::nullopt;
    const auto port = parts[1].port();
    if (!port) return std::nullopt;
    if (auto v4 = parts[0].ip4_address()) return udp::endpoint(asio::ip::address_v4(*v4), *port);
    if (auto v6 = parts[0].ip6_address()) return udp::endpoint(asio::ip::address_v6(*v6), *port);
    return std::nullopt;
}

Multiaddr to_multiaddr(const udp::endpoint& endpoint) {
    const auto a = endpoint.address();
    // An IPv4 address mapped into IPv6 is written as plain IPv4, so one remote does not appear
    // under two different addresses.
    Component ip = a.is_v4() ? Component::ip4(a.to_v4().to_bytes())
                             : (a.to_v6().is_v4_mapped()
                                    ? Component::ip4(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes())
                                    : Component::ip6(a.to_v6().to_bytes()));
    return Multiaddr::from_components({ip, Component::udp(endpoint.port()), Component::quic_v1()});
}

namespace detail {

// One stream's buffers and flags, shared by its QuicStream and the connection. The offsets keep
// base <= written <= end, and chunks holds exactly the bytes from base to end. With base 1000 and
// chunks of 100 and 50 bytes, end is 1150; written at 1030 means 30 bytes await acknowledgement
// and 120 are still to be sent.
struct StreamState {
    std::int64_t id = -1;
    // Sending: the bytes not yet acknowledged, which ngtcp2 reads again on
    // loss, so they stay put until acknowledged.
    std::deque<Bytes> chunks;
    std::uint64_t base = 0;     // stream offset of chunks.front()[0]
    std::uint64_t written = 0;  // offset up to which ngtcp2 has taken the bytes
    std::uint64_t end = 0;      // offset after the last byte queued
    bool fin_wanted = false;
    bool fin_sent = false;
    bool write_stopped = false;  // STOP_SENDING from the remote
    // Receiving: in order, held until read; the flow-control credit goes
    // back only as it is read, which bounds what a peer can make us hold.
    std::deque<Bytes> recv;
    // Bytes of recv.front() that the reader has already taken; it goes back to 0 whenever that
    // chunk is popped.
    std::size_t recv_head = 0;
    // Bytes held in recv and not yet read, which is also the connection credit still owed to the
    // peer. abandon gives it back in one go.
    std::uint64_t unread = 0;
    bool fin_received = false;
    bool reset_received = false;
    // Set when our side drops the stream, by reset or by destroying its handle. From then on
    // incoming bytes are discarded and reads and writes report Reset.
    bool local_reset = false;
    bool closed = false;  // ngtcp2 is done with it

    runtime::Notifier readable, writable;

    // A wanted but unsent end counts as work even with no bytes left, since closing an empty or
    // fully sent stream still needs a frame.
    [[nodiscard]] bool wants_write() const {
        return !local_reset && !write_stopped && !closed && (written < end || (fin_wanted && !fin_sent));
    }
};

struct EndpointState;

// A connection as ngtcp2, GnuTLS and the endpoint share it. It holds the endpoint and the
// endpoint's maps hold it, a cycle that terminate breaks by taking it out of them. Both libraries
// keep raw pointers into this object, so it must not move, and copying is deleted.
struct ConnState : std::enable_shared_from_this<ConnState> {
    std::shared_ptr<EndpointState> ep;
    std::shared_ptr<Credentials> creds;  // outlives the session
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    bool server = false;
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
    udp::endpoint remote_endpoint;
    std::optional<PeerId> expected;
    std::optional<tls::VerifiedPeer> peer;
    // Why verify_peer refused the certificate. It is kept because GnuTLS passes on only a general
    // failure, and handshake_failure needs the real reason.
    std::optional<tls::CertError> cert_error;
    bool established = false;
    std::optional<TransportError> closed;
    // Streams ngtcp2 still has open, ours and the remote's. One opened by the remote is also in
    // inbound until accept_stream takes it.
    std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
    std::deque<std::shared_ptr<StreamState>> inbound;
    std::vector<std::string> cids;  // ids the endpoint finds us by
    // Remote streams that have closed since the last flush. Each one lets the peer open another,
    // which flush announces.
    std::uint64_t streams_to_grant = 0;
    std::optional<metrics::Counter> bytes_in, bytes_out;

    runtime::Notifier ready;  // the handshake's outcome, or the end
    runtime::Notifier inbound_ready, streams_available, closed_event;

    ConnState() = default;
    ConnState(const ConnState&) = delete;
    ConnState& operator=(const ConnState&) = delete;
    // The members are destroyed after this body, so creds still exist while the session that
    // refers to them is freed.
    ~ConnState() {
        if (conn) ngtcp2_conn_del(conn);
        if (session) gnutls_deinit(session);
    }
};

// The socket, the connections on it and the two tasks that serve them. A connection sits once in
// conns but under several keys in by_cid, one for each id a packet may carry. accepted holds
// server connections whose handshake is complete and which accept has not yet handed out.
struct EndpointState : std::enable_shared_from_this<EndpointState> {
    runtime::Handle rt;
    Config config;
    std::shared_ptr<Credentials> creds;
    bool listening = false;
    std::unique_ptr<udp::socket> socket;
    udp::endpoint local_endpoint;
    sockaddr_storage local{};
    socklen_t local_len = 0;

    mutable std::mutex mutex;
    // The socket's descriptor for direct sends and receives. It becomes -1 when the reader closes
    // the socket, and send then does nothing.
    int fd = -1;
    bool closed = false;
    std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
    std::unordered_set<std::shared_ptr<ConnState>> conns;
    std::deque<std::shared_ptr<ConnState>> accepted;
    runtime::Notifier accept_ready;
    runtime::Notifier wake;  // the driver has writes or timers to look at
    ngtcp2_tstamp planned = 0;  // when the driver looks next
    runtime::JoinHandle<void> reader_task, driver_task;

    explicit EndpointState(runtime::Handle h) : rt(h) {}

    // ---- all below with `mutex` held

    ngtcp2_path path(ConnState& c) {
        ngtcp2_path p{};
        p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
        p.local.addrlen = local_len;
        p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.remote);
        p.remote.addrlen = c.remote_len;
        return p;
    }

    void send(ConnState& c, const std::uint8_t* data, std::size_t n, const ngtcp2_addr& to) {
        if (fd < 0) return;
        // Counted before the send, so a datagram dropped by a full socket buffer is included.
        if (c.bytes_out) c.bytes_out->inc_by(n);
        // A full socket buffer drops the datagram, which QUIC recovers as a loss.
        (void)::sendto(fd, data, n, MSG_DONTWAIT, to.addr, to.addrlen);
    }

    void add_cid(ConnState& c, std::string cid) {
        by_cid[cid] = c.shared_from_this();
        c.cids.push_back(std::move(cid));
    }
    // The id must not refer to an element of c.cids, because that list is changed while the id is
    // still being compared.
    void remove_cid(ConnState& c, const std::string& cid) {
        by_cid.erase(cid);
        std::erase(c.cids, cid);
    }

    // Wakes everyone waiting on the connection or its streams. Waiters look at the state again
    // under the mutex, so the change they are to see must be made before this call.
    void wake_streams(ConnState& c) {
        for (auto& [id, s] : c.streams) {
            s->readable.notify_one();
            s->writable.notify_one();
        }
        c.inbound_ready.notify_one();
        c.streams_available.notify_one();
        c.ready.notify_one();
        c.closed_event.notify_one();
    }

    /// Ends a connection: optionally tells the remote, then forgets it.
    void terminate(ConnState& c, TransportError reason, const ngtcp2_connection_close_error* say) {
        if (c.closed) return;
        // In the closing or draining period one side has already announced the end, so no second
        // close is written.
        if (say && c.conn && !ngtcp2_conn_is_in_closing_period(c.conn) && !ngtcp2_conn_is_in_draining_period(c.conn)) {
            std::array<std::uint8_t, 1500> buf{};
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            const auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), say,
                                                              now_ts());
            if (n > 0) send(c, buf.data(), static_cast<std::size_t>(n), ps.path.remote);
        }
        c.closed = std::move(reason);
        auto self = c.shared_from_this();  // the maps may hold the last reference
        for (const auto& cid : c.cids) by_cid.erase(cid);
        c.cids.clear();
        conns.erase(self);
        std::erase(accepted, self);
        wake_streams(c);
    }

    // An orderly close from our side, sent as application error 0.
    void close_app(ConnState& c, TransportError reason) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        terminate(c, std::move(reason), &ccerr);
    }

    /// Why a handshake that did not finish failed.
    static TransportError handshake_failure(const ConnState& c, std::string fallback) {
        if (c.cert_error) {
            if (c.cert_error->kind == tls::CertError::Kind::WrongPeerId) return {TransportError::Kind::WrongPeerId, {}};
            return io("tls: " + c.cert_error->message());
        }
        return io(std::move(fallback));
    }

    /// What an error from ngtcp2 means for the connection.
    void fail(ConnState& c, int liberr) {
        if (liberr == NGTCP2_ERR_DRAINING) {  // the remote closed it
            TransportError why = closed_error();
            // The remote may close during the handshake because it refused our certificate, so
            // this is reported as a failed handshake and not as an ordinary close.
            if (!c.established) {
                ngtcp2_connection_close_error remote_err;
                ngtcp2_conn_get_connection_close_error(c.conn, &remote_err);
                why = handshake_failure(c, "tls: handshake refused by the remote (error " +
                                               std::to_string(remote_err.error_code) + ")");
            }
            terminate(c, std::move(why), nullptr);
            return;
        }
        if (liberr == NGTCP2_ERR_DROP_CONN) {
            terminate(c, closed_error(), nullptr);
            return;
        }
        if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
            terminate(c, c.established ? io("connection idle time-out") : TransportError{TransportError::Kind::Timeout, {}},
                      nullptr);
            return;
        }
        if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            terminate(c, {TransportError::Kind::Timeout, {}}, nullptr);
            return;
        }
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        // A TLS failure is sent as its alert, which tells the remote more than a general QUIC
        // error code.
        if (liberr == NGTCP2_ERR_CRYPTO)
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c.conn),
                                                                        nullptr, 0);
        else
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
        TransportError why = c.established ? io(std::string("quic: ") + ngtcp2_strerror(liberr))
                                           : handshake_failure(c, std::string("tls: ") + ngtcp2_strerror(liberr));
        terminate(c, std::move(why), &ccerr);
    }

    /// Writes what the connection has to send, up to a bound of packets.
    void flush(ConnState& c) {
        if (c.closed) return;
        // Done before any packet is built, so that the larger stream limit can travel in the
        // packets of this pass.
        if (c.streams_to_grant) {
            ngtcp2_conn_extend_max_streams_bidi(c.conn, c.streams_to_grant);
            c.streams_to_grant = 0;
        }
        // Shared pointers keep the states alive for the whole pass. A stream is served until it
        // has nothing left or is blocked, and then the next one follows.
        std::vector<std::shared_ptr<StreamState>> order;
        for (auto& [id, s] : c.streams)
            if (s->wants_write()) order.push_back(s);
        std::size_t next = 0;
        std::array<std::uint8_t, 1500> buf{};
        // A packet may exceed neither the buffer nor the size the path is currently known to
        // carry.
        const std::size_t max_len =
            std::min<std::size_t>(buf.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn));
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        const auto ts = now_ts();
        int packets = 0;
        while (packets < MAX_PACKETS_PER_FLUSH) {
            while (next < order.size() && !order[next]->wants_write()) ++next;
            // Without a stream the call below still runs with id -1, so acknowledgements,
            // handshake data and control frames go out too.
            StreamState* s = next < order.size() ? order[next].get() : nullptr;
            std::array<ngtcp2_vec, 16> vec{};
            std::size_t nvec = 0;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
            std::int64_t sid = -1;
            bool all = true;  // every queued byte is in vec
            if (s) {
                sid = s->id;
                // Asks ngtcp2 to leave a packet open while it has room, so that small amounts from
                // several streams share one datagram.
                flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
                std::uint64_t off = s->base;
                for (auto& chunk : s->chunks) {
                    const std::uint64_t chunk_end = off + chunk.size();
                    // Chunks up to written are kept for retransmission and skipped here. With base
                    // 1000, chunks of 100 and 50 bytes and written 1030, off is 1000 and skip is
                    // 30. The entries are then the last 70 bytes of the first chunk and all 50 of
                    // the second.
                    if (chunk_end > s->written) {
                        if (nvec == vec.size()) {
                            all = false;
                            break;
                        }
                        const auto skip = static_cast<std::size_t>(s->written > off ? s->written - off : 0);
                        vec[nvec].base = chunk.data() + skip;
                        vec[nvec].len = chunk.size() - skip;
                        ++nvec;
                    }
                    off = chunk_end;
                }
                // The end may be marked only when the last queued byte is on offer. With more than
                // 16 unsent chunks it waits for a later round, otherwise the stream would end too
                // early.
                if (s->fin_wanted && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            ngtcp2_ssize datalen = -1;
            ngtcp2_pkt_info pi{};
            const auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf.data(), max_len, &datalen, flags, sid,
                                                     vec.data(), nvec, ts);
            // datalen is -1 when no stream frame was written. Bytes can be taken even when n is
            // NGTCP2_ERR_WRITE_MORE, so the offset moves before n is looked at, or the same bytes
            // would be offered twice.
            if (s && datalen >= 0) {
                s->written += static_cast<std::uint64_t>(datalen);
                // ngtcp2 may take only part of the data, and then the end has not been sent with
                // it.
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->written == s->end) s->fin_sent = true;
            }
            // The packet is still open and has to be completed by further calls. Once the streams
            // are used up, the call with id -1 closes it and returns its length.
            if (n == NGTCP2_ERR_WRITE_MORE) {
                if (!s || datalen <= 0 || !s->wants_write()) ++next;
                continue;
            }
            // Flow control or a closed direction stops this stream alone, so the others still get
            // their turn. A blocked stream keeps its bytes and is tried again by a later flush.
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                ++next;
                continue;
            }
            if (n < 0) {
                fail(c, static_cast<int>(n));
                return;
            }
            if (n == 0) break;  // nothing more, or the congestion window is full
            send(c, buf.data(), static_cast<std::size_t>(n), ps.path.remote);
            ++packets;
        }
        // No pacing (ngtcp2_conn_update_pkt_tx_time is not called): the pacer
        // starts from the 333 ms initial RTT estimate and held a new
        // connection's second flight for tens of milliseconds. Congestion
        // control still bounds what is in flight.
        if (packets == MAX_PACKETS_PER_FLUSH) wake.notify_one();
    }

    /// Reads one datagram; the connection it went to (if any) is flushed
    /// now, or added to `touched` to be flushed once after a batch.
    void on_datagram(std::uint8_t* data, std::size_t n, const udp::endpoint& from,
                     std::vector<std::shared_ptr<ConnState>>* touched = nullptr);
    void flush_touched(std::vector<std::shared_ptr<ConnState>>& touched) {
        for (auto& c : touched) flush_now(*c);
        touched.clear();
    }
    /// Writes at once what a stream call made ready, on the caller's thread
    /// (no hop to the driver), and wakes the driver for a sooner timer.
    void flush_now(ConnState& c) {
        flush(c);
        // If the connection now needs attention before the time the driver sleeps until, the
        // driver must work out its sleep again.
        if (!c.closed && ngtcp2_conn_get_expiry(c.conn) < planned) wake.notify_one();
    }
    std::shared_ptr<ConnState> new_conn(bool server, const udp::endpoint& remote, const ngtcp2_cid* dcid,
                                        const ngtcp2_cid* original_dcid, std::uint32_t version);
};

namespace {

ConnState& state_of(void* user_data) { return *static_cast<ConnState*>(user_data); }

std::shared_ptr<StreamState> find_stream(ConnState& c, std::int64_t id) {
    auto it = c.streams.find(id);
    return it == c.streams.end() ? nullptr : it->second;
}

// ngtcp2 delivers stream bytes in order and without gaps, so the offset is not needed and the data
// is simply appended. The bytes are copied because the packet buffer is used again.
int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t /*offset*/,
                        const std::uint8_t* data, std::size_t len, void* user_data, void* /*stream_user_data*/) {
    auto& c = state_of(user_data);
    auto s = find_stream(c, id);
    if (!s || s->local_reset) {  // nobody will read it: give the credit back at once
        ngtcp2_conn_extend_max_stream_offset(conn, id, len);
        ngtcp2_conn_extend_max_offset(conn, len);
        return 0;
    }
    if (len > 0) {
        s->recv.emplace_back(data, data + len);
        s->unread += len;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    s->readable.notify_one();
    return 0;
}

// Called for streams the remote opens. Ours are entered into the map by open_stream.
int on_stream_open(ngtcp2_conn* /*conn*/, std::int64_t id, void* user_data) {
    auto& c = state_of(user_data);
    if (!ngtcp2_is_bidi_stream(id)) return 0;  // we grant none
    auto s = std::make_shared<StreamState>();
    s->id = id;
    c.streams.emplace(id, s);
    c.inbound.push_back(std::move(s));
    c.inbound_ready.notify_one();
    return 0;
}

int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t /*app_error_code*/,
                    void* user_data, void* /*stream_user_data*/) {
    auto& c = state_of(user_data);
    // The peer gets a new stream for each of its own that ends, even if we no longer track it.
    // Without this it would run out after max_inbound_streams.
    if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) ++c.streams_to_grant;
    auto s = find_stream(c, id);
    if (!s) return 0;
    s->closed = true;
    // A close with an error code before the remote's end was seen means the data was cut short, so
    // the reader must get Reset instead of a normal end.
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->fin_received) s->reset_received = true;
    c.streams.erase(id);
    // A stream that ends before accept_stream took it is no longer offered.
    std::erase(c.inbound, s);
    s->readable.notify_one();
    s->writable.notify_one();
    return 0;
}

// Only the flag is set. Bytes received before the reset stay in recv, and read_some hands them out
// before it reports the reset.
int on_stream_reset(ngtcp2_conn* /*conn*/, std::int64_t id, std::uint64_t /*final_size*/, std::uint64_t /*code*/,
                    void* user_data, void* /*stream_user_data*/) {
    auto& c = state_of(user_data);
    if (auto s = find_stream(c, id)) {
        s->reset_received = true;
        s->readable.notify_one();
    }
    return 0;
}

// The remote will read no more, so wants_write turns false and a waiting writer wakes to a Reset
// error.
int on_stream_stop_sending(ngtcp2_conn* /*conn*/, std::int64_t id, std::uint64_t /*code*/, void* user_data,
                           void* /*stream_user_data*/) {
    auto& c = state_of(user_data);
    if (auto s = find_stream(c, id)) {
        s->write_stopped = true;
        s->writable.notify_one();
    }
    return 0;
}

int on_acked_stream_data(ngtcp2_conn* /*conn*/, std::int64_t id, std::uint64_t offset, std::uint64_t datalen,
                         void* user_data, void* /*stream_user_data*/) {
    auto& c = state_of(user_data);
    auto s = find_stream(c, id);
    if (!s) return 0;
    // Acknowledgements arrive in offset order, and a chunk is freed only when its last byte is
    // covered. With base 1000 and chunks of 100 and 50 bytes, acked 1120 frees the first and moves
    // base to 1100, while the second stays until 1150.
    const std::uint64_t acked = offset + datalen;
    while (!s->chunks.empty() && s->base + s->chunks.front().size() <= acked) {
        s->base += s->chunks.front().size();
        s->chunks.pop_front();
    }
    // A moved base leaves more room under max_unacked, which is what a blocked write waits for.
    s->writable.notify_one();
    return 0;
}

int on_extend_max_local_streams(ngtcp2_conn* /*conn*/, std::uint64_t /*max*/, void* user_data) {
    state_of(user_data).streams_available.notify_one();
    return 0;
}

// The server is up once its handshake completes (the client's certificate
// checked); the client only once the server confirms it (HANDSHAKE_DONE),
// since a server may still refuse the client's certificate after the
// client's own handshake has completed.
int establish(ConnState& c) {
    if (!c.peer) return NGTCP2_ERR_CALLBACK_FAILURE;  // cannot be: the certificate check runs first
    c.established = true;
    if (c.server) {
        c.ep->accepted.push_back(c.shared_from_this());
        c.ep->accept_ready.notify_one();
    }
    c.ready.notify_one();
    return 0;
}

int on_handshake_completed(ngtcp2_conn* /*conn*/, void* user_data) {
    auto& c = state_of(user_data);
    return c.server ? establish(c) : 0;
}

int on_handshake_confirmed(ngtcp2_conn* /*conn*/, void* user_data) {
    auto& c = state_of(user_data);
    return c.server ? 0 : establish(c);
}

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* /*ctx*/) { random_bytes(dest, len); }

// The new id is registered before ngtcp2 can announce it, so a packet that uses it finds this
// connection.
int on_new_connection_id(ngtcp2_conn* /*conn*/, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                         void* user_data) {
    auto& c = state_of(user_data);
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    c.ep->add_cid(c, cid_key(cid->data, cid->datalen));
    return 0;
}

// The id has been retired, and its key must go or by_cid would grow with each change of ids.
int on_remove_connection_id(ngtcp2_conn* /*conn*/, const ngtcp2_cid* cid, void* user_data) {
    auto& c = state_of(user_data);
    c.ep->remove_cid(c, cid_key(cid->data, cid->datalen));
    return 0;
}

// The crypto helper reaches the connection through this reference, because GnuTLS callbacks are
// given just the session.
ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

/// GnuTLS calls this as soon as the peer's certificate arrives, on either
/// side: our check replaces the CA chain check.
int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    if (!ref) return -1;
    auto& c = *static_cast<ConnState*>(ref->user_data);
    unsigned int count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    std::vector<Bytes> chain;
    // A peer that sent no certificate gives an empty chain, and tls::verify decides about that as
    // well.
    for (unsigned int i = 0; certs && i < count; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    // A server cannot know who is calling, so it expects no particular peer. A client passes the
    // id from the dialled address, if there was one.
    auto verified = tls::verify(chain, c.server ? std::nullopt : c.expected);
    if (!verified) {
        // Any result but 0 makes GnuTLS fail the handshake, and the reason is stored first for
        // handshake_failure.
        c.cert_error = verified.error();
        return -1;
    }
    c.peer = std::move(*verified);
    return 0;
}

// Packet protection and the TLS exchange use ngtcp2's ready-made helpers. Streams, connection ids
// and the handshake outcome come to the functions above. The two roles differ in how the first
// keys are set up.
ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server)
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    else
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_stream_data = on_recv_stream_data;
    cb.stream_open = on_stream_open;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.stream_stop_sending = on_stream_stop_sending;
    cb.acked_stream_data_offset = on_acked_stream_data;
    cb.extend_max_local_streams_bidi = on_extend_max_local_streams;
    cb.handshake_completed = on_handshake_completed;
    cb.handshake_confirmed = on_handshake_confirmed;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_new_connection_id;
    cb.remove_connection_id = on_remove_connection_id;
    return cb;
}

void to_sockaddr(const udp::endpoint& e, sockaddr_storage& out, socklen_t& len) {
    // The address may fill only part of the storage, so the rest is zeroed.
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, e.data(), e.size());
    len = static_cast<socklen_t>(e.size());
}

}  // namespace

// For a server, dcid is the id the client chose for itself and original_dcid the one it first
// addressed. A client passes null for both and gets a random dcid here. The connection enters the
// endpoint's maps only at the end, so on failure the last reference goes and the destructor frees
// what was set up.
std::shared_ptr<ConnState> EndpointState::new_conn(bool server, const udp::endpoint& remote, const ngtcp2_cid* dcid,
                                                   const ngtcp2_cid* original_dcid, std::uint32_t version) {
    auto c = std::make_shared<ConnState>();
    c->ep = shared_from_this();
    c->creds = creds;
    c->server = server;
    c->remote_endpoint = remote;
    to_sockaddr(remote, c->remote, c->remote_len);
    if (config.bandwidth) {
        const std::string stack = protocol_stack(to_multiaddr(remote));
        c->bytes_in = config.bandwidth->family().get_or_create({{"protocols", stack}, {"direction", "inbound"}});
        c->bytes_out = config.bandwidth->family().get_or_create({{"protocols", stack}, {"direction", "outbound"}});
    }

    ngtcp2_cid scid;
    scid.datalen = CID_LEN;
    random_bytes(scid.data, CID_LEN);
    ngtcp2_cid client_dcid;
    if (!server) {
        // A client must address its first packet to some id before it knows the server's. QUIC
        // wants this id unpredictable and at least 8 bytes long.
        client_dcid.datalen = 18;
        random_bytes(client_dcid.data, client_dcid.datalen);
        dcid = &client_dcid;
    }

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.handshake_timeout = ticks(config.handshake_timeout);
    settings.max_window = config.max_connection_window;
    settings.max_stream_window = config.max_stream_window;
    settings.rand_ctx.native_handle = nullptr;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The starting credit is the same for streams opened by either side. Unidirectional streams
    // get neither credit nor a count, so the peer cannot open one.
    params.initial_max_stream_data_bidi_local = config.stream_window;
    params.initial_max_stream_data_bidi_remote = config.stream_window;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = config.connection_window;
    params.initial_max_streams_bidi = config.max_inbound_streams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = ticks(config.max_idle_timeout);
    // The client checks this value against the id it first used, which shows that nobody changed
    // the id on the way.
    if (server) params.original_dcid = *original_dcid;

    const auto cb = callbacks(server);
    auto p = path(*c);
    const int rv = server ? ngtcp2_conn_server_new(&c->conn, dcid, &scid, &p, version, &cb, &settings, &params,
                                                   nullptr, c.get())
                          : ngtcp2_conn_client_new(&c->conn, dcid, &scid, &p, version, &cb, &settings, &params,
                                                   nullptr, c.get());
    if (rv != 0) {
        // The destructor deletes a non-null conn, so after a failed creation it must be null.
        c->conn = nullptr;
        return nullptr;
    }
    ngtcp2_conn_set_keep_alive_timeout(c->conn, ticks(config.keep_alive));

    // TLS over QUIC has no EndOfEarlyData message, so GnuTLS is told not to use one.
    if (gnutls_init(&c->session, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
        c->session = nullptr;
        return nullptr;
    }
    const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(ALPN.data())),
                              static_cast<unsigned int>(ALPN.size())};
    const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(c->session)
                                  : ngtcp2_crypto_gnutls_configure_client_session(c->session);
    if (gnutls_priority_set_direct(c->session, PRIORITY, nullptr) != 0 || configured != 0 ||
        gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, creds->cred) != 0 ||
        gnutls_alpn_set_protocols(c->session, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0)
        return nullptr;
    // The peer id comes from the certificate, so a client has to present one. Servers send theirs
    // in any case.
    if (server) gnutls_certificate_server_set_request(c->session, GNUTLS_CERT_REQUIRE);
    c->ref.get_conn = conn_of_ref;
    c->ref.user_data = c.get();
    // Both verify_peer and the crypto helper find the connection through this pointer, so it has
    // to be set before the handshake starts.
    gnutls_session_set_ptr(c->session, &c->ref);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);

    add_cid(*c, cid_key(scid.data, scid.datalen));
    // Until the client has seen our id it goes on using the one it made up. Without this entry a
    // repeated first packet would start a second connection.
    if (server) add_cid(*c, cid_key(original_dcid->data, original_dcid->datalen));
    conns.insert(c);
    return c;
}

void EndpointState::on_datagram(std::uint8_t* data, std::size_t n, const udp::endpoint& from,
                                std::vector<std::shared_ptr<ConnState>>* touched) {
    ngtcp2_version_cid vc;
    if (n == 0) return;
    // A short header does not state the length of its id, so CID_LEN tells the decoder where the
    // id ends.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, CID_LEN) != 0) return;  // not QUIC, or a version we do not speak
    if (vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
    std::shared_ptr<ConnState> c;
    // The shared pointer keeps the connection alive through this call even if it is terminated and
    // leaves the maps.
    if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) c = it->second;
    if (!c) {
        // An unknown id can only begin a connection on a listening endpoint with room for one
        // more. Otherwise the datagram is dropped without a reply.
        if (!listening || conns.size() >= config.max_connections) return;
        ngtcp2_pkt_hd hd;
        // Only a proper first packet of QUIC version 1 gets past this, so stray packets of ended
        // connections create no state.
        if (ngtcp2_accept(&hd, data, n) != 0 || hd.version != NGTCP2_PROTO_VER_V1) return;
        // The roles swap here: the client's source id becomes our destination, and the id it
        // addressed is the original one.
        c = new_conn(true, from, &hd.scid, &hd.dcid, hd.version);
        if (!c) return;
    }
    if (c->bytes_in) c->bytes_in->inc_by(n);
    // The path it came on. ngtcp2 validates a new one before it sends there
    // (sending follows ngtcp2's path, not ours), so a forged datagram for a
    // known connection id moves nothing; the address the connection began
    // from stays its send-back address.
    sockaddr_storage from_sa{};
    socklen_t from_len = 0;
    to_sockaddr(from, from_sa, from_len);
    ngtcp2_path p = path(*c);
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&from_sa);
    p.remote.addrlen = from_len;
    ngtcp2_pkt_info pi{};
    // The stream and handshake callbacks run inside this call with the mutex held, so they must
    // not lock it again.
    const int rv = ngtcp2_conn_read_pkt(c->conn, &p, &pi, data, n, now_ts());
    if (rv != 0) {
        // A refused certificate is left out of this case, so it goes to fail and the client is
        // told by an alert.
        if (!c->established && c->server && rv != NGTCP2_ERR_DRAINING && !c->cert_error) {
            // A broken first flight: the datagram was not what it claimed; forget it quietly.
            terminate(*c, io(std::string("quic: ") + ngtcp2_strerror(rv)), nullptr);
            return;
        }
        fail(*c, rv);
        return;
    }
    // The batch of a reader may hold many datagrams for one connection, and it needs to be flushed
    // only once.
    if (touched) {
        if (std::find(touched->begin(), touched->end(), c) == touched->end()) touched->push_back(std::move(c));
        return;
    }
    flush(*c);
    if (!c->closed && ngtcp2_conn_get_expiry(c->conn) < planned) wake.notify_one();  // a sooner timer
}

namespace {

runtime::Task<void> read_datagrams(std::shared_ptr<EndpointState> st) {
    struct CloseOnExit {
        EndpointState& s;
        ~CloseOnExit() {
            // Runs when the coroutine ends, also by an abort. The mutex is taken because send and
            // the read loop use fd under it.
            std::lock_guard lock(s.mutex);
            boost::system::error_code ec;
            s.socket->close(ec);
            s.fd = -1;
        }
    } guard{*st};
    // A UDP payload is shorter than 65536 bytes, so no datagram is cut off.
    std::vector<std::uint8_t> buf(65536);
    std::vector<std::shared_ptr<ConnState>> touched;
    for (;;) {
        auto [ec] = co_await st->socket->async_wait(udp::socket::wait_read, use_tuple);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        std::lock_guard lock(st->mutex);
        if (st->closed) co_return;
        // Everything queued, in one go: one lock and one flush per
        // connection for the batch rather than per datagram.
        for (int i = 0; i < 256 && st->fd >= 0; ++i) {
            sockaddr_storage sa{};
            socklen_t sa_len = sizeof sa;
            const auto n = ::recvfrom(st->fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa),
                                      &sa_len);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                continue;  // an ICMP error for an earlier send, and the like
            }
            udp::endpoint from;
            // The length is checked before the copy below, which would otherwise write past the
            // endpoint's storage.
            if (sa_len > from.capacity()) continue;
            std::memcpy(from.data(), &sa, sa_len);
            from.resize(sa_len);
            st->on_datagram(buf.data(), static_cast<std::size_t>(n), from, &touched);
        }
        // Flushing comes after the whole batch, so one packet can acknowledge several received
        // ones. It needs the lock that is still held here.
        st->flush_touched(touched);
    }
}

/// Writes what connections have queued and runs their timers
/// (retransmission, keep-alive, idle and handshake time-outs).
runtime::Task<void> drive(std::shared_ptr<EndpointState> st) {
    for (;;) {
        // The driver looks again after a second at the latest, even when no connection has a
        // timer.
        runtime::Instant next = runtime::Clock::now() + std::chrono::seconds(1);
        {
            std::lock_guard lock(st->mutex);
            if (st->closed) co_return;
            const auto now = now_ts();
            // A copy is walked because fail and flush may terminate a connection and erase it from
            // conns.
            std::vector<std::shared_ptr<ConnState>> all(st->conns.begin(), st->conns.end());
            for (auto& c : all) {
                if (c->closed) continue;
                // Timers run before the flush, so that what they ask for, such as a
                // retransmission, is written in the same pass.
                if (ngtcp2_conn_get_expiry(c->conn) <= now) {
                    if (const int rv = ngtcp2_conn_handle_expiry(c->conn, now); rv != 0) {
                        st->fail(*c, rv);
                        continue;
                    }
                }
                st->flush(*c);
                if (c->closed) continue;
                const auto expiry = ngtcp2_conn_get_expiry(c->conn);
                // ngtcp2 returns the largest value when no timer is set, and that must not be
                // converted to an instant.
                if (expiry != UINT64_MAX) {
                    const runtime::Instant at{std::chrono::duration_cast<runtime::Duration>(std::chrono::nanoseconds(expiry))};
                    next = std::min(next, at);
                }
            }
            // Stored under the mutex so that flush_now and on_datagram can tell whether their
            // connection needs an earlier wake-up.
            st->planned = timestamp(next);
        }
        // Ends at the earliest timer or when somebody asks for a pass, whichever comes first.
        co_await (st->wake.notified() || runtime::sleep_until(next));
    }
}

Result<std::shared_ptr<EndpointState>, TransportError> make_state(runtime::Handle rt, const Keypair& identity,
                                                                  const udp::endpoint& bind, bool listening,
                                                                  const Config& config) {
    // A certificate from the configuration is used as it is; otherwise one is generated from the
    // identity.
    auto cert = config.certificate ? Result<tls::Certificate, tls::CertError>(*config.certificate)
                                   : tls::generate(identity);
    if (!cert) return io("tls: " + cert.error().message());
    auto st = std::make_shared<EndpointState>(rt);
    st->config = config;
    st->listening = listening;
    st->creds = std::make_shared<Credentials>();
    if (gnutls_certificate_allocate_credentials(&st->creds->cred) != 0) {
        // Keeps the destructor from freeing credentials that were never allocated.
        st->creds->cred = nullptr;
        return io("tls: cannot allocate credentials");
    }
    const gnutls_datum_t cert_der{cert->der.data(), static_cast<unsigned int>(cert->der.size())};
    const gnutls_datum_t key_der{cert->key.private_der.data(), static_cast<unsigned int>(cert->key.private_der.size())};
    // Only a negative result is an error here.
    if (const int rv = gnutls_certificate_set_x509_key_mem2(st->creds->cred, &cert_der, &key_der, GNUTLS_X509_FMT_DER,
                                                            nullptr, 0);
        rv < 0)
        return io(std::string("tls: ") + gnutls_strerror(rv));
    // Applies to sessions in both roles, since they share these credentials.
    gnutls_certificate_set_verify_function(st->creds->cred, verify_peer);

    st->socket = std::make_unique<udp::socket>(rt.make_strand());
    boost::system::error_code ec;
    auto os = [](const boost::system::error_code& e) { return io(e.message()); };
    if (st->socket->open(bind.protocol(), ec); ec) return os(ec);
    if (bind.address().is_v6()) {
        // An IPv6 socket takes no IPv4 traffic, which matches the family check in dial and leaves
        // the same port free for an IPv4 endpoint.
        if (st->socket->set_option(asio::ip::v6_only(true), ec); ec) return os(ec);
    }
    if (st->socket->bind(bind, ec); ec) return os(ec);
    // Room for bursts: a full receive buffer drops datagrams, which the
    // sender takes for congestion. The system caps these at its maximum.
    st->socket->set_option(asio::socket_base::receive_buffer_size(8 << 20), ec);
    st->socket->set_option(asio::socket_base::send_buffer_size(8 << 20), ec);
    // The buffer sizes are a wish, and the endpoint works without them, so their errors are
    // dropped.
    ec.clear();
    // Asked from the system because a bind to port 0 gets its real port only now.
    st->local_endpoint = st->socket->local_endpoint(ec);
    if (ec) return os(ec);
    to_sockaddr(st->local_endpoint, st->local, st->local_len);
    st->fd = st->socket->native_handle();
    return st;
}

Result<std::shared_ptr<Endpoint>, TransportError> start(std::shared_ptr<EndpointState> st) {
    std::vector<Multiaddr> addresses;
    const auto& local = st->local_endpoint;
    // A wildcard address cannot be dialled, so the addresses of the interfaces are listed with the
    // bound port. If none are found, the wildcard itself is listed.
    if (local.address().is_unspecified()) {
        for (const auto& a : tcp::interface_addresses(local.address().is_v6()))
            addresses.push_back(to_multiaddr(udp::endpoint(a, local.port())));
    }
    if (addresses.empty()) addresses.push_back(to_multiaddr(local));
    st->reader_task = st->rt.spawn(read_datagrams(st));
    st->driver_task = st->rt.spawn(drive(st));
    return std::make_shared<Endpoint>(std::move(st), std::move(addresses));
}

}  // namespace

}  // namespace detail

// ---------------------------------------------------------------- Endpoint

Result<std::shared_ptr<Endpoint>, TransportError> Endpoint::listen(runtime::Handle rt, Keypair identity,
                                                                   const Multiaddr& address, Config config) {
    auto ep = to_endpoint(address);
    if (!ep) return not_supported(address);
    auto st = detail::make_state(rt, identity, *ep, true, config);
    if (!st) return st.error();
    return detail::start(std::move(*st));
}

Result<std::shared_ptr<Endpoint>, TransportError> Endpoint::dialer(runtime::Handle rt, Keypair identity, bool v6,
                                                                   Config config) {
    // Port 0 lets the system choose a free one. The endpoint does not listen, so it ignores
    // attempts to connect to it.
    const udp::endpoint bind(v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()), 0);
    auto st = detail::make_state(rt, identity, bind, false, config);
    if (!st) return st.error();
    return detail::start(std::move(*st));
}

Endpoint::~Endpoint() { close(); }

// Read without the mutex, because the address is set before the tasks start and does not change
// afterwards.
udp::endpoint Endpoint::local_endpoint() const { return m_state->local_endpoint; }

const Config& Endpoint::config() const noexcept { return m_state->config; }

std::size_t Endpoint::num_connections() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->conns.size();
}

// Handles a datagram as if it had come from the socket. No batch is passed, so the answer is
// written before the call returns.
void Endpoint::receive(ByteView datagram, const udp::endpoint& from) {
    Bytes copy(datagram.begin(), datagram.end());  // ngtcp2 may decrypt in place
    std::lock_guard lock(m_state->mutex);
    if (m_state->closed) return;
    m_state->on_datagram(copy.data(), copy.size(), from);
}

void Endpoint::close() {
    auto& st = *m_state;
    {
        std::lock_guard lock(st.mutex);
        if (st.closed) return;
        std::vector<std::shared_ptr<detail::ConnState>> all(st.conns.begin(), st.conns.end());
        // The remotes are told while the socket is still open, because send needs the descriptor
        // that the reader closes as it ends.
        for (auto& c : all) st.close_app(*c, closed_error());
        st.closed = true;
        st.by_cid.clear();
        st.conns.clear();
        st.accepted.clear();
        st.accept_ready.notify_one();
    }
    // Done after the mutex is released, since the reader takes it while it closes the socket and a
    // std::mutex cannot be locked twice by one thread.
    st.reader_task.abort();
    st.driver_task.abort();
}

// Waits for the next server connection that has finished its handshake, and ends with an error
// once the endpoint is closed.
runtime::Task<Result<Accepted, TransportError>> Endpoint::accept() {
    auto st = m_state;
    for (;;) {
        {
            std::lock_guard lock(st->mutex);
            if (st->closed) co_return closed_error();
            while (!st->accepted.empty()) {
                auto c = std::move(st->accepted.front());
                st->accepted.pop_front();
                if (c->closed) continue;
                // The peer is known here, because establish queues no connection without one.
                Accepted a{Connected{c->peer->peer, c->peer->key, std::make_shared<Connection>(c)},
                           to_multiaddr(st->local_endpoint), to_multiaddr(c->remote_endpoint)};
                // A wildcard address would tell the caller nothing, so the first interface address
                // stands in for it. It need not be the one the packets arrived on.
                if (st->local_endpoint.address().is_unspecified() && !m_addresses.empty()) a.local = m_addresses.front();
                co_return a;
            }
        }
        co_await st->accept_ready.notified();
    }
}

// Starts a client connection and waits until the server has confirmed the handshake or the
// connection ends. Several dials may run at once over the same socket.
runtime::Task<Result<Connected, TransportError>> Endpoint::dial(Multiaddr address) {
    auto target = to_endpoint(address);
    if (!target) co_return not_supported(address);
    auto st = m_state;
    std::shared_ptr<detail::ConnState> c;
    {
        std::lock_guard lock(st->mutex);
        if (st->closed) co_return closed_error();
        if (target->address().is_v6() != st->local_endpoint.address().is_v6())
            co_return io("address family not supported: " + address.to_string());
        c = st->new_conn(false, *target, nullptr, nullptr, NGTCP2_PROTO_VER_V1);
        if (!c) co_return io("quic: cannot set up the connection");
        // Set under the same lock as the creation and before the first packet goes out, so the
        // certificate check cannot run without it.
        c->expected = address.peer_id();
        st->flush(*c);
    }
    // A dial abandoned before it finished takes its connection with it.
    struct Abandon {
        std::shared_ptr<detail::ConnState> c;
        bool kept = false;
        ~Abandon() {
            if (kept) return;
            // The waiting loop locks in an inner scope, so that lock is gone by the time this one
            // is taken. After a failed dial the connection has already ended and close_app does
            // nothing.
            std::lock_guard lock(c->ep->mutex);
            c->ep->close_app(*c, closed_error());
        }
    } guard{c};
    for (;;) {
        {
            std::lock_guard lock(st->mutex);
            if (c->closed) co_return *c->closed;
            if (c->established) {
                // Set before the result is built, since from here on the Connection decides when
                // to close.
                guard.kept = true;
                co_return Connected{c->peer->peer, c->peer->key, std::make_shared<Connection>(c)};
            }
        }
        co_await c->ready.notified();
    }
}

// ---------------------------------------------------------------- Connection

Connection::~Connection() { close(); }

void Connection::close() {
    std::lock_guard lock(m_state->ep->mutex);
    m_state->ep->close_app(*m_state, closed_error());
}

bool Connection::is_closed() const {
    std::lock_guard lock(m_state->ep->mutex);
    return m_state->closed.has_value();
}

std::optional<TransportError> Connection::close_reason() const {
    std::lock_guard lock(m_state->ep->mutex);
    return m_state->closed;
}

std::size_t Connection::num_streams() const {
    std::lock_guard lock(m_state->ep->mutex);
    return m_state->streams.size();
}

// Returns at once if the connection has already ended; otherwise it waits for terminate to signal.
runtime::Task<void> Connection::closed() {
    auto c = m_state;
    for (;;) {
        {
            std::lock_guard lock(c->ep->mutex);
            if (c->closed) co_return;
        }
        co_await c->closed_event.notified();
    }
}

// Waits while the peer's stream limit is reached. Opening sends nothing by itself, so the remote
// learns of the stream with its first bytes or its end.
runtime::Task<Result<std::unique_ptr<QuicStream>, TransportError>> Connection::open_stream() {
    auto c = m_state;
    for (;;) {
        {
            std::lock_guard lock(c->ep->mutex);
            if (c->closed) co_return closed_error();
            auto s = std::make_shared<detail::StreamState>();
            const int rv = ngtcp2_conn_open_bidi_stream(c->conn, &s->id, nullptr);
            if (rv == 0) {
                c->streams.emplace(s->id, s);
                co_return std::make_unique<QuicStream>(c, std::move(s));
            }
            // Only a used-up limit is worth waiting for. Another error would come back on each
            // attempt.
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return io(std::string("quic: ") + ngtcp2_strerror(rv));
        }
        co_await c->streams_available.notified();
    }
}

runtime::Task<Result<std::unique_ptr<QuicStream>, TransportError>> Connection::accept_stream() {
    auto c = m_state;
    for (;;) {
        {
            std::lock_guard lock(c->ep->mutex);
            // Looked at before the closed state, so streams that arrived before the end are still
            // handed out.
            if (!c->inbound.empty()) {
                auto s = std::move(c->inbound.front());
                c->inbound.pop_front();
                co_return std::make_unique<QuicStream>(c, std::move(s));
            }
            if (c->closed) co_return closed_error();
        }
        co_await c->inbound_ready.notified();
    }
}

// ---------------------------------------------------------------- QuicStream

QuicStream::QuicStream(std::shared_ptr<detail::ConnState> conn, std::shared_ptr<detail::StreamState> state)
    : m_conn(std::move(conn)), m_state(std::move(state)) {}

namespace {

/// Stops the directions not finished yet and gives back the credit of
/// what will never be read.
void abandon(detail::ConnState& c, detail::StreamState& s, bool all) {
    if (c.closed || s.closed || s.local_reset) return;
    const bool read_open = !s.fin_received && !s.reset_received;
    const bool write_open = !s.fin_wanted && !s.write_stopped;
    if (!all && !read_open && !write_open) return;
    if (all || read_open) ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
    if (all || write_open) ngtcp2_conn_shutdown_stream_write(c.conn, s.id, 0);
    s.local_reset = true;
    // Only the connection's credit is given back, since this stream needs no more. Without it,
    // each abandoned stream would shrink the window that the others share.
    if (s.unread) {
        ngtcp2_conn_extend_max_offset(c.conn, s.unread);
        s.unread = 0;
    }
    s.recv.clear();
    s.recv_head = 0;
    // Nothing is written here, so the driver is woken to send the frames.
    c.ep->wake.notify_one();
}

}  // namespace

QuicStream::~QuicStream() {
    std::lock_guard lock(m_conn->ep->mutex);
    abandon(*m_conn, *m_state, false);
}

std::int64_t QuicStream::id() const noexcept { return m_state->id; }

void QuicStream::reset() {
    std::lock_guard lock(m_conn->ep->mutex);
    abandon(*m_conn, *m_state, true);
    // abandon returns early on a stream or connection that has ended. Setting the flag here makes
    // later calls on this handle report Reset in that case too.
    m_state->local_reset = true;
    m_state->readable.notify_one();
    m_state->writable.notify_one();
}

// The order of the checks decides what the reader sees: our own reset first, then buffered bytes,
// and only then a remote reset, the end or a closed connection. For a non-empty buf, 0 means the
// end of the stream.
runtime::Task<Result<std::size_t, TransportError>> QuicStream::read_some(std::span<std::uint8_t> buf) {
    auto c = m_conn;
    auto s = m_state;
    for (;;) {
        {
            std::lock_guard lock(c->ep->mutex);
            if (s->local_reset) co_return TransportError{TransportError::Kind::Reset, {}};
            if (!s->recv.empty()) {
                std::size_t n = 0;
                // Fills buf from several chunks if needed. With room for 100 bytes, a first chunk
                // of 60 with recv_head 20 and a second of 80, it takes 40 and then 60. The first
                // chunk is popped and recv_head ends at 60.
                while (n < buf.size() && !s->recv.empty()) {
                    auto& front = s->recv.front();
                    const std::size_t take = std::min(buf.size() - n, front.size() - s->recv_head);
                    std::memcpy(buf.data() + n, front.data() + s->recv_head, take);
                    n += take;
                    s->recv_head += take;
                    if (s->recv_head == front.size()) {
                        s->recv.pop_front();
                        s->recv_head = 0;
                    }
                }
                s->unread -= n;
                // After the end ngtcp2 no longer keeps windows for this stream, though the bytes
                // may still be read. Otherwise the credit is sent at once, so a sender waiting for
                // it can go on.
                if (!c->closed && !s->closed) {
                    ngtcp2_conn_extend_max_stream_offset(c->conn, s->id, n);
                    ngtcp2_conn_extend_max_offset(c->conn, n);
                    c->ep->flush_now(*c);
                }
                co_return n;
            }
            if (s->reset_received) co_return TransportError{TransportError::Kind::Reset, {}};
            if (s->fin_received) co_return std::size_t{0};
            if (c->closed || s->closed) co_return closed_error();
        }
        co_await s->readable.notified();
    }
}

// Success means the bytes are queued, not that they have arrived. They are copied, so the caller's
// buffer has to last only until the call is done.
runtime::Task<Result<void, TransportError>> QuicStream::write(ByteView data) {
    auto c = m_conn;
    auto s = m_state;
    for (;;) {
        {
            std::lock_guard lock(c->ep->mutex);
            if (s->local_reset || s->write_stopped) co_return TransportError{TransportError::Kind::Reset, {}};
            if (c->closed || s->closed) co_return closed_error();
            if (s->fin_wanted) co_return io("write after close");
            // The limit is checked before the new bytes are added, so one write may go over it.
            // With a limit of 1000 and 900 unacknowledged, a write of 500 is taken whole and makes
            // 1400. The next one then waits until fewer than 1000 are left.
            if (s->end - s->base < c->ep->config.max_unacked) {
                if (!data.empty()) {
                    s->chunks.emplace_back(data.begin(), data.end());
                    s->end += data.size();
                    c->ep->flush_now(*c);
                }
                co_return Result<void, TransportError>{};
            }
        }
        co_await s->writable.notified();
    }
}

// Marks the end after the bytes already queued, which are still sent first. A second call changes
// nothing and succeeds.
runtime::Task<Result<void, TransportError>> QuicStream::close_write() {
    auto c = m_conn;
    auto s = m_state;
    std::lock_guard lock(c->ep->mutex);
    if (s->local_reset || s->write_stopped) co_return TransportError{TransportError::Kind::Reset, {}};
    if (c->closed) co_return closed_error();
    if (!s->fin_wanted) {
        s->fin_wanted = true;
        c->ep->flush_now(*c);
    }
    co_return Result<void, TransportError>{};
}

// ---------------------------------------------------------------- names

namespace {

// Tries the resolved addresses one after another and returns the first connection. If all fail,
// the last error is reported.
runtime::Task<Result<Connected, TransportError>> dial_each(std::shared_ptr<Endpoint> endpoint,
                                                           std::shared_ptr<dns::Resolver> resolver, Multiaddr address,
                                                           dns::Limits limits) {
    auto resolved = co_await dns::resolve(*resolver, address, limits);
    if (!resolved) co_return io(resolved.error().message());
    std::optional<TransportError> last;
    for (const auto& target : *resolved) {
        // The dialled address names the peer: a /dnsaddr entry carries it on.
        Multiaddr to = target;
        if (auto expected = address.peer_id(); expected && !to.peer_id()) to = to.with(Component::p2p(*expected));
        auto c = co_await endpoint->dial(std::move(to));
        if (c) co_return c;
        last = c.error();
    }
    co_return last.value_or(io("no addresses for " + address.to_string()));
}

}  // namespace

runtime::Task<Result<Connected, TransportError>> dial_resolved(std::shared_ptr<Endpoint> endpoint,
                                                               std::shared_ptr<dns::Resolver> resolver,
                                                               Multiaddr address, dns::Limits limits) {
    // Read first, because the endpoint is moved away on the next line.
    const auto limit = endpoint->config().handshake_timeout;
    auto attempt = dial_each(std::move(endpoint), std::move(resolver), std::move(address), limits);
    // One limit covers the name lookup and all attempts together. When it runs out the attempt is
    // cancelled, and a dial in progress then closes its connection.
    auto r = co_await (std::move(attempt) || runtime::sleep_for(limit));
    if (r.index() == 1) co_return TransportError{TransportError::Kind::Timeout, {}};
    co_return std::get<0>(std::move(r));
}

}  // namespace tessaril::libp2p::quic
