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
#include "tessaril/libp2p/ping.hpp"

namespace {

using namespace qor_rarodadezuva_discovery;
using namespace qor_rarodadezuva_discovery::testing;

// Each case builds its own net of six nodes. Nodes 2 to 6 are given node 1's address and a single
// queued dial to it, so whatever other peers they end up with were learned during the run.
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
        // The subscriber is in place before the first node is added, because the counts further
        // down are taken from the captured lines. A fresh net per case keeps one case's lines out
        // of the next one's counts.
        tessaril::log::ScopedSubscriber guard(net.capture);
        auto& boot = net.add(1, config(c.protocol, c.selector), {});
        const auto boot_id = boot.swarm->local_peer_id();
        for (std::uint32_t n = 2; n <= 6; ++n) {
            auto& node = net.add(n, config(c.protocol, c.selector), {boot.addr});
            // What the bootstrap node's dial and identify would do.
            if (c.protocol == BootstrapProtocol::Kademlia) (void)node.add_address(boot_id, boot.addr);
            ASSERT_TRUE(node.d->controller.dial.add_to_queue(DialData{boot_id, {boot.addr}, Retry{}, true}));
        }
        // The loop starts at index 1 because the bootstrap node, which knows nobody at the start,
        // is not held to the target. Two confirmed peers are not enough by themselves: the node
        // must also be back in Idle, so that the states compared afterwards are settled ones.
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
        // This assertion ends the test on a timeout, so it comes after the per-node checks, which
        // then still report which node was stuck and in what state.
        ASSERT_TRUE(reached);
        std::map<std::string, std::size_t> seen;
        // The lines are matched by prefix because several go on with values that differ from run
        // to run.
        for (const auto& r : net.capture->records())
            for (const char* m : {"Discovery bootstrap done in", "Received peers response", "Received connect response",
                                  "Received connect request", "Discovery extension done"})
                if (r.message.starts_with(m)) ++seen[m];
        // Five is one line for each of nodes 2 to 6, the ones with a bootstrap list. A line that
        // was not logged reads as 0, since operator[] inserts a zero count.
        if (c.protocol == BootstrapProtocol::Kademlia) EXPECT_EQ(seen["Discovery bootstrap done in"], 5u);
        else EXPECT_EQ(seen["Discovery extension done"], 5u);
        // Five nodes with at least two confirmed peers each make 5 * 2 = 10 responses at the
        // least. The equality after it means that no request was still waiting for its answer when
        // the run stopped.
        EXPECT_GE(seen["Received connect response"], 10u);
        EXPECT_EQ(seen["Received connect request"], seen["Received connect response"]);

        // Every node holds a peer besides the bootstrap node: the exchanges
        // carried the others' records or Kademlia found them.
        for (std::size_t i = 1; i < net.nodes.size(); ++i) {
            std::size_t others = 0;
            // The comparison adds 1 or 0 per map entry, so a peer with several connections is
            // counted once.
            for (const auto& [p, conns] : net.nodes[i]->d->active_connections) others += p != boot_id;
            EXPECT_GE(others, 1u) << i;
            EXPECT_GE(net.nodes[i]->d->metrics.total_connect_requests.get(), 2u);
        }
    }
}

// The same target over larger nets, with 60 seconds to reach it. Both checks are expectations, so
// a net that times out still has its inbound bound checked.
TEST(DiscoverySwarm, TwentyNodesReachTheirTargetsInOneGraph) {
    struct Case {
        const char* name;
        BootstrapProtocol protocol;
        SelectorKind selector;
    };
    const Case cases[] = {
        {"kademlia bootstrap, kademlia selector", BootstrapProtocol::Kademlia, SelectorKind::Kademlia},
        {"full bootstrap, random selector", BootstrapProtocol::Full, SelectorKind::Random},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Net net;
        const auto cfg = wide(c.protocol, c.selector);
        (void)net.add(1, cfg, {}, ip(1));
        for (std::uint32_t n = 2; n <= 20; ++n) join(net, n, cfg);
        EXPECT_TRUE(net.run([&] { return at_target(net, 8); }, std::chrono::seconds(60)));
        for (const auto& n : net.nodes) EXPECT_LE(n->d->inbound_peers.size(), 16u);
    }
}

TEST(DiscoverySwarm, KilledNodesAreRepairedAndRestartedOnesRejoin) {
    Net net;
    const auto cfg = wide(BootstrapProtocol::Kademlia, SelectorKind::Kademlia);
    (void)net.add(1, cfg, {}, ip(1));
    for (std::uint32_t n = 2; n <= 12; ++n) join(net, n, cfg);
    ASSERT_TRUE(net.run([&] { return at_target(net, 8); }, std::chrono::seconds(60)));
    // A fixed seed makes each run draw the same victims, so a failure can be repeated.
    auto rng = rt::Rng::from_seed(rt::Rng::Seed{7});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::uint32_t> killed;
        while (killed.size() < 3) {
            // With 12 slots this gives 1 + 0..10, that is indexes 1 to 11. Index 0 must stay alive
            // because the restarted nodes dial it.
            const auto i = static_cast<std::uint32_t>(1 + rng.below(net.nodes.size() - 1));
            // A slot emptied earlier in this round may be drawn again. Skipping it makes the three
            // victims distinct.
            if (!net.nodes[i]) continue;
            // The slot is left null rather than erased, so the indexes of the others do not move
            // and index i still stands for node i + 1 at the restart.
            net.nodes[i].reset();
            killed.push_back(i);
        }
        // The survivors repair what they lost.
        EXPECT_TRUE(net.run([&] { return at_target(net, 8); }, std::chrono::seconds(60)));
        for (auto i : killed) {
            // Restarted with the same key on its own address.
            net.directory.infos.erase(identity(i + 1).public_key().to_peer_id());
            auto& boot = *net.nodes[0];
            // The same number gives the same key and so the same peer id, which is why the old
            // directory entry is dropped first. The references to both nodes outlast the swap
            // below, because that moves the pointers and not the nodes.
            auto& node = net.add(i + 1, cfg, {boot.addr}, ip(i + 1));
            (void)node.add_address(boot.swarm->local_peer_id(), boot.addr);
            EXPECT_TRUE(node.d->controller.dial.add_to_queue(DialData{boot.swarm->local_peer_id(), {boot.addr}, Retry{}, true}));
            // The new node was appended at the end, so the swap puts it in its old slot and the
            // null one is popped. For i = 4, node 5 arrives at index 12, moves to 4, and the
            // vector is back to 12 entries. The next round relies on this order.
            std::swap(net.nodes[i], net.nodes.back());
            net.nodes.pop_back();
        }
        EXPECT_TRUE(net.run([&] { return at_target(net, 8); }, std::chrono::seconds(60)));
    }
}

}  // namespace

namespace {

namespace rr = tessaril::libp2p::request_response;

/// A client of ours with a fresh peer id that speaks the protocol's framing
/// but keeps to none of its limits.
TEST(DiscoverySwarm, HostileClientIsHeldToTheLimitsAndCutOff) {
    Net net;
    tessaril::log::ScopedSubscriber guard(net.capture);
    auto cfg = config(BootstrapProtocol::Kademlia, SelectorKind::Kademlia);
    auto& target = net.add(1, cfg, {}, ip(1));
    auto& other = net.add(2, cfg, {}, ip(2));
    ASSERT_TRUE(other.d->controller.dial.add_to_queue(DialData{target.swarm->local_peer_id(), {target.addr}, Retry{}, true}));
    // The target must hold this one record before the client starts, since the answers are later
    // expected to carry exactly one record each.
    ASSERT_TRUE(net.run([&] { return target.d->signed_peer_records.size() == 1; }));

    const auto hostile_key = identity(900);
    const auto hostile_id = hostile_key.public_key().to_peer_id();
    // The directory plays identify's part, so the client needs an entry here like any node. Its
    // signed record lists no address.
    net.directory.infos.insert_or_assign(
        hostile_id, lp::identify::Info{hostile_key.public_key(), "", "", {}, {}, std::nullopt,
                                       lp::PeerRecord::sign(hostile_key, 1, {})->envelope()});
    rr::Config rc;
    rc.request_timeout = std::chrono::seconds(5);
    lp::SwarmConfig sc;
    // As long as the run below may last, so a close seen by the client is not its own idle
    // timeout.
    sc.idle_connection_timeout = std::chrono::seconds(30);
    lp::Swarm<rr::Behaviour> hostile(net.runtime.handle(), hostile_key,
                                     rr::Behaviour({{std::string(DEFAULT_REQRES_PROTOCOL), rr::ProtocolSupport::Full}},
                                                   std::make_shared<CborCodec>(), rc),
                                     sc);

    // Records of fresh peer ids, at an address that refuses at once.
    std::uint32_t next = 5000;
    // The counter is shared by all calls, so no peer id repeats: 150 + 100 + 7 * 100 = 950
    // different ones over the nine requests.
    auto fresh = [&](std::size_t count) {
        std::vector<tessaril::Bytes> out;
        for (std::size_t i = 0; i < count; ++i) {
            const auto r = lp::PeerRecord::sign(identity(next++), 1, {*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")});
            const auto b = r->envelope().bytes();
            out.emplace_back(b.begin(), b.end());
        }
        return out;
    };
    std::vector<std::vector<tessaril::Bytes>> requests;
    // The one request above the limit per message. The others have 100 records and must not be
    // truncated, which the single truncation line confirms at the end.
    requests.push_back(fresh(150));
    auto broken = fresh(100);
    broken[3] = {0x0a, 0xff};
    broken[70].resize(broken[70].size() - 5);  // a cut signature
    requests.push_back(broken);
    for (int i = 0; i < 7; ++i) requests.push_back(fresh(100));

    // An empty answer is stored as 0 and a failed or undecodable one as nullopt, so a rate limited
    // reply can be told from a lost one.
    std::vector<std::optional<std::size_t>> answers;  // records per answer; none for a failure
    bool closed = false, waiting = false;
    std::size_t sent = 0, max_pending = 0;
    const bool done = net.run(
        [&] {
            // The client is not one of the net's nodes, so this predicate also drives it. The
            // queue is sampled once per call, which makes the maximum the highest value seen at
            // those moments.
            max_pending = std::max(max_pending, target.d->pending_dial_items());
            while (auto e = hostile.poll_next()) {
                if (std::holds_alternative<lp::swarm_event::ConnectionClosed>(*e)) closed = true;
                // Alternative 0 holds the behaviour's own events. std::get<0> would throw on the
                // others.
                if (e->index() != 0) continue;
                auto& ev = std::get<0>(*e);
                if (auto* m = std::get_if<rr::event::Message>(&ev)) {
                    if (auto* resp = std::get_if<rr::event::Response>(&m->message)) {
                        auto decoded = decode_response(resp->response);
                        answers.push_back(decoded ? std::optional(decoded->records.size()) : std::nullopt);
                        waiting = false;
                    }
                } else if (auto* f = std::get_if<rr::event::OutboundFailure>(&ev)) {
                    // A request that ran into the 5 second timeout would arrive here with another
                    // kind and fail the test.
                    EXPECT_EQ(f->error.kind, rr::OutboundFailure::Kind::ConnectionClosed);
                    answers.push_back(std::nullopt);
                    waiting = false;
                }
            }
            // One request is out at a time, so answers[k] belongs to requests[k]. The address
            // passed along lets the first request open the connection, and after the ninth nothing
            // is sent that could open it again.
            if (!waiting && sent < requests.size()) {
                (void)hostile.behaviour().send_request(target.swarm->local_peer_id(), encode(Request::peers(requests[sent])),
                                                       {target.addr});
                ++sent;
                waiting = true;
            }
            return answers.size() == requests.size() && closed && !target.swarm->is_connected(hostile_id);
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(done) << answers.size();
    // Six answered with the one record the target holds besides the
    // asker's, two rate limited, the ninth cut off with its connection.
    const std::vector<std::optional<std::size_t>> want{1, 1, 1, 1, 1, 1, 0, 0};
    // The range is valid because the run ended with nine answers.
    EXPECT_EQ(std::vector(answers.begin(), answers.begin() + 8), want);
    EXPECT_FALSE(target.swarm->is_connected(hostile_id));
    EXPECT_LE(max_pending, 2 * cfg.num_outbound_peers);
    // The done-set keeps every peer ever dialled: the bound slows its
    // growth (a dial must end before another starts) but does not cap it.
    EXPECT_LT(target.d->controller.dial.done_on.size(), 850u);

    std::map<std::string, std::size_t> seen;
    for (const auto& r : net.capture->records())
        for (const char* m : {"Received more peer records than allowed per response, truncating",
                              "Failed to decode signed envelope: ", "Invalid signed peer record: ",
                              "Rate limiting: ignoring peers request", "Disconnecting peer due to excessive peers request violations",
                              "Sent peers response"})
            if (r.message.starts_with(m)) ++seen[m];
    EXPECT_EQ(seen["Received more peer records than allowed per response, truncating"], 1u);
    // Each damaged record may fail at either stage, so the sum is checked: two damaged records,
    // two lines.
    EXPECT_EQ(seen["Failed to decode signed envelope: "] + seen["Invalid signed peer record: "], 2u);
    // Requests seven, eight and nine each break the rate limit, and the third violation brings the
    // disconnect. The count is still held after the peer is gone.
    EXPECT_EQ(seen["Rate limiting: ignoring peers request"], 3u);
    EXPECT_EQ(seen["Disconnecting peer due to excessive peers request violations"], 1u);
    EXPECT_EQ(target.d->rate_limiter.violation_count(hostile_id), 3u);
}

}  // namespace

namespace {

/// Peers and Connect requests to a peer without the protocol fail on the
/// wire, are retried and then given up with their lines and counters. The
/// waits between retries (1000 ms, in the table tests) are cut short here.
TEST(DiscoverySwarm, RequestsToAPeerWithoutTheProtocolAreGivenUp) {
    Net net;
    tessaril::log::ScopedSubscriber guard(net.capture);
    auto& node = net.add(1, config(BootstrapProtocol::Full, SelectorKind::Random), {}, ip(1));
    // Delays of up to one second are taken for retry waits and become 1 ms. Longer ones pass
    // through unchanged, so the node's other timers keep their length.
    node.d->scheduler = [group = net.group](std::function<void()> send, rt::Duration d) {
        const bool retry = d <= std::chrono::seconds(1);
        task_group_scheduler(group)(std::move(send), retry ? rt::Duration(std::chrono::milliseconds(1)) : d);
    };
    const auto other_key = identity(77);
    lp::SwarmConfig sc;
    sc.idle_connection_timeout = std::chrono::seconds(30);
    // This peer speaks ping alone, so negotiating the request protocol fails while the connection
    // itself stays up. The long idle timeout keeps it from closing between retries.
    lp::Swarm<lp::ping::Behaviour> other(net.runtime.handle(), other_key, lp::ping::Behaviour(lp::ping::Config{}), sc);
    (void)other.listen(*Multiaddr::parse("/ip4/" + ip(2) + "/tcp/0"));
    while (other.listeners().empty()) (void)other.poll_next();
    const auto other_id = other_key.public_key().to_peer_id();
    // Filled in after the listener is up, because port 0 lets the system choose and the real
    // address is known from then on.
    net.directory.infos.insert_or_assign(other_id, lp::identify::Info{other_key.public_key(), "", "", {other.listeners().front()},
                                                                       {}, std::nullopt,
                                                                       lp::PeerRecord::sign(other_key, 1, {})->envelope()});
    ASSERT_TRUE(node.d->controller.dial.add_to_queue(DialData{other_id, {other.listeners().front()}, Retry{}, false}));
    // The other swarm is outside the net, so each predicate has to poll it, or the handshake and
    // the negotiations would make no progress.
    ASSERT_TRUE(net.run([&] {
        while (other.poll_next()) {
        }
        return node.d->active_connections.contains(other_id);
    }));
    ASSERT_TRUE(node.d->controller.peers_request.add_to_queue(RequestData{other_id, Retry{}}));
    ASSERT_TRUE(node.d->controller.connect_request.add_to_queue(RequestData{other_id, Retry{}}));
    const auto& mt = node.d->metrics;
    ASSERT_TRUE(net.run([&] {
        while (other.poll_next()) {
        }
        return mt.total_failed_peer_requests.get() == 1 && mt.total_failed_connect_requests.get() == 1;
    }));
    std::size_t failures = 0;
    for (const auto& r : net.capture->records())
        failures += r.message == "Outbound request to failed: the peer supports none of the request protocols";
    // The first attempt counts too: 1 + 5 retries for the peers request and 1 + 3 for the connect
    // request.
    EXPECT_EQ(failures, 6u + 4u);
    const auto id = other_id.to_base58();
    std::size_t given_up = 0;
    for (const auto& r : net.capture->records())
        given_up += r.message == "Failed to send peers request to " + id + " after 5 trials" ||
                    r.message == "Failed to send connect request to " + id + " after 3 trials";
    EXPECT_EQ(given_up, 2u);
    // The totals count a request once however often it was sent, so six and four attempts leave 1
    // and 1. The connect request that was given up is also counted as rejected.
    EXPECT_EQ(mt.total_peer_requests.get(), 1u);
    EXPECT_EQ(mt.total_connect_requests.get(), 1u);
    EXPECT_EQ(mt.total_rejected_connect_requests.get(), 1u);
}

}  // namespace
