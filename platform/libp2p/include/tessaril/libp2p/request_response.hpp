#pragma once
// Request-response: one stream per request, the request written by the
// opener, the response by the other side, each framed by a `Codec`.
//
//   request_response::Behaviour rr({{"/tessaril/sync/1", ProtocolSupport::Full}},
//                                  std::make_shared<ReadToEndCodec>(1 << 20, 10 << 20), {.request_timeout = 10s});
//   auto id = rr.send_request(peer, bytes);      // dials the peer when unconnected
//   ... Event Message{Request{..., channel}} -> rr.send_response(std::move(channel), answer)
//
// Ids count from 1, outbound and inbound apart, in 64 bits. Every request
// ends in exactly one event: a response or an OutboundFailure on the asking
// side; ResponseSent or an InboundFailure on the answering side (also when
// the answer does not come within the timeout or the connection closes).
// A connection carries at most `max_concurrent_streams` requests in both
// directions together: an inbound stream past it is reset, an outbound
// request past it fails at once. Responses handed to send_response and not
// yet written to a peer are capped in bytes per peer: past the cap the
// request fails inbound instead of queueing more.
//
// Two framings ship: ReadToEndCodec (the writer closes its side, the reader
// reads to the end up to a limit) and LengthPrefixedCodec (4-byte
// big-endian length; the limit itself is accepted, past it "data too large"
// on both the writing and the reading side).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaril/libp2p/swarm.hpp"
#include "tessaril/runtime/oneshot.hpp"

namespace tessaril::libp2p::request_response {

/// An I/O failure of a codec: "write zero", "data too large", or the
/// stream's own text.
struct CodecError {
    std::string text;
    [[nodiscard]] const std::string& message() const noexcept { return text; }
    friend bool operator==(const CodecError&, const CodecError&) = default;
};

/// Frames requests and responses on a stream. Implementations are shared by
/// every stream task, so must be safe to use from several tasks at once.
class Codec {
public:
    virtual ~Codec() = default;
    virtual runtime::Task<Result<Bytes, CodecError>> read_request(Stream& s) const = 0;
    virtual runtime::Task<Result<Bytes, CodecError>> read_response(Stream& s) const = 0;
    virtual runtime::Task<Result<void, CodecError>> write_request(Stream& s, Bytes request) const = 0;
    virtual runtime::Task<Result<void, CodecError>> write_response(Stream& s, Bytes response) const = 0;
};

/// The message is all the stream carries: written then the write side
/// closed; read to the end, failing past the limit.
class ReadToEndCodec final : public Codec {
public:
    ReadToEndCodec(std::size_t max_request, std::size_t max_response)
        : m_max_request(max_request), m_max_response(max_response) {}
    runtime::Task<Result<Bytes, CodecError>> read_request(Stream& s) const override;
    runtime::Task<Result<Bytes, CodecError>> read_response(Stream& s) const override;
    runtime::Task<Result<void, CodecError>> write_request(Stream& s, Bytes request) const override;
    runtime::Task<Result<void, CodecError>> write_response(Stream& s, Bytes response) const override;

private:
    std::size_t m_max_request, m_max_response;
};

/// A 4-byte big-endian length, then the message.
class LengthPrefixedCodec final : public Codec {
public:
    LengthPrefixedCodec(std::size_t max_request, std::size_t max_response)
        : m_max_request(max_request), m_max_response(max_response) {}
    runtime::Task<Result<Bytes, CodecError>> read_request(Stream& s) const override;
    runtime::Task<Result<Bytes, CodecError>> read_response(Stream& s) const override;
    runtime::Task<Result<void, CodecError>> write_request(Stream& s, Bytes request) const override;
    runtime::Task<Result<void, CodecError>> write_response(Stream& s, Bytes response) const override;

private:
    std::size_t m_max_request, m_max_response;
};

enum class ProtocolSupport : std::uint8_t { Inbound, Outbound, Full };

struct Config {
    /// Default 10 s from sending a request to its response, and from
    /// receiving one to having answered it.
    runtime::Duration request_timeout = std::chrono::seconds(10);
    /// Default 100 streams per connection, both directions together.
    std::size_t max_concurrent_streams = 100;
    /// Default 64 MiB of responses waiting to be written, per peer.
    std::size_t max_pending_response_bytes = std::size_t{64} << 20;
};

struct OutboundRequestId {
    std::uint64_t value = 0;
    friend auto operator<=>(const OutboundRequestId&, const OutboundRequestId&) = default;
};
struct InboundRequestId {
    std::uint64_t value = 0;
    friend auto operator<=>(const InboundRequestId&, const InboundRequestId&) = default;
};

struct OutboundFailure {
    enum class Kind : std::uint8_t {
        DialFailure,            ///< "failed to dial the requested peer"
        Timeout,                ///< "timeout while waiting for a response"
        ConnectionClosed,       ///< "connection was closed before a response was received"
        UnsupportedProtocols,   ///< "the remote supports none of the requested protocols"
        TooManyStreams,         ///< "too many streams on the connection"
        Io,                     ///< "{detail}"
    };
    Kind kind = Kind::Io;
    std::string detail;
    [[nodiscard]] std::string message() const;
    friend bool operator==(const OutboundFailure&, const OutboundFailure&) = default;
};

struct InboundFailure {
    enum class Kind : std::uint8_t {
        Timeout,               ///< "timeout while receiving request or sending response"
        ConnectionClosed,      ///< "connection was closed before a response could be sent"
        UnsupportedProtocols,  ///< "the local peer supports none of the protocols requested by the remote"
        ResponseOmission,      ///< "the response channel was dropped without response being sent"
        ResponseQueueFull,     ///< "too many response bytes waiting for the peer"
        Io,                    ///< "{detail}"
    };
    Kind kind = Kind::Io;
    std::string detail;
    [[nodiscard]] std::string message() const;
    friend bool operator==(const InboundFailure&, const InboundFailure&) = default;
};

namespace detail {
struct PendingAnswer;
}

/// Answers one inbound request, once. Movable only.
class ResponseChannel {
public:
    /// False once the request has failed (timeout, closed connection).
    [[nodiscard]] bool is_open() const;
    [[nodiscard]] InboundRequestId request_id() const noexcept { return m_id; }
    [[nodiscard]] const PeerId& peer() const noexcept { return m_peer; }

private:
    friend class Behaviour;
    friend struct Handler;
    ResponseChannel(InboundRequestId id, PeerId peer, runtime::oneshot::Sender<Bytes> tx)
        : m_id(id), m_peer(std::move(peer)), m_tx(std::move(tx)) {}
    InboundRequestId m_id;
    PeerId m_peer;
    runtime::oneshot::Sender<Bytes> m_tx;
};

namespace event {
struct Request {
    InboundRequestId request_id;
    Bytes request;
    ResponseChannel channel;
};
struct Response {
    OutboundRequestId request_id;
    Bytes response;
};
struct Message {
    PeerId peer;
    ConnectionId connection_id;
    std::variant<Request, Response> message;
};
struct OutboundFailure {
    PeerId peer;
    std::optional<ConnectionId> connection_id;  ///< none when no connection was reached
    OutboundRequestId request_id;
    request_response::OutboundFailure error;
};
struct InboundFailure {
    PeerId peer;
    ConnectionId connection_id;
    InboundRequestId request_id;
    request_response::InboundFailure error;
};
struct ResponseSent {
    PeerId peer;
    ConnectionId connection_id;
    InboundRequestId request_id;
};
}  // namespace event
using Event = std::variant<event::Message, event::OutboundFailure, event::InboundFailure, event::ResponseSent>;

namespace detail {
struct Shared;
}

class Behaviour final : public NetworkBehaviour<Event> {
public:
    Behaviour(std::vector<std::pair<std::string, ProtocolSupport>> protocols, std::shared_ptr<const Codec> codec,
              Config config = {});
    Behaviour(Behaviour&&) noexcept;
    Behaviour& operator=(Behaviour&&) noexcept;
    ~Behaviour() override;

    /// Sends `request` to `peer` on one of its connections, dialling it (at
    /// `addresses` and what other behaviours know) when there is none.
    OutboundRequestId send_request(const PeerId& peer, Bytes request, std::vector<Multiaddr> addresses = {});
    /// Answers an inbound request; a channel whose request already failed
    /// hands the response back.
    Result<void, Bytes> send_response(ResponseChannel channel, Bytes response);
    [[nodiscard]] bool is_connected(const PeerId& peer) const;

    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_inbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr&, const Multiaddr&) override;
    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_outbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr&) override;
    void on_swarm_event(const FromSwarm& event) override;
    void on_connection_handler_event(const PeerId& peer, ConnectionId id, std::any event) override;
    std::optional<ToSwarm<Event>> poll(PollContext& cx) override;

private:
    std::unique_ptr<detail::Shared> m;
};

}  // namespace tessaril::libp2p::request_response
