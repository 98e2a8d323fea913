// Our swarm as a test peer for js-libp2p: identify, ping and request-response
// over both framings. Reports on stdout, one line each.
//
//   swarm_peer listen [record]       prints "listening <addr>" and, with
//                                    record, "record <hex of our envelope>";
//                                    answers requests ("reply:" + request) and
//                                    prints what it learns; ends at stdin EOF
//   swarm_peer dial <addr> identify  prints "identified ... record=yes|no"
//   swarm_peer dial <addr> ping      prints "pong"
//   swarm_peer dial <addr> request-lp|request-rte <text>
//                                    prints "response <text>"
//   swarm_peer kad server|client     a node with Kademlia and broadcast (see
//                                    the kad block below for its commands)

#include <iostream>
#include <string>

#include "tessaril/hex.hpp"
#include "tessaril/libp2p/broadcast_behaviour.hpp"
#include "tessaril/libp2p/compose.hpp"
#include "tessaril/libp2p/identify.hpp"
#include "tessaril/libp2p/kad.hpp"
#include "tessaril/libp2p/ping.hpp"
#include "tessaril/libp2p/request_response.hpp"

using namespace tessaril;
using namespace tessaril::libp2p;

namespace {

// Runs one of three TCP nodes: a responder, a dialer that waits for one result, or a Kademlia and
// broadcast node steered by stdin commands. The first two share make and Node, while kad_node
// composes its own swarm in which indices 2 and 3 mean Kademlia and broadcast instead of the two
// request-response framings. Each loop selects between swarm events and one other source, either
// stdin or a deadline. Stdin is read on a blocking thread that only sends through a channel, so
// the swarm is touched by the loop's coroutine alone. main turns the coroutine's result into the
// exit code.
constexpr std::string_view RR_LP = "/tessaril-test/rr-lp/1";
// Each framing has its own protocol name, so the name negotiated for a stream decides which codec
// reads it.
constexpr std::string_view RR_RTE = "/tessaril-test/rr-rte/1";

using Node = Composed<identify::Behaviour, ping::Behaviour, request_response::Behaviour, request_response::Behaviour>;
using NodeSwarm = Swarm<Node>;

void say(const std::string& line) { std::cout << line << std::endl; }

// Only the listen path passes record on from the command line; dial passes false. No transport is
// set in the config, and the node listens on a TCP address.
std::unique_ptr<NodeSwarm> make(runtime::Handle rt, bool record) {
    auto key = Keypair::generate_ed25519().value();
    identify::Config ic{.protocol_version = "/tessaril/1.0.0", .agent_version = "tessaril-test"};
    // Makes identify send a signed peer record, which listen then also prints through
    // local_record.
    ic.include_signed_record = record;
    using namespace request_response;
    const std::size_t limit = 16 << 20;
    // The arguments must follow the order in Node. The two request-response behaviours have the
    // same type, so swapping them would still compile but would put the wrong framing behind
    // indices 2 and 3.
    Node node(identify::Behaviour(key, ic), ping::Behaviour({.interval = std::chrono::seconds(1)}),
              request_response::Behaviour({{std::string(RR_LP), ProtocolSupport::Full}},
                                          std::make_shared<LengthPrefixedCodec>(limit, limit)),
              request_response::Behaviour({{std::string(RR_RTE), ProtocolSupport::Full}},
                                          std::make_shared<ReadToEndCodec>(limit, limit)));
    SwarmConfig config;
    // As long as the deadline in dial, so a quiet connection is not dropped early in a run.
    config.idle_connection_timeout = std::chrono::seconds(60);
    return std::make_unique<NodeSwarm>(rt, key, std::move(node), config);
}

// Copies the bytes as they are, embedded zero bytes included, because the range constructor does
// not stop at a terminator.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

/// Answers a request event; true when `e` was one.
bool answer(NodeSwarm& s, Node::OutEvent& e) {
    // Shared by both framings. rr has to be the behaviour that produced ev, so that the reply
    // leaves through the one holding the request's channel.
    auto handle = [&](request_response::Behaviour& rr, request_response::Event& ev) {
        if (auto* m = std::get_if<request_response::event::Message>(&ev)) {
            if (auto* req = std::get_if<request_response::event::Request>(&m->message)) {
                // A request "hi" gets "reply:hi" under either framing. Sending consumes the
                // channel, so there is one reply per request.
                std::string reply = "reply:" + text(req->request);
                (void)rr.send_response(std::move(req->channel), Bytes(reply.begin(), reply.end()));
                return true;
            }
        }
        // Other request-response events, such as failures, count as not handled, and the caller
        // goes on to its other checks.
        return false;
    };
    // The index into the event and the index into the behaviours must agree: 2 is length-prefixed,
    // 3 is read-to-end.
    if (auto* ev = std::get_if<2>(&e)) return handle(*s.behaviour().get<2>(), *ev);
    if (auto* ev = std::get_if<3>(&e)) return handle(*s.behaviour().get<3>(), *ev);
    return false;
}

// record tells whether the remote's identify information came with a signed peer record; addrs is
// only the number of listen addresses.
std::string describe(const identify::Info& info) {
    return "protocol=" + info.protocol_version + " agent=" + info.agent_version +
           " record=" + (info.signed_peer_record ? "yes" : "no") +
           " addrs=" + std::to_string(info.listen_addrs.size());
}

// Returns 1 if listening cannot start and 0 once stdin ends. With port 0 the system picks the
// port, so the address is printed from NewListenAddr, not from the one parsed here.
runtime::Task<int> listen(runtime::Handle rt, bool record) {
    auto s = make(rt, record);
    if (!s->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) co_return 1;
    auto [tx, rx] = runtime::oneshot::channel<bool>();
    // getline would hold up a worker thread, so it runs on a blocking one. The input itself is
    // ignored; the oneshot fires at its end.
    auto stdin_done = rt.spawn_blocking([tx = std::move(tx)]() mutable {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        (void)std::move(tx).send(true);
    });
    for (;;) {
        auto r = co_await runtime::select(on_swarm(*s), runtime::on_recv(rx));
        // Index 1 is the end of stdin. An empty select result ends the run in the same way.
        if (!r || r->index() == 1) co_return 0;
        auto& e = std::get<0>(*r);
        if (auto* l = std::get_if<swarm_event::NewListenAddr>(&e)) {
            // The peer id is appended so that the printed address can be handed straight to the
            // dial mode, which rejects addresses without one.
            say("listening " + l->address.with(Component::p2p(s->local_peer_id())).to_string());
            // Done on each new listen address, not at startup. If there is no record yet, nothing
            // is printed.
            if (record)
                if (auto env = s->behaviour().get<0>()->local_record())
                    say("record " + hex::encode(env->bytes()));
        }
        if (auto* b = std::get_if<0>(&e)) {
            // Requests are dealt with first; answer returns false for identify events, which then
            // reach the check below.
            if (answer(*s, *b)) continue;
            if (auto* id = std::get_if<0>(b))
                if (auto* got = std::get_if<identify::event::Received>(id)) say("identified " + describe(got->info));
        }
    }
}

// Performs one exchange: 0 when the awaited result arrives, 1 on failure or timeout. The address
// must carry a peer id, which main checks, because it is dereferenced here without a test.
runtime::Task<int> dial(runtime::Handle rt, Multiaddr address, std::string what, std::string arg) {
    auto s = make(rt, false);
    const PeerId peer = *address.peer_id();
    // The request modes leave connecting to send_request, which gets the address; the remaining
    // modes dial by themselves. Index 2 or 3 picks the framing.
    if (what == "request-lp") (void)s->behaviour().get<2>()->send_request(peer, Bytes(arg.begin(), arg.end()), {address});
    else if (what == "request-rte")
        (void)s->behaviour().get<3>()->send_request(peer, Bytes(arg.begin(), arg.end()), {address});
    else if (!s->dial(DialOpts::to_peer(peer, {address}))) co_return 1;
    // Taken once before the loop, so incoming events cannot push the deadline back.
    const auto until = runtime::Clock::now() + std::chrono::seconds(60);
    for (;;) {
        auto r = co_await runtime::select(on_swarm(*s), runtime::on_deadline(until));
        // Index 1 is the deadline; an empty select result is reported as a timeout too.
        if (!r || r->index() == 1) {
            say("timed out");
            co_return 1;
        }
        auto& e = std::get<0>(*r);
        // Gives up on the first failed outgoing connection instead of waiting for the deadline.
        if (auto* o = std::get_if<swarm_event::OutgoingConnectionError>(&e)) {
            say("dial failed: " + o->error.message());
            co_return 1;
        }
        auto* b = std::get_if<0>(&e);
        if (!b) continue;
        // Identify events may also arrive in ping or request mode, where they must not end the
        // run. A Failed event is printed, but the loop keeps waiting.
        if (auto* id = std::get_if<0>(b); id && what == "identify") {
            if (auto* got = std::get_if<identify::event::Received>(id)) {
                say("identified " + describe(got->info));
                co_return 0;
            }
            if (auto* f = std::get_if<identify::event::Failed>(id)) say("identify failed: " + f->error.message());
        }
        // A failed ping leaves the loop running, since pings repeat every second and a later one
        // may succeed.
        if (auto* p = std::get_if<1>(b); p && what == "ping") {
            if (p->result) {
                say("pong");
                co_return 0;
            }
            say("ping failed: " + p->result.error().message());
        }
        // Maps a request-response event to an exit code: 0 for a response, 1 for an outbound
        // failure, and nullopt for anything else, which keeps the loop going.
        auto response = [&](request_response::Event& ev) -> std::optional<int> {
            if (auto* m = std::get_if<request_response::event::Message>(&ev))
                if (auto* resp = std::get_if<request_response::event::Response>(&m->message)) {
                    say("response " + text(resp->response));
                    return 0;
                }
            if (auto* f = std::get_if<request_response::event::OutboundFailure>(&ev)) {
                say("request failed: " + f->error.message());
                return 1;
            }
            return std::nullopt;
        };
        // Both framings are checked whatever the mode; only the one that sent the request can
        // yield a response.
        if (auto* ev = std::get_if<2>(b))
            if (auto rc = response(*ev)) co_return *rc;
        if (auto* ev = std::get_if<3>(b))
            if (auto rc = response(*ev)) co_return *rc;
    }
}

// ---------------------------------------------------------------- kad and broadcast
//
// swarm_peer kad server|client: identify, ping, Kademlia (forced server, or
// automatic mode, which without a confirmed external address is a client)
// and broadcast. Prints "listening <addr>", then takes commands on stdin:
//   add <addr/p2p/id>      -> "added <peer> success|pending|failed"
//   find <peer id>         -> "closest <peer> <peer> ..." (or "closest-error <text>")
//   subscribe <topic>      broadcast topic join
//   broadcast <topic> <text>
// and reports "bootstrap step=<n> last=<0|1> ok <peer> remaining=<n>" (or
// "bootstrap step=<n> last=<0|1> error <text>"), "identified <peer> <protocols>",
// "bsub <peer> <topic>", "bunsub <peer> <topic>", "bmsg <peer> <topic> <text>".

namespace kad_node {

using KadNode = Composed<identify::Behaviour, ping::Behaviour, kad::Behaviour, broadcast::Behaviour>;
using KadSwarm = Swarm<KadNode>;

// The text is cut to length() bytes from the start of name(), so neither a terminator nor the size
// of the underlying storage decides where it ends.
std::string topic_text(const broadcast::Topic& t) {
    return std::string(reinterpret_cast<const char*>(t.name().data()), t.length());
}

// Prints the outcome of queries as they arrive. ClosestPeers is the delayed answer to a "find"
// command, while bootstrap lines appear without any command asking for them.
void on_kad(kad::Event& e) {
    if (auto* b = std::get_if<kad::event::Bootstrap>(&e)) {
        // One bootstrap can report several steps, so a reader should wait for last=1. A first step
        // may read "bootstrap step=1 last=0 ok <peer> remaining=3".
        std::string line = "bootstrap step=" + std::to_string(b->step.count) + " last=" + (b->step.last ? "1" : "0");
        if (b->result) line += " ok " + b->result->peer.to_base58() + " remaining=" + std::to_string(b->result->num_remaining);
        else line += " error " + b->result.error().message();
        say(line);
    } else if (auto* c = std::get_if<kad::event::ClosestPeers>(&e)) {
        if (!c->result) return say("closest-error " + c->result.error().message());
        std::string line = "closest";
        // An empty result still prints the bare word "closest", so the reader gets a line either
        // way.
        for (const auto& p : *c->result) line += " " + p.peer.to_base58();
        say(line);
    }
}

// An event holds one alternative, so at most one of these three tests matches.
void on_broadcast(broadcast::Event& e) {
    if (auto* s = std::get_if<broadcast::Subscribed>(&e)) say("bsub " + s->peer.to_base58() + " " + topic_text(s->topic));
    if (auto* u = std::get_if<broadcast::Unsubscribed>(&e))
        say("bunsub " + u->peer.to_base58() + " " + topic_text(u->topic));
    if (auto* r = std::get_if<broadcast::Received>(&e))
        say("bmsg " + r->peer.to_base58() + " " + topic_text(r->topic) + " " + text(r->message));
}

// Splits at the first space only, so rest keeps any later spaces. Without a space, find gives
// npos: verb becomes the whole line and rest is empty. A verb that matches no branch does nothing.
void command(KadSwarm& s, const std::string& line) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    auto& kad = *s.behaviour().get<2>();
    auto& bc = *s.behaviour().get<3>();
    if (verb == "add") {
        auto a = Multiaddr::parse(rest);
        // Kademlia files addresses under a peer id, so an address without one is refused here.
        if (!a || !a->peer_id()) return say("bad address " + rest);
        const auto r = kad.add_address(*a->peer_id(), *a);
        // Indexed by the numeric value of the outcome, so the order of these words must follow the
        // order of that enum.
        const char* names[] = {"success", "pending", "failed"};
        say("added " + a->peer_id()->to_base58() + " " + names[static_cast<int>(r.outcome)]);
    } else if (verb == "find") {
        // Only starts the query; the answer comes later as an event and is printed by on_kad.
        auto p = PeerId::parse(rest);
        if (!p) return say("bad peer " + rest);
        (void)kad.get_closest_peers(p->to_bytes());
    } else if (verb == "subscribe") {
        if (auto t = broadcast::Topic::make(rest)) (void)bc.subscribe(*t);
        say("subscribed " + rest);
    } else if (verb == "broadcast") {
        // Second split, on what command left in rest: "broadcast news hello world" gives topic
        // "news" and message "hello world". With no second space the message is empty.
        const auto sp = rest.find(' ');
        if (auto t = broadcast::Topic::make(rest.substr(0, sp))) {
            const std::string msg = sp == std::string::npos ? "" : rest.substr(sp + 1);
            bc.broadcast(*t, Bytes(msg.begin(), msg.end()));
        }
    }
}

runtime::Task<int> run(runtime::Handle rt, bool server) {
    auto key = Keypair::generate_ed25519().value();
    // Kademlia takes the peer id instead of the key, and it must come from the same key the swarm
    // uses.
    const PeerId local = key.public_key().to_peer_id();
    kad::BehaviourConfig kc;
    kc.mode = server ? kad::ModeSetting::Server : kad::ModeSetting::Automatic;
    // The order must match KadNode, since command and the event loop reach Kademlia as 2 and
    // broadcast as 3.
    KadNode node(identify::Behaviour(key, {.protocol_version = "/tessaril/1.0.0", .agent_version = "tessaril-test"}),
                 ping::Behaviour({.interval = std::chrono::seconds(1)}), kad::Behaviour(local, kc),
                 broadcast::Behaviour(broadcast::BehaviourConfig{}));
    SwarmConfig config;
    config.idle_connection_timeout = std::chrono::seconds(60);
    auto s = std::make_unique<KadSwarm>(rt, key, std::move(node), config);
    if (!s->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) co_return 1;
    // A queue instead of the oneshot used by listen, because each stdin line is a command and
    // several may be waiting.
    auto [tx, rx] = runtime::mpsc::unbounded_channel<std::string>();
    // The end of input is sent as an "eof" message behind the lines already queued, so earlier
    // commands run first. A typed line "eof" stops the node as well.
    auto reader = rt.spawn_blocking([tx = std::move(tx)]() mutable {
        std::string line;
        while (std::getline(std::cin, line)) (void)tx.send(line);
        (void)tx.send("eof");
    });
    for (;;) {
        auto r = co_await runtime::select(on_swarm(*s), runtime::on_recv(rx));
        if (!r) co_return 0;
        // Commands run here, between swarm events, so they never overlap with event handling. The
        // continue matters: std::get<0> below would throw on a result holding a line.
        if (r->index() == 1) {
            const std::string line = std::get<1>(std::move(*r));
            if (line == "eof") co_return 0;
            command(*s, line);
            continue;
        }
        auto& e = std::get<0>(*r);
        if (auto* l = std::get_if<swarm_event::NewListenAddr>(&e))
            say("listening " + l->address.with(Component::p2p(s->local_peer_id())).to_string());
        auto* b = std::get_if<0>(&e);
        if (!b) continue;
        if (auto* id = std::get_if<0>(b))
            if (auto* got = std::get_if<identify::event::Received>(id)) {
                // Lists the remote's protocols, which shows, for instance, whether it offers
                // Kademlia.
                std::string line = "identified " + got->peer.to_base58();
                for (const auto& p : got->info.protocols) line += " " + p;
                say(line);
            }
        // Ping events, at index 1, are not reported by this node.
        if (auto* k = std::get_if<2>(b)) on_kad(*k);
        if (auto* bc = std::get_if<3>(b)) on_broadcast(*bc);
    }
}

}  // namespace kad_node

}  // namespace

// Exit codes: 0 for success, 1 for a failed run, 2 for bad arguments. The modes are told apart by
// the first argument and the number of arguments.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    runtime::Runtime rt({.worker_threads = 2});
    runtime::Outcome<int> out = 2;
    if (args.size() == 2 && args[0] == "kad") {
        // Any second argument other than "server" selects automatic mode.
        out = rt.block_on(kad_node::run(rt.handle(), args[1] == "server"));
    } else if (!args.empty() && args[0] == "listen") {
        out = rt.block_on(listen(rt.handle(), args.size() > 1 && args[1] == "record"));
    } else if (args.size() >= 3 && args[0] == "dial") {
        auto address = Multiaddr::parse(args[1]);
        // dial dereferences the peer id unchecked, so addresses lacking one have to be stopped
        // here.
        if (!address || !address->peer_id()) {
            std::cerr << "dial needs an address with /p2p/\n";
            return 2;
        }
        out = rt.block_on(dial(rt.handle(), *address, args[2], args.size() > 3 ? args[3] : ""));
    } else {
        std::cerr << "usage: swarm_peer listen [record] | dial <addr> identify|ping|request-lp|request-rte [text]\n";
        return 2;
    }
    // _Exit neither flushes streams nor runs destructors, so buffered output would be lost without
    // this.
    std::cout.flush();
    std::_Exit(out ? *out : 1);  // the stdin reader may still block; nothing else is left to clean up
}
