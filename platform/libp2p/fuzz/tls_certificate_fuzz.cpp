// Arbitrary bytes as a peer's TLS certificate and as a SignedKey: the
// certificate check and the SignedKey reader. A refusal is fine; a crash,
// a leak, or a SignedKey read that does not encode back to its input is not.
//
// Seed corpus (fuzz/corpus/tls_certificate): a plain self-signed P-256
// certificate and a SignedKey value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessaril/libp2p/tls_certificate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaril;
    const ByteView in(data, size);
    if (auto key = libp2p::tls::SignedKey::decode(in)) {
        // DER has one encoding: what was read must be exactly what came in.
        const Bytes again = key->encode();
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
    }
    const std::vector<Bytes> chain{Bytes(data, data + size)};
    (void)libp2p::tls::verify(chain);
    return 0;
}
