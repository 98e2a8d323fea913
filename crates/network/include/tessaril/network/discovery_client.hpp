#pragma once
// The consensus network's behaviour as discovery's client: Kademlia
// addresses and k-buckets, and the discovery request-response protocol,
// all on the discovery member (present only with discovery on).

#include <vector>

#include "tessaril/discovery/protocol.hpp"
#include "tessaril/network/behaviour.hpp"

namespace qor_rarodadezuva_network::behaviour {

class DiscoveryClient final : public qor_rarodadezuva_discovery::DiscoveryClient {
public:
    /// `behaviour` must outlive the client (both belong to the network task).
    explicit DiscoveryClient(Behaviour& behaviour) noexcept : m_behaviour(&behaviour) {}

    /// Logs "Bucket full. Peer not added to routing table" when the
    /// peer's bucket and its pending slot are full. Without Kademlia the
    /// address is not added.
    tessaril::libp2p::kad::AddResult add_address(const tessaril::libp2p::PeerId& peer,
                                                 const tessaril::libp2p::Multiaddr& address) override;
    /// Without the discovery member nothing is sent and the id is 0.
    qor_rarodadezuva_discovery::OutboundRequestKey send_request(const tessaril::libp2p::PeerId& peer,
                                                                qor_rarodadezuva_discovery::Request request) override;
    tessaril::Result<void, qor_rarodadezuva_discovery::Response> send_response(
        qor_rarodadezuva_discovery::ResponseChannel channel, qor_rarodadezuva_discovery::Response response) override;
    std::vector<tessaril::libp2p::kad::BucketView> kbuckets() override;

private:
    Behaviour* m_behaviour;
};

}  // namespace qor_rarodadezuva_network::behaviour
