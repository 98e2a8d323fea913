#pragma once
// The discovery request-response protocol: the Peers and Connect messages,
// their CBOR form, the stream codec that checks them, and the interfaces
// through which discovery acts on the network (`DiscoveryClient`) and reads
// the swarm (`SwarmView`).
//
// A message is the externally tagged form of its variant: a map of one
// entry, the variant name as text, then its content. A signed peer record
// travels as an array of unsigned integers, one per byte (not as a byte
// string), so
//
//   Request Connect          A1 67 "Connect" 80
//   Response Connect(true)   A1 67 "Connect" F5
//   Request Peers([01 17 18]) A1 65 "Peers" 81 83 01 17 18 18
//
// Reading takes only definite, shortest forms and nothing after the map.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/cbor.hpp"
#include "tessaril/libp2p/kbucket.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/libp2p/request_response.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace qor_rarodadezuva_discovery {

inline constexpr std::string_view DEFAULT_KAD_PROTOCOL = "/rarodadezuva-discovery/kad/v1beta1";
inline constexpr std::string_view DEFAULT_REQRES_PROTOCOL = "/rarodadezuva-discovery/reqres/v1beta1";
/// Bytes read of one request stream, and of one response stream.
inline constexpr std::size_t MAX_REQUEST_SIZE = std::size_t{1} << 20;
inline constexpr std::size_t MAX_RESPONSE_SIZE = std::size_t{10} << 20;
/// Time allowed to one exchange, and its streams per connection.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{5};
inline constexpr std::size_t MAX_CONCURRENT_STREAMS = 8;

/// The records a requester offers (`Peers`), or its wish to become one of
/// the answerer's peers (`Connect`).
struct Request {
    enum class Kind : std::uint8_t { Peers, Connect };
    Kind kind = Kind::Connect;
    std::vector<tessaril::Bytes> records;  ///< Peers only

    [[nodiscard]] static Request peers(std::vector<tessaril::Bytes> records) {
        return {Kind::Peers, std::move(records)};
    }
    [[nodiscard]] static Request connect() { return {Kind::Connect, {}}; }
    friend bool operator==(const Request&, const Request&) = default;
};

/// The records an answerer offers back (`Peers`), or whether it accepted a
/// Connect request.
struct Response {
    enum class Kind : std::uint8_t { Peers, Connect };
    Kind kind = Kind::Connect;
    std::vector<tessaril::Bytes> records;  ///< Peers only
    bool accepted = false;                 ///< Connect only

    [[nodiscard]] static Response peers(std::vector<tessaril::Bytes> records) {
        return {Kind::Peers, std::move(records), false};
    }
    [[nodiscard]] static Response connect(bool accepted) { return {Kind::Connect, {}, accepted}; }
    friend bool operator==(const Response&, const Response&) = default;
};

[[nodiscard]] tessaril::Bytes encode(const Request& request);
[[nodiscard]] tessaril::Bytes encode(const Response& response);
[[nodiscard]] tessaril::Result<Request, tessaril::cbor::CborError> decode_request(tessaril::ByteView bytes);
[[nodiscard]] tessaril::Result<Response, tessaril::cbor::CborError> decode_response(tessaril::ByteView bytes);

/// Reads each message to the end of its stream (1 MiB for a request,
/// 10 MiB for a response) and fails the exchange when the bytes are not a
/// message of the protocol; writes the bytes and closes its side.
class CborCodec final : public tessaril::libp2p::request_response::Codec {
public:
    CborCodec(std::size_t max_request = MAX_REQUEST_SIZE, std::size_t max_response = MAX_RESPONSE_SIZE)
        : m_inner(max_request, max_response) {}
    tessaril::runtime::Task<tessaril::Result<tessaril::Bytes, tessaril::libp2p::request_response::CodecError>>
    read_request(tessaril::libp2p::Stream& s) const override;
    tessaril::runtime::Task<tessaril::Result<tessaril::Bytes, tessaril::libp2p::request_response::CodecError>>
    read_response(tessaril::libp2p::Stream& s) const override;
    tessaril::runtime::Task<tessaril::Result<void, tessaril::libp2p::request_response::CodecError>> write_request(
        tessaril::libp2p::Stream& s, tessaril::Bytes request) const override;
    tessaril::runtime::Task<tessaril::Result<void, tessaril::libp2p::request_response::CodecError>> write_response(
        tessaril::libp2p::Stream& s, tessaril::Bytes response) const override;

private:
    tessaril::libp2p::request_response::ReadToEndCodec m_inner;
};

/// Outbound request ids of the discovery protocol.
using OutboundRequestKey = std::uint64_t;

/// Where the answer to one inbound request goes. `channel` is the stack's
/// channel on a running network; tests pass none and read `peer` and `id`.
struct ResponseChannel {
    tessaril::libp2p::PeerId peer;
    std::uint64_t id = 0;
    std::optional<tessaril::libp2p::request_response::ResponseChannel> channel;
};

/// How discovery acts on the network; the consensus network's behaviour
/// implements it.
class DiscoveryClient {
public:
    virtual ~DiscoveryClient() = default;
    /// Adds the address to the Kademlia routing table; the result is the table's.
    virtual tessaril::libp2p::kad::AddResult add_address(const tessaril::libp2p::PeerId& peer,
                                                             const tessaril::libp2p::Multiaddr& address) = 0;
    virtual OutboundRequestKey send_request(const tessaril::libp2p::PeerId& peer, Request request) = 0;
    /// Gives the response back when the channel is gone.
    virtual tessaril::Result<void, Response> send_response(ResponseChannel channel, Response response) = 0;
    /// The Kademlia k-buckets, nearest first, each in entry order (expired
    /// pending entries applied first); empty without Kademlia.
    virtual std::vector<tessaril::libp2p::kad::BucketView> kbuckets() = 0;
};

/// What discovery reads of the swarm and asks of it beyond the client.
class SwarmView {
public:
    virtual ~SwarmView() = default;
    [[nodiscard]] virtual tessaril::libp2p::PeerId local_peer_id() const = 0;
    [[nodiscard]] virtual bool is_connected(const tessaril::libp2p::PeerId& peer) const = 0;
    [[nodiscard]] virtual std::vector<tessaril::libp2p::Multiaddr> listen_addresses() const = 0;
    /// Closes every connection of the peer.
    virtual void disconnect_peer(const tessaril::libp2p::PeerId& peer) = 0;
};

}  // namespace qor_rarodadezuva_discovery
