#pragma once
// The network half of value sync: its settings, the identifiers of
// requests in flight, the 4-byte length-prefixed framing with its limits,
// and the request-response behaviour that carries requests and responses
// as opaque bytes.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tessaril/libp2p/protocol.hpp"
#include "tessaril/libp2p/request_response.hpp"
#include "tessaril/proto/shared_bytes.hpp"

namespace qor_rarodadezuva_sync {

namespace rr = tessaril::libp2p::request_response;

/// The value-sync settings. The defaults are the network copy's.
struct Config {
    /// 10 s for one outgoing request.
    std::chrono::milliseconds request_timeout{10'000};
    /// Peers not scored for this long are forgotten; none in the network copy.
    std::optional<std::chrono::milliseconds> inactive_threshold;
    /// 1 MiB: the largest request frame read or written.
    std::uint64_t max_request_size = 1024 * 1024;
    /// 10 MiB: the largest response frame read or written.
    std::uint64_t max_response_size = 10 * 1024 * 1024;
    /// 5 requests at once; four times it caps the streams of one connection.
    std::uint64_t parallel_requests = 5;
    /// 5 heights per request; never 0.
    std::uint64_t batch_size = 5;
    bool enabled = true;
    friend bool operator==(const Config&, const Config&) = default;
};

/// An encoded request or response as the protocol carries it.
using RawRequest = tessaril::proto::SharedBytes;
using RawResponse = tessaril::proto::SharedBytes;

namespace detail {
/// The decimal text of a transport request number, shared by copies.
class RequestIdText {
public:
    explicit RequestIdText(std::uint64_t number)
        : m_text(std::make_shared<const std::string>(std::to_string(number))) {}
    [[nodiscard]] const std::string& text() const noexcept { return *m_text; }
    friend bool operator==(const RequestIdText& a, const RequestIdText& b) noexcept { return a.text() == b.text(); }
    /// By text: "10" before "9".
    friend std::strong_ordering operator<=>(const RequestIdText& a, const RequestIdText& b) noexcept {
        return a.text() <=> b.text();
    }

private:
    std::shared_ptr<const std::string> m_text;
};
}  // namespace detail

struct InboundRequestId : detail::RequestIdText {
    explicit InboundRequestId(std::uint64_t number) : RequestIdText(number) {}
    [[nodiscard]] std::string to_string() const { return text(); }
    /// InboundRequestId("17")
    [[nodiscard]] std::string debug() const { return "InboundRequestId(\"" + text() + "\")"; }
};
struct OutboundRequestId : detail::RequestIdText {
    explicit OutboundRequestId(std::uint64_t number) : RequestIdText(number) {}
    [[nodiscard]] std::string to_string() const { return text(); }
    /// OutboundRequestId("17")
    [[nodiscard]] std::string debug() const { return "OutboundRequestId(\"" + text() + "\")"; }
};

namespace behaviour {
struct Error {
    enum class Kind : std::uint8_t {
        SendResponse,  ///< "Failed to send response"
        SendRequest,   ///< "Failed to send request"
    };
    Kind kind = Kind::SendResponse;
    [[nodiscard]] std::string message() const {
        return kind == Kind::SendResponse ? "Failed to send response" : "Failed to send request";
    }
    friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace behaviour

/// Reads a 4-byte big-endian length and that many bytes; a length above
/// `limit` fails with "data too large" before the payload is read.
tessaril::runtime::Task<tessaril::Result<tessaril::Bytes, rr::CodecError>> read_length_prefixed(
    tessaril::libp2p::Stream& stream, std::uint64_t limit);
/// Writes the length and the payload; a payload above `limit` (or 2^32 - 1)
/// fails with "data too large" and writes nothing.
tessaril::runtime::Task<tessaril::Result<void, rr::CodecError>> write_length_prefixed(
    tessaril::libp2p::Stream& stream, tessaril::Bytes payload, std::uint64_t limit);

/// The framing of the protocol: requests held to max_request_size,
/// responses to max_response_size.
class Codec final : public rr::Codec {
public:
    explicit Codec(Config config) : m_config(config) {}
    tessaril::runtime::Task<tessaril::Result<tessaril::Bytes, rr::CodecError>> read_request(
        tessaril::libp2p::Stream& s) const override;
    tessaril::runtime::Task<tessaril::Result<tessaril::Bytes, rr::CodecError>> read_response(
        tessaril::libp2p::Stream& s) const override;
    tessaril::runtime::Task<tessaril::Result<void, rr::CodecError>> write_request(tessaril::libp2p::Stream& s,
                                                                                 tessaril::Bytes request) const override;
    tessaril::runtime::Task<tessaril::Result<void, rr::CodecError>> write_response(
        tessaril::libp2p::Stream& s, tessaril::Bytes response) const override;

private:
    Config m_config;
};

/// The value-sync behaviour: one request-response behaviour over Codec,
/// whose events it emits unchanged.
class Behaviour final : public tessaril::libp2p::NetworkBehaviour<rr::Event> {
public:
    /// Refuses a protocol name that does not begin with "/".
    [[nodiscard]] static tessaril::Result<Behaviour, tessaril::libp2p::ProtocolError> make(const Config& config,
                                                                                          std::string protocol);

    /// Queues the request and returns the transport's number for it;
    /// failures come later as outbound-failure events.
    std::uint64_t send_request(const tessaril::libp2p::PeerId& peer, tessaril::Bytes request);
    /// Fails with SendResponse when the channel can no longer deliver.
    tessaril::Result<void, behaviour::Error> send_response(rr::ResponseChannel channel, tessaril::Bytes response);

    [[nodiscard]] rr::Behaviour& inner() noexcept { return m_inner; }

    tessaril::Result<std::unique_ptr<tessaril::libp2p::ConnectionHandler>, tessaril::libp2p::ConnectionDenied>
    handle_established_inbound_connection(tessaril::libp2p::ConnectionId id, const tessaril::libp2p::PeerId& peer,
                                          const tessaril::libp2p::Multiaddr& local,
                                          const tessaril::libp2p::Multiaddr& remote) override {
        return m_inner.handle_established_inbound_connection(id, peer, local, remote);
    }
    tessaril::Result<std::unique_ptr<tessaril::libp2p::ConnectionHandler>, tessaril::libp2p::ConnectionDenied>
    handle_established_outbound_connection(tessaril::libp2p::ConnectionId id, const tessaril::libp2p::PeerId& peer,
                                           const tessaril::libp2p::Multiaddr& address) override {
        return m_inner.handle_established_outbound_connection(id, peer, address);
    }
    tessaril::Result<std::vector<tessaril::libp2p::Multiaddr>, tessaril::libp2p::ConnectionDenied>
    handle_pending_outbound_connection(tessaril::libp2p::ConnectionId id,
                                       const std::optional<tessaril::libp2p::PeerId>& peer,
                                       const std::vector<tessaril::libp2p::Multiaddr>& addresses) override {
        return m_inner.handle_pending_outbound_connection(id, peer, addresses);
    }
    void on_swarm_event(const tessaril::libp2p::FromSwarm& event) override { m_inner.on_swarm_event(event); }
    void on_connection_handler_event(const tessaril::libp2p::PeerId& peer, tessaril::libp2p::ConnectionId id,
                                     std::any event) override {
        m_inner.on_connection_handler_event(peer, id, std::move(event));
    }
    std::optional<tessaril::libp2p::ToSwarm<rr::Event>> poll(tessaril::libp2p::PollContext& cx) override {
        return m_inner.poll(cx);
    }

private:
    explicit Behaviour(rr::Behaviour inner) : m_inner(std::move(inner)) {}
    rr::Behaviour m_inner;
};

}  // namespace qor_rarodadezuva_sync

template <>
struct std::hash<qor_rarodadezuva_sync::InboundRequestId> {
    std::size_t operator()(const qor_rarodadezuva_sync::InboundRequestId& id) const noexcept {
        return std::hash<std::string>{}(id.text());
    }
};
template <>
struct std::hash<qor_rarodadezuva_sync::OutboundRequestId> {
    std::size_t operator()(const qor_rarodadezuva_sync::OutboundRequestId& id) const noexcept {
        return std::hash<std::string>{}(id.text());
    }
};
