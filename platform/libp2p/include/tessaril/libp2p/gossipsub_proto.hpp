#pragma once
// The gossipsub RPC (meshsub 1.0 to 1.2) and message signing.
//
//   message RPC {
//     message SubOpts { optional bool subscribe = 1; optional string topicid = 2; }
//     repeated SubOpts subscriptions = 1;
//     repeated Message publish = 2;
//     optional ControlMessage control = 3;
//   }
//   message Message {
//     optional bytes from = 1;  optional bytes data = 2;  optional bytes seqno = 3;
//     required string topic = 4; optional bytes signature = 5; optional bytes key = 6;
//   }
//   message ControlMessage {
//     repeated ControlIHave ihave = 1;  repeated ControlIWant iwant = 2;
//     repeated ControlGraft graft = 3;  repeated ControlPrune prune = 4;
//     repeated ControlIDontWant idontwant = 5;
//   }
//   message ControlIHave { optional string topicID = 1; repeated bytes messageIDs = 2; }
//   message ControlIWant { repeated bytes messageIDs = 1; }
//   message ControlGraft { optional string topicID = 1; }
//   message ControlPrune { optional string topicID = 1; repeated PeerInfo peers = 2;
//                          optional uint64 backoff = 3; }
//   message PeerInfo { optional bytes peerID = 1; optional bytes signedPeerRecord = 2; }
//   message ControlIDontWant { repeated bytes messageIDs = 1; }
//
// These are proto2 messages: an optional field that is set is written even
// when empty, so a field keeps the presence it was read with and a message
// re-encodes as its author wrote it (the signature covers that encoding).
// On a stream each RPC is preceded by its length as an unsigned varint.
//
// Signing: the signature covers "libp2p-pubsub:" followed by the Message
// protobuf without its signature and key fields. `from` holds the author's
// peer-id bytes, `seqno` a big-endian 64-bit number, and `key` the author's
// key protobuf only when the peer id does not inline it.
//
// All functions are reentrant.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/proto/wire.hpp"
#include "tessaril/result.hpp"

namespace tessaril::libp2p::gossipsub {

inline constexpr std::string_view PROTOCOL_V1_2 = "/meshsub/1.2.0";
inline constexpr std::string_view PROTOCOL_V1_1 = "/meshsub/1.1.0";
inline constexpr std::string_view PROTOCOL_V1_0 = "/meshsub/1.0.0";
inline constexpr std::string_view SIGNING_PREFIX = "libp2p-pubsub:";
/// Default bound of one RPC's protobuf: the gossip network's frame limit.
inline constexpr std::size_t DEFAULT_MAX_RPC_SIZE = 10'485'760;
inline constexpr std::size_t SEQNO_SIZE = 8;

struct Message {
    static constexpr std::string_view NAME = "Message";
    std::optional<Bytes> from;
    std::optional<Bytes> data;
    std::optional<Bytes> seqno;
    std::string topic;
    std::optional<Bytes> signature;
    std::optional<Bytes> key;

    template <class Sink>
    void write_fields(Sink& s) const {
        if (from) s.bytes_always(1, *from);
        if (data) s.bytes_always(2, *data);
        if (seqno) s.bytes_always(3, *seqno);
        s.bytes_always(4, as_bytes(topic));
        if (signature) s.bytes_always(5, *signature);
        if (key) s.bytes_always(6, *key);
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c);
    friend bool operator==(const Message&, const Message&) = default;

    [[nodiscard]] static ByteView as_bytes(std::string_view s) noexcept {
        return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
};

struct SubOpts {
    static constexpr std::string_view NAME = "RPC.SubOpts";
    std::optional<bool> subscribe;
    std::optional<std::string> topic_id;

    template <class Sink>
    void write_fields(Sink& s) const {
        if (subscribe) s.bool_always(1, *subscribe);
        if (topic_id) s.bytes_always(2, Message::as_bytes(*topic_id));
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c);
    friend bool operator==(const SubOpts&, const SubOpts&) = default;
};

struct ControlIHave {
    static constexpr std::string_view NAME = "ControlIHave";
    std::optional<std::string> topic_id;
    std::vector<Bytes> message_ids;

    template <class Sink>
    void write_fields(Sink& s) const {
        if (topic_id) s.bytes_always(1, Message::as_bytes(*topic_id));
        for (const auto& id : message_ids) s.bytes_always(2, id);
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c);
    friend bool operator==(const ControlIHave&, const ControlIHave&) = default;
};

struct ControlIWant {
    static constexpr std::string_view NAME = "ControlIWant";
    std::vector<Bytes> message_ids;

    template <class Sink>
    void write_fields(Sink& s) const {
        for (const auto& id : message_ids) s.bytes_always(1, id);
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c);
    friend bool operator==(const ControlIWant&, const ControlIWant&) = default;
};

struct ControlGraft {
    static constexpr std::string_view NAME = "ControlGraft";
    std::optional<std::string> topic_id;

    template <class Sink>
    void write_fields(Sink& s) const {
        if (topic_id) s.bytes_always(1, Message::as_bytes(*topic_id));
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c);
    friend bool operator==(const ControlGraft&, const ControlGraft&) = default;
};

/// A peer offered in a PRUNE for peer exchange.
struct PeerInfo {
    static constexpr std::string_view NAME = "PeerInfo";
    std::optional<Bytes> peer_id;
    std::optional<Bytes> signed_peer_record;  ///< a signed envelope (record.hpp)

    template <class Sink>
    void write_fields(Sink& s) const {
        if (peer_id) s.bytes_always(1, *peer_id);
        if (signed_peer_record) s.bytes_always(2, *signed_peer_record);
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c);
    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct ControlPrune {
    static constexpr std::string_view NAME = "ControlPrune";
    std::optional<std::string> topic_id;
    std::vector<PeerInfo> peers;
    std::optional<std::uint64_t> backoff;  ///< seconds

    template <class Sink>
    void write_fields(Sink& s) const {
        if (topic_id) s.bytes_always(1, Message::as_bytes(*topic_id));
        s.repeated(2, peers);
        s.optional_uint64(3, backoff);
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c);
    friend bool operator==(const ControlPrune&, const ControlPrune&) = default;
};

struct ControlIDontWant {
    static constexpr std::string_view NAME = "ControlIDontWant";
    std::vector<Bytes> message_ids;

    template <class Sink>
    void write_fields(Sink& s) const {
        for (const auto& id : message_ids) s.bytes_always(1, id);
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c);
    friend bool operator==(const ControlIDontWant&, const ControlIDontWant&) = default;
};

struct ControlMessage {
    static constexpr std::string_view NAME = "ControlMessage";
    std::vector<ControlIHave> ihave;
    std::vector<ControlIWant> iwant;
    std::vector<ControlGraft> graft;
    std::vector<ControlPrune> prune;
    std::vector<ControlIDontWant> idontwant;

    template <class Sink>
    void write_fields(Sink& s) const {
        s.repeated(1, ihave);
        s.repeated(2, iwant);
        s.repeated(3, graft);
        s.repeated(4, prune);
        s.repeated(5, idontwant);
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c);
    friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

struct Rpc {
    static constexpr std::string_view NAME = "RPC";
    std::vector<SubOpts> subscriptions;
    std::vector<Message> publish;
    std::optional<ControlMessage> control;

    template <class Sink>
    void write_fields(Sink& s) const {
        s.repeated(1, subscriptions);
        s.repeated(2, publish);
        s.message(3, control);
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c);
    friend bool operator==(const Rpc&, const Rpc&) = default;
};

struct RpcError {
    enum class Kind : std::uint8_t {
        TooLarge,   ///< "RPC of {} bytes is larger than the maximum of {} bytes"
        Length,     ///< "RPC length: {}" with the varint reader's text
        Truncated,  ///< "input ended after {} of {} RPC bytes"
        Protobuf,   ///< "RPC protobuf: {}" with the reader's text
    };
    Kind kind = Kind::Protobuf;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    std::string detail;

    [[nodiscard]] std::string message() const;
    friend bool operator==(const RpcError&, const RpcError&) = default;
};

/// The protobuf of one RPC, refused above `max_rpc_size` before reading.
[[nodiscard]] Result<Rpc, RpcError> decode_rpc(ByteView bytes, std::size_t max_rpc_size = DEFAULT_MAX_RPC_SIZE);
[[nodiscard]] Bytes encode_rpc(const Rpc& rpc);
/// varint(length) and the protobuf.
[[nodiscard]] Bytes encode_rpc_frame(const Rpc& rpc);

struct RpcPrefix {
    std::size_t rpc_length = 0;
    std::size_t prefix_length = 0;
};
/// The length prefix at the front of `input`; a length over the limit is
/// refused before anything is read or allocated for the body.
[[nodiscard]] Result<RpcPrefix, RpcError> read_rpc_prefix(ByteView input, std::size_t max_rpc_size = DEFAULT_MAX_RPC_SIZE);
/// One frame at the front of `input`, and the bytes it took.
struct FramedRpc {
    Rpc rpc;
    std::size_t consumed = 0;
};
[[nodiscard]] Result<FramedRpc, RpcError> decode_rpc_frame(ByteView input,
                                                           std::size_t max_rpc_size = DEFAULT_MAX_RPC_SIZE);

/// Why a received message is rejected (and not forwarded).
enum class ValidationError : std::uint8_t {
    MissingAuthor,          ///< "message has no author"
    InvalidAuthor,          ///< "message author is not a valid peer id"
    MissingSequenceNumber,  ///< "message has no sequence number"
    InvalidSequenceNumber,  ///< "message sequence number is not 8 bytes"
    MissingSignature,       ///< "message has no signature"
    InvalidKey,             ///< "message key is not a valid public key"
    KeyMismatch,            ///< "message key does not match its author"
    MissingKey,             ///< "message author does not inline its key and the message carries none"
    InvalidSignature,       ///< "message signature is invalid"
};
[[nodiscard]] std::string_view message(ValidationError e) noexcept;

/// "libp2p-pubsub:" and the message's protobuf without signature and key.
[[nodiscard]] Bytes signing_payload(const Message& message);

/// The 8-byte big-endian form of a sequence number, and back (none unless
/// exactly 8 bytes).
[[nodiscard]] Bytes encode_seqno(std::uint64_t seqno);
[[nodiscard]] std::optional<std::uint64_t> decode_seqno(ByteView bytes) noexcept;

/// A message authored and signed by `key`.
[[nodiscard]] Result<Message, KeyError> sign_message(const Keypair& key, std::string topic, Bytes data,
                                                     std::uint64_t seqno);

/// The strict check of a received message; its author when it passes.
[[nodiscard]] Result<PeerId, ValidationError> validate_message(const Message& message);

}  // namespace tessaril::libp2p::gossipsub
