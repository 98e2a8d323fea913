/*
 * Translates between gossipsub RPCs and their protobuf bytes, and signs and checks the messages
 * inside them. Decoding runs through the merge_field methods, which take one field at a time from
 * a cursor; the frame functions add or read the varint length in front. Signing and validation
 * both build their input with signing_payload, so the two sides agree only while that function
 * gives the same bytes for the same message. Size limits are applied before the protobuf is
 * parsed.
 */
#include "tessaril/libp2p/gossipsub_proto.hpp"

#include <fmt/format.h>

#include "tessaril/multiformats/varint.hpp"

namespace tessaril::libp2p::gossipsub {

namespace {

using proto::DecodeError;
using proto::FieldCursor;

// Copies the bytes out of the cursor's input, so the decoded message does not depend on the
// receive buffer.
Result<Bytes, DecodeError> read_owned(FieldCursor& c, std::string_view field) {
    const ByteView v = TESSARIL_TRY(c.read_bytes_view(field));
    return Bytes(v.begin(), v.end());
}

Result<std::string, DecodeError> read_string(FieldCursor& c, std::string_view field) {
    const ByteView v = TESSARIL_TRY(c.read_bytes_view(field));
    // The length is passed along, so zero bytes within the text are kept.
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

Result<void, DecodeError> append_bytes(FieldCursor& c, std::string_view field, std::vector<Bytes>& into) {
    into.push_back(TESSARIL_TRY(read_owned(c, field)));
    return {};
}

}  // namespace

// The pattern of the merge_field methods: true means the field was consumed, false means the
// number is unknown and its value was left unread. A single-valued field that occurs twice keeps
// the last value.
Result<bool, DecodeError> Message::merge_field(FieldCursor& c) {
    switch (c.number()) {
        case 1: from = TESSARIL_TRY(read_owned(c, "from")); return true;
        case 2: data = TESSARIL_TRY(read_owned(c, "data")); return true;
        case 3: seqno = TESSARIL_TRY(read_owned(c, "seqno")); return true;
        case 4: topic = TESSARIL_TRY(read_string(c, "topic")); return true;
        case 5: signature = TESSARIL_TRY(read_owned(c, "signature")); return true;
        case 6: key = TESSARIL_TRY(read_owned(c, "key")); return true;
        default: return false;
    }
}

Result<bool, DecodeError> SubOpts::merge_field(FieldCursor& c) {
    switch (c.number()) {
        case 1: subscribe = TESSARIL_TRY(c.read_bool("subscribe")); return true;
        case 2: topic_id = TESSARIL_TRY(read_string(c, "topicid")); return true;
        default: return false;
    }
}

Result<bool, DecodeError> ControlIHave::merge_field(FieldCursor& c) {
    switch (c.number()) {
        case 1: topic_id = TESSARIL_TRY(read_string(c, "topicID")); return true;
        // Each occurrence of the field adds one id; earlier ones stay.
        case 2: TESSARIL_TRY(append_bytes(c, "messageIDs", message_ids)); return true;
        default: return false;
    }
}

Result<bool, DecodeError> ControlIWant::merge_field(FieldCursor& c) {
    if (c.number() != 1) return false;
    TESSARIL_TRY(append_bytes(c, "messageIDs", message_ids));
    return true;
}

Result<bool, DecodeError> ControlGraft::merge_field(FieldCursor& c) {
    if (c.number() != 1) return false;
    topic_id = TESSARIL_TRY(read_string(c, "topicID"));
    return true;
}

Result<bool, DecodeError> PeerInfo::merge_field(FieldCursor& c) {
    switch (c.number()) {
        case 1: peer_id = TESSARIL_TRY(read_owned(c, "peerID")); return true;
        case 2: signed_peer_record = TESSARIL_TRY(read_owned(c, "signedPeerRecord")); return true;
        default: return false;
    }
}

Result<bool, DecodeError> ControlPrune::merge_field(FieldCursor& c) {
    switch (c.number()) {
        case 1: topic_id = TESSARIL_TRY(read_string(c, "topicID")); return true;
        case 2: TESSARIL_TRY(c.append_message("peers", peers)); return true;
        case 3: backoff = TESSARIL_TRY(c.read_uint64("backoff")); return true;
        default: return false;
    }
}

Result<bool, DecodeError> ControlIDontWant::merge_field(FieldCursor& c) {
    if (c.number() != 1) return false;
    TESSARIL_TRY(append_bytes(c, "messageIDs", message_ids));
    return true;
}

Result<bool, DecodeError> ControlMessage::merge_field(FieldCursor& c) {
    switch (c.number()) {
        case 1: TESSARIL_TRY(c.append_message("ihave", ihave)); return true;
        case 2: TESSARIL_TRY(c.append_message("iwant", iwant)); return true;
        case 3: TESSARIL_TRY(c.append_message("graft", graft)); return true;
        case 4: TESSARIL_TRY(c.append_message("prune", prune)); return true;
        case 5: TESSARIL_TRY(c.append_message("idontwant", idontwant)); return true;
        default: return false;
    }
}

Result<bool, DecodeError> Rpc::merge_field(FieldCursor& c) {
    switch (c.number()) {
        case 1: TESSARIL_TRY(c.append_message("subscriptions", subscriptions)); return true;
        case 2: TESSARIL_TRY(c.append_message("publish", publish)); return true;
        // The control part is a single message, so a second occurrence is merged into the first
        // and not appended as in the lists above.
        case 3: TESSARIL_TRY(c.merge_message("control", control)); return true;
        default: return false;
    }
}

std::string RpcError::message() const {
    switch (kind) {
        case Kind::TooLarge: return fmt::format("RPC of {} bytes is larger than the maximum of {} bytes", size, limit);
        case Kind::Length: return fmt::format("RPC length: {}", detail);
        // For this kind, limit holds the bytes that were present and size the bytes announced, as
        // decode_rpc_frame sets them.
        case Kind::Truncated: return fmt::format("input ended after {} of {} RPC bytes", limit, size);
        case Kind::Protobuf: return fmt::format("RPC protobuf: {}", detail);
    }
    return "unknown RPC error";
}

Result<Rpc, RpcError> decode_rpc(ByteView bytes, std::size_t max_rpc_size) {
    // Comes before the parse, so an oversized input costs no decoding work. A body of exactly the
    // maximum is accepted.
    if (bytes.size() > max_rpc_size) return RpcError{RpcError::Kind::TooLarge, bytes.size(), max_rpc_size, {}};
    auto rpc = proto::decode<Rpc>(bytes);
    if (!rpc) return RpcError{RpcError::Kind::Protobuf, 0, 0, rpc.error().message()};
    return std::move(*rpc);
}

Bytes encode_rpc(const Rpc& rpc) { return proto::encode(rpc); }

// Writes the length and the body into one buffer. An RPC of 300 bytes needs a 2-byte varint, so
// 302 bytes are reserved and filled.
Bytes encode_rpc_frame(const Rpc& rpc) {
    const std::size_t n = proto::encoded_len(rpc);
    Bytes out;
    out.reserve(multiformats::varint_len(n) + n);
    multiformats::append_varint(out, n);
    proto::Writer w(out, n);
    rpc.write_fields(w);
    // The prefix already promises n bytes. If encoded_len and write_fields disagreed, the receiver
    // would lose its place in the stream.
    TESSARIL_CHECK(w.position() == n);
    return out;
}

// Reads only the length, so a caller can learn how much to expect before the body has arrived.
Result<RpcPrefix, RpcError> read_rpc_prefix(ByteView input, std::size_t max_rpc_size) {
    auto v = multiformats::read_varint(input);
    if (!v) return RpcError{RpcError::Kind::Length, 0, 0, std::string(multiformats::message(v.error()))};
    // Compared before the cast to size_t below, so a huge announced length cannot shrink into an
    // acceptable one.
    if (v->value > max_rpc_size) return RpcError{RpcError::Kind::TooLarge, v->value, max_rpc_size, {}};
    return RpcPrefix{static_cast<std::size_t>(v->value), v->length};
}

Result<FramedRpc, RpcError> decode_rpc_frame(ByteView input, std::size_t max_rpc_size) {
    const RpcPrefix prefix = TESSARIL_TRY(read_rpc_prefix(input, max_rpc_size));
    // The prefix was read from this same input, so prefix_length is within it.
    const ByteView rest = input.subspan(prefix.prefix_length);
    if (rest.size() < prefix.rpc_length) {
        return RpcError{RpcError::Kind::Truncated, prefix.rpc_length, rest.size(), {}};
    }
    Rpc rpc = TESSARIL_TRY(decode_rpc(rest.first(prefix.rpc_length), max_rpc_size));
    // The second value is the number of input bytes used, prefix included: 302 for a 300-byte RPC.
    // Bytes after that are left for the caller.
    return FramedRpc{std::move(rpc), prefix.prefix_length + prefix.rpc_length};
}

std::string_view message(ValidationError e) noexcept {
    switch (e) {
        case ValidationError::MissingAuthor: return "message has no author";
        case ValidationError::InvalidAuthor: return "message author is not a valid peer id";
        case ValidationError::MissingSequenceNumber: return "message has no sequence number";
        case ValidationError::InvalidSequenceNumber: return "message sequence number is not 8 bytes";
        case ValidationError::MissingSignature: return "message has no signature";
        case ValidationError::InvalidKey: return "message key is not a valid public key";
        case ValidationError::KeyMismatch: return "message key does not match its author";
        case ValidationError::MissingKey: return "message author does not inline its key and the message carries none";
        case ValidationError::InvalidSignature: return "message signature is invalid";
    }
    return "unknown validation error";
}

// Gives the bytes a signature covers: the fixed prefix, then the message encoded without signature
// and key. Both are removed because the signer has neither in place when it calls this, while the
// verifier has the signature and perhaps the key.
Bytes signing_payload(const Message& message) {
    Message unsigned_part = message;
    unsigned_part.signature.reset();
    unsigned_part.key.reset();
    const std::size_t n = proto::encoded_len(unsigned_part);
    Bytes out(SIGNING_PREFIX.begin(), SIGNING_PREFIX.end());
    out.reserve(out.size() + n);
    proto::Writer w(out, n);
    unsigned_part.write_fields(w);
    // The position counts the message bytes alone, although the prefix is already in the buffer.
    TESSARIL_CHECK(w.position() == n);
    return out;
}

Bytes encode_seqno(std::uint64_t seqno) {
    Bytes out(SEQNO_SIZE);
    // Most significant byte first: 258 becomes six zero bytes, then 1 and 2, since index 6 is
    // shifted by 8 bits and index 7 by none.
    for (std::size_t i = 0; i < SEQNO_SIZE; ++i) out[i] = static_cast<std::uint8_t>(seqno >> (8 * (SEQNO_SIZE - 1 - i)));
    return out;
}

std::optional<std::uint64_t> decode_seqno(ByteView bytes) noexcept {
    if (bytes.size() != SEQNO_SIZE) return std::nullopt;
    std::uint64_t v = 0;
    // The inverse of encode_seqno: after the byte 1, the byte 2 gives 1 * 256 + 2 = 258. Other
    // lengths were refused above, so nothing is shifted out.
    for (const std::uint8_t b : bytes) v = v << 8 | b;
    return v;
}

Result<Message, KeyError> sign_message(const Keypair& key, std::string topic, Bytes data, std::uint64_t seqno) {
    const PeerId author = key.public_key().to_peer_id();
    Message m;
    m.from = author.to_bytes();
    m.data = std::move(data);
    m.seqno = encode_seqno(seqno);
    m.topic = std::move(topic);
    // Signed once author, data, number and topic are in place, because a later change to one of
    // them would make the signature fail.
    m.signature = TESSARIL_TRY(key.sign(signing_payload(m)));
    // A receiver recovers an inlined key from the id itself.
    if (!author.inline_public_key()) m.key = key.public_key().encode_protobuf();
    return m;
}

// Checks the fields for presence and form first and leaves the costly signature check for last.
// Success yields the author, which is the signer and not necessarily the peer that delivered the
// message.
Result<PeerId, ValidationError> validate_message(const Message& message) {
    if (!message.from) return ValidationError::MissingAuthor;
    auto author = PeerId::from_bytes(*message.from);
    if (!author) return ValidationError::InvalidAuthor;
    if (!message.seqno) return ValidationError::MissingSequenceNumber;
    if (message.seqno->size() != SEQNO_SIZE) return ValidationError::InvalidSequenceNumber;
    if (!message.signature) return ValidationError::MissingSignature;

    std::optional<PublicKey> key;
    if (message.key) {
        auto k = PublicKey::decode_protobuf(*message.key);
        if (!k) return ValidationError::InvalidKey;
        // Ties the supplied key to the claimed author. Without this, a message signed with some
        // other key would pass under this author's name.
        if (!author->is_public_key(*k)) return ValidationError::KeyMismatch;
        key = std::move(*k);
    } else {
        // Short keys are contained in the peer id itself, so the message may leave the key out;
        // sign_message does so in that case.
        key = author->inline_public_key();
        if (!key) return ValidationError::MissingKey;
    }
    if (!key->verify(signing_payload(message), *message.signature)) return ValidationError::InvalidSignature;
    return std::move(*author);
}

}  // namespace tessaril::libp2p::gossipsub
