// Our QUIC transport as a test peer for js-libp2p's QUIC transport: an echo
// service on "/echo/1.0.0", negotiated with multistream-select on each QUIC
// stream, driven from the command line.
//
//   quic_peer listen            prints "listening <address>/p2p/<id>", prints
//                               "inbound ok <peer id>" for every connection
//                               accepted, serves echo until stdin closes
//   quic_peer dial ADDR echo N  one stream echoing N bytes; prints
//                               "ok <remote peer id> from <our peer id>"
//   quic_peer dial ADDR many K N   K streams at once, N bytes each
//
// A failed dial prints "error <message>" and exits 1.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "../socket_pair.hpp"
#include "tessaril/libp2p/multistream.hpp"
#include "tessaril/libp2p/quic.hpp"
#include "tessaril/runtime/mpsc.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::libp2p;
using namespace tessaril::libp2p::testing;
using runtime::Task;

constexpr std::string_view ECHO = "/echo/1.0.0";
constexpr std::size_t ECHO_LIMIT = 64u << 20;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

Task<void> echo_stream(std::unique_ptr<quic::QuicStream> s) {
    std::vector<std::string> supported = {std::string(ECHO)};
    auto p = co_await multistream::listener_select(*s, supported);
    if (!p) co_return;
    auto data = co_await read_to_end(*s, ECHO_LIMIT);
    if (!data) co_return;
    if (!co_await s->write(*data)) co_return;
    (void)co_await s->close_write();
    // Wait for the remote to be done with it, so dropping it resets nothing.
    std::uint8_t b;
    (void)co_await s->read_some({&b, 1});
}

Task<void> serve(runtime::Handle rt, std::shared_ptr<quic::Connection> conn) {
    for (;;) {
        auto s = co_await conn->accept_stream();
        if (!s) co_return;
        (void)rt.spawn(echo_stream(std::move(*s)));
    }
}

Task<void> accept_loop(runtime::Handle rt, std::shared_ptr<quic::Endpoint> ep) {
    for (;;) {
        auto a = co_await ep->accept();
        if (!a) co_return;
        say("inbound ok " + a->conn.remote.to_base58());
        (void)rt.spawn(serve(rt, a->conn.connection));  // holds the connection until it ends
    }
}

int listen_mode() {
    runtime::Runtime rt({.worker_threads = 4});
    const Keypair identity = test_identity(7);
    auto ep = quic::Endpoint::listen(rt.handle(), identity, *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    if (!ep) {
        say("error " + ep.error().message());
        return 1;
    }
    auto loop = rt.spawn(accept_loop(rt.handle(), *ep));
    say("listening " + (*ep)->listen_addresses().front().with(Component::p2p(identity.public_key().to_peer_id())).to_string());
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    (*ep)->close();
    rt.shutdown();
    return 0;
}

Task<Result<void, std::string>> check_echo(std::shared_ptr<quic::Connection> conn, std::size_t size,
                                           std::uint32_t seed) {
    auto s = co_await conn->open_stream();
    if (!s) co_return s.error().message();
    std::vector<std::string> protocols = {std::string(ECHO)};
    auto p = co_await multistream::dialer_select(**s, protocols);
    if (!p) co_return p.error().message();
    const Bytes data = pattern_bytes(size, seed);
    // js echoes as it reads, so the write and the read run side by side.
    auto send = [](quic::QuicStream& st, const Bytes& d) -> Task<Result<void, TransportError>> {
        if (auto w = co_await st.write(d); !w) co_return w.error();
        co_return co_await st.close_write();
    };
    auto& stream = **s;
    auto writer = send(stream, data);
    auto reader = read_to_end(stream, ECHO_LIMIT);
    using namespace boost::asio::experimental::awaitable_operators;
    auto [w, back] = co_await (std::move(writer) && std::move(reader));
    if (!w) co_return w.error().message();
    if (!back) co_return back.error().message();
    if (*back != data) co_return std::string("echo differs");
    co_return Result<void, std::string>{};
}

int dial_mode(const std::string& address, std::size_t count, std::size_t size) {
    runtime::Runtime rt({.worker_threads = 4});
    auto addr = Multiaddr::parse(address);
    if (!addr) {
        say("error " + addr.error().message());
        return 1;
    }
    const Keypair identity = test_identity(1);
    std::string remote;
    auto outcome = rt.block_on([&]() -> Task<Result<void, std::string>> {
        auto ep = quic::Endpoint::dialer(rt.handle(), identity, false);
        if (!ep) co_return ep.error().message();
        auto conn = co_await (*ep)->dial(*addr);
        if (!conn) co_return conn.error().message();
        remote = conn->remote.to_base58();
        std::vector<runtime::JoinHandle<Result<void, std::string>>> tasks;
        for (std::size_t i = 0; i < count; ++i)
            tasks.push_back(rt.handle().spawn(check_echo(conn->connection, size, static_cast<std::uint32_t>(i + 1))));
        Result<void, std::string> result{};
        for (auto& t : tasks) {
            auto r = co_await t.join();
            if (!r) result = r.error().message();
            else if (!*r && result) result = *r;
        }
        conn->connection->close();
        (*ep)->close();
        co_return result;
    }());
    if (!outcome) {
        say("error " + outcome.error().message());
        return 1;
    }
    if (!*outcome) {
        say("error " + outcome->error());
        return 1;
    }
    say("ok " + remote + " from " + identity.public_key().to_peer_id().to_base58());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "listen") return listen_mode();
    if (args.size() == 4 && args[0] == "dial" && args[2] == "echo") return dial_mode(args[1], 1, std::stoul(args[3]));
    if (args.size() == 5 && args[0] == "dial" && args[2] == "many")
        return dial_mode(args[1], std::stoul(args[3]), std::stoul(args[4]));
    std::fputs("usage: quic_peer listen | dial ADDR echo N | dial ADDR many K N\n", stderr);
    return 2;
}
