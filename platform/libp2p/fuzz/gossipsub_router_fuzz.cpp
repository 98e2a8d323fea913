// Arbitrary RPCs from three peers into a gossipsub router with scoring on:
// input bytes are [peer selector][time step] then one framed RPC, repeated.
// Whatever arrives, the router neither crashes nor lets its queues and
// meshes grow past their bounds.
//
// Seed corpus (fuzz/corpus/gossipsub_router): the RPC frames of the
// gossipsub_rpc corpus behind two selector bytes.

#include <cstddef>
#include <cstdint>

#include "tessaril/libp2p/gossipsub.hpp"

using namespace tessaril;
using namespace tessaril::libp2p;
using namespace tessaril::libp2p::gossipsub;

namespace {

Keypair key(std::uint8_t n) {
    std::array<std::uint8_t, Keypair::ED25519_SECRET_SIZE> secret{};
    secret.fill(n);
    return Keypair::ed25519_from_secret(secret);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto now = Instant{} + std::chrono::hours(1);
    Options o;
    o.config.heartbeat_initial_delay = std::chrono::milliseconds(0);
    o.config.opportunistic_graft_ticks = 2;
    o.config.opportunistic_graft_peers = 2;
    o.scoring = Scoring{};
    o.scoring->params.behaviour_penalty_weight = -10.0;
    o.scoring->params.app_specific_weight = 1.0;
    o.priority_queue_capacity = 64;
    o.non_priority_queue_capacity = 64;
    o.seed = 1;
    Router r(key(1), o, now);
    r.subscribe("/t", now);
    PeerId peers[3] = {key(2).public_key().to_peer_id(), key(3).public_key().to_peer_id(),
                       key(4).public_key().to_peer_id()};
    for (std::size_t i = 0; i < 3; ++i) {
        (void)r.connection_established(peers[i], ConnectionId::next(), i == 0, "10.0.0." + std::to_string(i));
        r.set_peer_kind(peers[i], i == 2 ? PeerKind::V1_0 : PeerKind::V1_2);
    }
    ByteView in(data, size);
    while (in.size() >= 2) {
        const std::size_t who = in[0] % 3;
        now += std::chrono::milliseconds(in[1] * 16);
        in = in.subspan(2);
        auto framed = decode_rpc_frame(in, r.max_rpc_size());
        if (!framed) break;
        in = in.subspan(framed->consumed);
        r.handle_rpc(peers[who], std::move(framed->rpc), now);
        (void)r.tick(now);
        while (r.next_event()) {
        }
        while (r.next_dial()) {
        }
        if (r.mesh_peers("/t").size() > 3) __builtin_trap();
        for (const auto& p : peers)
            if (r.queue(p)->size() > 128) __builtin_trap();
    }
    (void)r.publish("/t", Bytes{1, 2, 3}, now);
    return 0;
}
