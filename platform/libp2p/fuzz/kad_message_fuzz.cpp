// Arbitrary stream bytes through the Kademlia message frame reader. An
// accepted message writes an encoding that reads back as the same message;
// its peers parse or are refused.
//
// Seed corpus (fuzz/corpus/kad_message): js-written messages of the tests.

#include <cstddef>
#include <cstdint>

#include "tessaril/libp2p/kad_proto.hpp"

using namespace tessaril;
using namespace tessaril::libp2p::kad;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto framed = decode_message_frame(ByteView(data, size));
    if (!framed) return 0;
    const Bytes bytes = encode_message(framed->message);
    if (bytes.size() > MAX_MESSAGE_SIZE) __builtin_trap();
    auto again = decode_message(bytes);
    if (!again || !(*again == framed->message)) __builtin_trap();
    for (const auto* peers : {&framed->message.closer_peers, &framed->message.provider_peers}) {
        for (const Peer& p : *peers) (void)parse_peer(p);
    }
    return 0;
}
