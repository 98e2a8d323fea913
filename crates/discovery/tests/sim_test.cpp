// Many nodes with discovery on over a simulated network, replayed exactly
// from a seed: connections, Peers and Connect exchanges and the waits of
// retries and closes all pass through one seeded event queue on a virtual
// clock. Faults: requests lost on the way (their requester sees a failure)
// and nodes killed and started again. Every seed must end with each node
// idle at its outbound target, the inbound limit kept, and one graph.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "tessaril/discovery/discovery.hpp"
#include "tessaril/libp2p/record.hpp"

namespace {

using namespace qor_rarodadezuva_discovery;
namespace lp = tessaril::libp2p;
namespace rt = tessaril::runtime;
namespace m = tessaril::metrics;

// The key follows from the node number alone, so a node that is killed and started again comes
// back with the same peer id. Only the low 16 bits of the number count.
lp::Keypair key(std::uint32_t n) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = static_cast<std::uint8_t>(n);
    secret[1] = static_cast<std::uint8_t>(n >> 8);
    secret[31] = 0x5e;
    return lp::Keypair::ed25519_from_secret(secret);
}

Multiaddr address_of(std::uint32_t n) {
    return *Multiaddr::parse("/ip4/10.9." + std::to_string(n / 200) + "." + std::to_string(n % 200 + 1) + "/tcp/27000");
}

struct Sim;

/// One node: its record, and the network as it sees it.
struct SimNode final : SwarmView, DiscoveryClient {
    // Points back to the simulation that owns this node, set by Sim::start(). The methods that use
    // it are defined after Sim, where its type is complete.
    Sim* sim = nullptr;
    std::uint32_t index = 0;
    // Only an initial value; start() replaces it with the node's own id.
    lp::PeerId id = key(0).public_key().to_peer_id();
    // Declared before d, which is built with it, so that it is destroyed after d.
    m::Registry registry;
    std::optional<Discovery> d;
    // An entry leaves when its answer, its failure or the close of the last connection is handled.
    // Whichever comes first removes it, and a later event for the same id finds nothing and stops.
    std::map<OutboundRequestKey, std::pair<lp::PeerId, Request>> pending;  // requests awaiting an answer

    lp::PeerId local_peer_id() const override { return id; }
    bool is_connected(const lp::PeerId& p) const override;
    std::vector<Multiaddr> listen_addresses() const override { return {address_of(index)}; }
    void disconnect_peer(const lp::PeerId& p) override;
    // No routing table is simulated: addresses are ignored here and kbuckets() is empty, so a
    // node's candidates come from the peers it has discovered.
    lp::kad::AddResult add_address(const lp::PeerId&, const Multiaddr&) override { return {}; }
    OutboundRequestKey send_request(const lp::PeerId& p, Request r) override;
    tessaril::Result<void, Response> send_response(ResponseChannel c, Response r) override;
    std::vector<lp::kad::BucketView> kbuckets() override { return {}; }
};

struct Sim {
    explicit Sim(std::uint64_t seed) {
        rt::Rng::Seed s{};
        // Spreads the seed over the first eight bytes, lowest first, so different seeds always
        // give different generator seeds.
        for (int i = 0; i < 8; ++i) s[i] = static_cast<std::uint8_t>(seed >> (8 * i));
        rng.emplace(rt::Rng::from_seed(s));
    }

    std::optional<rt::Rng> rng;
    std::uint64_t now_ms = 0;
    // Request ids are counted across the whole simulation, not for each node, so no two nodes ever
    // use the same one.
    std::uint64_t next_connection = 1, next_request = 1;
    // The chance that a request is lost, from 0 to 1. Answers are not subject to it.
    double loss = 0.0;
    // Ordered by peer id, so drain() visits the nodes in the same order on every replay; an
    // unordered map could break that.
    std::map<lp::PeerId, std::unique_ptr<SimNode>> nodes;
    std::optional<lp::PeerId> boot;  // the first node started
    // Entries stay after a kill, so the number of a stopped node can still be looked up.
    std::map<lp::PeerId, std::uint32_t> index_of;
    /// Open connections: id -> (dialer, listener).
    std::map<std::uint64_t, std::pair<lp::PeerId, lp::PeerId>> connections;
    /// Work due at a virtual instant, in the order scheduled.
    std::multimap<std::uint64_t, std::function<void()>> timers;
    // Events that can happen now. run() picks among the first few, so anything that must happen in
    // order has to be queued by the event before it.
    std::deque<std::function<void()>> ready;

    // The 4 outbound and 8 inbound peers set here are the numbers the test checks for; change them
    // together.
    DiscoveryConfig config() const {
        DiscoveryConfig c;
        c.enabled = true;
        c.bootstrap_protocol = BootstrapProtocol::Full;
        c.selector = SelectorKind::Random;
        c.num_outbound_peers = 4;
        c.num_inbound_peers = 8;
        return c;
    }

    lp::identify::Info info(std::uint32_t n) const {
        const auto k = key(n);
        return {k.public_key(), "", "", {address_of(n)}, {}, std::nullopt, lp::PeerRecord::sign(k, 1, {address_of(n)})->envelope()};
    }

    // Builds node n with an empty record and queues its bootstrap dials. Starting a killed number
    // again gives the same peer id, but nothing of what the node knew before.
    SimNode& start(std::uint32_t n, std::vector<Multiaddr> bootstrap) {
        auto node = std::make_unique<SimNode>();
        node->sim = this;
        node->index = n;
        node->id = key(n).public_key().to_peer_id();
        node->d.emplace(*Discovery::make(config(), bootstrap, node->registry));
        rt::Rng::Seed s{};
        // The seed for the node's selections is drawn from the simulation's generator, so they too
        // follow from the run's seed. A restarted node draws a new one.
        for (auto& b : s) b = static_cast<std::uint8_t>(rng->next_u32());
        node->d->selection_rng = std::make_shared<rt::Rng>(rt::Rng::from_seed(s));
        // Discovery's waits become timers on the virtual clock, cut to whole milliseconds. No wall
        // time passes.
        node->d->scheduler = [this](std::function<void()> send, rt::Duration delay) {
            const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
            timers.emplace(now_ms + ms, std::move(send));
        };
        // The first node started becomes the target of all bootstrap dials: the entries queued
        // below carry its id whatever address they were given. So the bootstrap node has to be
        // started before the others.
        if (!boot) boot = node->id;
        for (const auto& a : bootstrap) (void)node->d->controller.dial.add_to_queue(DialData{*boot, {a}, Retry{}, true});
        index_of[node->id] = n;
        // Taken before the pointer is moved into the map. The node itself does not move, so the
        // reference stays valid.
        auto& ref = *node;
        nodes[node->id] = std::move(node);
        return ref;
    }

    // Null when the node is not running. Queued events hold peer ids instead of pointers and come
    // through here when they run, because the node may have been killed in between.
    SimNode* find(const lp::PeerId& p) {
        auto it = nodes.find(p);
        return it == nodes.end() ? nullptr : it->second.get();
    }

    // Does at one end what an established connection and its identify report do together. The
    // connection and the peer's info are recorded before classification, which works from them.
    void identify(SimNode& at, const lp::PeerId& peer, std::uint64_t c, bool inbound) {
        auto& d = *at.d;
        d.connection_info[ConnectionId{c}] = {address_of(index_of.at(peer)), inbound};
        d.controller.dial.in_progress.erase(ConnectionId{c});
        d.active_connections[peer].push_back(ConnectionId{c});
        const auto i = info(index_of.at(peer));
        d.discovered_peers.insert_or_assign(peer, i);
        d.signed_peer_records.insert_or_assign(peer, *i.signed_peer_record);
        d.classify_with_discovery_on(at, peer, ConnectionId{c}, i);
        d.update_discovery_metrics();
    }

    // Handles the loss of one connection at one end. Requests to the peer are failed first, then
    // its role and records go, and only then is a lost outbound peer replaced.
    void closed(SimNode& at, const lp::PeerId& peer, std::uint64_t c) {
        auto& d = *at.d;
        d.connection_info.erase(ConnectionId{c});
        for (auto it = at.pending.begin(); it != at.pending.end();) {
            // Requests are not tied to a connection, so they fail only when no other connection
            // between the two is left.
            if (it->second.first == peer && !is_open(at.id, peer)) {
                const auto id = it->first;
                // Erased, and the iterator moved on, before the handler runs, because the handler
                // may send a new request and so change the map.
                it = at.pending.erase(it);
                d.handle_outbound_failure(at, peer, ConnectionId{c}, id, "connection was closed before a response was received");
            } else {
                ++it;
            }
        }
        auto conns = d.active_connections.find(peer);
        if (conns == d.active_connections.end()) return;
        std::erase(conns->second, ConnectionId{c});
        // Another connection to this peer is still in use, so its role and records stay.
        if (!conns->second.empty()) return;
        d.active_connections.erase(conns);
        // Noted now, because repair runs only after the peer is gone from all the sets and must
        // not find it there.
        const bool was_outbound = d.outbound_peers.erase(peer) > 0;
        d.inbound_peers.erase(peer);
        d.discovered_peers.erase(peer);
        d.signed_peer_records.erase(peer);
        d.rate_limiter.remove_peer(peer);
        d.controller.connect_request.done_on.erase(peer);
        if (was_outbound) d.repair_outbound_peers(at);
    }

    // Looks at the pair in both orders, as a connection counts for both ends whoever dialed.
    bool is_open(const lp::PeerId& a, const lp::PeerId& b) const {
        for (const auto& [c, ends] : connections)
            if ((ends.first == a && ends.second == b) || (ends.first == b && ends.second == a)) return true;
        return false;
    }

    void close_connection(std::uint64_t c) {
        auto it = connections.find(c);
        // Both ends may ask to close the same connection. The second call finds nothing, so each
        // end is told only once.
        if (it == connections.end()) return;
        // Copied, because the entry is erased on the next line while the events below still need
        // both ids.
        const auto [a, b] = it->second;
        connections.erase(it);
        // Each end gets its own event, so one may learn of the close well before the other.
        ready.push_back([this, a, b, c] {
            if (auto* n = find(a)) closed(*n, b, c);
        });
        ready.push_back([this, a, b, c] {
            if (auto* n = find(b)) closed(*n, a, c);
        });
    }

    void kill(const lp::PeerId& p) {
        // The ids are collected first, since close_connection() erases from the map being walked.
        std::vector<std::uint64_t> gone;
        for (const auto& [c, ends] : connections)
            if (ends.first == p || ends.second == p) gone.push_back(c);
        // Removed before its connections are closed, so the close events find no node at this end
        // and only the surviving peers react.
        nodes.erase(p);
        for (auto c : gone) close_connection(c);
    }

    void dial(SimNode& from, DialData item) {
        auto opts = item.build_dial_opts();
        if (!opts) return;
        const auto cid = opts->connection_id.value;
        // Takes up a dial slot before the attempt is queued. Either identify() or the refusal
        // below gives it back.
        from.d->controller.dial.in_progress.insert_or_assign(opts->connection_id, item);
        const auto from_id = from.id;
        ready.push_back([this, from_id, item, cid] {
            auto* a = find(from_id);
            if (!a) return;
            // The target is found by peer id and not by address, so a dial without an id is
            // refused.
            auto* b = item.peer_id ? find(*item.peer_id) : nullptr;
            if (!b) {
                // Refused: the dial ends, as a failed connection does.
                if (a->d->controller.dial.in_progress.erase(ConnectionId{cid})) a->d->make_extension_step(*a);
                return;
            }
            // The connection is entered before either end identifies, so both already see each
            // other as connected while they classify.
            connections.insert_or_assign(cid, std::pair{a->id, b->id});
            identify(*a, b->id, cid, false);
            const auto aid = a->id;
            // The listener learns of the connection in a later event. It may have been closed or
            // the listener killed by then, hence the second look.
            ready.push_back([this, aid, bid = b->id, cid] {
                if (auto* n = find(bid); n && connections.contains(cid)) identify(*n, aid, cid, true);
            });
        });
    }

    /// Takes what each node's queues hold, as the network task would.
    bool drain() {
        // Tells run() whether anything was taken. It then calls again, as handling one item can
        // put more into any node's queues.
        bool any = false;
        for (auto& [id, node] : nodes) {
            auto& c = node->d->controller;
            while (c.dial.in_progress.size() < c.dial.limit()) {
                auto item = c.dial.queue().try_recv();
                if (!item) break;
                any = true;
                // A dial to itself or to a connected peer takes no slot and gets no event later,
                // so the extension is moved on right here; otherwise it would wait for an outcome
                // that never comes.
                if (item->peer_id && (*item->peer_id == node->id || is_open(node->id, *item->peer_id))) {
                    node->d->make_extension_step(*node);  // the swarm refuses such a dial
                    continue;
                }
                dial(*node, std::move(*item));
            }
            while (auto item = c.peers_request.queue().try_recv()) {
                any = true;
                node->d->peers_request_peer(*node, std::move(*item));
            }
            while (auto item = c.connect_request.queue().try_recv()) {
                any = true;
                node->d->connect_request_peer(*node, std::move(*item));
            }
            // Closes are held back until the node is idle, when the roles of its peers are
            // settled.
            if (node->d->state.kind == DiscoveryState::Kind::Idle) {
                while (auto item = c.close.queue().try_recv()) {
                    any = true;
                    const auto& d = *node->d;
                    const auto conns = d.active_connections.find(item->peer);
                    // A connection is kept only if its peer has a role and the connection is in
                    // the peer's list. One the list does not hold is closed even for a peer with a
                    // role.
                    const bool managed = (d.outbound_peers.contains(item->peer) || d.inbound_peers.contains(item->peer)) &&
                                         conns != d.active_connections.end() &&
                                         std::find(conns->second.begin(), conns->second.end(), item->connection_id) !=
                                             conns->second.end();
                    if (!managed) close_connection(item->connection_id.value);
                }
            }
        }
        return any;
    }

    /// Runs events, in a seeded order, until nothing is left before `until_ms`.
    void run(std::uint64_t until_ms) {
        for (;;) {
            // Queues come first, then ready events, and a timer only when both are empty. The
            // clock therefore moves only when nothing is left to do at the current instant.
            if (drain()) continue;
            if (!ready.empty()) {
                // A seeded pick among the first few ready events reorders independent deliveries.
                const auto pick = static_cast<std::size_t>(rng->below(std::min<std::size_t>(ready.size(), 4)));
                // Moved out and erased before the call, because the event may add to ready, which
                // would make a reference into it invalid.
                auto f = std::move(ready[pick]);
                ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(pick));
                f();
                continue;
            }
            // A timer due exactly at until_ms still runs. The clock is then set to the limit even
            // if the last timer came earlier, so a following run starts from there.
            if (timers.empty() || timers.begin()->first > until_ms) {
                now_ms = until_ms;
                return;
            }
            now_ms = timers.begin()->first;
            // Taken out of the map before it runs, since it may schedule further timers. Only one
            // runs before the queues are looked at again.
            auto f = std::move(timers.begin()->second);
            timers.erase(timers.begin());
            f();
        }
    }

    bool settled(std::size_t target) const {
        for (const auto& [id, node] : nodes) {
            if (node->d->state.kind != DiscoveryState::Kind::Idle) return false;
            std::size_t confirmed = 0;
            // Adds 1 for each confirmed peer; outbound peers still waiting for an answer do not
            // count towards the target.
            for (const auto& [p, s] : node->d->outbound_peers) confirmed += s == OutboundState::Confirmed;
            if (confirmed < target) return false;
        }
        return true;
    }

    /// After faults a node may stay short of its target: a peer once asked
    /// for peers is not asked again, so a node whose connected peers are all
    /// outbound or asked already has nobody left. Every node is idle and
    /// either at its target or without a candidate or a peer to ask.
    std::size_t short_but_exhausted(std::size_t target, std::string& why) const {
        std::size_t short_nodes = 0;
        for (const auto& [id, node] : nodes) {
            const auto& d = *node->d;
            std::size_t confirmed = 0;
            for (const auto& [p, st] : d.outbound_peers) confirmed += st == OutboundState::Confirmed;
            // Being idle is required of every node, whether or not it has reached its target.
            if (d.state.kind != DiscoveryState::Kind::Idle) why += "node " + std::to_string(node->index) + " not idle; ";
            if (confirmed >= target) continue;
            ++short_nodes;
            for (const auto& [p, i] : d.discovered_peers) {
                // Excluded means of no further use as an outbound candidate: the peer already is
                // one, or it has been sent a connect request.
                const bool excluded = d.outbound_peers.contains(p) || d.controller.connect_request.done_on.contains(p);
                // A short node is accepted only if each discovered peer is both excluded and
                // already asked for peers. One that lacks either still offered a way forward and
                // goes into the message.
                if (!excluded || !d.controller.peers_request.done_on.contains(p))
                    why += "node " + std::to_string(node->index) + " short with a candidate left; ";
            }
        }
        return short_nodes;
    }

    /// The nodes short of their target, for failure messages.
    std::string short_of(std::size_t target) const {
        std::string out;
        for (const auto& [id, node] : nodes) {
            const auto& d = *node->d;
            std::size_t confirmed = 0, pending = 0;
            // The condition chooses which of the two counters is raised.
            for (const auto& [p, st] : d.outbound_peers) (st == OutboundState::Confirmed ? confirmed : pending) += 1;
            if (d.state.kind == DiscoveryState::Kind::Idle && confirmed >= target) continue;
            out += "node " + std::to_string(node->index) + " state " + std::to_string(int(d.state.kind)) + " confirmed " +
                   std::to_string(confirmed) + " pending " + std::to_string(pending) + " inbound " +
                   std::to_string(d.inbound_peers.size()) + " active " + std::to_string(d.active_connections.size()) +
                   " discovered " + std::to_string(d.discovered_peers.size()) + "; ";
        }
        return out;
    }

    // Searches outward from the first node and checks that all are reached; there must be at least
    // one node. It follows what the nodes themselves have recorded, not the simulation's
    // connections, and skips peers that are not running.
    bool one_graph() const {
        std::set<lp::PeerId> seen{nodes.begin()->first};
        std::vector<lp::PeerId> todo{nodes.begin()->first};
        while (!todo.empty()) {
            const auto p = todo.back();
            todo.pop_back();
            for (const auto& [peer, conns] : nodes.at(p)->d->active_connections)
                if (nodes.contains(peer) && seen.insert(peer).second) todo.push_back(peer);
        }
        return seen.size() == nodes.size();
    }
};

bool SimNode::is_connected(const lp::PeerId& p) const { return sim->is_open(id, p); }

// Closes every connection between the two, whoever dialed. The ids are gathered first because
// closing changes the map, and the nodes hear of it through later events, not during this call.
void SimNode::disconnect_peer(const lp::PeerId& p) {
    std::vector<std::uint64_t> gone;
    for (const auto& [c, ends] : sim->connections)
        if ((ends.first == id && ends.second == p) || (ends.first == p && ends.second == id)) gone.push_back(c);
    for (auto c : gone) sim->close_connection(c);
}

// The entry in pending is made before the event is queued, and the outcome always arrives later,
// so the caller has the id in hand before any answer or failure.
OutboundRequestKey SimNode::send_request(const lp::PeerId& p, Request r) {
    const auto rid = sim->next_request++;
    pending.emplace(rid, std::pair{p, r});
    // Drawn when the request is sent, and drawn even when loss is 0, so the later random choices
    // do not shift with that setting.
    const bool lost = sim->rng->next_f64() < sim->loss;
    sim->ready.push_back([sim = sim, from = id, p, r, rid, lost] {
        auto* a = sim->find(from);
        // The asker may have been killed, or closed() may already have failed this request;
        // reporting it again would count one failure twice.
        if (!a || !a->pending.contains(rid)) return;
        auto* b = sim->find(p);
        // A request fails if it is lost, if its target is not running, or if the connection has
        // gone by the time it arrives.
        if (lost || !b || !sim->is_open(from, p)) {
            a->pending.erase(rid);
            a->d->handle_outbound_failure(*a, p, std::nullopt, rid, lost ? "timeout while waiting for a response" : "failed to dial the requested peer");
            return;
        }
        // Carries the asker and the request id, by which send_response() finds the waiting entry.
        ResponseChannel channel{from, rid, std::nullopt};
        if (r.kind == Request::Kind::Peers)
            b->d->handle_peers_request(*b, *b, from, ConnectionId{0}, r.records, std::move(channel));
        else
            b->d->handle_connect_request(*b, from, std::move(channel));
    });
    return rid;
}

// Always reports success, as the answer is only queued here. Whether anyone still waits for it is
// found out when it arrives.
tessaril::Result<void, Response> SimNode::send_response(ResponseChannel c, Response r) {
    sim->ready.push_back([sim = sim, to = c.peer, from = id, rid = c.id, r] {
        auto* a = sim->find(to);
        // Removing the entry doubles as the check: an answer that comes after the request has
        // failed is dropped.
        if (!a || !a->pending.erase(rid)) return;
        if (r.kind == Response::Kind::Peers) {
            a->d->handle_peers_response(*a, *a, from, ConnectionId{0}, rid, r.records);
        } else {
            // For a Connect answer the request is taken off the in-progress list here, as the
            // handler is not given the id. The Peers handler does get it.
            a->d->controller.connect_request.in_progress.erase(rid);
            a->d->handle_connect_response(*a, from, r.accepted);
        }
    });
    return {};
}

TEST(DiscoverySim, SeededNetworksWithLossAndRestartsSettle) {
    constexpr std::uint32_t N = 30;
    // Adds up the nodes found short in both checks of every seed. The bound at the end, 12 * 2 *
    // 30 / 10, allows fewer than 72.
    std::size_t short_after_faults = 0;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        Sim sim(seed);
        sim.loss = 0.05;
        (void)sim.start(0, {});
        for (std::uint32_t n = 1; n < N; ++n) (void)sim.start(n, {address_of(0)});
        // Two minutes on the virtual clock for each phase.
        sim.run(120'000);
        // Without restarts every node must reach its full target, even with lost requests. The
        // looser check is used only after the kills.
        ASSERT_TRUE(sim.settled(4)) << "after start: " << sim.short_of(4);
        ASSERT_TRUE(sim.one_graph());

        // Kill a few, let the others repair, start them again.
        std::vector<std::uint32_t> killed;
        while (killed.size() < 4) {
            // Gives 1 to 29, so node 0 is never killed; the restarted nodes need it for their
            // bootstrap dials.
            const auto n = static_cast<std::uint32_t>(1 + sim.rng->below(N - 1));
            if (std::find(killed.begin(), killed.end(), n) != killed.end()) continue;
            sim.kill(key(n).public_key().to_peer_id());
            killed.push_back(n);
        }
        sim.run(sim.now_ms + 120'000);
        std::string why;
        // At this point 26 nodes are left, and each may be short only if it has run out of
        // candidates and of peers to ask.
        short_after_faults += sim.short_but_exhausted(4, why);
        EXPECT_EQ(why, "") << "after the kills";
        EXPECT_TRUE(sim.one_graph());
        for (auto n : killed) (void)sim.start(n, {address_of(0)});
        sim.run(sim.now_ms + 120'000);
        short_after_faults += sim.short_but_exhausted(4, why);
        EXPECT_EQ(why, "") << "after the restarts";
        EXPECT_TRUE(sim.one_graph());
        // The inbound limit has to hold after the restarts as well, when returning nodes look for
        // places among peers that have already filled some.
        for (const auto& [id, node] : sim.nodes) EXPECT_LE(node->d->inbound_peers.size(), 8u);
    }
    // Most nodes repair to their full target; the few that cannot are counted.
    EXPECT_LT(short_after_faults, 12u * 2 * N / 10);
}

}  // namespace
