#pragma once
// The value types every chain record is built from, with their JSON forms.
//
// JSON writing is compact and lower-case: addresses, hashes, blooms and byte
// strings are "0x" hex strings, a Uint256 is "0x" and its hex digits without
// leading zeros ("0x0" for zero), a ByteArray32 is an array of 32 numbers.
// Reading is more lenient (see each reader), and its failures carry the
// JSON reader's message texts and positions.
//
// Record readers and writers compose these through the overloads
// `read_value(json::Reader&, T&)` and `write_value(json::Writer&, const T&)`,
// which argument-dependent lookup finds for every type here (the Uint256
// overloads live in Uint256's own namespace for that reason), so a field is
// declared as `json::field<&Record::member>("name")`.
//
// All of these are plain values; every function is pure and thread-safe.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tessaril/bytes.hpp"
#include "tessaril/json/read.hpp"
#include "tessaril/json/reader.hpp"
#include "tessaril/json/writer.hpp"
#include "tessaril/uint256.hpp"

namespace tessaril_types {

namespace json = tessaril::json;
using tessaril::Uint256;

/// A 20-byte account address (accounts, contracts, stakers, log emitters).
struct AccountAddress {
    static constexpr std::size_t SIZE = 20;
    std::array<std::uint8_t, SIZE> bytes{};
    friend bool operator==(const AccountAddress&, const AccountAddress&) = default;
    friend auto operator<=>(const AccountAddress&, const AccountAddress&) = default;
};

/// 32 bytes: hashes, roots, log topics, storage slots, BFT public keys.
struct Bytes32 {
    static constexpr std::size_t SIZE = 32;
    std::array<std::uint8_t, SIZE> bytes{};
    friend bool operator==(const Bytes32&, const Bytes32&) = default;
    friend auto operator<=>(const Bytes32&, const Bytes32&) = default;
};

/// The header's 2048-bit logs bloom.
struct LogsBloom {
    static constexpr std::size_t SIZE = 256;
    std::array<std::uint8_t, SIZE> bytes{};
    friend bool operator==(const LogsBloom&, const LogsBloom&) = default;
    friend auto operator<=>(const LogsBloom&, const LogsBloom&) = default;
};

/// 32 bytes that JSON writes as an array of 32 numbers (the consensus keys of
/// stake records and validator snapshot entries).
struct ByteArray32 {
    static constexpr std::size_t SIZE = 32;
    std::array<std::uint8_t, SIZE> bytes{};
    friend bool operator==(const ByteArray32&, const ByteArray32&) = default;
    friend auto operator<=>(const ByteArray32&, const ByteArray32&) = default;
};

/// A byte string of any length (input data, extra data, log data, code).
/// A struct rather than an alias of tessaril::Bytes so that its JSON form
/// (a hex string) is chosen by type, never the list-of-numbers form of a
/// plain vector.
struct ByteString {
    tessaril::Bytes bytes;

    ByteString() = default;
    explicit ByteString(tessaril::Bytes b) : bytes(std::move(b)) {}
    explicit ByteString(tessaril::ByteView b) : bytes(b.begin(), b.end()) {}
    [[nodiscard]] tessaril::ByteView view() const noexcept { return bytes; }
    [[nodiscard]] std::size_t size() const noexcept { return bytes.size(); }
    [[nodiscard]] bool empty() const noexcept { return bytes.empty(); }
    friend bool operator==(const ByteString&, const ByteString&) = default;
    friend auto operator<=>(const ByteString&, const ByteString&) = default;
};

/// Expected texts of the readers, as the "invalid type" and "invalid value"
/// messages name them.
inline constexpr std::string_view ACCOUNT_ADDRESS_EXPECTED =
    "20 bytes, represented as a hex string of length 40, an array of u8, or raw bytes";
inline constexpr std::string_view BYTES32_EXPECTED =
    "32 bytes, represented as a hex string of length 64, an array of u8, or raw bytes";
inline constexpr std::string_view LOGS_BLOOM_EXPECTED =
    "256 bytes, represented as a hex string of length 512, an array of u8, or raw bytes";
inline constexpr std::string_view BYTE_STRING_EXPECTED =
    "a variable number of bytes represented as a hex string, an array of u8, or raw bytes";
inline constexpr std::string_view BYTE_ARRAY32_EXPECTED = "an array of length 32";
inline constexpr std::string_view UINT256_EXPECTED = "a 32 byte hex string";

// Readers.
//
// AccountAddress, Bytes32, LogsBloom (N bytes): a string of exactly 2N hex
//   digits of either case, with or without "0x"/"0X" ("odd number of digits",
//   "invalid string length", "invalid character {:?} at position {}"), or an
//   array of exactly N u8 ("invalid length {}, expected exactly N bytes").
// ByteString: a string of an even number of hex digits, prefix optional
//   ("invalid value: string ..., expected <BYTE_STRING_EXPECTED>"), or an
//   array of u8.
// ByteArray32: an array of exactly 32 u8, never a string.
// Uint256: a string in base 16 ("0x"), 8 ("0o"), 2 ("0b") or 10, underscores
//   skipped, "" and a prefix alone reading 0; or a bare integer up to 2^64 - 1.
// Any other JSON value: "invalid type: {}, expected <the type's text>".

[[nodiscard]] json::Status read_value(json::Reader& r, AccountAddress& out);
[[nodiscard]] json::Status read_value(json::Reader& r, Bytes32& out);
[[nodiscard]] json::Status read_value(json::Reader& r, LogsBloom& out);
[[nodiscard]] json::Status read_value(json::Reader& r, ByteArray32& out);
[[nodiscard]] json::Status read_value(json::Reader& r, ByteString& out);

void write_value(json::Writer& w, const AccountAddress& v);
void write_value(json::Writer& w, const Bytes32& v);
void write_value(json::Writer& w, const LogsBloom& v);
void write_value(json::Writer& w, const ByteArray32& v);
void write_value(json::Writer& w, const ByteString& v);

/// Reads a whole text as one value of type T (only whitespace may follow).
template <class T>
[[nodiscard]] json::Result<T> from_json(std::string_view text) {
    json::Reader r(text);
    T value{};
    if (auto s = read_value(r, value); !s) return std::move(s).error();
    if (auto s = r.finish(); !s) return std::move(s).error();
    return value;
}

/// The compact JSON text of a value.
template <class T>
[[nodiscard]] std::string to_json(const T& value) {
    std::string out;
    json::Writer w(out);
    write_value(w, value);
    return out;
}

}  // namespace tessaril_types

namespace tessaril {

/// Uint256's JSON form (see tessaril_types): here so that lookup by argument
/// finds it from any record reader or writer.
[[nodiscard]] json::Status read_value(json::Reader& r, Uint256& out);
void write_value(json::Writer& w, const Uint256& v);

}  // namespace tessaril
