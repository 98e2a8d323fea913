/*
 * Gives discovery code access to the kademlia and request-response parts of the composed
 * behaviour. The discovery member is looked up again on each call, as it is absent when discovery
 * is switched off; calls then return a failure, a zero key or an empty list.
 */
#include "tessaril/network/discovery_client.hpp"

#include "tessaril/log.hpp"

namespace qor_rarodadezuva_network::behaviour {

namespace lp = tessaril::libp2p;
namespace disc = qor_rarodadezuva_discovery;

lp::kad::AddResult DiscoveryClient::add_address(const lp::PeerId& peer, const lp::Multiaddr& address) {
    auto* d = m_behaviour->get<DISCOVERY>();
    // There is no routing table to report a reason, so the outcome is Failed with
    // AddFailure::None.
    if (!d || !d->kademlia()) return {lp::kad::AddOutcome::Failed, lp::kad::AddFailure::None};
    const auto r = d->kademlia()->add_address(peer, address);
    if (r.failure == lp::kad::AddFailure::BucketFull)
        TESSARIL_DEBUG("qor_rarodadezuva_network::behaviour", "Bucket full. Peer not added to routing table");
    return r;
}

disc::OutboundRequestKey DiscoveryClient::send_request(const lp::PeerId& peer, disc::Request request) {
    auto* d = m_behaviour->get<DISCOVERY>();
    if (!d) return 0;
    return d->request_response().send_request(peer, disc::encode(request)).value;
}

tessaril::Result<void, disc::Response> DiscoveryClient::send_response(disc::ResponseChannel channel,
                                                                      disc::Response response) {
    auto* d = m_behaviour->get<DISCOVERY>();
    if (!d || !channel.channel) return response;
    auto bytes = disc::encode(response);
    // The channel is given away here, so a caller that gets the response back can't send it on the
    // same channel.
    if (!d->request_response().send_response(std::move(*channel.channel), std::move(bytes))) return response;
    return {};
}

std::vector<lp::kad::BucketView> DiscoveryClient::kbuckets() {
    auto* d = m_behaviour->get<DISCOVERY>();
    if (!d || !d->kademlia()) return {};
    return d->kademlia()->kbuckets();
}

}  // namespace qor_rarodadezuva_network::behaviour
