#pragma once
// Debug forms for logs: a record prints as its name with its fields in
// structure notation ("Timeout { kind: Prevote, round: Some(2) }"), an enum
// as its variant name with any payload in parentheses, a list in brackets,
// an absent optional as "None" and a present one as "Some(...)", a string
// quoted with its quotes and backslashes escaped.
//
// The hook is an overload of `debug_string(const T&)` found by argument-
// dependent lookup; a context's own types (heights, addresses, value ids,
// votes) provide theirs in their own namespace.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor_rarodadezuva_core_types {

[[nodiscard]] std::string debug_string(std::uint64_t v);
[[nodiscard]] std::string debug_string(std::uint32_t v);
[[nodiscard]] std::string debug_string(std::int64_t v);
[[nodiscard]] std::string debug_string(bool v);
/// A quoted string: "..." with `"` and `\` escaped.
[[nodiscard]] std::string debug_string(std::string_view v);
[[nodiscard]] inline std::string debug_string(const std::string& v) { return debug_string(std::string_view(v)); }
/// Bytes as a list of numbers: [1, 2, 3].
[[nodiscard]] std::string debug_bytes(const std::uint8_t* data, std::size_t size);
[[nodiscard]] inline std::string debug_string(const std::vector<std::uint8_t>& v) {
    return debug_bytes(v.data(), v.size());
}
/// Lower-case hex, no prefix.
[[nodiscard]] std::string lower_hex(const std::uint8_t* data, std::size_t size);
/// Lower-case hex in double quotes, as a string's debug form prints it.
[[nodiscard]] std::string quoted_lower_hex(const std::uint8_t* data, std::size_t size);

template <class T>
[[nodiscard]] std::string debug_string(const std::optional<T>& v);
template <class T>
[[nodiscard]] std::string debug_string(const std::vector<T>& v);

template <class T>
std::string debug_string(const std::optional<T>& v) {
    if (!v) return "None";
    return "Some(" + debug_string(*v) + ")";
}

template <class T>
std::string debug_string(const std::vector<T>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out += ", ";
        out += debug_string(v[i]);
    }
    out += "]";
    return out;
}

/// Builds "Name { a: x, b: y }" ("Name" alone when there are no fields).
class DebugStruct {
public:
    explicit DebugStruct(std::string_view name) : m_out(name) {}
    DebugStruct& field(std::string_view name, const std::string& debug_value) {
        m_out += m_first ? " { " : ", ";
        m_first = false;
        m_out += name;
        m_out += ": ";
        m_out += debug_value;
        return *this;
    }
    [[nodiscard]] std::string finish() {
        if (!m_first) m_out += " }";
        return std::move(m_out);
    }

private:
    std::string m_out;
    bool m_first = true;
};

/// "Name(payload)".
[[nodiscard]] inline std::string debug_tuple(std::string_view name, const std::string& payload) {
    std::string out(name);
    out += '(';
    out += payload;
    out += ')';
    return out;
}

}  // namespace qor_rarodadezuva_core_types
