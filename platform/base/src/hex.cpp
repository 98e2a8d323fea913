/*
 * Turns bytes into hex digits and back, and words the decoding errors. The encoders write through
 * append; the decoders settle the text's length first and then share decode_digits, which relies
 * on that and stops at the first bad character. A HexError carries just kind, character and
 * position until message() builds the text.
 */
#include "tessaril/hex.hpp"

#include <cstdio>

#include "tessaril/utf8.hpp"

namespace tessaril::hex {
namespace {

constexpr char DIGITS[] = "0123456789abcdef";

// Rust-style debug form of a character: 'a', '\n', '\'', '\u{7f}'.
void append_debug_char(std::string& out, char32_t c) {
    out += '\'';
    switch (c) {
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        case 0: out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                out += buf;
            } else {
                append_utf8(out, c);
            }
    }
    out += '\'';
}

// Needs an even length, since it reads text[i + 1] unchecked, and room for text.size() / 2 bytes
// at out. For "00g0" the byte 0x00 is already stored when 'g' fails at position 2.
Result<void, HexError> decode_digits(std::string_view text, std::uint8_t* out) {
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit_value(text[i]);
        // Going through unsigned char keeps a byte of 0x80 or more from sign-extending into a huge
        // char32_t.
        if (hi < 0)
            return HexError{HexError::Kind::InvalidChar, static_cast<unsigned char>(text[i]), i};
        const int lo = digit_value(text[i + 1]);
        if (lo < 0)
            return HexError{HexError::Kind::InvalidChar, static_cast<unsigned char>(text[i + 1]), i + 1};
        out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return {};
}

}  // namespace

std::string HexError::message() const {
    switch (kind) {
        case Kind::OddLength: return "odd number of digits";
        case Kind::InvalidLength: return "invalid string length";
        case Kind::InvalidChar: {
            std::string s = "invalid character ";
            append_debug_char(s, character);
            s += " at position ";
            s += std::to_string(position);
            return s;
        }
    }
    return "invalid hex";
}

void append(std::string& out, ByteView bytes) {
    const std::size_t start = out.size();
    // Grows once, then fills the new tail; text before start stays. 0xab becomes 'a' (b >> 4) and
    // 'b' (b & 0x0f).
    out.resize(start + bytes.size() * 2);
    char* p = out.data() + start;
    for (std::uint8_t b : bytes) {
        *p++ = DIGITS[b >> 4];
        *p++ = DIGITS[b & 0x0f];
    }
}

std::string encode(ByteView bytes) {
    std::string out;
    append(out, bytes);
    return out;
}

std::string encode_prefixed(ByteView bytes) {
    std::string out = "0x";
    append(out, bytes);
    return out;
}

std::string_view strip_prefix(std::string_view text) noexcept {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    return text;
}

Result<Bytes, HexError> decode(std::string_view text) {
    if (text.size() % 2 != 0) return HexError{HexError::Kind::OddLength};
    Bytes out(text.size() / 2);
    if (auto r = decode_digits(text, out.data()); !r) return std::move(r).error();
    return out;
}

Result<void, HexError> decode_into(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() % 2 != 0) return HexError{HexError::Kind::OddLength};
    // Comparing halves is exact only because odd lengths are already refused: 3 / 2 would pass for
    // one byte.
    if (text.size() / 2 != out.size()) return HexError{HexError::Kind::InvalidLength};
    return decode_digits(text, out.data());
}

}  // namespace tessaril::hex
