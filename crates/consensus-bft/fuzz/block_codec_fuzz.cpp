// Arbitrary text through the block codec: a refused text gives none; an
// accepted block writes a text that reads back as the same block and is
// written the same again, and the value made of it turns back into it.
//
// Seed corpus (fuzz/corpus/block_codec): compact block texts as the codec
// writes them.

#include <cstddef>
#include <cstdint>

#include "heap_peak.hpp"
#include "tessaril/consensus_bft/block_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaril_bft::block_codec;
    const JsonBlockCodec codec;
    auto block = [&] {
        const tessaril_bft::fuzz::HeapPeak peak;
        auto b = codec.decode(tessaril::ByteView(data, size));
        if (peak.extra() > tessaril_bft::fuzz::heap_bound(size)) __builtin_trap();
        return b;
    }();
    if (!block) return 0;
    const auto text = codec.encode(*block);
    auto again = codec.decode(text.view());
    if (!again || !(*again == *block)) __builtin_trap();
    if (codec.encode(*again) != text) __builtin_trap();
    auto back = block_from_value(value_from_block(*block));
    if (!back || !(*back == *block)) __builtin_trap();
    return 0;
}
