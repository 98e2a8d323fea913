#pragma once
// A small JSON document tree for callers that need to look around in a
// value before deciding what it is (JSON-RPC parameters, genesis files,
// tests). Record reading goes through the pull reader instead.
//
// Numbers keep their token text, so no precision is lost and a value writes
// back as it was read. Object members keep their insertion order; a key
// given twice keeps its first position and its last value (found through an
// index once an object grows, so many keys cost linear time).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessaril/json/error.hpp"
#include "tessaril/json/reader.hpp"
#include "tessaril/json/writer.hpp"

namespace tessaril::json {

struct Member;

class Value {
public:
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;
    /// A number as its JSON token text.
    struct NumberText {
        std::string text;
        friend bool operator==(const NumberText&, const NumberText&) = default;
    };

    Value() noexcept;  ///< null
    Value(std::nullptr_t) noexcept;
    Value(bool b);
    Value(std::string s);
    Value(const char* s);
    Value(Array a);
    Value(Object o);
    static Value number(std::uint64_t v);
    static Value number(std::int64_t v);
    /// `token` must be a valid JSON number token.
    static Value number_token(std::string token);

    [[nodiscard]] Kind kind() const noexcept;
    [[nodiscard]] bool is_null() const noexcept { return m_data.index() == 0; }
    [[nodiscard]] const bool* as_bool() const noexcept { return std::get_if<bool>(&m_data); }
    [[nodiscard]] const std::string* as_string() const noexcept { return std::get_if<std::string>(&m_data); }
    [[nodiscard]] const NumberText* as_number() const noexcept { return std::get_if<NumberText>(&m_data); }
    [[nodiscard]] const Array* as_array() const noexcept { return std::get_if<Array>(&m_data); }
    [[nodiscard]] Array* as_array() noexcept { return std::get_if<Array>(&m_data); }
    [[nodiscard]] const Object* as_object() const noexcept { return std::get_if<Object>(&m_data); }
    [[nodiscard]] Object* as_object() noexcept { return std::get_if<Object>(&m_data); }
    /// The number if it is an integer token within range.
    [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
    [[nodiscard]] std::optional<std::int64_t> as_i64() const;

    /// The member `key` of an object, or null when absent or not an object.
    [[nodiscard]] const Value* find(std::string_view key) const noexcept;
    /// Sets member `key` of an object (replacing its value in place if present).
    void set(std::string key, Value value);

    /// Reads one value at the reader's position (nesting limit applies).
    [[nodiscard]] static Result<Value> read(Reader& r);
    /// Parses a whole text: one value, then only whitespace.
    [[nodiscard]] static Result<Value> parse(std::string_view text);
    void write(Writer& w) const;
    /// The compact text.
    [[nodiscard]] std::string dump() const;

    friend bool operator==(const Value&, const Value&);

private:
    [[nodiscard]] static Status read_array(Reader& r, Array& items);

    std::variant<std::monostate, bool, NumberText, std::string, Array, Object> m_data;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

// Defined once Member is complete: clang instantiates the variant's
// destruction of an object's member list in every constructor.
inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) : m_data(b) {}
inline Value::Value(std::string s) : m_data(std::move(s)) {}
inline Value::Value(const char* s) : m_data(std::string(s)) {}
inline Value::Value(Array a) : m_data(std::move(a)) {}
inline Value::Value(Object o) : m_data(std::move(o)) {}

}  // namespace tessaril::json
