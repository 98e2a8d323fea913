// The network task over real loopback swarms: four nodes joined as
// persistent peers carrying every channel (the largest message and one
// byte more), the author of a forwarded message, value-sync requests and
// replies, proof verdicts, the persistent-peer controls, the state dump,
// a listen failure and the stop.

#include <algorithm>
#include <set>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "task_support.hpp"
#include "test_support.hpp"

namespace {

using namespace tasktest;
using net::Channel;
using net::Event;
using tessaril::Bytes;
using tessaril::proto::SharedBytes;

// Counts whole-line matches, so a message with anything added before or after it is not counted.
// The tests compare the result with exact numbers to show that a line was logged once and not
// repeated.
std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Counts the PeerConnected events recorded for `p` since the node started, not the connections
// open now: the collector only appends to the list. A peer that connects, leaves and connects
// again under the same id therefore gives 2, and a disconnect does not lower the number.
std::size_t connected_to(const Node& n, const net::EnginePeerId& p) {
    auto c = n.of<Event::PeerConnected>();
    return static_cast<std::size_t>(std::count_if(c.begin(), c.end(), [&](const auto& e) { return e.peer == p; }));
}

// Looks for a received message by channel, author, length and its first and last bytes; the bytes
// between are not compared. A payload is recognised by its size and fill, so cases sharing a
// channel must differ in at least one of them.
bool got(const Node& n, Channel ch, const net::EnginePeerId& from, std::size_t size, std::uint8_t fill) {
    auto match = [&](const auto& m) {
        // The size test comes before the byte tests, so the index `size - 1` is within the data.
        // For size 0 the byte tests are skipped, since there is no first byte and `size - 1` would
        // wrap around.
        return m.channel == ch && m.from == from && m.data.size() == size &&
               (size == 0 || (m.data.view()[0] == fill && m.data.view()[size - 1] == fill));
    };
    // Liveness messages arrive as an event type of their own. The other channels, Sync and
    // ProposalParts included, are looked up among the ConsensusMessage events and told apart by
    // the channel field.
    if (ch == Channel::Liveness) {
        auto l = n.of<Event::LivenessMessage>();
        return std::any_of(l.begin(), l.end(), match);
    }
    auto c = n.of<Event::ConsensusMessage>();
    return std::any_of(c.begin(), c.end(), match);
}

constexpr std::size_t MIB = 1024 * 1024;

// `broadcast` chooses the control call: true sends through `broadcast`, false through `publish`.
// Size and fill are what `got` later uses to recognise the message at the receivers.
struct Case { Channel channel; std::size_t size; std::uint8_t fill; bool broadcast; };
// Built outside the coroutines: gcc 12 mangles braced lists in coroutine frames.
std::vector<Case> channel_cases() {
    // The second ProposalParts case is 4 * 1048576 = 4194304 bytes, exactly the limit named in the
    // error the test expects for one byte more. Raising it would turn a delivery case into a
    // refused one.
    return {
        {Channel::Consensus, 250, 0x11, false},
        {Channel::Liveness, 300, 0x22, false},
        {Channel::ProposalParts, MIB, 0x33, false},
        {Channel::ProposalParts, 4 * MIB, 0x44, false},
        {Channel::Sync, 120, 0x55, true},
    };
}
// The topics a node's dump should list under the loopback configuration. Sync is not among them,
// although the test also carries a message on that channel. Being a set, it is compared without
// regard to order.
std::set<std::string> consensus_topics() { return {"/consensus", "/liveness", "/proposal_parts"}; }
// Searched for as substrings of the encoded registry, so a shortened name works as a prefix: the
// last entry is satisfied by any series whose name goes on after `gossipsub_`.
std::vector<std::string> expected_series() {
    return {"rarodadezuva_network_libp2p_bandwidth_total", "rarodadezuva_discovery_total_dials",
            "rarodadezuva_network_discovered_peers", "rarodadezuva_network_local_node_info",
            "rarodadezuva_network_gossipsub_"};
}
// A validator set with a single entry holding the caller's key. The proof test passes the same key
// with its verdicts, so that the verified key is one the set contains.
std::vector<net::ValidatorInfo> one_validator(const Bytes& key) { return {net::ValidatorInfo{"B0B0", key, 10}}; }

/// Joins each node to the ones before it through UpdatePersistentPeers.
rt::Task<bool> join_all(std::vector<std::shared_ptr<Node>>& nodes) {
    // Node i dials only nodes with a lower index, so each pair is dialled from one side: four
    // nodes make 1 + 2 + 3 = 6 dials. The inner order also fixes the order of each node's
    // persistent peers, which the dump is compared with later.
    for (std::size_t i = 1; i < nodes.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
            auto r = co_await nodes[i]->ctrl->add_persistent_peer(nodes[j]->addr);
            // Two results are nested here: the outer one fails when the task gave no answer, the
            // inner one when it answered but refused the peer. The outer one has to be tested
            // first, because the inner one exists only if it succeeded.
            if (!r || !*r) co_return false;
        }
    // The count must be exactly 1 in both directions. A second PeerConnected event for a pair
    // makes it 2, and as counts do not go down, the wait would then run to its 20 s limit and
    // return false.
    const bool ok = co_await until([&] {
        for (const auto& a : nodes)
            for (const auto& b : nodes)
                if (a != b && connected_to(*a, b->id) != 1) return false;
        return true;
    });
    co_return ok;
}

TEST(NetworkTask, FourNodesCarryEveryChannelToEveryOtherNode) {
    rt::Runtime runtime({.worker_threads = 4});
    GlobalCapture capture;
    // The coroutine reaches its captures through the lambda object, which is a temporary living
    // until the end of this full expression. That suffices because block_on returns only once the
    // coroutine has finished; keeping the task for later would leave its captures dangling.
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        std::vector<std::shared_ptr<Node>> nodes;
        // Seeds run from 1 while indices run from 0, so `nodes[3]` is seed 4 and gets the default
        // moniker "node4" that the dump is checked for.
        for (std::uint8_t s = 1; s <= 4; ++s) nodes.push_back(co_await start(runtime.handle(), s, loopback_config()));
        // `start` returns a node even when it did not listen, leaving `addr` unset. Checking here
        // makes a failed listen show up as such, rather than as a failed join.
        for (const auto& n : nodes) CO_ASSERT(!n->addr.to_string().empty());
        CO_ASSERT(co_await join_all(nodes));
        for (const auto& n : nodes) EXPECT_EQ(n->of<Event::PeerConnected>().size(), 3u);

        // Gossipsub needs its meshes before a publication reaches everyone.
        co_await rt::sleep_for(1500ms);
        auto& a = *nodes[0];
                const auto cases = channel_cases();
        for (const auto& c : cases) {
            SharedBytes data(Bytes(c.size, c.fill));
            bool sent = false;
            // The result tells only that the task took the command, not that the message went out.
            // Delivery is established further down, from the events of the receiving nodes.
            if (c.broadcast) sent = static_cast<bool>(co_await a.ctrl->broadcast(c.channel, std::move(data)));
            else sent = static_cast<bool>(co_await a.ctrl->publish(c.channel, std::move(data)));
            CO_ASSERT(sent);
        }
        // 4 * 1048576 + 1 = 4194305 bytes, one over the limit. The call still succeeds, because
        // the size is refused inside the task and reported in its log, so the refusal has to be
        // looked for there.
        auto over = co_await a.ctrl->publish(Channel::ProposalParts, SharedBytes(Bytes(4 * MIB + 1, 0x66)));
        CO_ASSERT(over);
        CO_ASSERT(co_await until([&] {
            // Starts at 1 because node 0 is the sender. Five cases at three receivers make fifteen
            // deliveries, and the wait ends when the last of them has been collected.
            for (std::size_t i = 1; i < nodes.size(); ++i)
                for (const auto& c : cases)
                    if (!got(*nodes[i], c.channel, a.id, c.size, c.fill)) return false;
            return true;
        }));
        const auto messages = capture.messages("qor_rarodadezuva_network");
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
            return m == "Error publishing message: message too large: 4194305 bytes, the limit is 4194304";
        }));
        // The size distinguishes this message from the 4 MiB one on the same channel, and the fill
        // 0x66 is used by no other case.
        for (std::size_t i = 1; i < nodes.size(); ++i) EXPECT_FALSE(got(*nodes[i], Channel::ProposalParts, a.id, 4 * MIB + 1, 0x66));

        // The dump: the persistent peers as added, the three identified peers.
        auto dump = co_await nodes[3]->ctrl->dump_state();
        CO_ASSERT(dump);
        EXPECT_EQ(dump->peers.size(), 3u);
        std::vector<lp::Multiaddr> added;
        for (std::size_t i = 0; i < 3; ++i) added.push_back(nodes[i]->addr);
        // Compares element by element, so the order counts too: the dump must list the peers in
        // the order `join_all` added them, nodes 0, 1, 2.
        EXPECT_EQ(dump->persistent_peer_addrs, added);
        CO_ASSERT(dump->persistent_peer_ids.size() == 3u);
        // The ids come out ordered by their engine form, not by the libp2p type they are stored
        // as. The comparator therefore converts both sides before comparing.
        EXPECT_TRUE(std::is_sorted(dump->persistent_peer_ids.begin(), dump->persistent_peer_ids.end(),
                                   [](const lp::PeerId& x, const lp::PeerId& y) {
                                       return net::peer_id_from_libp2p(x) < net::peer_id_from_libp2p(y);
                                   }));
        EXPECT_EQ(dump->local_node.moniker, "node4");
        EXPECT_EQ(dump->local_node.subscribed_topics, consensus_topics());

        // Adding an address twice, removing an unknown one.
        auto again = co_await nodes[3]->ctrl->add_persistent_peer(nodes[0]->addr);
        // The command itself is answered, so the outer result holds; the refusal is the inner one.
        // The same shape applies to the unknown removal below.
        CO_ASSERT(again && !*again);
        EXPECT_EQ(again->error().message(), "Persistent peer already exists");
        // The peer id is that of a persistent peer, but the address uses port 9. The expected "not
        // found" shows that removal goes by the whole address and not by the peer id alone.
        auto unknown = co_await nodes[3]->ctrl->remove_persistent_peer(maddr("/ip4/127.0.0.1/tcp/9/p2p/" + nodes[0]->lp_id.to_base58()));
        CO_ASSERT(unknown && !*unknown);
        EXPECT_EQ(unknown->error().message(), "Persistent peer not found");

        // Each start opened its network and discovery series, bytes counted.
        const auto text = a.registry.encode();
        for (const auto& name : expected_series())
            EXPECT_NE(text.find(name), std::string::npos) << name;

        for (auto& n : nodes) CO_ASSERT(co_await n->ctrl->wait_shutdown());
        // `ended` is set by the collector once the event queue closes, which may be a little after
        // wait_shutdown returns, hence the polling.
        for (auto& n : nodes) CO_ASSERT(co_await until([&] { return n->has_ended(); }));
        // A stopped task takes no more messages.
        auto late = co_await a.ctrl->publish(Channel::Consensus, SharedBytes(Bytes(1, 0x01)));
        EXPECT_FALSE(late);
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

TEST(NetworkTask, AForwardedMessageNamesItsAuthor) {
    rt::Runtime runtime({.worker_threads = 2});
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        auto a = co_await start(runtime.handle(), 11, loopback_config());
        auto b = co_await start(runtime.handle(), 12, loopback_config());
        auto c = co_await start(runtime.handle(), 13, loopback_config());
        // A line: a - b - c.
        CO_ASSERT(co_await a->ctrl->add_persistent_peer(b->addr));
        // Both ends dial the middle node and neither is given the other's address. Only the
        // command's answer is checked here; the wait that follows establishes the connections,
        // seen from b's side.
        CO_ASSERT(co_await c->ctrl->add_persistent_peer(b->addr));
        CO_ASSERT(co_await until([&] { return connected_to(*b, a->id) == 1 && connected_to(*b, c->id) == 1; }));
        co_await rt::sleep_for(1500ms);
        CO_ASSERT(co_await a->ctrl->publish(Channel::Consensus, SharedBytes(Bytes(250, 0x7a))));
        CO_ASSERT(co_await until([&] { return got(*c, Channel::Consensus, a->id, 250, 0x7a); }));
        // With no direct connection between c and a, the message can only have come through b.
        EXPECT_EQ(connected_to(*c, a->id), 0u);
        // The counterpart of the wait above: the message must not be attributed to b, the
        // neighbour that passed it on.
        EXPECT_FALSE(got(*c, Channel::Consensus, b->id, 250, 0x7a));
        for (auto* n : {a.get(), b.get(), c.get()}) CO_ASSERT(co_await n->ctrl->wait_shutdown());
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

TEST(NetworkTask, ValueSyncRequestsAndReplies) {
    rt::Runtime runtime({.worker_threads = 2});
    GlobalCapture capture;
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        auto a = co_await start(runtime.handle(), 21, loopback_config());
        auto b = co_await start(runtime.handle(), 22, loopback_config());
        auto off_config = loopback_config();
        off_config.sync_enabled = false;
        auto off = co_await start(runtime.handle(), 23, off_config);
        CO_ASSERT(co_await a->ctrl->add_persistent_peer(b->addr));
        CO_ASSERT(co_await until([&] { return connected_to(*a, b->id) == 1; }));

        auto id = co_await a->ctrl->sync_request(b->id, SharedBytes(Bytes(3, 0x01)));
        CO_ASSERT(id);
        // Each call copies the events collected so far, so a reference into the result ends with
        // the statement. That is why the requests below are copied into locals.
        auto requests = [&] { return b->of<Event::Sync>(); };
        CO_ASSERT(co_await until([&] { return !requests().empty(); }));
        const auto req = std::get<net::SyncMessage::Request>(requests().front().message.message);
        EXPECT_EQ(req.peer, a->id);
        EXPECT_EQ(Bytes(req.body.view().begin(), req.body.view().end()), Bytes(3, 0x01));
        // The reply is addressed by the number carried in b's own event. The number a was given
        // for the same request is checked on the response instead.
        CO_ASSERT(co_await b->ctrl->sync_reply(req.request_id, SharedBytes(Bytes(2, 0x09))));
        CO_ASSERT(co_await until([&] { return !a->of<Event::Sync>().empty(); }));
        const auto resp = std::get<net::SyncMessage::Response>(a->of<Event::Sync>().front().message.message);
        EXPECT_EQ(resp.request_id, *id);  // the outbound number the request was given
        EXPECT_EQ(resp.peer, b->id);
        EXPECT_EQ(Bytes(resp.body.view().begin(), resp.body.view().end()), Bytes(2, 0x09));

        // A second reply to the same request finds nothing.
        CO_ASSERT(co_await b->ctrl->sync_reply(req.request_id, SharedBytes(Bytes(1, 0x07))));
        CO_ASSERT(co_await until([&] {
            auto m = capture.messages("qor_rarodadezuva_network");
            return count_of(m, "Received Sync reply for unknown request ID") == 1;
        }));

        // A reply whose requester has gone: its channel is closed by then.
        auto id2 = co_await a->ctrl->sync_request(b->id, SharedBytes(Bytes(1, 0x04)));
        CO_ASSERT(id2);
        CO_ASSERT(co_await until([&] { return requests().size() == 2; }));
        // Events are appended in order of arrival, so the last one is the second request; the
        // first has already been answered.
        const auto req2 = std::get<net::SyncMessage::Request>(requests().back().message.message);
        CO_ASSERT(co_await a->ctrl->wait_shutdown());
        CO_ASSERT(co_await until([&] { return !b->of<Event::PeerDisconnected>().empty(); }));
        co_await rt::sleep_for(100ms);
        CO_ASSERT(co_await b->ctrl->sync_reply(req2.request_id, SharedBytes(Bytes(1, 0x05))));
        CO_ASSERT(co_await until([&] {
            auto m = capture.messages("qor_rarodadezuva_network");
            // The capture is not cleared within the test, so the line from the second reply above
            // still counts as 1. This reply adds one more in either wording, depending on whether
            // b still holds the request when the reply is made, and the sum becomes 2.
            return count_of(m, "Error replying to Sync request: Failed to send response") +
                       count_of(m, "Received Sync reply for unknown request ID") == 2;
        }));

        // Value sync off: the requester's wait ends in an error; nothing is sent.
        auto refused = co_await off->ctrl->sync_request(b->id, SharedBytes(Bytes(1, 0x01)));
        EXPECT_FALSE(refused);
        CO_ASSERT(co_await b->ctrl->wait_shutdown());
        CO_ASSERT(co_await off->ctrl->wait_shutdown());
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

TEST(NetworkTask, ProofVerdicts) {
    rt::Runtime runtime({.worker_threads = 2});
    GlobalCapture capture;
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        auto a = co_await start(runtime.handle(), 31, loopback_config());
        auto b = co_await start(runtime.handle(), 32, loopback_config());
        CO_ASSERT(co_await a->ctrl->add_persistent_peer(b->addr));
        CO_ASSERT(co_await until([&] { return connected_to(*a, b->id) == 1; }));
        const Bytes key(32, 0xab);
        CO_ASSERT(co_await a->ctrl->update_validator_set(one_validator(key)));

        // A verdict for a peer that has gone leaves nothing behind.
        const auto gone = net::peer_id_from_libp2p(keypair(99).public_key().to_peer_id());
        // No node is started with seed 99, so this id belongs to no connected peer. The verdict is
        // accepted as a command and dropped inside the task, which the log count below confirms.
        CO_ASSERT(co_await a->ctrl->validator_proof_verified(gone, net::ProofVerificationResult::Valid, key));
        // A connected peer's valid proof makes it a validator.
        CO_ASSERT(co_await a->ctrl->validator_proof_verified(b->id, net::ProofVerificationResult::Valid, key));
        // There is no polling between the verdict and this dump: the checks rely on the task
        // handling the commands of one handle in the order they were awaited.
        auto dump = co_await a->ctrl->dump_state();
        CO_ASSERT(dump);
        // The dump keys its peers by libp2p id, while the control calls take the engine id.
        // Checking first keeps `at` from throwing when the peer is absent.
        CO_ASSERT(dump->peers.contains(b->lp_id));
        EXPECT_TRUE(dump->peers.at(b->lp_id).peer_type.is_validator);
        EXPECT_EQ(dump->validators.size(), 1u);
        auto m = capture.messages("qor_rarodadezuva_network");
        EXPECT_EQ(count_of(m, "Dropping verified proof of a peer no longer connected"), 1u);

        // Invalid: the peer is disconnected.
        CO_ASSERT(co_await a->ctrl->validator_proof_verified(b->id, net::ProofVerificationResult::Invalid, std::nullopt));
        CO_ASSERT(co_await until([&] { return !a->of<Event::PeerDisconnected>().empty(); }));
        // `messages` returns a snapshot, so it has to be taken again to include lines logged since
        // the first one.
        m = capture.messages("qor_rarodadezuva_network");
        EXPECT_EQ(count_of(m, "Invalid validator proof, disconnecting peer"), 1u);
        CO_ASSERT(co_await a->ctrl->wait_shutdown());
        CO_ASSERT(co_await b->ctrl->wait_shutdown());
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

TEST(NetworkTask, StartUpFailures) {
    rt::Runtime runtime({.worker_threads = 2});
    GlobalCapture capture;
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        auto a = co_await start(runtime.handle(), 41, loopback_config());
        CO_ASSERT(!a->addr.to_string().empty());
        // The same port again: the task logs and ends; sends fail afterwards.
        const auto bound = a->of<Event::Listening>().front().address;
        // The address comes from the Listening event, so it has the port the system assigned in
        // place of the 0 asked for. Node a still holds that port, which makes this listen fail.
        auto b = co_await start(runtime.handle(), 42, loopback_config(bound.to_string()));
        CO_ASSERT(co_await until([&] { return b->has_ended(); }));
        // Read without the lock: `has_ended` has returned true under it, and the collector adds
        // nothing after setting that flag.
        EXPECT_TRUE(b->events.empty());
        const auto m = capture.messages("qor_rarodadezuva_network");
        // Only the beginning is compared, because the rest is the error text for the failed bind.
        EXPECT_TRUE(std::any_of(m.begin(), m.end(), [&](const std::string& s) {
            return s.starts_with("Error listening on " + bound.to_string() + ": ");
        }));
        auto late = co_await b->ctrl->publish(Channel::Consensus, SharedBytes(Bytes(1, 0x01)));
        CO_ASSERT(!late);
        EXPECT_EQ(late.error().message(), "channel closed");
        EXPECT_FALSE(co_await b->ctrl->wait_shutdown());
        CO_ASSERT(co_await a->ctrl->wait_shutdown());

        // The draft-29 "/quic" selects QUIC but is not spoken: the listen
        // fails and the task ends.
        auto config = loopback_config("/ip4/127.0.0.1/udp/0/quic");
        // The transport is set along with the address, as in `quic_config`; the helper fills in
        // only the listen address.
        config.transport = net::TransportProtocol::Quic;
        auto q = co_await start(runtime.handle(), 43, std::move(config));
        CO_ASSERT(co_await until([&] { return q->has_ended(); }));
        const auto after = capture.messages("qor_rarodadezuva_network");
        EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const std::string& s) {
            return s == "Error listening on /ip4/127.0.0.1/udp/0/quic: Multiaddr is not supported: /ip4/127.0.0.1/udp/0/quic";
        }));
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

net::Config quic_config() {
    auto c = loopback_config("/ip4/127.0.0.1/udp/0/quic-v1");
    c.transport = net::TransportProtocol::Quic;
    return c;
}

// Two QUIC nodes: joined as persistent peers, a consensus message crosses,
// bytes are counted under the QUIC stack; a /tcp persistent peer cannot be
// reached from a QUIC node.
TEST(NetworkTask, TwoNodesOverQuic) {
    rt::Runtime runtime({.worker_threads = 4});
    GlobalCapture capture;
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        auto a = co_await start(runtime.handle(), 51, quic_config());
        auto b = co_await start(runtime.handle(), 52, quic_config());
        auto t = co_await start(runtime.handle(), 53, loopback_config());
        CO_ASSERT(!a->addr.to_string().empty() && !b->addr.to_string().empty());
        EXPECT_NE(b->addr.to_string().find("/udp/"), std::string::npos);
        CO_ASSERT(co_await a->ctrl->add_persistent_peer(b->addr));
        // The command is accepted even though this node cannot dial a /tcp address. The failure
        // comes later, from the dial itself, and appears in the log.
        CO_ASSERT(co_await a->ctrl->add_persistent_peer(t->addr));
        CO_ASSERT(co_await until([&] { return connected_to(*a, b->id) == 1 && connected_to(*b, a->id) == 1; }));
        co_await rt::sleep_for(1500ms);  // the gossipsub mesh
        CO_ASSERT(co_await a->ctrl->publish(Channel::Consensus, SharedBytes(Bytes(250, 0x5c))));
        CO_ASSERT(co_await until([&] { return got(*b, Channel::Consensus, a->id, 250, 0x5c); }));
        // The /tcp peer: a transport error, logged, and no connection.
        const std::string refused = "Multiaddr is not supported: " + t->addr.to_string();
        CO_ASSERT(co_await until([&] {
            const auto m = capture.messages("qor_rarodadezuva_network");
            return std::any_of(m.begin(), m.end(), [&](const std::string& s) {
                // The dial error wraps the transport's own message, so the start and the refused
                // address are matched separately and the text between them is left open.
                return s.starts_with("Error dialing peer: transport failed") && s.find(refused) != std::string::npos;
            });
        }));
        EXPECT_EQ(connected_to(*a, t->id), 0u);
        EXPECT_EQ(connected_to(*t, a->id), 0u);
        const auto text = a->registry.encode();
        // The closing quote is part of the search, so the label must be exactly this protocol
        // stack and not a longer one that begins the same way.
        EXPECT_NE(text.find("rarodadezuva_network_libp2p_bandwidth_total{protocols=\"/ip4/udp/quic-v1\""),
                  std::string::npos)
            << text;
        for (auto* n : {a.get(), b.get(), t.get()}) CO_ASSERT(co_await n->ctrl->wait_shutdown());
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

// Adds up the bandwidth counter over all its label sets. The brace in the prefix leaves out the
// HELP and TYPE lines, and the value is taken after the last space: a line ending in `"} 12` adds
// 12.
double bandwidth_total(const std::string& exposition) {
    double total = 0;
    std::istringstream in(exposition);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("rarodadezuva_network_libp2p_bandwidth_total{")) total += std::stod(line.substr(line.rfind(' ') + 1));
    return total;
}

/// promtool's verdict on the text: empty when it accepts it (or is not installed).
std::string promtool_check(const std::string& text) {
    const std::string promtool = TESSARIL_PROMTOOL;
    // A missing tool yields the same empty string as an accepted text, so the test also passes on
    // machines without promtool.
    if (promtool.empty() || ::access(promtool.c_str(), X_OK) != 0) return {};
    // A writable array, because mkstemp replaces the trailing X characters in place; the finished
    // name is then used for the command and the removal.
    char path[] = "/tmp/tessaril-network-task-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    // A short write counts as a failure, so promtool is not run on a truncated text.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) return "write failed";
    // Standard error is merged into the pipe so that promtool's complaints end up in the returned
    // string, and so in the test's failure message.
    const std::string cmd = promtool + " check metrics < " + path + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::string output;
    char buf[512];
    while (pipe && std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
    // pclose gives the command's wait status, which is 0 only for a normal exit with code 0. A
    // pipe that could not be opened counts as -1 and is reported as a failure too.
    const int status = pipe ? ::pclose(pipe) : -1;
    ::unlink(path);
    return status == 0 ? std::string() : "promtool: " + output;
}

TEST(NetworkTask, ConfiguredPersistentPeersAreDialledAtTheFirstTickAndAfterARestart) {
    rt::Runtime runtime({.worker_threads = 2});
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        auto a = co_await start(runtime.handle(), 51, loopback_config());
        auto config = loopback_config();
        config.persistent_peers.push_back(a->addr);
        // `config` is copied into the call, not moved, because the restart below uses it again.
        auto b = co_await start(runtime.handle(), 52, config);
        CO_ASSERT(co_await until([&] { return connected_to(*b, a->id) == 1 && connected_to(*a, b->id) == 1; }, 5s));
        const double before = bandwidth_total(a->registry.encode());
        EXPECT_GT(before, 0.0);

        // Stopped and started again: connected again at its first tick.
        CO_ASSERT(co_await b->ctrl->wait_shutdown());
        // Waits until a has seen b leave, so that the restarted node's connection is a new one and
        // not an overlap with the old.
        CO_ASSERT(co_await until([&] { return !a->of<Event::PeerDisconnected>().empty(); }));
        // The same seed gives the same key and so the same peer id. Node a therefore counts 2
        // connections for that id, while the new Node object starts with an empty event list and
        // counts 1.
        auto again = co_await start(runtime.handle(), 52, config);
        CO_ASSERT(co_await until([&] { return connected_to(*again, a->id) == 1 && connected_to(*a, again->id) == 2; }, 5s));
        // a kept running, so its counters carry on from `before`, and the second connection must
        // have added bytes.
        EXPECT_GT(bandwidth_total(a->registry.encode()), before);
        EXPECT_EQ(promtool_check(a->registry.encode()), "");

        // Removing the persistent peer disconnects a peer we dialled.
        auto removed = co_await again->ctrl->remove_persistent_peer(a->addr);
        CO_ASSERT(removed && *removed);
        // The first disconnect came from stopping b, the second from this removal.
        CO_ASSERT(co_await until([&] { return a->of<Event::PeerDisconnected>().size() == 2; }));
        auto dump = co_await again->ctrl->dump_state();
        CO_ASSERT(dump);
        EXPECT_TRUE(dump->persistent_peer_addrs.empty());
        EXPECT_TRUE(dump->persistent_peer_ids.empty());
        CO_ASSERT(co_await again->ctrl->wait_shutdown());
        CO_ASSERT(co_await a->ctrl->wait_shutdown());
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

TEST(NetworkTask, ThePeerTableIsLoggedEveryFifthTick) {
    rt::Runtime runtime({.worker_threads = 2});
    GlobalCapture capture;
    auto outcome = runtime.block_on([&]() -> rt::Task<void> {
        // Taken before the first start, so the time measured below includes the start-up and
        // cannot come out shorter than the wait for the table.
        const auto started = rt::Clock::now();
        auto a = co_await start(runtime.handle(), 61, loopback_config());
        auto b = co_await start(runtime.handle(), 62, loopback_config());
        CO_ASSERT(co_await a->ctrl->add_persistent_peer(b->addr));
        auto tables = [&] {
            std::vector<std::string> out;
            for (const auto& m : capture.messages("qor_rarodadezuva_network"))
                if (m.starts_with("Network peer state\n")) out.push_back(m);
            return out;
        };
        // Both nodes log into the one process-wide capture, so their tables are collected
        // together. The 15 s limit leaves room beyond the fifth tick.
        CO_ASSERT(co_await until([&] { return tables().size() >= 2; }, 15s));
        // The first at the fifth tick (about 4 s, the first tick being at once).
        EXPECT_GE(rt::Clock::now() - started, 3s);
        // The flags gather over all tables, so it does not matter which node logged first. The
        // names searched for are the default monikers `start` builds from seeds 61 and 62.
        bool own = false, peer = false;
        for (const auto& t : tables()) {
            own = own || t.find("node61") != std::string::npos;
            peer = peer || t.find("node62") != std::string::npos;
        }
        EXPECT_TRUE(own && peer);
        CO_ASSERT(co_await a->ctrl->wait_shutdown());
        CO_ASSERT(co_await b->ctrl->wait_shutdown());
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

}  // namespace
