/*
 * Appends compact JSON to a string, one token at a time. Value methods call separate() first,
 * write their text and set m_need_comma for whatever follows; key() clears it, so the value after
 * the colon gets no comma. Keys and strings share append_escaped.
 */
#include "tessaril/json/writer.hpp"

#include <array>
#include <charconv>

namespace tessaril::json {
namespace {

// 0: written as is; otherwise the letter after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> ESCAPES = [] {
    std::array<char, 256> t{};
    // All control bytes start as 'u'; the lines below override those with a short form. Bytes from
    // 0x80 up stay 0, so UTF-8 passes through unchanged.
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

constexpr char HEX[] = "0123456789abcdef";

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, since a negative char would index outside the table.
        const auto c = static_cast<unsigned char>(text[i]);
        const char esc = ESCAPES[c];
        if (esc == 0) continue;
        // Copies the pending plain run in one go: for `a"b` it writes a, then the escape, and b
        // follows at the end.
        out.append(text.data() + start, i - start);
        out += '\\';
        out += esc;
        if (esc == 'u') {
            out += "00";
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        }
        start = i + 1;
    }
    out.append(text.data() + start, text.size() - start);
    out += '"';
}

void Writer::key(std::string_view name) {
    separate();
    append_escaped(m_out, name);
    m_out += ':';
    m_need_comma = false;
}

void Writer::string(std::string_view text) {
    separate();
    append_escaped(m_out, text);
    m_need_comma = true;
}

void Writer::u64(std::uint64_t value) {
    separate();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;  // 24 bytes hold every u64
    m_out.append(buf, end);
    m_need_comma = true;
}

void Writer::u128(unsigned __int128 value) {
    separate();
    // The largest value has 39 digits. They are filled in from the right, and the do-while still
    // writes one for zero.
    char buf[40];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + static_cast<unsigned>(value % 10));
        value /= 10;
    } while (value != 0);
    m_out.append(p, buf + sizeof buf);
    m_need_comma = true;
}

void Writer::i64(std::int64_t value) {
    separate();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;  // 24 bytes hold every i64
    m_out.append(buf, end);
    m_need_comma = true;
}

void Writer::boolean(bool value) {
    separate();
    m_out += value ? "true" : "false";
    m_need_comma = true;
}

void Writer::null() {
    separate();
    m_out += "null";
    m_need_comma = true;
}

void Writer::raw(std::string_view fragment) {
    // Neither escaped nor checked: the fragment must be one complete JSON value.
    separate();
    m_out += fragment;
    m_need_comma = true;
}

}  // namespace tessaril::json
