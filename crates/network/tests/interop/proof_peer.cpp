// A validator-proof node for the js-libp2p interop test. It listens on the
// loopback (or dials the address given), sends its proof of N bytes (none
// when N is absent) on each first connection, and writes one line per
// event to standard output:
//   listening <multiaddr>/p2p/<id>
//   received <peer> <length>       a proof it read
//   sent <peer>                    its proof went out
//   send-failed <peer> <error>
//   closed <peer> <remaining>      a connection to the peer closed
// It runs until standard input closes.
//
//   tessaril_validator_proof_peer listen [N]
//   tessaril_validator_proof_peer dial <multiaddr> [N]

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "tessaril/libp2p/swarm.hpp"
#include "tessaril/network/validator_proof/behaviour.hpp"
#include "tessaril/runtime/select.hpp"

namespace lp = tessaril::libp2p;
namespace rt = tessaril::runtime;
namespace vp = qor_rarodadezuva_network::validator_proof;

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

rt::Task<void> run(rt::Handle h, std::string mode, std::string target, std::optional<std::size_t> proof_len,
                   std::shared_ptr<std::atomic<bool>> stop) {
    auto key = lp::Keypair::generate_ed25519();
    if (!key) co_return;
    vp::Behaviour b(*lp::StreamProtocol::try_from("/rarodadezuva-validator-proof/v1"), h);
    if (proof_len) {
        tessaril::Bytes proof(*proof_len);
        for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<std::uint8_t>(i * 7 + 1);
        b.set_proof(std::move(proof));
    }
    lp::SwarmConfig config;
    config.idle_connection_timeout = std::chrono::seconds(60);
    lp::Swarm<vp::Behaviour> swarm(h, *key, std::move(b), config);
    (void)swarm.listen(*lp::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    bool announced = false;
    if (mode == "dial") {
        auto addr = lp::Multiaddr::parse(target);
        if (!addr) {
            say("error " + addr.error().message());
            co_return;
        }
        auto opts = lp::DialOpts::to_address(*addr);
        if (auto r = swarm.dial(std::move(opts)); !r) say("error " + r.error().message());
    }
    while (!*stop) {
        auto r = co_await rt::select(lp::on_swarm(swarm), rt::on_deadline(rt::Clock::now() + std::chrono::milliseconds(50)));
        if (!r || r->index() != 0) continue;
        auto& e = std::get<0>(*r);
        if (auto* l = std::get_if<lp::swarm_event::NewListenAddr>(&e)) {
            if (!announced) say("listening " + l->address.to_string() + "/p2p/" + swarm.local_peer_id().to_base58());
            announced = true;
        } else if (auto* c = std::get_if<lp::swarm_event::ConnectionClosed>(&e)) {
            say("closed " + c->peer.to_base58() + " " + std::to_string(c->num_established));
        } else if (auto* ev = std::get_if<0>(&e)) {
            if (auto* got = std::get_if<vp::ProofReceived>(ev))
                say("received " + got->peer.to_base58() + " " + std::to_string(got->bytes.size()));
            else if (auto* sent = std::get_if<vp::ProofSent>(ev))
                say("sent " + sent->peer.to_base58());
            else if (auto* failed = std::get_if<vp::ProofSendFailed>(ev))
                say("send-failed " + failed->peer.to_base58() + " " + failed->error.message());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    std::string target;
    int next = 2;
    if (mode == "dial") {
        if (argc < 3) return 2;
        target = argv[2];
        next = 3;
    }
    std::optional<std::size_t> proof_len;
    if (argc > next) proof_len = std::stoul(argv[next]);
    rt::Runtime runtime({.worker_threads = 2});
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread stdin_watch([stop] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        *stop = true;
    });
    (void)runtime.block_on(run(runtime.handle(), mode, target, proof_len, stop));
    stdin_watch.join();
    return 0;
}
