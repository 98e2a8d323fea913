// Arbitrary bytes through one top-level decoder of the protobuf codec,
// chosen at build time (TESSARIL_FUZZ_DECODER): the decoder refuses with an
// error or gives a value whose encoding decodes to the same value and
// encodes to the same bytes again; it holds no more heap than a small
// multiple of the input, even for lists of 2-byte empty entries.
//
// Seed corpus (fuzz/corpus/<decoder>): messages of the protobufjs oracle
// fixture, one per file.

#include <cstddef>
#include <cstdint>

#include "heap_peak.hpp"
#include "tessaril/consensus_bft/codec/proto.hpp"

namespace {

namespace cp = tessaril_bft::codec::proto;
using tessaril_bft::SharedBytes;

#if TESSARIL_FUZZ_DECODER == 0
using Decoded = cp::SignedConsensusMsg;
#elif TESSARIL_FUZZ_DECODER == 1
using Decoded = cp::LivenessMsg;
#elif TESSARIL_FUZZ_DECODER == 2
using Decoded = cp::PolkaCertificate;
#elif TESSARIL_FUZZ_DECODER == 3
using Decoded = cp::CommitCertificate;
#elif TESSARIL_FUZZ_DECODER == 4
using Decoded = cp::StreamMessage;
#elif TESSARIL_FUZZ_DECODER == 5
using Decoded = cp::ProposedValue;
#elif TESSARIL_FUZZ_DECODER == 6
using Decoded = tessaril_bft::Value;
#elif TESSARIL_FUZZ_DECODER == 7
using Decoded = cp::ValidatorProof;
#elif TESSARIL_FUZZ_DECODER == 8
using Decoded = cp::sync::Status;
#elif TESSARIL_FUZZ_DECODER == 9
using Decoded = cp::sync::Request;
#elif TESSARIL_FUZZ_DECODER == 10
using Decoded = cp::sync::Response;
#else
#error "TESSARIL_FUZZ_DECODER names no decoder"
#endif

// Only a response has encoded_len; it must give the size encode writes.
template <class T>
bool encoded_len_matches(const cp::ProtobufCodec& codec, const T& value, std::size_t size) {
    if constexpr (requires { codec.encoded_len(value); }) {
        auto len = codec.encoded_len(value);
        return len && *len == size;
    } else {
        return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const cp::ProtobufCodec codec;
    const SharedBytes input(tessaril::Bytes(data, data + size));
    tessaril_bft::ProtoResult<Decoded> first = [&] {
        const tessaril_bft::fuzz::HeapPeak peak;
        auto r = codec.decode<Decoded>(input);
        if (peak.extra() > tessaril_bft::fuzz::heap_bound(size)) __builtin_trap();
        return r;
    }();
    if (!first) {
        (void)first.error().message();
        return 0;
    }
    auto bytes = codec.encode(*first);
    if (!bytes) __builtin_trap();
    if (!encoded_len_matches(codec, *first, bytes->size())) __builtin_trap();
    auto second = codec.decode<Decoded>(SharedBytes(*bytes));
    if (!second || !(*second == *first)) __builtin_trap();
    auto again = codec.encode(*second);
    if (!again || *again != *bytes) __builtin_trap();
    return 0;
}
