/*
 * Builds a json::Value tree by recursive descent over one json::Reader. parse_document starts
 * read_tree, which reads arrays itself, hands objects to read_object and leaves scalars to
 * json::Value::read; read_object calls back into read_tree for each member's value. They all
 * advance the same reader, so their calls must follow the order of the text. The first error ends
 * the whole parse and the partial tree is dropped.
 */
#include "document.hpp"

#include <string>
#include <unordered_map>
#include <utility>

namespace tessaril::jsonrpc::detail {

namespace {

// Objects up to this many members are searched linearly for a repeated key.
constexpr std::size_t LINEAR_MEMBERS = 16;

json::Result<json::Value> read_tree(json::Reader& r);

json::Status read_object(json::Reader& r, json::Value::Object& members) {
    if (auto s = r.begin_object(); !s) return s;
    // Stays empty until the object holds LINEAR_MEMBERS members, so a small object costs no
    // hashing.
    std::unordered_map<std::string, std::size_t> index;
    for (;;) {
        auto more = r.has_next_key();
        if (!more) return std::move(more).error();
        if (!*more) break;
        auto key = r.read_key();
        if (!key) return std::move(key).error();
        std::string name(*key);
        if (auto s = r.read_colon(); !s) return s;
        auto v = read_tree(r);
        if (!v) return std::move(v).error();

        // If at still equals members.size() after the search, the key is new; a smaller value is
        // the position of the earlier member whose value is replaced.
        std::size_t at = members.size();
        if (members.size() < LINEAR_MEMBERS) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].key == name) {
                    at = i;
                    break;
                }
        } else {
            // The first key read with 16 members in place enters those 16 names. Later keys are
            // added as they come, so a 17th distinct key gets position 16, just where push_back
            // puts it.
            if (index.empty())
                for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].key, i);
            auto [it, inserted] = index.emplace(name, members.size());
            if (!inserted) at = it->second;
        }
        if (at < members.size()) members[at].value = std::move(*v);
        else members.push_back(json::Member{std::move(name), std::move(*v)});
    }
    return r.end_object();
}

// Recursion is bounded by the reader's nesting limit.
json::Result<json::Value> read_tree(json::Reader& r) {
    auto kind = r.peek_kind();
    if (!kind) return std::move(kind).error();
    switch (*kind) {
    case json::Kind::Array: {
        if (auto s = r.begin_array(); !s) return std::move(s).error();
        json::Value::Array items;
        for (;;) {
            auto more = r.has_next_element();
            if (!more) return std::move(more).error();
            if (!*more) break;
            auto v = read_tree(r);
            if (!v) return std::move(v).error();
            items.push_back(std::move(*v));
        }
        if (auto s = r.end_array(); !s) return std::move(s).error();
        return json::Value(std::move(items));
    }
    case json::Kind::Object: {
        json::Value::Object members;
        if (auto s = read_object(r, members); !s) return std::move(s).error();
        return json::Value(std::move(members));
    }
    default: return json::Value::read(r);  // a scalar
    }
}

}  // namespace

json::Result<json::Value> parse_document(std::string_view text) {
    json::Reader r(text);
    auto v = read_tree(r);
    if (!v) return v;
    // A complete value is not enough: the tree is returned only if the reader also accepts the end
    // of the text.
    if (auto s = r.finish(); !s) return std::move(s).error();
    return v;
}

}  // namespace tessaril::jsonrpc::detail
