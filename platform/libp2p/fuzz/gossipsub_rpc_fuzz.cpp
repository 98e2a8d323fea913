// Arbitrary stream bytes through the gossipsub RPC frame reader. An
// accepted RPC writes an encoding that reads back as the same RPC, and
// every published message gets an answer from the strict validation.
//
// Seed corpus (fuzz/corpus/gossipsub_rpc): js-written frames of the tests.

#include <cstddef>
#include <cstdint>

#include "tessaril/libp2p/gossipsub_proto.hpp"

using namespace tessaril;
using namespace tessaril::libp2p::gossipsub;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto framed = decode_rpc_frame(ByteView(data, size), 1 << 20);
    if (!framed) return 0;
    if (framed->consumed > size) __builtin_trap();
    auto again = decode_rpc(encode_rpc(framed->rpc), 1 << 20);
    if (!again || !(*again == framed->rpc)) __builtin_trap();
    for (const Message& m : framed->rpc.publish) {
        (void)validate_message(m);  // only exercised: any answer is fine
        if (signing_payload(m).size() < SIGNING_PREFIX.size()) __builtin_trap();
    }
    return 0;
}
