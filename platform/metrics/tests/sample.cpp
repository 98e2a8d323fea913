/*
 * Fills a caller's registry with fixed metric values and returns the encoded text. The first block
 * runs once per moniker, on a registry derived from the shared one, so its metric names are
 * registered twice under different labels. The sync and network blocks then go straight onto the
 * shared registry, without a moniker. Encoding comes last, so that it follows every registration.
 */
#include "sample.hpp"

#include <limits>

namespace tessaril::metrics::testing {

std::string build_sample(const SharedRegistry& shared) {
    // The second moniker is, once the C++ escapes are resolved, node "b" followed by one backslash
    // and a real line feed.
    for (const char* moniker : {"node-a", "node \"b\"\\\n"}) {
        const SharedRegistry labelled = shared.with_moniker(moniker);
        labelled.with_prefix("rarodadezuva_core_consensus", [&](Registry& r) {
            Histogram time(linear_buckets(0.0, 0.1, 20));
            for (double v : {0.0, 0.05, 0.1, 0.35, 1.9, 2.5}) time.observe(v);
            r.register_metric("consensus_time", "Consensus time, in seconds", time);
            // The family takes a factory rather than a histogram, since each new label set needs
            // its own instance with the same buckets.
            HistogramFamily per_step([] { return Histogram(linear_buckets(0.0, 0.1, 20)); });
            per_step.get_or_create({{"step", "Propose"}}).observe(0.25);
            per_step.get_or_create({{"step", "Prevote"}}).observe(3.0);
            r.register_metric("time_per_step", "Time taken for a step in a round, in seconds", per_step);
            Counter timeouts;
            timeouts.inc_by(3);
            r.register_metric("rebroadcast_timeouts",
                              "Number of times consensus rebroadcasted its vote due to no round progress", timeouts);
            Gauge round;
            // A negative value shows that gauges are signed, unlike the counters here.
            round.set(-1);
            r.register_metric("round", "Current round", round);
        });
    }
    shared.with_prefix("rarodadezuva_sync", [](Registry& r) {
        HistogramFamily scores([] { return Histogram(linear_buckets(0.0, 0.05, 20)); });
        scores.get_or_create({{"peer_id", "12D3KooWPeer"}}).observe(0.15);
        r.register_metric("scores", "Peer scores", scores);
        Histogram latency(exponential_buckets(0.1, 2, 20));
        latency.observe(0.3);
        r.register_metric("value_client_latency",
                          "Interval of time between when request was sent and response was received", latency);
        Counter status;
        // 2^64 - 1 is above 2^53, so a reader that parses it into a double gets 2^64 instead.
        status.inc_by(std::numeric_limits<std::uint64_t>::max());
        r.register_metric("status_total", "Total number of status updates received", status);
    });
    shared.with_prefix("rarodadezuva_network", [](Registry& r) {
        GaugeFamily peers;
        // The bytes 0xff and 0xfe never occur in valid UTF-8, so this label value is not valid
        // text.
        peers.get_or_create({{"slot", "0"}, {"peer_moniker", "m\xff\xfe"}, {"peer_id", "p1"},
                             {"peer_type", "validator"}, {"consensus_address", "none"}}).set(200);
        peers.get_or_create({{"slot", "1"}, {"peer_moniker", "quote\"back\\slash"}, {"peer_id", "p2"},
                             {"peer_type", "full_node"}, {"consensus_address", "0xab"}}).set(4);
        r.register_metric("discovered_peers", "Discovered/connected peers with basic info (gauge value = peer score)",
                          peers);
        // Registered without any label set, to cover a family that has no samples.
        GaugeFamily explicit_peers;
        r.register_metric("explicit_peers", "Explicit peers with\nback\\slash help", explicit_peers);
        CounterFamily dials;
        dials.get_or_create({{"outcome", "ok"}}).inc();
        r.register_metric("dials", "Dials by outcome", dials);
        Registry& gossip = r.sub_registry_with_prefix("gossipsub");
        Gauge mesh;
        // The lowest 64-bit value, -2^63, has no positive counterpart, so formatting by negating
        // first would overflow.
        mesh.set(std::numeric_limits<std::int64_t>::min());
        gossip.register_metric("mesh_peers", "Peers in the mesh", mesh);
    });
    return shared.encode();
}

}  // namespace tessaril::metrics::testing
