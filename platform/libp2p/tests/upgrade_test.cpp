// The TCP transport and the full upgrade between our two ends: listen
// addresses and refusals, dialling with and without the right peer id,
// and connections that stall or misbehave while others carry on.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "echo_peer.hpp"
#include "tessaril/libp2p/bandwidth.hpp"
#include "hostile_peer.hpp"
#include "socket_pair.hpp"
#include "tessaril/libp2p/multistream.hpp"
#include "tessaril/libp2p/noise.hpp"

namespace tessaril::libp2p::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using runtime::Task;

// For literals and addresses known to parse: the result is dereferenced without a check.
Multiaddr ma(std::string_view text) { return *Multiaddr::parse(text); }

/// A listening echo peer on the loopback for the length of one test.
struct EchoServer {
    // Declared first because the constructor needs its handle, and so destroyed last, after the
    // receiver and the loop's join handle.
    runtime::Runtime rt{{.worker_threads = 4}};
    Keypair identity = test_identity(7);
    Multiaddr address;
    // Optional because the channel is made in the constructor body, after the members have been
    // initialised. The tests read one line per connection from it, "ok" with the remote's peer id
    // or "error" with the reason.
    std::optional<runtime::mpsc::Receiver<std::string>> outcomes;
    runtime::JoinHandle<void> loop;

    explicit EchoServer(UpgradeConfig config = {}) {
        // Port 0 lets the system choose a free port, so servers in tests running side by side do
        // not collide.
        auto listener = tcp::Listener::listen(rt.handle(), ma("/ip4/127.0.0.1/tcp/0"));
        TESSARIL_CHECK(listener.has_value());
        // Reads back the address with the port the system chose. This has to come before the
        // listener is moved into the accept loop.
        address = listener->listen_addresses().front();
        auto [tx, rx] = runtime::mpsc::unbounded_channel<std::string>();
        outcomes.emplace(std::move(rx));
        loop = rt.spawn(accept_loop(rt.handle(), std::move(*listener), identity, config, tx));
    }
    // With the peer id appended, a dial also checks who answers. The bare address names no peer,
    // so a dial to it accepts whichever identity the handshake proves.
    [[nodiscard]] Multiaddr with_id() const { return address.with(Component::p2p(identity.public_key().to_peer_id())); }
};

TEST(TcpTransport, ReportsWhatItCannotListenOn) {
    runtime::Runtime rt({.worker_threads = 1});
    // Stays in scope to the end of the test, which keeps its port bound while the last case tries
    // to listen on it.
    auto taken = tcp::Listener::listen(rt.handle(), ma("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(taken);
    const std::string busy = taken->listen_addresses().front().to_string();
    struct Case {
        std::string address, error;
    };
    // The first four addresses parse as multiaddrs but do not have the form of an IP address
    // followed by a TCP port, and the refusal repeats the address. The last has the right form and
    // fails in the system's bind or listen.
    const std::vector<Case> cases = {
        {"/ip4/127.0.0.1/udp/4001", "Multiaddr is not supported: /ip4/127.0.0.1/udp/4001"},
        {"/dns4/localhost/tcp/4001", "Multiaddr is not supported: /dns4/localhost/tcp/4001"},
        {"/ip4/127.0.0.1/udp/4001/quic-v1", "Multiaddr is not supported: /ip4/127.0.0.1/udp/4001/quic-v1"},
        {"/ip4/127.0.0.1", "Multiaddr is not supported: /ip4/127.0.0.1"},
        {busy, "Address already in use"},  // the system's own text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto l = tcp::Listener::listen(rt.handle(), ma(c.address));
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().message(), c.error);
    }
}

TEST(TcpTransport, UnspecifiedAddressListsEveryInterface) {
    runtime::Runtime rt({.worker_threads = 1});
    auto l = tcp::Listener::listen(rt.handle(), ma("/ip4/0.0.0.0/tcp/0"));
    ASSERT_TRUE(l);
    // The socket is bound once, so the port chosen for it must appear in every listed address.
    const auto port = l->local_endpoint().port();
    const auto& addrs = l->listen_addresses();
    EXPECT_EQ(addrs.size(), tcp::interface_addresses(false).size());
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), ma("/ip4/127.0.0.1/tcp/" + std::to_string(port))), addrs.end());
    for (const auto& a : addrs) {
        auto ep = tcp::to_endpoint(a);
        ASSERT_TRUE(ep);
        EXPECT_EQ(ep->port(), port);
        EXPECT_FALSE(ep->address().is_unspecified());
    }
}

TEST(Upgrade, DialsAuthenticatesAndEchoesOverStreams) {
    EchoServer server;
    const Keypair me = test_identity(1);
    // block_on waits for the coroutine, and the lambda object lives to the end of the full
    // statement, so its captures by reference stay valid across each suspension.
    auto out = server.rt.block_on([&]() -> Task<void> {
        auto up = co_await dial_and_upgrade(server.with_id(), me);
        // A plain ASSERT uses return, which a coroutine does not allow, hence the CO_ variant.
        CO_ASSERT(up);
        EXPECT_EQ(up->remote, server.identity.public_key().to_peer_id());
        // The muxer moves frames only while run is being driven, so it is spawned before the first
        // stream is used. Awaiting it here instead would block until the connection ends.
        auto driver = server.rt.handle().spawn(up->muxer->run());
        // 2 MiB and 5 bytes is 2,097,157, far above the 256 KiB a Yamux stream may send at first,
        // so the echo completes only if window updates flow both ways. The extra 5 leave a partial
        // last chunk.
        const Bytes data = pattern_bytes(2 * 1024 * 1024 + 5);
        auto back = co_await echo_roundtrip(up->muxer, data);
        CO_ASSERT(back);
        EXPECT_TRUE(*back == data);
        auto outcome = co_await server.outcomes->recv();
        // The server's own view: it must have learned the dialler's id from the handshake. With
        // the check on up->remote, both directions of authentication are covered.
        EXPECT_EQ(outcome.value_or(""), "ok " + me.public_key().to_peer_id().to_base58());
        // Closing is what lets run return. Joining after it makes sure the driver is done before
        // the coroutine's locals go away.
        up->muxer->close();
        (void)co_await driver.join();
    }());
    ASSERT_TRUE(out) << out.error().message();
}

TEST(Upgrade, DialToAnotherPeerIdFails) {
    EchoServer server;
    auto out = server.rt.block_on([&]() -> Task<void> {
        const auto other = test_identity(9).public_key().to_peer_id();
        // The address leads to the right server but names identity 9, while the server proves
        // identity 7, so the failure comes from comparing ids and not from reaching the peer.
        auto up = co_await dial_and_upgrade(server.address.with(Component::p2p(other)), test_identity(1));
        CO_ASSERT(!up);
        EXPECT_EQ(up.error().message(), "wrong peer id");
    }());
    ASSERT_TRUE(out) << out.error().message();
}

TEST(Upgrade, StreamProtocolNobodyServesIsRefused) {
    EchoServer server;
    auto out = server.rt.block_on([&]() -> Task<void> {
        // The upgrade itself succeeds here, so the refusal below belongs to the one stream's
        // negotiation.
        auto up = co_await dial_and_upgrade(server.address, test_identity(1));
        CO_ASSERT(up);
        auto driver = server.rt.handle().spawn(up->muxer->run());
        std::vector<std::string> protocols = {"/absent/1.0.0"};
        auto s = co_await open_stream(up->muxer, protocols);
        CO_ASSERT(!s);
        EXPECT_EQ(s.error().message(), "protocol not supported");
        up->muxer->close();
        (void)co_await driver.join();
    }());
    ASSERT_TRUE(out) << out.error().message();
}

/// What a hostile remote sends right after connecting, and how the upgrade
/// of that connection ends on our side.
struct HostileSetup {
    const char* name;
    // Left empty for a remote that connects and sends nothing.
    Bytes bytes;
    std::string outcome;
};

TEST(Upgrade, MisbehavingConnectionFailsAloneWhileOthersWork) {
    // A correct header on its own leaves the listener waiting for a proposal, which the first case
    // never sends.
    const Bytes header = multistream::encode_message(multistream::PROTOCOL_ID);
    Bytes noise_proposal = header;
    for (auto b : multistream::encode_message(noise::PROTOCOL_ID)) noise_proposal.push_back(b);
    Bytes long_first = noise_proposal;
    // The Noise length prefix is big-endian: 01 00 is 1 * 256 + 0 = 256.
    long_first.push_back(0x01);
    long_first.push_back(0x00);  // a 256-byte first message
    // The announced 256 bytes are all sent, so the refusal is about the length itself and not
    // about input that stops early.
    long_first.resize(long_first.size() + 256, 1);
    // In the garbage case 0x13 is 19, the true length of the text with its newline. The message is
    // framed correctly and fails on its content.
    const std::vector<HostileSetup> cases = {
        {"holds the handshake past the set-up limit", header, "error connection set-up timed out"},
        {"says nothing at all", {}, "error connection set-up timed out"},
        {"garbage instead of multistream", bytes_of("\x13/multistream/9.9.9\n"),
         "error protocol negotiation failed: unexpected multistream header"},
        {"noise first message too long", long_first, "error noise: frame too long for its stage"},
    };
    UpgradeConfig quick;
    // Long enough for an honest handshake on a loaded machine, short for a test.
    quick.setup_timeout = std::chrono::seconds(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps the outcomes channel free of lines from earlier cases.
        EchoServer server(quick);
        auto out = server.rt.block_on([&]() -> Task<void> {
            // Connects without any upgrade and holds the socket open until the coroutine ends, so
            // a stalled set-up can end only from the server's side.
            auto raw = co_await tcp::dial(server.address);
            CO_ASSERT(raw);
            if (!c.bytes.empty()) CO_ASSERT(co_await (*raw)->write(c.bytes));
            // A well-behaved peer is served meanwhile.
            auto up = co_await dial_and_upgrade(server.address, test_identity(1));
            CO_ASSERT(up);
            auto driver = server.rt.handle().spawn(up->muxer->run());
            auto back = co_await echo_roundtrip(up->muxer, bytes_of("still here"));
            CO_ASSERT(back);
            EXPECT_EQ(as_chars(*back), "still here");
            std::vector<std::string> outcomes;
            // Two connections were made, so two lines are due, in either order: the stalled cases
            // report after the honest peer, the malformed ones perhaps before it. In the stalled
            // cases this waits for the two-second limit.
            for (int i = 0; i < 2; ++i) outcomes.push_back((co_await server.outcomes->recv()).value_or(""));
            EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), c.outcome), outcomes.end())
                << outcomes[0] << " | " << outcomes[1];
            // The hostile connection was dropped: its socket reaches its end.
            auto rest = co_await read_to_end(**raw, 1 << 20);
            // A close that leaves unread data may reach the remote as a reset, so an I/O error
            // counts as well as a clean end. Running past the 1 MiB read limit would not.
            EXPECT_TRUE(rest || rest.error().kind == TransportError::Kind::Io);
            up->muxer->close();
            (void)co_await driver.join();
        }());
        ASSERT_TRUE(out) << out.error().message();
    }
}

/// After an honest upgrade, what a hostile remote writes inside or under the
/// secure channel; each must cost it its own connection only.
struct HostileFrames {
    const char* name;
    Bytes inside;  // Yamux frames through Noise
    Bytes under;   // raw bytes on the socket
};

/// A length-prefixed frame of `len` bytes that no key made.
Bytes forged_frame(std::size_t len) {
    // Two bytes of big-endian length, then filler. For 0x1000 the prefix is 10 00 and the whole is
    // 4098 bytes. Lengths above 65535 do not fit the prefix.
    Bytes f(2 + len, 0x5a);
    f[0] = static_cast<std::uint8_t>(len >> 8);
    f[1] = static_cast<std::uint8_t>(len);
    return f;
}

TEST(Upgrade, BrokenFramesAfterTheHandshakeCloseOnlyThatConnection) {
    // Opens stream 1 with a window update carrying the SYN flag, so the data frames that follow
    // belong to an open stream.
    Bytes violation = yamux_frame(1, 1, 1, 0);
    // The two data frames total 300 KiB against an initial window of 256 KiB. The first fits and
    // leaves 56 KiB, and the second brings 100.
    for (auto b : yamux_frame(0, 0, 1, 200 * 1024, Bytes(200 * 1024, 1))) violation.push_back(b);
    for (auto b : yamux_frame(0, 0, 1, 100 * 1024, Bytes(100 * 1024, 2))) violation.push_back(b);
    // A dialler opens odd stream ids, so id 2 belongs to the listening side. The short Noise frame
    // announces 3 bytes where the authentication tag alone takes 16, while the forged one has a
    // plausible length and fails at decryption.
    const std::vector<HostileFrames> cases = {
        {"Yamux data past the stream's window", violation, {}},
        {"Yamux stream opened with our parity", yamux_frame(1, 1, 2, 0), {}},
        {"Noise frame shorter than its tag", {}, Bytes{0, 3, 1, 2, 3}},
        {"Noise frame that does not authenticate", {}, forged_frame(0x1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EchoServer server;
        auto out = server.rt.block_on([&]() -> Task<void> {
            // Connected before the hostile peer, so this connection is live while the fault
            // happens.
            auto honest = co_await dial_and_upgrade(server.address, test_identity(1));
            CO_ASSERT(honest);
            auto driver = server.rt.handle().spawn(honest->muxer->run());
            // The hostile peer completes the handshake under its own identity, so the faults
            // strike an established connection and not its set-up.
            auto hostile = co_await HostilePeer::connect(server.address, test_identity(2));
            CO_ASSERT(hostile);
            // Writes may fail part-way: we drop the connection as soon as we see the fault.
            if (!c.inside.empty()) (void)co_await hostile->send(c.inside);
            // Goes to the raw socket and bypasses the encryption, so the server takes these bytes
            // for a Noise frame.
            if (!c.under.empty()) (void)co_await hostile->raw->write(c.under);
            // The hostile connection ends (a go-away first where Yamux saw the fault)...
            (void)co_await hostile->drain();
            // ...and the honest one carries on.
            auto back = co_await echo_roundtrip(honest->muxer, bytes_of("unaffected"));
            CO_ASSERT(back);
            EXPECT_EQ(as_chars(*back), "unaffected");
            // Has to be asked before our own close below, which would make the answer meaningless.
            EXPECT_FALSE(honest->muxer->is_closed());
            honest->muxer->close();
            (void)co_await driver.join();
        }());
        ASSERT_TRUE(out) << out.error().message();
    }
}

TEST(Bandwidth, CountsBothDirectionsOfAConnectionByItsStack) {
    EchoServer server;
    // Declared before the counter that registers with it, so it is destroyed after it.
    metrics::Registry registry;
    Bandwidth bw(registry);
    auto out = server.rt.block_on([&]() -> Task<void> {
        auto tcp = co_await tcp::dial(server.address);
        CO_ASSERT(tcp);
        // The socket is wrapped before the upgrade, so the handshake bytes are counted along with
        // the stream data.
        auto up = co_await upgrade_outbound(bw.wrap(std::move(*tcp), server.address), test_identity(1), std::nullopt);
        CO_ASSERT(up);
        auto driver = server.rt.handle().spawn(up->muxer->run());
        auto back = co_await echo_roundtrip(up->muxer, pattern_bytes(100000));
        CO_ASSERT(back);
        up->muxer->close();
        (void)co_await driver.join();
    }());
    ASSERT_TRUE(out) << out.error().message();
    // Addresses, port and peer id are left out, so connections to different peers share one label
    // value.
    EXPECT_EQ(protocol_stack(server.with_id()), "/ip4/tcp");
    const auto in = bw.family().get({{"protocols", "/ip4/tcp"}, {"direction", "inbound"}});
    const auto sent = bw.family().get({{"protocols", "/ip4/tcp"}, {"direction", "outbound"}});
    ASSERT_TRUE(in && sent);
    // The echo itself, plus handshakes and framing.
    EXPECT_GT(in->get(), 100000u);
    EXPECT_GT(sent->get(), 100000u);
    // Leaves less than 10,000 bytes for handshakes and framing. Counting the 100,000-byte echo
    // twice would go far past this bound.
    EXPECT_LT(in->get(), 110000u);
    const std::string text = metrics::encode_text(registry);
    EXPECT_NE(text.find("# HELP libp2p_bandwidth_total Bandwidth usage by direction and transport protocols"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace tessaril::libp2p::testing
