#pragma once
// A multiplexed, authenticated connection, whichever transport made it:
// Yamux over Noise over TCP, or QUIC with its own streams. The swarm and
// every protocol above it speak through this, so they never learn which.
//
//   auto s = co_await conn->open_stream();   // a new stream, not yet negotiated
//   auto in = co_await conn->accept_stream();
//   co_await conn->run();                    // until the connection ends

#include <cstddef>
#include <memory>
#include <optional>

#include "tessaril/libp2p/stream.hpp"

namespace tessaril::libp2p {

/// Thread safety: may be used from any task; one read and one write per
/// stream at a time.
class MuxedConnection {
public:
    virtual ~MuxedConnection() = default;

    /// Drives the connection until it ends (remote close, a fault, `close`)
    /// where it needs a driver (Yamux), else waits for the end (QUIC runs
    /// on its endpoint's tasks). Await it once. Cancelling ends the
    /// connection.
    virtual runtime::Task<void> run() = 0;
    /// Opens a stream; TooManyStreams or ConnectionClosed when it cannot.
    virtual runtime::Task<Result<std::unique_ptr<Stream>, TransportError>> open_stream() = 0;
    /// Waits for the next stream the remote opened; ConnectionClosed after
    /// the end. One acceptor at a time. Safe to cancel.
    virtual runtime::Task<Result<std::unique_ptr<Stream>, TransportError>> accept_stream() = 0;
    /// Ends the connection (gracefully where the muxer can). Idempotent.
    virtual void close() = 0;
    [[nodiscard]] virtual bool is_closed() const = 0;
    /// Why the connection ended, once it has.
    [[nodiscard]] virtual std::optional<TransportError> close_reason() const = 0;
    /// Streams open now (both directions, accepted or not).
    [[nodiscard]] virtual std::size_t num_streams() const = 0;
};

}  // namespace tessaril::libp2p
