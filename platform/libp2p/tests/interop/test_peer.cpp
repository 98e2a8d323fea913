// Our side of the js-libp2p interop tests: a TCP + Noise + Yamux peer with
// an echo service, driven from the command line.
//
//   test_peer listen            prints "listening <address>/p2p/<id>", serves
//                               echo until stdin closes, and prints one line
//                               per inbound upgrade ("inbound ok <id>" or
//                               "inbound error <message>")
//   test_peer dial ADDR echo N  one stream echoing N bytes
//   test_peer dial ADDR many K N   K streams at once, N bytes each
//
// A dial prints "ok" and exits 0, or prints "error <message>" and exits 1.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "../echo_peer.hpp"
#include "../socket_pair.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::libp2p;
using namespace tessaril::libp2p::testing;
using runtime::Task;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

Task<void> print_outcomes(runtime::mpsc::Receiver<std::string> rx) {
    while (auto line = co_await rx.recv()) say("inbound " + *line);
}

int listen_mode() {
    runtime::Runtime rt({.worker_threads = 4});
    const Keypair identity = test_identity(7);
    auto listener = tcp::Listener::listen(rt.handle(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    if (!listener) {
        say("error " + listener.error().message());
        return 1;
    }
    const Multiaddr address =
        listener->listen_addresses().front().with(Component::p2p(identity.public_key().to_peer_id()));
    auto [tx, rx] = runtime::mpsc::unbounded_channel<std::string>();
    auto printer = rt.spawn(print_outcomes(std::move(rx)));
    auto loop = rt.spawn(accept_loop(rt.handle(), std::move(*listener), identity, UpgradeConfig{}, tx));
    say("listening " + address.to_string());
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    rt.shutdown();
    return 0;
}

Task<Result<void, std::string>> check_echo(std::shared_ptr<MuxedConnection> muxer, std::size_t size,
                                           std::uint32_t seed) {
    const Bytes data = pattern_bytes(size, seed);
    auto back = co_await echo_roundtrip(muxer, data);
    if (!back) co_return back.error().message();
    if (*back != data) co_return std::string("echo differs");
    co_return Result<void, std::string>{};
}

int dial_mode(const std::string& address, const std::string& scenario, std::size_t count, std::size_t size) {
    runtime::Runtime rt({.worker_threads = 4});
    auto addr = Multiaddr::parse(address);
    if (!addr) {
        say("error " + addr.error().message());
        return 1;
    }
    auto outcome = rt.block_on([&]() -> Task<Result<void, std::string>> {
        auto up = co_await dial_and_upgrade(*addr, test_identity(1));
        if (!up) co_return up.error().message();
        auto driver = rt.handle().spawn(up->muxer->run());
        Result<void, std::string> result{};
        if (scenario == "echo") {
            result = co_await check_echo(up->muxer, size, 1);
        } else {
            std::vector<runtime::JoinHandle<Result<void, std::string>>> tasks;
            for (std::size_t i = 0; i < count; ++i)
                tasks.push_back(rt.handle().spawn(check_echo(up->muxer, size, static_cast<std::uint32_t>(i))));
            for (auto& t : tasks) {
                auto r = co_await t.join();
                if (!r) result = r.error().message();
                else if (!*r && result) result = *r;
            }
        }
        up->muxer->close();
        (void)co_await driver.join();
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
    say("ok");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "listen") return listen_mode();
    if (args.size() == 4 && args[0] == "dial" && args[2] == "echo")
        return dial_mode(args[1], "echo", 1, std::stoul(args[3]));
    if (args.size() == 5 && args[0] == "dial" && args[2] == "many")
        return dial_mode(args[1], "many", std::stoul(args[3]), std::stoul(args[4]));
    std::fputs("usage: test_peer listen | dial ADDR echo N | dial ADDR many K N\n", stderr);
    return 2;
}
