#pragma once
// Bandwidth counting: the bytes every connection moves, by the protocol
// stack of its address and by direction, in the counter family "bandwidth"
// below the sub-prefix "libp2p" of a registry.
//
//   Bandwidth bw(registry.sub_registry_with_prefix("rarodadezuva_network"));
//   auto counted = bw.wrap(std::move(tcp_stream), address);   // then upgrade it
//   // rarodadezuva_network_libp2p_bandwidth_total{protocols="/ip4/tcp",direction="inbound"} 1234
//
// The count is of the bytes on the socket: Noise framing and tags included.
// Thread-safe: one Bandwidth for the whole swarm.

#include <memory>
#include <string>

#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/stream.hpp"
#include "tessaril/metrics.hpp"

namespace tessaril::libp2p {

inline constexpr std::string_view BANDWIDTH_HELP = "Bandwidth usage by direction and transport protocols";

/// "/ip4/tcp" for /ip4/1.2.3.4/tcp/5/p2p/…: the names of the address's
/// protocols before any /p2p/.
[[nodiscard]] std::string protocol_stack(const Multiaddr& address);

class Bandwidth {
public:
    /// Registers the family in `registry`'s sub-registry "libp2p".
    explicit Bandwidth(metrics::Registry& registry);

    /// `inner` with every byte read counted as "inbound" and every byte
    /// written as "outbound", under the stack of `address`.
    [[nodiscard]] std::unique_ptr<Stream> wrap(std::unique_ptr<Stream> inner, const Multiaddr& address) const;

    [[nodiscard]] const metrics::CounterFamily& family() const noexcept { return m_family; }

private:
    metrics::CounterFamily m_family;
};

}  // namespace tessaril::libp2p
