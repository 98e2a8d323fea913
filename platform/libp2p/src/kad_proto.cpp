/*
 * Converts Kademlia messages between their protobuf bytes and the structs used in memory, with or
 * without a varint length prefix. On decoding, proto::decode fills a KadMessage through the
 * merge_field methods, which pick a member by field number, and the message type is range-checked
 * afterwards. The framed decoder checks the prefix, then hands exactly one body to the plain
 * decoder, so both end in the same checks. Peer entries stay as raw bytes until parse_peer turns
 * them into a typed id and addresses; make_peer goes the other way.
 */
#include "tessaril/libp2p/kad_proto.hpp"

#include <limits>

#include <fmt/format.h>

#include "tessaril/multiformats/varint.hpp"

namespace tessaril::libp2p::kad {

namespace {

using proto::DecodeError;
using proto::FieldCursor;

// Copies the bytes out of the cursor's view, so the stored field does not depend on the input
// buffer staying alive.
Result<Bytes, DecodeError> read_owned(FieldCursor& c, std::string_view field) {
    const ByteView v = TESSARIL_TRY(c.read_bytes_view(field));
    return Bytes(v.begin(), v.end());
}

}  // namespace

// True means the field was read and stored; false means the number is not handled here and its
// value has not been read from the cursor.
Result<bool, DecodeError> Record::merge_field(FieldCursor& c) {
    switch (c.number()) {
        case 1: key = TESSARIL_TRY(read_owned(c, "key")); return true;
        case 2: value = TESSARIL_TRY(read_owned(c, "value")); return true;
        case 5: {
            const ByteView v = TESSARIL_TRY(c.read_bytes_view("timeReceived"));
            // Passing the size keeps zero bytes inside the value; the text is stored without being
            // parsed as a time.
            time_received.assign(reinterpret_cast<const char*>(v.data()), v.size());
            return true;
        }
        default: return false;
    }
}

Result<bool, DecodeError> Peer::merge_field(FieldCursor& c) {
    switch (c.number()) {
        case 1: id = TESSARIL_TRY(read_owned(c, "id")); return true;
        // Repeated field: each occurrence adds an address, whereas a second id or connection
        // replaces the first.
        case 2: addrs.push_back(TESSARIL_TRY(read_owned(c, "addrs"))); return true;
        case 3: connection = TESSARIL_TRY(c.read_enum("connection")); return true;
        default: return false;
    }
}

Result<bool, DecodeError> KadMessage::merge_field(FieldCursor& c) {
    switch (c.number()) {
        // The cast accepts any number the cursor yields; decode_message rejects those out of range
        // once the whole message is read.
        case 1: type = static_cast<MessageType>(TESSARIL_TRY(c.read_enum("type"))); return true;
        case 2: key = TESSARIL_TRY(read_owned(c, "key")); return true;
        case 3: TESSARIL_TRY(c.merge_message("record", record)); return true;
        case 8: TESSARIL_TRY(c.append_message("closerPeers", closer_peers)); return true;
        case 9: TESSARIL_TRY(c.append_message("providerPeers", provider_peers)); return true;
        case 10: cluster_level_raw = TESSARIL_TRY(c.read_int32("clusterLevelRaw")); return true;
        default: return false;
    }
}

// The meaning of size and limit depends on kind. Truncated keeps the announced length in size and
// the bytes present in limit, so 10 announced with 4 present reads "after 4 of 10"; UnknownType
// keeps the type number in size.
std::string KadError::message() const {
    switch (kind) {
        case Kind::TooLarge:
            return fmt::format("Kademlia message of {} bytes is larger than the maximum of {} bytes", size, limit);
        case Kind::Length: return fmt::format("Kademlia message length: {}", detail);
        case Kind::Truncated: return fmt::format("input ended after {} of {} Kademlia message bytes", limit, size);
        case Kind::Protobuf: return fmt::format("Kademlia message protobuf: {}", detail);
        case Kind::UnknownType: return fmt::format("unknown Kademlia message type {}", size);
        case Kind::PeerId: return fmt::format("Kademlia peer id: {}", detail);
    }
    return "unknown Kademlia error";
}

Result<KadMessage, KadError> decode_message(ByteView bytes, std::size_t max_size) {
    // Checked before any parsing, so an oversized input costs no decoding work; a message of
    // exactly max_size passes.
    if (bytes.size() > max_size) {
        return KadError{KadError::Kind::TooLarge, static_cast<std::int64_t>(bytes.size()), max_size, {}};
    }
    auto m = proto::decode<KadMessage>(bytes);
    if (!m) return KadError{KadError::Kind::Protobuf, 0, 0, m.error().message()};
    const auto type = static_cast<std::int32_t>(m->type);
    if (type < 0 || type > static_cast<std::int32_t>(MessageType::Ping)) {
        return KadError{KadError::Kind::UnknownType, type, 0, {}};
    }
    return std::move(*m);
}

Bytes encode_message(const KadMessage& message) { return proto::encode(message); }

Bytes encode_message_frame(const KadMessage& message) {
    // The body is encoded first because the prefix needs its final length. A 300-byte body gets a
    // two-byte varint, giving a 302-byte frame.
    const Bytes body = proto::encode(message);
    Bytes out;
    out.reserve(multiformats::varint_len(body.size()) + body.size());
    multiformats::append_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Reads one frame from the front of input and returns the message with the total bytes used,
// prefix included, so a caller can step to the next frame. Bytes after the frame are ignored.
Result<FramedMessage, KadError> decode_message_frame(ByteView input, std::size_t max_size) {
    auto v = multiformats::read_varint(input);
    if (!v) return KadError{KadError::Kind::Length, 0, 0, std::string(multiformats::message(v.error()))};
    // Comes before the narrowing to size_t below: a value no larger than max_size is sure to fit.
    if (v->value > max_size) {
        // The size is shown as read; clamp a length past int64 for the text.
        constexpr auto top = std::numeric_limits<std::int64_t>::max();
        const auto shown = v->value > static_cast<std::uint64_t>(top) ? top : static_cast<std::int64_t>(v->value);
        return KadError{KadError::Kind::TooLarge, shown, max_size, {}};
    }
    const auto length = static_cast<std::size_t>(v->value);
    const ByteView rest = input.subspan(v->length);
    if (rest.size() < length) {
        return KadError{KadError::Kind::Truncated, static_cast<std::int64_t>(length), rest.size(), {}};
    }
    KadMessage m = TESSARIL_TRY(decode_message(rest.first(length), max_size));
    return FramedMessage{std::move(m), v->length + length};
}

// An unreadable id fails the whole peer, while unreadable addresses are dropped, so success can
// come with an empty address list.
Result<PeerAddresses, KadError> parse_peer(const Peer& peer) {
    auto id = PeerId::from_bytes(peer.id);
    if (!id) return KadError{KadError::Kind::PeerId, 0, 0, id.error().message()};
    PeerAddresses out{*id, {}};
    for (const Bytes& a : peer.addrs) {
        // An address this node cannot read is one it cannot dial; the
        // peer's other addresses still count.
        auto addr = Multiaddr::from_bytes(a);
        if (addr) out.addresses.push_back(std::move(*addr));
    }
    return out;
}

Peer make_peer(const PeerId& peer, const std::vector<Multiaddr>& addresses, ConnectionType connection) {
    Peer out{peer.to_bytes(), {}, static_cast<std::int32_t>(connection)};
    // The id already has its own field in the peer entry, so the addresses are written without it.
    for (const Multiaddr& a : addresses) out.addrs.push_back(a.without_peer_id().to_bytes());
    return out;
}

}  // namespace tessaril::libp2p::kad
