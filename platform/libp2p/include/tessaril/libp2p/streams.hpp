#pragma once
// Raw streams: protocols whose streams the application drives itself.
//
//   streams::Behaviour raw;                   // a member of the swarm's behaviour
//   streams::Control control = raw.control(); // copy it into any task
//   auto incoming = control.accept("/echo/1"); // streams peers open
//   auto s = co_await control.open_stream(peer, "/echo/1");  // dials when unconnected
//
// A stream handed out keeps its connection from the idle timeout until it
// is dropped. Streams are used from any task (one read and one write at a
// time), as every Stream.

#include <memory>
#include <optional>
#include <string>

#include "tessaril/libp2p/swarm.hpp"
#include "tessaril/runtime/mpsc.hpp"

namespace tessaril::libp2p::streams {

/// Why open_stream failed.
struct OpenStreamError {
    enum class Kind : std::uint8_t {
        UnsupportedProtocol,  ///< "the peer does not support {protocol}"
        Io,                   ///< "{detail}": dial or stream failure
    };
    Kind kind = Kind::Io;
    std::string detail;
    [[nodiscard]] std::string message() const;
    friend bool operator==(const OpenStreamError&, const OpenStreamError&) = default;
};

/// "protocol {protocol} is already accepted"
struct AlreadyRegistered {
    std::string protocol;
    [[nodiscard]] std::string message() const { return "protocol " + protocol + " is already accepted"; }
};

struct IncomingStream {
    PeerId peer;
    std::unique_ptr<Stream> stream;
};

/// The streams peers open for one accepted protocol. Dropping it stops
/// accepting; streams arriving then are reset.
class IncomingStreams {
public:
    explicit IncomingStreams(runtime::mpsc::Receiver<IncomingStream> rx) : m_rx(std::move(rx)) {}
    /// The next stream; none once the swarm is gone. Safe to cancel.
    runtime::Task<std::optional<IncomingStream>> next() { return m_rx.recv(); }
    [[nodiscard]] runtime::mpsc::Receiver<IncomingStream>& receiver() noexcept { return m_rx; }

private:
    runtime::mpsc::Receiver<IncomingStream> m_rx;
};

namespace detail {
struct Shared;
}

/// A handle on the raw-stream layer, cheap to copy, usable from any task.
class Control {
public:
    explicit Control(std::shared_ptr<detail::Shared> shared) : m(std::move(shared)) {}
    /// Opens a stream of `protocol` to `peer`, dialling it when no
    /// connection exists. Safe to cancel.
    runtime::Task<Result<std::unique_ptr<Stream>, OpenStreamError>> open_stream(PeerId peer, std::string protocol);
    /// Starts accepting `protocol`; refused while another accepts it.
    Result<IncomingStreams, AlreadyRegistered> accept(std::string protocol);

private:
    std::shared_ptr<detail::Shared> m;
};

class Behaviour final : public NetworkBehaviour<NoEvent> {
public:
    Behaviour();
    [[nodiscard]] Control control() const { return Control(m); }

    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_inbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr&, const Multiaddr&) override;
    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_outbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr&) override;
    void on_swarm_event(const FromSwarm& event) override;
    std::optional<ToSwarm<NoEvent>> poll(PollContext& cx) override;

private:
    std::shared_ptr<detail::Shared> m;
};

}  // namespace tessaril::libp2p::streams
