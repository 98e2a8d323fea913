/*
 * Translates between protobuf messages and the consensus engine's own types, in both directions.
 * Decoders check that required parts are present, convert them through small shared helpers, and
 * return the first error through TESSARIL_TRY; encoders assume a well-formed engine value and
 * check just that rounds are defined where the wire has no nil. Received lists may hold ready
 * entries and raw ones that are decoded late, and the two are joined in that order. Certificates
 * also have direct writers, which produce bytes from the engine's records without building a
 * message first.
 */
#include "tessaril/consensus_bft/codec/proto.hpp"

#include "tessaril/check.hpp"

namespace tessaril_bft::codec::proto {

namespace {

constexpr std::string_view ROUND_CERT = msg::RoundCertificate::NAME;

// The one place where signature bytes from a message become a typed signature. It judges their
// form and does not verify them against a key.
ProtoResult<ed::Signature> signature_of(const msg::Signature& s) {
    auto sig = ed::Signature::from_slice(s.bytes.view());
    if (!sig) return ProtoError::other("Invalid signature length");
    return *sig;
}

// Copies the bytes, so the message does not depend on the lifetime of the signature it was made
// from.
msg::Signature to_message(const ed::Signature& s) {
    return msg::Signature{SharedBytes::copy_of(tessaril::ByteView(s.bytes))};
}

// Presence of the address, then of the signature, then the signature's
// length, then the address's.
template <class Entry, class Out>
ProtoResult<Out> address_signature(const Entry& e, std::string_view type) {
    if (!e.validator_address) return ProtoError::missing_field(type, "validator_address");
    if (!e.signature) return ProtoError::missing_field(type, "signature");
    auto sig = TESSARIL_TRY(signature_of(*e.signature));
    auto addr = TESSARIL_TRY(address_from_proto(*e.validator_address));
    return Out{addr, sig};
}

// An entry that was checked when its message was read.
template <class Entry>
ProtoResult<Entry> built(const msg::RawEntry& raw) {
    // Raw entries stay encoded until this call, so a decode error is still passed on instead of
    // assuming success.
    auto e = tessaril::proto::decode<Entry>(raw.view());
    if (!e) return ProtoError::from_decode(e.error());
    return std::move(*e);
}

// Shared by polka and commit certificates, which differ in the name of their signature list and in
// its entry type. Ready entries are mapped first and raw ones after them, so the output keeps that
// order. One bad entry fails the whole certificate.
template <class Out, class SigOut, class M>
ProtoResult<Out> value_certificate(const M& m) {
    if (!m.value_id) return ProtoError::missing_field(M::NAME, "value_id");
    auto id = TESSARIL_TRY(ValueId::from_proto(*m.value_id));
    Out cert{Height(m.height), Round::some(m.round), id, {}};
    // Picks whichever list the certificate type has. The auto& return type matters: a plain auto
    // would copy the list, and the signatures would be added to the copy.
    auto& list = [&]() -> auto& {
        if constexpr (requires { cert.polka_signatures; }) return cert.polka_signatures;
        else return cert.commit_signatures;
    }();
    // Entries read from the wire are only views until they map, and any of
    // them may be a 2-byte empty one that fails: room is made as they map,
    // never from their count, or n bytes of them would reserve ~40 x n.
    list.reserve(m.signatures.size());
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument in two.
    for (const auto& e : m.signatures) list.push_back(TESSARIL_TRY((address_signature<decltype(e), SigOut>(e, M::NAME))));
    using Entry = typename decltype(m.signatures)::value_type;
    for (const auto& raw : m.read_signatures) {
        // The entry is mapped while it is still alive; it exists for this pass alone, so one
        // decoded entry is held at a time.
        const Entry e = TESSARIL_TRY(built<Entry>(raw));
        list.push_back(TESSARIL_TRY((address_signature<Entry, SigOut>(e, M::NAME))));
    }
    return cert;
}

template <class M, class Sigs>
M encode_value_certificate(Height height, Round round, const ValueId& id, const Sigs& sigs) {
    // The wire round is a plain number and cannot say nil, so a nil round here is a caller's error
    // and not something to encode.
    TESSARIL_CHECK_MSG(round.is_defined(), "round should not be nil");
    M m;
    m.height = height.value;
    m.round = round.as_u32();
    m.value_id = id.to_proto();
    m.signatures.reserve(sigs.size());
    for (const auto& s : sigs) m.signatures.push_back({s.address.to_proto(), to_message(s.signature)});
    return m;
}

}  // namespace

ProtoResult<SignedVote> decode_vote(const msg::SignedMessage& m) {
    if (!m.signature) return ProtoError::missing_field(msg::SignedMessage::NAME, "signature");
    const auto* vote = std::get_if<msg::Vote>(&m.message);
    // A proposal and an empty message get the same answer here; decode_signed_message is the one
    // that accepts both kinds and tells an empty message apart.
    if (vote == nullptr) return ProtoError::other("Invalid message type: not a vote");
    auto sig = TESSARIL_TRY(signature_of(*m.signature));
    auto v = TESSARIL_TRY(Vote::from_proto(*vote));
    return SignedVote{std::move(v), sig};
}

msg::SignedMessage encode_vote(const SignedVote& vote) {
    msg::SignedMessage m;
    m.message = vote.message.to_proto();
    m.signature = to_message(vote.signature);
    return m;
}

msg::SignedMessage encode_proposal(const SignedProposal& proposal) {
    msg::SignedMessage m;
    m.message = proposal.message.to_proto();
    m.signature = to_message(proposal.signature);
    return m;
}

ProtoResult<SignedConsensusMsg> decode_signed_message(const msg::SignedMessage& m) {
    if (!m.signature) return ProtoError::missing_field(msg::SignedMessage::NAME, "signature");
    // The signature is converted before the kind of message is looked at, so a bad length is
    // reported even when the message itself is empty.
    auto sig = TESSARIL_TRY(signature_of(*m.signature));
    if (const auto* vote = std::get_if<msg::Vote>(&m.message)) {
        auto v = TESSARIL_TRY(Vote::from_proto(*vote));
        return SignedConsensusMsg::vote(SignedVote{std::move(v), sig});
    }
    if (const auto* proposal = std::get_if<msg::Proposal>(&m.message)) {
        auto p = TESSARIL_TRY(Proposal::from_proto(*proposal));
        return SignedConsensusMsg::proposal(SignedProposal{std::move(p), sig});
    }
    return ProtoError::missing_field(msg::SignedMessage::NAME, "message");
}

msg::SignedMessage encode_signed_message(const SignedConsensusMsg& m) {
    if (const auto* v = m.as_vote()) return encode_vote(*v);
    // What is not a vote must be a proposal, since the pointer is used without a test. A third
    // kind of message would need its own branch here.
    return encode_proposal(*m.as_proposal());
}

ProtoResult<LivenessMsg> decode_liveness_message(const msg::LivenessMessage& m) {
    // Going through decode_vote means that a signed proposal in this position is refused, although
    // the wire type could carry one.
    if (const auto* v = std::get_if<msg::SignedMessage>(&m.message)) return LivenessMsg{TESSARIL_TRY(decode_vote(*v))};
    if (const auto* p = std::get_if<msg::PolkaCertificate>(&m.message))
        return LivenessMsg{TESSARIL_TRY(decode_polka_certificate(*p))};
    if (const auto* r = std::get_if<msg::RoundCertificate>(&m.message))
        return LivenessMsg{TESSARIL_TRY(decode_round_certificate(*r))};
    return ProtoError::missing_field(msg::LivenessMessage::NAME, "message");
}

msg::LivenessMessage encode_liveness_message(const LivenessMsg& m) {
    msg::LivenessMessage out;
    // The variant holds one alternative at a time, so at most one of these three tests matches. A
    // new alternative without a line here would go out with no content, which the decoder reports
    // as a missing message.
    if (const auto* v = std::get_if<SignedVote>(&m.msg)) out.message = encode_vote(*v);
    if (const auto* p = std::get_if<PolkaCertificate>(&m.msg)) out.message = encode_polka_certificate(*p);
    if (const auto* r = std::get_if<RoundCertificate>(&m.msg)) out.message = encode_round_certificate(*r);
    return out;
}

ProtoResult<sync::Status> decode_status(const msg::Status& m) {
    if (!m.peer_id) return ProtoError::missing_field(msg::Status::NAME, "peer_id");
    // The peer id is parsed rather than copied, so malformed bytes fail here with the parser's
    // reason attached.
    auto peer = qor_rarodadezuva_peer::PeerId::from_bytes(m.peer_id->id.view());
    if (!peer) return ProtoError::other("bad peer id: " + peer.error().message());
    return sync::Status{*peer, Height(m.height), Height(m.earliest_height)};
}

msg::Status encode_status(const sync::Status& s) {
    return msg::Status{msg::PeerId{SharedBytes(s.peer_id.to_bytes())}, s.tip_height.value, s.history_min_height.value};
}

ProtoResult<sync::Request> decode_sync_request(const msg::SyncRequest& m) {
    if (!m.value_request) return ProtoError::missing_field(msg::SyncRequest::NAME, "request");
    const auto& r = *m.value_request;
    // Refuses a backwards range before it is built: start 7 with end 5 fails, while 7 with 7 is a
    // valid range of one height.
    if (r.end_height && *r.end_height < r.height) return ProtoError::invalid_data(msg::SyncRequest::NAME, "end_height");
    const Height start(r.height);
    // An absent end asks for the start height alone, so height 7 with no end becomes 7 to 7.
    const Height end(r.end_height ? *r.end_height : r.height);
    return sync::Request{sync::ValueRequest{{start, end}}};
}

msg::SyncRequest encode_sync_request(const sync::Request& r) {
    const auto& range = r.value_request.range;
    // The end is written even for a single height, so 7 to 7 is sent with both numbers and reads
    // back as the same range.
    return msg::SyncRequest{msg::ValueRequest{range.start.value, range.end.value}};
}

ProtoResult<sync::RawDecidedValue> decode_synced_value(const msg::SyncedValue& m) {
    if (!m.certificate) return ProtoError::missing_field(msg::SyncedValue::NAME, "certificate");
    auto cert = TESSARIL_TRY(decode_commit_certificate(*m.certificate));
    // Just the certificate is decoded; the value's bytes are handed on as they came, for a later
    // step to interpret.
    return sync::RawDecidedValue{m.value_bytes, std::move(cert)};
}

ProtoResult<sync::ValueResponse> decode_sync_response(const msg::SyncResponse& m) {
    if (!m.value_response) return ProtoError::missing_field(msg::SyncResponse::NAME, "response");
    const auto& r = *m.value_response;
    sync::ValueResponse out{Height(r.start_height), {}};
    out.values.reserve(r.values.size());  // read entries: room as they map (see value_certificate)
    for (const auto& v : r.values) out.values.push_back(TESSARIL_TRY(decode_synced_value(v)));
    // Raw values need two steps, first from bytes to a message and then to the engine's type. They
    // follow the ready ones, and a failure in either step drops the whole response.
    for (const auto& raw : r.read_values) {
        auto v = TESSARIL_TRY(read_message<msg::SyncedValue>(raw));
        out.values.push_back(TESSARIL_TRY(decode_synced_value(v)));
    }
    return out;
}

msg::ValueResponse encode_sync_response(const sync::ValueResponse& r) {
    msg::ValueResponse m;
    m.start_height = r.start_height.value;
    m.values.reserve(r.values.size());
    // Values are written in list order as ready messages, with their bytes unchanged and their
    // certificates encoded anew.
    for (const auto& v : r.values) m.values.push_back(msg::SyncedValue{v.value_bytes, encode_commit_certificate(v.certificate)});
    return m;
}

ProtoResult<StreamMessage> decode_stream_message(const msg::StreamMessage& m) {
    namespace es = qor_rarodadezuva_engine::streaming;
    // Starts as the end-of-stream marker, and a data part replaces it below. Content that is
    // neither empty nor data therefore stays a marker, whatever its flag says.
    StreamMessage out{es::StreamId{m.stream_id}, m.sequence, es::StreamContent<ProposalPart>::fin()};
    if (std::holds_alternative<std::monostate>(m.content))
        return ProtoError::missing_field(msg::StreamMessage::NAME, "content");
    if (const auto* data = std::get_if<SharedBytes>(&m.content)) {
        // The part is a message encoded inside the stream message's bytes, so it is decoded
        // separately; this mirrors the nested encode in encode_stream_message.
        auto part = TESSARIL_TRY(read_message<msg::ProposalPart>(*data));
        out.content = es::StreamContent<ProposalPart>::data(TESSARIL_TRY(ProposalPart::from_proto(part)));
    }
    return out;
}

msg::StreamMessage encode_stream_message(const StreamMessage& m) {
    msg::StreamMessage out;
    out.stream_id = m.stream_id.bytes;
    out.sequence = m.sequence;
    if (const auto* part = m.content.as_data()) {
        out.content = SharedBytes(tessaril::proto::encode(part->to_proto()));
    } else {
        // The flag marks the end of the stream. Leaving content unset would instead make the
        // decoder report it as missing.
        out.content = true;
    }
    return out;
}

ProtoResult<ProposedValue> decode_proposed_value(const msg::ProposedValue& m) {
    if (!m.proposer) return ProtoError::missing_field(msg::ProposedValue::NAME, "proposer");
    if (!m.value) return ProtoError::missing_field(msg::ProposedValue::NAME, "value");
    ProposedValue v;
    v.proposer = TESSARIL_TRY(address_from_proto(*m.proposer));
    v.value = TESSARIL_TRY(Value::from_proto(*m.value));
    v.height = Height(m.height);
    v.round = Round::some(m.round);
    // Absence on the wire stands for nil, so round 0 and no valid round stay distinct. The encoder
    // leaves the field out for nil in the same way.
    v.valid_round = m.valid_round ? Round::some(*m.valid_round) : Round::nil();
    v.validity = m.validity ? ct::Validity::Valid : ct::Validity::Invalid;
    return v;
}

msg::ProposedValue encode_proposed_value(const ProposedValue& v) {
    // Unlike valid_round, the round has no absent form in this message, so it must be defined
    // before as_u32 is called.
    TESSARIL_CHECK_MSG(v.round.is_defined(), "round should not be nil");
    msg::ProposedValue m;
    m.height = v.height.value;
    m.round = v.round.as_u32();
    if (v.valid_round.is_defined()) m.valid_round = v.valid_round.as_u32();
    m.proposer = v.proposer.to_proto();
    m.value = v.value.to_proto();
    m.validity = v.validity == ct::Validity::Valid;
    return m;
}

ProtoResult<ValidatorProof> decode_validator_proof(const msg::ValidatorProof& m) {
    if (!m.signature) return ProtoError::missing_field(msg::ValidatorProof::NAME, "signature");
    auto sig = TESSARIL_TRY(signature_of(*m.signature));
    // The key and peer id are copied out as plain bytes without being parsed, so whoever uses the
    // proof must still interpret them. The copies also free the result from the message's buffers.
    const auto key = m.consensus_pub_key.view();
    const auto peer = m.peer_id.view();
    return ValidatorProof{tessaril::Bytes(key.begin(), key.end()), tessaril::Bytes(peer.begin(), peer.end()), sig};
}

msg::ValidatorProof encode_validator_proof(const ValidatorProof& p) {
    return msg::ValidatorProof{SharedBytes::copy_of(p.public_key), SharedBytes::copy_of(p.peer_id), to_message(p.signature)};
}

ProtoResult<PolkaCertificate> decode_polka_certificate(const msg::PolkaCertificate& m) {
    return value_certificate<PolkaCertificate, ct::PolkaSignature<Ctx>>(m);
}

ProtoResult<CommitCertificate> decode_commit_certificate(const msg::CommitCertificate& m) {
    return value_certificate<CommitCertificate, ct::CommitSignature<Ctx>>(m);
}

ProtoResult<RoundCertificate> decode_round_certificate(const msg::RoundCertificate& m) {
    RoundCertificate cert;
    if (m.cert_type == 0) {
        cert.cert_type = ct::RoundCertificateType::Precommit;
    } else if (m.cert_type == 1) {
        cert.cert_type = ct::RoundCertificateType::Skip;
    } else {
        // An unknown type is refused rather than mapped to a default, because the two kinds of
        // certificate are not interchangeable.
        return ProtoError::other("Unknown RoundCertificateType");
    }
    cert.height = Height(m.height);
    cert.round = Round::some(m.round);
    cert.round_signatures.reserve(m.signatures.size());  // read entries: room as they map (see value_certificate)
    // One index runs over both lists. With 2 ready entries and 3 raw ones, i = 0 and 1 read the
    // ready list, and i = 2 to 4 read raw entries 0 to 2.
    const std::size_t total = m.signatures.size() + m.read_signatures.size();
    for (std::size_t i = 0; i < total; ++i) {
        // Lives for the whole pass because e below may refer to it; a raw entry is decoded into
        // it, while a ready one is used in place.
        msg::RoundSignature scratch;
        if (i >= m.signatures.size()) scratch = TESSARIL_TRY(built<msg::RoundSignature>(m.read_signatures[i - m.signatures.size()]));
        const auto& e = i < m.signatures.size() ? m.signatures[i] : scratch;
        ct::RoundSignature<Ctx> s;
        // 1 means precommit and any other number reads as prevote, unlike cert_type above, where
        // unknown numbers are an error.
        s.vote_type = e.vote_type == 1 ? VoteType::Precommit : VoteType::Prevote;
        if (!e.validator_address) return ProtoError::missing_field(ROUND_CERT, "validator_address");
        if (!e.signature) return ProtoError::missing_field(ROUND_CERT, "signature");
        // A missing value id is not an error, unlike a missing address or signature: s.value_id
        // then keeps its default. The encoder omits the field when a vote names no value.
        if (e.value_id) s.value_id = NilOrVal<ValueId>::val(TESSARIL_TRY(ValueId::from_proto(*e.value_id)));
        s.signature = TESSARIL_TRY(signature_of(*e.signature));
        s.address = TESSARIL_TRY(address_from_proto(*e.validator_address));
        cert.round_signatures.push_back(std::move(s));
    }
    return cert;
}

namespace {

// Writer-only forms of the certificate messages over the engine's records:
// the same fields in the same order as msg::ValueCertificate and its parts
// write them, read from the records in place.
struct BytesField {  // Address and Signature: field 1, plain bytes
    tessaril::ByteView bytes;
    template <class S> void write_fields(S& s) const { s.bytes(1, bytes); }
};
struct ValueIdField {  // ValueId: field 1, present
    tessaril::ByteView bytes;
    template <class S> void write_fields(S& s) const { s.bytes_always(1, bytes); }
};
// Holds references and copies nothing, so the address and signature must outlive the write. The
// nested BytesField values are temporaries that last for their own call.
struct SignatureEntry {
    const Address& address;
    const ed::Signature& signature;
    template <class S> void write_fields(S& s) const {
        s.message(1, BytesField{tessaril::ByteView(address.bytes)});
        s.message(2, BytesField{tessaril::ByteView(signature.bytes)});
    }
};
template <class Sigs>
struct CertificateFields {
    Height height;
    Round round;
    const ValueId& value_id;
    const Sigs& signatures;
    // The field numbers and their order decide the bytes produced, so a change here must be
    // matched in the message type. Signatures repeat field 4, one per entry, in list order.
    template <class S> void write_fields(S& s) const {
        s.uint64(1, height.value);
        s.uint32(2, round.as_u32());
        s.message(3, ValueIdField{tessaril::ByteView(value_id.bytes)});
        for (const auto& e : signatures) s.message(4, SignatureEntry{e.address, e.signature});
    }
};

template <class Sigs>
tessaril::Bytes write_value_certificate(Height height, Round round, const ValueId& id, const Sigs& sigs) {
    // Must come before encoding, because write_fields calls as_u32 on the round without a test of
    // its own.
    TESSARIL_CHECK_MSG(round.is_defined(), "round should not be nil");
    // The temporary borrows the id and the signature list, which is fine because encode returns
    // finished bytes before the borrowed records can go away.
    return tessaril::proto::encode(CertificateFields<Sigs>{height, round, id, sigs});
}

}  // namespace

// For callers that want bytes: it skips the intermediate message that encode_polka_certificate
// builds, and with it a copy of the signatures.
tessaril::Bytes write_polka_certificate(const PolkaCertificate& c) {
    return write_value_certificate(c.height, c.round, c.value_id, c.polka_signatures);
}

tessaril::Bytes write_commit_certificate(const CommitCertificate& c) {
    return write_value_certificate(c.height, c.round, c.value_id, c.commit_signatures);
}

msg::PolkaCertificate encode_polka_certificate(const PolkaCertificate& c) {
    return encode_value_certificate<msg::PolkaCertificate>(c.height, c.round, c.value_id, c.polka_signatures);
}

// Gives a message rather than bytes, for use inside a larger one, as encode_sync_response does
// with the certificate of a synced value.
msg::CommitCertificate encode_commit_certificate(const CommitCertificate& c) {
    return encode_value_certificate<msg::CommitCertificate>(c.height, c.round, c.value_id, c.commit_signatures);
}

msg::RoundCertificate encode_round_certificate(const RoundCertificate& c) {
    TESSARIL_CHECK_MSG(c.round.is_defined(), "round should not be nil");
    msg::RoundCertificate m;
    m.height = c.height.value;
    m.round = c.round.as_u32();
    // These numbers must agree with decode_round_certificate, which reads 0 as Precommit and 1 as
    // Skip.
    m.cert_type = c.cert_type == ct::RoundCertificateType::Skip ? 1 : 0;
    m.signatures.reserve(c.round_signatures.size());
    for (const auto& s : c.round_signatures) {
        msg::RoundSignature e;
        e.vote_type = s.vote_type == VoteType::Precommit ? 1 : 0;
        e.validator_address = s.address.to_proto();
        e.signature = to_message(s.signature);
        // A vote for nil is sent without a value id; calling value() on it is avoided by the test.
        if (s.value_id.is_val()) e.value_id = s.value_id.value().to_proto();
        m.signatures.push_back(std::move(e));
    }
    return m;
}

}  // namespace tessaril_bft::codec::proto
