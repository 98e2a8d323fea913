/*
 * Net owns the runtime and the nodes, and a Node ties one swarm to one Discovery. Net::run polls
 * each swarm, passes its events to on_event, which updates Discovery's maps, and then lets
 * drain_queues start the work that Discovery has queued. Discovery reaches the swarm through the
 * Node itself, which implements both interfaces it calls. A network is built with add for the
 * bootstrap node and join for the others, before run drives them all.
 */
#pragma once
// Loopback swarms of the discovery sub-behaviour with a small loop in the
// network task's place, for tests and benchmarks: the loop reports
// connections to each node's `Discovery` (identify's part is played by a
// directory of the nodes' addresses and signed records) and carries out the
// controller's queues.
//
//   discovery::testing::Net net;
//   net.add(1, config, {}, "127.0.0.2");                 // the bootstrap node
//   discovery::testing::join(net, 2, config);              // knows only node 0
//   net.run([&] { return discovery::testing::at_target(net, 8); });

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessaril/discovery/behaviour.hpp"
#include "tessaril/libp2p/record.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/task_group.hpp"

namespace qor_rarodadezuva_discovery::testing {

namespace lp = tessaril::libp2p;
namespace rt = tessaril::runtime;
namespace m = tessaril::metrics;
using rt::Task;

// The same number gives the same key, so Net::add can call this several times for one node. Only
// the low 24 bits count: 258 sets the first two bytes to 2 and 1, and numbers that differ by 2^24
// share an identity.
inline lp::Keypair identity(std::uint32_t n) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = static_cast<std::uint8_t>(n);
    secret[1] = static_cast<std::uint8_t>(n >> 8);
    secret[2] = static_cast<std::uint8_t>(n >> 16);
    secret[31] = 0x71;
    return lp::Keypair::ed25519_from_secret(secret);
}

// Net::add fills this and on_event reads it for each new connection, so a peer must have its entry
// before anyone connects to it.
struct Directory {
    std::map<lp::PeerId, lp::identify::Info> infos;
};

// Net::add sets swarm, d, addr and directory; the methods dereference them without a check and
// must not run earlier. The directory belongs to Net.
struct Node final : SwarmView, DiscoveryClient {
    m::Registry registry;
    std::unique_ptr<lp::Swarm<Behaviour>> swarm;
    std::optional<Discovery> d;
    lp::Multiaddr addr;
    Directory* directory = nullptr;

    // SwarmView
    lp::PeerId local_peer_id() const override { return swarm->local_peer_id(); }
    bool is_connected(const lp::PeerId& p) const override { return swarm->is_connected(p); }
    std::vector<Multiaddr> listen_addresses() const override { return swarm->listeners(); }
    void disconnect_peer(const lp::PeerId& p) override { (void)swarm->disconnect_peer_id(p); }
    // DiscoveryClient
    lp::kad::AddResult add_address(const lp::PeerId& p, const Multiaddr& a) override {
        auto* k = swarm->behaviour().kademlia();
        // Without a Kademlia behaviour there is no table to add to, so the address counts as
        // failed; kbuckets gives an empty list in the same case.
        return k ? k->add_address(p, a) : lp::kad::AddResult{lp::kad::AddOutcome::Failed, lp::kad::AddFailure::None};
    }
    OutboundRequestKey send_request(const lp::PeerId& p, Request r) override {
        return swarm->behaviour().request_response().send_request(p, encode(r)).value;
    }
    tessaril::Result<void, Response> send_response(ResponseChannel c, Response r) override {
        // A missing channel or a refused send hands the response back as the error. encode does
        // not consume r, so it is still whole at that point.
        if (!c.channel || !swarm->behaviour().request_response().send_response(std::move(*c.channel), encode(r)))
            return r;
        return {};
    }
    std::vector<lp::kad::BucketView> kbuckets() override {
        auto* k = swarm->behaviour().kademlia();
        return k ? k->kbuckets() : std::vector<lp::kad::BucketView>{};
    }

    std::size_t confirmed() const {
        std::size_t n = 0;
        // Adds 1 for a confirmed peer and 0 for a pending one.
        for (const auto& [p, s] : d->outbound_peers) n += s == OutboundState::Confirmed;
        return n;
    }

    /// The network task's part for one swarm event.
    void on_event(lp::Swarm<Behaviour>::Event e) {
        // Index 0 is the event of the behaviour itself; the other alternatives are the swarm's
        // connection events. The node is passed twice, once for each interface.
        if (e.index() == 0) {
            d->on_network_event(*this, *this, std::move(std::get<0>(e)));
            return;
        }
        if (auto* c = std::get_if<lp::swarm_event::ConnectionEstablished>(&e)) {
            const bool dialer = c->endpoint.role == lp::ConnectedPoint::Role::Dialer;
            // A dialer records the address it dialled, a listener the address the peer came from.
            // The second field is true for inbound connections.
            d->connection_info[c->connection_id] = {dialer ? c->endpoint.address : c->endpoint.send_back_addr, !dialer};
            // Frees the slot that drain_queues took for this dial; an id that was not in progress
            // changes nothing.
            d->controller.dial.in_progress.erase(c->connection_id);
            auto& conns = d->active_connections[c->peer];
            conns.push_back(c->connection_id);
            // at() throws for a peer that no Net::add has entered.
            const auto& info = directory->infos.at(c->peer);
            d->discovered_peers.insert_or_assign(c->peer, info);
            // Dereferenced without a check because Net::add stores a signed record with each
            // entry.
            d->signed_peer_records.insert_or_assign(c->peer, *info.signed_peer_record);
            d->classify_with_discovery_on(*this, c->peer, c->connection_id, info);
            d->update_discovery_metrics();
            return;
        }
        if (auto* c = std::get_if<lp::swarm_event::ConnectionClosed>(&e)) {
            auto it = d->active_connections.find(c->peer);
            if (it == d->active_connections.end()) return;
            std::erase(it->second, c->connection_id);
            d->connection_info.erase(c->connection_id);
            // With two connections to a peer, closing one removes just its id. The peer's roles
            // and records go with the last one.
            if (!it->second.empty()) return;
            d->active_connections.erase(it);
            // Remembered now, because the repair below must run after the peer has left all these
            // maps, or it could still count the lost peer.
            const bool was_outbound = d->outbound_peers.erase(c->peer) > 0;
            d->inbound_peers.erase(c->peer);
            d->discovered_peers.erase(c->peer);
            d->signed_peer_records.erase(c->peer);
            // Peers in this set are left out of selection, so clearing the entry makes the peer
            // eligible again.
            d->controller.connect_request.done_on.erase(c->peer);
            if (was_outbound) d->repair_outbound_peers(*this);
            return;
        }
        if (auto* f = std::get_if<lp::swarm_event::OutgoingConnectionError>(&e)) {
            // A failed dial that was in progress frees its slot and moves the extension on.
            // Failures of other connection ids are ignored.
            if (d->controller.dial.in_progress.erase(f->connection_id)) d->make_extension_step(*this);
        }
    }

    /// Carries out one queued item of each queue that may run; true when any did.
    bool drain_queues() {
        bool any = false;
        auto& c = d->controller;
        // The limit is tested before the receive, so with no free slot the item stays queued.
        if (c.dial.in_progress.size() < c.dial.limit()) {
            if (auto item = c.dial.queue().try_recv()) {
                any = true;
                // An item that yields no dial options is used up without a dial.
                if (auto opts = item->build_dial_opts()) {
                    // The id is copied before the options are moved into dial. The entry goes in
                    // first and is taken out again if the swarm refuses the dial at once.
                    const auto id = opts->connection_id;
                    c.dial.in_progress.insert_or_assign(id, *item);
                    if (!swarm->dial(std::move(*opts))) c.dial.in_progress.erase(id);
                }
            }
        }
        if (c.peers_request.in_progress.size() < c.peers_request.limit()) {
            if (auto item = c.peers_request.queue().try_recv()) {
                any = true;
                d->peers_request_peer(*this, std::move(*item));
            }
        }
        if (c.connect_request.in_progress.size() < c.connect_request.limit()) {
            if (auto item = c.connect_request.queue().try_recv()) {
                any = true;
                d->connect_request_peer(*this, std::move(*item));
            }
        }
        // Closing waits until discovery is idle; until then the items stay in the queue.
        if (d->state.kind == DiscoveryState::Kind::Idle) {
            if (auto item = c.close.queue().try_recv()) {
                any = true;
                // A peer may have gained a role since its connection was queued for closing. Such
                // a connection is kept and the item dropped.
                const bool managed = d->outbound_peers.contains(item->peer) || d->inbound_peers.contains(item->peer);
                if (!managed) (void)swarm->close_connection(item->connection_id);
            }
        }
        return any;
    }
};

struct Net {
    /// One worker by default, so that a log guard the loop takes stays on
    /// the thread it began on; more spread the connections' work.
    explicit Net(std::size_t workers = 1) : runtime({.worker_threads = workers}), group(runtime.handle()) {}

    // Declared first, so it is destroyed last: the group and the swarms are built on its handle
    // and must go before it.
    rt::Runtime runtime;
    std::shared_ptr<tessaril::log::CaptureSubscriber> capture = std::make_shared<tessaril::log::CaptureSubscriber>();
    rt::TaskGroup group;
    Directory directory;
    // An entry may be null, which run and the checks below skip. This lets a test take a node down
    // without shifting the others' indexes.
    std::vector<std::unique_ptr<Node>> nodes;

    // Stops the group's delayed tasks before the nodes they may serve are destroyed.
    ~Net() { group.close_and_abort_all(); }

    Node& add(std::uint32_t n, DiscoveryConfig config, std::vector<Multiaddr> bootstrap,
              const std::string& ip = "127.0.0.1") {
        auto node = std::make_unique<Node>();
        node->directory = &directory;
        lp::kad::BehaviourConfig kad;
        kad.seed = n;
        auto b = Behaviour::new_with_protocols(identity(n), config, std::string(DEFAULT_KAD_PROTOCOL),
                                               std::string(DEFAULT_REQRES_PROTOCOL), kad);
        if (!b) throw std::runtime_error(b.error().message());
        lp::SwarmConfig sc;
        sc.idle_connection_timeout = std::chrono::seconds(30);
        node->swarm = std::make_unique<lp::Swarm<Behaviour>>(runtime.handle(), identity(n), std::move(*b), sc);
        (void)node->swarm->listen(*Multiaddr::parse("/ip4/" + ip + "/tcp/0"));
        while (node->swarm->listeners().empty()) (void)node->swarm->poll_next();
        // Port 0 lets the system choose, so the real address is known only once polling has
        // produced a listener. The signed record and the directory entry below both depend on it.
        node->addr = node->swarm->listeners().front();
        node->d.emplace(*Discovery::make(config, bootstrap, node->registry));
        node->d->scheduler = task_group_scheduler(group);
        auto record = lp::PeerRecord::sign(identity(n), 1, {node->addr});
        // Adding the same number again replaces the entry, as the identity and so the peer id are
        // the same.
        directory.infos.insert_or_assign(
            node->swarm->local_peer_id(),
            lp::identify::Info{identity(n).public_key(), "", "", {node->addr}, {}, std::nullopt, record->envelope()});
        nodes.push_back(std::move(node));
        // The reference stays valid when the vector grows, since the nodes are held by pointer.
        return *nodes.back();
    }

    /// Drives every node until `done` holds (true) or `limit` passes (false).
    bool run(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        // The coroutine uses the captures of this closure while it runs, so the closure is a named
        // local that outlives block_on.
        auto drive = [&]() -> Task<bool> {
            tessaril::log::ScopedSubscriber guard(capture);
            const auto until = rt::Clock::now() + limit;
            // done is tested before any polling, so a condition that already holds returns true
            // even with a zero limit. The deadline is tested once per round, so a long round can
            // overrun it.
            while (!done()) {
                if (rt::Clock::now() > until) co_return false;
                bool any = false;
                for (auto& n : nodes) {
                    if (!n) continue;
                    // A node's pending events are used up before its queues are looked at, so the
                    // slots they free can be filled in the same round.
                    while (auto e = n->swarm->poll_next()) {
                        any = true;
                        n->on_event(std::move(*e));
                    }
                    any |= n->drain_queues();
                }
                // Sleeps only after a round without work, which leaves the thread to the
                // connections' own tasks.
                if (!any) co_await rt::sleep_for(std::chrono::milliseconds(2));
            }
            co_return true;
        };
        auto outcome = runtime.block_on(drive());
        return outcome && *outcome;
    }
};

inline DiscoveryConfig config(BootstrapProtocol protocol, SelectorKind selector) {
    DiscoveryConfig c;
    c.enabled = true;
    c.bootstrap_protocol = protocol;
    c.selector = selector;
    c.num_outbound_peers = 2;
    c.num_inbound_peers = 8;
    return c;
}

/// Whether the alive nodes form one graph over their connections.
inline bool connected_graph(const Net& net) {
    // Maps the alive nodes' peer ids to their places in net.nodes; null entries are left out.
    std::map<lp::PeerId, std::size_t> index;
    for (std::size_t i = 0; i < net.nodes.size(); ++i)
        if (net.nodes[i]) index.emplace(net.nodes[i]->swarm->local_peer_id(), i);
    std::vector<bool> seen(net.nodes.size(), false);
    // The walk starts from the lowest peer id and needs at least one alive node.
    std::vector<std::size_t> todo{index.begin()->second};
    seen[todo.front()] = true;
    std::size_t reached = 1;
    while (!todo.empty()) {
        const auto i = todo.back();
        todo.pop_back();
        for (const auto& [p, conns] : net.nodes[i]->d->active_connections) {
            auto it = index.find(p);
            // Skips peers that are no longer alive and nodes already counted, so reached grows
            // once per node.
            if (it == index.end() || seen[it->second]) continue;
            seen[it->second] = true;
            ++reached;
            todo.push_back(it->second);
        }
    }
    // With A and B linked and C alone, the walk reaches 2 or 1 of 3 nodes, depending on where it
    // starts, and the answer is false.
    return reached == index.size();
}

/// Every alive node but the bootstrap node is idle with its outbound target.
inline bool at_target(const Net& net, std::size_t target) {
    // Index 0 is the bootstrap node, which has no target to meet but still has to be part of the
    // graph below.
    for (std::size_t i = 1; i < net.nodes.size(); ++i) {
        const auto* n = net.nodes[i].get();
        if (n && (n->d->state.kind != DiscoveryState::Kind::Idle || n->confirmed() < target)) return false;
    }
    return connected_graph(net);
}

inline DiscoveryConfig wide(BootstrapProtocol protocol, SelectorKind selector) {
    auto c = config(protocol, selector);
    c.num_outbound_peers = 8;
    c.num_inbound_peers = 16;
    return c;
}

// Gives each node its own loopback address: 2 becomes 127.0.0.3. Numbers above 254 would not fit
// the last part.
inline std::string ip(std::uint32_t n) { return "127.0.0." + std::to_string(n + 1); }

inline void join(Net& net, std::uint32_t n, const DiscoveryConfig& c) {
    // Node 0 must exist and be alive. The reference survives the add below because the vector
    // holds pointers.
    auto& boot = *net.nodes[0];
    auto& node = net.add(n, c, {boot.addr}, ip(n));
    // A Kademlia bootstrap starts from the routing table, so the bootstrap node has to be in it;
    // the dial queued next opens the connection.
    if (c.bootstrap_protocol == BootstrapProtocol::Kademlia) (void)node.add_address(boot.swarm->local_peer_id(), boot.addr);
    (void)node.d->controller.dial.add_to_queue(DialData{boot.swarm->local_peer_id(), {boot.addr}, Retry{}, true});
}

}  // namespace qor_rarodadezuva_discovery::testing
