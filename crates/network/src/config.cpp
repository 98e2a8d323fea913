/*
 * Chooses TCP or QUIC from the first component of a multiaddr that names one; an address with
 * plain udp yields nothing, which for_listen_addr turns into an error text.
 */
#include "tessaril/network/config.hpp"

namespace qor_rarodadezuva_network::transport_protocol {

namespace lp = tessaril::libp2p;

std::optional<TransportProtocol> from_multiaddr(const Multiaddr& addr) {
    for (const auto& c : addr.components()) {
        if (c.protocol == lp::Protocol::Tcp) return TransportProtocol::Tcp;
        if (c.protocol == lp::Protocol::Quic || c.protocol == lp::Protocol::QuicV1) return TransportProtocol::Quic;
    }
    return std::nullopt;
}

Result<TransportProtocol, std::string> for_listen_addr(const Multiaddr& addr) {
    if (auto t = from_multiaddr(addr)) return *t;
    return "No valid transport protocol found in listen address: " + addr.to_string();
}

}  // namespace qor_rarodadezuva_network::transport_protocol
