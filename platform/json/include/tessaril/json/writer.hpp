#pragma once
// A compact JSON writer: no whitespace anywhere, keys in the order the
// caller writes them. It appends to a caller's string, so one buffer can
// collect several values (a record inside a message, a list of records).
//
// The writer checks nothing: the caller pairs begin_* with end_* and writes
// a key before each object member. Not thread-safe; cheap to construct.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace tessaril::json {

class Writer {
public:
    explicit Writer(std::string& out) noexcept : m_out(out) {}

    void begin_object() { separate(); m_out += '{'; m_need_comma = false; }
    void end_object() { m_out += '}'; m_need_comma = true; }
    void begin_array() { separate(); m_out += '['; m_need_comma = false; }
    void end_array() { m_out += ']'; m_need_comma = true; }
    /// A member name and its colon; the value follows.
    void key(std::string_view name);

    /// A string with the quote, the backslash and control characters
    /// escaped (\" \\ \n \r \t \b \f, \u00XX for the rest); other bytes,
    /// UTF-8 included, are written as they are.
    void string(std::string_view text);
    void u64(std::uint64_t value);
    void u128(unsigned __int128 value);
    void i64(std::int64_t value);
    void boolean(bool value);
    void null();
    /// A fragment that is already JSON text (a number token, a nested value
    /// written elsewhere), inserted as one value.
    void raw(std::string_view fragment);

    /// Appends `size` bytes for one value and returns them for the caller to
    /// fill with JSON text (a quoted hex string, say) without a temporary.
    [[nodiscard]] char* raw_space(std::size_t size) {
        separate();
        const std::size_t at = m_out.size();
        m_out.resize(at + size);
        m_need_comma = true;
        return m_out.data() + at;
    }

    [[nodiscard]] std::string& out() noexcept { return m_out; }

private:
    void separate() {
        if (m_need_comma) m_out += ',';
    }

    std::string& m_out;
    bool m_need_comma = false;
};

/// `text` as a quoted, escaped JSON string appended to `out`.
void append_escaped(std::string& out, std::string_view text);

// Writers by type, the counterparts of the read_value overloads, so record
// writers compose the same way record readers do.
inline void write_value(Writer& w, std::uint8_t v) { w.u64(v); }
inline void write_value(Writer& w, std::uint32_t v) { w.u64(v); }
inline void write_value(Writer& w, std::uint64_t v) { w.u64(v); }
inline void write_value(Writer& w, unsigned __int128 v) { w.u128(v); }
inline void write_value(Writer& w, bool v) { w.boolean(v); }
inline void write_value(Writer& w, std::string_view v) { w.string(v); }
inline void write_value(Writer& w, const std::string& v) { w.string(v); }
inline void write_value(Writer& w, const char* v) { w.string(v); }

/// null when absent.
template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
    if (v) write_value(w, *v);
    else w.null();
}

/// A JSON array of the items; [] when empty.
template <class T>
void write_value(Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const auto& item : items) write_value(w, item);
    w.end_array();
}

}  // namespace tessaril::json
