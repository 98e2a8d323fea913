// Discovery with its switch on over real loopback swarms of the discovery
// sub-behaviour: the Kademlia bootstrap's end, Peers exchanges in CBOR that
// make nodes dial the peers they learn of, and Connect exchanges that make
// outbound and inbound peers. A small loop stands in for the network task:
// it reports connections to the record (identify's part is played by a
// directory of the nodes' addresses and signed records) and carries out
// the controller's queues.
#include <gtest/gtest.h>

#include <map>

#include "tessaril/discovery/testing/swarm.hpp"

namespace {

using namespace qor_rarodadezuva_discovery;
using namespace qor_rarodadezuva_discovery::testing;

TEST(DiscoverySwarm, NodesThatKnowOnlyTheBootstrapNodeReachTheirOutboundTarget) {
    struct Case {
        const char* name;
        BootstrapProtocol protocol;
        SelectorKind selector;
    };
    const Case cases[] = {
        {"kademlia bootstrap, kademlia selector", BootstrapProtocol::Kademlia, SelectorKind::Kademlia},
        {"kademlia bootstrap, random selector", BootstrapProtocol::Kademlia, SelectorKind::Random},
        {"full bootstrap, random selector", BootstrapProtocol::Full, SelectorKind::Random},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Net net;
        tessaril::log::ScopedSubscriber guard(net.capture);
        auto& boot = net.add(1, config(c.protocol, c.selector), {});
        const auto boot_id = boot.swarm->local_peer_id();
        for (std::uint32_t n = 2; n <= 6; ++n) {
            auto& node = net.add(n, config(c.protocol, c.selector), {boot.addr});
            // What the bootstrap node's dial and identify would do.
            if (c.protocol == BootstrapProtocol::Kademlia) (void)node.add_address(boot_id, boot.addr);
            ASSERT_TRUE(node.d->controller.dial.add_to_queue(DialData{boot_id, {boot.addr}, Retry{}, true}));
        }
        const bool reached = net.run([&] {
            for (std::size_t i = 1; i < net.nodes.size(); ++i) {
                const auto& n = *net.nodes[i];
                if (n.d->state.kind != DiscoveryState::Kind::Idle || n.confirmed() < 2) return false;
            }
            return true;
        });
        for (const auto& n : net.nodes) {
            EXPECT_EQ(n->d->state, DiscoveryState::idle());
            EXPECT_LE(n->d->inbound_peers.size(), 8u);
        }
        ASSERT_TRUE(reached);
        std::map<std::string, std::size_t> seen;
        for (const auto& r : net.capture->records())
            for (const char* m : {"Discovery bootstrap done in", "Received peers response", "Received connect response",
                                  "Received connect request", "Discovery extension done"})
                if (r.message.starts_with(m)) ++seen[m];
        if (c.protocol == BootstrapProtocol::Kademlia) EXPECT_EQ(seen["Discovery bootstrap done in"], 5u);
        else EXPECT_EQ(seen["Discovery extension done"], 5u);
        EXPECT_GE(seen["Received connect response"], 10u);
        EXPECT_EQ(seen["Received connect request"], seen["Received connect response"]);
        std::cerr << c.name << ":";
        for (const auto& [k, v] : seen) std::cerr << " " << k << "=" << v;
        std::cerr << "\n";
        // Every node holds a peer besides the bootstrap node: the exchanges
        // carried the others' records or Kademlia found them.
        for (std::size_t i = 1; i < net.nodes.size(); ++i) {
            std::size_t others = 0;
            for (const auto& [p, conns] : net.nodes[i]->d->active_connections) others += p != boot_id;
            EXPECT_GE(others, 1u) << i;
            EXPECT_GE(net.nodes[i]->d->metrics.total_connect_requests.get(), 2u);
        }
    }
}

TEST(DiscoverySwarm, TwentyNodesReachTheirTargetsInOneGraph) {
    struct Case {
        const char* name;
        BootstrapProtocol protocol;
        SelectorKind selector;
    };
    const Case cases[] = {
        {"kademlia bootstrap, kademlia selector", BootstrapProtocol::Kademlia, SelectorKind::Kademlia},
        {"kademlia bootstrap, random selector", BootstrapProtocol::Kademlia, SelectorKind::Random},
        {"full bootstrap, random selector", BootstrapProtocol::Full, SelectorKind::Random},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Net net;
        const auto cfg = wide(c.protocol, c.selector);
        (void)net.add(1, cfg, {}, ip(1));
        for (std::uint32_t n = 2; n <= 20; ++n) join(net, n, cfg);
        const auto start = rt::Clock::now();
        EXPECT_TRUE(net.run([&] { return at_target(net, 8); }, std::chrono::seconds(60)));
        std::cerr << c.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - start).count()
                  << " ms\n";
        for (const auto& n : net.nodes) EXPECT_LE(n->d->inbound_peers.size(), 16u);
    }
}

TEST(DiscoverySwarm, KilledNodesAreRepairedAndRestartedOnesRejoin) {
    Net net;
    const auto cfg = wide(BootstrapProtocol::Kademlia, SelectorKind::Kademlia);
    (void)net.add(1, cfg, {}, ip(1));
    for (std::uint32_t n = 2; n <= 16; ++n) join(net, n, cfg);
    ASSERT_TRUE(net.run([&] { return at_target(net, 8); }, std::chrono::seconds(60)));
    auto rng = rt::Rng::from_seed(rt::Rng::Seed{7});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::uint32_t> killed;
        while (killed.size() < 3) {
            const auto i = static_cast<std::uint32_t>(1 + rng.below(net.nodes.size() - 1));
            if (!net.nodes[i]) continue;
            net.nodes[i].reset();
            killed.push_back(i);
        }
        // The survivors repair what they lost.
        EXPECT_TRUE(net.run([&] { return at_target(net, 8); }, std::chrono::seconds(60)));
        for (auto i : killed) {
            // Restarted with the same key on its own address.
            net.directory.infos.erase(identity(i + 1).public_key().to_peer_id());
            auto& boot = *net.nodes[0];
            auto& node = net.add(i + 1, cfg, {boot.addr}, ip(i + 1));
            (void)node.add_address(boot.swarm->local_peer_id(), boot.addr);
            EXPECT_TRUE(node.d->controller.dial.add_to_queue(DialData{boot.swarm->local_peer_id(), {boot.addr}, Retry{}, true}));
            std::swap(net.nodes[i], net.nodes.back());
            net.nodes.pop_back();
        }
        EXPECT_TRUE(net.run([&] { return at_target(net, 8); }, std::chrono::seconds(60)));
    }
}

}  // namespace
