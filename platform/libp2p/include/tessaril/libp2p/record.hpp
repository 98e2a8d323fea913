#pragma once
// Signed envelopes and the peer records they carry.
//
//   message Envelope {
//     PublicKey public_key = 1;  // the signer, in the key protobuf form
//     bytes payload_type = 2;
//     bytes payload = 3;
//     bytes signature = 5;
//   }
//   signed bytes: varint(len(domain)) domain varint(len(payload_type))
//                 payload_type varint(len(payload)) payload
//
//   message PeerRecord {
//     message AddressInfo { bytes multiaddr = 1; }
//     bytes peer_id = 1;
//     uint64 seq = 2;
//     repeated AddressInfo addresses = 3;
//   }
//
// A peer record travels in one of two envelope forms: the routing-state form
// this node writes (domain "libp2p-routing-state", payload type
// "/libp2p/routing-state-record"), and the form js-libp2p writes (domain
// "libp2p-peer-record", payload type the multicodec 0x0301, bytes 03 01).
// Both are read.
//
// Envelopes keep the bytes they were read from (or written as), so that a
// record can be passed on exactly as its signer made it. Values are
// immutable and thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/result.hpp"

namespace tessaril::libp2p {

inline constexpr std::string_view ROUTING_STATE_DOMAIN = "libp2p-routing-state";
inline constexpr std::string_view ROUTING_STATE_PAYLOAD_TYPE = "/libp2p/routing-state-record";
inline constexpr std::string_view JS_PEER_RECORD_DOMAIN = "libp2p-peer-record";
inline constexpr std::uint8_t JS_PEER_RECORD_PAYLOAD_TYPE[2] = {0x03, 0x01};

/// Why bytes are not a signed envelope (shown after "Failed to decode
/// signed envelope: ").
struct EnvelopeError {
    enum class Kind : std::uint8_t {
        Protobuf,      ///< "envelope protobuf: {}" with the reader's text
        NoPublicKey,   ///< "envelope has no public key"
        PublicKey,     ///< "envelope public key: {}" with the key's error
    };
    Kind kind = Kind::Protobuf;
    std::string detail;

    [[nodiscard]] std::string message() const;
    friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

/// Why an envelope does not hold a valid peer record (shown after "Invalid
/// signed peer record: ").
struct PeerRecordError {
    enum class Kind : std::uint8_t {
        UnexpectedPayloadType,  ///< "unexpected payload type {}" (hex)
        BadSignature,           ///< "signature does not verify for domain {}"
        Protobuf,               ///< "peer record protobuf: {}"
        PeerId,                 ///< "peer record peer id: {}"
        SignerMismatch,         ///< "the record's peer id {} is not its signer's {}"
    };
    Kind kind = Kind::Protobuf;
    std::string detail;

    [[nodiscard]] std::string message() const;
    friend bool operator==(const PeerRecordError&, const PeerRecordError&) = default;
};

class SignedEnvelope {
public:
    /// Reads an envelope; the signature is not checked here. The bytes are
    /// kept as received.
    [[nodiscard]] static Result<SignedEnvelope, EnvelopeError> decode(ByteView bytes);
    /// Signs `payload` under `domain` with `key` (fails only when an ECDSA
    /// key cannot sign).
    [[nodiscard]] static Result<SignedEnvelope, KeyError> seal(const Keypair& key, std::string_view domain,
                                                              ByteView payload_type, ByteView payload);

    [[nodiscard]] const PublicKey& public_key() const noexcept { return m_state->public_key; }
    [[nodiscard]] ByteView payload_type() const noexcept { return m_state->payload_type; }
    [[nodiscard]] ByteView payload() const noexcept { return m_state->payload; }
    [[nodiscard]] ByteView signature() const noexcept { return m_state->signature; }
    /// The envelope's protobuf bytes: as received, or as written by seal.
    [[nodiscard]] ByteView bytes() const noexcept { return m_state->bytes; }

    /// Whether the signature covers the payload under `domain`.
    [[nodiscard]] bool verify(std::string_view domain) const;

    friend bool operator==(const SignedEnvelope& a, const SignedEnvelope& b) noexcept {
        return a.m_state->bytes == b.m_state->bytes;
    }

private:
    struct State {
        PublicKey public_key;
        Bytes payload_type;
        Bytes payload;
        Bytes signature;
        Bytes bytes;
    };
    explicit SignedEnvelope(std::shared_ptr<const State> s) : m_state(std::move(s)) {}
    std::shared_ptr<const State> m_state;
};

enum class RecordForm : std::uint8_t {
    RoutingState,  ///< "libp2p-routing-state", "/libp2p/routing-state-record": what this node writes
    Js,            ///< "libp2p-peer-record", 03 01: what js-libp2p writes
};

/// A peer's signed statement of its addresses.
class PeerRecord {
public:
    /// Builds and signs a record in the routing-state form.
    [[nodiscard]] static Result<PeerRecord, KeyError> sign(const Keypair& key, std::uint64_t seq,
                                                           std::vector<Multiaddr> addresses);
    /// Reads a record of either form: the payload type names the form and
    /// its domain, the signature must verify under that domain, the payload
    /// must read as a record whose peer id is the signer's. An address that
    /// does not read (an unknown protocol) is left out of `addresses()`;
    /// the envelope keeps it.
    [[nodiscard]] static Result<PeerRecord, PeerRecordError> from_envelope(const SignedEnvelope& envelope);

    [[nodiscard]] const PeerId& peer_id() const noexcept { return m_peer_id; }
    [[nodiscard]] std::uint64_t seq() const noexcept { return m_seq; }
    [[nodiscard]] const std::vector<Multiaddr>& addresses() const noexcept { return m_addresses; }
    [[nodiscard]] RecordForm form() const noexcept { return m_form; }
    [[nodiscard]] const SignedEnvelope& envelope() const noexcept { return m_envelope; }

private:
    PeerRecord(PeerId id, std::uint64_t seq, std::vector<Multiaddr> addrs, RecordForm form, SignedEnvelope env)
        : m_peer_id(id), m_seq(seq), m_addresses(std::move(addrs)), m_form(form), m_envelope(std::move(env)) {}
    PeerId m_peer_id;
    std::uint64_t m_seq = 0;
    std::vector<Multiaddr> m_addresses;
    RecordForm m_form = RecordForm::RoutingState;
    SignedEnvelope m_envelope;
};

}  // namespace tessaril::libp2p
