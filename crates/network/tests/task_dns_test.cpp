// Names in the network task's addresses: a persistent peer given by name is
// dialled through the resolver the task builds from its configuration; an
// unreadable configuration stops the start; a name is nothing to listen on.

#include <algorithm>

#include <gtest/gtest.h>

#include "dns_stub.hpp"
#include "task_support.hpp"

namespace {

using namespace tasktest;
using net::Event;
using tessaril::libp2p::testing::DnsStub;

TEST(NetworkTaskNames, APersistentPeerGivenByNameIsConnected) {
    DnsStub::Zone zone;
    zone.a["validator-a.test"] = {"127.0.0.1"};
    DnsStub stub(zone);
    rt::Runtime runtime({.worker_threads = 2});
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        auto a = co_await start(runtime.handle(), 61, loopback_config());
        const auto port = a->of<Event::Listening>().front().address.components()[1].port();
        CO_ASSERT(port);
        auto config = loopback_config();
        config.persistent_peers.push_back(
            maddr("/dns4/validator-a.test/tcp/" + std::to_string(*port) + "/p2p/" + a->lp_id.to_base58()));
        // Named locals: gcc 12 mangles temporaries built into an awaited call.
        const std::string moniker = "named";
        const auto dns = stub.config();
        auto b = co_await start(runtime.handle(), 62, config, moniker, &dns);
        const auto a_id = a->id;
        const auto b_id = b->id;
        auto connected = [](const Node& n, const net::EnginePeerId& p) {
            auto c = n.of<Event::PeerConnected>();
            return std::any_of(c.begin(), c.end(), [&](const auto& e) { return e.peer == p; });
        };
        CO_ASSERT(co_await until([&] { return connected(*b, a_id) && connected(*a, b_id); }, 10s));
        EXPECT_GE(stub.udp_queries.load(), 1);
        CO_ASSERT(co_await b->ctrl->wait_shutdown());
        CO_ASSERT(co_await a->ctrl->wait_shutdown());
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

TEST(NetworkTaskNames, UnreadableResolverConfigurationAndNamedListenAddress) {
    rt::Runtime runtime({.worker_threads = 2});
    GlobalCapture capture;
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        lp::dns::SystemConfig missing;
        missing.resolv_conf = "/nonexistent/resolv.conf";
        net::NetworkIdentity identity{keypair(63), "nodns", {}};
        tessaril::metrics::SharedRegistry registry;
        auto refused = net::spawn(runtime.handle(), std::move(identity), loopback_config(), registry, missing);
        CO_ASSERT(!refused);
        EXPECT_EQ(refused.error().message(), "resolver configuration /nonexistent/resolv.conf: No such file or directory");

        // A name to listen on: the task logs the refusal and ends.
        const std::string named = "/dns4/localhost/tcp/0";
        auto n = co_await start(runtime.handle(), 64, loopback_config(named));
        CO_ASSERT(co_await until([&] { return n->has_ended(); }));
        const auto m = capture.messages("qor_rarodadezuva_network");
        EXPECT_NE(std::find(m.begin(), m.end(), "Error listening on " + named + ": Multiaddr is not supported: " + named),
                  m.end());
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

}  // namespace
