#pragma once
// Errors of the protobuf wire kit and of the codecs built on it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaril::proto {

/// Why bytes are not a well-formed protobuf message. Carries the full name
/// of the message being read and, where known, the field's name: both are
/// static texts given by the message code, never copied.
struct DecodeError {
    enum class Kind : std::uint8_t {
        Truncated,        ///< "buffer ends inside a field"
        InvalidVarint,    ///< "invalid varint": more than ten bytes, or above 64 bits
        ZeroFieldNumber,  ///< "invalid field number 0"
        InvalidWireType,  ///< "invalid wire type {}" (6 or 7)
        WrongWireType,    ///< "wire type {} where {} was expected" (a known field)
        LengthOverrun,    ///< "length {} runs past the end of the input"
        RecursionLimit,   ///< "messages nested deeper than 100"
        UnmatchedGroup,   ///< "group end does not match its start"
    };
    Kind kind = Kind::Truncated;
    std::string_view message_name;  ///< e.g. "tessaril.Vote"; empty at top level before any field
    std::string_view field_name;    ///< empty for an unknown field or the key itself
    std::uint64_t detail = 0;       ///< the wire type or length the text mentions
    std::uint64_t expected = 0;     ///< the expected wire type (WrongWireType)

    /// "{message}.{field}: {description}", or "{message}: {description}"
    /// when no field is named.
    [[nodiscard]] std::string message() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

/// The error of protobuf conversion in every codec: decoding and encoding
/// failures, and the content checks made after decoding.
struct Error {
    enum class Kind : std::uint8_t {
        Decode,              ///< "Failed to decode Protobuf message"
        Encode,              ///< "Failed to encode Protobuf message"
        MissingField,        ///< "Unable to decode Protobuf message `{}`: missing field `{}`"
        InvalidData,         ///< "Unable to decode Protobuf message `{}`: invalid data in field `{}`"
        UnknownMessageType,  ///< "Unknown message type: `{}`"
        Other,               ///< the text itself
    };
    Kind kind = Kind::Other;
    std::string type_url;  ///< MissingField, InvalidData, UnknownMessageType
    std::string field;     ///< MissingField, InvalidData
    std::string text;      ///< Other; for Encode the writer's description
    std::optional<DecodeError> decode;  ///< Decode: the source

    [[nodiscard]] static Error from_decode(DecodeError e) { return Error{Kind::Decode, {}, {}, {}, e}; }
    [[nodiscard]] static Error missing_field(std::string_view type_url, std::string_view field) {
        return Error{Kind::MissingField, std::string(type_url), std::string(field), {}, {}};
    }
    [[nodiscard]] static Error invalid_data(std::string_view type_url, std::string_view field) {
        return Error{Kind::InvalidData, std::string(type_url), std::string(field), {}, {}};
    }
    [[nodiscard]] static Error unknown_message_type(std::string_view type_url) {
        return Error{Kind::UnknownMessageType, std::string(type_url), {}, {}, {}};
    }
    [[nodiscard]] static Error other(std::string_view text) { return Error{Kind::Other, {}, {}, std::string(text), {}}; }

    /// The display text; the Decode and Encode texts leave the source out.
    [[nodiscard]] std::string message() const;
    /// The source's text (Decode and Encode), else empty.
    [[nodiscard]] std::string source_message() const;
    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace tessaril::proto
