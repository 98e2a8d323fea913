// Our gossipsub node as a test peer for js-libp2p: identify and gossipsub,
// driven by commands on stdin, reporting on stdout, one line each.
//
//   gossip_peer [payload-id]     payload-id: ids are the gossip network's
//                                (SipHash-1-3 of the length and the payload)
//   prints  "listening <addr>"
//   stdin   "dial <addr>"              dials it
//           "sub <topic>"              subscribes
//           "pub <topic> <hex>"        prints "published <id hex>" or "publish-failed <text>"
//           "pubsize <topic> <bytes>"  publishes that many bytes, reports the same way
//           "mesh <topic>"             prints "mesh <topic> <peers in the mesh>"
//   prints  "msg <topic> <author> <data hex> <id hex> <from>" per message received,
//           "subscribed <peer> <topic>" per subscription learned
//   ends at stdin EOF.

#include <iostream>
#include <sstream>
#include <string>

#include "tessaril/hashes/siphash.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/libp2p/compose.hpp"
#include "tessaril/libp2p/gossipsub.hpp"
#include "tessaril/libp2p/identify.hpp"
#include "tessaril/runtime/mpsc.hpp"

using namespace tessaril;
using namespace tessaril::libp2p;

namespace {

using Node = Composed<identify::Behaviour, gossipsub::Behaviour>;
using NodeSwarm = Swarm<Node>;

void say(const std::string& line) { std::cout << line << std::endl; }

gossipsub::MessageId payload_id(const gossipsub::GossipMessage& m) {
    hashes::SipHasher13 h(0, 0);
    h.update_u64(m.data.size());
    h.update(m.data);
    const std::uint64_t v = h.finish();
    gossipsub::MessageId id(8);
    for (int i = 0; i < 8; ++i) id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return id;
}

void publish(NodeSwarm& s, const std::string& topic, Bytes data) {
    auto r = s.behaviour().get<1>()->publish(topic, std::move(data));
    if (r) say("published " + hex::encode(*r));
    else say("publish-failed " + r.error().message());
}

void command(NodeSwarm& s, const std::string& line) {
    std::istringstream in(line);
    std::string verb, a, b;
    in >> verb >> a >> b;
    auto& gs = *s.behaviour().get<1>();
    if (verb == "dial") {
        auto addr = Multiaddr::parse(a);
        if (!addr) return say("dial-failed bad address");
        auto opts = addr->peer_id() ? DialOpts::to_peer(*addr->peer_id(), {*addr}) : DialOpts::to_address(*addr);
        if (auto r = s.dial(std::move(opts)); !r) say("dial-failed " + r.error().message());
    } else if (verb == "sub") {
        gs.subscribe(a);
        say("subscribed-local " + a);
    } else if (verb == "pub") {
        auto data = hex::decode(b);
        if (!data) return say("publish-failed bad hex");
        publish(s, a, std::move(*data));
    } else if (verb == "pubsize") {
        Bytes data(std::stoull(b), 0x61);
        publish(s, a, std::move(data));
    } else if (verb == "mesh") {
        say("mesh " + a + " " + std::to_string(gs.mesh_peers(a).size()));
    }
}

runtime::Task<int> run(runtime::Handle rt, bool payload_ids) {
    auto key = Keypair::generate_ed25519().value();
    gossipsub::Options o;
    if (payload_ids) o.message_id = payload_id;
    o.config.heartbeat_initial_delay = std::chrono::milliseconds(100);
    auto gs = gossipsub::Behaviour::make(key, std::move(o));
    if (!gs) co_return 2;
    identify::Config ic{.protocol_version = "/tessaril/1.0.0", .agent_version = "tessaril-gossip-test"};
    Node node(identify::Behaviour(key, ic), std::move(*gs));
    SwarmConfig config;
    config.idle_connection_timeout = std::chrono::seconds(60);
    NodeSwarm s(rt, key, std::move(node), config);
    if (!s.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) co_return 1;

    auto [tx, rx] = runtime::mpsc::unbounded_channel<std::string>();
    auto stdin_done = rt.spawn_blocking([tx = std::move(tx)]() mutable {
        std::string line;
        while (std::getline(std::cin, line)) (void)tx.send(line);
        (void)tx.send("quit");  // a closed channel is only skipped by select
    });
    for (;;) {
        auto r = co_await runtime::select(on_swarm(s), runtime::on_recv(rx));
        if (!r) co_return 0;
        if (r->index() == 1) {
            auto& line = std::get<1>(*r);
            if (line == "quit") co_return 0;
            command(s, line);
            continue;
        }
        auto& e = std::get<0>(*r);
        if (auto* l = std::get_if<swarm_event::NewListenAddr>(&e))
            say("listening " + l->address.with(Component::p2p(s.local_peer_id())).to_string());
        auto* b = std::get_if<0>(&e);
        if (!b) continue;
        auto* g = std::get_if<1>(b);
        if (!g) continue;
        if (auto* m = std::get_if<gossipsub::event::Message>(g)) {
            say("msg " + m->message.topic + " " + (m->message.source ? m->message.source->to_base58() : "-") + " " +
                hex::encode(m->message.data) + " " + hex::encode(m->message_id) + " " +
                m->propagation_source.to_base58());
        } else if (auto* sub = std::get_if<gossipsub::event::Subscribed>(g)) {
            say("subscribed " + sub->peer.to_base58() + " " + sub->topic);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    runtime::Runtime rt({.worker_threads = 2});
    const bool payload_ids = !args.empty() && args[0] == "payload-id";
    auto out = rt.block_on(run(rt.handle(), payload_ids));
    std::cout.flush();
    std::_Exit(out ? *out : 1);  // the stdin reader may still block; nothing else is left to clean up
}
