/*
 * Builds the text of JSON read errors: a message first, and a line and column once the error has
 * been given a place. The factory functions each assemble one message and hand it to a shared
 * helper, which returns the error with line and column zero, so placing it is left to a later
 * step. Type and value errors get their "found" phrase from the description of the unexpected
 * value, which quotes strings and formats floats with the helpers here. Nothing is kept between
 * calls.
 */
#include "tessaril/json/error.hpp"

#include <charconv>
#include <cstdio>

namespace tessaril::json {
namespace {

// A string as the messages quote it: in double quotes, with the quote, the
// backslash and control characters escaped the way Rust's debug form does.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The `continue` statements go on to the next byte of the text, so only bytes without a
        // short escape reach the range checks below.
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            // C1 control characters U+0080..U+009F.
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])));
            out += buf;
            // The second byte is already part of the escape; without this step it would be output
            // again as a stray byte.
            ++i;
        } else {
            // Multi-byte UTF-8 passes through byte by byte, as does a 0xC2 that ends the text.
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

Error make(std::string message) { return Error{std::move(message), 0, 0}; }

}  // namespace

std::string Error::to_string() const {
    // An unplaced error gives its bare message, so no meaningless zero position is shown.
    if (!placed()) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Shortest round-trip digits, laid out plainly when the decimal point falls
// within 16 digits of them and in exponent form otherwise.
std::string format_float(double value) {
    char buf[64];
    // With no precision given, to_chars yields the fewest digits that read back to the same
    // double, such as 1.25e+02.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc{}) return "NaN";
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (!sci.empty() && sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // These must return before the exponent is parsed, since neither contains an 'e'. Infinity
    // keeps its sign, giving "-inf".
    if (sci == "inf" || sci == "nan") return out + (sci == "inf" ? "inf" : "NaN");
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view ex = sci.substr(e + 1);
    const bool negative = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    for (char c : ex) exponent = exponent * 10 + (c - '0');
    if (negative) exponent = -exponent;

    const int length = static_cast<int>(digits.size());
    // For 1.25e+02 the digits are 125 and the exponent 2, so k is 0 and kk is 3.
    const int k = exponent - (length - 1);  // value = digits * 10^k
    const int kk = length + k;              // position of the decimal point
    if (k >= 0 && kk <= 16) {
        // A whole number is padded with zeros and still marked as a float: 1e15 ends in ".0" after
        // 16 digits, while 1e16 has kk 17 and takes the exponent form. Zero gives "0.0".
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 12.5 has digits 125 and kk 2.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Up to four zeros follow the point: 1.234e-05 has kk -4 and becomes 0.00001234, while
        // 1e-06 has kk -5 and stays in exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        // kk - 1 equals the parsed exponent, written without a plus sign or leading zeros: 1e-06
        // becomes "1e-6".
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string Unexpected::to_string() const {
    switch (kind) {
        case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
        case Kind::Signed: return "integer `" + std::to_string(signed_value) + "`";
        case Kind::Float: return "floating point `" + format_float(float_value) + "`";
        case Kind::Str: {
            std::string out = "string ";
            append_quoted(out, text);
            return out;
        }
        case Kind::Unit: return "unit value";
        case Kind::Seq: return "sequence";
        case Kind::Map: return "map";
        case Kind::UnitVariant: return "unit variant";
    }
    // Reached only if `kind` holds none of the values handled above.
    return "unknown";
}

Error custom_error(std::string message) { return make(std::move(message)); }

Error invalid_type(const Unexpected& found, std::string_view expected) {
    std::string m = "invalid type: ";
    m += found.to_string();
    m += ", expected ";
    m += expected;
    return make(std::move(m));
}

Error invalid_value(const Unexpected& found, std::string_view expected) {
    std::string m = "invalid value: ";
    m += found.to_string();
    m += ", expected ";
    m += expected;
    return make(std::move(m));
}

Error invalid_length(std::size_t length, std::string_view expected) {
    std::string m = "invalid length ";
    m += std::to_string(length);
    m += ", expected ";
    m += expected;
    return make(std::move(m));
}

Error missing_field(std::string_view name) {
    std::string m = "missing field `";
    m += name;
    m += '`';
    return make(std::move(m));
}

Error duplicate_field(std::string_view name) {
    std::string m = "duplicate field `";
    m += name;
    m += '`';
    return make(std::move(m));
}

// The wording depends on how many variants there are: none, one alone, two joined by "or", or a
// list in the order given, as in "unknown variant `x`, expected one of `a`, `b`, `c`".
Error unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    std::string m = "unknown variant `";
    m += name;
    m += "`, ";
    if (variants.empty()) {
        m += "there are no variants";
        return make(std::move(m));
    }
    m += "expected ";
    if (variants.size() == 1) {
        m += '`';
        m += variants[0];
        m += '`';
    } else if (variants.size() == 2) {
        m += '`';
        m += variants[0];
        m += "` or `";
        m += variants[1];
        m += '`';
    } else {
        m += "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i > 0) m += ", ";
            m += '`';
            m += variants[i];
            m += '`';
        }
    }
    return make(std::move(m));
}

}  // namespace tessaril::json
