#pragma once
// A pull reader over JSON text.
//
// The reader walks the text once, left to right, and never builds a tree:
// typed readers (read.hpp) ask it for one token or container edge at a time.
// Strings without escapes come back as views into the input; strings with
// escapes are decoded into a scratch buffer that the next string read reuses.
//
// Every operation reads at the current position, after skipping whitespace
// (space, tab, line feed, carriage return). After any error the reader's
// position is unspecified and it should only be dropped; the error carries
// the position where reading stopped.
//
// Not thread-safe: one reader belongs to one caller at a time. The input
// must outlive the reader and every view it hands out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessaril/json/error.hpp"

namespace tessaril::json {

/// The kind of the next value, judged from its first byte.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

/// A number token with the classification the typed readers go by: an
/// integer that fits 64 bits unsigned is Unsigned, a negative one that fits
/// 64 bits signed is Signed, and anything else (a fraction, an exponent, a
/// larger integer, -0) is Float.
struct Number {
    enum class Form : std::uint8_t { Unsigned, Signed, Float };
    Form form = Form::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    std::string_view text;  ///< the token as written, sign included

    [[nodiscard]] Unexpected unexpected() const noexcept;
};

class Reader {
public:
    /// Objects and arrays nest at most this deep; opening one more level
    /// fails with "recursion limit exceeded".
    static constexpr std::size_t MAX_DEPTH = 127;

    explicit Reader(std::string_view input) noexcept : m_input(input) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// Byte offset of the next unread byte.
    [[nodiscard]] std::size_t offset() const noexcept { return m_pos; }
    [[nodiscard]] std::string_view input() const noexcept { return m_input; }

    /// An error placed at the current offset.
    [[nodiscard]] Error error_here(std::string_view message) const;
    /// An error placed just after the next byte (the one that was looked at).
    [[nodiscard]] Error error_at_peek(std::string_view message) const;
    /// Places an unplaced error at the current offset; a placed one is kept.
    [[nodiscard]] Error place(Error error) const;

    /// Skips whitespace; the next byte (not consumed), or -1 at the end.
    [[nodiscard]] int peek_byte() noexcept;
    /// Skips whitespace and judges the next value's kind without consuming it.
    /// Fails with "EOF while parsing a value" at the end and "expected value"
    /// on a byte that starts no value.
    [[nodiscard]] Result<Kind> peek_kind();

    // Scalars. `expected` names what the caller wanted; another kind of value
    // fails with "invalid type: <found>, expected <expected>".

    /// A string's decoded text; valid until the next string or key read.
    [[nodiscard]] Result<std::string_view> read_string(std::string_view expected = "a string");
    [[nodiscard]] Result<bool> read_bool(std::string_view expected = "a boolean");
    [[nodiscard]] Status read_null(std::string_view expected = "unit");
    /// Any JSON number. Out-of-range floats fail with "number out of range".
    [[nodiscard]] Result<Number> read_number(std::string_view expected);
    /// Bare decimal digits up to 2^128 - 1: a minus sign or a larger value
    /// fails with "number out of range", anything else that is not a digit,
    /// or a leading zero followed by a digit, with "invalid number". Reading
    /// stops at the first byte that is not a digit.
    [[nodiscard]] Result<unsigned __int128> read_u128();

    /// Consumes the next value if it is a scalar and returns the placed
    /// "invalid type: <found>, expected <expected>" error. For an array or
    /// object nothing is consumed and the error sits before the bracket.
    [[nodiscard]] Error invalid_type(std::string_view expected);
    /// As invalid_type, but for readers that accept several kinds of value:
    /// an array or object is opened and the error sits after its bracket
    /// (and after the closing bracket when the container is empty).
    [[nodiscard]] Error invalid_type_any(std::string_view expected);

    // Containers. begin_* consume the opening bracket (after checking the
    // nesting limit) or fail as invalid_type; has_next_* consume a separating
    // comma; end_* consume the closing bracket and fail with "trailing
    // characters" when items are left over.

    [[nodiscard]] Status begin_array(std::string_view expected = "a sequence");
    [[nodiscard]] Result<bool> has_next_element();
    [[nodiscard]] Status end_array();
    [[nodiscard]] Status begin_object(std::string_view expected = "a map");
    [[nodiscard]] Result<bool> has_next_key();
    /// The next key's decoded text (after has_next_key returned true); valid
    /// until the next string or key read. The colon is not consumed yet.
    [[nodiscard]] Result<std::string_view> read_key();
    /// Consumes the colon between a key and its value.
    [[nodiscard]] Status read_colon();
    [[nodiscard]] Status end_object();

    /// Skips one well-formed value of any kind. Iterative: nesting depth is
    /// bounded only by the input, and no value is decoded.
    [[nodiscard]] Status skip_value();
    /// Checks that only whitespace remains ("trailing characters").
    [[nodiscard]] Status finish();

    /// Opens a nesting level (for readers that consume a bracket themselves).
    [[nodiscard]] Status enter_level();
    void leave_level() noexcept {
        ++m_remaining_depth;
        m_first = false;
    }

private:
    [[nodiscard]] Error position_error(std::string_view message, std::size_t at) const;
    void skip_whitespace() noexcept;
    [[nodiscard]] Status parse_ident(std::string_view rest);
    [[nodiscard]] Result<Number> parse_number(bool positive, std::size_t start);
    [[nodiscard]] Result<std::string_view> parse_str();
    [[nodiscard]] Status ignore_str();
    [[nodiscard]] Status ignore_number();
    [[nodiscard]] Result<std::uint16_t> decode_hex_escape();
    [[nodiscard]] Status parse_escape();
    [[nodiscard]] Status ignore_escape();
    [[nodiscard]] Status parse_unicode_escape();
    void push_code_point(std::uint32_t c);

    std::string_view m_input;
    std::size_t m_pos = 0;
    std::size_t m_remaining_depth = MAX_DEPTH + 1;
    bool m_first = false;  // first item of the innermost container not yet seen
    std::string m_scratch;
};

}  // namespace tessaril::json
