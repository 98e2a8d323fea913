// Discovery switched on inside real network tasks on loopback: nodes that
// know only one bootstrap node find one another through the Kademlia
// bootstrap and the Peers and Connect exchanges, reach their outbound
// target, and a node stopped and started again joins once more.

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "task_support.hpp"

namespace {

using namespace tasktest;
using net::Event;

constexpr std::size_t OUTBOUND = 3;
constexpr std::size_t NODES = 8;  // the bootstrap node and seven that know only it

net::Config discovery_config(std::vector<lp::Multiaddr> bootstrap) {
    auto c = loopback_config();
    c.discovery.enabled = true;
    c.discovery.num_outbound_peers = OUTBOUND;
    c.discovery.num_inbound_peers = 16;
    // Short, so that the closes of connections without a role are seen.
    c.discovery.ephemeral_connection_timeout = std::chrono::milliseconds(300);
    c.persistent_peers = std::move(bootstrap);
    return c;
}

/// A gauge of the node's exposition; -1 when absent.
double gauge(const Node& n, const std::string& name) {
    std::istringstream in(n.registry.encode());
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + " ")) return std::stod(line.substr(line.rfind(' ') + 1));
    return -1;
}

double outbound(const Node& n) { return gauge(n, "rarodadezuva_discovery_num_outbound_peers"); }

/// Currently connected peers, from the node's connect and disconnect events,
/// read as the engine reads them: a peer is in from a connect event until a
/// disconnect event. A peer may be announced connected more than once (each
/// identification of a connection announces it), but disconnected only once,
/// when its last connection closes.
std::set<net::EnginePeerId> neighbours(const Node& n) {
    std::set<net::EnginePeerId> out;
    std::lock_guard l(n.mu);
    for (const auto& e : n.events) {
        if (auto* c = std::get_if<Event::PeerConnected>(&e.event)) out.insert(c->peer);
        if (auto* d = std::get_if<Event::PeerDisconnected>(&e.event)) out.erase(d->peer);
    }
    return out;
}

/// Every node but the bootstrap node at its target, no node left with a
/// connection without a role, and the nodes one connected graph without
/// the bootstrap node's edges.
bool at_target(const std::vector<std::shared_ptr<Node>>& nodes) {
    for (std::size_t i = 1; i < nodes.size(); ++i)
        if (outbound(*nodes[i]) < static_cast<double>(OUTBOUND)) return false;
    for (const auto& n : nodes)
        if (gauge(*n, "rarodadezuva_discovery_num_ephemeral_peers") != 0) return false;
    std::map<net::EnginePeerId, std::size_t> index;
    for (std::size_t i = 1; i < nodes.size(); ++i) index.emplace(nodes[i]->id, i);
    std::set<std::size_t> seen{1};
    std::vector<std::size_t> todo{1};
    while (!todo.empty()) {
        const auto i = todo.back();
        todo.pop_back();
        for (const auto& p : neighbours(*nodes[i]))
            if (auto it = index.find(p); it != index.end() && seen.insert(it->second).second) todo.push_back(it->second);
    }
    return seen.size() == nodes.size() - 1;
}

std::size_t lines_starting(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

TEST(NetworkTaskDiscovery, NodesThatKnowOnlyTheBootstrapNodeReachTheirTargetsAndARestartedNodeRejoins) {
    GlobalCapture capture;
    rt::Runtime runtime({.worker_threads = 2});
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        std::vector<std::shared_ptr<Node>> nodes;
        nodes.push_back(co_await start(runtime.handle(), 101, discovery_config({})));
        CO_ASSERT(!nodes[0]->addr.to_string().empty());
        const auto boot = nodes[0]->addr;
        for (std::uint8_t s = 102; s < 101 + NODES; ++s) {
            std::vector<lp::Multiaddr> bootstrap{boot};
            auto config = discovery_config(std::move(bootstrap));
            nodes.push_back(co_await start(runtime.handle(), s, std::move(config)));
            CO_ASSERT(!nodes.back()->addr.to_string().empty());
        }
        const bool reached = co_await until([&] { return at_target(nodes); }, 60s);
        for (std::size_t i = 0; i < nodes.size(); ++i)
            EXPECT_GE(outbound(*nodes[i]), i == 0 ? 0.0 : static_cast<double>(OUTBOUND)) << i;
        CO_ASSERT(reached);

        // Each node but the bootstrap node left Kademlia's bootstrap, and
        // Connect exchanges made its outbound peers.
        const auto lines = capture.messages("qor_rarodadezuva_discovery");
        EXPECT_GE(lines_starting(lines, "Discovery bootstrap done in"), NODES - 1);
        EXPECT_GE(lines_starting(lines, "Received connect response"), (NODES - 1) * OUTBOUND);
        // Peers beyond the bootstrap node: found through it, not told.
        for (std::size_t i = 1; i < nodes.size(); ++i) {
            auto others = neighbours(*nodes[i]);
            others.erase(nodes[0]->id);
            EXPECT_GE(others.size(), 1u) << i;
        }

        // A node stopped and started again on a new port finds its way back,
        // and the nodes that lost it repair their outbound sets.
        const auto gone = nodes[3]->id;
        CO_ASSERT(co_await nodes[3]->ctrl->wait_shutdown());
        CO_ASSERT(co_await until(
            [&] {
                for (std::size_t i = 0; i < nodes.size(); ++i)
                    if (i != 3 && neighbours(*nodes[i]).contains(gone)) return false;
                return true;
            },
            20s));
        std::vector<lp::Multiaddr> bootstrap{boot};
        auto config = discovery_config(std::move(bootstrap));
        nodes[3] = co_await start(runtime.handle(), 104, std::move(config));
        CO_ASSERT(!nodes[3]->addr.to_string().empty());
        EXPECT_TRUE(co_await until([&] { return at_target(nodes); }, 60s));
        EXPECT_GE(outbound(*nodes[3]), static_cast<double>(OUTBOUND));

        for (auto& n : nodes) CO_ASSERT(co_await n->ctrl->wait_shutdown());
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

}  // namespace
