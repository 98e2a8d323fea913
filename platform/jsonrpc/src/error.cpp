/*
 * Builds JSON-RPC error objects, writes them as JSON and words the errors of server set-up. The
 * factories pair a fixed code with a message, and write turns the result into an object.
 * redact_local_paths is a separate filter that no function here calls, so a text given to a
 * factory is kept as it came.
 */
#include "tessaril/jsonrpc/error.hpp"

namespace tessaril::jsonrpc {

// The message stays fixed; what the reader said goes into data.
ErrorObject ErrorObject::parse_error(std::string reader_text) {
    return {codes::PARSE_ERROR, "Parse error", json::Value(std::move(reader_text))};
}
ErrorObject ErrorObject::invalid_request() { return {codes::INVALID_REQUEST, "Invalid Request"}; }
ErrorObject ErrorObject::method_not_found() { return {codes::METHOD_NOT_FOUND, "Method not found"}; }
ErrorObject ErrorObject::invalid_params(std::string message) { return {codes::INVALID_PARAMS, std::move(message)}; }
ErrorObject ErrorObject::internal(std::string message) { return {codes::INTERNAL_ERROR, std::move(message)}; }

// A slash opens a path only at the start of the text or after one of the opens_word characters, so
// the one in "and/or" stays. For example, "open '/var/lib/app.db': denied" becomes "open 'app.db':
// denied".
std::string redact_local_paths(std::string_view text) {
    const auto opens_word = [](char c) { return c == ' ' || c == '\t' || c == '\'' || c == '"' || c == '(' || c == '='; };
    const auto ends_word = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '"'; };
    const auto trailing = [](char c) { return c == ':' || c == ',' || c == ')' || c == '.' || c == ';'; };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '/' || (i > 0 && !opens_word(text[i - 1]))) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !ends_word(text[end])) ++end;
        // Closing punctuation is kept out of the path but not lost: in "/etc/a.conf: bad" the word
        // ends at the space, last steps back over the colon, and "a.conf:" is written.
        std::size_t last = end;
        while (last > i + 1 && trailing(text[last - 1])) --last;
        if (last - i < 2) {  // a lone slash is no path
            out += text[i++];
            continue;
        }
        const std::string_view path = text.substr(i, last - i);
        const std::size_t slash = path.find_last_of('/');
        out += path.substr(slash + 1);
        out += text.substr(last, end - last);
        i = end;
    }
    return out;
}

void ErrorObject::write(json::Writer& w) const {
    w.begin_object();
    w.key("code");
    w.i64(code);
    w.key("message");
    w.string(message);
    // Without data the member is left out, not written as null.
    if (data) {
        w.key("data");
        data->write(w);
    }
    w.end_object();
}

std::string ServerError::message() const {
    switch (kind) {
    case Kind::InvalidAddress: return "invalid listen address: " + detail;
    case Kind::Bind: return detail;
    case Kind::DuplicateMethod: return "method already registered: " + detail;
    }
    return detail;
}

}  // namespace tessaril::jsonrpc
