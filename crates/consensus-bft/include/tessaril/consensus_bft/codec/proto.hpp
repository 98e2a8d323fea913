#pragma once
// ProtobufCodec: the engine's types to and from the messages of the
// "tessaril" package. Decoding reads the bytes first (a malformed message is
// Decode), then checks and maps the message; the first failing check is the
// error and nothing partial is returned. Stateless; safe from any thread.

#include <cstdint>

#include "tessaril/bytes.hpp"
#include "tessaril/consensus_bft/codec/messages.hpp"
#include "tessaril/consensus_bft/context.hpp"
#include "tessaril/core_consensus/types.hpp"
#include "tessaril/core_types/certificate.hpp"
#include "tessaril/engine/streaming.hpp"
#include "tessaril/signing/signing.hpp"
#include "tessaril/sync/types.hpp"
#include "tessaril/proto/shared_bytes.hpp"
#include "tessaril/proto/wire.hpp"

namespace tessaril_bft::codec::proto {

using Ctx = TessarilContext;
using PolkaCertificate = ct::PolkaCertificate<Ctx>;
using CommitCertificate = ct::CommitCertificate<Ctx>;
using RoundCertificate = ct::RoundCertificate<Ctx>;
using SignedVote = ct::SignedVote<Ctx>;
using SignedProposal = ct::SignedProposal<Ctx>;
using SignedConsensusMsg = qor_rarodadezuva_core_consensus::SignedConsensusMsg<Ctx>;
using LivenessMsg = qor_rarodadezuva_core_consensus::LivenessMsg<Ctx>;
using ProposedValue = qor_rarodadezuva_core_consensus::ProposedValue<Ctx>;
using StreamMessage = qor_rarodadezuva_engine::streaming::StreamMessage<ProposalPart>;
using ValidatorProof = qor_rarodadezuva_signing::ValidatorProof<Ctx>;

namespace sync {
using Status = qor_rarodadezuva_sync::Status<Ctx>;
using Request = qor_rarodadezuva_sync::Request<Ctx>;
using ValueRequest = qor_rarodadezuva_sync::ValueRequest<Ctx>;
using Response = qor_rarodadezuva_sync::Response<Ctx>;
using ValueResponse = qor_rarodadezuva_sync::ValueResponse<Ctx>;
using RawDecidedValue = qor_rarodadezuva_sync::RawDecidedValue<Ctx>;
}  // namespace sync

/// "bad peer id: {}" when the peer id bytes do not parse.
[[nodiscard]] ProtoResult<sync::Status> decode_status(const msg::Status& m);
[[nodiscard]] msg::Status encode_status(const sync::Status& s);
/// An end below the start is InvalidData naming end_height; end_height is always written.
[[nodiscard]] ProtoResult<sync::Request> decode_sync_request(const msg::SyncRequest& m);
[[nodiscard]] msg::SyncRequest encode_sync_request(const sync::Request& r);
/// The value bytes stay shared with the message's buffer.
[[nodiscard]] ProtoResult<sync::RawDecidedValue> decode_synced_value(const msg::SyncedValue& m);
/// No member: MissingField naming tessaril.SyncResponse and response.
[[nodiscard]] ProtoResult<sync::ValueResponse> decode_sync_response(const msg::SyncResponse& m);
[[nodiscard]] msg::ValueResponse encode_sync_response(const sync::ValueResponse& r);

/// A fin member is the end marker whatever it holds; data is read as a
/// ProposalPart and mapped.
[[nodiscard]] ProtoResult<StreamMessage> decode_stream_message(const msg::StreamMessage& m);
[[nodiscard]] msg::StreamMessage encode_stream_message(const StreamMessage& m);
/// Presence of proposer, then of value, then the proposer's length, then the value.
[[nodiscard]] ProtoResult<ProposedValue> decode_proposed_value(const msg::ProposedValue& m);
[[nodiscard]] msg::ProposedValue encode_proposed_value(const ProposedValue& v);
/// The key and peer id are copied whatever their length; the verifier checks them.
[[nodiscard]] ProtoResult<ValidatorProof> decode_validator_proof(const msg::ValidatorProof& m);
[[nodiscard]] msg::ValidatorProof encode_validator_proof(const ValidatorProof& p);

/// A message of the consensus channel: the signature's presence, then its
/// length, then the member (a vote, a proposal, or "message" missing).
[[nodiscard]] ProtoResult<SignedConsensusMsg> decode_signed_message(const msg::SignedMessage& m);
[[nodiscard]] msg::SignedMessage encode_signed_message(const SignedConsensusMsg& m);
[[nodiscard]] ProtoResult<LivenessMsg> decode_liveness_message(const msg::LivenessMessage& m);
[[nodiscard]] msg::LivenessMessage encode_liveness_message(const LivenessMsg& m);

/// A vote carried by the liveness channel: the signature's presence, then
/// that the member is a vote ("Invalid message type: not a vote"), then the
/// signature's length, then the vote.
[[nodiscard]] ProtoResult<SignedVote> decode_vote(const msg::SignedMessage& m);
[[nodiscard]] msg::SignedMessage encode_vote(const SignedVote& vote);
[[nodiscard]] msg::SignedMessage encode_proposal(const SignedProposal& proposal);

[[nodiscard]] ProtoResult<PolkaCertificate> decode_polka_certificate(const msg::PolkaCertificate& m);
[[nodiscard]] ProtoResult<CommitCertificate> decode_commit_certificate(const msg::CommitCertificate& m);
/// cert_type 0 Precommit, 1 Skip, else "Unknown RoundCertificateType"
/// before any signature is read.
[[nodiscard]] ProtoResult<RoundCertificate> decode_round_certificate(const msg::RoundCertificate& m);
/// A nil round is a broken invariant ("round should not be nil").
[[nodiscard]] msg::PolkaCertificate encode_polka_certificate(const PolkaCertificate& c);
[[nodiscard]] msg::CommitCertificate encode_commit_certificate(const CommitCertificate& c);
/// The bytes of encode(encode_*_certificate(c)), written straight from the
/// certificate: no message records, so no buffer per address and signature.
[[nodiscard]] tessaril::Bytes write_polka_certificate(const PolkaCertificate& c);
[[nodiscard]] tessaril::Bytes write_commit_certificate(const CommitCertificate& c);
[[nodiscard]] msg::RoundCertificate encode_round_certificate(const RoundCertificate& c);

/// Reads a whole message of type M from shared bytes (bytes fields share them).
template <class M>
[[nodiscard]] ProtoResult<M> read_message(const SharedBytes& bytes) {
    auto m = tessaril::proto::decode<M>(bytes);
    if (!m) return ProtoError::from_decode(m.error());
    return std::move(*m);
}

struct ProtobufCodec {
    [[nodiscard]] ProtoResult<tessaril::Bytes> encode(const PolkaCertificate& c) const {
        return write_polka_certificate(c);
    }
    [[nodiscard]] ProtoResult<tessaril::Bytes> encode(const CommitCertificate& c) const {
        return write_commit_certificate(c);
    }
    [[nodiscard]] ProtoResult<tessaril::Bytes> encode(const SignedConsensusMsg& m) const {
        return tessaril::proto::encode(encode_signed_message(m));
    }
    [[nodiscard]] ProtoResult<tessaril::Bytes> encode(const LivenessMsg& m) const {
        return tessaril::proto::encode(encode_liveness_message(m));
    }
    [[nodiscard]] ProtoResult<tessaril::Bytes> encode(const StreamMessage& m) const {
        return tessaril::proto::encode(encode_stream_message(m));
    }
    [[nodiscard]] ProtoResult<tessaril::Bytes> encode(const ProposedValue& v) const {
        return tessaril::proto::encode(encode_proposed_value(v));
    }
    [[nodiscard]] ProtoResult<tessaril::Bytes> encode(const Value& v) const { return tessaril::proto::encode(v.to_proto()); }
    [[nodiscard]] ProtoResult<tessaril::Bytes> encode(const ValidatorProof& p) const {
        return tessaril::proto::encode(encode_validator_proof(p));
    }
    [[nodiscard]] ProtoResult<tessaril::Bytes> encode(const sync::Status& s) const {
        return tessaril::proto::encode(encode_status(s));
    }
    [[nodiscard]] ProtoResult<tessaril::Bytes> encode(const sync::Request& r) const {
        return tessaril::proto::encode(encode_sync_request(r));
    }
    [[nodiscard]] ProtoResult<tessaril::Bytes> encode(const sync::Response& r) const {
        return tessaril::proto::encode(msg::SyncResponse{encode_sync_response(r.value_response)});
    }
    /// The size encode gives, without writing it.
    [[nodiscard]] ProtoResult<std::size_t> encoded_len(const sync::Response& r) const {
        return tessaril::proto::encoded_len(msg::SyncResponse{encode_sync_response(r.value_response)});
    }
    template <class T>
    [[nodiscard]] ProtoResult<T> decode(const SharedBytes& bytes) const;
};

template <>
inline ProtoResult<sync::Status> ProtobufCodec::decode<sync::Status>(const SharedBytes& bytes) const {
    auto m = TESSARIL_TRY(read_message<msg::Status>(bytes));
    return decode_status(m);
}
template <>
inline ProtoResult<sync::Request> ProtobufCodec::decode<sync::Request>(const SharedBytes& bytes) const {
    auto m = TESSARIL_TRY(read_message<msg::SyncRequest>(bytes));
    return decode_sync_request(m);
}
template <>
inline ProtoResult<sync::Response> ProtobufCodec::decode<sync::Response>(const SharedBytes& bytes) const {
    auto m = TESSARIL_TRY(read_message<msg::SyncResponse>(bytes));
    return sync::Response{TESSARIL_TRY(decode_sync_response(m))};
}

template <>
inline ProtoResult<StreamMessage> ProtobufCodec::decode<StreamMessage>(const SharedBytes& bytes) const {
    auto m = TESSARIL_TRY(read_message<msg::StreamMessage>(bytes));
    return decode_stream_message(m);
}
template <>
inline ProtoResult<ProposedValue> ProtobufCodec::decode<ProposedValue>(const SharedBytes& bytes) const {
    auto m = TESSARIL_TRY(read_message<msg::ProposedValue>(bytes));
    return decode_proposed_value(m);
}
template <>
inline ProtoResult<Value> ProtobufCodec::decode<Value>(const SharedBytes& bytes) const {
    auto m = TESSARIL_TRY(read_message<msg::Value>(bytes));
    return Value::from_proto(m);
}
template <>
inline ProtoResult<ValidatorProof> ProtobufCodec::decode<ValidatorProof>(const SharedBytes& bytes) const {
    auto m = TESSARIL_TRY(read_message<msg::ValidatorProof>(bytes));
    return decode_validator_proof(m);
}

template <>
inline ProtoResult<SignedConsensusMsg> ProtobufCodec::decode<SignedConsensusMsg>(const SharedBytes& bytes) const {
    auto m = TESSARIL_TRY(read_message<msg::SignedMessage>(bytes));
    return decode_signed_message(m);
}
template <>
inline ProtoResult<LivenessMsg> ProtobufCodec::decode<LivenessMsg>(const SharedBytes& bytes) const {
    auto m = TESSARIL_TRY(read_message<msg::LivenessMessage>(bytes));
    return decode_liveness_message(m);
}

template <>
inline ProtoResult<PolkaCertificate> ProtobufCodec::decode<PolkaCertificate>(const SharedBytes& bytes) const {
    auto m = TESSARIL_TRY(read_message<msg::PolkaCertificate>(bytes));
    return decode_polka_certificate(m);
}
template <>
inline ProtoResult<CommitCertificate> ProtobufCodec::decode<CommitCertificate>(const SharedBytes& bytes) const {
    auto m = TESSARIL_TRY(read_message<msg::CommitCertificate>(bytes));
    return decode_commit_certificate(m);
}

}  // namespace tessaril_bft::codec::proto
