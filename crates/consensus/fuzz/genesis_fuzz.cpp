// Arbitrary text as a genesis file: the reader gives a GenesisConfig or an
// error with its position, never a crash, and a refusal's text renders.
//
// Seed corpus (fuzz/corpus): the node tests' genesis and the genesis tests' documents.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessaril/consensus/genesis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto genesis = tessaril_consensus::genesis::GenesisConfig::from_json(text);
    if (!genesis) {
        (void)genesis.error().to_string();
        return 0;
    }
    (void)genesis->max_validators();
    return 0;
}
