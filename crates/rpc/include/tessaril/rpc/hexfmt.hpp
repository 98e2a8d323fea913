#pragma once
// The hex text forms of the JSON-RPC interface: the readers that turn a
// parameter text into a value, and the writers of every number, byte
// string, hash and block nonce the server answers with.
//
// The readers differ on purpose, because wallets send each kind of value in
// its own dialect:
//   parse_quantity   "0x" (lower-case x only) optional, then hex digits, an
//                    optional leading '+', leading zeros allowed, 64-bit.
//   parse_data       "0x" optional, even digit count, then one more "0x"/"0X"
//                    optional ("0x0x12" is the byte 12), any letter case.
//   parse_address /  parse_data, then exactly 20 / 32 bytes.
//   parse_b256
//   parse_fixed_*    the log filters' rule: the parity of the whole text is
//                    checked first, then one "0x"/"0X" dropped, then exactly
//                    2N digits.
//   parse_storage_slot
//                    parse_data's dialect, but an odd digit count is read as
//                    a number (one '0' in front), so "0x0" is slot 0.
//   parse_call_value the call object's "value": every leading "0x" dropped,
//                    underscores skipped, read from the right, 256-bit.
//
// Everything here is pure and thread-safe; the readers never allocate more
// than the bytes they return.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessaril/bytes.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/result.hpp"
#include "tessaril/types/value.hpp"
#include "tessaril/uint256.hpp"

namespace tessaril_rpc::hexfmt {

using tessaril::Uint256;
using tessaril_types::AccountAddress;
using tessaril_types::Bytes32;

/// Why a parameter text did not read. Clients see message() after
/// "invalid params: ", so the texts are fixed.
struct ParseError {
    enum class Kind : std::uint8_t {
        EmptyInteger,       ///< "cannot parse integer from empty string"
        InvalidDigit,       ///< "invalid digit found in string"
        IntegerTooLarge,    ///< "number too large to fit in target type"
        OddLength,          ///< "odd number of digits"
        InvalidLength,      ///< "invalid string length" (fixed-length rule)
        InvalidChar,        ///< "invalid character {} at position {}"
        AddressLength,      ///< "address must be 20 bytes"
        HashLength,         ///< "hash must be 32 bytes"
        ValueInvalidDigit,  ///< "value: invalid digit: {}"
        ValueTooLarge,      ///< "value: the value is too large to fit the target type"
    };
    Kind kind = Kind::EmptyInteger;
    char32_t character = 0;     ///< InvalidChar, ValueInvalidDigit: the offending character
    std::size_t position = 0;   ///< InvalidChar: its byte index after the prefixes

    [[nodiscard]] std::string message() const;
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

template <class T>
using Result = tessaril::Result<T, ParseError>;

// --- readers ---------------------------------------------------------------

/// An unsigned 64-bit number in hex; "10" is sixteen. Allocation-free.
[[nodiscard]] Result<std::uint64_t> parse_quantity(std::string_view text) noexcept;
/// A byte string of any length; "0x" and "" are empty.
[[nodiscard]] Result<tessaril::Bytes> parse_data(std::string_view text);
/// parse_data, then exactly 20 bytes; mixed case is taken without a checksum test.
[[nodiscard]] Result<AccountAddress> parse_address(std::string_view text);
/// parse_data, then exactly 32 bytes.
[[nodiscard]] Result<Bytes32> parse_b256(std::string_view text);
/// The log filters' fixed-length rule for a 20-byte address. Allocation-free.
[[nodiscard]] Result<AccountAddress> parse_fixed_address(std::string_view text) noexcept;
/// The log filters' fixed-length rule for a 32-byte topic. Allocation-free.
[[nodiscard]] Result<Bytes32> parse_fixed_b256(std::string_view text) noexcept;
/// A storage slot as a 256-bit number. An even digit count reads as
/// parse_data does, right-aligned in 32 bytes (a longer text keeps its last
/// 32 bytes); an odd count reads as if one '0' stood in front, so the
/// quantities wallets send ("0x0", "0x1f4") name the slots they mean. An
/// invalid character is reported at its position in the text as given.
[[nodiscard]] Result<Uint256> parse_storage_slot(std::string_view text);
/// The call object's "value" text (see the file comment). Allocation-free.
[[nodiscard]] Result<Uint256> parse_call_value(std::string_view text) noexcept;

// --- writers ---------------------------------------------------------------

/// Longest quantity text: "0x" and 64 digits.
inline constexpr std::size_t MAX_QUANTITY_CHARS = 66;

/// Writes "0x" and the lower-case digits of `value` without leading zeros
/// ("0x0" for zero) at `out`, which holds MAX_QUANTITY_CHARS bytes; returns
/// the number of characters written.
std::size_t write_quantity(char* out, std::uint64_t value) noexcept;
std::size_t write_quantity(char* out, unsigned __int128 value) noexcept;
std::size_t write_quantity(char* out, const Uint256& value) noexcept;
/// Writes "0x" and two lower-case digits per byte (2 + 2 * bytes.size() characters).
void write_data(char* out, tessaril::ByteView bytes) noexcept;

/// The quantity text of a number.
[[nodiscard]] std::string quantity(std::uint64_t value);
[[nodiscard]] std::string quantity(unsigned __int128 value);
[[nodiscard]] std::string quantity(const Uint256& value);
/// The data text of a byte string ("0x" when empty).
[[nodiscard]] std::string data(tessaril::ByteView bytes);
/// The block nonce: "0x" and exactly 16 digits, zero-filled.
[[nodiscard]] std::string block_nonce(std::uint64_t nonce);

}  // namespace tessaril_rpc::hexfmt
