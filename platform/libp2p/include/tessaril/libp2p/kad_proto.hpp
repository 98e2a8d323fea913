#pragma once
// The Kademlia DHT messages (proto3), one per request or response, each
// preceded on its stream by its length as an unsigned varint:
//
//   message Record { bytes key = 1; bytes value = 2; string timeReceived = 5; }
//   message Message {
//     enum MessageType { PUT_VALUE = 0; GET_VALUE = 1; ADD_PROVIDER = 2;
//                        GET_PROVIDERS = 3; FIND_NODE = 4; PING = 5; }
//     enum ConnectionType { NOT_CONNECTED = 0; CONNECTED = 1; CAN_CONNECT = 2;
//                           CANNOT_CONNECT = 3; }
//     message Peer { bytes id = 1; repeated bytes addrs = 2; ConnectionType connection = 3; }
//     MessageType type = 1;
//     int32 clusterLevelRaw = 10;
//     bytes key = 2;
//     Record record = 3;
//     repeated Peer closerPeers = 8;
//     repeated Peer providerPeers = 9;
//   }
//
// A message is at most 16,384 bytes; a longer length prefix is refused
// before its body is read. All functions are reentrant.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/proto/wire.hpp"
#include "tessaril/result.hpp"

namespace tessaril::libp2p::kad {

inline constexpr std::string_view DEFAULT_PROTOCOL = "/ipfs/kad/1.0.0";
inline constexpr std::size_t MAX_MESSAGE_SIZE = 16'384;

enum class MessageType : std::int32_t {
    PutValue = 0,
    GetValue = 1,
    AddProvider = 2,
    GetProviders = 3,
    FindNode = 4,
    Ping = 5,
};
enum class ConnectionType : std::int32_t {
    NotConnected = 0,
    Connected = 1,
    CanConnect = 2,
    CannotConnect = 3,
};

struct Record {
    static constexpr std::string_view NAME = "Record";
    Bytes key;
    Bytes value;
    std::string time_received;

    template <class Sink>
    void write_fields(Sink& s) const {
        s.bytes(1, key);
        s.bytes(2, value);
        s.bytes(5, ByteView(reinterpret_cast<const std::uint8_t*>(time_received.data()), time_received.size()));
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c);
    friend bool operator==(const Record&, const Record&) = default;
};

struct Peer {
    static constexpr std::string_view NAME = "Message.Peer";
    Bytes id;
    std::vector<Bytes> addrs;
    /// Kept as read: a value this node does not know is not an error.
    std::int32_t connection = 0;

    template <class Sink>
    void write_fields(Sink& s) const {
        s.bytes(1, id);
        for (const auto& a : addrs) s.bytes_always(2, a);
        s.enumeration(3, connection);
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c);
    friend bool operator==(const Peer&, const Peer&) = default;
};

struct KadMessage {
    static constexpr std::string_view NAME = "Message";
    MessageType type = MessageType::PutValue;
    std::int32_t cluster_level_raw = 0;
    Bytes key;
    std::optional<Record> record;
    std::vector<Peer> closer_peers;
    std::vector<Peer> provider_peers;

    template <class Sink>
    void write_fields(Sink& s) const {
        s.enumeration(1, static_cast<std::int32_t>(type));
        s.bytes(2, key);
        s.message(3, record);
        s.repeated(8, closer_peers);
        s.repeated(9, provider_peers);
        s.int32(10, cluster_level_raw);
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c);
    friend bool operator==(const KadMessage&, const KadMessage&) = default;
};

struct KadError {
    enum class Kind : std::uint8_t {
        TooLarge,     ///< "Kademlia message of {} bytes is larger than the maximum of {} bytes"
        Length,       ///< "Kademlia message length: {}" with the varint reader's text
        Truncated,    ///< "input ended after {} of {} Kademlia message bytes"
        Protobuf,     ///< "Kademlia message protobuf: {}"
        UnknownType,  ///< "unknown Kademlia message type {}"
        PeerId,       ///< "Kademlia peer id: {}" with the peer id's error
    };
    Kind kind = Kind::Protobuf;
    std::int64_t size = 0;
    std::uint64_t limit = 0;
    std::string detail;

    [[nodiscard]] std::string message() const;
    friend bool operator==(const KadError&, const KadError&) = default;
};

/// One message of at most `max_size` bytes with a known type.
[[nodiscard]] Result<KadMessage, KadError> decode_message(ByteView bytes, std::size_t max_size = MAX_MESSAGE_SIZE);
[[nodiscard]] Bytes encode_message(const KadMessage& message);
/// varint(length) and the message.
[[nodiscard]] Bytes encode_message_frame(const KadMessage& message);

struct FramedMessage {
    KadMessage message;
    std::size_t consumed = 0;
};
/// The length-prefixed message at the front of `input`.
[[nodiscard]] Result<FramedMessage, KadError> decode_message_frame(ByteView input,
                                                                   std::size_t max_size = MAX_MESSAGE_SIZE);

/// A peer as the routing table takes it: its id (refused when not a peer
/// id) and those of its addresses that parse, in order.
struct PeerAddresses {
    PeerId peer;
    std::vector<Multiaddr> addresses;
};
[[nodiscard]] Result<PeerAddresses, KadError> parse_peer(const Peer& peer);
/// The wire form of a peer; /p2p/ components are left out of the addresses.
[[nodiscard]] Peer make_peer(const PeerId& peer, const std::vector<Multiaddr>& addresses,
                             ConnectionType connection = ConnectionType::NotConnected);

}  // namespace tessaril::libp2p::kad
