/*
 * Checks, trims and repairs UTF-8 text by way of decode_one, which judges a single sequence and
 * gives its length or 0. The callers differ in what they make of 0: is_utf8 refuses the text,
 * trim_unicode stops trimming there, and utf8_lossy writes U+FFFD and moves on one byte.
 */
#include "tessaril/utf8.hpp"

#include <cstdint>

namespace tessaril {
namespace {

// Decodes the UTF-8 sequence at text[i]; returns its length, or 0 when it is
// ill-formed, and stores the code point.
std::size_t decode_one(std::string_view text, std::size_t i, char32_t& out) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // 0xc0 and 0xc1 could only start overlong forms, and leads above 0xf4 only values past
    // U+10FFFF, so these ranges leave them out.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2, cp = b0 & 0x1f, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3, cp = b0 & 0x0f, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a cut-off sequence.
    if (text.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const std::uint8_t b = byte(i + k);
        if ((b & 0xc0) != 0x80) return 0;
        // For e2 82 ac, cp goes from 0x2 to 0x82 to 0x20ac.
        cp = (cp << 6) | (b & 0x3f);
    }
    // e0 80 80 yields 0, below its min of 0x800, and is refused as overlong.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    out = cp;
    return len;
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

bool is_utf8(std::string_view text) noexcept {
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = decode_one(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view trim_unicode(std::string_view text) noexcept {
    // Leading side: walk forward over white space.
    std::size_t begin = 0;
    char32_t cp = 0;
    while (begin < text.size()) {
        const std::size_t n = decode_one(text, begin, cp);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    // Trailing side: find each character's start by skipping continuation bytes.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) --start;
        const std::size_t n = decode_one(text, start, cp);
        // With "a\x80" the walk back lands on 'a', which decodes to 1 byte where 2 were spanned,
        // so trimming stops.
        if (n != end - start || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = decode_one(text, i, cp);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            // Skipping a single byte means a valid sequence that starts at the next one is still
            // found.
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace tessaril
