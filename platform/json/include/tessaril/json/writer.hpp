#pragma once
// A compact JSON writer: no whitespace anywhere, keys in the order the
// caller writes them. It appends to a caller's string, so one buffer can
// collect several values (a record inside a message, a list of records).
//
// The writer checks nothing: the caller pairs begin_* with end_* and writes
// a key before each object member. Not thread-safe; cheap to construct.

#include <cstdint>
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

}  // namespace tessaril::json
