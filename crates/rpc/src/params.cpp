/*
 * Turns the JSON params of a call into checked positional values, and block tags into heights.
 * read_positional tests the element count and then each element's kind against a Shape, so code
 * that holds a Positional can read by index without testing again. ParamSequence walks the same
 * kind of array one element at a time and checks no kinds.
 */
#include "tessaril/rpc/params.hpp"

#include "tessaril/consensus/chain.hpp"

namespace tessaril_rpc::server {
namespace {

bool fits(const json::Value& v, Elem elem) {
    switch (elem) {
        case Elem::String: return v.as_string() != nullptr;
        case Elem::StringOrNull: return v.as_string() != nullptr || v.is_null();
        case Elem::Bool: return v.as_bool() != nullptr;
        case Elem::Height: return v.as_u64().has_value();
        case Elem::Any: return true;
    }
    return false;
}

}  // namespace

std::optional<std::string_view> Positional::optional_string(std::size_t i) const {
    if (const auto* s = m_items[i].as_string()) return std::string_view(*s);
    return std::nullopt;
}

tessaril::Result<Positional, RpcError> read_positional(const json::Value* params, const Shape& shape) {
    const json::Value::Array* items = params != nullptr ? params->as_array() : nullptr;
    // Absent params and a non-array are refused even where shape.count is 0, and an array that is
    // too long fails like one that is too short.
    if (items == nullptr || items->size() != shape.count) return invalid_params(shape.message);
    for (std::size_t i = 0; i < shape.count; ++i)
        if (!fits((*items)[i], shape.elems[i])) return invalid_params(shape.message);
    return Positional(*items);
}

ParamSequence::ParamSequence(const json::Value* params) noexcept {
    if (params != nullptr)
        if (const auto* items = params->as_array()) m_items = *items;
}

// nullptr means the end of the list; a JSON null element still comes back as a real pointer.
const json::Value* ParamSequence::next() noexcept {
    if (m_next >= m_items.size()) return nullptr;
    return &m_items[m_next++];
}

hexfmt::Result<BlockTag> read_block_tag(std::string_view text) noexcept {
    if (text == "earliest") return BlockTag{BlockTag::Kind::Number, 0};
    // These four tags all mean the head; no separate height is tracked for any of them.
    if (text == "latest" || text == "pending" || text == "safe" || text == "finalized")
        return BlockTag{BlockTag::Kind::Head, 0};
    auto n = hexfmt::parse_quantity(text);
    if (!n) return n.error();
    return BlockTag{BlockTag::Kind::Number, *n};
}

tessaril::Result<std::uint64_t, std::string> resolve_block_number(const Chain& chain, std::string_view tag) {
    return resolve_block_tag(tag, [&]() -> tessaril::Result<std::uint64_t, std::string> {
        auto head = chain.head_number();
        if (!head) return head.error().message();
        return *head;
    });
}

}  // namespace tessaril_rpc::server
