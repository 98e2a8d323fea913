// Arbitrary bytes as a snapshot file's framing pass: a header and a digest,
// or an error, never a crash or an allocation beyond the input's size.
//
// The digest would stop almost every input at the integrity check, so the
// first byte chooses: odd, the rest is taken with a valid end marker and
// digest appended (the framing is what gets tried); even, the rest as it is.
//
// Seed corpus (fuzz/corpus/snapshot): small bodies (magic, header, records),
// each behind an odd first byte.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessaril/hashes/sha2.hpp"
#include "tessaril/node/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const tessaril::ByteView rest(data + 1, size - 1);
    tessaril::Bytes file(rest.begin(), rest.end());
    if ((data[0] & 1) != 0) {
        const auto digest = tessaril::hashes::sha256(rest);
        const std::string_view end = tessaril_node::snapshot::END_MARKER;
        file.insert(file.end(), end.begin(), end.end());
        file.insert(file.end(), digest.begin(), digest.end());
    }
    auto checked = tessaril_node::snapshot::read_bytes(file);
    if (checked) {
        (void)checked->header.to_json();
    } else {
        (void)checked.error().report();
    }
    return 0;
}
