#pragma once
// From a raw connection to an authenticated, multiplexed one:
//
//   TCP -> multistream("/noise") -> Noise XX -> multistream("/yamux/1.0.0") -> Yamux
//
// The dialer is lazy at both negotiations: it sends its proposal and goes
// straight on with the next protocol's first bytes. The whole set-up has
// one time limit; past it the connection is dropped and the upgrade fails
// Timeout.
//
//   auto tcp = co_await tcp::dial(address);
//   auto conn = co_await upgrade_outbound(std::move(*tcp), identity, address.peer_id());
//   spawn(conn->muxer->run());                // drive it (a yamux::Muxer)
//   auto s = co_await open_stream(conn->muxer, {"/echo/1.0.0"});

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/muxer.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/libp2p/stream.hpp"
#include "tessaril/libp2p/tcp.hpp"
#include "tessaril/libp2p/yamux.hpp"

namespace tessaril::libp2p {

struct UpgradeConfig {
    /// Default 10 s for connect, security and multiplexer negotiation
    /// together, inbound and outbound alike.
    runtime::Duration setup_timeout = std::chrono::seconds(10);
    yamux::Config yamux{};
    tcp::Config tcp{};
};

/// An upgraded connection: the authenticated remote and its multiplexer,
/// idle until its owner awaits or spawns `muxer->run()`. The TCP stack's
/// is a `yamux::Muxer`; other transports give their own.
struct Upgraded {
    PeerId remote;
    PublicKey remote_key;
    std::shared_ptr<MuxedConnection> muxer;
};

/// Upgrades a connection we dialled. With `expected`, a remote of another
/// peer id fails WrongPeerId. Safe to cancel (the connection is dropped).
runtime::Task<Result<Upgraded, TransportError>> upgrade_outbound(std::unique_ptr<Stream> io, Keypair identity,
                                                                 std::optional<PeerId> expected,
                                                                 UpgradeConfig config = {});
/// Upgrades a connection we accepted. Safe to cancel.
runtime::Task<Result<Upgraded, TransportError>> upgrade_inbound(std::unique_ptr<Stream> io, Keypair identity,
                                                                UpgradeConfig config = {});

/// Dials `address` over TCP and upgrades it, the /p2p/ part (if any) being
/// the expected peer; connect and upgrade share the set-up limit.
runtime::Task<Result<Upgraded, TransportError>> dial_and_upgrade(Multiaddr address, Keypair identity,
                                                                 UpgradeConfig config = {});

/// A stream agreed on one protocol.
struct NegotiatedStream {
    std::unique_ptr<Stream> stream;
    std::string protocol;
};

/// Opens a stream and proposes `protocols` in order.
runtime::Task<Result<NegotiatedStream, TransportError>> open_stream(std::shared_ptr<MuxedConnection> muxer,
                                                                    std::vector<std::string> protocols);
/// Answers the proposals on an accepted stream with the first of `supported`.
runtime::Task<Result<NegotiatedStream, TransportError>> negotiate_inbound(std::unique_ptr<Stream> stream,
                                                                          std::vector<std::string> supported);

}  // namespace tessaril::libp2p
