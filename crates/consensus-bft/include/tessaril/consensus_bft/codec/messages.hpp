/*
 * Pairs, for each message, a write_fields that sends its members to a writer with a merge_field
 * that takes in the one field the cursor stands on. Messages nest through optionals, variants and
 * lists, so reading or writing an outer one drives the inner ones. Signature and value lists exist
 * twice, once as entries built for sending and once as entries kept in raw form after reading, and
 * writing sends both. The structs carry wire data only: lengths of keys, known enum numbers and
 * required members are not checked in them.
 */
#pragma once
// The messages of the protobuf package "tessaril" that carry the context
// types, written out on the wire kit. Plain fields are left out at their
// default, optional fields and present sub-messages are always written, and
// fields go out in number order, so one value has one encoding on every node.
// A message read from bytes may refer into them (repeated entries): map it
// while the bytes live.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "tessaril/proto/wire.hpp"

namespace tessaril_bft::codec::proto::msg {

using tessaril::Result;
using tessaril::proto::DecodeError;
using tessaril::proto::FieldCursor;
using tessaril::proto::SharedBytes;

/// A repeated entry as read: a view into the bytes the message was read
/// from, checked to be a well-formed entry but not built. A peer's message
/// of n bytes of two-byte empty entries would otherwise hold dozens of times
/// n in entry records; views keep it at a small multiple, and the codec
/// builds each entry while mapping, in order, with the same errors.
struct RawEntry {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // Rebuilds the view on demand. The entry owns nothing, so the view is valid just as long as
    // the buffer the message was read from.
    [[nodiscard]] tessaril::ByteView view() const noexcept { return {data, size}; }
    // Compares the address and the size, not the bytes behind them: the same entry read from two
    // separate buffers gives two unequal records. Compare the mapped values when the content
    // matters.
    friend bool operator==(const RawEntry&, const RawEntry&) = default;
};

// Takes one entry of a repeated field: get its bytes as a view, decode them once as a trial, and
// keep the view alone. The built entry is dropped at once, so a list of thousands of entries holds
// one of them at a time. A failure in either step returns early and leaves out as it was.
template <class Entry>
Result<void, DecodeError> read_entry(FieldCursor& c, std::string_view field, std::vector<RawEntry>& out) {
    const tessaril::ByteView v = TESSARIL_TRY(c.read_bytes_view(field));
    (void)TESSARIL_TRY(tessaril::proto::decode<Entry>(v));  // well-formedness only
    // Comes after the trial decode, so the list holds checked entries only, in the order they
    // arrived.
    out.push_back(RawEntry{v.data(), v.size()});
    return {};
}

// The optional keeps an absent value apart from an empty one. Absent writes nothing; present but
// empty is written as the two bytes 0A 00, the tag of field 1 with wire type 2 and then length 0.
struct ValueId {
    static constexpr std::string_view NAME = "tessaril.ValueId";
    std::optional<SharedBytes> value;
    template <class S> void write_fields(S& s) const { if (value) s.bytes_always(1, *value); }
    // The contract is the same for each message here. True means the field was read and stored;
    // false means the number is not known, and the cursor is left unread for the caller to deal
    // with; an error ends the decode. When a plain field comes twice, the later one replaces the
    // earlier, as protobuf asks.
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        if (c.number() != 1) return false;
        value = TESSARIL_TRY(c.read_bytes("value"));
        return true;
    }
    friend bool operator==(const ValueId&, const ValueId&) = default;
};

struct Value {
    static constexpr std::string_view NAME = "tessaril.Value";
    std::optional<SharedBytes> value;
    /// Written right after `value` as the rest of the same field, so an
    /// encoder can give the 32 id bytes and the block apart and the block is
    /// copied only into the output. Reading leaves it empty.
    SharedBytes value_tail{};
    // Head and tail go out as one field under one length. With a 32-byte head and a 100-byte tail
    // the field starts 0A 84 01, where 84 01 is the varint for 132. Without a value the tail is
    // not written either, even if it is set.
    template <class S> void write_fields(S& s) const {
        if (value) s.bytes_always(1, value->view(), value_tail.view());
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        if (c.number() != 1) return false;
        value = TESSARIL_TRY(c.read_bytes("value"));
        // Field 1 replaces the whole value, so a tail set before must go; otherwise it would be
        // written after the new bytes as if it belonged to them.
        value_tail = SharedBytes();
        return true;
    }
    /// Equal when the fields they write are.
    friend bool operator==(const Value& a, const Value& b) {
        // Compares the joined bytes, wherever they are split: head ab with tail c equals head abc
        // with no tail. A defaulted comparison would call these two different, although they
        // encode alike.
        if (a.value.has_value() != b.value.has_value()) return false;
        // Both values are absent here, so both sides write nothing and their tails do not count.
        if (!a.value) return true;
        const auto ah = a.value->view(), at = a.value_tail.view(), bh = b.value->view(), bt = b.value_tail.view();
        // Must come before the loop: with equal totals, an index below the left total is in range
        // on the right side too, however each side is split.
        if (ah.size() + at.size() != bh.size() + bt.size()) return false;
        // Reads byte i of head and tail as if they were joined. With a 32-byte head, index 31 is
        // the last head byte and index 40 is byte 8 of the tail.
        const auto byte = [](tessaril::ByteView h, tessaril::ByteView t, std::size_t i) {
            return i < h.size() ? h[i] : t[i - h.size()];
        };
        for (std::size_t i = 0; i < ah.size() + at.size(); ++i)
            if (byte(ah, at, i) != byte(bh, bt, i)) return false;
        return true;
    }
};

// Holds a plain bytes field, so an empty address has an empty body. Inside another message it
// still differs from a missing one, because the outer optional writes a present address with
// length 0 and a missing one not at all.
struct Address {
    static constexpr std::string_view NAME = "tessaril.Address";
    SharedBytes value;
    template <class S> void write_fields(S& s) const { s.bytes(1, value); }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        if (c.number() != 1) return false;
        value = TESSARIL_TRY(c.read_bytes("value"));
        return true;
    }
    friend bool operator==(const Address&, const Address&) = default;
};

struct Signature {
    static constexpr std::string_view NAME = "tessaril.Signature";
    SharedBytes bytes;
    template <class S> void write_fields(S& s) const { s.bytes(1, bytes); }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        if (c.number() != 1) return false;
        bytes = TESSARIL_TRY(c.read_bytes("bytes"));
        return true;
    }
    friend bool operator==(const Signature&, const Signature&) = default;
};

// Absent plain fields read back as their defaults, so a missing round and round 0 are the same
// thing. vote_type stays a bare number, and whoever maps the message has to decide whether it
// names a known type.
struct Vote {
    static constexpr std::string_view NAME = "tessaril.Vote";
    std::int32_t vote_type = 0;
    std::uint64_t height = 0;
    std::uint32_t round = 0;
    std::optional<ValueId> value;
    std::optional<Address> validator_address;
    // The order of these calls is the order on the wire, so moving one changes the bytes. For type
    // 0, height 5, round 0 and both optionals absent, the output is just 10 05: the tag of field 2
    // and the height.
    template <class S> void write_fields(S& s) const {
        s.enumeration(1, vote_type);
        s.uint64(2, height);
        s.uint32(3, round);
        s.message(4, value);
        s.message(5, validator_address);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: vote_type = TESSARIL_TRY(c.read_enum("vote_type")); return true;
            case 2: height = TESSARIL_TRY(c.read_uint64("height")); return true;
            case 3: round = TESSARIL_TRY(c.read_uint32("round")); return true;
            // Hands over the optional itself and not a fresh message, so that a field sent twice
            // can be merged into what was read before, as protobuf asks for sub-messages.
            case 4: TESSARIL_TRY(c.merge_message("value", value)); return true;
            case 5: TESSARIL_TRY(c.merge_message("validator_address", validator_address)); return true;
            default: return false;
        }
    }
    friend bool operator==(const Vote&, const Vote&) = default;
};

struct Proposal {
    static constexpr std::string_view NAME = "tessaril.Proposal";
    std::uint64_t height = 0;
    std::uint32_t round = 0;
    std::optional<Value> value;
    // Optional because round 0 is a real round: a present 0 is written as 20 00, while an absent
    // one leaves the field out. A plain integer would make the two look alike.
    std::optional<std::uint32_t> pol_round;
    std::optional<Address> validator_address;
    template <class S> void write_fields(S& s) const {
        s.uint64(1, height);
        s.uint32(2, round);
        s.message(3, value);
        s.optional_uint32(4, pol_round);
        s.message(5, validator_address);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: height = TESSARIL_TRY(c.read_uint64("height")); return true;
            case 2: round = TESSARIL_TRY(c.read_uint32("round")); return true;
            case 3: TESSARIL_TRY(c.merge_message("value", value)); return true;
            case 4: pol_round = TESSARIL_TRY(c.read_uint32("pol_round")); return true;
            case 5: TESSARIL_TRY(c.merge_message("validator_address", validator_address)); return true;
            default: return false;
        }
    }
    friend bool operator==(const Proposal&, const Proposal&) = default;
};

/// Field 3 is not used.
struct ProposalInit {
    static constexpr std::string_view NAME = "tessaril.ProposalInit";
    std::uint64_t height = 0;
    std::uint32_t round = 0;
    std::optional<Address> proposer;
    std::optional<std::uint32_t> pol_round;
    template <class S> void write_fields(S& s) const {
        s.uint64(1, height);
        s.uint32(2, round);
        s.message(4, proposer);
        s.optional_uint32(5, pol_round);
    }
    // Follows the gap in the numbers: a field 3 in the input lands in the default case and is
    // treated like any unknown number. Proposer and pol_round must keep 4 and 5 to stay readable
    // by other nodes.
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: height = TESSARIL_TRY(c.read_uint64("height")); return true;
            case 2: round = TESSARIL_TRY(c.read_uint32("round")); return true;
            case 4: TESSARIL_TRY(c.merge_message("proposer", proposer)); return true;
            case 5: pol_round = TESSARIL_TRY(c.read_uint32("pol_round")); return true;
            default: return false;
        }
    }
    friend bool operator==(const ProposalInit&, const ProposalInit&) = default;
};

// Empty data gives an empty body. Inside a ProposalPart the chosen member is still written, as 12
// 00, so a part with empty data does not turn into a part with no content.
struct ProposalData {
    static constexpr std::string_view NAME = "tessaril.ProposalData";
    SharedBytes data;
    template <class S> void write_fields(S& s) const { s.bytes(1, data); }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        if (c.number() != 1) return false;
        data = TESSARIL_TRY(c.read_bytes("data"));
        return true;
    }
    friend bool operator==(const ProposalData&, const ProposalData&) = default;
};

struct ProposalFin {
    static constexpr std::string_view NAME = "tessaril.ProposalFin";
    std::optional<Signature> signature;
    template <class S> void write_fields(S& s) const { s.message(1, signature); }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        if (c.number() != 1) return false;
        TESSARIL_TRY(c.merge_message("signature", signature));
        return true;
    }
    friend bool operator==(const ProposalFin&, const ProposalFin&) = default;
};

struct ProposalPart {
    static constexpr std::string_view NAME = "tessaril.ProposalPart";
    /// The oneof `part`: none, init, data or fin.
    std::variant<std::monostate, ProposalInit, ProposalData, ProposalFin> part;
    // A variant holds one alternative, so at most one of these lines writes, and the empty state
    // writes nothing.
    template <class S> void write_fields(S& s) const {
        if (const auto* m = std::get_if<ProposalInit>(&part)) s.message(1, *m);
        if (const auto* m = std::get_if<ProposalData>(&part)) s.message(2, *m);
        if (const auto* m = std::get_if<ProposalFin>(&part)) s.message(3, *m);
    }
    // The field numbers double as variant positions: monostate is 0, init 1, data 2 and fin 3,
    // matching oneof_member<1> to oneof_member<3>. Reordering the alternatives without changing
    // these indexes would read a field into the wrong type.
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        using tessaril::proto::oneof_member;
        // A failed read ends the whole decode, so switching the member first is harmless.
        switch (c.number()) {
            case 1: TESSARIL_TRY(c.merge_message("init", oneof_member<1>(part))); return true;
            case 2: TESSARIL_TRY(c.merge_message("data", oneof_member<2>(part))); return true;
            case 3: TESSARIL_TRY(c.merge_message("fin", oneof_member<3>(part))); return true;
            default: return false;
        }
    }
    friend bool operator==(const ProposalPart&, const ProposalPart&) = default;
};

/// PolkaSignature and CommitSignature share this layout.
template <const char* Name>
struct AddressSignature {
    // Builds the view from the template argument, so the array must end in a zero byte, which a
    // string literal provides.
    static constexpr std::string_view NAME = Name;
    std::optional<Address> validator_address;
    std::optional<Signature> signature;
    template <class S> void write_fields(S& s) const {
        s.message(1, validator_address);
        s.message(2, signature);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: TESSARIL_TRY(c.merge_message("validator_address", validator_address)); return true;
            case 2: TESSARIL_TRY(c.merge_message("signature", signature)); return true;
            default: return false;
        }
    }
    friend bool operator==(const AddressSignature&, const AddressSignature&) = default;
};
// Named arrays are used because a string literal cannot be a template argument itself. Being
// inline, each has one address across all translation units, so the alias below names the same
// type everywhere; two different arrays make two distinct types out of one layout.
inline constexpr char POLKA_SIGNATURE_NAME[] = "tessaril.PolkaSignature";
inline constexpr char COMMIT_SIGNATURE_NAME[] = "tessaril.CommitSignature";
using PolkaSignature = AddressSignature<POLKA_SIGNATURE_NAME>;
using CommitSignature = AddressSignature<COMMIT_SIGNATURE_NAME>;

/// PolkaCertificate and CommitCertificate share this layout.
template <const char* Name, class Sig>
struct ValueCertificate {
    static constexpr std::string_view NAME = Name;
    std::uint64_t height = 0;
    std::uint32_t round = 0;
    std::optional<ValueId> value_id;
    std::vector<Sig> signatures;           ///< entries built by an encoder
    std::vector<RawEntry> read_signatures;  ///< entries as read, after `signatures`
    // Built entries and raw entries share field number 4, so a reader sees a single list with the
    // built ones first.
    template <class S> void write_fields(S& s) const {
        s.uint64(1, height);
        s.uint32(2, round);
        s.message(3, value_id);
        s.repeated(4, signatures);
        // Sends the entry as it was received, without building it again, so unusual but valid
        // encodings inside it survive. An entry is a length-delimited field just like a
        // sub-message, hence the bytes call. It has to be the always form: an empty entry goes out
        // as 22 00, and leaving it out would shorten the list.
        for (const auto& e : read_signatures) s.bytes_always(4, e.view());
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: height = TESSARIL_TRY(c.read_uint64("height")); return true;
            case 2: round = TESSARIL_TRY(c.read_uint32("round")); return true;
            case 3: TESSARIL_TRY(c.merge_message("value_id", value_id)); return true;
            // One malformed signature refuses the whole certificate, not just that entry.
            case 4: TESSARIL_TRY(read_entry<Sig>(c, "signatures", read_signatures)); return true;
            default: return false;
        }
    }
    // The two lists are compared apart, and raw entries by address. A certificate built locally
    // and the same one read from bytes are therefore unequal here even when they encode alike.
    friend bool operator==(const ValueCertificate&, const ValueCertificate&) = default;
};
inline constexpr char POLKA_CERTIFICATE_NAME[] = "tessaril.PolkaCertificate";
inline constexpr char COMMIT_CERTIFICATE_NAME[] = "tessaril.CommitCertificate";
using PolkaCertificate = ValueCertificate<POLKA_CERTIFICATE_NAME, PolkaSignature>;
using CommitCertificate = ValueCertificate<COMMIT_CERTIFICATE_NAME, CommitSignature>;

// Unlike the signatures of a ValueCertificate, which share the value id of the certificate, each
// of these carries its own vote type and its own optional value id, so entries in one list may
// differ in both.
struct RoundSignature {
    static constexpr std::string_view NAME = "tessaril.RoundSignature";
    std::int32_t vote_type = 0;
    std::optional<Address> validator_address;
    std::optional<Signature> signature;
    std::optional<ValueId> value_id;
    template <class S> void write_fields(S& s) const {
        s.enumeration(1, vote_type);
        s.message(2, validator_address);
        s.message(3, signature);
        s.message(4, value_id);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: vote_type = TESSARIL_TRY(c.read_enum("vote_type")); return true;
            case 2: TESSARIL_TRY(c.merge_message("validator_address", validator_address)); return true;
            case 3: TESSARIL_TRY(c.merge_message("signature", signature)); return true;
            case 4: TESSARIL_TRY(c.merge_message("value_id", value_id)); return true;
            default: return false;
        }
    }
    friend bool operator==(const RoundSignature&, const RoundSignature&) = default;
};

struct RoundCertificate {
    static constexpr std::string_view NAME = "tessaril.RoundCertificate";
    std::uint64_t height = 0;
    std::uint32_t round = 0;
    // A bare number like vote_type: 0 is left out when writing, so a missing field and type 0 read
    // the same.
    std::int32_t cert_type = 0;
    std::vector<RoundSignature> signatures;  ///< entries built by an encoder
    std::vector<RawEntry> read_signatures;   ///< entries as read, after `signatures`
    template <class S> void write_fields(S& s) const {
        s.uint64(1, height);
        s.uint32(2, round);
        s.enumeration(3, cert_type);
        s.repeated(4, signatures);
        // Same rule as in ValueCertificate: raw bytes follow the built entries under the same
        // number, and empty ones are kept.
        for (const auto& e : read_signatures) s.bytes_always(4, e.view());
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: height = TESSARIL_TRY(c.read_uint64("height")); return true;
            case 2: round = TESSARIL_TRY(c.read_uint32("round")); return true;
            case 3: cert_type = TESSARIL_TRY(c.read_enum("cert_type")); return true;
            // The trial decode must use the entry type that mapping will use later; with another
            // type, entries could pass here and fail then.
            case 4: TESSARIL_TRY(read_entry<RoundSignature>(c, "signatures", read_signatures)); return true;
            default: return false;
        }
    }
    friend bool operator==(const RoundCertificate&, const RoundCertificate&) = default;
};

struct SignedMessage {
    static constexpr std::string_view NAME = "tessaril.SignedMessage";
    /// The oneof `message`: none, proposal or vote.
    std::variant<std::monostate, Proposal, Vote> message;
    // Stands outside the oneof, so it is read and written whichever member is held, even when
    // there is none. On reading it may come before or after the message, since each field is
    // stored on its own.
    std::optional<Signature> signature;
    template <class S> void write_fields(S& s) const {
        if (const auto* m = std::get_if<Proposal>(&message)) s.message(1, *m);
        if (const auto* m = std::get_if<Vote>(&message)) s.message(2, *m);
        s.message(3, signature);
    }
    // Variant positions equal field numbers here as well: Proposal is 1 and Vote is 2. If both
    // fields arrive, the later one replaces the other, since a variant cannot hold both.
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        using tessaril::proto::oneof_member;
        switch (c.number()) {
            case 1: TESSARIL_TRY(c.merge_message("proposal", oneof_member<1>(message))); return true;
            case 2: TESSARIL_TRY(c.merge_message("vote", oneof_member<2>(message))); return true;
            case 3: TESSARIL_TRY(c.merge_message("signature", signature)); return true;
            default: return false;
        }
    }
    friend bool operator==(const SignedMessage&, const SignedMessage&) = default;
};

struct LivenessMessage {
    static constexpr std::string_view NAME = "tessaril.LivenessMessage";
    /// The oneof `message`: none, vote, polka certificate or round certificate.
    std::variant<std::monostate, SignedMessage, PolkaCertificate, RoundCertificate> message;
    template <class S> void write_fields(S& s) const {
        if (const auto* m = std::get_if<SignedMessage>(&message)) s.message(1, *m);
        if (const auto* m = std::get_if<PolkaCertificate>(&message)) s.message(2, *m);
        if (const auto* m = std::get_if<RoundCertificate>(&message)) s.message(3, *m);
    }
    // The certificates among these alternatives keep views of their entries, so the whole
    // LivenessMessage depends on the input buffer staying alive until it is mapped.
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        using tessaril::proto::oneof_member;
        switch (c.number()) {
            // The member read is a full SignedMessage, so its own oneof tells whether a vote
            // really came; that question is left to the code that maps the result.
            case 1: TESSARIL_TRY(c.merge_message("vote", oneof_member<1>(message))); return true;
            case 2: TESSARIL_TRY(c.merge_message("polka_certificate", oneof_member<2>(message))); return true;
            case 3: TESSARIL_TRY(c.merge_message("round_certificate", oneof_member<3>(message))); return true;
            default: return false;
        }
    }
    friend bool operator==(const LivenessMessage&, const LivenessMessage&) = default;
};

struct StreamMessage {
    static constexpr std::string_view NAME = "tessaril.StreamMessage";
    SharedBytes stream_id;
    std::uint64_t sequence = 0;
    /// The oneof `content`: none, data (an encoded ProposalPart) or fin.
    std::variant<std::monostate, SharedBytes, bool> content;
    // For the content, being present is itself information, so both members use the always form.
    // Empty data goes out as 1A 00 and a false fin as 20 00; dropping them as defaults would read
    // back as no content at all.
    template <class S> void write_fields(S& s) const {
        s.bytes(1, stream_id);
        s.uint64(2, sequence);
        if (const auto* d = std::get_if<SharedBytes>(&content)) s.bytes_always(3, *d);
        if (const auto* f = std::get_if<bool>(&content)) s.bool_always(4, *f);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: stream_id = TESSARIL_TRY(c.read_bytes("stream_id")); return true;
            case 2: sequence = TESSARIL_TRY(c.read_uint64("sequence")); return true;
            // Assigning switches the variant to the bytes alternative, and case 4 switches it to
            // bool. Nothing is merged between them: the last content field in the input decides.
            case 3: content = TESSARIL_TRY(c.read_bytes("data")); return true;
            case 4: content = TESSARIL_TRY(c.read_bool("fin")); return true;
            default: return false;
        }
    }
    friend bool operator==(const StreamMessage&, const StreamMessage&) = default;
};

struct ProposedValue {
    static constexpr std::string_view NAME = "tessaril.ProposedValue";
    std::uint64_t height = 0;
    std::uint32_t round = 0;
    // Optional for the same reason as pol_round: round 0 and no round at all must stay apart.
    std::optional<std::uint32_t> valid_round;
    std::optional<Address> proposer;
    std::optional<Value> value;
    // False is the default and is not written, so a message that lacks the field reads as not
    // valid.
    bool validity = false;
    template <class S> void write_fields(S& s) const {
        s.uint64(1, height);
        s.uint32(2, round);
        s.optional_uint32(3, valid_round);
        s.message(4, proposer);
        s.message(5, value);
        s.boolean(6, validity);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: height = TESSARIL_TRY(c.read_uint64("height")); return true;
            case 2: round = TESSARIL_TRY(c.read_uint32("round")); return true;
            case 3: valid_round = TESSARIL_TRY(c.read_uint32("valid_round")); return true;
            case 4: TESSARIL_TRY(c.merge_message("proposer", proposer)); return true;
            case 5: TESSARIL_TRY(c.merge_message("value", value)); return true;
            case 6: validity = TESSARIL_TRY(c.read_bool("validity")); return true;
            default: return false;
        }
    }
    friend bool operator==(const ProposedValue&, const ProposedValue&) = default;
};

// The key and the peer id are plain bytes, so a missing one and an empty one look the same after
// reading. Their lengths are not checked here, so the mapping code has to do it before using them.
struct ValidatorProof {
    static constexpr std::string_view NAME = "tessaril.ValidatorProof";
    SharedBytes consensus_pub_key;
    SharedBytes peer_id;
    std::optional<Signature> signature;
    template <class S> void write_fields(S& s) const {
        s.bytes(1, consensus_pub_key);
        s.bytes(2, peer_id);
        s.message(3, signature);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: consensus_pub_key = TESSARIL_TRY(c.read_bytes("consensus_pub_key")); return true;
            case 2: peer_id = TESSARIL_TRY(c.read_bytes("peer_id")); return true;
            case 3: TESSARIL_TRY(c.merge_message("signature", signature)); return true;
            default: return false;
        }
    }
    friend bool operator==(const ValidatorProof&, const ValidatorProof&) = default;
};

struct PeerId {
    static constexpr std::string_view NAME = "tessaril.PeerId";
    SharedBytes id;
    template <class S> void write_fields(S& s) const { s.bytes(1, id); }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        if (c.number() != 1) return false;
        id = TESSARIL_TRY(c.read_bytes("id"));
        return true;
    }
    friend bool operator==(const PeerId&, const PeerId&) = default;
};

// Both heights are plain fields: a status that leaves one out reads as height 0, and no order
// between the two is enforced here.
struct Status {
    static constexpr std::string_view NAME = "tessaril.Status";
    std::optional<PeerId> peer_id;
    std::uint64_t height = 0;
    std::uint64_t earliest_height = 0;
    template <class S> void write_fields(S& s) const {
        s.message(1, peer_id);
        s.uint64(2, height);
        s.uint64(3, earliest_height);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: TESSARIL_TRY(c.merge_message("peer_id", peer_id)); return true;
            case 2: height = TESSARIL_TRY(c.read_uint64("height")); return true;
            case 3: earliest_height = TESSARIL_TRY(c.read_uint64("earliest_height")); return true;
            default: return false;
        }
    }
    friend bool operator==(const Status&, const Status&) = default;
};

struct ValueRequest {
    static constexpr std::string_view NAME = "tessaril.ValueRequest";
    std::uint64_t height = 0;
    // Keeps a request without an end apart from one that ends at height 0, which is written as 10
    // 00.
    std::optional<std::uint64_t> end_height;
    template <class S> void write_fields(S& s) const {
        s.uint64(1, height);
        s.optional_uint64(2, end_height);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: height = TESSARIL_TRY(c.read_uint64("height")); return true;
            case 2: end_height = TESSARIL_TRY(c.read_uint64("end_height")); return true;
            default: return false;
        }
    }
    friend bool operator==(const ValueRequest&, const ValueRequest&) = default;
};

struct SyncRequest {
    static constexpr std::string_view NAME = "tessaril.SyncRequest";
    // A oneof with a single member has the same wire form as an optional message. A request for
    // height 0 with no end is written as 0A 00, while no request at all gives zero bytes.
    std::optional<ValueRequest> value_request;  ///< the oneof `request`'s only member
    template <class S> void write_fields(S& s) const { s.message(1, value_request); }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        if (c.number() != 1) return false;
        TESSARIL_TRY(c.merge_message("value_request", value_request));
        return true;
    }
    friend bool operator==(const SyncRequest&, const SyncRequest&) = default;
};

struct SyncedValue {
    static constexpr std::string_view NAME = "tessaril.SyncedValue";
    SharedBytes value_bytes;
    // After reading, the certificate keeps its signatures as views, so a SyncedValue must be
    // mapped while its source bytes live, even though value_bytes is a shared handle.
    std::optional<CommitCertificate> certificate;
    template <class S> void write_fields(S& s) const {
        s.bytes(1, value_bytes);
        s.message(2, certificate);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: value_bytes = TESSARIL_TRY(c.read_bytes("value_bytes")); return true;
            case 2: TESSARIL_TRY(c.merge_message("certificate", certificate)); return true;
            default: return false;
        }
    }
    friend bool operator==(const SyncedValue&, const SyncedValue&) = default;
};

struct ValueResponse {
    static constexpr std::string_view NAME = "tessaril.ValueResponse";
    std::uint64_t start_height = 0;
    std::vector<SyncedValue> values;       ///< entries built by an encoder
    std::vector<SharedBytes> read_values;  ///< entries as read (checked), after `values`
    template <class S> void write_fields(S& s) const {
        s.uint64(1, start_height);
        s.repeated(2, values);
        // Each raw value is sent back unchanged after the built ones. The always form keeps an
        // empty entry as 12 00, so the number of values, and with it the place of each one in the
        // list, is preserved.
        for (const auto& e : read_values) s.bytes_always(2, e);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: start_height = TESSARIL_TRY(c.read_uint64("start_height")); return true;
            // The braces give v a scope of its own; without them the jump to the default case
            // would cross its initialization, which C++ does not allow.
            case 2: {
                // Takes a shared handle where the certificates take a bare view, so the value
                // bytes inside the entry can later be used without copying them.
                SharedBytes v = TESSARIL_TRY(c.read_bytes("values"));
                // Well-formedness only; read over the shared bytes, so the
                // value bytes are not copied for the check.
                (void)TESSARIL_TRY(tessaril::proto::decode<SyncedValue>(v));
                // Must follow the check: the move gives v away, and a malformed entry has already
                // returned an error by now, so the list holds checked entries only.
                read_values.push_back(std::move(v));
                return true;
            }
            default: return false;
        }
    }
    friend bool operator==(const ValueResponse&, const ValueResponse&) = default;
};

// Mirrors SyncRequest: an absent response encodes to zero bytes, while a present one with start
// height 0 and no values is written as 0A 00 and reads back as present.
struct SyncResponse {
    static constexpr std::string_view NAME = "tessaril.SyncResponse";
    std::optional<ValueResponse> value_response;  ///< the oneof `response`'s only member
    template <class S> void write_fields(S& s) const { s.message(1, value_response); }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        if (c.number() != 1) return false;
        TESSARIL_TRY(c.merge_message("value_response", value_response));
        return true;
    }
    friend bool operator==(const SyncResponse&, const SyncResponse&) = default;
};

}  // namespace tessaril_bft::codec::proto::msg
