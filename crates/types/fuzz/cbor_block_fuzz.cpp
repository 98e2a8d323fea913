// Arbitrary bytes as a catch-up sync answer's CBOR block (and, from the same
// bytes, as each record a block holds). Whatever is accepted writes back in
// the canonical form, which reads again as the same value and writes the
// same bytes.
//
// Seed corpus (fuzz/corpus/cbor_block): blocks of tests/data/cbor_blocks.json.

#include <cstddef>
#include <cstdint>

#include "tessaril/types/cbor_block.hpp"

namespace {

using namespace tessaril;

template <class T>
void round_trip(ByteView input) {
    auto value = tessaril_types::from_cbor<T>(input);
    if (!value) {
        (void)value.error().message();
        return;
    }
    const Bytes written = tessaril_types::to_cbor(*value);
    auto back = tessaril_types::from_cbor<T>(written);
    if (!back || !(*back == *value)) __builtin_trap();
    if (tessaril_types::to_cbor(*back) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    round_trip<tessaril_types::block::Block>(input);
    round_trip<tessaril_types::block::Header>(input);
    round_trip<tessaril_types::Transaction>(input);
    round_trip<tessaril_types::block::BftData>(input);
    return 0;
}
