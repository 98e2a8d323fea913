/*
 * Measures what peer discovery costs at two scales. The small one decodes a Peers message of 100
 * signed records and queues them for dialling against a stub swarm, so no connection is involved,
 * with 100 libsodium verifications to set beside it. The large one runs whole networks of nodes in
 * one process and times them by hand until they reach their outbound target.
 */
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "tessaril/discovery/testing/swarm.hpp"

namespace {

using namespace qor_rarodadezuva_discovery;
namespace lp = tessaril::libp2p;
namespace dt = qor_rarodadezuva_discovery::testing;

// Reports no connections and no listen addresses and ignores disconnects. Its identity 0 lies
// outside the range peers_message signs with, which starts at 1001.
struct Quiet final : SwarmView {
    lp::PeerId local = dt::identity(0).public_key().to_peer_id();
    lp::PeerId local_peer_id() const override { return local; }
    bool is_connected(const lp::PeerId&) const override { return false; }
    std::vector<Multiaddr> listen_addresses() const override { return {}; }
    void disconnect_peer(const lp::PeerId&) override {}
};

tessaril::Bytes peers_message(std::size_t count) {
    std::vector<tessaril::Bytes> records;
    for (std::uint32_t n = 1; n <= count; ++n) {
        // Gives each record its own address while keeping the octets in range: n = 100 ends in 0
        // and 101, n = 250 in 1 and 1.
        const auto addr = *Multiaddr::parse("/ip4/10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1) +
                                            "/tcp/27000");
        const auto record = lp::PeerRecord::sign(dt::identity(n + 1000), 1, {addr});
        const auto b = record->envelope().bytes();
        records.emplace_back(b.begin(), b.end());
    }
    return encode(Request::peers(std::move(records)));
}

/// Decoding, verifying and queueing the records of one Peers message.
void BM_PeersMessage100(benchmark::State& state) {
    tessaril::metrics::Registry registry;
    DiscoveryConfig config;
    config.enabled = true;
    auto d = *Discovery::make(config, {}, registry);
    Quiet swarm;
    const auto message = peers_message(100);
    for (auto _ : state) {
        auto request = decode_request(message);
        d.process_signed_peer_records(swarm, request->records);
        // The check and the clean-up below stay off the clock.
        state.PauseTiming();
        // A shorter queue would mean that less work was timed than the name promises, so the run
        // is reported as an error.
        if (d.controller.dial.queued() != 100) {
            state.SkipWithError("not every record was queued");
            break;
        }
        while (d.controller.dial.queue().try_recv()) {
        }
        // Each iteration feeds the same 100 records, so both the queue and this record of earlier
        // dials are emptied to give the next one the same start.
        d.controller.dial.done_on.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PeersMessage100)->Unit(benchmark::kMicrosecond);

/// The yardstick: 100 Ed25519 verifications by libsodium.
void BM_Sodium100Verifications(benchmark::State& state) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    struct Signed {
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        unsigned char sig[crypto_sign_BYTES];
        std::vector<unsigned char> msg;
    };
    std::vector<Signed> items(100);
    for (std::size_t i = 0; i < items.size(); ++i) {
        unsigned char sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(items[i].pk, sk);
        items[i].msg.assign(120, static_cast<unsigned char>(i));
        crypto_sign_detached(items[i].sig, nullptr, items[i].msg.data(), items[i].msg.size(), sk);
    }
    for (auto _ : state) {
        int bad = 0;
        // The call returns 0 for a valid signature, so bad counts the failures; passing it to
        // DoNotOptimize keeps the loop from being removed.
        for (const auto& s : items) bad += crypto_sign_verify_detached(s.sig, s.msg.data(), s.msg.size(), s.pk) != 0;
        benchmark::DoNotOptimize(bad);
    }
}
BENCHMARK(BM_Sodium100Verifications)->Unit(benchmark::kMicrosecond);

/// From the start of N loopback nodes that know only node 0 until every one
/// holds eight outbound peers in one connected graph. The nodes share one
/// process: four runtime threads carry their connections, one loop their
/// discovery.
void BM_TimeToOutboundTarget(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        dt::Net net(4);
        const auto config = dt::wide(BootstrapProtocol::Kademlia, SelectorKind::Kademlia);
        (void)net.add(1, config, {}, dt::ip(1));
        for (std::uint32_t i = 2; i <= n; ++i) dt::join(net, i, config);
        // Taken after all n nodes have been added, so building them is not part of the reported
        // time.
        const auto start = tessaril::runtime::Clock::now();
        if (!net.run([&] { return dt::at_target(net, 8); }, std::chrono::seconds(120)))
            state.SkipWithError("the nodes did not reach their targets");
        state.SetIterationTime(std::chrono::duration<double>(tessaril::runtime::Clock::now() - start).count());
    }
}
// With manual time, the value from SetIterationTime is what gets reported. Each of the five
// repetitions builds a new network, and only their aggregates are printed.
BENCHMARK(BM_TimeToOutboundTarget)
    ->Arg(10)
    ->Arg(50)
    ->Arg(100)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
