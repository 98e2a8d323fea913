#pragma once
// The signed peer records discovery exchanges: only the routing-state form
// (domain "libp2p-routing-state", payload type "/libp2p/routing-state-record")
// with a valid signature and a record of the signing key is accepted.

#include <optional>
#include <string>

#include "tessaril/bytes.hpp"
#include "tessaril/libp2p/record.hpp"
#include "tessaril/result.hpp"

namespace tessaril::libp2p {

struct RoutingRecordError {
    enum class Kind : std::uint8_t {
        Envelope,  ///< "Failed to decode signed envelope: {}" with the envelope's error
        Record,    ///< "Invalid signed peer record: {}" with the record's error
    };
    Kind kind = Kind::Envelope;
    std::optional<EnvelopeError> envelope;
    std::optional<PeerRecordError> record;

    [[nodiscard]] std::string message() const;
    friend bool operator==(const RoutingRecordError&, const RoutingRecordError&) = default;
};

/// Decodes and verifies the bytes of a routing-state envelope.
[[nodiscard]] Result<PeerRecord, RoutingRecordError> decode_routing_record(ByteView bytes);

}  // namespace tessaril::libp2p
