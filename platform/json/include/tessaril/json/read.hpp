#pragma once
// Typed readers on top of Reader: unsigned integers, booleans, strings,
// optional values, lists, records (from an object or a positional array) and
// externally tagged enums.
//
// Every reader reads exactly one value at the reader's position and leaves
// the reader just after it. Errors come back placed where the value ended,
// except the one an enum reader raises for a bare variant name given where
// fields are needed: that one is placed by the enclosing record, as it would
// be for any other failure of a field.
//
// Composition goes through `read_value(Reader&, T&)` overloads, found by
// argument-dependent lookup, so a record field of any value type can be
// declared with `field<&Record::member>("name")`.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/json/error.hpp"
#include "tessaril/json/reader.hpp"

namespace tessaril::json {

/// A bare integer within the type's range. A negative integer, or for u8 and
/// u32 a larger one, fails with "invalid value"; a fraction, an exponent, an
/// integer above 2^64 - 1 or another kind of value with "invalid type"; the
/// expected text is "u8", "u32" or "u64".
[[nodiscard]] Result<std::uint8_t> read_u8(Reader& r);
[[nodiscard]] Result<std::uint32_t> read_u32(Reader& r);
[[nodiscard]] Result<std::uint64_t> read_u64(Reader& r);
/// Bare decimal digits up to 2^128 - 1 (see Reader::read_u128).
[[nodiscard]] Result<unsigned __int128> read_u128(Reader& r);
/// true or false; anything else fails with expected text "a boolean".
[[nodiscard]] Result<bool> read_bool(Reader& r);
/// A string, copied; expected text "a string".
[[nodiscard]] Result<std::string> read_string(Reader& r);

[[nodiscard]] Status read_value(Reader& r, std::uint8_t& out);
[[nodiscard]] Status read_value(Reader& r, std::uint32_t& out);
[[nodiscard]] Status read_value(Reader& r, std::uint64_t& out);
[[nodiscard]] Status read_value(Reader& r, unsigned __int128& out);
[[nodiscard]] Status read_value(Reader& r, bool& out);
[[nodiscard]] Status read_value(Reader& r, std::string& out);

/// null reads as absent; anything else as the value.
template <class T>
[[nodiscard]] Status read_value(Reader& r, std::optional<T>& out) {
    if (r.peek_byte() == 'n') {
        out.reset();
        return r.read_null();
    }
    T value{};
    if (auto s = read_value(r, value); !s) return s;
    out = std::move(value);
    return {};
}

/// Reads an array, calling `item(Reader&)` once per element. Errors of the
/// callback that are not placed yet are placed where the array stopped.
template <class Item>
[[nodiscard]] Status read_array(Reader& r, std::string_view expected, Item&& item) {
    if (auto s = r.begin_array(expected); !s) return s;
    Status inner;
    for (;;) {
        auto more = r.has_next_element();
        if (!more) {
            inner = std::move(more).error();
            break;
        }
        if (!*more) break;
        inner = item(r);
        if (!inner) break;
    }
    Status end = r.end_array();
    if (!inner) return r.place(std::move(inner).error());
    return end;
}

/// A JSON array of values; expected text "a sequence". The list grows with
/// the items actually read, never by a count taken from the input.
template <class T>
[[nodiscard]] Status read_value(Reader& r, std::vector<T>& out) {
    out.clear();
    return read_array(r, "a sequence", [&out](Reader& rr) -> Status {
        T value{};
        if (auto s = read_value(rr, value); !s) return s;
        out.push_back(std::move(value));
        return {};
    });
}

// ---------------------------------------------------------------------------
// Records

/// How a record field behaves when its key or positional item is missing.
enum class Presence : std::uint8_t {
    Required,   ///< missing key: "missing field `{}`"; missing item: "invalid length"
    Optional,   ///< missing key: left as it is (absent); missing item: "invalid length"
    Defaulted,  ///< missing key or item: left as it is (the caller's default)
};

template <class T>
struct Field {
    std::string_view name;
    Status (*read)(Reader&, T&);
    Presence presence = Presence::Required;
};

namespace detail {
template <auto M>
struct MemberOf;
template <class C, class V, V C::*M>
struct MemberOf<M> {
    using Class = C;
};
}  // namespace detail

/// A field read with `read_value` into the member M.
template <auto M>
[[nodiscard]] constexpr Field<typename detail::MemberOf<M>::Class> field(std::string_view name,
                                                                         Presence presence = Presence::Required) {
    using C = typename detail::MemberOf<M>::Class;
    return {name, [](Reader& r, C& out) -> Status { return read_value(r, out.*M); }, presence};
}

/// "<expecting> with N elements" ("element" when N is 1).
[[nodiscard]] std::string with_elements(std::string_view expecting, std::size_t count);

/// Reads a record into `out`, which the caller has set to the record's
/// defaults. `expecting` is the record's name as messages give it
/// ("struct Transaction", "struct variant TxKind::Legacy").
///
/// Object: keys in any order; a key the record does not have is skipped with
/// its (well-formed) value; a key given twice fails with "duplicate field";
/// after the object, the first missing Required field in declaration order
/// fails with "missing field". Array: the fields in declaration order; a
/// missing item of a field that is not Defaulted fails with "invalid length
/// n, expected <expecting> with N elements"; an item beyond the last field
/// fails with "trailing characters". Any other value: "invalid type".
/// On failure `out` holds a partial record and must be dropped.
template <class T, std::size_t N>
[[nodiscard]] Status read_record(Reader& r, std::string_view expecting, const std::array<Field<T>, N>& fields, T& out) {
    const int c = r.peek_byte();
    if (c == -1) return r.error_at_peek(messages::EOF_VALUE);
    if (c == '[') {
        if (auto s = r.begin_array(expecting); !s) return s;
        Status inner;
        for (std::size_t i = 0; i < N; ++i) {
            auto more = r.has_next_element();
            if (!more) {
                inner = std::move(more).error();
                break;
            }
            if (!*more) {
                if (fields[i].presence == Presence::Defaulted) continue;
                inner = invalid_length(i, with_elements(expecting, N));
                break;
            }
            inner = fields[i].read(r, out);
            if (!inner) break;
        }
        Status end = r.end_array();
        if (!inner) return r.place(std::move(inner).error());
        return end;
    }
    if (c == '{') {
        if (auto s = r.begin_object(); !s) return s;
        std::bitset<N> seen;
        Status inner;
        for (;;) {
            auto more = r.has_next_key();
            if (!more) {
                inner = std::move(more).error();
                break;
            }
            if (!*more) break;
            auto key = r.read_key();
            if (!key) {
                inner = std::move(key).error();
                break;
            }
            std::size_t index = N;
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].name == *key) {
                    index = i;
                    break;
                }
            }
            if (index < N && seen[index]) {
                inner = duplicate_field(fields[index].name);
                break;
            }
            if (inner = r.read_colon(); !inner) break;
            if (index == N) {
                inner = r.skip_value();
            } else {
                seen[index] = true;
                inner = fields[index].read(r, out);
            }
            if (!inner) break;
        }
        if (inner) {
            for (std::size_t i = 0; i < N; ++i) {
                if (!seen[i] && fields[i].presence == Presence::Required) {
                    inner = missing_field(fields[i].name);
                    break;
                }
            }
        }
        Status end = r.end_object();
        if (!inner) return r.place(std::move(inner).error());
        return end;
    }
    return r.invalid_type(expecting);
}

// ---------------------------------------------------------------------------
// Externally tagged enums: "Name" for a variant without fields, {"Name": value}
// for one with fields.

struct VariantTag {
    std::size_t index = 0;  ///< position of the name in the variant list
    bool bare = false;      ///< given as a bare string, so no value follows
};

/// Reads the variant name and, for the object form, the colon after it; the
/// caller then reads the variant's value (when not bare) and calls end_enum.
/// An unknown name fails with "unknown variant `{}`, expected ..."; a name
/// that is no string with "invalid type: ..., expected variant identifier";
/// an empty object, or a value that is neither object nor string, with
/// "expected value".
[[nodiscard]] Result<VariantTag> begin_enum(Reader& r, std::span<const std::string_view> variants);
/// Closes the object form: a second key fails with "expected value".
[[nodiscard]] Status end_enum(Reader& r, const VariantTag& tag);
/// The unplaced error for a bare variant name where fields were needed:
/// "invalid type: unit variant, expected struct variant" (`wanted` is
/// "struct variant", "newtype variant" or "tuple variant").
[[nodiscard]] Error bare_variant_error(std::string_view wanted);

}  // namespace tessaril::json
