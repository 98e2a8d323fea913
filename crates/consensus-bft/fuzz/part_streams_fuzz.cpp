// Arbitrary bytes as a run of stream messages from a few peers into the
// part-stream reassembly: each record is a peer byte, a 16-bit big-endian
// length and that many bytes of a protobuf StreamMessage. Whatever arrives,
// the map keeps within its stream and byte bounds, every completed proposal
// carries the Init it was named after, and its JSON form reads back as the
// same record.
//
// Seed corpus (fuzz/corpus/part_streams): whole streams as the node sends
// them, interleaved and reordered.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "tessaril/consensus_bft/codec/proto.hpp"
#include "tessaril/consensus_bft/part_json.hpp"
#include "tessaril/consensus_bft/streaming.hpp"

namespace {

using namespace tessaril_bft;
using namespace tessaril_bft::streaming;

PeerId peer(std::uint8_t n) {
    tessaril::Bytes b{0x12, 0x20};
    b.resize(34, static_cast<std::uint8_t>(n % 4));
    return *PeerId::from_bytes(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const codec::proto::ProtobufCodec codec;
    PartStreamsMap map;
    std::size_t at = 0;
    while (size - at >= 3) {
        const std::uint8_t who = data[at];
        const std::size_t len = (std::size_t{data[at + 1]} << 8) | data[at + 2];
        at += 3;
        const std::size_t take = len < size - at ? len : size - at;
        const SharedBytes bytes(tessaril::Bytes(data + at, data + at + take));
        at += take;
        auto message = codec.decode<StreamMessage>(bytes);
        if (!message) continue;
        auto parts = map.insert(peer(who), std::move(*message));
        if (map.stream_count() > PartStreamsMap::MAX_STREAMS) __builtin_trap();
        if (map.buffered_bytes() > PartStreamsMap::MAX_BUFFERED_BYTES) __builtin_trap();
        if (!parts) continue;
        bool has_init = false;
        for (const auto& p : parts->parts) {
            const auto* init = std::get_if<ProposalInit>(&p.part);
            if (init != nullptr && init->height == parts->height && init->round == parts->round &&
                init->proposer == parts->proposer)
                has_init = true;
        }
        if (!has_init) __builtin_trap();
        auto back = parts_from_json(to_json(*parts));
        if (!back || !(*back == *parts)) __builtin_trap();
    }
    return 0;
}
