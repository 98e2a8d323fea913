/*
 * Assembles the network behaviour of discovery from a key pair, the configuration and two protocol
 * names. Kademlia is optional, request-response is always built around a `CborCodec`, and either
 * protocol name being refused ends construction with its error.
 */
#include "tessaril/discovery/behaviour.hpp"

namespace qor_rarodadezuva_discovery {

namespace lp = tessaril::libp2p;
namespace rr = tessaril::libp2p::request_response;

tessaril::Result<Behaviour, lp::ProtocolError> Behaviour::new_with_protocols(const lp::Keypair& keypair,
                                                                             const DiscoveryConfig& config,
                                                                             const std::string& kad_protocol,
                                                                             const std::string& reqres_protocol,
                                                                             lp::kad::BehaviourConfig kad) {
    // The name is checked even when Kademlia stays off, so a malformed one fails construction with
    // discovery disabled too.
    auto kad_name = lp::StreamProtocol::try_from(kad_protocol);
    if (!kad_name) return kad_name.error();
    std::optional<lp::kad::Behaviour> kademlia;
    if (config.enabled && config.bootstrap_protocol == BootstrapProtocol::Kademlia) {
        // Protocol and mode overwrite whatever the caller's `kad` held; its other settings pass
        // through unchanged.
        kad.protocol = kad_name->as_str();
        kad.mode = lp::kad::ModeSetting::Server;
        kademlia.emplace(keypair.public_key().to_peer_id(), std::move(kad));
    }
    auto rr_name = lp::StreamProtocol::try_from(reqres_protocol);
    if (!rr_name) return rr_name.error();
    rr::Config c;
    c.request_timeout = REQUEST_TIMEOUT;
    c.max_concurrent_streams = MAX_CONCURRENT_STREAMS;
    // `Full` support lets the node both send requests and answer them.
    rr::Behaviour request_response({{rr_name->as_str(), rr::ProtocolSupport::Full}},
                                   std::make_shared<CborCodec>(MAX_REQUEST_SIZE, MAX_RESPONSE_SIZE), c);
    return Behaviour(Inner(std::move(kademlia), std::move(request_response)));
}

}  // namespace qor_rarodadezuva_discovery
