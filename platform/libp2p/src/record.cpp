/*
 * Packs a payload, its type and a signature into a protobuf envelope, and carries a peer's id,
 * sequence number and addresses inside such an envelope. Outgoing, PeerRecord::sign encodes the
 * record and hands it to SignedEnvelope::seal, which signs and encodes. Incoming,
 * SignedEnvelope::decode only parses; the signature is checked in PeerRecord::from_envelope, which
 * then reads the payload. The message structs in the anonymous namespace hold views, so the
 * buffers behind them must outlive them, while a SignedEnvelope owns copies of its bytes.
 */
#include "tessaril/libp2p/record.hpp"

#include <algorithm>

#include "tessaril/hex.hpp"
#include "tessaril/multiformats/varint.hpp"
#include "tessaril/proto/wire.hpp"

namespace tessaril::libp2p {

namespace {

// Wire form of the envelope. After a decode the views point into the input buffer, and before an
// encode into buffers the caller keeps. Field number 4 is not used and falls to the default branch
// of merge_field like an unknown one.
struct EnvelopeMessage {
    static constexpr std::string_view NAME = "Envelope";
    ByteView public_key;
    ByteView payload_type;
    ByteView payload;
    ByteView signature;
    bool has_public_key = false;

    template <class Sink>
    void write_fields(Sink& s) const {
        // SignedEnvelope::decode refuses an envelope in which field 1 never appeared, so the key
        // goes through bytes_always, unlike the other fields.
        s.bytes_always(1, public_key);
        s.bytes(2, payload_type);
        s.bytes(3, payload);
        s.bytes(5, signature);
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c) {
        switch (c.number()) {
            // A repeated sub-message field would merge; a key is only ever
            // written once, and the last one read is the one used.
            case 1: public_key = TESSARIL_TRY(c.read_bytes_view("public_key")); has_public_key = true; return true;
            case 2: payload_type = TESSARIL_TRY(c.read_bytes_view("payload_type")); return true;
            case 3: payload = TESSARIL_TRY(c.read_bytes_view("payload")); return true;
            case 5: signature = TESSARIL_TRY(c.read_bytes_view("signature")); return true;
            default: return false;
        }
    }
};

struct AddressInfo {
    static constexpr std::string_view NAME = "PeerRecord.AddressInfo";
    ByteView multiaddr;

    template <class Sink>
    void write_fields(Sink& s) const { s.bytes(1, multiaddr); }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c) {
        if (c.number() != 1) return false;
        multiaddr = TESSARIL_TRY(c.read_bytes_view("multiaddr"));
        return true;
    }
};

struct PeerRecordMessage {
    static constexpr std::string_view NAME = "PeerRecord";
    ByteView peer_id;
    std::uint64_t seq = 0;
    std::vector<AddressInfo> addresses;

    template <class Sink>
    void write_fields(Sink& s) const {
        s.bytes(1, peer_id);
        s.uint64(2, seq);
        s.repeated(3, addresses);
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c) {
        switch (c.number()) {
            case 1: peer_id = TESSARIL_TRY(c.read_bytes_view("peer_id")); return true;
            case 2: seq = TESSARIL_TRY(c.read_uint64("seq")); return true;
            // Each element costs at least two input bytes, so the list is
            // bounded by the envelope's size.
            case 3: TESSARIL_TRY(c.append_message("addresses", addresses)); return true;
            default: return false;
        }
    }
};

// Builds the exact bytes that seal signs and verify checks, so a change here invalidates existing
// signatures. Each part follows its own length as a varint, which keeps the boundaries
// unambiguous: domain "ab" with type "c" cannot give the same bytes as domain "a" with type "bc".
// A 2-byte domain, 1-byte type and 5-byte payload give 3 + 2 + 6 = 11 bytes.
Bytes signed_bytes(std::string_view domain, ByteView payload_type, ByteView payload) {
    Bytes out;
    out.reserve(domain.size() + payload_type.size() + payload.size() + 3 * multiformats::MAX_VARINT_LEN);
    for (ByteView part : {as_bytes(domain), payload_type, payload}) {
        multiformats::append_varint(out, part.size());
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

bool equal(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

std::string EnvelopeError::message() const {
    switch (kind) {
        case Kind::Protobuf: return "envelope protobuf: " + detail;
        case Kind::NoPublicKey: return "envelope has no public key";
        case Kind::PublicKey: return "envelope public key: " + detail;
    }
    return "invalid envelope";
}

std::string PeerRecordError::message() const {
    switch (kind) {
        case Kind::UnexpectedPayloadType: return "unexpected payload type " + detail;
        case Kind::BadSignature: return "signature does not verify for domain " + detail;
        case Kind::Protobuf: return "peer record protobuf: " + detail;
        case Kind::PeerId: return "peer record peer id: " + detail;
        // from_envelope has already put the full sentence into detail.
        case Kind::SignerMismatch: return detail;
    }
    return "invalid peer record";
}

// Fails on malformed protobuf, a missing key field or an undecodable key, in that order. The
// parsed fields are views into bytes, so State gets its own copies, together with the whole input
// as it arrived rather than a re-encoding.
Result<SignedEnvelope, EnvelopeError> SignedEnvelope::decode(ByteView bytes) {
    auto m = proto::decode<EnvelopeMessage>(bytes);
    if (!m) return EnvelopeError{EnvelopeError::Kind::Protobuf, m.error().message()};
    if (!m->has_public_key) return EnvelopeError{EnvelopeError::Kind::NoPublicKey, {}};
    auto key = PublicKey::decode_protobuf(m->public_key);
    if (!key) return EnvelopeError{EnvelopeError::Kind::PublicKey, key.error().message()};
    auto state = std::make_shared<const State>(State{
        std::move(*key),
        Bytes(m->payload_type.begin(), m->payload_type.end()),
        Bytes(m->payload.begin(), m->payload.end()),
        Bytes(m->signature.begin(), m->signature.end()),
        Bytes(bytes.begin(), bytes.end()),
    });
    return SignedEnvelope(std::move(state));
}

Result<SignedEnvelope, KeyError> SignedEnvelope::seal(const Keypair& key, std::string_view domain,
                                                     ByteView payload_type, ByteView payload) {
    // m only borrows public_key and signature, so both are named locals that live past
    // proto::encode. The signature may be moved into the state only after the encoding has been
    // made.
    Bytes signature = TESSARIL_TRY(key.sign(signed_bytes(domain, payload_type, payload)));
    const Bytes public_key = key.public_key().encode_protobuf();
    EnvelopeMessage m;
    m.public_key = public_key;
    m.payload_type = payload_type;
    m.payload = payload;
    m.signature = signature;
    Bytes bytes = proto::encode(m);
    auto state = std::make_shared<const State>(State{
        key.public_key(),
        Bytes(payload_type.begin(), payload_type.end()),
        Bytes(payload.begin(), payload.end()),
        std::move(signature),
        std::move(bytes),
    });
    return SignedEnvelope(std::move(state));
}

// The domain is not stored in the envelope, so the caller must supply the one used in sealing; a
// different one changes the signed bytes and the check fails.
bool SignedEnvelope::verify(std::string_view domain) const {
    return m_state->public_key.verify(signed_bytes(domain, m_state->payload_type, m_state->payload), m_state->signature);
}

Result<PeerRecord, KeyError> PeerRecord::sign(const Keypair& key, std::uint64_t seq, std::vector<Multiaddr> addresses) {
    const PeerId id = key.public_key().to_peer_id();
    const Bytes id_bytes = id.to_bytes();
    PeerRecordMessage m;
    m.peer_id = id_bytes;
    m.seq = seq;
    m.addresses.reserve(addresses.size());
    // Each AddressInfo is a view of its address, so addresses has to stay intact until the payload
    // is encoded; it is moved into the record only at the end.
    for (const auto& a : addresses) m.addresses.push_back(AddressInfo{a.bytes()});
    const Bytes payload = proto::encode(m);
    auto envelope = TESSARIL_TRY(SignedEnvelope::seal(key, ROUTING_STATE_DOMAIN, as_bytes(ROUTING_STATE_PAYLOAD_TYPE), payload));
    return PeerRecord(id, seq, std::move(addresses), RecordForm::RoutingState, std::move(envelope));
}

Result<PeerRecord, PeerRecordError> PeerRecord::from_envelope(const SignedEnvelope& envelope) {
    using Kind = PeerRecordError::Kind;
    RecordForm form;
    std::string_view domain;
    // The payload type decides which domain to verify under. The type is itself among the signed
    // bytes, so relabelling an envelope makes the check fail.
    if (equal(envelope.payload_type(), as_bytes(ROUTING_STATE_PAYLOAD_TYPE))) {
        form = RecordForm::RoutingState;
        domain = ROUTING_STATE_DOMAIN;
    } else if (equal(envelope.payload_type(), JS_PEER_RECORD_PAYLOAD_TYPE)) {
        form = RecordForm::Js;
        domain = JS_PEER_RECORD_DOMAIN;
    } else {
        return PeerRecordError{Kind::UnexpectedPayloadType, hex::encode(envelope.payload_type())};
    }
    if (!envelope.verify(domain)) return PeerRecordError{Kind::BadSignature, std::string(domain)};
    auto m = proto::decode<PeerRecordMessage>(envelope.payload());
    if (!m) return PeerRecordError{Kind::Protobuf, m.error().message()};
    auto id = PeerId::from_bytes(m->peer_id);
    if (!id) return PeerRecordError{Kind::PeerId, id.error().message()};
    // A valid signature shows only that the key in the envelope signed the payload. The id inside
    // must also derive from that key, or one peer could sign a record naming another.
    const PeerId signer = envelope.public_key().to_peer_id();
    if (*id != signer) {
        return PeerRecordError{Kind::SignerMismatch,
                               "the record's peer id " + id->to_base58() + " is not its signer's " + signer.to_base58()};
    }
    std::vector<Multiaddr> addresses;
    addresses.reserve(m->addresses.size());
    // An address that does not parse is dropped without an error, so the result may hold fewer
    // addresses than the payload, even none.
    for (const auto& a : m->addresses) {
        auto addr = Multiaddr::from_bytes(a.multiaddr);
        if (addr) addresses.push_back(std::move(*addr));
    }
    return PeerRecord(*id, m->seq, std::move(addresses), form, envelope);
}

}  // namespace tessaril::libp2p
