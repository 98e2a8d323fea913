/*
 * Decodes a signed peer record from bytes in two stages, envelope and then record, and keeps the
 * failures of the two stages apart in RoutingRecordError.
 */
#include "tessaril/libp2p/routing_record.hpp"

#include <algorithm>

#include "tessaril/hex.hpp"

namespace tessaril::libp2p {

std::string RoutingRecordError::message() const {
    // decode_routing_record fills only the optional that matches kind; an empty one adds nothing
    // to the text.
    if (kind == Kind::Envelope) return "Failed to decode signed envelope: " + (envelope ? envelope->message() : "");
    return "Invalid signed peer record: " + (record ? record->message() : "");
}

Result<PeerRecord, RoutingRecordError> decode_routing_record(ByteView bytes) {
    auto envelope = SignedEnvelope::decode(bytes);
    if (!envelope) return RoutingRecordError{RoutingRecordError::Kind::Envelope, envelope.error(), std::nullopt};
    // The js form names another domain; discovery speaks only ours.
    const ByteView type = envelope->payload_type();
    const ByteView ours(reinterpret_cast<const std::uint8_t*>(ROUTING_STATE_PAYLOAD_TYPE.data()),
                        ROUTING_STATE_PAYLOAD_TYPE.size());
    // from_envelope would accept the js type as well, so it is refused here first, with the same
    // error kind that from_envelope gives an unknown type.
    if (!std::equal(type.begin(), type.end(), ours.begin(), ours.end())) {
        return RoutingRecordError{RoutingRecordError::Kind::Record, std::nullopt,
                                  PeerRecordError{PeerRecordError::Kind::UnexpectedPayloadType, hex::encode(type)}};
    }
    auto record = PeerRecord::from_envelope(*envelope);
    if (!record) return RoutingRecordError{RoutingRecordError::Kind::Record, std::nullopt, record.error()};
    return std::move(*record);
}

}  // namespace tessaril::libp2p
