#pragma once
// Gossipsub routers on a simulated network: each node's frames for a peer
// are taken from its send queue and handed to that peer's router, in an
// order drawn from a seeded generator, with time advanced by the test. No
// sockets and no threads, so a seed replays exactly.
//
// `RawPeer` is a hand-driven peer: the test writes its RPCs, so it can
// misbehave (GRAFT during backoff, IHAVE it never serves, forged messages).

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tessaril/libp2p/gossipsub.hpp"

namespace tessaril::libp2p::testing {

inline Keypair sim_identity(std::uint64_t n) {
    std::array<std::uint8_t, Keypair::ED25519_SECRET_SIZE> secret{};
    for (std::size_t i = 0; i < 8; ++i) secret[i] = static_cast<std::uint8_t>(n >> (8 * i));
    secret[31] = 0x5a;
    return Keypair::ed25519_from_secret(secret);
}

class SimNet {
public:
    using Instant = gossipsub::Instant;

    struct Node {
        Keypair key;
        PeerId id;
        std::unique_ptr<gossipsub::Router> router;
        std::vector<gossipsub::event::Message> messages;
        std::vector<gossipsub::Event> other_events;
        std::vector<PeerId> dials;
    };

    SimNet(std::size_t n, const gossipsub::Options& options, std::uint64_t seed) : m_rng(seed) {
        for (std::size_t i = 0; i < n; ++i) add_node(options, seed * 1000 + i);
    }

    std::size_t add_node(gossipsub::Options options, std::uint64_t key_seed) {
        Keypair key = sim_identity(key_seed);
        const PeerId pid = key.public_key().to_peer_id();
        Node node{key, pid, nullptr, {}, {}, {}};
        options.seed = m_rng();
        node.router = std::make_unique<gossipsub::Router>(node.key, options, now);
        nodes.push_back(std::move(node));
        return nodes.size() - 1;
    }

    Node& operator[](std::size_t i) { return nodes[i]; }
    gossipsub::Router& router(std::size_t i) { return *nodes[i].router; }
    const PeerId& id(std::size_t i) const { return nodes[i].id; }
    std::size_t index_of(const PeerId& p) const {
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].id == p) return i;
        return nodes.size();
    }
    static std::string ip(std::size_t i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

    /// `a` dials `b`; both speak `kind`.
    void connect(std::size_t a, std::size_t b, gossipsub::PeerKind kind = gossipsub::PeerKind::V1_2) {
        const ConnectionId c = ConnectionId::next();
        (void)router(a).connection_established(id(b), c, true, ip(b));
        (void)router(b).connection_established(id(a), c, false, ip(a));
        router(a).set_peer_kind(id(b), kind);
        router(b).set_peer_kind(id(a), kind);
        m_links.insert({a, b});
        m_links.insert({b, a});
        m_conns[{std::min(a, b), std::max(a, b)}] = c;
    }
    void disconnect(std::size_t a, std::size_t b) {
        const ConnectionId c = m_conns.at({std::min(a, b), std::max(a, b)});
        router(a).connection_closed(id(b), c, ip(b), now);
        router(b).connection_closed(id(a), c, ip(a), now);
        m_links.erase({a, b});
        m_links.erase({b, a});
    }
    bool linked(std::size_t a, std::size_t b) const { return m_links.contains({a, b}); }

    /// Delivers queued frames until every queue is empty. Returns how many.
    std::size_t deliver() {
        std::size_t total = 0;
        for (;;) {
            std::vector<std::pair<std::size_t, std::size_t>> links(m_links.begin(), m_links.end());
            std::shuffle(links.begin(), links.end(), m_rng);
            std::size_t round = 0;
            for (auto [a, b] : links) {
                if (!linked(a, b)) continue;
                auto q = router(a).queue(id(b));
                if (!q) continue;
                // A few frames at a time, so deliveries on different links interleave.
                for (int k = 0; k < 4; ++k) {
                    auto frame = q->pop();
                    if (!frame) break;
                    ++round;
                    if (m_drop && m_drop(a, b)) continue;
                    auto rpc = gossipsub::decode_rpc_frame(*frame, router(b).max_rpc_size());
                    EXPECT_TRUE(rpc.has_value());
                    if (rpc) router(b).handle_rpc(id(a), std::move(rpc->rpc), now);
                }
            }
            collect();
            total += round;
            if (round == 0) return total;
        }
    }

    /// Moves time on in steps, running each router's timers and delivering.
    void advance(std::chrono::milliseconds d, std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
        const Instant end = now + d;
        while (now < end) {
            now = std::min(end, now + step);
            for (auto& n : nodes) (void)n.router->tick(now);
            deliver();
        }
    }

    void collect() {
        for (auto& n : nodes) {
            while (auto e = n.router->next_event()) {
                if (auto* m = std::get_if<gossipsub::event::Message>(&*e)) n.messages.push_back(std::move(*m));
                else n.other_events.push_back(std::move(*e));
            }
            while (auto d = n.router->next_dial()) n.dials.push_back(d->peer);
        }
    }

    /// Drops frames on a link while it says true.
    void set_drop(std::function<bool(std::size_t, std::size_t)> f) { m_drop = std::move(f); }

    std::mt19937_64& rng() { return m_rng; }

    Instant now = Instant{} + std::chrono::hours(1);
    std::vector<Node> nodes;

private:
    std::mt19937_64 m_rng;
    std::set<std::pair<std::size_t, std::size_t>> m_links;
    std::map<std::pair<std::size_t, std::size_t>, ConnectionId> m_conns;
    std::function<bool(std::size_t, std::size_t)> m_drop;
};

/// A peer the test drives by hand against one router.
class RawPeer {
public:
    RawPeer(gossipsub::Router& target, std::uint64_t key_seed, bool outbound = false,
            gossipsub::PeerKind kind = gossipsub::PeerKind::V1_2, std::string ip = "192.168.7.7")
        : key(sim_identity(key_seed)), id(key.public_key().to_peer_id()), m_target(target), m_ip(std::move(ip)) {
        m_conn = ConnectionId::next();
        // `outbound`: the target dialled us.
        (void)m_target.connection_established(id, m_conn, outbound, m_ip);
        m_target.set_peer_kind(id, kind);
    }

    void send(gossipsub::Rpc rpc, gossipsub::Instant now) { m_target.handle_rpc(id, std::move(rpc), now); }
    void subscribe(const std::string& topic, gossipsub::Instant now) {
        gossipsub::Rpc r;
        r.subscriptions.push_back({true, topic});
        send(std::move(r), now);
    }
    void graft(const std::string& topic, gossipsub::Instant now, std::size_t times = 1) {
        gossipsub::Rpc r;
        r.control.emplace();
        for (std::size_t i = 0; i < times; ++i) r.control->graft.push_back({topic});
        send(std::move(r), now);
    }
    /// Everything the target sent us, decoded.
    std::vector<gossipsub::Rpc> received() {
        std::vector<gossipsub::Rpc> out;
        auto q = m_target.queue(id);
        if (!q) return out;
        while (auto f = q->pop()) {
            auto r = gossipsub::decode_rpc_frame(*f);
            EXPECT_TRUE(r.has_value());
            if (r) out.push_back(std::move(r->rpc));
        }
        return out;
    }
    void disconnect(gossipsub::Instant now) { (void)m_target.connection_closed(id, m_conn, m_ip, now); }

    Keypair key;
    PeerId id;

private:
    gossipsub::Router& m_target;
    ConnectionId m_conn;
    std::string m_ip;
};

}  // namespace tessaril::libp2p::testing
