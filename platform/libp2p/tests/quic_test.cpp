// The QUIC transport between our two ends on the loopback: addresses and
// refusals, the handshake with its peer checks both ways, streams (echo,
// many at once, FIN and reset), and hostile datagrams and silent peers that
// cost only their own connection.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <functional>

#include "socket_pair.hpp"
#include "tessaril/libp2p/quic.hpp"
#include "tessaril/libp2p/tcp.hpp"
#include "tessaril/runtime/mpsc.hpp"

namespace tessaril::libp2p::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using runtime::Task;
namespace quic = libp2p::quic;

// Runs QUIC endpoints against each other, against raw UDP sockets and through a relay that can go
// quiet, all on the loopback. Most tests start a Server, whose background tasks accept connections
// and echo each stream, and then dial it and compare what roundtrip brings back. Tests that need
// the accepted end in hand call listen and accept themselves. Each body is a coroutine run to
// completion by block_on, on the same runtime as the peer it talks to. Failure tests also look at
// num_connections(), so a refused or dead connection must give its place back.
Multiaddr ma(std::string_view text) { return *Multiaddr::parse(text); }

// Sends nothing until the whole input has arrived, so a client has to finish its write side before
// it waits for the echo. The task owns the stream and leaves without a reply if reading fails,
// including on input the 64 MiB limit does not allow.
runtime::Task<void> echo_stream(std::unique_ptr<quic::QuicStream> s) {
    auto data = co_await read_to_end(*s, 64 * 1024 * 1024);
    if (!data) co_return;
    if (!co_await s->write(*data)) co_return;
    (void)co_await s->close_write();
    // Wait for the remote to finish with it, so its last bytes are not reset.
    std::array<std::uint8_t, 1> one{};
    (void)co_await s->read_some(one);
}

// Each stream gets its own task, so one that stays open does not hold up the next. The loop ends
// when accept_stream fails, and the shared pointer keeps the connection alive until then.
runtime::Task<void> echo_connection(runtime::Handle rt, std::shared_ptr<quic::Connection> conn) {
    for (;;) {
        auto s = co_await conn->accept_stream();
        if (!s) co_return;
        (void)rt.spawn(echo_stream(std::move(*s)));
    }
}

/// Accepts connections and echoes every stream on them; each accepted
/// peer id goes to `peers`.
runtime::Task<void> echo_server(runtime::Handle rt, std::shared_ptr<quic::Endpoint> ep,
                                runtime::mpsc::UnboundedSender<PeerId> peers) {
    // Keeps a reference to each accepted connection until the accept loop ends, even after its
    // echo_connection task has returned.
    std::vector<std::shared_ptr<quic::Connection>> held;
    for (;;) {
        // An accept that gives nothing is the only way out of this loop.
        auto a = co_await ep->accept();
        if (!a) co_return;
        (void)peers.send(a->conn.remote);
        held.push_back(a->conn.connection);
        (void)rt.spawn(echo_connection(rt, a->conn.connection));
    }
}

// Writes everything, sends FIN and only then reads, which matches echo_stream's reading to the end
// first. The connection is taken by reference and must outlive the call, while the data is held by
// the coroutine itself.
runtime::Task<Result<Bytes, TransportError>> roundtrip(quic::Connection& conn, Bytes data) {
    auto s = co_await conn.open_stream();
    if (!s) co_return s.error();
    if (auto w = co_await (*s)->write(data); !w) co_return w.error();
    if (auto w = co_await (*s)->close_write(); !w) co_return w.error();
    // The limit has one byte to spare: an echo that is too long cannot be cut down to the right
    // length and pass. For empty data it is 1.
    co_return co_await read_to_end(**s, data.size() + 1);
}

// The runtime is declared first and so destroyed last, after the endpoint, the receiver and the
// task handle that depend on it. Tests run their own coroutines on this runtime too.
struct Server {
    runtime::Runtime rt{{.worker_threads = 4}};
    // Seed 7 is not used for a client or a wrong id in the tests, so a mixed-up identity shows as
    // a mismatch.
    Keypair identity = test_identity(7);
    std::shared_ptr<quic::Endpoint> ep;
    // Optional because the channel is only made in the constructor's body; it is filled before the
    // accept loop starts.
    std::optional<runtime::mpsc::Receiver<PeerId>> peers;
    runtime::JoinHandle<void> loop;

    // Port 0 lets the system choose, so tests can run side by side; address() reads the real port
    // back. A failed listen stops here, before a test could use a null endpoint.
    explicit Server(quic::Config config = {}) {
        auto l = quic::Endpoint::listen(rt.handle(), identity, ma("/ip4/127.0.0.1/udp/0/quic-v1"), config);
        TESSARIL_CHECK(l.has_value());
        ep = *l;
        auto [tx, rx] = runtime::mpsc::unbounded_channel<PeerId>();
        peers.emplace(std::move(rx));
        loop = rt.spawn(echo_server(rt.handle(), ep, tx));
    }
    // Closes the endpoint before the members go, while the runtime is still there to run the
    // accept loop.
    ~Server() { ep->close(); }
    [[nodiscard]] PeerId peer() const { return identity.public_key().to_peer_id(); }
    [[nodiscard]] Multiaddr address() const { return ep->listen_addresses().front(); }
    // Pins the server's identity: a dial to this address must fail if another key answers, while
    // address() alone accepts any peer.
    [[nodiscard]] Multiaddr with_id() const { return address().with(Component::p2p(peer())); }
};

TEST(QuicTransport, AddressForms) {
    struct Case {
        std::string address;
        bool ok;
    };
    // A trailing /p2p/ is the one extra part accepted after /quic-v1; the /tcp/1 suffix is not. A
    // DNS name is refused because an endpoint needs an IP address; names go through dial_resolved.
    const std::vector<Case> cases = {
        {"/ip4/127.0.0.1/udp/27000/quic-v1", true},
        {"/ip6/::1/udp/27000/quic-v1", true},
        {"/ip4/127.0.0.1/udp/27000/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", true},
        {"/ip4/127.0.0.1/udp/27000/quic", false},  // draft-29 is not spoken
        {"/ip4/127.0.0.1/udp/27000", false},
        {"/ip4/127.0.0.1/tcp/27000", false},
        {"/dns4/localhost/udp/27000/quic-v1", false},
        {"/ip4/127.0.0.1/udp/27000/quic-v1/tcp/1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto ep = quic::to_endpoint(ma(c.address));
        EXPECT_EQ(ep.has_value(), c.ok);
        if (ep) {
            EXPECT_EQ(quic::to_multiaddr(*ep), ma(c.address).without_peer_id());
        }
    }
}

TEST(QuicTransport, RefusesWhatItCannotListenOn) {
    runtime::Runtime rt({.worker_threads = 1});
    // This endpoint stays alive for the whole test, so its port is still bound when the last case
    // tries to listen on it.
    auto taken = quic::Endpoint::listen(rt.handle(), test_identity(1), ma("/ip4/127.0.0.1/udp/0/quic-v1"));
    ASSERT_TRUE(taken);
    const std::string busy = (*taken)->listen_addresses().front().to_string();
    struct Case {
        std::string address, error;
    };
    const std::vector<Case> cases = {
        {"/ip4/127.0.0.1/udp/27000/quic", "Multiaddr is not supported: /ip4/127.0.0.1/udp/27000/quic"},
        {"/ip4/127.0.0.1/tcp/27000", "Multiaddr is not supported: /ip4/127.0.0.1/tcp/27000"},
        {"/dns4/localhost/udp/27000/quic-v1", "Multiaddr is not supported: /dns4/localhost/udp/27000/quic-v1"},
        {busy, "Address already in use"},  // the system's own text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto l = quic::Endpoint::listen(rt.handle(), test_identity(1), ma(c.address));
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().message(), c.error);
    }
}

TEST(QuicTransport, UnspecifiedAddressListsEveryInterface) {
    runtime::Runtime rt({.worker_threads = 1});
    auto l = quic::Endpoint::listen(rt.handle(), test_identity(1), ma("/ip4/0.0.0.0/udp/0/quic-v1"));
    ASSERT_TRUE(l);
    // The one port the system chose, read from the socket. Each listed address must carry it
    // instead of the 0 that was asked for.
    const auto port = (*l)->local_endpoint().port();
    const auto& addrs = (*l)->listen_addresses();
    // Compared with the TCP side's interface list, so the expected count follows the machine the
    // test runs on.
    EXPECT_EQ(addrs.size(), tcp::interface_addresses(false).size());
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), ma("/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1")),
              addrs.end());
}

TEST(QuicTransport, DialsAuthenticatesBothWaysAndEchoes) {
    Server server;
    const Keypair me = test_identity(1);
    auto out = server.rt.block_on([&]() -> Task<void> {
        // The dialler lives on the server's runtime, so both ends make progress while block_on
        // waits for this coroutine.
        auto dialer = quic::Endpoint::dialer(server.rt.handle(), me, false);
        CO_ASSERT(dialer);
        auto conn = co_await (*dialer)->dial(server.with_id());
        // Records the error text before the assertion below ends the body, as that assertion alone
        // would not say why the dial failed.
        if (!conn) ADD_FAILURE() << conn.error().message();
        CO_ASSERT(conn);
        EXPECT_EQ(conn->remote, server.peer());
        // Waits for the server's accept, which may come after the dial has returned. The id it
        // reports is the client's, so this is the other half of the mutual check.
        auto seen = co_await server.peers->recv();
        CO_ASSERT(seen);
        EXPECT_EQ(*seen, me.public_key().to_peer_id());
        // Large enough to need the windows to grow and many round trips.
        const Bytes data = pattern_bytes(10 * 1024 * 1024 + 3);
        auto back = co_await roundtrip(*conn->connection, data);
        CO_ASSERT(back);
        // Compares with == inside EXPECT_TRUE so that a failure does not print both 10 MiB
        // buffers.
        EXPECT_TRUE(*back == data);
        // An empty stream: FIN alone.
        auto empty = co_await roundtrip(*conn->connection, {});
        CO_ASSERT(empty);
        EXPECT_TRUE(empty->empty());
        // Closing takes effect on the local side at once, so is_closed() is checked without
        // waiting for the remote.
        conn->connection->close();
        EXPECT_TRUE(conn->connection->is_closed());
    }());
    ASSERT_TRUE(out) << out.error().message();
}

TEST(QuicTransport, ListenerDialsFromItsOwnSocketAndAcceptsStreamsBack) {
    Server server;
    runtime::Runtime& rt = server.rt;
    auto out = rt.block_on([&]() -> Task<void> {
        metrics::Registry registry;
        quic::Config counted;
        // Only our own endpoint counts its bytes; the server runs with the default configuration.
        // Both directions below are therefore seen from the dialling side.
        counted.bandwidth = std::make_shared<const Bandwidth>(registry);
        auto mine =
            quic::Endpoint::listen(rt.handle(), test_identity(2), ma("/ip4/127.0.0.1/udp/0/quic-v1"), counted);
        CO_ASSERT(mine);
        auto conn = co_await (*mine)->dial(server.address());  // no /p2p/: any peer
        CO_ASSERT(conn);
        EXPECT_EQ(conn->remote, server.peer());
        auto back = co_await roundtrip(*conn->connection, bytes_of("hello"));
        CO_ASSERT(back);
        EXPECT_EQ(*back, bytes_of("hello"));
        // The server saw us at our listening socket's address.
        (void)co_await server.peers->recv();
        // The dialled connection belongs to the listening endpoint, which shows that no second
        // endpoint was made for it.
        EXPECT_EQ((*mine)->num_connections(), 1u);
        for (const char* direction : {"inbound", "outbound"}) {
            const auto bytes = counted.bandwidth->family().get({{"protocols", "/ip4/udp/quic-v1"}, {"direction", direction}});
            CO_ASSERT(bytes);
            EXPECT_GT(bytes->get(), 1200u) << direction;  // at least the padded Initial
        }
    }());
    ASSERT_TRUE(out) << out.error().message();
}

TEST(QuicTransport, WrongPeerIdIsRefusedAndTheListenerServesOthers) {
    Server server;
    auto out = server.rt.block_on([&]() -> Task<void> {
        auto dialer = quic::Endpoint::dialer(server.rt.handle(), test_identity(1), false);
        CO_ASSERT(dialer);
        const PeerId other = test_identity(9).public_key().to_peer_id();
        // The server's address is right and its certificate is valid; just the pinned id is
        // another's. The client is the side that has to refuse.
        auto wrong = co_await (*dialer)->dial(server.address().with(Component::p2p(other)));
        CO_ASSERT(!wrong);
        EXPECT_EQ(wrong.error().kind, TransportError::Kind::WrongPeerId);
        // The failed dial must have given its place back by the time it returns.
        EXPECT_EQ((*dialer)->num_connections(), 0u);
        // The same endpoint dials again, so the refusal must not have harmed the client's socket
        // either.
        auto right = co_await (*dialer)->dial(server.with_id());
        CO_ASSERT(right);
        auto back = co_await roundtrip(*right->connection, bytes_of("still here"));
        CO_ASSERT(back);
        EXPECT_EQ(*back, bytes_of("still here"));
        // The refused dial never reached the server's accept.
        auto first = co_await server.peers->recv();
        // Both dials used the same client key, so the id alone cannot tell which one was accepted.
        // The empty queue checked afterwards is what shows that there was just one.
        CO_ASSERT(first);
        EXPECT_EQ(*first, test_identity(1).public_key().to_peer_id());
        EXPECT_FALSE(server.peers->try_recv().has_value());
    }());
    ASSERT_TRUE(out) << out.error().message();
}

TEST(QuicTransport, ManyConcurrentStreams) {
    Server server;
    auto out = server.rt.block_on([&]() -> Task<void> {
        auto dialer = quic::Endpoint::dialer(server.rt.handle(), test_identity(1), false);
        CO_ASSERT(dialer);
        auto conn = co_await (*dialer)->dial(server.with_id());
        CO_ASSERT(conn);
        // Tasks report through the channel in the order they finish, and the test only counts
        // results, so no order between streams is assumed.
        auto [tx, rx] = runtime::mpsc::unbounded_channel<bool>();
        constexpr int STREAMS = 300;  // more than the 256 the server lets us have open at once
        for (int i = 0; i < STREAMS; ++i) {
            // The lambda captures nothing and takes all it needs as parameters. Parameters are
            // copied into the coroutine's frame, whereas captures would be gone once this loop
            // round ends and the lambda is destroyed.
            auto one = [](std::shared_ptr<quic::Connection> c, int i,
                          runtime::mpsc::UnboundedSender<bool> tx) -> Task<void> {
                // Every stream gets its own length, from 20000 to 20299 bytes, and its own
                // pattern, so data delivered on the wrong stream cannot compare equal.
                const Bytes data = pattern_bytes(20000 + static_cast<std::size_t>(i), static_cast<std::uint32_t>(i));
                auto back = co_await roundtrip(*c, data);
                (void)tx.send(back && *back == data);
            };
            auto task = one(conn->connection, i, tx);
            (void)server.rt.handle().spawn(std::move(task));
        }
        int ok = 0;
        // Each task sends one result whether its echo worked or not, so exactly 300 receives are
        // due.
        for (int i = 0; i < STREAMS; ++i) {
            auto r = co_await rx.recv();
            CO_ASSERT(r);
            ok += *r ? 1 : 0;
        }
        EXPECT_EQ(ok, STREAMS);
    }());
    ASSERT_TRUE(out) << out.error().message();
}

TEST(QuicTransport, ResetReachesTheOtherSide) {
    runtime::Runtime rt({.worker_threads = 2});
    auto out = rt.block_on([&]() -> Task<void> {
        // Uses a bare endpoint instead of Server because the test needs the accepted connection
        // and its streams in its own hands.
        auto a = quic::Endpoint::listen(rt.handle(), test_identity(1), ma("/ip4/127.0.0.1/udp/0/quic-v1"));
        auto b = quic::Endpoint::dialer(rt.handle(), test_identity(2), false);
        CO_ASSERT(a && b);
        auto dialed = co_await (*b)->dial((*a)->listen_addresses().front());
        CO_ASSERT(dialed);
        auto accepted = co_await (*a)->accept();
        CO_ASSERT(accepted);
        // The listener's end: the address it arrived on and the remote's as seen here.
        EXPECT_EQ(accepted->local, (*a)->listen_addresses().front());
        EXPECT_EQ(accepted->send_back,
                  ma("/ip4/127.0.0.1/udp/" + std::to_string((*b)->local_endpoint().port()) + "/quic-v1"));
        auto s = co_await dialed->connection->open_stream();
        CO_ASSERT(s);
        // A QUIC stream is unknown to the remote until a frame for it arrives, so something has to
        // be written before accept_stream can return it.
        CO_ASSERT(co_await (*s)->write(bytes_of("x")));
        auto in = co_await accepted->conn.connection->accept_stream();
        CO_ASSERT(in);
        std::array<std::uint8_t, 1> one{};
        // Takes the byte before the reset is sent: QUIC lets a receiver throw away unread data
        // once a reset comes in, so reading it later could fail.
        auto n = co_await (*in)->read_some(one);
        CO_ASSERT(n && *n == 1);
        (*s)->reset();
        // A reset has to show as an error, not as the end of the data, or a cut-off message would
        // look complete.
        auto after = co_await (*in)->read_some(one);
        CO_ASSERT(!after);
        EXPECT_EQ(after.error().kind, TransportError::Kind::Reset);
        // Our write side after the reset, and the other's writes, fail too.
        auto w = co_await (*s)->write(bytes_of("y"));
        EXPECT_FALSE(w);
        // The connection itself is fine.
        auto s2 = co_await dialed->connection->open_stream();
        // A new stream on the same connection, carried through to its FIN, shows that the reset
        // stayed with its own stream.
        CO_ASSERT(s2);
        CO_ASSERT(co_await (*s2)->write(bytes_of("z")));
        CO_ASSERT(co_await (*s2)->close_write());
        auto in2 = co_await accepted->conn.connection->accept_stream();
        CO_ASSERT(in2);
        auto all = co_await read_to_end(**in2, 10);
        CO_ASSERT(all);
        EXPECT_EQ(*all, bytes_of("z"));
    }());
    ASSERT_TRUE(out) << out.error().message();
}

TEST(QuicTransport, HandshakeWithASilentPeerEndsAtTheLimit) {
    runtime::Runtime rt({.worker_threads = 1});
    auto out = rt.block_on([&]() -> Task<void> {
        // A UDP socket that reads nothing and answers nothing.
        auto ex = co_await boost::asio::this_coro::executor;
        // The socket is bound so that the port is taken. With a closed port the system could
        // answer with an ICMP error, and the dial might then fail for another reason than the
        // limit.
        boost::asio::ip::udp::socket silent(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        quic::Config config;
        config.handshake_timeout = std::chrono::milliseconds(600);
        auto dialer = quic::Endpoint::dialer(rt.handle(), test_identity(1), false, config);
        CO_ASSERT(dialer);
        const auto started = runtime::Clock::now();
        auto r = co_await (*dialer)->dial(quic::to_multiaddr(silent.local_endpoint()));
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().kind, TransportError::Kind::Timeout);
        // The lower bound is 100 ms under the configured 600 ms, to allow for timer slack while
        // still ruling out an early failure.
        EXPECT_GE(runtime::Clock::now() - started, std::chrono::milliseconds(500));
        // Giving up must also remove the half-made connection from the endpoint.
        EXPECT_EQ((*dialer)->num_connections(), 0u);
    }());
    ASSERT_TRUE(out) << out.error().message();
}

TEST(QuicTransport, GarbageDatagramsAreDroppedAndOthersStillServed) {
    Server server;
    auto out = server.rt.block_on([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::ip::udp::socket raw(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        const auto target = server.ep->local_endpoint();
        // Seven datagrams written by hand, mostly cut short or with lengths that do not fit,
        // starting with an empty one. The loop below adds 200 made from seeds, 207 in all.
        std::vector<Bytes> junk = {
            {}, {0x00}, {0xc0}, {0xc0, 0, 0, 0, 1}, {0x40, 1, 2, 3},
            // A long header claiming an Initial with lengths past the end.
            {0xc3, 0, 0, 0, 1, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 0xff},
            // An unknown version.
            {0xc0, 0x0a, 0x0a, 0x0a, 0x0a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0},
        };
        // Fixed seeds make the same datagrams on every run. Lengths follow 1 + (seed * 7) % 1400:
        // seed 1 gives 8 bytes, seed 199 gives 1394 and seed 200 wraps round to 1.
        for (std::uint32_t seed = 1; seed <= 200; ++seed) {
            auto b = pattern_bytes(1 + seed * 7 % 1400, seed);
            // Odd seeds get the two top bits set and the next two cleared, which in QUIC version 1
            // marks a long header of the Initial type. Even seeds keep whatever first byte the
            // pattern gave.
            if (seed % 2) b[0] = static_cast<std::uint8_t>(0xc0 | (b[0] & 0x0f));  // long header
            // Every fourth seed also names version 1, so it gets past a version check. The length
            // test keeps the writes inside the buffer.
            if (seed % 4 == 1 && b.size() > 5) b[1] = 0, b[2] = 0, b[3] = 0, b[4] = 1;  // version 1
            // QUIC wants a client's Initial in a datagram of at least 1200 bytes, so only large
            // ones get a plausible connection id length. This applies to seeds 177, 185 and 193,
            // of 1240, 1296 and 1352 bytes, which reach deepest into the parser.
            if (seed % 8 == 1 && b.size() >= 1200) b[5] = 8;
            junk.push_back(std::move(b));
        }
        for (const auto& j : junk) {
            boost::system::error_code ec;
            // The error code overload keeps a failed send from throwing and ending the test; the
            // result is not looked at.
            raw.send_to(boost::asio::buffer(j), target, 0, ec);
        }
        // Gives the server time to read the junk before its state is checked and the real client
        // dials.
        co_await runtime::sleep_for(std::chrono::milliseconds(100));
        // Initials that pass the header check may have made a connection
        // each, which ends when its handshake does; none is accepted.
        EXPECT_LE(server.ep->num_connections(), junk.size());
        auto dialer = quic::Endpoint::dialer(server.rt.handle(), test_identity(1), false);
        CO_ASSERT(dialer);
        auto conn = co_await (*dialer)->dial(server.with_id());
        CO_ASSERT(conn);
        auto back = co_await roundtrip(*conn->connection, bytes_of("served"));
        CO_ASSERT(back);
        EXPECT_EQ(*back, bytes_of("served"));
        // The first accepted peer is the real client, so none of the datagrams before it led to an
        // accepted connection.
        auto first = co_await server.peers->recv();
        CO_ASSERT(first);
        EXPECT_EQ(*first, test_identity(1).public_key().to_peer_id());
    }());
    ASSERT_TRUE(out) << out.error().message();
}

TEST(QuicTransport, KeepAliveHoldsAnIdleConnectionAndCloseReachesTheRemote) {
    runtime::Runtime rt({.worker_threads = 2});
    auto out = rt.block_on([&]() -> Task<void> {
        auto a = quic::Endpoint::listen(rt.handle(), test_identity(1), ma("/ip4/127.0.0.1/udp/0/quic-v1"));
        auto b = quic::Endpoint::dialer(rt.handle(), test_identity(2), false);
        CO_ASSERT(a && b);
        auto dialed = co_await (*b)->dial((*a)->listen_addresses().front());
        CO_ASSERT(dialed);
        auto accepted = co_await (*a)->accept();
        CO_ASSERT(accepted);
        // Keep-alives hold an idle connection open well past the idle time-out.
        co_await runtime::sleep_for(std::chrono::milliseconds(900));
        EXPECT_FALSE(accepted->conn.connection->is_closed());
        EXPECT_FALSE(dialed->connection->is_closed());
        (*b)->close();
        // The || operator runs both and finishes with the first to complete; index 0 means the
        // close arrived before the 5 s limit. Without the limit a lost close would hang the test.
        auto gone = co_await (accepted->conn.connection->closed() || runtime::sleep_for(std::chrono::seconds(5)));
        EXPECT_EQ(gone.index(), 0u);
    }());
    ASSERT_TRUE(out) << out.error().message();
}

/// A UDP relay between one client and a server that can stop passing
/// datagrams on, as a peer that goes silent (or a path that breaks) would.
struct Relay {
    boost::asio::ip::udp::endpoint server;
    std::shared_ptr<std::atomic<int>> budget;  // datagrams still passed on; negative: unlimited
    std::shared_ptr<boost::asio::ip::udp::socket> socket;

    // Static, with everything passed by value: the coroutine's frame holds its own references to
    // the socket and the budget, so the test can change the budget while it runs.
    static Task<void> run(std::shared_ptr<boost::asio::ip::udp::socket> socket, boost::asio::ip::udp::endpoint server,
                          std::shared_ptr<std::atomic<int>> budget) {
        // Larger than any UDP datagram, so none is cut short on its way through.
        std::vector<std::uint8_t> buf(65536);
        boost::asio::ip::udp::endpoint client;
        for (;;) {
            boost::asio::ip::udp::endpoint from;
            // as_tuple hands the error back as a value instead of throwing, so the loop can choose
            // which errors end it.
            auto [ec, n] = co_await socket->async_receive_from(boost::asio::buffer(buf), from,
                                                              boost::asio::as_tuple(boost::asio::use_awaitable));
            // Cancelling or closing the socket ends the relay; other receive errors are passed
            // over so that a passing fault does not break the path.
            if (ec == boost::asio::error::operation_aborted) co_return;
            if (ec) continue;
            // With an empty budget datagrams are still read, then thrown away, so neither sender
            // notices anything but silence.
            if (budget->load() == 0) continue;
            // Counts down only from a positive value. A budget of 1 passes one datagram and drops
            // the rest; -1 is never changed and passes all.
            if (budget->load() > 0) budget->fetch_sub(1);
            // The sender decides the direction: what comes from the server goes to the client, and
            // anything else goes to the server. The client's address is learnt from its own
            // datagrams, so it has to speak first, as a QUIC client does.
            const auto to = from == server ? client : server;
            if (from != server) client = from;
            boost::system::error_code sec;
            socket->send_to(boost::asio::buffer(buf.data(), n), to, 0, sec);
        }
    }
};

TEST(QuicTransport, ASilentPeerIsDroppedAtTheIdleTimeout) {
    runtime::Runtime rt({.worker_threads = 2});
    auto out = rt.block_on([&]() -> Task<void> {
        auto a = quic::Endpoint::listen(rt.handle(), test_identity(1), ma("/ip4/127.0.0.1/udp/0/quic-v1"));
        auto b = quic::Endpoint::dialer(rt.handle(), test_identity(2), false);
        CO_ASSERT(a && b);
        auto ex = co_await boost::asio::this_coro::executor;
        auto socket = std::make_shared<boost::asio::ip::udp::socket>(
            ex, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        auto budget = std::make_shared<std::atomic<int>>(-1);
        auto relay = rt.handle().spawn(Relay::run(socket, (*a)->local_endpoint(), budget));
        // Dials the relay's address, not the listener's, so every datagram in both directions
        // passes through the budget.
        auto dialed = co_await (*b)->dial(quic::to_multiaddr(socket->local_endpoint()));
        CO_ASSERT(dialed);
        auto accepted = co_await (*a)->accept();
        CO_ASSERT(accepted);
        budget->store(0);  // from now on neither side hears the other
        const auto started = runtime::Clock::now();
        // The && inside waits for both ends to close, and the outer || limits that wait to 10 s.
        // Neither end can be told by the other, so each has to find out by its own timer.
        auto gone = co_await ((accepted->conn.connection->closed() && dialed->connection->closed()) ||
                              runtime::sleep_for(std::chrono::seconds(10)));
        EXPECT_EQ(gone.index(), 0u);
        EXPECT_LT(runtime::Clock::now() - started, std::chrono::seconds(5));
        auto reason = dialed->connection->close_reason();
        CO_ASSERT(reason);
        EXPECT_EQ(reason->message(), "connection idle time-out");
        // An idle time-out has to release the listener's place as well, not just mark the
        // connection closed.
        EXPECT_EQ((*a)->num_connections(), 0u);
        // The relay's loop has no end of its own while its socket is open, so it is stopped by
        // hand.
        relay.abort();
    }());
    ASSERT_TRUE(out) << out.error().message();
}

TEST(QuicTransport, AStalledHandshakeEndsAtTheLimitOnBothSides) {
    runtime::Runtime rt({.worker_threads = 2});
    auto out = rt.block_on([&]() -> Task<void> {
        quic::Config config;
        // Both endpoints get the same 700 ms limit, so either side would fail the test if it kept
        // a stalled handshake longer than it should.
        config.handshake_timeout = std::chrono::milliseconds(700);
        auto a = quic::Endpoint::listen(rt.handle(), test_identity(1), ma("/ip4/127.0.0.1/udp/0/quic-v1"), config);
        auto b = quic::Endpoint::dialer(rt.handle(), test_identity(2), false, config);
        CO_ASSERT(a && b);
        auto ex = co_await boost::asio::this_coro::executor;
        auto socket = std::make_shared<boost::asio::ip::udp::socket>(
            ex, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        auto budget = std::make_shared<std::atomic<int>>(1);  // the client's first Initial only
        auto relay = rt.handle().spawn(Relay::run(socket, (*a)->local_endpoint(), budget));
        // Spawned instead of awaited so that the server can be looked at in the middle of the
        // handshake: the check comes at 200 ms, well before the 700 ms limit.
        auto dial = rt.handle().spawn((*b)->dial(quic::to_multiaddr(socket->local_endpoint())));
        co_await runtime::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ((*a)->num_connections(), 1u);  // half-open on the server
        auto r = co_await dial.join();
        // Two results are nested here: the outer one says the task was joined, and the inner one
        // is the dial's own, which has to be an error.
        CO_ASSERT(r && !*r);
        EXPECT_EQ(r->error().kind, TransportError::Kind::Timeout);
        // The server's end need not finish at the same moment as the client's, so this polls for
        // up to 50 times 100 ms, or 5 s, and stops as soon as the count is 0.
        for (int i = 0; i < 50 && (*a)->num_connections() != 0; ++i) co_await runtime::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ((*a)->num_connections(), 0u);
        relay.abort();
    }());
    ASSERT_TRUE(out) << out.error().message();
}

TEST(QuicTransport, DialsNamesThroughAResolver) {
    Server server;
    auto out = server.rt.block_on([&]() -> Task<void> {
        auto dialer = quic::Endpoint::dialer(server.rt.handle(), test_identity(1), false);
        CO_ASSERT(dialer);
        // Answers come from this table, so the test needs no name server and gets the same
        // addresses on every run.
        auto table = std::make_shared<dns::TableResolver>();
        // The IPv6 answer cannot be dialled from an IPv4 socket: the next one is.
        table->aaaa["node.test"] = {boost::asio::ip::make_address("::1")};
        table->a["node.test"] = {boost::asio::ip::make_address("127.0.0.1")};
        const std::shared_ptr<dns::Resolver> resolver = table;
        const std::shared_ptr<quic::Endpoint> ep = *dialer;
        const std::string port = std::to_string(server.ep->local_endpoint().port());
        const std::string id = server.peer().to_base58();
        // /dns/ allows both address families, so the IPv6 and the IPv4 entry are both candidates,
        // and the id at the end still applies to whichever one is dialled.
        auto named = co_await quic::dial_resolved(ep, resolver, ma("/dns/node.test/udp/" + port + "/quic-v1/p2p/" + id));
        if (!named) ADD_FAILURE() << named.error().message();
        CO_ASSERT(named);
        EXPECT_EQ(named->remote, server.peer());
        const std::string nowhere = "/dns4/nowhere.test/udp/" + port + "/quic-v1";
        // The table has no entry for this name. The error has to name the full address that was
        // asked for.
        auto none = co_await quic::dial_resolved(ep, resolver, ma(nowhere));
        CO_ASSERT(!none);
        EXPECT_EQ(none.error().message(), "no addresses for " + nowhere);
        const PeerId other = test_identity(9).public_key().to_peer_id();
        // /dns4/ leaves just the IPv4 entry, which does reach the server, so the wrong id must
        // come through as its own kind of error and not as a failed lookup.
        auto wrong = co_await quic::dial_resolved(
            ep, resolver, ma("/dns4/node.test/udp/" + port + "/quic-v1/p2p/" + other.to_base58()));
        CO_ASSERT(!wrong);
        EXPECT_EQ(wrong.error().kind, TransportError::Kind::WrongPeerId);
    }());
    ASSERT_TRUE(out) << out.error().message();
}

TEST(QuicTransport, TheRemoteStreamLimitHoldsNewStreamsBack) {
    quic::Config config;
    // The limit is set on the server, as it governs what the remote may open towards it; the
    // client keeps its defaults.
    config.max_inbound_streams = 4;
    Server server(config);
    auto out = server.rt.block_on([&]() -> Task<void> {
        auto dialer = quic::Endpoint::dialer(server.rt.handle(), test_identity(1), false);
        CO_ASSERT(dialer);
        auto conn = co_await (*dialer)->dial(server.with_id());
        CO_ASSERT(conn);
        std::vector<std::unique_ptr<quic::QuicStream>> open;
        const Bytes x = bytes_of("x");
        for (int i = 0; i < 4; ++i) {
            auto s = co_await conn->connection->open_stream();
            CO_ASSERT(s);
            // Without a FIN the server's echo task keeps reading, so all four streams stay open
            // and hold their places.
            CO_ASSERT(co_await (*s)->write(x));
            open.push_back(std::move(*s));
        }
        // Spawned because it is expected to wait: opening a fifth stream must neither fail nor
        // succeed while four are in use.
        auto fifth = server.rt.handle().spawn(conn->connection->open_stream());
        co_await runtime::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(fifth.is_finished());
        // Finished streams give their places back, in batches of half the
        // limit (QUIC's MAX_STREAMS goes out once that many are free).
        for (int i = 0; i < 2; ++i) {
            // Two finished streams are half of the limit of 4. Finishing just one would not make
            // up a batch.
            CO_ASSERT(co_await open[i]->close_write());
            auto echoed = co_await read_to_end(*open[i], 10);
            CO_ASSERT(echoed);
            EXPECT_EQ(*echoed, x);
            // This resets the unique_ptr, which destroys the stream object; it comes after the
            // echo was read to its end, so the stream has already finished both ways.
            open[i].reset();
        }
        // Polls up to 100 times 50 ms, or 5 s, so that a fifth stream that never opens fails the
        // next check instead of hanging in join().
        for (int i = 0; i < 100 && !fifth.is_finished(); ++i) co_await runtime::sleep_for(std::chrono::milliseconds(50));
        CO_ASSERT(fifth.is_finished());
        auto s5 = co_await fifth.join();
        CO_ASSERT(s5 && *s5);
        EXPECT_FALSE(conn->connection->is_closed());
    }());
    ASSERT_TRUE(out) << out.error().message();
}

/// A certificate for `host` made the way `change` says.
tls::Certificate crafted(const Keypair& host, const std::function<void(tls::CertificateParams&, const tls::CertificateKey&)>& change) {
    auto key = tls::CertificateKey::generate().value();
    tls::CertificateParams params;
    const auto now = std::chrono::system_clock::now();
    params.not_before = now - std::chrono::hours(1);
    params.not_after = now + std::chrono::hours(24);
    // The host's identity key signs the TLS key's public part. This ties the throwaway TLS key to
    // the peer id, and it is what the libp2p extension carries.
    params.signed_key = tls::sign_key(host, key.spki_der).value().encode();
    change(params, key);
    // Braced initialisers are evaluated from left to right, so the key is used to make the
    // certificate before it is moved from.
    return tls::Certificate{tls::make_certificate(key, params).value(), std::move(key)};
}

TEST(QuicTransport, CertificatesAreCheckedOnBothSides) {
    using Change = std::function<void(tls::CertificateParams&, const tls::CertificateKey&)>;
    const Keypair host = test_identity(3);
    struct Case {
        std::string name;
        Change change;
        // Checked in the second half of the test, where the client does the refusing. In the first
        // half the client only learns that the remote refused it.
        std::string refusal;  // what the side that checks it says
    };
    // Each case spoils one thing. The expired one ends a minute ago but began an hour ago, so its
    // period is still well formed. The last one carries a genuine signature by the host, made over
    // a different TLS key, so only comparing it with the certificate's own key reveals it.
    const std::vector<Case> cases = {
        {"expired",
         [](auto& p, const auto&) { p.not_after = std::chrono::system_clock::now() - std::chrono::minutes(1); },
         "tls: certificate has expired"},
        {"no extension", [](auto& p, const auto&) { p.signed_key.reset(); },
         "tls: certificate has no libp2p public key extension"},
        {"extension signed for another key",
         [&](auto& p, const auto&) {
             const auto other = tls::CertificateKey::generate().value();
             p.signed_key = tls::sign_key(host, other.spki_der).value().encode();
         },
         "tls: libp2p public key extension signature does not verify"},
    };
    runtime::Runtime rt({.worker_threads = 2});
    for (const auto& c : cases) {
        quic::Config broken;
        // The same spoiled certificate is used for both halves of a case, first by a client and
        // then by a server.
        broken.certificate = crafted(host, c.change);
        auto outcome = rt.block_on([&]() -> Task<void> {
            // A client showing it: the server refuses it, after the client's
            // own handshake has completed, and the dial fails.
            auto server = quic::Endpoint::listen(rt.handle(), test_identity(1), ma("/ip4/127.0.0.1/udp/0/quic-v1"));
            auto client = quic::Endpoint::dialer(rt.handle(), host, false, broken);
            CO_ASSERT(server && client);
            auto refused = co_await (*client)->dial((*server)->listen_addresses().front());
            CO_ASSERT(!refused);
            EXPECT_EQ(refused.error().kind, TransportError::Kind::Io) << c.name;
            EXPECT_NE(refused.error().message().find("refused by the remote"), std::string::npos)
                << c.name << ": " << refused.error().message();
            EXPECT_EQ((*server)->num_connections(), 0u) << c.name;
            // A server showing it: the client refuses it with the reason.
            auto bad_server = quic::Endpoint::listen(rt.handle(), host, ma("/ip4/127.0.0.1/udp/0/quic-v1"), broken);
            // The address dialled below has no peer id, so the refusal can come only from the
            // certificate check and not from an id mismatch.
            auto honest = quic::Endpoint::dialer(rt.handle(), test_identity(2), false);
            CO_ASSERT(bad_server && honest);
            auto r = co_await (*honest)->dial((*bad_server)->listen_addresses().front());
            CO_ASSERT(!r);
            // Here the client did the checking itself, so the exact reason is expected, unlike the
            // general text a refused client gets above.
            EXPECT_EQ(r.error().message(), c.refusal) << c.name;
            // The server hears of it from the client's CONNECTION_CLOSE.
            for (int i = 0; i < 100 && (*bad_server)->num_connections() != 0; ++i)
                co_await runtime::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ((*bad_server)->num_connections(), 0u) << c.name;
        }());
        // Ends the whole test at the first case whose coroutine fails; the checks inside carry the
        // case's name to tell which one it was.
        ASSERT_TRUE(outcome) << outcome.error().message();
    }
}

}  // namespace
}  // namespace tessaril::libp2p::testing
