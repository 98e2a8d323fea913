/*
 * Writes rounds as debug text and JSON, and reads the JSON back. Reading settles the variant name
 * first, then its payload, then closes the enum, and the first error ends it.
 */
#include "tessaril/core_types/round.hpp"

#include <array>

#include "tessaril/core_types/debug.hpp"
#include "tessaril/json/read.hpp"

namespace qor_rarodadezuva_core_types {

namespace json = tessaril::json;

std::string debug_string(Round r) {
    if (r.is_nil()) return "Nil";
    return "Some(" + std::to_string(r.as_u32()) + ")";
}

void write_json(json::Writer& w, Round r) {
    if (r.is_nil()) {
        w.string("Nil");
        return;
    }
    w.begin_object();
    w.key("Some");
    w.u64(r.as_u32());
    w.end_object();
}

std::string to_json(Round r) {
    std::string out;
    json::Writer w(out);
    write_json(w, r);
    return out;
}

json::Status read_json(json::Reader& r, Round& out) {
    // The order matters: index 0 is handled as Nil below and the other index as Some.
    static constexpr std::array<std::string_view, 2> VARIANTS = {"Nil", "Some"};
    auto tag = json::begin_enum(r, VARIANTS);
    if (!tag) return std::move(tag).error();
    if (tag->index == 0) {
        // The bare string has no payload to consume; the object form must hold null.
        if (!tag->bare) {
            if (auto s = r.read_null(); !s) return s;
        }
        out = Round::nil();
    } else {
        if (tag->bare) return r.place(json::bare_variant_error("newtype variant"));
        auto n = json::read_u32(r);
        if (!n) return std::move(n).error();
        out = Round::some(*n);
    }
    // out is already set here although closing may still fail, so callers must check the status
    // before using it.
    return json::end_enum(r, *tag);
}

json::Result<Round> round_from_json(std::string_view text) {
    json::Reader r(text);
    Round out;
    if (auto s = read_json(r, out); !s) return std::move(s).error();
    if (auto s = r.finish(); !s) return std::move(s).error();
    return out;
}

}  // namespace qor_rarodadezuva_core_types
