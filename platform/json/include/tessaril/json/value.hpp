#pragma once
// A small JSON document tree for callers that need to look around in a
// value before deciding what it is (JSON-RPC parameters, genesis files,
// tests). Record reading goes through the pull reader instead.
//
// Numbers keep their token text, so no precision is lost and a value writes
// back as it was read. Object members keep their insertion order; a key
// given twice keeps its first position and its last value (found through an
// index once an object grows, so many keys cost linear time).
//
// The tree is compact, because a request's tree is what a server holds per
// byte it was sent: a value is 24 bytes; a text of up to 15 bytes (most keys,
// numbers and short strings) lives inside it; arrays and objects hold their
// items in one block each, sized by a first pass over the text, so a parse
// keeps no slack (but for the places of repeated keys). A text past 15 bytes
// takes one block of its own length.

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessaril/json/error.hpp"
#include "tessaril/json/reader.hpp"
#include "tessaril/json/writer.hpp"

namespace tessaril::json {

/// An owned text of up to 2^56 - 1 bytes; up to 15 bytes are held inline.
class Text {
public:
    Text() noexcept : m_bytes{} {}
    Text(std::string_view s) { assign(s); }  // NOLINT: a text stands for a string
    Text(const std::string& s) : Text(std::string_view(s)) {}
    Text(const char* s) : Text(std::string_view(s)) {}
    Text(const Text& other) : Text(other.view()) {}
    Text(Text&& other) noexcept;
    Text& operator=(const Text& other);
    Text& operator=(Text&& other) noexcept;
    ~Text() { release(); }

    [[nodiscard]] std::string_view view() const noexcept;
    operator std::string_view() const noexcept { return view(); }  // NOLINT
    operator std::string() const { return std::string(view()); }    // NOLINT: a copy, where a string is wanted
    [[nodiscard]] const char* data() const noexcept { return view().data(); }
    [[nodiscard]] std::size_t size() const noexcept { return view().size(); }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    [[nodiscard]] char operator[](std::size_t i) const noexcept { return view()[i]; }
    [[nodiscard]] std::string str() const { return std::string(view()); }

    friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == std::string_view(b); }
    friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept { return a.view() <=> b.view(); }

private:
    static constexpr std::size_t INLINE = 15;   // the byte that holds the inline length, or HEAP
    static constexpr std::uint8_t HEAP = 0xff;  // in that byte: the text is on the heap
    static_assert(std::endian::native == std::endian::little);

    [[nodiscard]] bool on_heap() const noexcept { return m_bytes[INLINE] == HEAP; }
    void assign(std::string_view s);
    void release() noexcept;

    // Inline: the bytes, then the length in byte 15. Heap: the pointer, then
    // the length in the low 56 bits of the second word, whose top byte is HEAP.
    alignas(8) unsigned char m_bytes[16];
};
static_assert(sizeof(Text) == 16);

struct Member;
class Value;

/// A run of items in one block, grown by doubling when built by hand and
/// sized exactly when parsed.
template <class T>
class Items {
public:
    Items() noexcept = default;
    Items(std::initializer_list<T> items);
    Items(const Items& other);
    Items(Items&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
          m_capacity(std::exchange(other.m_capacity, 0)) {}
    Items& operator=(const Items& other);
    Items& operator=(Items&& other) noexcept;
    ~Items() { destroy(); }

    [[nodiscard]] std::size_t size() const noexcept { return m_size; }
    [[nodiscard]] bool empty() const noexcept { return m_size == 0; }
    [[nodiscard]] T* data() noexcept { return m_data; }
    [[nodiscard]] const T* data() const noexcept { return m_data; }
    [[nodiscard]] T* begin() noexcept { return m_data; }
    [[nodiscard]] T* end() noexcept { return m_data + m_size; }
    [[nodiscard]] const T* begin() const noexcept { return m_data; }
    [[nodiscard]] const T* end() const noexcept { return m_data + m_size; }
    [[nodiscard]] T& operator[](std::size_t i) noexcept { return m_data[i]; }
    [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return m_data[i]; }
    /// Throws std::out_of_range past the end.
    [[nodiscard]] const T& at(std::size_t i) const;
    [[nodiscard]] T& at(std::size_t i);
    [[nodiscard]] T& front() noexcept { return m_data[0]; }
    [[nodiscard]] const T& front() const noexcept { return m_data[0]; }
    [[nodiscard]] T& back() noexcept { return m_data[m_size - 1]; }
    [[nodiscard]] const T& back() const noexcept { return m_data[m_size - 1]; }

    void reserve(std::size_t n);
    void push_back(const T& item) { emplace_back(item); }
    void push_back(T&& item) { emplace_back(std::move(item)); }
    template <class... A>
    T& emplace_back(A&&... args);
    void clear() noexcept;

    friend bool operator==(const Items& a, const Items& b) {
        if (a.m_size != b.m_size) return false;
        for (std::size_t i = 0; i < a.m_size; ++i)
            if (!(a.m_data[i] == b.m_data[i])) return false;
        return true;
    }

private:
    void destroy() noexcept;
    void grow_to(std::size_t n);

    T* m_data = nullptr;
    std::uint32_t m_size = 0;
    std::uint32_t m_capacity = 0;
};

class Value {
public:
    using Array = Items<Value>;
    using Object = Items<Member>;
    /// A number as its JSON token text.
    struct NumberText {
        Text text;
        friend bool operator==(const NumberText&, const NumberText&) = default;
    };

    Value() noexcept : m_kind(Kind::Null) {}  ///< null
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept : m_bool(b), m_kind(Kind::Bool) {}
    Value(std::string_view s) : m_string(s), m_kind(Kind::String) {}
    Value(const std::string& s) : Value(std::string_view(s)) {}
    Value(const char* s) : Value(std::string_view(s)) {}
    Value(Array a) noexcept : m_array(std::move(a)), m_kind(Kind::Array) {}
    Value(Object o) noexcept;
    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value() { destroy(); }

    static Value number(std::uint64_t v);
    static Value number(std::int64_t v);
    /// `token` must be a valid JSON number token.
    static Value number_token(std::string_view token);

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    [[nodiscard]] bool is_null() const noexcept { return m_kind == Kind::Null; }
    [[nodiscard]] const bool* as_bool() const noexcept { return m_kind == Kind::Bool ? &m_bool : nullptr; }
    [[nodiscard]] const Text* as_string() const noexcept { return m_kind == Kind::String ? &m_string : nullptr; }
    [[nodiscard]] const NumberText* as_number() const noexcept {
        return m_kind == Kind::Number ? &m_number : nullptr;
    }
    [[nodiscard]] const Array* as_array() const noexcept { return m_kind == Kind::Array ? &m_array : nullptr; }
    [[nodiscard]] Array* as_array() noexcept { return m_kind == Kind::Array ? &m_array : nullptr; }
    [[nodiscard]] const Object* as_object() const noexcept { return m_kind == Kind::Object ? &m_object : nullptr; }
    [[nodiscard]] Object* as_object() noexcept { return m_kind == Kind::Object ? &m_object : nullptr; }
    /// The number if it is an integer token within range.
    [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
    [[nodiscard]] std::optional<std::int64_t> as_i64() const;

    /// The member `key` of an object, or null when absent or not an object.
    [[nodiscard]] const Value* find(std::string_view key) const noexcept;
    /// Sets member `key` of an object (replacing its value in place if present).
    void set(std::string_view key, Value value);

    /// Reads one value at the reader's position (nesting limit applies).
    [[nodiscard]] static Result<Value> read(Reader& r);
    /// Parses a whole text: one value, then only whitespace.
    [[nodiscard]] static Result<Value> parse(std::string_view text);
    void write(Writer& w) const;
    /// The compact text.
    [[nodiscard]] std::string dump() const;

    friend bool operator==(const Value&, const Value&);

private:
    struct Plan;
    [[nodiscard]] static Result<Value> read_planned(Reader& r, Plan& plan);
    void destroy() noexcept;
    void construct_from(const Value& other);
    void construct_from(Value&& other) noexcept;

    union {
        bool m_bool;
        Text m_string;
        NumberText m_number;
        Array m_array;
        Object m_object;
    };
    Kind m_kind;
};
static_assert(sizeof(Value) == 24);

struct Member {
    Text key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

// ---------------------------------------------------------------------------
// Items

namespace detail {
[[noreturn]] void items_out_of_range();
[[noreturn]] void items_too_long();
}  // namespace detail

template <class T>
Items<T>::Items(std::initializer_list<T> items) {
    reserve(items.size());
    for (const T& item : items) emplace_back(item);
}

template <class T>
Items<T>::Items(const Items& other) {
    reserve(other.m_size);
    for (const T& item : other) emplace_back(item);
}

template <class T>
Items<T>& Items<T>::operator=(const Items& other) {
    if (this != &other) {
        Items copy(other);
        *this = std::move(copy);
    }
    return *this;
}

template <class T>
Items<T>& Items<T>::operator=(Items&& other) noexcept {
    if (this != &other) {
        destroy();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

template <class T>
const T& Items<T>::at(std::size_t i) const {
    if (i >= m_size) detail::items_out_of_range();
    return m_data[i];
}

template <class T>
T& Items<T>::at(std::size_t i) {
    if (i >= m_size) detail::items_out_of_range();
    return m_data[i];
}

template <class T>
void Items<T>::reserve(std::size_t n) {
    if (n > m_capacity) grow_to(n);
}

template <class T>
template <class... A>
T& Items<T>::emplace_back(A&&... args) {
    if (m_size == m_capacity) {
        // Built from the arguments first: they may be items of this run.
        T item(std::forward<A>(args)...);
        grow_to(m_capacity == 0 ? 4 : std::size_t{m_capacity} * 2);
        return *::new (static_cast<void*>(m_data + m_size++)) T(std::move(item));
    }
    return *::new (static_cast<void*>(m_data + m_size++)) T(std::forward<A>(args)...);
}

template <class T>
void Items<T>::clear() noexcept {
    for (std::size_t i = 0; i < m_size; ++i) m_data[i].~T();
    m_size = 0;
}

template <class T>
void Items<T>::destroy() noexcept {
    if (m_data == nullptr) return;
    clear();
    ::operator delete(static_cast<void*>(m_data));
    m_data = nullptr;
    m_capacity = 0;
}

template <class T>
void Items<T>::grow_to(std::size_t n) {
    if (n > 0xffff'ffffU) detail::items_too_long();
    T* fresh = static_cast<T*>(::operator new(n * sizeof(T)));
    for (std::size_t i = 0; i < m_size; ++i) {
        ::new (static_cast<void*>(fresh + i)) T(std::move(m_data[i]));
        m_data[i].~T();
    }
    if (m_data != nullptr) ::operator delete(static_cast<void*>(m_data));
    m_data = fresh;
    m_capacity = static_cast<std::uint32_t>(n);
}

// Defined once Member is complete.
inline Value::Value(Object o) noexcept : m_object(std::move(o)), m_kind(Kind::Object) {}

}  // namespace tessaril::json
