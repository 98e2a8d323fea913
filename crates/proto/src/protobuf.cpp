/*
 * Renders an Error as one line of debug text: the name of its kind, then the payload that kind
 * carries. debug_string picks the form by kind and leaves the layout to fields (braced, with named
 * members) or tuple (parenthesised), while quoted turns each text into a string literal.
 */
#include "tessaril/consensus_proto/protobuf.hpp"

#include <string_view>

namespace qor_rarodadezuva_proto {

namespace {
// Escapes only the double quote and the backslash, so a"b comes out as "a\"b"; a newline or
// control byte passes through as it is.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string fields(std::string_view name, std::string_view type_url, const std::string* field) {
    std::string out(name);
    out.append(" { type_url: ").append(quoted(type_url));
    if (field != nullptr) out.append(", field: ").append(quoted(*field));
    out.append(" }");
    return out;
}

// The payload goes in verbatim, so callers quote plain text first.
std::string tuple(std::string_view name, const std::string& payload) {
    std::string out(name);
    out.push_back('(');
    out.append(payload);
    out.push_back(')');
    return out;
}
}  // namespace

std::string debug_string(const Error& e) {
    using K = Error::Kind;
    switch (e.kind) {
    case K::Decode:
        // Without a decode cause the text is just Decode(DecodeError).
        return tuple("Decode", e.decode ? std::string("DecodeError { description: ").append(quoted(e.decode->message())).append(" }")
                                        : std::string("DecodeError"));
    case K::Encode: return tuple("Encode", quoted(e.text));
    case K::MissingField: return fields("MissingField", e.type_url, &e.field);
    case K::InvalidData: return fields("InvalidData", e.type_url, &e.field);
    case K::UnknownMessageType: return fields("UnknownMessageType", e.type_url, nullptr);
    case K::Other: return tuple("Other", quoted(e.text));
    }
    return {};
}

}  // namespace qor_rarodadezuva_proto
