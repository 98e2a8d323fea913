// The per-IP limit inside real swarms on the loopback: several client
// identities from 127.0.0.1 against one server whose composed behaviour
// holds the connection limits and then the per-IP limit.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "tessaril/libp2p/compose.hpp"
#include "tessaril/libp2p/limits.hpp"
#include "tessaril/network/behaviour.hpp"
#include "tessaril/network/ip_limits.hpp"
#include "tessaril/runtime/select.hpp"

namespace {

namespace lp = tessaril::libp2p;
namespace rt = tessaril::runtime;
namespace ipl = qor_rarodadezuva_network::ip_limits;
using rt::Task;

using Server = lp::Composed<lp::connection_limits::Behaviour, ipl::Behaviour>;
using ServerSwarm = lp::Swarm<Server>;
using ClientSwarm = lp::Swarm<lp::connection_limits::Behaviour>;

// The ASSERT macros of GoogleTest use a plain return, which a coroutine does not allow. This
// records the failure and ends only the coroutine it stands in. The do-while makes it one
// statement, so it can be the body of a loop without braces.
#define CO_ASSERT(cond)                        \
    do {                                       \
        if (!(cond)) {                         \
            ADD_FAILURE() << "failed: " #cond; \
            co_return;                         \
        }                                      \
    } while (0)

// Different seeds give different peers: the server takes 1 and the clients 10 to 12 or 20 to 22.
// They must not overlap, because connections are also limited per peer.
lp::Keypair identity(std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = seed;
    secret[30] = 0x33;
    return lp::Keypair::ed25519_from_secret(secret);
}

// Longer than the 15 seconds a drive may take by default, so that idle closes do not disturb the
// counts while a test waits.
lp::SwarmConfig keep_open() {
    lp::SwarmConfig c;
    c.idle_connection_timeout = std::chrono::seconds(60);
    return c;
}

// The connection limits come before the per-IP limit in the composition, and that order decides
// whose refusal is reported when both would deny. The last test depends on it.
std::unique_ptr<ServerSwarm> server(rt::Handle h, std::size_t per_ip, lp::connection_limits::ConnectionLimits limits) {
    return std::make_unique<ServerSwarm>(h, identity(1), Server(lp::connection_limits::Behaviour(limits), ipl::Behaviour(per_ip)),
                                         keep_open());
}

template <class S>
lp::Multiaddr listen(S& s) {
    (void)s.listen(*lp::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    // Polls until the listener reports its real port. Other events met on the way are discarded,
    // so this has to run before any client dials.
    for (;;) {
        auto e = s.poll_next();
        if (!e) continue;
        if (auto* l = std::get_if<lp::swarm_event::NewListenAddr>(&*e)) return l->address;
    }
}

// Running totals over all drive calls of a test, never reset or lowered. A condition therefore
// counts what has happened so far, not what is open now.
struct ServerSeen {
    int established = 0;
    int closed = 0;
    std::vector<std::string> refusals;  // texts of incoming-connection errors
};

/// Drives the server and every client until `done` holds or the time is up.
Task<bool> drive(ServerSwarm& s, ServerSeen& seen, std::vector<std::unique_ptr<ClientSwarm>>& clients,
                 std::function<bool()> done, rt::Duration limit = std::chrono::seconds(15)) {
    const auto until = rt::Clock::now() + limit;
    while (!done()) {
        // Records whether this pass produced an event. Only a quiet pass goes on to wait;
        // otherwise the swarms are polled again at once.
        bool any = false;
        // The clients' events are thrown away, but polling is still needed to move their side of
        // the dials and closes forward.
        for (auto& c : clients)
            while (c->poll_next()) any = true;
        while (auto e = s.poll_next()) {
            any = true;
            if (std::holds_alternative<lp::swarm_event::ConnectionEstablished>(*e)) ++seen.established;
            if (std::holds_alternative<lp::swarm_event::ConnectionClosed>(*e)) ++seen.closed;
            if (auto* f = std::get_if<lp::swarm_event::IncomingConnectionError>(&*e)) seen.refusals.push_back(f->error.message());
        }
        // Asked before the deadline, so a condition met in the very last pass still counts as
        // success.
        if (done()) break;
        if (rt::Clock::now() > until) co_return false;
        if (!any) {
            // Only the server is waited on, and a client's event does not end this wait. The 5 ms
            // deadline brings the loop back to poll the clients.
            auto r = co_await rt::select(lp::on_swarm(s), rt::on_deadline(rt::Clock::now() + std::chrono::milliseconds(5)));
            if (r && r->index() == 0) {
                // The select has already taken this event out of the swarm, so the drain loop
                // above will not see it again; it must be tallied here as well.
                auto& e = std::get<0>(*r);
                if (std::holds_alternative<lp::swarm_event::ConnectionEstablished>(e)) ++seen.established;
                if (std::holds_alternative<lp::swarm_event::ConnectionClosed>(e)) ++seen.closed;
                if (auto* f = std::get_if<lp::swarm_event::IncomingConnectionError>(&e)) seen.refusals.push_back(f->error.message());
            }
        }
    }
    co_return true;
}

// The tests open many connections from one client to the same server, so the dial must go ahead
// even when that peer is already connected.
lp::DialOpts another(const lp::PeerId& peer, const lp::Multiaddr& addr) {
    auto o = lp::DialOpts::to_peer(peer, {addr});
    o.condition = lp::PeerCondition::Always;
    return o;
}

TEST(IpLimitSwarm, FiftyFirstFromOneIpIsRefusedAndAClosedOneMakesRoom) {
    rt::Runtime runtime({.worker_threads = 4});
    auto outcome = runtime.block_on([&]() -> Task<void> {
        // This system's limits: 200 pending and established inbound, 20 per peer, 50 per IP.
        qor_rarodadezuva_network::Config config;
        // The per-IP maximum is passed by itself, while the other limits are derived from the
        // default config.
        auto s = server(runtime.handle(), 50, qor_rarodadezuva_network::behaviour::connection_limits(config));
        const auto addr = listen(*s);
        const auto server_id = s->local_peer_id();
        std::vector<std::unique_ptr<ClientSwarm>> clients;
        for (std::uint8_t i = 0; i < 3; ++i)
            clients.push_back(std::make_unique<ClientSwarm>(runtime.handle(), identity(10 + i),
                                                            lp::connection_limits::Behaviour({}), keep_open()));
        ServerSeen seen;
        // Spread over three identities as 17, 17 and 16 connections. Each stays below the 20
        // allowed per peer, so the shared address is the only limit the next dial can hit.
        for (int n = 0; n < 50; ++n) CO_ASSERT(clients[n % 3]->dial(another(server_id, addr)));
        CO_ASSERT(co_await drive(*s, seen, clients, [&] { return seen.established == 50; }));
        // This would be the third client's 17th connection, still within its peer limit, so a
        // refusal must come from the count for 127.0.0.1.
        CO_ASSERT(clients[2]->dial(another(server_id, addr)));
        CO_ASSERT(co_await drive(*s, seen, clients, [&] { return !seen.refusals.empty(); }));
        // The swarm puts "connection denied: " in front of the behaviour's own text. The count
        // given is the 50 already held, without the refused one.
        EXPECT_EQ(seen.refusals[0], "connection denied: per-IP connection limit exceeded for 127.0.0.1: 50 connections");
        EXPECT_EQ(seen.established, 50);

        auto conns = clients[0]->core().connections_of(server_id);
        CO_ASSERT(!conns.empty());
        CO_ASSERT(clients[0]->close_connection(conns.front()));
        // The slot is freed on the server's side, so the next dial has to wait until the server
        // has seen the close; dialled earlier, it could still be refused.
        CO_ASSERT(co_await drive(*s, seen, clients, [&] { return seen.closed == 1; }));
        CO_ASSERT(clients[1]->dial(another(server_id, addr)));
        // A total of 51 since the start, with 50 open: 50 opened, one closed, one more admitted.
        CO_ASSERT(co_await drive(*s, seen, clients, [&] { return seen.established == 51; }));
        EXPECT_EQ(seen.refusals.size(), 1u);
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

/// Opens a TCP connection to the server and drops it before any handshake.
Task<void> failed_handshake(const lp::Multiaddr& addr) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    const auto comps = addr.components();
    asio::ip::tcp::socket sock(ex);
    // The listen address has the form /ip4/…/tcp/…, so component 1 is the one that carries the
    // port.
    const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), *comps[1].port());
    auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Gives the server bytes that cannot begin a protocol negotiation, so the attempt ends as an
    // incoming-connection error and not as an established connection.
    const char junk[] = "not a multistream header\n";
    (void)co_await asio::async_write(sock, asio::buffer(junk), asio::as_tuple(asio::use_awaitable));
    sock.close();
}

TEST(IpLimitSwarm, FailedHandshakesGiveTheirCountsBack) {
    rt::Runtime runtime({.worker_threads = 4});
    auto outcome = runtime.block_on([&]() -> Task<void> {
        qor_rarodadezuva_network::Config config;
        auto s = server(runtime.handle(), 50, qor_rarodadezuva_network::behaviour::connection_limits(config));
        const auto addr = listen(*s);
        std::vector<std::unique_ptr<ClientSwarm>> clients;
        for (std::uint8_t i = 0; i < 3; ++i)
            clients.push_back(std::make_unique<ClientSwarm>(runtime.handle(), identity(20 + i),
                                                            lp::connection_limits::Behaviour({}), keep_open()));
        ServerSeen seen;
        // The attempts run one after another, and the server's events are collected only by the
        // drive that follows.
        for (int n = 0; n < 50; ++n) co_await failed_handshake(addr);
        CO_ASSERT(co_await drive(*s, seen, clients, [&] { return seen.refusals.size() == 50; }));
        // With 50 attempts and a maximum of 50, none may be turned away for its address. A refusal
        // naming the limit would mean the failures were not handshake failures.
        for (const auto& r : seen.refusals) EXPECT_EQ(r.find("per-IP"), std::string::npos) << r;
        // Fills the whole allowance again. Had even one failed attempt kept its count, only 49 of
        // these could be admitted and the wait for 50 would time out.
        for (int n = 0; n < 50; ++n) CO_ASSERT(clients[n % 3]->dial(another(s->local_peer_id(), addr)));
        CO_ASSERT(co_await drive(*s, seen, clients, [&] { return seen.established == 50; }));
        EXPECT_EQ(seen.refusals.size(), 50u);
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

/// Holds a TCP connection open without a handshake.
Task<void> stalled(const lp::Multiaddr& addr, std::shared_ptr<bool> stop) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), *addr.components()[1].port());
    auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    // A failed connect just ends the task. The test would then see too few pending connections and
    // its drive would run out of time.
    if (ec) co_return;
    while (!*stop) co_await rt::sleep_for(std::chrono::milliseconds(10));
}

TEST(IpLimitSwarm, PendingInboundLimitIsAskedFirst) {
    rt::Runtime runtime({.worker_threads = 4});
    auto outcome = runtime.block_on([&]() -> Task<void> {
        lp::connection_limits::ConnectionLimits limits;
        limits.max_pending_incoming = 1;
        // The per-IP maximum is 1 as well, so both limits would refuse the second connection. The
        // refusal text then shows which one was asked first.
        auto s = server(runtime.handle(), 1, limits);
        const auto addr = listen(*s);
        // Left empty, since raw sockets take the place of clients here; drive then polls the
        // server alone.
        std::vector<std::unique_ptr<ClientSwarm>> clients;
        ServerSeen seen;
        auto stop = std::make_shared<bool>(false);
        auto first = runtime.handle().spawn(stalled(addr, stop));
        // Either socket may be accepted first. The one that comes second is refused while the
        // other still holds the single pending place.
        auto second = runtime.handle().spawn(stalled(addr, stop));
        CO_ASSERT(co_await drive(*s, seen, clients, [&] { return !seen.refusals.empty(); }));
        EXPECT_EQ(seen.refusals[0], "connection denied: connection limit exceeded: at most 1 pending incoming connections are allowed");
        *stop = true;
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

}  // namespace
