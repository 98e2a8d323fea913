#pragma once
// Protobuf: conversion between a consensus type and its protobuf message,
// with every failure (of decoding, encoding and of the content checks after
// decoding) reported as one proto::Error.
//
// A type T is Protobuf when it names its message type T::Proto (a message
// of the wire kit: NAME, write_fields, merge_field) and offers
//   static Result<T, proto::Error> from_proto(const T::Proto&);
//   T::Proto to_proto() const;

#include <concepts>
#include <string>

#include "tessaril/bytes.hpp"
#include "tessaril/proto/error.hpp"
#include "tessaril/proto/wire.hpp"
#include "tessaril/result.hpp"

namespace qor_rarodadezuva_proto {

using Error = tessaril::proto::Error;

template <class T>
concept Protobuf = requires(const T& value, const typename T::Proto& message) {
    { T::from_proto(message) } -> std::same_as<tessaril::Result<T, Error>>;
    { value.to_proto() } -> std::same_as<typename T::Proto>;
};

/// Decodes received bytes into T: a malformed message is Decode, with the
/// reader's error as its source; a message whose content does not convert
/// is whatever from_proto reports.
template <Protobuf T>
[[nodiscard]] tessaril::Result<T, Error> from_bytes(tessaril::ByteView bytes) {
    auto message = tessaril::proto::decode<typename T::Proto>(bytes);
    if (!message) return Error::from_decode(message.error());
    return T::from_proto(*message);
}

template <Protobuf T>
[[nodiscard]] tessaril::Bytes to_bytes(const T& value) {
    return tessaril::proto::encode(value.to_proto());
}

/// The debug form: "Decode(...)", "Encode(\"...\")", "Other(\"...\")" with
/// the payload's debug form, and "MissingField { type_url: \"...\", field:
/// \"...\" }" (likewise InvalidData, UnknownMessageType).
[[nodiscard]] std::string debug_string(const Error& e);

}  // namespace qor_rarodadezuva_proto
