// Arbitrary text through the JSON reader. What the document tree accepts,
// the pull reader's skip (used for unknown keys) accepts too; skip may take
// more, as it has no nesting limit. An accepted tree written compactly reads
// back as the same tree and writes the same text.
//
// Seed corpus (fuzz/corpus): a block record, the node tests' genesis, scalars and escapes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessaril/json/reader.hpp"
#include "tessaril/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tessaril::json::Value;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    tessaril::json::Reader reader(text);
    const bool skipped = reader.skip_value() && reader.finish();

    auto value = Value::parse(text);
    if (!value) {
        (void)value.error().to_string();
        return 0;
    }
    if (!skipped) __builtin_trap();
    const std::string written = value->dump();
    auto back = Value::parse(written);
    if (!back || !(*back == *value)) __builtin_trap();
    if (back->dump() != written) __builtin_trap();
    return 0;
}
