// The swarm on the loopback: from a dial to the identify answer of the
// remote, and the round trip of a 1-byte request-response (p50 and p99 in
// the counters). The answering swarm runs on a task of its own.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "tessaril/libp2p/compose.hpp"
#include "tessaril/libp2p/identify.hpp"
#include "tessaril/libp2p/request_response.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::libp2p;
using runtime::Task;

using Node = Composed<identify::Behaviour, request_response::Behaviour>;
using NodeSwarm = Swarm<Node>;
constexpr std::string_view RR = "/bench/rr/1";

// Fills the whole secret with one byte, so a seed gives the same key pair and peer id on each
// call. Two swarms that talk to each other need different seeds: the server takes 1, the clients 2
// and up.
Keypair identity(std::uint8_t seed) {
    std::array<std::uint8_t, Keypair::ED25519_SECRET_SIZE> secret{};
    secret.fill(seed);
    return Keypair::ed25519_from_secret(secret);
}

std::unique_ptr<NodeSwarm> make(runtime::Handle rt, std::uint8_t seed) {
    auto key = identity(seed);
    auto codec = std::make_shared<request_response::LengthPrefixedCodec>(1 << 20, 1 << 20);
    Node node(identify::Behaviour(key, {.protocol_version = "/bench/1"}),
              request_response::Behaviour({{std::string(RR), request_response::ProtocolSupport::Full}}, codec));
    SwarmConfig config;
    config.idle_connection_timeout = std::chrono::seconds(60);
    return std::make_unique<NodeSwarm>(rt, key, std::move(node), config);
}

/// Listens, reports its address once, then answers every request.
Task<void> serve(runtime::Handle rt, runtime::oneshot::Sender<Multiaddr> ready) {
    auto s = make(rt, 1);
    // Port 0 lets the system pick a free port, so the real address is known only from the
    // NewListenAddr event.
    if (!s->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) co_return;
    // Sending consumes the sender, so the optional doubles as the "not yet reported" flag: after
    // the first listen address it is reset and later ones are ignored.
    std::optional<runtime::oneshot::Sender<Multiaddr>> tell(std::move(ready));
    for (;;) {
        auto e = co_await s->next_event();
        if (auto* l = std::get_if<swarm_event::NewListenAddr>(&e); l && tell) {
            (void)std::move(*tell).send(l->address.with(Component::p2p(s->local_peer_id())));
            tell.reset();
        }
        // Index 0 of the swarm event is the event of the composed behaviour; inside it the index
        // follows the order in Node, 0 for identify and 1 for request-response.
        auto* b = std::get_if<0>(&e);
        if (!b) continue;
        // Echoes the request's own bytes. The channel moves into the reply, so each request is
        // answered once.
        if (auto* rr = std::get_if<1>(b))
            if (auto* m = std::get_if<request_response::event::Message>(rr))
                if (auto* req = std::get_if<request_response::event::Request>(&m->message))
                    (void)s->behaviour().get<1>()->send_response(std::move(req->channel), req->request);
    }
}

// The constructor returns only once the listener has reported its address, so a benchmark can dial
// at once. The runtime is declared first and therefore destroyed last, after the task handle.
struct Server {
    runtime::Runtime rt{{.worker_threads = 4}};
    Multiaddr address;
    runtime::JoinHandle<void> task;
    Server() {
        auto [tx, rx] = runtime::oneshot::channel<Multiaddr>();
        task = rt.spawn(serve(rt.handle(), std::move(tx)));
        // The receiver is passed as a parameter rather than captured, so the coroutine frame owns
        // it while it waits.
        address = rt.block_on([](runtime::oneshot::Receiver<Multiaddr> r) -> Task<Multiaddr> {
                        co_return (co_await r.recv()).value();
                    }(std::move(rx)))
                      .value();
    }
};

// Builds a fresh swarm per call, so key derivation and setup are part of the measured time. The
// address must carry a peer id, which is dereferenced unchecked. Returns false if the dial is
// refused or the connection fails; other events are passed over until the remote's identify data
// arrives.
Task<bool> dial_until_identified(runtime::Handle rt, Multiaddr address, std::uint8_t seed) {
    auto s = make(rt, seed);
    if (!s->dial(DialOpts::to_peer(*address.peer_id(), {address}))) co_return false;
    for (;;) {
        auto e = co_await s->next_event();
        if (std::holds_alternative<swarm_event::OutgoingConnectionError>(e)) co_return false;
        if (auto* b = std::get_if<0>(&e))
            if (auto* id = std::get_if<0>(b))
                if (std::holds_alternative<identify::event::Received>(*id)) co_return true;
    }
}

void BM_DialToIdentified(benchmark::State& state) {
    Server server;
    std::uint8_t seed = 2;
    for (auto _ : state) {
        auto ok = server.rt.block_on(dial_until_identified(server.rt.handle(), server.address, seed));
        if (!ok || !*ok) state.SkipWithError("dial failed");
        // Each iteration dials as another peer. Seeds run from 2 to 250 and then return to 2 (249,
        // 250, 2), so they never reach 1, the server's own.
        seed = static_cast<std::uint8_t>(seed == 250 ? 2 : seed + 1);
    }
}

/// One swarm sends `count` 1-byte requests one after another and times each.
Task<std::vector<double>> round_trips(runtime::Handle rt, Multiaddr address, std::size_t count) {
    auto s = make(rt, 3);
    const PeerId peer = *address.peer_id();
    std::vector<double> micros;
    micros.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto start = runtime::Clock::now();
        (void)s->behaviour().get<1>()->send_request(peer, Bytes{1}, {address});
        // The next request waits until this one is answered, so the samples are pure latency with
        // no overlap. The server sends no requests, so a Message here is the response. A failure
        // drops the samples so far and returns an empty vector, which the caller takes as an
        // error.
        for (;;) {
            auto e = co_await s->next_event();
            auto* b = std::get_if<0>(&e);
            if (!b) continue;
            auto* rr = std::get_if<1>(b);
            if (!rr) continue;
            if (std::holds_alternative<request_response::event::OutboundFailure>(*rr)) co_return std::vector<double>{};
            if (std::holds_alternative<request_response::event::Message>(*rr)) break;
        }
        if (i > 0)  // the first one dials
            micros.push_back(std::chrono::duration<double, std::micro>(runtime::Clock::now() - start).count());
    }
    co_return micros;
}

void BM_RequestResponseRoundTrip(benchmark::State& state) {
    Server server;
    std::vector<double> all;
    for (auto _ : state) {
        // Of 201 requests the first is not recorded, which leaves 200 samples per iteration. The
        // iteration time itself still covers the client's setup and the dial.
        auto r = server.rt.block_on(round_trips(server.rt.handle(), server.address, 201));
        if (!r || r->empty()) {
            state.SkipWithError("request failed");
            break;
        }
        all.insert(all.end(), r->begin(), r->end());
    }
    // Without samples, as when the first iteration fails, the indexing below would run past the
    // end.
    if (all.empty()) return;
    std::sort(all.begin(), all.end());
    // Percentiles by index in the sorted samples: with 200 of them p50 is element 100 and p99 is
    // element 198.
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
    state.counters["requests"] = static_cast<double>(all.size());
}

}  // namespace

// Most of the work runs on the runtime's worker threads, which the CPU time of the benchmark
// thread would miss, hence real time.
BENCHMARK(BM_DialToIdentified)->Name("swarm/dial_to_identified")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RequestResponseRoundTrip)
    ->Name("swarm/request_response_1_byte_x200")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

