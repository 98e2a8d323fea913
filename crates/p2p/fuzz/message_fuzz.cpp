// Bytes from peers through the gossip payload reader and the two sync body
// readers; whatever decodes must encode again without failing.

#include <cstddef>
#include <cstdint>

#include "tessaril/p2p/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tessaril::ByteView bytes(data, size);
    using namespace tessaril_p2p::message;
    if (auto m = GossipMessage::decode(bytes)) (void)m->encode();
    if (auto r = SyncRequest::decode(bytes)) (void)r->encode();
    if (auto r = SyncResponse::decode(bytes)) (void)r->encode();
    return 0;
}
