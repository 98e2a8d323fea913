/*
 * Times the pubsub building blocks in memory, without sockets or a runtime: framing a broadcast,
 * signing a gossipsub message, decoding and validating one, and finding the closest peers in a
 * routing table. Keys come from small numbers, so runs repeat with the same identities. Fixed
 * inputs are built before the timed loops, and results go through DoNotOptimize so the compiler
 * keeps the work.
 */
#include <benchmark/benchmark.h>

#include <array>

#include "tessaril/libp2p/broadcast.hpp"
#include "tessaril/libp2p/gossipsub_proto.hpp"
#include "tessaril/libp2p/kbucket.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::libp2p;

// Only the low 16 bits of n reach the secret, so numbers 65,536 apart give the same key.
Keypair key(std::uint32_t n) {
    std::array<std::uint8_t, Keypair::ED25519_SECRET_SIZE> secret{};
    secret[0] = static_cast<std::uint8_t>(n);
    secret[1] = static_cast<std::uint8_t>(n >> 8);
    return Keypair::ed25519_from_secret(secret);
}

// One broadcast frame of 1 KiB written and read back.
void BM_BroadcastFrameRoundTrip(benchmark::State& state) {
    const broadcast::Frame frame{broadcast::FrameKind::Broadcast, broadcast::Topic::make("/sync").value(),
                                 Bytes(1024, 0xab)};
    for (auto _ : state) {
        const Bytes bytes = broadcast::encode_frame(frame);
        auto back = broadcast::decode_frame(bytes, 4 << 20);
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastFrameRoundTrip);

// Signing a 1 KiB gossipsub message (our publish path).
void BM_GossipsubSign(benchmark::State& state) {
    const Keypair k = key(1);
    std::uint64_t seq = 0;
    for (auto _ : state) {
        // The rising sequence number makes each message differ from the last. The 1 KiB payload is
        // built inside the loop and counts towards the time.
        auto m = gossipsub::sign_message(k, "/consensus", Bytes(1024, 0x5a), ++seq);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GossipsubSign);

// Reading one RPC frame with a 1 KiB message and checking it (the receive path).
void BM_GossipsubReadAndCheck(benchmark::State& state) {
    gossipsub::Rpc rpc;
    // Signed and encoded once, ahead of the loop, so that only decoding and validation are timed.
    rpc.publish.push_back(gossipsub::sign_message(key(1), "/consensus", Bytes(1024, 0x5a), 7).value());
    const Bytes frame = gossipsub::encode_rpc_frame(rpc);
    for (auto _ : state) {
        auto r = gossipsub::decode_rpc_frame(frame);
        auto author = gossipsub::validate_message(r->rpc.publish[0]);
        benchmark::DoNotOptimize(author);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GossipsubReadAndCheck);

// The 20 closest peers of a random key in a table of a few hundred peers.
void BM_RoutingTableClosest(benchmark::State& state) {
    kad::RoutingTable table(key(0).public_key().to_peer_id());
    const Multiaddr addr = Multiaddr::parse("/ip4/127.0.0.1/tcp/27000").value();
    // Starts at 1 because key(0) is the table's own identity. Results are dropped because the
    // table need not keep all 1,999 peers; the entries counter shows how many it holds.
    for (std::uint32_t n = 1; n < 2000; ++n) (void)table.add_address(key(n).public_key().to_peer_id(), addr, {});
    // 99999 is cut to 34463 (99999 - 65536), still outside the 0 to 1999 used above, so the target
    // is not a peer in the table.
    const kad::Key target = kad::Key::of(key(99999).public_key().to_peer_id());
    for (auto _ : state) {
        auto c = table.closest(target, 20, {});
        benchmark::DoNotOptimize(c);
    }
    state.counters["entries"] = static_cast<double>(table.size());
}
BENCHMARK(BM_RoutingTableClosest);

}  // namespace
