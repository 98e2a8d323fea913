/*
 * Turns integers, booleans, text and raw bytes into the text forms that debug strings of larger
 * types are put together from. Each function works from its arguments alone and returns a new
 * string.
 */
#include "tessaril/core_types/debug.hpp"

namespace qor_rarodadezuva_core_types {

std::string debug_string(std::uint64_t v) { return std::to_string(v); }
std::string debug_string(std::uint32_t v) { return std::to_string(v); }
std::string debug_string(std::int64_t v) { return std::to_string(v); }
std::string debug_string(bool v) { return v ? "true" : "false"; }

std::string debug_string(std::string_view v) {
    std::string out = "\"";
    for (char c : v) {
        // Only a quote or a backslash gains a leading backslash; other bytes are copied unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string debug_bytes(const std::uint8_t* data, std::size_t size) {
    std::string out = "[";
    for (std::size_t i = 0; i < size; ++i) {
        // The separator goes before each byte but the first, so bytes 1 and 255 give [1, 255] and
        // no bytes give [].
        if (i != 0) out += ", ";
        out += std::to_string(data[i]);
    }
    out += "]";
    return out;
}

std::string lower_hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first, and two digits even for small bytes: 10 gives 0a.
        out += DIGITS[data[i] >> 4];
        out += DIGITS[data[i] & 0xf];
    }
    return out;
}

std::string quoted_lower_hex(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve(size * 2 + 2);
    out.push_back('"');
    out.append(lower_hex(data, size));
    out.push_back('"');
    return out;
}

}  // namespace qor_rarodadezuva_core_types
