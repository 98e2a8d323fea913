/*
 * Pulls JSON tokens out of m_input, moving m_pos forward without ever building a tree. Callers
 * drive it: a container is walked with its begin method, a has_next call before each item, and its
 * end method, while skip_value passes over a whole unwanted value. Strings come back as views into
 * the input, or into m_scratch when they contain escapes, and the latter last only until the next
 * escaped string is parsed. Errors get their line and column from m_pos at the moment they are
 * made, so where m_pos stands on a failing return is part of the result.
 */
#include "tessaril/json/reader.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace tessaril::json {
namespace {

constexpr bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Bytes that end the fast scan of a string: the quote, the backslash and
// control characters.
constexpr bool string_special(unsigned char c) noexcept { return c == '"' || c == '\\' || c < 0x20; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // Hex strings and keys are ASCII: take eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            // memcpy reads the word without needing p to be aligned.
            std::memcpy(&word, p, 8);
            // A set top bit means a non-ASCII byte among the eight. The step below then handles a
            // single character, after which the outer loop tries whole words again.
            if ((word & 0x8080808080808080ULL) != 0) break;
            p += 8;
        }
        if (p >= end) break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        // n is the number of continuation bytes and min the smallest code point that needs this
        // length. C3 A9 gives 3 << 6 | 0x29 = 0xE9, which is above 0x80 and passes; C0 80 gives 0,
        // which is below min and is refused as overlong.
        if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; min = 0x80; }
        else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; min = 0x800; }
        else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; min = 0x10000; }
        else return false;
        // The lead byte and its n continuation bytes must all lie inside the text, so a sequence
        // cut off at the end fails before p[i] could read past it.
        if (static_cast<std::size_t>(end - p) <= n) return false;
        for (std::size_t i = 1; i <= n; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            cp = cp << 6 | (p[i] & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        p += n + 1;
    }
    return true;
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The double of a number token, correctly rounded. Underflow gives zero;
// overflow gives nullopt.
std::optional<double> token_to_double(std::string_view text) {
    double value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc{} && ptr == last) return value;
    // from_chars uses this one code for both overflow and underflow and leaves value unchanged, so
    // the text itself has to tell the two apart.
    if (ec != std::errc::result_out_of_range) return std::nullopt;
    // Out of range either way; decide by the decimal magnitude of the
    // leading significant digit.
    const bool negative = !text.empty() && text[0] == '-';
    std::string_view t = negative ? text.substr(1) : text;
    long long exponent = 0;
    std::size_t e = t.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::string_view ex = t.substr(e + 1);
        bool neg = false;
        if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) { neg = ex[0] == '-'; ex.remove_prefix(1); }
        // The early break bounds the sum at roughly ten billion, so an exponent with thousands of
        // digits cannot overflow long long.
        for (char c : ex) {
            exponent = exponent * 10 + (c - '0');
            if (exponent > 1'000'000'000LL) break;
        }
        if (neg) exponent = -exponent;
        t = t.substr(0, e);
    }
    const std::size_t dot = t.find('.');
    const std::size_t int_len = dot == std::string_view::npos ? t.size() : dot;
    long long first_nonzero = -1;
    std::size_t index = 0;
    // index counts digits without the dot, so first_nonzero can be compared with int_len below.
    for (char c : t) {
        if (c == '.') continue;
        if (c != '0') { first_nonzero = static_cast<long long>(index); break; }
        ++index;
    }
    if (first_nonzero < 0) return negative ? -0.0 : 0.0;
    // The power of ten of the first nonzero digit. For 123e400 it is 3 - 1 - 0 + 400 = 402, an
    // overflow. For 0.001e-400 it is 1 - 1 - 3 - 400 = -403, so the result is zero.
    const long long magnitude = static_cast<long long>(int_len) - 1 - first_nonzero + exponent;
    if (magnitude > 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
}

}  // namespace

Unexpected Number::unexpected() const noexcept {
    switch (form) {
        case Form::Unsigned: return Unexpected::of_unsigned(unsigned_value);
        case Form::Signed: return Unexpected::of_signed(signed_value);
        case Form::Float: break;
    }
    return Unexpected::of_float(float_value);
}

Error Reader::position_error(std::string_view message, std::size_t at) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = at < m_input.size() ? at : m_input.size();
    for (std::size_t i = 0; i < end; ++i) {
        if (m_input[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return Error{std::string(message), line, end - line_start};
}

Error Reader::error_here(std::string_view message) const { return position_error(message, m_pos); }

// For a byte that was looked at but not consumed. Adding one gives the column that error_here
// gives once the byte has been consumed, so both point just past the offending byte; at the end of
// input there is no byte to count.
Error Reader::error_at_peek(std::string_view message) const {
    return position_error(message, m_pos < m_input.size() ? m_pos + 1 : m_input.size());
}

// An error that already has a position keeps it, since the place where it arose is more exact than
// the current m_pos.
Error Reader::place(Error error) const {
    if (error.placed()) return error;
    return position_error(error.message, m_pos);
}

void Reader::skip_whitespace() noexcept {
    while (m_pos < m_input.size() && is_ws(m_input[m_pos])) ++m_pos;
}

// The skipped whitespace is consumed for good, so on return m_pos is on the byte reported. Going
// through unsigned char keeps bytes from 0x80 up positive; otherwise 0xFF would look like the -1
// that means end of input where char is signed.
int Reader::peek_byte() noexcept {
    skip_whitespace();
    return m_pos < m_input.size() ? static_cast<unsigned char>(m_input[m_pos]) : -1;
}

// Judges by the first byte alone and consumes no part of the value. Text such as nope is reported
// as Kind::Null and fails only when it is read.
Result<Kind> Reader::peek_kind() {
    const int c = peek_byte();
    switch (c) {
        case -1: return error_at_peek(messages::EOF_VALUE);
        case 'n': return Kind::Null;
        case 't': case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) return Kind::Number;
            return error_at_peek(messages::EXPECTED_VALUE);
    }
}

// The caller has consumed the first letter and passes the remaining ones. What follows the word is
// not looked at: in truex the x is left for the next call to refuse. A wrong byte is consumed
// before the error is made, so the column includes it.
Status Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (m_pos >= m_input.size()) return error_here(messages::EOF_VALUE);
        const char got = m_input[m_pos++];
        if (got != expected) return error_here(messages::EXPECTED_IDENT);
    }
    return {};
}

// number := '-'? int frac? exp?. Integers are kept exactly while they fit
// 64 bits; from the first digit that would overflow, the token is a float.
Result<Number> Reader::parse_number(bool positive, std::size_t start) {
    // A minus sign is already consumed here, with positive false; start is the offset of the whole
    // token, sign included, so that n.text covers it for token_to_double.
    Number n;
    if (m_pos >= m_input.size()) return error_here(messages::EOF_VALUE);
    const char first = m_input[m_pos++];
    std::uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
        // JSON allows no leading zeros, so 01 is refused, while 0, 0.5 and 0e1 go on.
        if (m_pos < m_input.size() && is_digit(m_input[m_pos])) return error_at_peek(messages::INVALID_NUMBER);
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (m_pos < m_input.size() && is_digit(m_input[m_pos])) {
            const auto digit = static_cast<std::uint64_t>(m_input[m_pos] - '0');
            if (!is_float) {
                // Tests significand * 10 + digit against the maximum 18446744073709551615 without
                // overflowing. With significand at 1844674407370955161 a digit of 5 still fits,
                // but for 6 the right side drops to 1844674407370955160 and the token becomes a
                // float. Later digits are then only passed over, because token_to_double reads
                // them from the text.
                if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
                else significand = significand * 10 + digit;
            }
            ++m_pos;
        }
    } else {
        return error_here(messages::INVALID_NUMBER);
    }
    if (m_pos < m_input.size() && m_input[m_pos] == '.') {
        is_float = true;
        ++m_pos;
        const std::size_t digits = m_pos;
        while (m_pos < m_input.size() && is_digit(m_input[m_pos])) ++m_pos;
        // At least one digit must follow the dot; 1. is refused with one message at the end of
        // input and another before a further byte.
        if (m_pos == digits) {
            if (m_pos < m_input.size()) return error_at_peek(messages::INVALID_NUMBER);
            return error_at_peek(messages::EOF_VALUE);
        }
    }
    if (m_pos < m_input.size() && (m_input[m_pos] == 'e' || m_input[m_pos] == 'E')) {
        is_float = true;
        ++m_pos;
        if (m_pos < m_input.size() && (m_input[m_pos] == '+' || m_input[m_pos] == '-')) ++m_pos;
        if (m_pos >= m_input.size()) return error_here(messages::EOF_VALUE);
        if (!is_digit(m_input[m_pos++])) return error_here(messages::INVALID_NUMBER);
        while (m_pos < m_input.size() && is_digit(m_input[m_pos])) ++m_pos;
    }
    n.text = m_input.substr(start, m_pos - start);
    if (!is_float) {
        if (positive) {
            n.form = Number::Form::Unsigned;
            n.unsigned_value = significand;
            return n;
        }
        // The bound is 2^63 because the lowest int64 is -2^63; anything further down, such as
        // -9223372036854775809, becomes a float. Zero is left out so that -0 also becomes a float
        // and keeps its sign.
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            n.form = Number::Form::Signed;
            // Negates in unsigned arithmetic, since 2^63 has no positive int64 to negate. For 5,
            // ~5 + 1 is 2^64 - 5, which converts to -5.
            n.signed_value = static_cast<std::int64_t>(~significand + 1);
            return n;
        }
    }
    const auto value = token_to_double(n.text);
    // Only overflow ends here, as with 1e999; a number too small for a double has already become
    // zero.
    if (!value) return error_here(messages::NUMBER_OUT_OF_RANGE);
    n.form = Number::Form::Float;
    n.float_value = *value;
    return n;
}

Result<std::uint16_t> Reader::decode_hex_escape() {
    // The subtraction cannot wrap, because m_pos is only advanced past bytes that exist.
    if (m_input.size() - m_pos < 4) {
        // With fewer than four bytes left the string cannot be complete, so the error is placed at
        // the end of the input.
        m_pos = m_input.size();
        return error_here(messages::EOF_STRING);
    }
    std::uint16_t n = 0;
    for (int i = 0; i < 4; ++i) {
        // The digit is consumed before it is tested, so that the error's column includes it.
        const int v = hex_value(m_input[m_pos++]);
        if (v < 0) return error_here(messages::INVALID_ESCAPE);
        n = static_cast<std::uint16_t>(n << 4 | v);
    }
    return n;
}

// Appends c to m_scratch as UTF-8. The caller must pass a code point up to 0x10FFFF that is not a
// surrogate, since neither is checked here. 0x20AC takes the three-byte branch and gives E2 82 AC.
void Reader::push_code_point(std::uint32_t c) {
    if (c < 0x80) {
        m_scratch += static_cast<char>(c);
    } else if (c < 0x800) {
        m_scratch += static_cast<char>(0xc0 | (c >> 6));
        m_scratch += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        m_scratch += static_cast<char>(0xe0 | (c >> 12));
        m_scratch += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        m_scratch += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        m_scratch += static_cast<char>(0xf0 | (c >> 18));
        m_scratch += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        m_scratch += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        m_scratch += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// A \u escape of a decoded string: a surrogate must come as a leading one
// followed at once by an escaped trailing one.
Status Reader::parse_unicode_escape() {
    auto first = decode_hex_escape();
    if (!first) return std::move(first).error();
    const std::uint32_t n1 = *first;
    // A trailing surrogate with no leading one before it cannot form a character.
    if (n1 >= 0xdc00 && n1 <= 0xdfff) return error_here(messages::LONE_SURROGATE);
    if (n1 < 0xd800 || n1 > 0xdbff) {
        push_code_point(n1);
        return {};
    }
    if (m_pos >= m_input.size()) return error_here(messages::EOF_STRING);
    // From here a leading surrogate is pending, so the next two bytes must be a backslash and a u.
    // Each is consumed before its test, which puts the error just past the wrong byte.
    if (m_input[m_pos++] != '\\') return error_here(messages::END_OF_HEX_ESCAPE);
    if (m_pos >= m_input.size()) return error_here(messages::EOF_STRING);
    if (m_input[m_pos++] != 'u') return error_here(messages::END_OF_HEX_ESCAPE);
    auto second = decode_hex_escape();
    if (!second) return std::move(second).error();
    const std::uint32_t n2 = *second;
    if (n2 < 0xdc00 || n2 > 0xdfff) return error_here(messages::LONE_SURROGATE);
    // Each surrogate carries ten bits, and the pair counts from 0x10000. For D83D DE00 this is
    // 0x3D << 10 = 0xF400, plus 0x200 = 0xF600, plus 0x10000 = 0x1F600.
    push_code_point((((n1 - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
    return {};
}

// Called with the backslash already consumed. It appends to m_scratch, so parse_str must first
// have cleared it and copied the plain text that precedes the escape.
Status Reader::parse_escape() {
    if (m_pos >= m_input.size()) return error_here(messages::EOF_STRING);
    switch (m_input[m_pos++]) {
        case '"': m_scratch += '"'; break;
        case '\\': m_scratch += '\\'; break;
        case '/': m_scratch += '/'; break;
        case 'b': m_scratch += '\b'; break;
        case 'f': m_scratch += '\f'; break;
        case 'n': m_scratch += '\n'; break;
        case 'r': m_scratch += '\r'; break;
        case 't': m_scratch += '\t'; break;
        case 'u': return parse_unicode_escape();
        default: return error_here(messages::INVALID_ESCAPE);
    }
    return {};
}

// Called just after the opening quote.
Result<std::string_view> Reader::parse_str() {
    // start is the first byte not yet copied to m_scratch, and copied tells whether an escape has
    // been met. For ab\ncd the backslash moves ab to m_scratch, parse_escape appends the newline,
    // start moves to c, and the closing quote appends cd. A string without escapes is returned as
    // a slice of the input with no copy.
    std::size_t start = m_pos;
    bool copied = false;
    for (;;) {
        while (m_pos < m_input.size() && !string_special(static_cast<unsigned char>(m_input[m_pos]))) ++m_pos;
        if (m_pos >= m_input.size()) return error_here(messages::EOF_STRING);
        const char c = m_input[m_pos];
        if (c == '"') {
            std::string_view out;
            if (!copied) {
                out = m_input.substr(start, m_pos - start);
            } else {
                m_scratch.append(m_input.data() + start, m_pos - start);
                out = m_scratch;
            }
            ++m_pos;
            // Checked on the finished text, with m_pos already past the quote, so the error points
            // at the end of the string and not at the bad byte. Escapes append whole characters,
            // so they cannot complete a broken raw sequence next to them.
            if (!valid_utf8(out)) return error_here(messages::INVALID_UNICODE);
            return out;
        }
        if (c == '\\') {
            if (!copied) {
                // Cleared at the first escape and not at the start of the string, so reading a
                // plain string leaves an earlier view into m_scratch intact. This line is where
                // such a view stops being usable.
                m_scratch.clear();
                copied = true;
            }
            m_scratch.append(m_input.data() + start, m_pos - start);
            ++m_pos;
            if (auto s = parse_escape(); !s) return std::move(s).error();
            start = m_pos;
            continue;
        }
        // Steps over the control character so that the column from error_here includes it.
        ++m_pos;
        return error_here(messages::CONTROL_CHARACTER);
    }
}

// Has to accept the same escape letters as parse_escape, or a string could pass when skipped and
// fail when read. It writes nothing to m_scratch, so skipping a value does not disturb views
// returned earlier.
Status Reader::ignore_escape() {
    if (m_pos >= m_input.size()) return error_here(messages::EOF_STRING);
    switch (m_input[m_pos++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return {};
        case 'u': {
            auto n = decode_hex_escape();
            if (!n) return std::move(n).error();
            return {};
        }
        default: return error_here(messages::INVALID_ESCAPE);
    }
}

// A skipped string is checked for its grammar only: escapes must be well
// formed, but surrogate pairing and UTF-8 are not judged.
Status Reader::ignore_str() {
    for (;;) {
        while (m_pos < m_input.size() && !string_special(static_cast<unsigned char>(m_input[m_pos]))) ++m_pos;
        if (m_pos >= m_input.size()) return error_here(messages::EOF_STRING);
        const char c = m_input[m_pos++];
        if (c == '"') return {};
        if (c == '\\') {
            if (auto s = ignore_escape(); !s) return s;
            continue;
        }
        return error_here(messages::CONTROL_CHARACTER);
    }
}

// The grammar check of a skipped number: no value is computed, so no range
// applies.
Status Reader::ignore_number() {
    // The caller has consumed any minus sign. At the end of input the zero byte matches neither
    // digit branch, so a lone minus gives INVALID_NUMBER, where parse_number reports EOF_VALUE. As
    // no value is computed, 1e999 passes here although read_number refuses it.
    const char first = m_pos < m_input.size() ? m_input[m_pos++] : '\0';
    if (first == '0') {
        if (m_pos < m_input.size() && is_digit(m_input[m_pos])) return error_at_peek(messages::INVALID_NUMBER);
    } else if (first >= '1' && first <= '9') {
        while (m_pos < m_input.size() && is_digit(m_input[m_pos])) ++m_pos;
    } else {
        return error_here(messages::INVALID_NUMBER);
    }
    if (m_pos < m_input.size() && m_input[m_pos] == '.') {
        ++m_pos;
        const std::size_t digits = m_pos;
        while (m_pos < m_input.size() && is_digit(m_input[m_pos])) ++m_pos;
        if (m_pos == digits) return error_at_peek(messages::INVALID_NUMBER);
    }
    if (m_pos < m_input.size() && (m_input[m_pos] == 'e' || m_input[m_pos] == 'E')) {
        ++m_pos;
        if (m_pos < m_input.size() && (m_input[m_pos] == '+' || m_input[m_pos] == '-')) ++m_pos;
        if (m_pos >= m_input.size() || !is_digit(m_input[m_pos])) {
            // A wrong byte is consumed so that the column includes it; at the end of input there
            // is none to consume.
            if (m_pos < m_input.size()) ++m_pos;
            return error_here(messages::INVALID_NUMBER);
        }
        while (m_pos < m_input.size() && is_digit(m_input[m_pos])) ++m_pos;
    }
    return {};
}

Result<std::string_view> Reader::read_string(std::string_view expected) {
    const int c = peek_byte();
    if (c == -1) return error_at_peek(messages::EOF_VALUE);
    if (c != '"') return invalid_type(expected);
    ++m_pos;
    return parse_str();
}

Result<bool> Reader::read_bool(std::string_view expected) {
    const int c = peek_byte();
    if (c == -1) return error_at_peek(messages::EOF_VALUE);
    if (c == 't') {
        // The first letter has selected the word, so parse_ident checks only the rest.
        ++m_pos;
        if (auto s = parse_ident("rue"); !s) return std::move(s).error();
        return true;
    }
    if (c == 'f') {
        ++m_pos;
        if (auto s = parse_ident("alse"); !s) return std::move(s).error();
        return false;
    }
    return invalid_type(expected);
}

Status Reader::read_null(std::string_view expected) {
    const int c = peek_byte();
    if (c == -1) return error_at_peek(messages::EOF_VALUE);
    if (c != 'n') return invalid_type(expected);
    ++m_pos;
    return parse_ident("ull");
}

Result<Number> Reader::read_number(std::string_view expected) {
    const int c = peek_byte();
    if (c == -1) return error_at_peek(messages::EOF_VALUE);
    // Taken after peek_byte has passed the whitespace, so the token's text begins at its sign or
    // first digit.
    const std::size_t start = m_pos;
    if (c == '-') {
        ++m_pos;
        return parse_number(false, start);
    }
    // The digit is left unread because parse_number consumes and checks the first digit itself.
    if (is_digit(static_cast<char>(c))) return parse_number(true, start);
    return invalid_type(expected);
}

// Reads plain decimal digits only and stops at the first other byte: for 1.5 it returns 1 with
// m_pos on the dot, which the next has_next or finish call refuses. A minus sign is out of range
// at once, even in -0. A value of another kind gives INVALID_NUMBER, not the type error that
// read_number builds.
Result<unsigned __int128> Reader::read_u128() {
    const int c = peek_byte();
    if (c == '-') return error_at_peek(messages::NUMBER_OUT_OF_RANGE);
    if (c == -1) return error_at_peek(messages::EOF_VALUE);
    const char first = m_input[m_pos++];
    if (first == '0') {
        if (m_pos < m_input.size() && is_digit(m_input[m_pos])) return error_at_peek(messages::INVALID_NUMBER);
        return static_cast<unsigned __int128>(0);
    }
    if (first < '1' || first > '9') return error_here(messages::INVALID_NUMBER);
    unsigned __int128 value = static_cast<unsigned __int128>(first - '0');
    bool overflow = false;
    constexpr unsigned __int128 MAX = ~static_cast<unsigned __int128>(0);
    while (m_pos < m_input.size() && is_digit(m_input[m_pos])) {
        const auto digit = static_cast<unsigned>(m_input[m_pos] - '0');
        // The same test as in parse_number, done before the multiplication so that value cannot
        // wrap. Digits are still consumed after an overflow, which places the error at the end of
        // the number.
        if (value > (MAX - digit) / 10) overflow = true;
        else if (!overflow) value = value * 10 + digit;
        ++m_pos;
    }
    if (overflow) return error_here(messages::NUMBER_OUT_OF_RANGE);
    return value;
}

// Builds the error for a value of the wrong kind. A scalar is parsed in full so that the message
// can describe it, which leaves the error's position after it; if the scalar is malformed, its own
// syntax error is returned instead. A container is named from its bracket alone and m_pos stays
// there. The json:: prefix is needed because this member hides the free function of the same name.
Error Reader::invalid_type(std::string_view expected) {
    const int c = peek_byte();
    switch (c) {
        case 'n': {
            ++m_pos;
            if (auto s = parse_ident("ull"); !s) return std::move(s).error();
            return place(json::invalid_type(Unexpected::unit(), expected));
        }
        case 't': {
            ++m_pos;
            if (auto s = parse_ident("rue"); !s) return std::move(s).error();
            return place(json::invalid_type(Unexpected::of_bool(true), expected));
        }
        case 'f': {
            ++m_pos;
            if (auto s = parse_ident("alse"); !s) return std::move(s).error();
            return place(json::invalid_type(Unexpected::of_bool(false), expected));
        }
        case '"': {
            ++m_pos;
            auto s = parse_str();
            if (!s) return std::move(s).error();
            return place(json::invalid_type(Unexpected::of_str(*s), expected));
        }
        case '[': return place(json::invalid_type(Unexpected::seq(), expected));
        case '{': return place(json::invalid_type(Unexpected::map(), expected));
        default: break;
    }
    if (c == '-' || (c != -1 && is_digit(static_cast<char>(c)))) {
        const std::size_t start = m_pos;
        if (c == '-') ++m_pos;
        // positive is false after a minus sign, and start still includes that sign, as
        // parse_number expects.
        auto n = parse_number(c != '-', start);
        if (!n) return std::move(n).error();
        return place(json::invalid_type(n->unexpected(), expected));
    }
    return error_at_peek(messages::EXPECTED_VALUE);
}

// Differs from invalid_type only for containers, which are entered first so that the error lands
// past the opening bracket: for [] it is placed after the closing bracket, for [1] just before the
// 1. Entering can itself fail, and then the depth error is returned in place of the type error.
Error Reader::invalid_type_any(std::string_view expected) {
    const int c = peek_byte();
    if (c == '[') {
        if (auto s = begin_array(expected); !s) return std::move(s).error();
        (void)end_array();  // only moves the position the error is placed at
        return place(json::invalid_type(Unexpected::seq(), expected));
    }
    if (c == '{') {
        if (auto s = begin_object(expected); !s) return std::move(s).error();
        (void)end_object();  // only moves the position the error is placed at
        return place(json::invalid_type(Unexpected::map(), expected));
    }
    return invalid_type(expected);
}

// Starting from a remaining depth of 3, two nested containers open and the third brings the count
// to 0 and fails. It runs before the bracket is consumed, so the error points at the bracket.
// Every successful call needs its leave_level, which end_array and end_object make.
Status Reader::enter_level() {
    if (--m_remaining_depth == 0) return error_at_peek(messages::RECURSION_LIMIT);
    return {};
}

Status Reader::begin_array(std::string_view expected) {
    const int c = peek_byte();
    if (c == -1) return error_at_peek(messages::EOF_VALUE);
    if (c != '[') return invalid_type(expected);
    if (auto s = enter_level(); !s) return s;
    ++m_pos;
    // Tells has_next_element that no comma is due before the next item.
    m_first = true;
    return {};
}

// On true m_pos is at the element, with any comma consumed; on false it is still on the closing
// bracket, which end_array takes. For [1,2] the calls give true, true, false, provided the caller
// consumes each element in between. The first element is not examined, so [,1] gives true and
// fails when its value is read.
Result<bool> Reader::has_next_element() {
    const int c = peek_byte();
    if (c == -1) return error_at_peek(messages::EOF_LIST);
    if (c == ']') return false;
    if (m_first) {
        m_first = false;
        return true;
    }
    if (c != ',') return error_at_peek(messages::EXPECTED_LIST_COMMA_OR_END);
    ++m_pos;
    // The comma is already consumed, so look past it here, where a closing bracket can still be
    // reported as a trailing comma.
    const int next = peek_byte();
    if (next == ']') return error_at_peek(messages::TRAILING_COMMA);
    if (next == -1) return error_at_peek(messages::EOF_VALUE);
    return true;
}

// The level is left before the bracket is checked, so the depth is given back on errors too. A
// caller that stops early does not get the rest skipped: with elements remaining, this fails.
Status Reader::end_array() {
    leave_level();
    const int c = peek_byte();
    if (c == ']') {
        ++m_pos;
        return {};
    }
    if (c == ',') {
        // The comma is consumed only to choose the message: [1,] is a trailing comma, while [1,2]
        // closed after the 1 has trailing characters.
        ++m_pos;
        if (peek_byte() == ']') return error_at_peek(messages::TRAILING_COMMA);
        return error_at_peek(messages::TRAILING_CHARACTERS);
    }
    if (c == -1) return error_at_peek(messages::EOF_LIST);
    return error_at_peek(messages::TRAILING_CHARACTERS);
}

Status Reader::begin_object(std::string_view expected) {
    const int c = peek_byte();
    if (c == -1) return error_at_peek(messages::EOF_VALUE);
    if (c != '{') return invalid_type(expected);
    if (auto s = enter_level(); !s) return s;
    ++m_pos;
    m_first = true;
    return {};
}

// On true m_pos is on the key's opening quote. The caller must then call read_key and read_colon
// and consume one value before asking again, since the next call expects a comma or the closing
// brace.
Result<bool> Reader::has_next_key() {
    const int c = peek_byte();
    if (c == -1) return error_at_peek(messages::EOF_OBJECT);
    if (c == '}') return false;
    if (m_first) {
        m_first = false;
        if (c == '"') return true;
        return error_at_peek(messages::KEY_MUST_BE_STRING);
    }
    if (c != ',') return error_at_peek(messages::EXPECTED_OBJECT_COMMA_OR_END);
    ++m_pos;
    const int next = peek_byte();
    if (next == '"') return true;
    if (next == '}') return error_at_peek(messages::TRAILING_COMMA);
    if (next == -1) return error_at_peek(messages::EOF_VALUE);
    return error_at_peek(messages::KEY_MUST_BE_STRING);
}

// The key may be a view into m_scratch, so it has to be matched or copied before the value is
// read: an escaped string there would overwrite it.
Result<std::string_view> Reader::read_key() {
    // has_next_key left the reader on the opening quote.
    ++m_pos;
    return parse_str();
}

Status Reader::read_colon() {
    const int c = peek_byte();
    if (c == ':') {
        ++m_pos;
        return {};
    }
    if (c == -1) return error_at_peek(messages::EOF_OBJECT);
    return error_at_peek(messages::EXPECTED_COLON);
}

Status Reader::end_object() {
    leave_level();
    const int c = peek_byte();
    if (c == '}') {
        ++m_pos;
        return {};
    }
    // Unlike end_array, this reports a trailing comma without looking at what follows it.
    if (c == ',') return error_at_peek(messages::TRAILING_COMMA);
    if (c == -1) return error_at_peek(messages::EOF_OBJECT);
    return error_at_peek(messages::TRAILING_CHARACTERS);
}

// Iterative skip: the open brackets are kept in a stack of bits so that no
// nesting depth can exhaust the call stack.
Status Reader::skip_value() {
    // Costs one bit per level and leaves m_remaining_depth alone, so the limit in enter_level does
    // not apply to skipped values.
    std::vector<std::uint64_t> stack;  // one bit per open container: 1 = object
    std::size_t depth = 0;
    auto push = [&](bool object) {
        // Adds a word when depth reaches a multiple of 64 for the first time; words are kept after
        // a pop and used again.
        if (depth / 64 >= stack.size()) stack.push_back(0);
        const std::uint64_t bit = std::uint64_t{1} << (depth % 64);
        // The bit is written for arrays too, because closing a container only lowers depth and
        // leaves its old bit behind. In [{},[]] the second inner container reuses the bit of the
        // first.
        if (object) stack[depth / 64] |= bit;
        else stack[depth / 64] &= ~bit;
        ++depth;
    };
    // Needs depth > 0; the loop returns as soon as depth is 0, before this could be called.
    auto top_is_object = [&] { return (stack[(depth - 1) / 64] >> ((depth - 1) % 64) & 1) != 0; };

    // Each round takes one value, then closes brackets, then takes the key and colon if another
    // member follows. For {"a":[1]} the first round opens the object and reads the key, the second
    // opens the array, and the third reads 1 and closes both, which returns.
    for (;;) {
        // A value.
        const int c = peek_byte();
        bool opened = false;
        switch (c) {
            case -1: return error_at_peek(messages::EOF_VALUE);
            case 'n': ++m_pos; if (auto s = parse_ident("ull"); !s) return s; break;
            case 't': ++m_pos; if (auto s = parse_ident("rue"); !s) return s; break;
            case 'f': ++m_pos; if (auto s = parse_ident("alse"); !s) return s; break;
            case '"': ++m_pos; if (auto s = ignore_str(); !s) return s; break;
            case '[': case '{': push(c == '{'); ++m_pos; opened = true; break;
            default:
                if (c == '-') {
                    ++m_pos;
                    if (auto s = ignore_number(); !s) return s;
                } else if (is_digit(static_cast<char>(c))) {
                    if (auto s = ignore_number(); !s) return s;
                } else {
                    return error_at_peek(messages::EXPECTED_VALUE);
                }
        }
        // A scalar at the outermost level is the whole value.
        if (depth == 0) return {};
        // After a value, or just inside a container: close brackets, or find
        // the comma that leads to the next item.
        bool accept_comma = !opened;
        for (;;) {
            const int d = peek_byte();
            const bool object = top_is_object();
            if (d == ',' && accept_comma) {
                // A bracket straight after this comma is not accepted: [1,] fails as a missing
                // value in the next round, and {"a":1,} as a missing key below.
                ++m_pos;
                break;
            }
            // The bracket must match the innermost container, so the brace in [1} falls through to
            // the comma error.
            if ((d == ']' && !object) || (d == '}' && object)) {
                ++m_pos;
                if (--depth == 0) return {};
                // The container just closed is itself a finished value of its parent, so a comma
                // may now follow.
                accept_comma = true;
                continue;
            }
            if (d == -1) return error_at_peek(object ? messages::EOF_OBJECT : messages::EOF_LIST);
            if (accept_comma)
                return error_at_peek(object ? messages::EXPECTED_OBJECT_COMMA_OR_END : messages::EXPECTED_LIST_COMMA_OR_END);
            // Only reached just inside a fresh container, where the first item comes without a
            // comma. A stray comma, as in [,1], also gets here and then fails as a value or key.
            break;
        }
        if (top_is_object()) {
            const int k = peek_byte();
            if (k == -1) return error_at_peek(messages::EOF_OBJECT);
            if (k != '"') return error_at_peek(messages::KEY_MUST_BE_STRING);
            ++m_pos;
            if (auto s = ignore_str(); !s) return s;
            const int colon = peek_byte();
            if (colon == -1) return error_at_peek(messages::EOF_OBJECT);
            if (colon != ':') return error_at_peek(messages::EXPECTED_COLON);
            ++m_pos;
        }
    }
}

// To be called after the outermost value; whitespace may follow it, but no other byte.
Status Reader::finish() {
    if (peek_byte() != -1) return error_at_peek(messages::TRAILING_CHARACTERS);
    return {};
}

}  // namespace tessaril::json
