// Arbitrary bytes through the proto3 reader, as each of the test messages
// that cover the kit's field kinds (scalars, bytes, optional and repeated
// messages, oneofs, deep nesting). An accepted message writes back in the
// canonical form, which reads again as the same message and writes the same
// bytes.
//
// Seed corpus (fuzz/corpus): worked encodings of the wire kit's tests.

#include <cstddef>
#include <cstdint>

#include "../tests/test_messages.hpp"

namespace {

using namespace tessaril;
namespace test = tessaril::proto::test;

template <class M>
void round_trip(ByteView input) {
    auto message = proto::decode<M>(input);
    if (!message) return;
    const Bytes written = proto::encode(*message);
    auto back = proto::decode<M>(written);
    if (!back || !(*back == *message)) __builtin_trap();
    if (proto::encode(*back) != written) __builtin_trap();
}

// Nest owns its child, so it has no ==; its canonical bytes stand in.
void round_trip_nest(ByteView input) {
    auto message = proto::decode<test::Nest>(input);
    if (!message) return;
    const Bytes written = proto::encode(*message);
    auto back = proto::decode<test::Nest>(written);
    if (!back || proto::encode(*back) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    round_trip<test::SignedMessage>(input);
    round_trip<test::PolkaCertificate>(input);
    round_trip<test::StreamMessage>(input);
    round_trip_nest(input);
    return 0;
}
