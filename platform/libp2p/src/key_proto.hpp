/*
 * Describes both key messages with one template, which holds the fields and tells the protobuf
 * reader and writer how to handle them. Reading leaves an absent field unset, so the caller can
 * detect it, while writing puts out both fields whatever they hold.
 */
#pragma once
// The PublicKey and PrivateKey protobuf messages (both {Type = 1, Data = 2},
// proto2 with both fields required).

#include <cstdint>
#include <optional>
#include <string_view>

#include "tessaril/bytes.hpp"
#include "tessaril/proto/wire.hpp"
#include "tessaril/result.hpp"

namespace tessaril::libp2p::detail {

// Name is bound by reference, so it needs a named object with static storage, such as the inline
// variables below.
template <const std::string_view& Name>
struct KeyMessage {
    static constexpr std::string_view NAME = Name;
    std::optional<std::int32_t> type;
    std::optional<ByteView> data;  ///< a view into the input being read

    template <class Sink>
    void write_fields(Sink& s) const {
        s.varint_always(1, static_cast<std::uint64_t>(type.value_or(0)));
        s.bytes_always(2, data.value_or(ByteView{}));
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c) {
        switch (c.number()) {
            // A field that occurs twice keeps its last value.
            case 1: type = TESSARIL_TRY(c.read_enum("Type")); return true;
            case 2: data = TESSARIL_TRY(c.read_bytes_view("Data")); return true;
            default: return false;
        }
    }
};

inline constexpr std::string_view PUBLIC_KEY_NAME = "PublicKey";
inline constexpr std::string_view PRIVATE_KEY_NAME = "PrivateKey";
using PublicKeyMessage = KeyMessage<PUBLIC_KEY_NAME>;
using PrivateKeyMessage = KeyMessage<PRIVATE_KEY_NAME>;

}  // namespace tessaril::libp2p::detail
