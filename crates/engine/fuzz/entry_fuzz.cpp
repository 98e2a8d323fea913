// The fuzzer's bytes as one WAL entry payload: decoding either fails with
// an I/O error or yields an entry that encodes and decodes back to itself.
// Length fields up to 2^64 - 1 make no large allocation; nothing stops the
// process.
//
// Seed corpus (fuzz/corpus): one payload of each kind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tessaril/consensus_bft/codec/proto.hpp"
#include "tessaril/engine/wal/entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace we = qor_rarodadezuva_engine::wal::entry;
    using Ctx = tessaril_bft::TessarilContext;
    const tessaril_bft::codec::proto::ProtobufCodec codec;
    const auto payload = tessaril::proto::SharedBytes::copy_of(tessaril::ByteView(data, size));
    auto entry = we::decode_entry<Ctx>(payload, codec);
    if (!entry) return 0;
    auto again = we::encode_entry<Ctx>(*entry, codec);
    if (!again) std::abort();
    auto back = we::decode_entry<Ctx>(tessaril::proto::SharedBytes(std::move(*again)), codec);
    if (!back || !(*back == *entry)) std::abort();
    return 0;
}
