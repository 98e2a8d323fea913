#pragma once
// The JSON reader's error value and the builders of its message texts.
//
// Wallets, peers and operators see these texts (and stored records are
// rejected with them), so they are fixed byte for byte. An error is first
// built without a position; the reader places it at the point where the
// value that failed ends, the same point for every caller.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tessaril/result.hpp"

namespace tessaril::json {

/// A failure of the JSON reader. `line` is 1-based; `column` counts the bytes
/// consumed on that line when the reader stopped. `line == 0` means the error
/// has not been placed yet (it was raised outside any value that places it).
struct Error {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    [[nodiscard]] bool placed() const noexcept { return line != 0; }
    /// `message` followed by " at line L column C"; the message alone when unplaced.
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = tessaril::Result<T, Error>;
/// The result of a read that stores into its target.
using Status = tessaril::Result<void, Error>;

/// What a reader found instead of what it wanted, as the first part of an
/// "invalid type" or "invalid value" message.
struct Unexpected {
    enum class Kind : std::uint8_t { Bool, Unsigned, Signed, Float, Str, Unit, Seq, Map, UnitVariant };
    Kind kind = Kind::Unit;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    std::string_view text;  ///< Str: the decoded string (not owned)

    static Unexpected of_kind(Kind k) noexcept {
        Unexpected u;
        u.kind = k;
        return u;
    }
    static Unexpected of_bool(bool v) noexcept { Unexpected u = of_kind(Kind::Bool); u.boolean = v; return u; }
    static Unexpected of_unsigned(std::uint64_t v) noexcept { Unexpected u = of_kind(Kind::Unsigned); u.unsigned_value = v; return u; }
    static Unexpected of_signed(std::int64_t v) noexcept { Unexpected u = of_kind(Kind::Signed); u.signed_value = v; return u; }
    static Unexpected of_float(double v) noexcept { Unexpected u = of_kind(Kind::Float); u.float_value = v; return u; }
    static Unexpected of_str(std::string_view v) noexcept { Unexpected u = of_kind(Kind::Str); u.text = v; return u; }
    static Unexpected unit() noexcept { return of_kind(Kind::Unit); }
    static Unexpected seq() noexcept { return of_kind(Kind::Seq); }
    static Unexpected map() noexcept { return of_kind(Kind::Map); }
    static Unexpected unit_variant() noexcept { return of_kind(Kind::UnitVariant); }

    /// `string "a\"b"`, `integer `5``, `integer `-5``, `floating point `1.5``,
    /// `boolean `true``, `unit value`, `sequence`, `map`, `unit variant`.
    [[nodiscard]] std::string to_string() const;
};

/// A double in the shortest text that reads back to it, as the messages show
/// floats: 1000.0, 1.5, 0.001, 1e-7, 1.8446744073709552e19.
[[nodiscard]] std::string format_float(double value);

/// Unplaced errors with the reader's message templates.
[[nodiscard]] Error custom_error(std::string message);
[[nodiscard]] Error invalid_type(const Unexpected& found, std::string_view expected);   ///< "invalid type: {}, expected {}"
[[nodiscard]] Error invalid_value(const Unexpected& found, std::string_view expected);  ///< "invalid value: {}, expected {}"
[[nodiscard]] Error invalid_length(std::size_t length, std::string_view expected);      ///< "invalid length {}, expected {}"
[[nodiscard]] Error missing_field(std::string_view name);                               ///< "missing field `{}`"
[[nodiscard]] Error duplicate_field(std::string_view name);                             ///< "duplicate field `{}`"
/// "unknown variant `{}`, expected `A`", "... expected `A` or `B`",
/// "... expected one of `A`, `B`, `C`".
[[nodiscard]] Error unknown_variant(std::string_view name, std::span<const std::string_view> variants);

/// Syntax message texts, for callers that compare them.
namespace messages {
inline constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
inline constexpr std::string_view EOF_LIST = "EOF while parsing a list";
inline constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
inline constexpr std::string_view EOF_STRING = "EOF while parsing a string";
inline constexpr std::string_view EXPECTED_COLON = "expected `:`";
inline constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
inline constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
inline constexpr std::string_view EXPECTED_IDENT = "expected ident";
inline constexpr std::string_view EXPECTED_VALUE = "expected value";
inline constexpr std::string_view INVALID_ESCAPE = "invalid escape";
inline constexpr std::string_view INVALID_NUMBER = "invalid number";
inline constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
inline constexpr std::string_view INVALID_UNICODE = "invalid unicode code point";
inline constexpr std::string_view CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
inline constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
inline constexpr std::string_view TRAILING_COMMA = "trailing comma";
inline constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
inline constexpr std::string_view END_OF_HEX_ESCAPE = "unexpected end of hex escape";
inline constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";
}  // namespace messages

}  // namespace tessaril::json
