// gcc 12 warns falsely (-Wrestrict) on "literal" + std::string at -O3.
#pragma GCC diagnostic ignored "-Wrestrict"
#include "tessaril/consensus_proto/protobuf.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace {

using qor_rarodadezuva_proto::debug_string;
using qor_rarodadezuva_proto::Error;
using tessaril::Result;
namespace proto = tessaril::proto;

struct ValueMsg {
    static constexpr std::string_view NAME = "tessaril.Value";
    std::uint64_t id = 0;
    template <class S>
    void write_fields(S& s) const { s.uint64(1, id); }
    // False means the field number is not one of this message's; true means the field was
    // consumed.
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c) {
        if (c.number() != 1) return false;
        id = TESSARIL_TRY(c.read_uint64("id"));
        return true;
    }
};
struct ProposalMsg {
    static constexpr std::string_view NAME = "tessaril.Proposal";
    std::uint64_t height = 0;
    // Optional, so that an absent value stays distinct from one that is present with id 0.
    std::optional<ValueMsg> value;
    template <class S>
    void write_fields(S& s) const {
        // The field numbers here must stay the same as the cases in merge_field, or the round trip
        // breaks.
        s.uint64(1, height);
        s.message(2, value);
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c) {
        switch (c.number()) {
        case 1: height = TESSARIL_TRY(c.read_uint64("height")); return true;
        case 2: TESSARIL_TRY(c.merge_message("value", value)); return true;
        default: return false;
        }
    }
};

// A consensus-side type over the message: the value is required and its id
// must not be zero.
struct Proposal {
    using Proto = ProposalMsg;
    std::uint64_t height = 0;
    std::uint64_t value_id = 0;
    // Presence is checked before m.value is dereferenced. An absent value gives a MissingField
    // error that names the message and field, a zero id an Other error with its own text.
    static Result<Proposal, Error> from_proto(const ProposalMsg& m) {
        if (!m.value) return Error::missing_field(ProposalMsg::NAME, "value");
        if (m.value->id == 0) return Error::other("Invalid value id");
        return Proposal{m.height, m.value->id};
    }
    // The value is set even when value_id is 0, so such a proposal is refused by from_proto for
    // its id, not for a missing value.
    [[nodiscard]] ProposalMsg to_proto() const { return {height, ValueMsg{value_id}}; }
};
// Stops the build here if Proposal no longer meets the concept.
static_assert(qor_rarodadezuva_proto::Protobuf<Proposal>);

TEST(Protobuf, RoundTripAndRefusals) {
    const Proposal p{9, 4};
    auto back = qor_rarodadezuva_proto::from_bytes<Proposal>(qor_rarodadezuva_proto::to_bytes(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value_id, 4u);

    // 0x08 is field 1 as a varint (1 << 3 | 0) and 0x09 its value: height 9, with no field 2.
    auto missing = qor_rarodadezuva_proto::from_bytes<Proposal>(tessaril::Bytes{0x08, 0x09});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Unable to decode Protobuf message `tessaril.Proposal`: missing field `value`");

    // 0x12 is field 2, length-delimited (2 << 3 | 2), with length 0. The value is therefore
    // present but empty, its id keeps the default 0, and the zero check refuses it rather than the
    // presence check.
    auto zero = qor_rarodadezuva_proto::from_bytes<Proposal>(tessaril::Bytes{0x12, 0x00});
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "Invalid value id");

    // The value announces 5 bytes but only one follows, so decoding fails before from_proto can
    // run.
    auto truncated = qor_rarodadezuva_proto::from_bytes<Proposal>(tessaril::Bytes{0x12, 0x05, 0x08});
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().kind, Error::Kind::Decode);
    EXPECT_EQ(truncated.error().message(), "Failed to decode Protobuf message");
    EXPECT_FALSE(truncated.error().source_message().empty());
}

TEST(ProtobufError, DebugForms) {
    struct Case {
        Error e;
        const char* debug;
    };
    const Case cases[] = {
        {Error::missing_field("tessaril.Proposal", "value"),
         "MissingField { type_url: \"tessaril.Proposal\", field: \"value\" }"},
        {Error::invalid_data("tessaril.Vote", "round"), "InvalidData { type_url: \"tessaril.Vote\", field: \"round\" }"},
        {Error::unknown_message_type("tessaril.X"), "UnknownMessageType { type_url: \"tessaril.X\" }"},
        {Error::other("Invalid signature length"), "Other(\"Invalid signature length\")"},
    };
    for (const auto& c : cases) {
        // Names the failing case in the test output, since all cases share one assertion line.
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(debug_string(c.e), c.debug);
    }
    // message() gives the bare text, without the kind and quotes of the debug form.
    EXPECT_EQ(Error::other("Invalid signature length").message(), "Invalid signature length");
    const auto decode = Error::from_decode(proto::DecodeError{proto::DecodeError::Kind::Truncated, "tessaril.Vote", "", 0, 0});
    // The expected text is built without escaping, so this holds only while the decode message has
    // no quote or backslash.
    EXPECT_EQ(debug_string(decode), "Decode(DecodeError { description: \"" + decode.source_message() + "\" })");
}

}  // namespace
