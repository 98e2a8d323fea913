#pragma once
// UTF-8: encoding one code point, well-formedness, Unicode trimming and the
// lossy form that replaces ill-formed sequences.

#include <string>
#include <string_view>

namespace tessaril {

/// Appends the UTF-8 encoding of one code point.
inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

/// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view text) noexcept;

/// `text` without leading and trailing characters of the Unicode White_Space
/// property (ASCII blanks and line ends, U+0085, U+00A0, U+1680,
/// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). `text` must be
/// UTF-8.
[[nodiscard]] std::string_view trim_unicode(std::string_view text) noexcept;

/// The bytes of `text` with every ill-formed UTF-8 sequence replaced by
/// U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

}  // namespace tessaril
