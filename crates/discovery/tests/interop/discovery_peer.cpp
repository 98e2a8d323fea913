// One node with discovery switched on, as a test peer for js-libp2p: identify,
// ping and the discovery sub-behaviour on one swarm, with a small loop in
// the network task's place (connections and identify reports go to the
// record, the controller's queues are carried out).
//
//   discovery_peer <num_outbound_peers> [bootstrap addr/p2p/id ...]
//
// Prints "listening <addr/p2p/id>", then every line discovery logs as
// "log <message>". Commands on stdin:
//   kbuckets   -> "kbuckets <peer> <peer> ..."
//   counters   -> "counters peers=<n> failed_peers=<n> connect=<n> failed_connect=<n> rejected=<n>"
//
// Identify announces no signed peer record: js identify refuses the
// routing-state form, and js Kademlia waits for a completed identify.

#include <iostream>
#include <set>
#include <string>

#include "tessaril/discovery/behaviour.hpp"
#include "tessaril/libp2p/compose.hpp"
#include "tessaril/libp2p/identify.hpp"
#include "tessaril/libp2p/ping.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/select.hpp"
#include "tessaril/runtime/task_group.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::libp2p;
namespace disc = qor_rarodadezuva_discovery;

// std::endl flushes after every line, so a process reading this output through a pipe gets each
// answer at once instead of when a buffer fills.
void say(const std::string& line) { std::cout << line << std::endl; }

class Printer final : public log::Subscriber {
public:
    Printer() : Subscriber(log::Filter::all()) {}
    void on_event(const log::Event& e) override {
        // The prefix test keeps log lines from the swarm and other parts off stdout, where they
        // would mix with the answers to commands.
        if (!e.target.starts_with("qor_rarodadezuva_discovery")) return;
        say("log " + std::string(e.message));
    }
};

using Node = Composed<identify::Behaviour, ping::Behaviour, disc::Behaviour>;
using NodeSwarm = Swarm<Node>;

// Joins discovery and the swarm in both directions: discovery calls the overrides to look at and
// act on the network, and on_event feeds it what the swarm reports. Both swarm and d must be set
// before events or queues are handled, since the methods dereference them directly. The swarm is
// borrowed; run() owns it.
struct Loop final : disc::SwarmView, disc::DiscoveryClient {
    NodeSwarm* swarm = nullptr;
    std::optional<disc::Discovery> d;
    // Connections whose identify report has been taken in. It filters out a second report on one
    // connection, and a close undoes peer state only for a connection listed here.
    std::set<std::uint64_t> identified;

    // Index 2 is the place of disc::Behaviour in Node. on_event relies on the same order to tell
    // events apart, so reordering Node's list means changing both.
    disc::Behaviour& discovery() { return *swarm->behaviour().get<2>(); }

    PeerId local_peer_id() const override { return swarm->local_peer_id(); }
    bool is_connected(const PeerId& p) const override { return swarm->is_connected(p); }
    std::vector<Multiaddr> listen_addresses() const override { return swarm->listeners(); }
    void disconnect_peer(const PeerId& p) override { (void)swarm->disconnect_peer_id(p); }
    kad::AddResult add_address(const PeerId& p, const Multiaddr& a) override {
        // Without a Kademlia behaviour the pointer is null, and the address is reported as not
        // added instead of being dropped silently.
        auto* k = discovery().kademlia();
        return k ? k->add_address(p, a) : kad::AddResult{kad::AddOutcome::Failed, kad::AddFailure::None};
    }
    disc::OutboundRequestKey send_request(const PeerId& p, disc::Request r) override {
        return discovery().request_response().send_request(p, disc::encode(r)).value;
    }
    Result<void, disc::Response> send_response(disc::ResponseChannel c, disc::Response r) override {
        // With no channel, or when the send is refused, the response itself goes back as the
        // error, so the caller still has it. It is encoded without being moved from, which keeps
        // it whole for that return.
        if (!c.channel || !discovery().request_response().send_response(std::move(*c.channel), disc::encode(r))) return r;
        return {};
    }
    std::vector<kad::BucketView> kbuckets() override {
        auto* k = discovery().kademlia();
        return k ? k->kbuckets() : std::vector<kad::BucketView>{};
    }

    void on_event(NodeSwarm::Event& e) {
        // The peer id is appended so the printed address can be passed as it stands to another
        // peer as a bootstrap argument.
        if (auto* l = std::get_if<swarm_event::NewListenAddr>(&e))
            say("listening " + l->address.with(Component::p2p(swarm->local_peer_id())).to_string());
        if (auto* c = std::get_if<swarm_event::ConnectionEstablished>(&e)) {
            const bool dialer = c->endpoint.role == ConnectedPoint::Role::Dialer;
            // The dialer knows the address it dialed; the listener only has the address to send
            // back to. The second value is true for an inbound connection.
            d->connection_info[c->connection_id] = {dialer ? c->endpoint.address : c->endpoint.send_back_addr, !dialer};
            // Frees a dial slot, which lets the next drain() start another queued dial.
            d->controller.dial.in_progress.erase(c->connection_id);
        }
        if (auto* c = std::get_if<swarm_event::ConnectionClosed>(&e)) {
            d->connection_info.erase(c->connection_id);
            // A connection that closed before its identify report was never put into
            // active_connections, so there is nothing more to undo.
            if (!identified.erase(c->connection_id.value)) return;
            auto it = d->active_connections.find(c->peer);
            if (it == d->active_connections.end()) return;
            std::erase(it->second, c->connection_id);
            // The peer keeps its role as long as one identified connection to it remains.
            if (!it->second.empty()) return;
            d->active_connections.erase(it);
            // The role is noted while it is being erased, because the repair below must run after
            // the peer has left all the sets; otherwise it would still be counted.
            const bool was_outbound = d->outbound_peers.erase(c->peer) > 0;
            d->inbound_peers.erase(c->peer);
            d->discovered_peers.erase(c->peer);
            d->controller.connect_request.done_on.erase(c->peer);
            if (was_outbound) d->repair_outbound_peers(*this);
        }
        // The step runs only if the dial was still recorded as in progress, so one failed dial
        // moves the extension on once.
        if (auto* f = std::get_if<swarm_event::OutgoingConnectionError>(&e))
            if (d->controller.dial.in_progress.erase(f->connection_id)) d->make_extension_step(*this);
        // Alternative 0 of the swarm event holds what the behaviours report; inside it the index
        // follows Node's order, 0 for identify and 2 for discovery.
        auto* b = std::get_if<0>(&e);
        if (!b) return;
        if (auto* id = std::get_if<0>(b)) {
            auto* got = std::get_if<identify::event::Received>(id);
            // Identify can report more than once on a connection. Going on would list the
            // connection id twice, and classify the peer again.
            if (!got || !identified.insert(got->connection_id.value).second) return;
            d->active_connections[got->peer].push_back(got->connection_id);
            d->discovered_peers.insert_or_assign(got->peer, got->info);
            if (got->info.signed_peer_record) d->signed_peer_records.insert_or_assign(got->peer, *got->info.signed_peer_record);
            // Called after the connection and the peer's info are recorded, so that classification
            // sees them in place.
            d->classify_with_discovery_on(*this, got->peer, got->connection_id, got->info);
            d->update_discovery_metrics();
        }
        if (auto* ev = std::get_if<2>(b)) d->on_network_event(*this, *this, std::move(*ev));
    }

    // Carries out what the controller has queued. Dials stop at the limit and stay queued; peers
    // and connect requests are taken until their queues are empty.
    void drain() {
        auto& c = d->controller;
        while (c.dial.in_progress.size() < c.dial.limit()) {
            auto item = c.dial.queue().try_recv();
            if (!item) break;
            if (auto opts = item->build_dial_opts()) {
                const auto id = opts->connection_id;
                // Recorded before dialing so that an event for this id finds its entry; a dial
                // refused on the spot is taken out again. The id is copied first because opts is
                // moved into the call.
                c.dial.in_progress.insert_or_assign(id, *item);
                if (!swarm->dial(std::move(*opts))) c.dial.in_progress.erase(id);
            }
        }
        while (auto item = c.peers_request.queue().try_recv()) d->peers_request_peer(*this, std::move(*item));
        while (auto item = c.connect_request.queue().try_recv()) d->connect_request_peer(*this, std::move(*item));
        // Closes wait in their queue while discovery is still at work, since a peer may yet be
        // given a role.
        if (d->state.kind == disc::DiscoveryState::Kind::Idle) {
            while (auto item = c.close.queue().try_recv()) {
                // Checked when the close is carried out, not when it was queued: a peer that has
                // become outbound or inbound meanwhile keeps its connection.
                const bool managed = d->outbound_peers.contains(item->peer) || d->inbound_peers.contains(item->peer);
                if (!managed) (void)swarm->close_connection(item->connection_id);
            }
        }
    }

    void command(const std::string& line) {
        if (line == "kbuckets") {
            std::string out = "kbuckets";
            for (const auto& b : kbuckets())
                for (const auto& p : b.peers) out += " " + p.to_base58();
            say(out);
        } else if (line == "counters") {
            const auto& m = d->metrics;
            say("counters peers=" + std::to_string(m.total_peer_requests.get()) +
                " failed_peers=" + std::to_string(m.total_failed_peer_requests.get()) +
                " connect=" + std::to_string(m.total_connect_requests.get()) +
                " failed_connect=" + std::to_string(m.total_failed_connect_requests.get()) +
                " rejected=" + std::to_string(m.total_rejected_connect_requests.get()));
        }
    }
};

// Builds the node and serves it until stdin ends. The result becomes the exit code: 3 if the
// discovery behaviour cannot be built, 1 if listening fails, 0 at the end of input or when the
// select yields nothing.
runtime::Task<int> run(runtime::Handle rt, std::size_t outbound, std::vector<Multiaddr> bootstrap) {
    auto key = Keypair::generate_ed25519().value();
    disc::DiscoveryConfig config;
    config.enabled = true;
    config.num_outbound_peers = outbound;
    config.num_inbound_peers = 16;
    auto b = disc::Behaviour::new_with_protocols(key, config, std::string(disc::DEFAULT_KAD_PROTOCOL),
                                                 std::string(disc::DEFAULT_REQRES_PROTOCOL));
    if (!b) co_return 3;
    identify::Config ic{.protocol_version = "/rarodadezuva-core-consensus/v1beta1", .agent_version = "moniker=ours"};
    Node node(identify::Behaviour(key, ic), ping::Behaviour(ping::Config{}), std::move(*b));
    SwarmConfig sc;
    sc.idle_connection_timeout = std::chrono::seconds(60);
    auto swarm = std::make_unique<NodeSwarm>(rt, key, std::move(node), sc);
    // Port 0 lets the system choose a free port, so several peers can run side by side; the chosen
    // one is learned from the "listening" line.
    if (!swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) co_return 1;

    metrics::Registry registry;
    Loop loop;
    loop.swarm = swarm.get();
    loop.d.emplace(*disc::Discovery::make(config, bootstrap, registry));
    runtime::TaskGroup group(rt);
    // Delayed sends run as tasks in the group, which is declared after loop and so is destroyed
    // before it.
    loop.d->scheduler = disc::task_group_scheduler(group);
    for (const auto& a : bootstrap) {
        // A routing entry needs a peer id, so an address without one is only dialed.
        if (a.peer_id()) (void)loop.add_address(*a.peer_id(), a);
        (void)loop.d->controller.dial.add_to_queue(disc::DialData{a.peer_id(), {a}, disc::Retry{}, true});
    }

    auto [tx, rx] = runtime::mpsc::unbounded_channel<std::string>();
    // getline blocks, so it runs on a blocking thread and passes lines through the channel. The
    // end of input is sent as the line "eof", so typing that word also stops the program.
    auto reader = rt.spawn_blocking([tx = std::move(tx)]() mutable {
        std::string line;
        while (std::getline(std::cin, line)) (void)tx.send(line);
        (void)tx.send("eof");
    });
    for (;;) {
        loop.drain();
        // The 20 ms deadline bounds the wait, so items that delayed tasks put into the queues are
        // drained even when no swarm event or command arrives. The deadline's own result, index 2,
        // needs no handling.
        const auto until = runtime::Clock::now() + std::chrono::milliseconds(20);
        auto r = co_await runtime::select(on_swarm(*swarm), runtime::on_recv(rx), runtime::on_deadline(until));
        if (!r) co_return 0;
        if (r->index() == 1) {
            const std::string line = std::get<1>(std::move(*r));
            if (line == "eof") co_return 0;
            loop.command(line);
        } else if (r->index() == 0) {
            loop.on_event(std::get<0>(*r));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "usage: discovery_peer <num_outbound_peers> [bootstrap addr ...]\n";
        return 2;
    }
    std::vector<Multiaddr> bootstrap;
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto a = Multiaddr::parse(args[i]);
        // Every address is parsed before the runtime starts, so a bad one ends the program with
        // code 2 and no network activity.
        if (!a) {
            std::cerr << "bad address " << args[i] << "\n";
            return 2;
        }
        bootstrap.push_back(*a);
    }
    (void)log::set_global_subscriber(std::make_shared<Printer>());
    runtime::Runtime rt({.worker_threads = 1});
    auto out = rt.block_on(run(rt.handle(), std::stoul(args[0]), bootstrap));
    // _Exit skips the usual flushing of streams, so it has to be done here.
    std::cout.flush();
    std::_Exit(out ? *out : 1);  // the stdin reader may still block; nothing else is left to clean up
}
