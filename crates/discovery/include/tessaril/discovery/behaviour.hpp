#pragma once
// The discovery sub-behaviour: Kademlia (with the Kademlia bootstrap
// protocol only) and the request-response protocol of the Peers and
// Connect exchanges, presented to the swarm as one behaviour whose events
// are `NetworkEvent`s.
//
//   auto b = discovery::Behaviour::new_with_protocols(keypair, config, kad_name, reqres_name);
//   b->kademlia();          // null without Kademlia
//   b->request_response();

#include <optional>
#include <string>

#include "tessaril/discovery/discovery.hpp"
#include "tessaril/libp2p/compose.hpp"
#include "tessaril/libp2p/kad.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/protocol.hpp"
#include "tessaril/libp2p/request_response.hpp"

namespace qor_rarodadezuva_discovery {

class Behaviour final : public tessaril::libp2p::NetworkBehaviour<NetworkEvent> {
public:
    using Inner = tessaril::libp2p::Composed<tessaril::libp2p::kad::Behaviour,
                                             tessaril::libp2p::request_response::Behaviour>;

    /// Checks the Kademlia name, builds Kademlia (server mode, the
    /// configured name, the stack's defaults otherwise) when discovery is
    /// on with the Kademlia bootstrap protocol, checks the request-response
    /// name and builds that protocol (both directions, 5 s per exchange, 8
    /// streams per connection, the CBOR codec, 1 MiB requests and 10 MiB
    /// responses). `kad` lets tests drive Kademlia's clock and seed.
    [[nodiscard]] static tessaril::Result<Behaviour, tessaril::libp2p::ProtocolError> new_with_protocols(
        const tessaril::libp2p::Keypair& keypair, const DiscoveryConfig& config, const std::string& kad_protocol,
        const std::string& reqres_protocol, tessaril::libp2p::kad::BehaviourConfig kad = {});

    [[nodiscard]] tessaril::libp2p::kad::Behaviour* kademlia() noexcept { return m_inner.get<0>(); }
    [[nodiscard]] tessaril::libp2p::request_response::Behaviour& request_response() noexcept {
        return *m_inner.get<1>();
    }

    tessaril::Result<void, tessaril::libp2p::ConnectionDenied> handle_pending_inbound_connection(
        tessaril::libp2p::ConnectionId id, const Multiaddr& local, const Multiaddr& remote) override {
        return m_inner.handle_pending_inbound_connection(id, local, remote);
    }
    tessaril::Result<std::unique_ptr<tessaril::libp2p::ConnectionHandler>, tessaril::libp2p::ConnectionDenied>
    handle_established_inbound_connection(tessaril::libp2p::ConnectionId id, const PeerId& peer, const Multiaddr& local,
                                          const Multiaddr& remote) override {
        return m_inner.handle_established_inbound_connection(id, peer, local, remote);
    }
    tessaril::Result<std::vector<Multiaddr>, tessaril::libp2p::ConnectionDenied> handle_pending_outbound_connection(
        tessaril::libp2p::ConnectionId id, const std::optional<PeerId>& peer,
        const std::vector<Multiaddr>& addresses) override {
        return m_inner.handle_pending_outbound_connection(id, peer, addresses);
    }
    tessaril::Result<std::unique_ptr<tessaril::libp2p::ConnectionHandler>, tessaril::libp2p::ConnectionDenied>
    handle_established_outbound_connection(tessaril::libp2p::ConnectionId id, const PeerId& peer,
                                           const Multiaddr& address) override {
        return m_inner.handle_established_outbound_connection(id, peer, address);
    }
    void on_swarm_event(const tessaril::libp2p::FromSwarm& event) override { m_inner.on_swarm_event(event); }
    void on_connection_handler_event(const PeerId& peer, tessaril::libp2p::ConnectionId id, std::any event) override {
        m_inner.on_connection_handler_event(peer, id, std::move(event));
    }
    std::optional<tessaril::libp2p::ToSwarm<NetworkEvent>> poll(tessaril::libp2p::PollContext& cx) override {
        return m_inner.poll(cx);
    }

private:
    explicit Behaviour(Inner inner) : m_inner(std::move(inner)) {}
    Inner m_inner;
};

}  // namespace qor_rarodadezuva_discovery
