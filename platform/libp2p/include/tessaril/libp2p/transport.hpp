#pragma once
// What the swarm listens and dials with. A transport hands over connections
// already authenticated and multiplexed (`Upgraded`), so the swarm does not
// care whether they are Yamux over Noise over TCP or QUIC.
//
//   auto t = tcp_transport(rt, identity, upgrade_config, bandwidth);
//   auto l = t->listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
//   auto in = co_await (*l)->accept();          // local and send-back addresses
//   auto up = co_await in->connection->upgrade();
//   auto out = co_await t->dial(peer_address);  // set up within the 10 s limit
//
// An inbound connection is reported before its set-up finishes where the
// transport can (TCP: at accept, before Noise), so the swarm's
// pending-inbound hook can turn it away cheaply; a transport whose
// handshake comes first (QUIC) reports it once the handshake is done.

#include <memory>
#include <vector>

#include "tessaril/libp2p/bandwidth.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/upgrade.hpp"

namespace tessaril::libp2p {

namespace dns {
class Resolver;
}

/// A connection a listener took, its set-up not necessarily finished.
class InboundUpgrade {
public:
    virtual ~InboundUpgrade() = default;
    /// Finishes the set-up (within the transport's set-up limit). Awaited
    /// once, in the connection's own task. Safe to cancel: cancelling or
    /// dropping it drops the connection.
    virtual runtime::Task<Result<Upgraded, TransportError>> upgrade() = 0;
};

struct Incoming {
    Multiaddr local;      ///< the listen address it arrived on
    Multiaddr send_back;  ///< the remote's address as seen here
    std::unique_ptr<InboundUpgrade> connection;
};

/// Dropping a listener stops it.
class TransportListener {
public:
    virtual ~TransportListener() = default;
    /// The addresses it can be reached at (one per interface address for an
    /// unspecified one).
    [[nodiscard]] virtual std::vector<Multiaddr> listen_addresses() const = 0;
    /// The next connection. An error ends the listener. Safe to cancel.
    virtual runtime::Task<Result<Incoming, TransportError>> accept() = 0;
};

/// Used from any task.
class Transport {
public:
    virtual ~Transport() = default;
    /// Listens on `address`; an address the transport does not speak fails
    /// MultiaddrNotSupported, a bind failure keeps the system's text.
    virtual Result<std::unique_ptr<TransportListener>, TransportError> listen(const Multiaddr& address) = 0;
    /// Dials and sets up `address` within the set-up limit (Timeout past
    /// it); its /p2p/ part, if any, is the peer expected (WrongPeerId).
    /// Safe to cancel.
    virtual runtime::Task<Result<Upgraded, TransportError>> dial(Multiaddr address) = 0;
};

/// TCP upgraded by multistream-select, Noise and Yamux (upgrade.hpp). With
/// `bandwidth`, every connection's bytes are counted under its address's
/// protocol stack; with `resolver`, addresses holding a name are resolved
/// (dns.hpp), the lookups inside the set-up limit.
[[nodiscard]] std::shared_ptr<Transport> tcp_transport(runtime::Handle rt, Keypair identity, UpgradeConfig upgrade = {},
                                                       std::shared_ptr<const Bandwidth> bandwidth = {},
                                                       std::shared_ptr<dns::Resolver> resolver = {});

}  // namespace tessaril::libp2p
