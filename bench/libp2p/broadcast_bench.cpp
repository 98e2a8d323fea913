// The broadcast protocol: one frame's encoding and reading, and frames per
// second from one swarm to another over the loopback (1 KiB payloads, one
// stream each).

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "tessaril/libp2p/broadcast_behaviour.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::libp2p;
using runtime::Task;
using BSwarm = Swarm<broadcast::Behaviour>;

// Measures broadcast frames first as pure encoding and decoding, then as traffic between two
// swarms in one process. For the traffic, one swarm listens and subscribes while the other dials
// it and broadcasts once it has seen the subscription. One coroutine drives both swarms, and its
// caller compares the number of frames received with the number requested.
Keypair identity(std::uint8_t seed) {
    std::array<std::uint8_t, Keypair::ED25519_SECRET_SIZE> secret{};
    secret.fill(seed);
    return Keypair::ed25519_from_secret(secret);
}

const broadcast::Topic TOPIC = broadcast::Topic::make("/sync").value();

void BM_FrameEncodeDecode(benchmark::State& state) {
    const broadcast::Frame frame{broadcast::FrameKind::Broadcast, TOPIC, Bytes(1024, 7)};
    for (auto _ : state) {
        const Bytes wire = broadcast::encode_frame(frame);
        auto back = broadcast::decode_frame(wire, 1 << 20);
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
}

std::unique_ptr<BSwarm> make(runtime::Handle rt, std::uint8_t seed) {
    SwarmConfig config;
    // As long as the deadline in send_frames, so a quiet connection is not dropped early.
    config.idle_connection_timeout = std::chrono::seconds(60);
    return std::make_unique<BSwarm>(rt, identity(seed), broadcast::Behaviour(broadcast::BehaviourConfig{}), config);
}

/// Connects two swarms, then sends `count` frames in bursts of 50 and
/// waits for each burst to arrive. Returns the frames received.
Task<std::size_t> send_frames(runtime::Handle rt, std::size_t count) {
    auto a = make(rt, 1), b = make(rt, 2);
    if (!a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) co_return 0;
    std::optional<Multiaddr> addr;
    // Port 0 lets the system choose, so the real address is known only from this event, and
    // dialling must wait for it.
    while (!addr)
        if (auto e = a->poll_next())
            if (auto* l = std::get_if<swarm_event::NewListenAddr>(&*e)) addr = l->address;
    (void)a->behaviour().subscribe(TOPIC);
    if (!b->dial(DialOpts::to_peer(a->local_peer_id(), {*addr}))) co_return 0;
    std::size_t received = 0, sent = 0;
    bool ready = false;
    const Bytes payload(1024, 7);
    const auto until = runtime::Clock::now() + std::chrono::seconds(60);
    while (received < count) {
        // Nothing is sent before the subscription is seen, as no peer would want it yet. After
        // that a burst starts only when all earlier frames have arrived, so at most 50 are under
        // way and 1,000 frames take 20 bursts.
        if (ready && sent == received) {
            for (int i = 0; i < 50 && sent < count; ++i, ++sent) b->behaviour().broadcast(TOPIC, payload);
        }
        // Waiting on both swarms keeps both moving. The deadline is a fixed point in time, so
        // repeating the wait does not extend it; when it passes, the short count tells the caller
        // that frames are missing.
        auto r = co_await runtime::select(on_swarm(*a), on_swarm(*b), runtime::on_deadline(until));
        if (!r || r->index() == 2) co_return received;
        if (r->index() == 0)
            if (auto* ev = std::get_if<0>(&std::get<0>(*r)))
                received += std::holds_alternative<broadcast::Received>(*ev);
        if (r->index() == 1)
            if (auto* ev = std::get_if<0>(&std::get<1>(*r)))
                ready = ready || std::holds_alternative<broadcast::Subscribed>(*ev);
    }
    co_return received;
}

void BM_FramesOverLoopback(benchmark::State& state) {
    runtime::Runtime rt({.worker_threads = 4});
    const std::size_t count = 1000;
    // Each iteration creates and connects new swarms, so the frame rate includes that setup,
    // spread over 1,000 frames.
    for (auto _ : state) {
        auto got = rt.block_on(send_frames(rt.handle(), count));
        if (!got || *got != count) {
            state.SkipWithError("frames lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

}  // namespace

BENCHMARK(BM_FrameEncodeDecode)->Name("broadcast/frame_1KiB_encode_decode");
// Wall time includes waiting on the network and work on the runtime's threads.
BENCHMARK(BM_FramesOverLoopback)->Name("broadcast/frames_1KiB_x1000_loopback")->Unit(benchmark::kMillisecond)->UseRealTime();
