#include "tessaril/json/value.hpp"

#include <charconv>
#include <string>
#include <unordered_map>

namespace tessaril::json {

namespace {
// Objects up to this many members are searched linearly for a repeated key.
constexpr std::size_t LINEAR_MEMBERS = 16;
}  // namespace

Value Value::number(std::uint64_t v) { return number_token(std::to_string(v)); }
Value Value::number(std::int64_t v) { return number_token(std::to_string(v)); }
Value Value::number_token(std::string token) {
    Value out;
    out.m_data = NumberText{std::move(token)};
    return out;
}

Kind Value::kind() const noexcept {
    switch (m_data.index()) {
        case 0: return Kind::Null;
        case 1: return Kind::Bool;
        case 2: return Kind::Number;
        case 3: return Kind::String;
        case 4: return Kind::Array;
        default: return Kind::Object;
    }
}

std::optional<std::uint64_t> Value::as_u64() const {
    const auto* n = as_number();
    if (n == nullptr) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(n->text.data(), n->text.data() + n->text.size(), v);
    if (ec != std::errc{} || p != n->text.data() + n->text.size()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> Value::as_i64() const {
    const auto* n = as_number();
    if (n == nullptr) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(n->text.data(), n->text.data() + n->text.size(), v);
    if (ec != std::errc{} || p != n->text.data() + n->text.size()) return std::nullopt;
    return v;
}

const Value* Value::find(std::string_view key) const noexcept {
    const auto* o = as_object();
    if (o == nullptr) return nullptr;
    for (const auto& m : *o) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

void Value::set(std::string key, Value value) {
    auto* o = as_object();
    if (o == nullptr) {
        m_data = Object{};
        o = as_object();
    }
    for (auto& m : *o) {
        if (m.key == key) {
            m.value = std::move(value);
            return;
        }
    }
    o->push_back(Member{std::move(key), std::move(value)});
}

// Recursion is bounded by the reader's nesting limit.
Result<Value> Value::read(Reader& r) {
    auto kind = r.peek_kind();
    if (!kind) return std::move(kind).error();
    switch (*kind) {
        case Kind::Null: {
            if (auto s = r.read_null(); !s) return std::move(s).error();
            return Value{};
        }
        case Kind::Bool: {
            auto b = r.read_bool();
            if (!b) return std::move(b).error();
            return Value{*b};
        }
        case Kind::Number: {
            auto n = r.read_number("a number");
            if (!n) return std::move(n).error();
            return number_token(std::string(n->text));
        }
        case Kind::String: {
            auto s = r.read_string();
            if (!s) return std::move(s).error();
            return Value{std::string(*s)};
        }
        case Kind::Array: {
            Array items;
            auto s = read_array(r, items);
            if (!s) return std::move(s).error();
            return Value{std::move(items)};
        }
        case Kind::Object: break;
    }
    if (auto s = r.begin_object(); !s) return std::move(s).error();
    Object members;
    // A repeated key keeps its first position and takes the last value. Small
    // objects are searched in place; larger ones through an index, so a body
    // of many distinct keys is read in linear time.
    std::unordered_map<std::string, std::size_t> index;
    for (;;) {
        auto more = r.has_next_key();
        if (!more) return std::move(more).error();
        if (!*more) break;
        auto key = r.read_key();
        if (!key) return std::move(key).error();
        std::string name(*key);
        if (auto s = r.read_colon(); !s) return std::move(s).error();
        auto v = read(r);
        if (!v) return std::move(v).error();

        std::size_t at = members.size();
        if (members.size() < LINEAR_MEMBERS) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].key == name) {
                    at = i;
                    break;
                }
        } else {
            if (index.empty())
                for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].key, i);
            auto [it, inserted] = index.emplace(name, members.size());
            if (!inserted) at = it->second;
        }
        if (at < members.size()) members[at].value = std::move(*v);
        else members.push_back(Member{std::move(name), std::move(*v)});
    }
    if (auto s = r.end_object(); !s) return std::move(s).error();
    return Value{std::move(members)};
}

Status Value::read_array(Reader& r, Array& items) {
    if (auto s = r.begin_array(); !s) return s;
    for (;;) {
        auto more = r.has_next_element();
        if (!more) return std::move(more).error();
        if (!*more) break;
        auto v = read(r);
        if (!v) return std::move(v).error();
        items.push_back(std::move(*v));
    }
    return r.end_array();
}

Result<Value> Value::parse(std::string_view text) {
    Reader r(text);
    auto v = read(r);
    if (!v) return v;
    if (auto s = r.finish(); !s) return std::move(s).error();
    return v;
}

void Value::write(Writer& w) const {
    switch (m_data.index()) {
        case 0: w.null(); return;
        case 1: w.boolean(std::get<bool>(m_data)); return;
        case 2: w.raw(std::get<NumberText>(m_data).text); return;
        case 3: w.string(std::get<std::string>(m_data)); return;
        case 4:
            w.begin_array();
            for (const auto& v : std::get<Array>(m_data)) v.write(w);
            w.end_array();
            return;
        default:
            w.begin_object();
            for (const auto& m : std::get<Object>(m_data)) {
                w.key(m.key);
                m.value.write(w);
            }
            w.end_object();
    }
}

std::string Value::dump() const {
    std::string out;
    Writer w(out);
    write(w);
    return out;
}

bool operator==(const Value& a, const Value& b) { return a.m_data == b.m_data; }

}  // namespace tessaril::json
