#pragma once
// Request bodies as document trees.

#include <string_view>

#include "tessaril/json/value.hpp"

namespace tessaril::jsonrpc::detail {

/// Parses one JSON text into a tree with the reader's texts and nesting
/// limit. Members of an object keep their first position and their last
/// value, as json::Value::parse does, but duplicates are found through an
/// index once an object grows, so a body of many keys costs linear time.
[[nodiscard]] json::Result<json::Value> parse_document(std::string_view text);

}  // namespace tessaril::jsonrpc::detail
