// Arbitrary text as the node's TOML configuration: a record or an error
// whose caret display renders from its own line and column, never a crash.
//
// Seed corpus (fuzz/corpus/config): the config tests' documents, the devnet config, past
// crashes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessaril/node/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = tessaril_node::config::parse_config(text);
    if (!config) {
        const auto& e = config.error();
        if (e.line == 0 || e.column == 0 || e.width == 0) __builtin_trap();
        (void)e.message();
        return 0;
    }
    (void)config->rpc_addr.to_string();
    return 0;
}
