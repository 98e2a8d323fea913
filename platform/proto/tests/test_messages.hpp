/*
 * Provides small message types that exercise the kit's presence, merging, oneof, repeated-field
 * and nesting rules. encode runs a type's write_fields twice, first to count and then to write, so
 * both runs must make the same calls. decode starts from a default object and calls merge_field
 * once per field on the wire, in whatever order the fields arrive. A merge_field that returns true
 * must have consumed the value, and one that returns false must have left it unread, because the
 * kit then skips it.
 */
#pragma once
// Hand-written codecs of tests/data/test_messages.proto, the way the
// consensus codec uses the kit.

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "tessaril/proto/wire.hpp"

namespace tessaril::proto::test {

// The value has no presence of its own: an empty one is left out, so an empty Address encodes to
// zero bytes. Whether an Address exists at all is recorded by the message that holds it.
struct Address {
    static constexpr std::string_view NAME = "tessaril.test.Address";
    SharedBytes value;
    template <class S> void write_fields(S& s) const { s.bytes(1, value); }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        if (c.number() != 1) return false;
        // A repeated occurrence replaces the earlier bytes; they are not joined.
        value = TESSARIL_TRY(c.read_bytes("value"));
        return true;
    }
    friend bool operator==(const Address&, const Address&) = default;
};

// Unlike in Address, an unset value and an empty one stay distinct here.
struct ValueId {
    static constexpr std::string_view NAME = "tessaril.test.ValueId";
    std::optional<SharedBytes> value;
    // An empty value that is set is written as 0A 00, an unset one as nothing. Using s.bytes here
    // would lose that difference on a round trip.
    template <class S> void write_fields(S& s) const { if (value) s.bytes_always(1, *value); }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        if (c.number() != 1) return false;
        value = TESSARIL_TRY(c.read_bytes("value"));
        return true;
    }
    friend bool operator==(const ValueId&, const ValueId&) = default;
};

struct Signature {
    static constexpr std::string_view NAME = "tessaril.test.Signature";
    SharedBytes bytes;
    template <class S> void write_fields(S& s) const { s.bytes(1, bytes); }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        if (c.number() != 1) return false;
        bytes = TESSARIL_TRY(c.read_bytes("bytes"));
        return true;
    }
    friend bool operator==(const Signature&, const Signature&) = default;
};

// With vote_type 1 and height 300 and everything else default, the encoding is 08 01 10 AC 02; the
// zero round and the absent sub-messages take no bytes.
struct Vote {
    static constexpr std::string_view NAME = "tessaril.test.Vote";
    // Held as a plain integer, so a number without a known meaning survives decoding and encoding.
    // A negative one takes ten bytes after its key.
    std::int32_t vote_type = 0;
    std::uint64_t height = 0;
    std::uint32_t round = 0;
    std::optional<ValueId> value;
    std::optional<Address> validator_address;
    template <class S> void write_fields(S& s) const {
        s.enumeration(1, vote_type);
        s.uint64(2, height);
        s.uint32(3, round);
        s.message(4, value);
        // A present Address with an empty value is still written, as 2A 00, and reads back as
        // present.
        s.message(5, validator_address);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: vote_type = TESSARIL_TRY(c.read_enum("vote_type")); return true;
            case 2: height = TESSARIL_TRY(c.read_uint64("height")); return true;
            case 3: round = TESSARIL_TRY(c.read_uint32("round")); return true;
            // The first occurrence creates the ValueId, even from an empty body; a later one
            // merges into the same object.
            case 4: TESSARIL_TRY(c.merge_message("value", value)); return true;
            case 5: TESSARIL_TRY(c.merge_message("validator_address", validator_address)); return true;
            // Returning false without touching the cursor lets the kit skip the field by its wire
            // type, which is how fields from a newer schema are tolerated.
            default: return false;
        }
    }
    friend bool operator==(const Vote&, const Vote&) = default;
};

struct Proposal {
    static constexpr std::string_view NAME = "tessaril.test.Proposal";
    std::uint64_t height = 0;
    std::uint32_t round = 0;
    std::optional<ValueId> value;
    // Presence matters: round 0 is written as 20 00 and differs from having no round, which writes
    // nothing.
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

struct SignedMessage {
    static constexpr std::string_view NAME = "tessaril.test.SignedMessage";
    // The variant positions match the field numbers, Proposal at 1 and Vote at 2, and merge_field
    // selects by position. Reordering the alternatives would break that.
    std::variant<std::monostate, Proposal, Vote> message;
    std::optional<Signature> signature;
    template <class S> void write_fields(S& s) const {
        // At most one of these two lines writes. The monostate alternative writes neither field,
        // so an unset oneof stays unset after decoding.
        if (const auto* p = std::get_if<Proposal>(&message)) s.message(1, *p);
        if (const auto* v = std::get_if<Vote>(&message)) s.message(2, *v);
        s.message(3, signature);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            // A Proposal that follows a Vote discards the Vote, while a second Proposal merges
            // into the first. Both fields must go through oneof_member to keep this rule.
            case 1: TESSARIL_TRY(c.merge_message("proposal", oneof_member<1>(message))); return true;
            case 2: TESSARIL_TRY(c.merge_message("vote", oneof_member<2>(message))); return true;
            case 3: TESSARIL_TRY(c.merge_message("signature", signature)); return true;
            default: return false;
        }
    }
    friend bool operator==(const SignedMessage&, const SignedMessage&) = default;
};

struct StreamMessage {
    static constexpr std::string_view NAME = "tessaril.test.StreamMessage";
    SharedBytes stream_id;
    std::uint64_t sequence = 0;
    std::variant<std::monostate, SharedBytes, bool> content;
    template <class S> void write_fields(S& s) const {
        s.bytes(1, stream_id);
        s.uint64(2, sequence);
        // Within a oneof, the field's appearance tells which member is set, so empty data must be
        // written too, as 1A 00. The same holds for a false flag below, written as 20 00.
        if (const auto* d = std::get_if<SharedBytes>(&content)) s.bytes_always(3, *d);
        if (const auto* f = std::get_if<bool>(&content)) s.bool_always(4, *f);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: stream_id = TESSARIL_TRY(c.read_bytes("stream_id")); return true;
            case 2: sequence = TESSARIL_TRY(c.read_uint64("sequence")); return true;
            // Plain assignment is enough for bytes and bool members: they have nothing to merge,
            // so the last occurrence of either field decides the content.
            case 3: content = TESSARIL_TRY(c.read_bytes("data")); return true;
            case 4: content = TESSARIL_TRY(c.read_bool("fin")); return true;
            default: return false;
        }
    }
    friend bool operator==(const StreamMessage&, const StreamMessage&) = default;
};

// Both parts are optional, so an element with neither encodes to an empty body, yet the
// certificate still writes its key and zero length and the element count survives.
struct PolkaSignature {
    static constexpr std::string_view NAME = "tessaril.test.PolkaSignature";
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
    friend bool operator==(const PolkaSignature&, const PolkaSignature&) = default;
};

struct PolkaCertificate {
    static constexpr std::string_view NAME = "tessaril.test.PolkaCertificate";
    std::uint64_t height = 0;
    std::uint32_t round = 0;
    std::optional<ValueId> value_id;
    std::vector<PolkaSignature> signatures;
    template <class S> void write_fields(S& s) const {
        s.uint64(1, height);
        s.uint32(2, round);
        s.message(3, value_id);
        // Each element gets its own key and length, in vector order. An empty vector writes
        // nothing, so it cannot be told from an absent list.
        s.repeated(4, signatures);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1: height = TESSARIL_TRY(c.read_uint64("height")); return true;
            case 2: round = TESSARIL_TRY(c.read_uint32("round")); return true;
            case 3: TESSARIL_TRY(c.merge_message("value_id", value_id)); return true;
            // Each occurrence adds one element, and other fields may stand between them. Unlike
            // value_id above, a repeated occurrence never merges into an earlier element.
            case 4: TESSARIL_TRY(c.append_message("signatures", signatures)); return true;
            default: return false;
        }
    }
    friend bool operator==(const PolkaCertificate&, const PolkaCertificate&) = default;
};

// A message that contains itself, for reaching the nesting limit. The outermost object is read at
// depth 0, so 100 nested children are accepted and the next one gives RecursionLimit.
struct Nest {
    static constexpr std::string_view NAME = "tessaril.test.Nest";
    // A pointer is needed because a type cannot hold itself by value. It also makes Nest movable
    // but not copyable.
    std::unique_ptr<Nest> child;
    // An ordinary payload number; the reader keeps its own count of levels and does not look at
    // this one.
    std::uint32_t depth = 0;
    template <class S> void write_fields(S& s) const {
        if (child) s.message(1, *child);
        s.uint32(2, depth);
    }
    Result<bool, DecodeError> merge_field(FieldCursor& c) {
        switch (c.number()) {
            case 1:
                // Creating the child only when there is none keeps the proto3 rule that a second
                // occurrence merges into the first. The same test is done for std::optional
                // members inside merge_message, which has no overload for unique_ptr.
                if (!child) child = std::make_unique<Nest>();
                TESSARIL_TRY(c.merge_message("child", *child));
                return true;
            case 2: depth = TESSARIL_TRY(c.read_uint32("depth")); return true;
            default: return false;
        }
    }
};

}  // namespace tessaril::proto::test
