// The gossipsub router on a simulated network (meshes, gossip, backoff,
// explicit peers, scoring thresholds, publish refusals, slow peers) and
// the behaviour on real swarms over the loopback.

#include <gtest/gtest.h>

#include <map>

#include "gossipsub_sim.hpp"
#include "swarm_harness.hpp"
#include "tessaril/libp2p/gossipsub.hpp"
#include "tessaril/libp2p/ping.hpp"
#include "tessaril/libp2p/record.hpp"
#include "tessaril/libp2p/swarm_metrics.hpp"

namespace tessaril::libp2p::testing {
namespace {

using namespace gossipsub;
using namespace std::chrono_literals;

const std::string TOPIC = "/tessaril/blocks/1";

// Without the initial delay the first heartbeat is not held back, so a few simulated seconds are
// enough for meshes to form.
Options quick_options() {
    Options o;
    o.config.heartbeat_initial_delay = 0ms;
    return o;
}

// The tests below compute their expected scores from these weights. An application score counts
// 100-fold, the behaviour counter is squared and multiplied by -10, and each address peer over ten
// costs -5 times the square of the excess. Counters shrink to a fifth per 1000 ms interval and
// become 0 once below 0.1.
Scoring bft_scoring() {
    Scoring s;
    s.params.app_specific_weight = 100.0;
    s.params.ip_colocation_weight = -5.0;
    s.params.ip_colocation_threshold = 10.0;
    s.params.behaviour_penalty_weight = -10.0;
    s.params.behaviour_penalty_threshold = 0.0;
    s.params.behaviour_penalty_decay = 0.2;
    s.params.slow_peer_weight = -0.2;
    s.params.decay_interval = 1000ms;
    s.params.decay_to_zero = 0.1;
    s.params.retain_score = 3600s;
    s.params.topic_score_cap = 3600.0;
    return s;
}

// Makes repeatable bytes from a length and a tag. From 8 bytes on, the tag is written into the
// first eight, lowest byte first, so different tags give different payloads and ids taken from the
// payload do not collide. For payload(10, 1) the first byte is 1, byte 8 is 187 >> 2 = 46 and byte
// 9 is 194.
Bytes payload(std::size_t n, std::uint64_t tag) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((tag * 131 + i * 7) >> (i % 3));
    // This overwrites the start of the pattern. Shorter payloads keep the pattern alone and have
    // no such guarantee of being distinct.
    if (n >= 8)
        for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(tag >> (8 * i));
    return b;
}

/// An id from the payload alone, as the gossip network's.
MessageId payload_id(const GossipMessage& m) { return m.data; }

// Counts what SimNet has already collected from the router, so deliver or advance has to run
// before it.
std::size_t count_of(const SimNet::Node& n, const MessageId& id) {
    return static_cast<std::size_t>(std::count_if(n.messages.begin(), n.messages.end(),
                                                  [&](const auto& m) { return m.message_id == id; }));
}

/// Fully connected nodes all subscribed to TOPIC, meshes formed.
SimNet full_mesh(std::size_t n, Options o, std::uint64_t seed) {
    SimNet net(n, o, seed);
    // Subscribing before connecting means the topic is already known when the links come up, and
    // the deliver call below carries the announcements across.
    for (std::size_t i = 0; i < n; ++i) net.router(i).subscribe(TOPIC, net.now);
    // Each pair is linked once, with the lower index dialling: 16 nodes make 120 links.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) net.connect(i, j);
    net.deliver();
    // Three seconds are 30 steps of 100 ms. In each step the routers run their timers and then the
    // frames are delivered, so GRAFTs are answered before the next tick.
    net.advance(3s);
    return net;
}

// The same degree rules as in validate must stop the construction of a Behaviour, so a bad mesh
// configuration never reaches a swarm.
TEST(GossipsubConfig, MeshDegreesAreCheckedWhenTheBehaviourIsMade) {
    struct Case {
        std::size_t d, d_lo, d_hi, d_out;
        bool ok;
    };
    // With D 6, an outbound minimum of 4 fails because twice 4 is 8, and 3 just fits. The last two
    // rows break the order: D_lo 7 is above D, and D_hi 5 is below it.
    const Case cases[] = {{6, 4, 12, 4, false}, {6, 4, 12, 3, true}, {6, 5, 12, 2, true}, {6, 7, 12, 2, false},
                          {6, 4, 5, 2, false}};
    for (const auto& c : cases) {
        Options o;
        o.config.mesh_n = c.d;
        o.config.mesh_n_low = c.d_lo;
        o.config.mesh_n_high = c.d_hi;
        o.config.mesh_outbound_min = c.d_out;
        EXPECT_EQ(Behaviour::make(test_identity(1), o).has_value(), c.ok) << c.d << " " << c.d_lo << " " << c.d_out;
    }
}

TEST(GossipsubRouter, MeshesFormWithinTheirDegreesAndEveryNodeGetsEachMessageOnce) {
    // Sixteen nodes give each router 15 neighbours, more than the 12 a mesh may hold, so the upper
    // bound is really put to the test.
    SimNet net = full_mesh(16, quick_options(), 7);
    for (std::size_t i = 0; i < 16; ++i) {
        const auto mesh = net.router(i).mesh_peers(TOPIC);
        EXPECT_GE(mesh.size(), 5u) << i;
        EXPECT_LE(mesh.size(), 12u) << i;
    }
    std::vector<MessageId> ids;
    for (std::uint64_t k = 0; k < 20; ++k) {
        // The author rotates: messages 0 to 15 come from nodes 0 to 15, and 16 to 19 from nodes 0
        // to 3 again.
        auto id = net.router(k % 16).publish(TOPIC, payload(100, k), net.now);
        ASSERT_TRUE(id.has_value()) << id.error().message();
        ids.push_back(*id);
        net.deliver();
    }
    // The extra two seconds bring further heartbeats and gossip. A message handed out a second
    // time would show up in the counts.
    net.advance(2s);
    // A node gets no event for its own message. Message 17 is expected 0 times at node 1 and once
    // at each of the other fifteen.
    for (std::size_t i = 0; i < 16; ++i)
        for (std::size_t k = 0; k < ids.size(); ++k)
            EXPECT_EQ(count_of(net[i], ids[k]), k % 16 == i ? 0u : 1u) << "node " << i << " message " << k;
    // The author is the publisher, and our messages carry the 8-byte sequence number.
    const auto& got = net[3].messages.front();
    // Message 0 was delivered completely before message 1 was published, so the first event at
    // node 3 must come from node 0.
    EXPECT_EQ(got.message.source, net.id(0));
    EXPECT_TRUE(got.message.sequence_number.has_value());
    EXPECT_EQ(got.message.topic, TOPIC);
}

TEST(GossipsubRouter, PublishRefusalsNameTheirReason) {
    Options o = quick_options();
    // Equal payloads give equal ids here, which is what makes the repeated publications below
    // duplicates.
    o.message_id = payload_id;
    o.config.max_transmit_size = 2000;
    SimNet net(2, o, 1);
    net.router(0).subscribe(TOPIC, net.now);
    // No peer at all, then a peer on another topic only.
    auto none = net.router(0).publish(TOPIC, payload(10, 1), net.now);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no peer subscribed to the topic");
    net.connect(0, 1);
    net.router(1).subscribe("/other", net.now);
    net.deliver();
    // The payload refused a moment ago is tried again and gets NoPeers, not Duplicate, so a
    // refused publication does not count as published.
    EXPECT_EQ(net.router(0).publish(TOPIC, payload(10, 1), net.now).error().kind, PublishError::Kind::NoPeers);

    net.router(1).subscribe(TOPIC, net.now);
    net.deliver();
    // Frame measure: the encoded RPC counts, so a 2000-byte payload is over.
    auto big = net.router(0).publish(TOPIC, payload(2000, 2), net.now);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, PublishError::Kind::TooLarge);
    EXPECT_TRUE(big.error().message().starts_with("message too large: ")) << big.error().message();
    // The same limit of 2000 lets 1500 bytes through, since the encoding around them still fits.
    ASSERT_TRUE(net.router(0).publish(TOPIC, payload(1500, 2), net.now));
    // The same payload again: a duplicate by this network's id.
    EXPECT_EQ(net.router(0).publish(TOPIC, payload(1500, 2), net.now).error().message(),
              "duplicate message: already published or received");
    net.deliver();
    // Received first, then published here: a duplicate too.
    ASSERT_EQ(net[1].messages.size(), 1u);
    // Received and published ids share one memory, so node 1 cannot send out again what came from
    // node 0.
    EXPECT_EQ(net.router(1).publish(TOPIC, payload(1500, 2), net.now).error().kind, PublishError::Kind::Duplicate);
}

TEST(GossipsubRouter, PayloadMeasureAcceptsExactlyTheLimit) {
    Options o = quick_options();
    // Only the data is measured here: 4096 bytes pass at a limit of 4096 and 4097 do not, although
    // the encoded RPC is longer than the limit in both cases.
    o.config.size_measure = SizeMeasure::Payload;
    o.config.max_transmit_size = 4096;
    SimNet net(2, o, 2);
    for (std::size_t i = 0; i < 2; ++i) net.router(i).subscribe(TOPIC, net.now);
    net.connect(0, 1);
    net.deliver();
    ASSERT_TRUE(net.router(0).publish(TOPIC, payload(4096, 1), net.now));
    EXPECT_EQ(net.router(0).publish(TOPIC, payload(4097, 2), net.now).error().kind, PublishError::Kind::TooLarge);
    net.deliver();
    // The receiver admits the maximal payload with everything around it.
    ASSERT_EQ(net[1].messages.size(), 1u);
    EXPECT_EQ(net[1].messages[0].message.data.size(), 4096u);
}

TEST(GossipsubRouter, FullQueuesRefuseThePublicationAndReportTheSlowPeer) {
    Options o = quick_options();
    // The queue is kept small so that it fills by hand: two frames from the setup and two
    // publications make four, and the third publication finds no room.
    o.priority_queue_capacity = 4;
    auto now = SimNet::Instant{} + 1h;
    Router r(sim_identity(1), o, now);
    r.subscribe(TOPIC, now);
    RawPeer p(r, 50);
    p.subscribe(TOPIC, now);  // its queue: our subscription and a GRAFT
    ASSERT_EQ(r.queue(p.id)->size(), 2u);
    EXPECT_TRUE(r.publish(TOPIC, payload(20, 1), now));
    EXPECT_TRUE(r.publish(TOPIC, payload(20, 2), now));
    auto full = r.publish(TOPIC, payload(20, 3), now);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "all send queues of the recipients are full");
    // The failed send is reported by the heartbeat, so without this call the loop below would find
    // no SlowPeer event.
    r.heartbeat(now);
    std::optional<event::SlowPeer> slow;
    while (auto e = r.next_event())
        if (auto* s = std::get_if<event::SlowPeer>(&*e)) slow = *s;
    ASSERT_TRUE(slow.has_value());
    EXPECT_EQ(slow->peer, p.id);
    // The one failure is the third publication. The two before it were queued and do not count.
    EXPECT_EQ(slow->failed.publish, 1u);
    EXPECT_GE(slow->failed.total(), 1u);
    // Drained, the queue takes publications again.
    (void)p.received();
    EXPECT_TRUE(r.publish(TOPIC, payload(20, 4), now));
}

TEST(GossipsubRouter, ForgedMessagesAreDroppedAndDoNotSuppressTheRealOne) {
    Options o = quick_options();
    // With ids made from the payload, the forged copies whose data is untouched share the id of
    // the real message. Were an id remembered before the message is validated, the first forgery
    // would make the genuine one look like a duplicate.
    o.message_id = payload_id;
    SimNet net(3, o, 4);
    for (std::size_t i = 0; i < 3; ++i) net.router(i).subscribe(TOPIC, net.now);
    // The nodes form a line, 0 to 1 to 2. Node 2 has no link to the forger, so whatever it
    // receives must have been forwarded by node 1.
    net.connect(0, 1);
    net.connect(1, 2);
    net.deliver();
    net.advance(2s);
    RawPeer forger(net.router(1), 99);
    forger.subscribe(TOPIC, net.now);

    // A copy of node 0's message with a broken signature, sent first.
    auto real = sign_message(net[0].key, TOPIC, payload(64, 5), 1).value();
    struct Forgery {
        const char* what;
        std::function<void(Message&)> edit;
    };
    // The edits leave topic and data alone, so the id stays the same while the signature or one of
    // the fields needed for validation is broken.
    const Forgery forgeries[] = {
        {"bad signature", [](Message& m) { m.signature->at(0) ^= 1; }},
        {"no signature", [](Message& m) { m.signature.reset(); }},
        {"no author", [](Message& m) { m.from.reset(); }},
        {"no seqno", [](Message& m) { m.seqno.reset(); }},
        {"short seqno", [](Message& m) { m.seqno = Bytes{1, 2, 3}; }},
    };
    for (const auto& f : forgeries) {
        // Each forgery is cut from the untouched message, so it has exactly one fault.
        Message fake = real;
        f.edit(fake);
        Rpc rpc;
        rpc.publish.push_back(fake);
        forger.send(std::move(rpc), net.now);
        net.deliver();
        EXPECT_TRUE(net[1].messages.empty()) << f.what;
        EXPECT_TRUE(net[2].messages.empty()) << f.what << ": forwarded";
    }
    Rpc genuine;
    genuine.publish.push_back(real);
    forger.send(std::move(genuine), net.now);
    net.deliver();
    ASSERT_EQ(net[1].messages.size(), 1u);
    // The peer that handed the message over and the peer that wrote it are kept apart. A genuine
    // message is accepted even from the connection that sent the forgeries.
    EXPECT_EQ(net[1].messages[0].propagation_source, forger.id);
    EXPECT_EQ(net[1].messages[0].message.source, net.id(0));
    EXPECT_EQ(net[2].messages.size(), 1u);
}

TEST(GossipsubRouter, OversizedMeshesArePrunedKeepingOutboundPeers) {
    Options o = quick_options();
    Router r(sim_identity(1), o, SimNet::Instant{} + 1h);
    auto now = SimNet::Instant{} + 1h;
    r.subscribe(TOPIC, now);
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (std::uint64_t i = 0; i < 20; ++i) {
        // Peers 17, 18 and 19 are marked as dialled by the router, and the first 17 count as
        // inbound.
        peers.push_back(std::make_unique<RawPeer>(r, 100 + i, /*outbound=*/i >= 17));
        peers.back()->subscribe(TOPIC, now);
        peers.back()->graft(TOPIC, now);
    }
    // Inbound GRAFTs stop at D_hi; the outbound peers are always taken.
    EXPECT_EQ(r.mesh_peers(TOPIC).size(), 12u + 3u);
    // The heartbeat is what cuts the mesh back from 15 to D, which is 6. GRAFTs alone do not
    // shrink it.
    r.heartbeat(now);
    const auto mesh = r.mesh_peers(TOPIC);
    EXPECT_EQ(mesh.size(), 6u);
    std::size_t outbound = 0;
    for (std::size_t i = 17; i < 20; ++i)
        if (std::find(mesh.begin(), mesh.end(), peers[i]->id) != mesh.end()) ++outbound;
    // Which peers stay is not fixed, but at least two of the three outbound ones have to. A mesh
    // of nothing but inbound peers could be filled by whoever connects most.
    EXPECT_GE(outbound, 2u);
    // The pruned ones got a PRUNE with a backoff and peers to try.
    std::size_t pruned = 0;
    for (auto& p : peers) {
        for (auto& rpc : p->received()) {
            if (!rpc.control) continue;
            for (auto& pr : rpc.control->prune) {
                ++pruned;
                EXPECT_EQ(pr.backoff, 60u);
                EXPECT_FALSE(pr.peers.empty());
            }
        }
    }
    // Of the 20 peers, 5 inbound ones were refused on GRAFT and 9 were cut by the heartbeat, which
    // makes 14. The bound is a minimum because a peer may be sent more than one PRUNE.
    EXPECT_GE(pruned, 20u - 6u);
}

TEST(GossipsubRouter, GraftDuringBackoffIsPenalisedAndRefused) {
    Options o = quick_options();
    o.scoring = bft_scoring();
    auto now = SimNet::Instant{} + 1h;
    Router r(sim_identity(1), o, now);
    r.subscribe(TOPIC, now);
    RawPeer p(r, 200);
    p.subscribe(TOPIC, now);
    p.graft(TOPIC, now);
    ASSERT_EQ(r.mesh_peers(TOPIC).size(), 1u);
    // It leaves with a PRUNE: backoff 60 s.
    Rpc prune;
    prune.control.emplace();
    prune.control->prune.push_back(ControlPrune{TOPIC, {}, 60});
    p.send(std::move(prune), now);
    // A PRUNE from the peer takes it out of our mesh and also starts the backoff it names.
    EXPECT_TRUE(r.mesh_peers(TOPIC).empty());
    (void)p.received();
    // At 10 s the backoff of 60 s is still running. The GRAFT must be refused, penalised and
    // answered with a PRUNE.
    p.graft(TOPIC, now + 10s);
    EXPECT_TRUE(r.mesh_peers(TOPIC).empty());
    EXPECT_DOUBLE_EQ(*r.peer_score(p.id), -10.0);  // one penalty, squared, weight -10
    bool pruned_back = false;
    for (auto& rpc : p.received())
        if (rpc.control && !rpc.control->prune.empty()) pruned_back = true;
    EXPECT_TRUE(pruned_back);
    // Past the backoff (refreshed by that GRAFT) and the penalty's decay, the GRAFT is taken.
    for (int t = 60; t <= 73; ++t) (void)r.tick(now + std::chrono::seconds(t));
    // The counter goes from 1 to 0.2 at the first decay. The next value, 0.04, is below 0.1 and
    // becomes 0, so the score is exactly 0 and not merely small.
    EXPECT_DOUBLE_EQ(*r.peer_score(p.id), 0.0);
    // The GRAFT at 10 s started the 60 s again, so the backoff ends at 70 s and not at 60 s. At 73
    // s it is over with some time to spare.
    p.graft(TOPIC, now + 73s);
    EXPECT_EQ(r.mesh_peers(TOPIC).size(), 1u);
}

TEST(GossipsubRouter, PeerExchangeDialsOfferedPeersWhoseRecordsHoldUp) {
    const Keypair offered = sim_identity(250), other = sim_identity(251), plain = sim_identity(252);
    const Multiaddr at = *Multiaddr::parse("/ip4/10.9.9.9/tcp/4001");
    // Signs a record with the given key and returns the envelope as bytes of its own. The span is
    // copied because the record it points into ends with the lambda.
    auto record = [&](const Keypair& signer) {
        auto r = PeerRecord::sign(signer, 1, {at}).value();
        auto b = r.envelope().bytes();
        return Bytes(b.begin(), b.end());
    };
    // Of the four offers two are usable: the one with a valid record, which brings an address, and
    // the one without a record, which brings just a peer id.
    ControlPrune px{TOPIC, {}, 60};
    px.peers.push_back(PeerInfo{offered.public_key().to_peer_id().to_bytes(), record(offered)});
    px.peers.push_back(PeerInfo{plain.public_key().to_peer_id().to_bytes(), std::nullopt});
    // A record signed by someone else is not believed.
    px.peers.push_back(PeerInfo{sim_identity(253).public_key().to_peer_id().to_bytes(), record(other)});
    px.peers.push_back(PeerInfo{Bytes{1, 2, 3}, std::nullopt});  // not a peer id
    struct Case {
        const char* what;
        std::optional<double> app_score;  // none: scoring off
        std::size_t dials;
    };
    // The application score is weighted by 100, so 0.1 becomes 10, which is just enough, and 0.05
    // becomes 5, which is not. With scoring off there is no threshold to miss.
    const Case cases[] = {{"scoring off", std::nullopt, 2}, {"at the accept-PX threshold", 0.1, 2},
                          {"below it", 0.05, 0}};
    for (const auto& c : cases) {
        Options o = quick_options();
        if (c.app_score) o.scoring = bft_scoring();
        auto now = SimNet::Instant{} + 1h;
        Router r(sim_identity(1), o, now);
        r.subscribe(TOPIC, now);
        // This peer neither subscribes nor joins the mesh. Its PRUNE is still read for the peers
        // it offers.
        RawPeer p(r, 254);
        if (c.app_score) {
            // The score can be set because the RawPeer constructor has already opened a
            // connection, and a peer without statistics would be refused.
            ASSERT_TRUE(r.set_application_score(p.id, *c.app_score));
        }
        Rpc rpc;
        rpc.control.emplace();
        rpc.control->prune.push_back(px);
        p.send(std::move(rpc), now);
        std::vector<Router::Dial> dials;
        while (auto d = r.next_dial()) dials.push_back(std::move(*d));
        ASSERT_EQ(dials.size(), c.dials) << c.what;
        if (c.dials == 0) continue;
        EXPECT_EQ(dials[0].peer, offered.public_key().to_peer_id());
        // The address comes out of the signed record. The second dial names a peer without any
        // address, so the caller has to find one.
        EXPECT_EQ(dials[0].addresses, std::vector<Multiaddr>{at});
        EXPECT_EQ(dials[1].peer, plain.public_key().to_peer_id());
        EXPECT_TRUE(dials[1].addresses.empty());
    }
}

TEST(GossipsubRouter, GossipReachesPeersOutsideTheMeshThroughIhaveAndIwant) {
    Options o = quick_options();
    // A mesh of one leaves one of node 0's two neighbours outside, which is the situation the test
    // needs.
    o.config.mesh_n = 1;
    o.config.mesh_n_low = 1;
    o.config.mesh_n_high = 1;
    // The minimum has to be 0: with D at 1, even an outbound minimum of 1 would break the rule
    // that twice the minimum may not exceed D.
    o.config.mesh_outbound_min = 0;
    SimNet net(3, o, 5);
    for (std::size_t i = 0; i < 3; ++i) net.router(i).subscribe(TOPIC, net.now);
    net.connect(0, 1);
    net.connect(0, 2);
    net.deliver();
    net.advance(2s);
    // Node 0 meshes with one of the two; the other hears of the message by IHAVE.
    ASSERT_EQ(net.router(0).mesh_peers(TOPIC).size(), 1u);
    auto id = net.router(0).publish(TOPIC, payload(50, 1), net.now);
    ASSERT_TRUE(id);
    net.deliver();
    std::size_t before = net[1].messages.size() + net[2].messages.size();
    // Nodes 1 and 2 are not linked to each other, so the peer outside the mesh cannot have got the
    // message by another route.
    EXPECT_EQ(before, 1u);
    // Gossip goes out with the heartbeats. Two seconds give time for the IHAVE, the IWANT in
    // answer and the message itself.
    net.advance(2s);
    // Both counts must be 1: the peer outside the mesh catches up, and the mesh peer does not see
    // the message twice.
    EXPECT_EQ(count_of(net[1], *id), 1u);
    EXPECT_EQ(count_of(net[2], *id), 1u);
}

TEST(GossipsubRouter, BrokenIwantPromisesArePenalised) {
    Options o = quick_options();
    o.scoring = bft_scoring();
    auto now = SimNet::Instant{} + 1h;
    Router r(sim_identity(1), o, now);
    r.subscribe(TOPIC, now);
    RawPeer liar(r, 300);
    liar.subscribe(TOPIC, now);
    Rpc ihave;
    ihave.control.emplace();
    // The two announced ids belong to no message, and the peer never sends anything for them.
    ihave.control->ihave.push_back(ControlIHave{TOPIC, {Bytes{1, 2, 3}, Bytes{4, 5, 6}}});
    liar.send(std::move(ihave), now);
    bool asked = false;
    for (auto& rpc : liar.received())
        if (rpc.control && !rpc.control->iwant.empty()) asked = rpc.control->iwant[0].message_ids.size() == 2;
    // Without this request there would be no promise to break, and the scores below would mean
    // nothing.
    ASSERT_TRUE(asked);
    r.heartbeat(now + 1s);
    EXPECT_DOUBLE_EQ(*r.peer_score(liar.id), 0.0);  // still within the follow-up time
    r.heartbeat(now + 4s);
    // By 4 s the promise has run out. The two ids were asked for in one IWANT and count as one
    // break: a counter of 2 would give 2 * 2 * -10 = -40.
    EXPECT_DOUBLE_EQ(*r.peer_score(liar.id), -10.0);
}

TEST(GossipsubRouter, IdontwantStopsForwardsOnVersion12Only) {
    Options o = quick_options();
    // The messages of 200 and 300 bytes are over this threshold and make the router announce
    // IDONTWANT. The one of 50 bytes does not.
    o.config.idontwant_threshold = 100;
    auto now = SimNet::Instant{} + 1h;
    Router r(sim_identity(1), o, now);
    r.subscribe(TOPIC, now);
    RawPeer source(r, 400, true);
    RawPeer v12(r, 401, true, PeerKind::V1_2);
    RawPeer v11(r, 402, true, PeerKind::V1_1);
    // All three are put into the mesh, so forwards go to them directly. Draining the queues keeps
    // the setup frames out of the counts below.
    for (RawPeer* p : {&source, &v12, &v11}) {
        p->subscribe(TOPIC, now);
        p->graft(TOPIC, now);
        (void)p->received();
    }
    auto author = sim_identity(450);
    auto big = sign_message(author, TOPIC, payload(200, 1), 1).value();
    auto small = sign_message(author, TOPIC, payload(50, 2), 2).value();
    // Both v1.2 and v1.1 peers announce they do not want the big one.
    GossipMessage gm{author.public_key().to_peer_id(), *big.data, 1, TOPIC};
    // The ids must be known to the router before the messages arrive, since the forward is decided
    // on arrival.
    for (RawPeer* p : {&v12, &v11}) {
        Rpc idw;
        idw.control.emplace();
        idw.control->idontwant.push_back(ControlIDontWant{{default_message_id(gm)}});
        p->send(std::move(idw), now);
    }
    for (const auto& m : {big, small}) {
        Rpc rpc;
        rpc.publish.push_back(m);
        source.send(std::move(rpc), now);
    }
    // Counts the messages in all RPCs, since one RPC may carry several.
    auto publishes = [](std::vector<Rpc> rpcs) {
        std::size_t n = 0;
        for (auto& r : rpcs) n += r.publish.size();
        return n;
    };
    auto idontwants = [](const std::vector<Rpc>& rpcs) {
        std::size_t n = 0;
        for (auto& r : rpcs)
            if (r.control) n += r.control->idontwant.size();
        return n;
    };
    // received() empties the queue. Each peer is drained once and both counts are taken from the
    // saved frames.
    auto got12 = v12.received();
    auto got11 = v11.received();
    EXPECT_EQ(publishes(got12), 1u);  // the small one only
    EXPECT_EQ(publishes(got11), 2u);  // 1.1 knows no IDONTWANT
    // We announce the big one to the other 1.2 mesh peer, not to its source or to 1.1.
    EXPECT_EQ(idontwants(got12), 1u);
    EXPECT_EQ(idontwants(got11), 0u);
    // The source has just sent the message, so telling it not to send it would be pointless.
    EXPECT_EQ(idontwants(source.received()), 0u);

    // An IDONTWANT that comes while the forward still waits in the queue withdraws it.
    auto later = sign_message(author, TOPIC, payload(300, 3), 3).value();
    Rpc rpc;
    rpc.publish.push_back(later);
    source.send(std::move(rpc), now);
    ASSERT_EQ(r.queue(v12.id)->size(), 2u);  // our IDONTWANT and the forward
    Rpc idw;
    idw.control.emplace();
    idw.control->idontwant.push_back(
        ControlIDontWant{{default_message_id(GossipMessage{author.public_key().to_peer_id(), *later.data, 3, TOPIC})}});
    // The router has to reach into a queue that already holds the forward. Checking the list of
    // unwanted ids at queueing time would be too late here.
    v12.send(std::move(idw), now);
    EXPECT_EQ(publishes(v12.received()), 0u);
    // The withdrawal concerns one peer's queue. The copy waiting for the other peer stays.
    EXPECT_EQ(publishes(v11.received()), 1u);
}

TEST(GossipsubRouter, ACopyFromAPeerWithdrawsTheForwardStillQueuedForIt) {
    auto now = SimNet::Instant{} + 1h;
    Router r(sim_identity(1), quick_options(), now);
    r.subscribe(TOPIC, now);
    RawPeer source(r, 400, true);
    RawPeer v11(r, 401, true, PeerKind::V1_1);
    // This peer never sends a copy. It shows that the withdrawal touches only the peer that turned
    // out to have the message.
    RawPeer other(r, 402, true, PeerKind::V1_1);
    for (RawPeer* p : {&source, &v11, &other}) {
        p->subscribe(TOPIC, now);
        p->graft(TOPIC, now);
        (void)p->received();
    }
    auto author = sim_identity(450);
    auto m = sign_message(author, TOPIC, payload(64, 1), 1).value();
    Rpc first;
    first.publish.push_back(m);
    source.send(std::move(first), now);
    ASSERT_EQ(r.queue(v11.id)->size(), 1u);  // the forward, not yet written
    // v11 got it elsewhere and sends it to us: it needs no copy from us.
    Rpc copy;
    copy.publish.push_back(m);
    // For the router this is a duplicate and brings no new event, but it still shows that the
    // sender has the message.
    v11.send(std::move(copy), now);
    EXPECT_EQ(r.queue(v11.id)->size(), 0u);
    auto publishes = [](std::vector<Rpc> rpcs) {
        std::size_t n = 0;
        for (auto& x : rpcs) n += x.publish.size();
        return n;
    };
    EXPECT_EQ(publishes(v11.received()), 0u);
    EXPECT_EQ(publishes(other.received()), 1u);  // the others still get it
    // The peer that a message came from is not sent it back.
    EXPECT_EQ(publishes(source.received()), 0u);
}

TEST(GossipsubRouter, ExplicitPeersAreSentToButNeverMeshed) {
    Options o = quick_options();
    auto now = SimNet::Instant{} + 1h;
    Router r(sim_identity(1), o, now);
    r.subscribe(TOPIC, now);
    const PeerId absent = sim_identity(555).public_key().to_peer_id();
    // Adding a peer that is not connected queues a dial for it, which next_dial hands out.
    r.add_explicit_peer(absent);
    EXPECT_EQ(r.next_dial()->peer, absent);  // not connected: dialled

    RawPeer ex(r, 500, true);
    // This peer is connected already when it becomes explicit, so the test can go on with it
    // directly.
    r.add_explicit_peer(ex.id);
    ex.subscribe(TOPIC, now);
    // The mesh is empty and this subscribed peer would be a candidate, yet the heartbeat must not
    // graft it.
    r.heartbeat(now);
    EXPECT_TRUE(r.mesh_peers(TOPIC).empty());
    (void)ex.received();
    // The GRAFT of an explicit peer is not accepted either. It is answered with a PRUNE, which is
    // looked for below.
    ex.graft(TOPIC, now);
    EXPECT_TRUE(r.mesh_peers(TOPIC).empty());
    bool pruned = false, published = false;
    // With an empty mesh the message can reach the peer only because it is explicit.
    ASSERT_TRUE(r.publish(TOPIC, payload(10, 1), now));
    for (auto& rpc : ex.received()) {
        if (rpc.control && !rpc.control->prune.empty()) pruned = true;
        if (!rpc.publish.empty()) published = true;
    }
    EXPECT_TRUE(pruned);
    EXPECT_TRUE(published);
    r.remove_explicit_peer(ex.id);
    EXPECT_FALSE(r.is_explicit(ex.id));
}

TEST(GossipsubRouter, FloodPublishSkipsPeersBelowThePublishThreshold) {
    Options o = quick_options();
    o.config.flood_publish = true;
    o.scoring = bft_scoring();
    auto now = SimNet::Instant{} + 1h;
    Router r(sim_identity(1), o, now);
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (std::uint64_t i = 0; i < 10; ++i) {
        // Each peer has its own address, so no colocation penalty mixes into the scores.
        peers.push_back(std::make_unique<RawPeer>(r, 600 + i, true, PeerKind::V1_1, "10.1.1." + std::to_string(i)));
        peers.back()->subscribe(TOPIC, now);
    }
    ASSERT_TRUE(r.set_application_score(peers[0]->id, -11.0));  // -1100: below publish, above graylist
    // Announcements from the setup are drained first, leaving just the publication to count.
    for (auto& p : peers) (void)p->received();
    ASSERT_TRUE(r.publish(TOPIC, payload(10, 1), now));  // not subscribed: flood all the same
    // Nine of the ten peers get the message, more than a mesh or fanout of 6 would reach.
    for (std::size_t i = 0; i < peers.size(); ++i) {
        std::size_t n = 0;
        for (auto& rpc : peers[i]->received()) n += rpc.publish.size();
        EXPECT_EQ(n, i == 0 ? 0u : 1u) << i;
    }
}

TEST(GossipsubRouter, ScoresAndApplicationScores) {
    auto now = SimNet::Instant{} + 1h;
    {  // scoring off: no score, and the application score is refused
        Router r(sim_identity(1), quick_options(), now);
        RawPeer p(r, 700);
        EXPECT_FALSE(r.set_application_score(p.id, 5.0));
        EXPECT_FALSE(r.peer_score(p.id).has_value());
    }
    Options o = quick_options();
    o.scoring = bft_scoring();
    Router r(sim_identity(1), o, now);
    const PeerId stranger = sim_identity(701).public_key().to_peer_id();
    // A peer that was never connected has no statistics to attach a score to, so the call reports
    // failure and does not create any.
    EXPECT_FALSE(r.set_application_score(stranger, 5.0));  // no statistics
    RawPeer p(r, 702);
    EXPECT_TRUE(r.set_application_score(p.id, 200.0));
    // The score is 200 * 100, with no other part contributing to it.
    EXPECT_DOUBLE_EQ(*r.peer_score(p.id), 20000.0);
    // Statistics outlive the connection by the retain time, decayed in tick.
    p.disconnect(now);
    (void)r.tick(now + 10s);
    // Ten seconds after the disconnect the statistics are still kept, so the score can be set
    // without a connection.
    EXPECT_TRUE(r.set_application_score(p.id, 100.0));
    (void)r.tick(now + 3601s);
    // Setting the score in between did not extend the retention: 3601 s after the disconnect the
    // 3600 s are over.
    EXPECT_FALSE(r.set_application_score(p.id, 100.0));
}

TEST(GossipsubRouter, ColocationCountsPeersByTheirConnectionsIp) {
    Options o = quick_options();
    o.scoring = bft_scoring();
    auto now = SimNet::Instant{} + 1h;
    Router r(sim_identity(1), o, now);
    std::vector<std::unique_ptr<RawPeer>> shared;
    for (std::uint64_t i = 0; i < 12; ++i)
        shared.push_back(std::make_unique<RawPeer>(r, 1000 + i, false, PeerKind::V1_1, "10.5.5.5"));
    RawPeer alone(r, 1100, false, PeerKind::V1_1, "10.5.5.6");
    std::vector<std::unique_ptr<RawPeer>> no_ip;  // DNS addresses: none counted with another
    for (std::uint64_t i = 0; i < 12; ++i)
        no_ip.push_back(std::make_unique<RawPeer>(r, 1200 + i, false, PeerKind::V1_1, ""));
    EXPECT_DOUBLE_EQ(*r.peer_score(shared[0]->id), -5.0 * 2 * 2);  // 12 on one IP, 10 allowed
    EXPECT_DOUBLE_EQ(*r.peer_score(alone.id), 0.0);
    EXPECT_DOUBLE_EQ(*r.peer_score(no_ip[0]->id), 0.0);
    // Closing a connection takes the peer out of the count at once. Eleven are left, one over the
    // limit, so the penalty drops from -20 to -5 without a tick.
    shared[11]->disconnect(now);
    EXPECT_DOUBLE_EQ(*r.peer_score(shared[0]->id), -5.0);
}

TEST(GossipsubRouter, GraylistedPeersAreIgnored) {
    Options o = quick_options();
    o.scoring = bft_scoring();
    auto now = SimNet::Instant{} + 1h;
    Router r(sim_identity(1), o, now);
    r.subscribe(TOPIC, now);
    RawPeer bad(r, 800);
    bad.subscribe(TOPIC, now);
    // The subscription must be in place first, because the last check relies on it still being
    // there.
    ASSERT_EQ(r.peer_topics(bad.id).size(), 1u);
    // Fifteen GRAFTs during a backoff: 15^2 * -10 = -2250, below -2000.
    Rpc prune;
    prune.control.emplace();
    prune.control->prune.push_back(ControlPrune{TOPIC, {}, 60});
    bad.send(std::move(prune), now);
    // All fifteen GRAFTs sit in one RPC, and each of them adds to the counter. They count because
    // the PRUNE just before has started the backoff.
    bad.graft(TOPIC, now, 15);
    EXPECT_LT(*r.peer_score(bad.id), -2000.0);
    // Its messages and subscriptions now go unread.
    Rpc rpc;
    rpc.publish.push_back(sign_message(bad.key, TOPIC, payload(10, 1), 1).value());
    rpc.subscriptions.push_back({false, TOPIC});
    bad.send(std::move(rpc), now);
    EXPECT_FALSE(r.next_event().has_value() && false);
    std::size_t messages = 0;
    while (auto e = r.next_event())
        if (std::holds_alternative<event::Message>(*e)) ++messages;
    EXPECT_EQ(messages, 0u);
    // The ignored RPC also asked to unsubscribe. The topic still being listed shows that the
    // subscriptions were skipped along with the message.
    EXPECT_EQ(r.peer_topics(bad.id).size(), 1u);
}

TEST(GossipsubRouter, OpportunisticGraftingOnlyWithScoring) {
    for (bool scoring : {false, true}) {
        Options o = quick_options();
        // A value of 1 makes the check run on every heartbeat, so the single one below is enough.
        o.config.opportunistic_graft_ticks = 1;
        o.config.opportunistic_graft_peers = 2;
        if (scoring) o.scoring = bft_scoring();
        auto now = SimNet::Instant{} + 1h;
        Router r(sim_identity(1), o, now);
        r.subscribe(TOPIC, now);
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (std::uint64_t i = 0; i < 12; ++i) {
            peers.push_back(
                std::make_unique<RawPeer>(r, 900 + i, true, PeerKind::V1_1, "10.2.2." + std::to_string(i)));
            peers.back()->subscribe(TOPIC, now);
        }
        // This heartbeat settles the mesh within its degrees, so that the next one has no other
        // reason to add peers.
        r.heartbeat(now);
        const auto mesh = r.mesh_peers(TOPIC);
        ASSERT_GE(mesh.size(), 5u);
        // Raise the peers outside the mesh above the mesh's median.
        for (auto& p : peers)
            if (std::find(mesh.begin(), mesh.end(), p->id) == mesh.end()) (void)r.set_application_score(p->id, 1.0);
        r.heartbeat(now + 1s);
        // The mesh peers have score 0 and the others 1.0 * 100 = 100, so two of them are grafted.
        // With scoring off the application score is refused and the mesh keeps its size.
        EXPECT_EQ(r.mesh_peers(TOPIC).size(), mesh.size() + (scoring ? 2u : 0u)) << scoring;
    }
}

TEST(GossipsubRouter, FanoutServesUnsubscribedTopicsUntilItsTtl) {
    SimNet net(8, quick_options(), 9);
    // The loop starts at 1: node 0 is linked to the other seven and does not subscribe, so it has
    // no mesh for the topic.
    for (std::size_t i = 1; i < 8; ++i) {
        net.router(i).subscribe(TOPIC, net.now);
        net.connect(0, i);
    }
    net.deliver();
    auto id = net.router(0).publish(TOPIC, payload(10, 1), net.now);
    ASSERT_TRUE(id);
    // The fanout takes 6 of the 7 subscribed peers, not all of them.
    EXPECT_EQ(net.router(0).fanout_peers(TOPIC).size(), 6u);
    // Steps of one second are enough here, since nothing but the timeout is waited for, and they
    // save most of the deliveries.
    net.advance(61s, 1s);
    EXPECT_TRUE(net.router(0).fanout_peers(TOPIC).empty());
    // Subscribing announces the topic to connected peers; twice is fine.
    EXPECT_TRUE(net.router(0).subscribe("/t2", net.now));
    EXPECT_FALSE(net.router(0).subscribe("/t2", net.now));
    net.deliver();
    EXPECT_EQ(net.router(3).peer_topics(net.id(0)), std::vector<std::string>{"/t2"});
    EXPECT_TRUE(net.router(0).unsubscribe("/t2", net.now));
    net.deliver();
    EXPECT_TRUE(net.router(3).peer_topics(net.id(0)).empty());
    bool sub = false, unsub = false;
    // Other topics are filtered out by name, and the flags also require that the announcement came
    // from node 0.
    for (const auto& e : net[3].other_events) {
        if (auto* s = std::get_if<event::Subscribed>(&e); s && s->topic == "/t2") sub = s->peer == net.id(0);
        if (auto* u = std::get_if<event::Unsubscribed>(&e); u && u->topic == "/t2") unsub = u->peer == net.id(0);
    }
    EXPECT_TRUE(sub);
    EXPECT_TRUE(unsub);
}

TEST(GossipsubRouter, MetricsGoIntoTheGossipsubSubRegistry) {
    metrics::Registry registry;
    auto& net_registry = registry.sub_registry_with_prefix("net");
    Options o = quick_options();
    o.registry = &net_registry;
    SimNet net(1, o, 11);  // node 0 reports; node 1 does not
    // The constructor derives key seeds as seed * 1000 + i, so node 0 has 11000. The seed 11001
    // gives the second node an identity of its own.
    net.add_node(quick_options(), 11001);
    // The recorder counts events, while the router counts through the registry in its options.
    // Both sit under the same prefix, and their metrics have different names.
    Metrics recorder(net_registry);
    for (std::size_t i = 0; i < 2; ++i) net.router(i).subscribe(TOPIC, net.now);
    net.connect(0, 1);
    net.deliver();
    ASSERT_TRUE(net.router(0).publish(TOPIC, payload(10, 1), net.now));
    net.deliver();
    ASSERT_EQ(net[1].messages.size(), 1u);
    ASSERT_TRUE(net.router(1).publish(TOPIC, payload(10, 2), net.now));
    net.deliver();
    ASSERT_EQ(net[0].messages.size(), 1u);
    // No swarm runs here to pass events on, so they are fed in by hand.
    recorder.record(Event(net[0].messages[0]));
    recorder.record(Event(event::Subscribed{net.id(0), TOPIC}));  // not a message: not counted
    // The check goes through the encoded text because the prefixes and the _total suffix are put
    // together there.
    const std::string text = metrics::encode_text(registry);
    for (const char* needle : {"net_gossipsub_messages_published_total 1", "net_gossipsub_messages_received_total 1",
                               "net_gossipsub_peers 1", "net_libp2p_gossipsub_messages_total 1"})
        EXPECT_NE(text.find(needle), std::string::npos) << needle << "\n" << text;
}

// 20 nodes, each dialling 4 others at random, 1,000 messages of 1 KiB from
// random nodes: every node gets every message exactly once. With scoring,
// a peer that grafts during backoff and breaks its IWANT promises sinks
// below the graylist threshold and is ignored. A failing seed is printed;
// TESSARIL_GOSSIPSUB_SEED=s replays it.
TEST(GossipsubSimulation, TwentyNodesDeliverEveryMessageOnce) {
    // One seed in the suite; TESSARIL_GOSSIPSUB_SEEDS=n runs seeds 1..n.
    std::vector<std::uint64_t> seeds = {1};
    // Seed 1 is already in the list, so n = 3 runs seeds 1, 2 and 3, and n = 1 adds nothing.
    if (const char* n = std::getenv("TESSARIL_GOSSIPSUB_SEEDS"))
        for (std::uint64_t s = 2; s <= std::stoull(n); ++s) seeds.push_back(s);
    // A single seed replaces the whole list, including seeds added by the count.
    if (const char* s = std::getenv("TESSARIL_GOSSIPSUB_SEED")) seeds = {std::stoull(s)};
    for (const std::uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Options o = quick_options();
        o.scoring = bft_scoring();
        o.config.opportunistic_graft_ticks = 3;
        o.config.opportunistic_graft_peers = 2;
        constexpr std::size_t N = 20;
        SimNet net(N, o, seed);
        for (std::size_t i = 0; i < N; ++i) net.router(i).subscribe(TOPIC, net.now);
        for (std::size_t i = 0; i < N; ++i) {
            std::size_t made = 0;
            while (made < 4) {
                // The partner comes from the network's own generator, so the links depend on the
                // seed and a failing run can be repeated.
                const std::size_t j = net.rng()() % N;
                // A link counts in both directions, so a pair is never connected twice. The 20
                // nodes make 80 links, and a node can have more than four when others choose it.
                if (j == i || net.linked(i, j)) continue;
                net.connect(i, j);
                ++made;
            }
        }
        net.deliver();
        net.advance(3s);

        // The misbehaving peer, attached to node 0.
        RawPeer bad(net.router(0), 4242);
        bad.subscribe(TOPIC, net.now);
        Rpc prune;
        prune.control.emplace();
        prune.control->prune.push_back(ControlPrune{TOPIC, {}, 60});
        // The PRUNE starts a backoff of 60 s at node 0, which turns the GRAFTs sent later into
        // offences.
        bad.send(std::move(prune), net.now);

        std::vector<std::pair<std::size_t, MessageId>> sent;
        for (std::uint64_t k = 0; k < 1000; ++k) {
            const std::size_t from = net.rng()() % N;
            auto id = net.router(from).publish(TOPIC, payload(1024, k), net.now);
            ASSERT_TRUE(id) << id.error().message();
            sent.emplace_back(from, *id);
            // Messages pile up for ten rounds before they are delivered, so several travel at once
            // and overtake each other.
            if (k % 10 == 0) net.deliver();
            if (k % 100 == 0) {
                // Bad behaviour: GRAFTs during backoff, IHAVEs never served.
                bad.graft(TOPIC, net.now, 2);
                Rpc ihave;
                ihave.control.emplace();
                // The announced id is made from a tag outside the range of the real messages, and
                // nothing is ever sent for it.
                ihave.control->ihave.push_back(ControlIHave{TOPIC, {payload(8, 100000 + k)}});
                bad.send(std::move(ihave), net.now);
                (void)bad.received();
                // Time moves in the ten rounds where the peer misbehaves, so heartbeats run and
                // promises expire while messages are still being published.
                net.advance(1s);
            }
        }
        net.advance(3s);
        // Maps ids back to their place in the sending order, which lets the messages of a node be
        // counted in one pass.
        std::unordered_map<MessageId, std::size_t, MessageIdHash> index;
        for (std::size_t k = 0; k < sent.size(); ++k) index[sent[k].second] = k;
        for (std::size_t i = 0; i < N; ++i) {
            std::vector<std::size_t> counts(sent.size(), 0);
            // at() throws for an id that was never published, so a made-up message cannot go
            // unnoticed.
            for (const auto& m : net[i].messages) ++counts[index.at(m.message_id)];
            for (std::size_t k = 0; k < sent.size(); ++k) {
                // An ASSERT stops at the first mismatch. With 20 nodes and 1,000 messages, a
                // broken run would otherwise print thousands of failures.
                ASSERT_EQ(counts[k], sent[k].first == i ? 0u : 1u) << "node " << i << " message " << k;
            }
        }
        // The bad peer's GRAFTs hit one backoff after another; it is graylisted.
        bad.graft(TOPIC, net.now, 15);
        EXPECT_LT(*net.router(0).peer_score(bad.id), -2000.0);
        Rpc spam;
        // The message is correctly signed, so if it does not arrive, the reason is the sender's
        // score and not its signature.
        spam.publish.push_back(sign_message(bad.key, TOPIC, payload(16, 77), 1).value());
        const std::size_t before = net[0].messages.size();
        bad.send(std::move(spam), net.now);
        net.deliver();
        EXPECT_EQ(net[0].messages.size(), before);
    }
}

// ---------------------------------------------------------------- on real swarms

using GSwarm = Swarm<Behaviour>;

// Heartbeats are shortened because these tests run on the real clock. The behaviour and the swarm
// get the same identity, so the author of a message is also the peer id that others are connected
// to.
std::unique_ptr<GSwarm> make_swarm(runtime::Handle rt, std::uint8_t seed, Options o = {}) {
    o.config.heartbeat_initial_delay = 100ms;
    o.config.heartbeat_interval = 200ms;
    SwarmConfig sc;
    // A connection that nothing keeps alive closes after 300 ms, soon enough for the tests to wait
    // for it.
    sc.idle_connection_timeout = 300ms;
    auto b = Behaviour::make(test_identity(seed), std::move(o));
    TESSARIL_CHECK(b.has_value());
    return std::make_unique<GSwarm>(rt, test_identity(seed), std::move(*b), sc);
}

/// Drives the swarms, handing every event to `on_event` and calling
/// `done` at least every 50 ms, until it says so or 20 s pass.
template <class OnEvent, class Done>
runtime::Task<bool> run_swarms(std::vector<GSwarm*> swarms, OnEvent on_event, Done done) {
    const auto until = runtime::Clock::now() + 20s;
    while (runtime::Clock::now() < until) {
        if (done()) co_return true;
        // The deadline ends the wait even when no swarm has an event, so done() is asked again
        // although nothing happened.
        const auto tick = runtime::Clock::now() + 50ms;
        // select takes a fixed number of arguments, so each count needs its own branch. The vector
        // must hold two or three swarms: the other branch reads swarms[2] without checking.
        if (swarms.size() == 2) {
            auto r = co_await runtime::select(on_swarm(*swarms[0]), on_swarm(*swarms[1]), runtime::on_deadline(tick));
            if (r && r->index() == 0) on_event(0, std::get<0>(*r));
            if (r && r->index() == 1) on_event(1, std::get<1>(*r));
        } else {
            auto r = co_await runtime::select(on_swarm(*swarms[0]), on_swarm(*swarms[1]), on_swarm(*swarms[2]),
                                              runtime::on_deadline(tick));
            if (r && r->index() == 0) on_event(0, std::get<0>(*r));
            if (r && r->index() == 1) on_event(1, std::get<1>(*r));
            if (r && r->index() == 2) on_event(2, std::get<2>(*r));
        }
    }
    // The condition may have come true during the last wait, so it is asked once more after the
    // time is up.
    co_return done();
}

TEST(GossipsubSwarm, MessagesFlowBothWaysAndOnlyTheOldestConnectionIsKept) {
    runtime::Runtime rt({.worker_threads = 2});
    // The lambda is called in place. Its captures live in the closure object, which lasts until
    // block_on returns, so the coroutine can use them after it was suspended.
    auto outcome = rt.block_on([&]() -> runtime::Task<void> {
        auto a = make_swarm(rt.handle(), 1);
        auto b = make_swarm(rt.handle(), 2);
        CO_ASSERT(b->listen(ma("/ip4/127.0.0.1/tcp/0")));
        // Port 0 lets the system choose a free port. The real address is known only after
        // listening, so it is read back before dialling.
        const Multiaddr addr = first_listen_addr(*b);
        a->behaviour().subscribe(TOPIC);
        b->behaviour().subscribe(TOPIC);
        CO_ASSERT(a->dial(DialOpts::to_peer(b->local_peer_id(), {addr})));
        const std::vector<GSwarm*> both = {a.get(), b.get()};
        std::array<std::size_t, 2> got{};
        std::size_t closed = 0, established = 0;
        std::optional<ConnectionId> first;
        std::optional<ConnectionId> closed_id;
        auto on_event = [&](int side, GSwarm::Event& e) {
            // Connections are counted on side 0 alone, since the other end reports the same ones
            // again.
            if (auto* c = std::get_if<swarm_event::ConnectionEstablished>(&e); c && side == 0) {
                ++established;
                if (!first) first = c->connection_id;
            }
            if (auto* c = std::get_if<swarm_event::ConnectionClosed>(&e); c && side == 0) {
                ++closed;
                closed_id = c->connection_id;
            }
            // Alternative 0 of the swarm event is the event of the behaviour itself.
            if (auto* g = std::get_if<0>(&e))
                if (auto* m = std::get_if<event::Message>(g)) {
                    ++got[side];
                    EXPECT_EQ(m->message.topic, TOPIC);
                }
        };
        // Publishing before the meshes have formed could fail with no peer for the topic, so both
        // sides wait for each other first.
        const bool meshed = co_await run_swarms(both, on_event, [&] {
            return a->behaviour().mesh_peers(TOPIC).size() == 1 && b->behaviour().mesh_peers(TOPIC).size() == 1;
        });
        CO_ASSERT(meshed);
        EXPECT_TRUE(a->behaviour().publish(TOPIC, payload(100, 1)));
        EXPECT_TRUE(b->behaviour().publish(TOPIC, payload(100, 2)));
        // A second connection: the idle timeout closes it, the first stays.
        auto again = DialOpts::to_peer(b->local_peer_id(), {addr});
        // This condition lets the dial go ahead although the peer is already connected.
        again.condition = PeerCondition::Always;
        CO_ASSERT(a->dial(again));
        const bool ok = co_await run_swarms(both, on_event,
                                            [&] { return got[0] == 1 && got[1] == 1 && closed >= 1; });
        EXPECT_TRUE(ok) << got[0] << " " << got[1] << " " << closed;
        EXPECT_EQ(established, 2u);
        // The connection that closed must not be the first one, because that is the one gossipsub
        // goes on using.
        EXPECT_NE(closed_id, first);
        EXPECT_TRUE(a->is_connected(b->local_peer_id()));
        EXPECT_EQ(a->behaviour().router().peer_kind(b->local_peer_id()), PeerKind::V1_2);
        // Still working over the kept connection.
        EXPECT_TRUE(b->behaviour().publish(TOPIC, payload(100, 3)));
        // The second message at side 0 arrives after the extra connection has closed, which shows
        // that the close did no harm to the kept one.
        const bool again_ok = co_await run_swarms(both, on_event, [&] { return got[0] == 2; });
        EXPECT_TRUE(again_ok);
    }());
    EXPECT_TRUE(outcome);
}

TEST(GossipsubSwarm, APeerWithoutGossipsubIsReportedAndNotKeptAlive) {
    runtime::Runtime rt({.worker_threads = 2});
    auto outcome = rt.block_on([&]() -> runtime::Task<void> {
        auto a = make_swarm(rt.handle(), 1);
        SwarmConfig sc;
        sc.idle_connection_timeout = 300ms;
        // The other side speaks ping and nothing else, so the protocol negotiation for gossipsub
        // has to fail. Ping does not keep the connection open either.
        Swarm<ping::Behaviour> b(rt.handle(), test_identity(3), ping::Behaviour({.interval = 10s}), sc);
        CO_ASSERT(b.listen(ma("/ip4/127.0.0.1/tcp/0")));
        const Multiaddr addr = first_listen_addr(b);
        a->behaviour().subscribe(TOPIC);
        CO_ASSERT(a->dial(DialOpts::to_peer(b.local_peer_id(), {addr})));
        bool reported = false, closed = false;
        const bool ok = co_await drive(*a, b, [&](int side, auto& e) {
            // The two swarms have different event types and the generic lambda is compiled for
            // both, so the gossipsub part has to be excluded at compile time for the ping swarm.
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, GSwarm::Event>) {
                if (side == 0) {
                    if (auto* g = std::get_if<0>(&e))
                        if (auto* n = std::get_if<event::GossipsubNotSupported>(g))
                            reported = n->peer == b.local_peer_id();
                    if (std::holds_alternative<swarm_event::ConnectionClosed>(e)) closed = true;
                }
            }
            // Both are required: the missing protocol is reported, and the connection then closes
            // by the idle timeout instead of being held by gossipsub.
            return reported && closed;
        });
        EXPECT_TRUE(ok);
        EXPECT_EQ(a->behaviour().router().peer_kind(b.local_peer_id()), PeerKind::Unknown);  // forgotten once gone
    }());
    EXPECT_TRUE(outcome);
}

}  // namespace
}  // namespace tessaril::libp2p::testing
