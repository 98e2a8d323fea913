/*
 * Writes proposal parts as JSON and reads them back. A single part is an object whose one key
 * names its variant, and ProposalParts wraps an array of such objects together with height, round
 * and proposer. Reading is driven by the field tables, whose names must match the keys the writers
 * emit, or output would no longer read back. Failures travel up as json::Status.
 */
#include "tessaril/consensus_bft/part_json.hpp"

#include <array>

#include "tessaril/hex.hpp"

namespace tessaril_bft {

namespace json = tessaril::json;

namespace {

// Bytes become an array of numbers rather than a hex string: 0x01 0xff is written as [1,255].
// read_shared_bytes expects the same shape.
void write_bytes(json::Writer& w, tessaril::ByteView b) {
    w.begin_array();
    for (auto x : b) w.u64(x);
    w.end_array();
}

void write_round(json::Writer& w, Round r) { ct::write_json(w, r); }

json::Status read_height(json::Reader& r, Height& out) {
    auto v = json::read_u64(r);
    if (!v) return std::move(v).error();
    out = Height(*v);
    return {};
}
json::Status read_address(json::Reader& r, Address& out) {
    auto text = r.read_string();
    if (!text) return std::move(text).error();
    // The length is tested first, so decode_into only sees two digits per address byte. The
    // message spells out 40 digits and has to change along with Address::SIZE.
    if (text->size() != 2 * Address::SIZE || !tessaril::hex::decode_into(*text, out.bytes))
        return json::invalid_value(json::Unexpected::of_str(*text), "40 hexadecimal digits");
    return {};
}
json::Status read_shared_bytes(json::Reader& r, SharedBytes& out) {
    // Elements gather in a local buffer, so an element that is no u8, such as 256, leaves the
    // target as it was.
    tessaril::Bytes b;
    auto s = json::read_array(r, "a sequence", [&](json::Reader& rr) -> json::Status {
        auto v = json::read_u8(rr);
        if (!v) return std::move(v).error();
        b.push_back(*v);
        return {};
    });
    if (!s) return s;
    out = SharedBytes(std::move(b));
    return {};
}

constexpr std::array<json::Field<ProposalInit>, 4> INIT_FIELDS = {{
    {"height", [](json::Reader& r, ProposalInit& o) { return read_height(r, o.height); }},
    {"round", [](json::Reader& r, ProposalInit& o) { return ct::read_json(r, o.round); }},
    {"pol_round", [](json::Reader& r, ProposalInit& o) { return ct::read_json(r, o.pol_round); }},
    {"proposer", [](json::Reader& r, ProposalInit& o) { return read_address(r, o.proposer); }},
}};
constexpr std::array<json::Field<ProposalData>, 1> DATA_FIELDS = {{
    {"data", [](json::Reader& r, ProposalData& o) { return read_shared_bytes(r, o.data); }},
}};
constexpr std::array<json::Field<ProposalFin>, 1> FIN_FIELDS = {{
    {"signature", [](json::Reader& r, ProposalFin& o) { return ed::read_json(r, o.signature); }},
}};
// The order matters: read_json branches on the index into this list, with 0 for Init, 1 for Data
// and the rest for Fin.
constexpr std::array<std::string_view, 3> PART_VARIANTS = {"Init", "Data", "Fin"};

}  // namespace

// A data part holding the bytes 1 and 255 comes out as {"Data":{"data":[1,255]}}.
void write_json(json::Writer& w, const ProposalPart& p) {
    w.begin_object();
    if (const auto* init = std::get_if<ProposalInit>(&p.part)) {
        w.key("Init");
        w.begin_object();
        w.key("height");
        w.u64(init->height.value);
        w.key("round");
        write_round(w, init->round);
        w.key("pol_round");
        write_round(w, init->pol_round);
        w.key("proposer");
        w.string(init->proposer.to_string());
        w.end_object();
    } else if (const auto* data = std::get_if<ProposalData>(&p.part)) {
        w.key("Data");
        w.begin_object();
        w.key("data");
        write_bytes(w, data->data.view());
        w.end_object();
    } else {
        w.key("Fin");
        w.begin_object();
        w.key("signature");
        // Reached only when the part is neither Init nor Data. A fourth alternative in the variant
        // would end up here and make std::get throw.
        ed::write_json(w, std::get<ProposalFin>(p.part).signature);
        w.end_object();
    }
    w.end_object();
}

// Each branch reads into a fresh local and moves it over only on success, so a record that fails
// to read leaves the target's part unchanged.
json::Status read_json(json::Reader& r, ProposalPart& out) {
    auto tag = json::begin_enum(r, PART_VARIANTS);
    if (!tag) return std::move(tag).error();
    // A variant name on its own, without a body, is refused because all three variants carry
    // fields.
    if (tag->bare) return json::bare_variant_error("newtype variant");
    json::Status s;
    if (tag->index == 0) {
        ProposalInit v;
        s = json::read_record(r, "struct ProposalInit", INIT_FIELDS, v);
        if (s) out.part = std::move(v);
    } else if (tag->index == 1) {
        ProposalData v;
        s = json::read_record(r, "struct ProposalData", DATA_FIELDS, v);
        if (s) out.part = std::move(v);
    } else {
        ProposalFin v;
        s = json::read_record(r, "struct ProposalFin", FIN_FIELDS, v);
        if (s) out.part = std::move(v);
    }
    if (!s) return s;
    // Closes the enum after its body. The part has already been replaced by then, so an error here
    // does not restore the old one.
    return json::end_enum(r, *tag);
}

}  // namespace tessaril_bft

namespace tessaril_bft::streaming {

namespace {
constexpr std::array<json::Field<ProposalParts>, 4> PARTS_FIELDS = {{
    {"height", [](json::Reader& r, ProposalParts& o) { return read_height(r, o.height); }},
    {"round", [](json::Reader& r, ProposalParts& o) { return ct::read_json(r, o.round); }},
    {"proposer", [](json::Reader& r, ProposalParts& o) { return read_address(r, o.proposer); }},
    {"parts",
     [](json::Reader& r, ProposalParts& o) {
         // Parts are appended, so the target has to start with an empty list, as the fresh one in
         // parts_from_json does. A bad element stops the read and leaves the earlier ones in
         // place.
         return json::read_array(r, "a sequence", [&](json::Reader& rr) -> json::Status {
             ProposalPart p;
             if (auto s = tessaril_bft::read_json(rr, p); !s) return s;
             o.parts.push_back(std::move(p));
             return {};
         });
     }},
}};
}  // namespace

void write_json(json::Writer& w, const ProposalParts& p) {
    w.begin_object();
    w.key("height");
    w.u64(p.height.value);
    w.key("round");
    write_round(w, p.round);
    w.key("proposer");
    w.string(p.proposer.to_string());
    w.key("parts");
    w.begin_array();
    for (const auto& part : p.parts) tessaril_bft::write_json(w, part);
    w.end_array();
    w.end_object();
}

std::string to_json(const ProposalParts& p) {
    std::string out;
    json::Writer w(out);
    write_json(w, p);
    return out;
}

// Fills the target directly, unlike the reader for a single part, so after an error it may be half
// filled. parts_from_json shields its callers by returning only the error.
json::Status read_json(json::Reader& r, ProposalParts& out) {
    return json::read_record(r, "struct ProposalParts", PARTS_FIELDS, out);
}

json::Result<ProposalParts> parts_from_json(std::string_view text) {
    json::Reader r(text);
    ProposalParts p;
    if (auto s = read_json(r, p); !s) return std::move(s).error();
    // Runs after the record is complete, so text that forms a good record can still be turned down
    // at this point.
    if (auto s = r.finish(); !s) return std::move(s).error();
    return p;
}

}  // namespace tessaril_bft::streaming
