/*
 * Reads typed C++ values from JSON by calling the Reader's token methods and adding the range or
 * form check that the target type needs. The read_value overloads wrap the read functions so that
 * a field can be filled by reference, picked by its type. An enum takes two calls: begin_enum
 * yields the variant's index and its form, the caller reads any content, and end_enum must get the
 * same tag to close the object form.
 */
#include "tessaril/json/read.hpp"

namespace tessaril::json {
namespace {

// The casts lose nothing because max is checked first and each caller passes the largest value of
// T: as u8, 255 is returned and 256 is an invalid value. A number written with a fraction or
// exponent, such as 1.0, arrives as Form::Float and is refused by type even when it is whole.
template <class T>
Result<T> read_unsigned(Reader& r, std::string_view name, std::uint64_t max) {
    auto n = r.read_number(name);
    if (!n) return std::move(n).error();
    switch (n->form) {
        case Number::Form::Unsigned:
            if (n->unsigned_value > max) return r.place(invalid_value(Unexpected::of_unsigned(n->unsigned_value), name));
            return static_cast<T>(n->unsigned_value);
        case Number::Form::Signed:
            return r.place(invalid_value(Unexpected::of_signed(n->signed_value), name));
        case Number::Form::Float:
            break;
    }
    return r.place(invalid_type(Unexpected::of_float(n->float_value), name));
}

}  // namespace

Result<std::uint8_t> read_u8(Reader& r) { return read_unsigned<std::uint8_t>(r, "u8", 0xff); }
Result<std::uint32_t> read_u32(Reader& r) { return read_unsigned<std::uint32_t>(r, "u32", 0xffff'ffffULL); }
Result<std::uint64_t> read_u64(Reader& r) { return read_unsigned<std::uint64_t>(r, "u64", ~std::uint64_t{0}); }
Result<unsigned __int128> read_u128(Reader& r) { return r.read_u128(); }
Result<bool> read_bool(Reader& r) { return r.read_bool("a boolean"); }

Result<std::string> read_string(Reader& r) {
    auto s = r.read_string("a string");
    if (!s) return std::move(s).error();
    // Copied because the view may point into the reader's scratch buffer, which a later string
    // with escapes overwrites.
    return std::string(*s);
}

template <class T, class F>
static Status store(Result<T> r, F& out) {
    // On failure out keeps its previous value.
    if (!r) return std::move(r).error();
    out = std::move(*r);
    return {};
}

Status read_value(Reader& r, std::uint8_t& out) { return store(read_u8(r), out); }
Status read_value(Reader& r, std::uint32_t& out) { return store(read_u32(r), out); }
Status read_value(Reader& r, std::uint64_t& out) { return store(read_u64(r), out); }
Status read_value(Reader& r, unsigned __int128& out) { return store(read_u128(r), out); }
Status read_value(Reader& r, bool& out) { return store(read_bool(r), out); }
Status read_value(Reader& r, std::string& out) { return store(read_string(r), out); }

std::string with_elements(std::string_view expecting, std::size_t count) {
    std::string s(expecting);
    s += " with ";
    s += std::to_string(count);
    s += count == 1 ? " element" : " elements";
    return s;
}

namespace {

Result<std::size_t> read_variant_name(Reader& r, std::span<const std::string_view> variants) {
    auto name = r.read_string("variant identifier");
    if (!name) return std::move(name).error();
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (variants[i] == *name) return i;
    }
    return r.place(unknown_variant(*name, variants));
}

}  // namespace

// Takes "Name" or {"Name": content}. In the object form it returns just after the colon, so the
// caller must consume exactly one value before end_enum.
Result<VariantTag> begin_enum(Reader& r, std::span<const std::string_view> variants) {
    const int c = r.peek_byte();
    if (c == '"') {
        auto index = read_variant_name(r, variants);
        if (!index) return std::move(index).error();
        return VariantTag{*index, true};
    }
    if (c == -1) return r.error_at_peek(messages::EOF_VALUE);
    if (c != '{') return r.error_at_peek(messages::EXPECTED_VALUE);
    if (auto s = r.begin_object(); !s) return std::move(s).error();
    auto index = read_variant_name(r, variants);
    if (!index) return std::move(index).error();
    if (auto s = r.read_colon(); !s) return std::move(s).error();
    return VariantTag{*index, false};
}

Status end_enum(Reader& r, const VariantTag& tag) {
    if (tag.bare) return {};
    const int c = r.peek_byte();
    if (c == '}') return r.end_object();
    if (c == -1) return r.error_here(messages::EOF_OBJECT);
    // A second entry, as in {"A":1,"B":2}, ends up here at its comma.
    return r.error_here(messages::EXPECTED_VALUE);
}

Error bare_variant_error(std::string_view wanted) { return invalid_type(Unexpected::unit_variant(), wanted); }

}  // namespace tessaril::json
