#include "tessaril/consensus_bft/types.hpp"

#include "tessaril/check.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/proto/wire.hpp"

namespace tessaril_bft {

namespace {

constexpr char LOWER[] = "0123456789abcdef";
constexpr char UPPER[] = "0123456789ABCDEF";

std::string hex_of(const std::uint8_t* p, std::size_t n, const char* digits) {
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0xf];
    }
    return s;
}

// The round number of a field that always carries a round.
Round round_of(std::uint32_t n) { return Round::some(n); }
Round optional_round(const std::optional<std::uint32_t>& n) { return n ? Round::some(*n) : Round::nil(); }
std::optional<std::uint32_t> optional_field(Round r) {
    if (r.is_nil()) return std::nullopt;
    return r.as_u32();
}

ProtoResult<Address> required_address(const std::optional<msg::Address>& m, std::string_view type, std::string_view field) {
    if (!m) return ProtoError::missing_field(type, field);
    return address_from_proto(*m);
}

// A byte-string literal: printable ASCII as is, the rest escaped.
std::string byte_literal(tessaril::ByteView b) {
    std::string s = "b\"";
    for (auto c : b) {
        switch (c) {
            case '\n': s += "\\n"; break;
            case '\r': s += "\\r"; break;
            case '\t': s += "\\t"; break;
            case '\\': s += "\\\\"; break;
            case '"': s += "\\\""; break;
            case '\0': s += "\\0"; break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    s += static_cast<char>(c);
                } else {
                    s += "\\x";
                    s += LOWER[c >> 4];
                    s += LOWER[c & 0xf];
                }
        }
    }
    s += '"';
    return s;
}

}  // namespace

std::string debug_string(Height h) { return "Height(" + std::to_string(h.value) + ")"; }

Address Address::from_public_key(const ed::PublicKey& key) {
    const auto digest = tessaril::keccak::keccak256(tessaril::ByteView(key.as_bytes()));
    Address a;
    for (std::size_t i = 0; i < SIZE; ++i) a.bytes[i] = digest[i];
    return a;
}

std::string Address::to_string() const { return hex_of(bytes.data(), SIZE, UPPER); }

msg::Address Address::to_proto() const { return msg::Address{SharedBytes::copy_of(tessaril::ByteView(bytes))}; }

std::string debug_string(const Address& a) { return "Address(" + a.to_string() + ")"; }

ProtoResult<Address> address_from_proto(const msg::Address& m) {
    if (m.value.size() != Address::SIZE) {
        return ProtoError::other(fmt::format("Invalid address length: expected {}, got {}", Address::SIZE, m.value.size()));
    }
    Address a;
    for (std::size_t i = 0; i < Address::SIZE; ++i) a.bytes[i] = m.value.view()[i];
    return a;
}

std::string ValueId::to_string() const { return hex_of(bytes.data(), 6, LOWER); }

ProtoResult<ValueId> ValueId::from_proto(const msg::ValueId& m) {
    if (!m.value) return ProtoError::missing_field(msg::ValueId::NAME, "value");
    if (m.value->size() != SIZE) {
        return ProtoError::other(fmt::format("Invalid value id length {}, expected 32", m.value->size()));
    }
    ValueId id;
    for (std::size_t i = 0; i < SIZE; ++i) id.bytes[i] = m.value->view()[i];
    return id;
}

msg::ValueId ValueId::to_proto() const { return msg::ValueId{SharedBytes::copy_of(tessaril::ByteView(bytes))}; }

std::string debug_string(const ValueId& v) { return ct::debug_tuple("ValueId", ct::debug_bytes(v.bytes.data(), v.bytes.size())); }

ProtoResult<Value> Value::from_proto(const msg::Value& m) {
    if (!m.value) return ProtoError::missing_field(msg::Value::NAME, "value");
    if (m.value->size() + m.value_tail.size() < ValueId::SIZE)
        return ProtoError::other("value shorter than its 32-byte id");
    Value v;
    if (m.value_tail.empty() || m.value->size() == ValueId::SIZE) {
        // As read, or as to_proto gives it: the id, then the block shared.
        for (std::size_t i = 0; i < ValueId::SIZE; ++i) v.value_id.bytes[i] = m.value->view()[i];
        v.block = m.value_tail.empty() ? m.value->slice(ValueId::SIZE, m.value->size() - ValueId::SIZE) : m.value_tail;
        return v;
    }
    tessaril::Bytes joined(m.value->view().begin(), m.value->view().end());
    joined.insert(joined.end(), m.value_tail.view().begin(), m.value_tail.view().end());
    return from_proto(msg::Value{SharedBytes(std::move(joined)), {}});
}

msg::Value Value::to_proto() const {
    // The id and the block stay apart: the block is copied once, by the writer.
    return msg::Value{SharedBytes::copy_of(tessaril::ByteView(value_id.bytes)), block};
}

std::string debug_string(const Value& v) {
    return ct::DebugStruct("Value").field("id", debug_string(v.value_id)).field("block", byte_literal(v.block.view())).finish();
}

std::string debug_string(const SignedVoteExtension& e) {
    return ct::DebugStruct("SignedMessage")
        .field("message", ct::debug_bytes(e.message.data(), e.message.size()))
        .field("signature", debug_string(e.signature))
        .finish();
}

ProtoResult<Vote> Vote::from_proto(const msg::Vote& m) {
    Vote v;
    if (m.value) v.value = NilOrVal<ValueId>::val(TESSARIL_TRY(ValueId::from_proto(*m.value)));
    v.validator_address = TESSARIL_TRY(required_address(m.validator_address, msg::Vote::NAME, "validator_address"));
    v.typ = m.vote_type == 1 ? VoteType::Precommit : VoteType::Prevote;
    v.height = Height(m.height);
    v.round = round_of(m.round);
    return v;
}

msg::Vote Vote::to_proto() const {
    TESSARIL_CHECK_MSG(round.is_defined(), "round should not be nil");
    msg::Vote m;
    m.vote_type = typ == VoteType::Precommit ? 1 : 0;
    m.height = height.value;
    m.round = round.as_u32();
    if (value.is_val()) m.value = value.value().to_proto();
    m.validator_address = validator_address.to_proto();
    return m;
}

tessaril::Bytes Vote::to_sign_bytes() const { return tessaril::proto::encode(to_proto()); }

ProtoResult<Vote> Vote::from_sign_bytes(tessaril::ByteView bytes) {
    auto m = tessaril::proto::decode<msg::Vote>(bytes);
    if (!m) return ProtoError::from_decode(m.error());
    return from_proto(*m);
}

std::string debug_string(const Vote& v) {
    return ct::DebugStruct("Vote")
        .field("typ", ct::debug_string(v.typ))
        .field("height", debug_string(v.height))
        .field("round", ct::debug_string(v.round))
        .field("value", ct::debug_string(v.value))
        .field("validator_address", debug_string(v.validator_address))
        .field("extension", ct::debug_string(v.extension))
        .finish();
}

ProtoResult<Proposal> Proposal::from_proto(const msg::Proposal& m) {
    if (!m.value) return ProtoError::missing_field(msg::Proposal::NAME, "value");
    Proposal p;
    p.value = TESSARIL_TRY(Value::from_proto(*m.value));
    p.validator_address = TESSARIL_TRY(required_address(m.validator_address, msg::Proposal::NAME, "validator_address"));
    p.height = Height(m.height);
    p.round = round_of(m.round);
    p.pol_round = optional_round(m.pol_round);
    return p;
}

msg::Proposal Proposal::to_proto() const {
    TESSARIL_CHECK_MSG(round.is_defined(), "round should not be nil");
    msg::Proposal m;
    m.height = height.value;
    m.round = round.as_u32();
    m.value = value.to_proto();
    m.pol_round = optional_field(pol_round);
    m.validator_address = validator_address.to_proto();
    return m;
}

tessaril::Bytes Proposal::to_sign_bytes() const { return tessaril::proto::encode(to_proto()); }

std::string debug_string(const Proposal& p) {
    return ct::DebugStruct("Proposal")
        .field("height", debug_string(p.height))
        .field("round", ct::debug_string(p.round))
        .field("value", debug_string(p.value))
        .field("pol_round", ct::debug_string(p.pol_round))
        .field("validator_address", debug_string(p.validator_address))
        .finish();
}

std::string debug_string(const ProposalInit& p) {
    return ct::DebugStruct("ProposalInit")
        .field("height", debug_string(p.height))
        .field("round", ct::debug_string(p.round))
        .field("pol_round", ct::debug_string(p.pol_round))
        .field("proposer", debug_string(p.proposer))
        .finish();
}
std::string debug_string(const ProposalData& p) {
    return ct::DebugStruct("ProposalData").field("data", byte_literal(p.data.view())).finish();
}
std::string debug_string(const ProposalFin& p) {
    return ct::DebugStruct("ProposalFin").field("signature", debug_string(p.signature)).finish();
}
std::string debug_string(const ProposalPart& p) {
    return std::visit(
        [](const auto& inner) -> std::string {
            using T = std::decay_t<decltype(inner)>;
            const char* name = std::is_same_v<T, ProposalInit> ? "Init" : std::is_same_v<T, ProposalData> ? "Data" : "Fin";
            return ct::debug_tuple(name, debug_string(inner));
        },
        p.part);
}

ProtoResult<ProposalPart> ProposalPart::from_proto(const msg::ProposalPart& m) {
    constexpr std::string_view TYPE = msg::ProposalPart::NAME;
    if (const auto* init = std::get_if<msg::ProposalInit>(&m.part)) {
        ProposalInit out;
        out.proposer = TESSARIL_TRY(required_address(init->proposer, TYPE, "proposer"));
        out.height = Height(init->height);
        out.round = round_of(init->round);
        out.pol_round = optional_round(init->pol_round);
        return ProposalPart{out};
    }
    if (const auto* data = std::get_if<msg::ProposalData>(&m.part)) return ProposalPart{ProposalData{data->data}};
    if (const auto* fin = std::get_if<msg::ProposalFin>(&m.part)) {
        if (!fin->signature) return ProtoError::missing_field(TYPE, "signature");
        auto sig = ed::Signature::from_slice(fin->signature->bytes.view());
        if (!sig) return ProtoError::other("Invalid signature length");
        return ProposalPart{ProposalFin{*sig}};
    }
    return ProtoError::missing_field(TYPE, "part");
}

msg::ProposalPart ProposalPart::to_proto() const {
    msg::ProposalPart m;
    if (const auto* init = std::get_if<ProposalInit>(&part)) {
        TESSARIL_CHECK_MSG(init->round.is_defined(), "round should not be nil");
        msg::ProposalInit out;
        out.height = init->height.value;
        out.round = init->round.as_u32();
        out.proposer = init->proposer.to_proto();
        out.pol_round = optional_field(init->pol_round);
        m.part = std::move(out);
    } else if (const auto* data = std::get_if<ProposalData>(&part)) {
        m.part = msg::ProposalData{data->data};
    } else {
        const auto& fin = std::get<ProposalFin>(part);
        m.part = msg::ProposalFin{msg::Signature{SharedBytes::copy_of(tessaril::ByteView(fin.signature.bytes))}};
    }
    return m;
}

}  // namespace tessaril_bft
