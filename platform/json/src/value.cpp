/*
 * Holds a JSON document as a tree of values that own their text, and reads, edits, compares and
 * writes it. Parsing makes two passes: Plan scans the text for the item counts of its containers,
 * then read_planned walks the Reader and builds the tree, taking those counts in the order the
 * containers open. Numbers stay as decimal text and become integers on request. A Value has one
 * live payload, named by m_kind, and construction, assignment and destruction keep the two in
 * step. Text keeps short strings in place and longer ones in a heap block with one owner.
 */
#include "tessaril/json/value.hpp"

#include <charconv>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaril::json {

namespace {
// Objects up to this many members are searched linearly for a repeated key.
constexpr std::size_t LINEAR_MEMBERS = 16;
// The low 56 bits of a heap text's second word are its length; the top byte is the HEAP tag.
constexpr std::uint64_t LENGTH_MASK = (std::uint64_t{1} << 56) - 1;
}  // namespace

namespace detail {
void items_out_of_range() { throw std::out_of_range("json item index out of range"); }
void items_too_long() { throw std::length_error("json item run too long"); }
}  // namespace detail

// ---------------------------------------------------------------------------
// Text

void Text::assign(std::string_view s) {
    // Short text lives in the object itself, with its length in byte INLINE. Either path
    // overwrites the old bytes without looking at them, so a heap block held before the call must
    // be released first.
    if (s.size() <= INLINE) {
        std::memcpy(m_bytes, s.data(), s.size());
        m_bytes[INLINE] = static_cast<unsigned char>(s.size());
        return;
    }
    // A longer length would spill into the tag byte of the packed word.
    if (s.size() > LENGTH_MASK) throw std::length_error("json text too long");
    // Allocated before m_bytes is touched, so a throwing allocation leaves the old contents as
    // they were.
    char* p = static_cast<char*>(::operator new(s.size()));
    std::memcpy(p, s.data(), s.size());
    // For 20 bytes of text the word is 20 with HEAP in its top byte; on a little-endian machine
    // that byte lands last, at m_bytes[15]. view() masks it off and gets 20 back.
    const std::uint64_t word = static_cast<std::uint64_t>(s.size()) | (std::uint64_t{HEAP} << 56);
    std::memcpy(m_bytes, &p, sizeof p);
    std::memcpy(m_bytes + 8, &word, sizeof word);
}

void Text::release() noexcept {
    if (!on_heap()) return;
    char* p = nullptr;
    std::memcpy(&p, m_bytes, sizeof p);
    ::operator delete(p);
    // Now an empty inline text, so a second release finds no block to free.
    m_bytes[INLINE] = 0;
}

std::string_view Text::view() const noexcept {
    // An inline view points into this object and dies when the Text moves; a heap view points at
    // the block, which a move hands over unchanged.
    if (!on_heap()) return {reinterpret_cast<const char*>(m_bytes), m_bytes[INLINE]};
    const char* p = nullptr;
    std::uint64_t word = 0;
    std::memcpy(&p, m_bytes, sizeof p);
    std::memcpy(&word, m_bytes + 8, sizeof word);
    return {p, static_cast<std::size_t>(word & LENGTH_MASK)};
}

Text::Text(Text&& other) noexcept {
    std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
    // The raw copy duplicated the block pointer as well. Making the source an empty inline text
    // leaves the block with one owner.
    other.m_bytes[INLINE] = 0;
}

Text& Text::operator=(const Text& other) {
    // The copy is made first and then moved in, so if its allocation throws, this text keeps its
    // old value.
    if (this != &other) {
        Text copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Text& Text::operator=(Text&& other) noexcept {
    if (this != &other) {
        // The old block must go before its pointer is overwritten. On self-assignment this would
        // free the very block about to be copied, hence the test above.
        release();
        std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
        other.m_bytes[INLINE] = 0;
    }
    return *this;
}

// ---------------------------------------------------------------------------
// Value: construction

void Value::destroy() noexcept {
    // Runs the destructor of the one payload that m_kind names; null and bool own nothing.
    switch (m_kind) {
        case Kind::String: m_string.~Text(); break;
        case Kind::Number: m_number.~NumberText(); break;
        case Kind::Array: m_array.~Array(); break;
        case Kind::Object: m_object.~Object(); break;
        case Kind::Null:
        case Kind::Bool: break;
    }
    // The storage counts as empty from here, ready for construct_from.
    m_kind = Kind::Null;
}

void Value::construct_from(const Value& other) {
    // Expects storage with no live payload: the constructors start from Null, and move assignment
    // calls destroy() first. Anything still alive here would be overwritten and leaked.
    switch (other.m_kind) {
        case Kind::Null: break;
        case Kind::Bool: m_bool = other.m_bool; break;
        case Kind::String: ::new (&m_string) Text(other.m_string); break;
        case Kind::Number: ::new (&m_number) NumberText(other.m_number); break;
        case Kind::Array: ::new (&m_array) Array(other.m_array); break;
        case Kind::Object: ::new (&m_object) Object(other.m_object); break;
    }
    // Set after the payload is built, so if a copy throws, m_kind does not name a payload that was
    // never constructed.
    m_kind = other.m_kind;
}

void Value::construct_from(Value&& other) noexcept {
    switch (other.m_kind) {
        case Kind::Null: break;
        case Kind::Bool: m_bool = other.m_bool; break;
        case Kind::String: ::new (&m_string) Text(std::move(other.m_string)); break;
        case Kind::Number: ::new (&m_number) NumberText(std::move(other.m_number)); break;
        case Kind::Array: ::new (&m_array) Array(std::move(other.m_array)); break;
        case Kind::Object: ::new (&m_object) Object(std::move(other.m_object)); break;
    }
    // The source keeps its kind and a moved-from payload, which its own destructor still has to
    // destroy. A moved-from string is thus an empty string, not null.
    m_kind = other.m_kind;
}

Value::Value(const Value& other) : m_kind(Kind::Null) { construct_from(other); }
Value::Value(Value&& other) noexcept : m_kind(Kind::Null) { construct_from(std::move(other)); }

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // A deep copy made up front: a throw leaves this value unchanged, and `other` may be one
        // of this value's own descendants.
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // `other` may live inside this value: take it out before letting go.
        Value taken(std::move(other));
        // With `v = std::move(child)`, where child sits in v's array, this destroys the array and
        // child with it; `taken` already holds the payload.
        destroy();
        construct_from(std::move(taken));
    }
    return *this;
}

// Decimal text keeps integers exact: 18446744073709551615 is stored digit for digit, which a
// double could not do.
Value Value::number(std::uint64_t v) { return number_token(std::to_string(v)); }
Value Value::number(std::int64_t v) { return number_token(std::to_string(v)); }
// The token is stored unchecked and write() later emits it verbatim, so callers must pass a
// well-formed JSON number.
Value Value::number_token(std::string_view token) {
    Value out;
    ::new (&out.m_number) NumberText{Text(token)};
    // Until this line `out` is Null, so a throw while copying the token leaves nothing half-built
    // to destroy.
    out.m_kind = Kind::Number;
    return out;
}

// ---------------------------------------------------------------------------
// Value: looking around

std::optional<std::uint64_t> Value::as_u64() const {
    const auto* n = as_number();
    if (n == nullptr) return std::nullopt;
    const std::string_view t = n->text;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole token must be a plain unsigned integer in range. "1.5" stops at the point, "1e3"
    // stops at the e even though it is a whole number, "-1" has a sign that unsigned parsing
    // refuses, and 18446744073709551616 overflows; all four give nullopt.
    if (ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> Value::as_i64() const {
    const auto* n = as_number();
    if (n == nullptr) return std::nullopt;
    const std::string_view t = n->text;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Same rule with a sign allowed: "-0" reads as 0 here though as_u64 refuses it, and
    // 9223372036854775808 is one too large.
    if (ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
    return v;
}

// A linear search that gives null both for a missing key and for a value that is not an object.
// The pointer refers into the object's own storage, so do not hold it across a set() that may
// append.
const Value* Value::find(std::string_view key) const noexcept {
    const auto* o = as_object();
    if (o == nullptr) return nullptr;
    for (const auto& m : *o) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

void Value::set(std::string_view key, Value value) {
    auto* o = as_object();
    // Anything but an object is discarded and replaced by an empty one. `key` is read after that,
    // so it must not view text owned by the old contents.
    if (o == nullptr) {
        *this = Value(Object{});
        o = as_object();
    }
    // A known key keeps its position and gets the new value; a new one goes last. Each call scans
    // from the start, so building an object of n keys this way costs about n squared comparisons.
    for (auto& m : *o) {
        if (m.key == key) {
            m.value = std::move(value);
            return;
        }
    }
    o->push_back(Member{Text(key), std::move(value)});
}

// ---------------------------------------------------------------------------
// Value: reading

// The item counts of the containers of one value, in the order they open,
// from a first pass over its text: each array or object then takes a block of
// exactly its size. The counts are only a size hint: the second pass reads
// with the reader's checks, and grows a block a wrong hint left short (only
// malformed text does that, and it then fails).
struct Value::Plan {
    // One entry per container, indexed by opening order; `next` is the entry that take() hands out
    // next.
    std::vector<std::uint32_t> counts;
    std::size_t next = 0;

    // For `[1,[2,3],{}]` the counts come out as 3, 2, 0: the outer array first, then the inner
    // array, then the object.
    static Plan of(std::string_view text) {
        Plan plan;
        // Nested containers append their own counts, so the enclosing one's entry is no longer the
        // last and has to be remembered by index.
        std::vector<std::uint32_t> open;  // indices into counts
        bool first = false;               // just inside a container
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
            if (first) {
                first = false;
                // Anything but a closer is the first item; each comma then adds one more. This
                // runs before the switch so that a nested opener is credited to its parent: `[[]]`
                // gives 1, 0.
                if (c != ']' && c != '}') plan.counts[open.back()] = 1;
            }
            switch (c) {
                case '"':
                    // Jumps to the closing quote, so commas and brackets inside strings are not
                    // counted.
                    i = string_end(text, i + 1);
                    if (open.empty() || i >= text.size()) return plan;
                    break;
                case '[':
                case '{':
                    // Past the nesting limit the read fails anyway.
                    if (open.size() > Reader::MAX_DEPTH) return plan;
                    open.push_back(static_cast<std::uint32_t>(plan.counts.size()));
                    plan.counts.push_back(0);
                    first = true;
                    break;
                case ']':
                case '}':
                    if (open.empty()) return plan;
                    open.pop_back();
                    // The outermost container has closed. Text after it belongs to whoever uses
                    // the reader next and is not scanned.
                    if (open.empty()) return plan;
                    break;
                case ',':
                    if (open.empty()) return plan;
                    // Stops at the 32-bit maximum, since wrapping would turn a huge hint into a
                    // tiny one.
                    if (plan.counts[open.back()] != 0xffff'ffffU) ++plan.counts[open.back()];
                    break;
                default:
                    if (open.empty()) return plan;  // a scalar alone
                    break;
            }
        }
        return plan;
    }

    // Must be called once per container, in opening order, or later containers get each other's
    // counts. An exhausted plan gives 0, and the block then grows as items arrive.
    std::size_t take() { return next < counts.size() ? counts[next++] : 0; }

    // The position of the quote that ends the string whose text starts at
    // `from` (one not escaped by an odd run of backslashes), or the end.
    static std::size_t string_end(std::string_view text, std::size_t from) {
        for (;;) {
            // `from` can equal the size after an escaped quote at the very end, so the range is
            // tested before memchr.
            const void* q = from < text.size() ? std::memchr(text.data() + from, '"', text.size() - from) : nullptr;
            if (q == nullptr) return text.size();
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
            std::size_t backslashes = 0;
            while (at - backslashes > from && text[at - backslashes - 1] == '\\') ++backslashes;
            // In `\"` the single backslash escapes the quote and the search goes on; in `\\"` the
            // two form an escaped backslash and the quote ends the string.
            if (backslashes % 2 == 0) return at;
            from = at + 1;
        }
    }
};

namespace {

// The members of an object being read that are past the linear search: an
// open-addressed table of member positions (plus one; 0 is a free slot).
class KeyIndex {
public:
    // True until the first build(), which is how the reader knows that the index is not in use
    // yet.
    [[nodiscard]] bool empty() const noexcept { return m_slots.empty(); }

    void build(const Value::Object& members, std::size_t expected) {
        // Sizes are powers of two so that a mask can replace a modulo, with at least two slots per
        // expected member: 100 expected gives 256.
        std::size_t size = 64;
        while (size < 2 * expected) size *= 2;
        m_slots.assign(size, 0);
        m_used = 0;
        for (std::size_t i = 0; i < members.size(); ++i) insert(members, members[i].key, i);
    }

    /// The position of `key`, or inserts it as `position` and answers that.
    std::size_t find_or_insert(const Value::Object& members, std::string_view key, std::size_t position) {
        // Keeps the table at most half full, so probing reaches a free slot. Passing the current
        // size as the expected count doubles it: with 32 of 64 slots used, the next call rebuilds
        // at 128.
        if (2 * (m_used + 1) > m_slots.size()) build(members, m_slots.size());
        return insert(members, key, position);
    }

private:
    std::size_t insert(const Value::Object& members, std::string_view key, std::size_t position) {
        const std::size_t mask = m_slots.size() - 1;
        // Linear probing from the hash's slot, wrapping at the end. Slots hold positions, not
        // keys, so a newly inserted position must be filled in `members` before the next lookup
        // compares against it.
        for (std::size_t at = std::hash<std::string_view>{}(key) & mask;; at = (at + 1) & mask) {
            const std::uint32_t slot = m_slots[at];
            if (slot == 0) {
                m_slots[at] = static_cast<std::uint32_t>(position + 1);
                ++m_used;
                return position;
            }
            if (members[slot - 1].key == key) return slot - 1;
        }
    }

    std::vector<std::uint32_t> m_slots;
    std::size_t m_used = 0;
};

}  // namespace

// Recursion is bounded by the reader's nesting limit.
Result<Value> Value::read_planned(Reader& r, Plan& plan) {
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
            // The token's text is kept as read, so large integers and fractions lose no digits.
            return number_token(n->text);
        }
        case Kind::String: {
            auto s = r.read_string();
            if (!s) return std::move(s).error();
            return Value{*s};
        }
        case Kind::Array: {
            if (auto s = r.begin_array(); !s) return std::move(s).error();
            Array items;
            // Taken before any element is read, because nested containers take the counts that
            // follow.
            items.reserve(plan.take());
            for (;;) {
                auto more = r.has_next_element();
                if (!more) return std::move(more).error();
                if (!*more) break;
                auto v = read_planned(r, plan);
                if (!v) return std::move(v).error();
                items.push_back(std::move(*v));
            }
            if (auto s = r.end_array(); !s) return std::move(s).error();
            return Value{std::move(items)};
        }
        case Kind::Object: break;
    }
    if (auto s = r.begin_object(); !s) return std::move(s).error();
    // As for arrays, this count must be taken before the members are read.
    const std::size_t expected = plan.take();
    Object members;
    members.reserve(expected);
    // A repeated key keeps its first position and takes the last value. Small
    // objects are searched in place; larger ones through an index, so a body
    // of many distinct keys is read in linear time.
    KeyIndex index;
    for (;;) {
        auto more = r.has_next_key();
        if (!more) return std::move(more).error();
        if (!*more) break;
        auto key = r.read_key();
        if (!key) return std::move(key).error();
        // The key gets a Text of its own before the reader moves on through the value.
        Text name(*key);
        if (auto s = r.read_colon(); !s) return std::move(s).error();
        auto v = read_planned(r, plan);
        if (!v) return std::move(v).error();

        // A position equal to the size means the key is new.
        std::size_t at = members.size();
        if (members.size() < LINEAR_MEMBERS) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].key == name) {
                    at = i;
                    break;
                }
        } else {
            // Built at the first key that arrives with 16 members present, and covers those 16 as
            // well.
            if (index.empty()) index.build(members, expected);
            at = index.find_or_insert(members, name, members.size());
        }
        // A new key is appended at exactly the position the index just recorded for it; the two
        // must stay in step.
        if (at < members.size()) members[at].value = std::move(*v);
        else members.push_back(Member{std::move(name), std::move(*v)});
    }
    if (auto s = r.end_object(); !s) return std::move(s).error();
    return Value{std::move(members)};
}

Result<Value> Value::read(Reader& r) {
    // Planning starts at the reader's current offset, so a value in the middle of a larger text
    // can be read; what follows it is left to the caller.
    Plan plan = Plan::of(r.input().substr(r.offset()));
    return read_planned(r, plan);
}

Result<Value> Value::parse(std::string_view text) {
    Reader r(text);
    auto v = read(r);
    if (!v) return v;
    // read() stops after one value; this refuses text that trails it.
    if (auto s = r.finish(); !s) return std::move(s).error();
    return v;
}

// ---------------------------------------------------------------------------
// Value: writing and comparing

void Value::write(Writer& w) const {
    switch (m_kind) {
        case Kind::Null: w.null(); return;
        case Kind::Bool: w.boolean(m_bool); return;
        // Emitted verbatim, so a number is written with the spelling it was read with.
        case Kind::Number: w.raw(m_number.text); return;
        case Kind::String: w.string(m_string); return;
        case Kind::Array:
            w.begin_array();
            for (const auto& v : m_array) v.write(w);
            w.end_array();
            return;
        case Kind::Object:
            w.begin_object();
            for (const auto& m : m_object) {
                w.key(m.key);
                m.value.write(w);
            }
            w.end_object();
            return;
    }
}

std::string Value::dump() const {
    std::string out;
    Writer w(out);
    write(w);
    return out;
}

bool operator==(const Value& a, const Value& b) {
    // m_kind says which payload is alive, so payloads may be compared once the kinds agree.
    if (a.m_kind != b.m_kind) return false;
    switch (a.m_kind) {
        case Kind::Null: return true;
        case Kind::Bool: return a.m_bool == b.m_bool;
        case Kind::Number: return a.m_number == b.m_number;
        case Kind::String: return a.m_string == b.m_string;
        case Kind::Array: return a.m_array == b.m_array;
        case Kind::Object: return a.m_object == b.m_object;
    }
    return false;
}

}  // namespace tessaril::json
