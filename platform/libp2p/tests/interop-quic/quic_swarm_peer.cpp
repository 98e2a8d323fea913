// Our swarm over QUIC as a test peer for js-libp2p: identify, ping and a
// length-prefixed request-response. Reports on stdout, one line each.
//
//   quic_swarm_peer listen           prints "listening <addr>", answers
//                                    requests ("reply:" + request), prints
//                                    "identified ..." for what it learns and
//                                    "connected <send-back address>"; ends at
//                                    stdin EOF
//   quic_swarm_peer dial <addr> identify|ping|request <text>
//                                    prints "identified ...", "pong" or
//                                    "response <text>"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tessaril/libp2p/compose.hpp"
#include "tessaril/libp2p/identify.hpp"
#include "tessaril/libp2p/ping.hpp"
#include "tessaril/libp2p/quic.hpp"
#include "tessaril/libp2p/request_response.hpp"
#include "tessaril/runtime/oneshot.hpp"

using namespace tessaril;
using namespace tessaril::libp2p;

namespace {

// Runs one QUIC swarm node, either as a responder that loops until stdin closes or as a dialer
// that waits for one result and turns it into an exit code. Both roles build the node with make
// and then take one item per turn from a select over the swarm and a second source, which is
// stdin's end for the responder and a deadline for the dialer. Alternative 0 of a swarm event
// holds a behaviour event, and that is again a variant whose index follows the order in Node: 0
// identify, 1 ping, 2 request-response. Reordering Node therefore means changing the numeric get
// calls too.
constexpr std::string_view RR_LP = "/tessaril-test/rr-lp/1";

using Node = Composed<identify::Behaviour, ping::Behaviour, request_response::Behaviour>;
using NodeSwarm = Swarm<Node>;

// std::endl flushes each line, so a process reading this output through a pipe sees an event as
// soon as it is reported.
void say(const std::string& line) { std::cout << line << std::endl; }

// The key is generated anew on each run, so the peer id changes too. Identify, the transport and
// the swarm must all get this same key, or they would present different identities.
std::unique_ptr<NodeSwarm> make(runtime::Handle rt) {
    auto key = Keypair::generate_ed25519().value();
    identify::Config ic{.protocol_version = "/tessaril/1.0.0", .agent_version = "tessaril-test"};
    using namespace request_response;
    // 16 << 20 is 16,777,216 bytes, and the codec takes it for both of its limits.
    const std::size_t limit = 16 << 20;
    Node node(identify::Behaviour(key, ic), ping::Behaviour({.interval = std::chrono::seconds(1)}),
              request_response::Behaviour({{std::string(RR_LP), ProtocolSupport::Full}},
                                          std::make_shared<LengthPrefixedCodec>(limit, limit)));
    SwarmConfig config;
    config.idle_connection_timeout = std::chrono::seconds(60);
    // This is what puts the swarm on QUIC; the listen and dial addresses have to be QUIC addresses
    // to match.
    config.transport = quic::make_transport(rt, key);
    return std::make_unique<NodeSwarm>(rt, key, std::move(node), config);
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// addrs is a count, not a list, and the observed field is left out entirely when the remote
// reported no address.
std::string describe(const identify::Info& info) {
    std::string out = "protocol=" + info.protocol_version + " agent=" + info.agent_version +
                      " addrs=" + std::to_string(info.listen_addrs.size());
    if (info.observed_addr) out += " observed=" + info.observed_addr->to_string();
    return out;
}

// Port 0 lets the system pick a free port, so the real address is known only once NewListenAddr
// arrives in the loop.
runtime::Task<int> listen(runtime::Handle rt) {
    auto s = make(rt);
    if (!s->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"))) co_return 1;
    auto [tx, rx] = runtime::oneshot::channel<bool>();
    // getline blocks, so it runs on a blocking thread instead of holding up a worker. Lines are
    // discarded; only the end of input matters, and it reaches the loop through the oneshot.
    auto stdin_done = rt.spawn_blocking([tx = std::move(tx)]() mutable {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        (void)std::move(tx).send(true);
    });
    for (;;) {
        auto r = co_await runtime::select(on_swarm(*s), runtime::on_recv(rx));
        // Index 1 means stdin has ended. That and an empty select result both count as a normal
        // end.
        if (!r || r->index() == 1) co_return 0;
        auto& e = std::get<0>(*r);
        if (auto* l = std::get_if<swarm_event::NewListenAddr>(&e))
            say("listening " + l->address.with(Component::p2p(s->local_peer_id())).to_string());
        if (auto* c = std::get_if<swarm_event::ConnectionEstablished>(&e))
            say("connected " + c->endpoint.remote_address().to_string());
        // Swarm-level events such as a new address end here; only behaviour events go further.
        auto* b = std::get_if<0>(&e);
        if (!b) continue;
        if (auto* id = std::get_if<0>(b))
            if (auto* got = std::get_if<identify::event::Received>(id)) say("identified " + describe(got->info));
        if (auto* ev = std::get_if<2>(b))
            if (auto* m = std::get_if<request_response::event::Message>(ev))
                if (auto* req = std::get_if<request_response::event::Request>(&m->message)) {
                    // A request "hi" is answered with "reply:hi". The channel is moved out of the
                    // event, so each request can be answered once.
                    std::string reply = "reply:" + text(req->request);
                    (void)s->behaviour().get<2>()->send_response(std::move(req->channel),
                                                                 Bytes(reply.begin(), reply.end()));
                }
    }
}

// The address must contain a peer id, because it is dereferenced unchecked below; main verifies
// this before calling.
runtime::Task<int> dial(runtime::Handle rt, Multiaddr address, std::string what, std::string arg) {
    auto s = make(rt);
    const PeerId peer = *address.peer_id();
    // A request is not preceded by a dial: the address goes along with send_request, and the
    // connection follows from that. The other modes dial explicitly.
    if (what == "request") (void)s->behaviour().get<2>()->send_request(peer, Bytes(arg.begin(), arg.end()), {address});
    else if (!s->dial(DialOpts::to_peer(peer, {address}))) co_return 1;
    // Fixed once before the loop, so a steady flow of events such as pings cannot extend the 60
    // seconds.
    const auto until = runtime::Clock::now() + std::chrono::seconds(60);
    for (;;) {
        auto r = co_await runtime::select(on_swarm(*s), runtime::on_deadline(until));
        if (!r || r->index() == 1) {
            say("timed out");
            co_return 1;
        }
        auto& e = std::get<0>(*r);
        if (auto* o = std::get_if<swarm_event::OutgoingConnectionError>(&e)) {
            say("dial failed: " + o->error.message());
            co_return 1;
        }
        auto* b = std::get_if<0>(&e);
        if (!b) continue;
        // Identify events can arrive in any mode, hence the check on what. A Failed event is only
        // reported, and the loop goes on until something else ends it.
        if (auto* id = std::get_if<0>(b); id && what == "identify") {
            if (auto* got = std::get_if<identify::event::Received>(id)) {
                say("identified " + describe(got->info));
                co_return 0;
            }
            if (auto* f = std::get_if<identify::event::Failed>(id)) say("identify failed: " + f->error.message());
        }
        // A failed ping does not end the run; a later one, at the one-second interval set in make,
        // can still succeed before the deadline.
        if (auto* p = std::get_if<1>(b); p && what == "ping") {
            if (p->result) {
                say("pong");
                co_return 0;
            }
            say("ping failed: " + p->result.error().message());
        }
        if (auto* ev = std::get_if<2>(b)) {
            if (auto* m = std::get_if<request_response::event::Message>(ev))
                if (auto* resp = std::get_if<request_response::event::Response>(&m->message)) {
                    say("response " + text(resp->response));
                    co_return 0;
                }
            // Unlike a failed ping, a failed request is final, since it is sent only once.
            if (auto* f = std::get_if<request_response::event::OutboundFailure>(ev)) {
                say("request failed: " + f->error.message());
                co_return 1;
            }
        }
    }
}

}  // namespace

// Exit codes: 0 for success, 1 for a failed or timed-out run, 2 for bad arguments.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    runtime::Runtime rt({.worker_threads = 2});
    runtime::Outcome<int> out = 2;
    if (!args.empty() && args[0] == "listen") {
        out = rt.block_on(listen(rt.handle()));
    } else if (args.size() >= 3 && args[0] == "dial") {
        auto address = Multiaddr::parse(args[1]);
        if (!address || !address->peer_id()) {
            std::cerr << "dial needs an address with /p2p/\n";
            return 2;
        }
        out = rt.block_on(dial(rt.handle(), *address, args[2], args.size() > 3 ? args[3] : ""));
    } else {
        std::cerr << "usage: quic_swarm_peer listen | dial <addr> identify|ping|request [text]\n";
        return 2;
    }
    // _Exit skips the normal stream flushing and destructors, so output has to be flushed by hand
    // first.
    std::cout.flush();
    std::_Exit(out ? *out : 1);  // the stdin reader may still block; nothing else is left to clean up
}
