// The Sync actor and its logic instantiated for this chain's context: the
// response limit measured with the protobuf codec's encoded length.

#include <gtest/gtest.h>

#include "samples.hpp"
#include "tessaril/engine/sync/actor.hpp"

namespace {

using namespace engine_test;
namespace es = qor_rarodadezuva_engine::sync;
namespace vs = qor_rarodadezuva_sync;
namespace rt = tessaril::runtime;
using H = tessaril_bft::Height;

// Every hook succeeds at once with a fixed answer and the timers do nothing, which is enough to
// construct a Machine and call its truncation without a network, a host or a clock behind it.
struct NoIo final : es::Io<Ctx> {
    rt::Task<tessaril::Result<H, std::string>> get_history_min_height() override { co_return H(1); }
    tessaril::Result<void, std::string> broadcast_status(H, H) override { return {}; }
    rt::Task<tessaril::Result<vs::OutboundRequestId, std::string>> send_request(qor_rarodadezuva_peer::PeerId,
                                                                                 vs::Request<Ctx>) override {
        co_return vs::OutboundRequestId(1);
    }
    tessaril::Result<void, std::string> send_response(vs::InboundRequestId, vs::Response<Ctx>) override { return {}; }
    tessaril::Result<void, std::string> get_decided_values(vs::InboundRequestId, vs::HeightRange<Ctx>) override {
        return {};
    }
    tessaril::Result<void, std::string> process_sync_response(qor_rarodadezuva_core_types::ValueResponse<Ctx>) override {
        return {};
    }
    void start_timer(const es::Timeout&, rt::Duration) override {}
    void cancel_timer(const es::Timeout&) override {}
    std::optional<es::Timeout> intercept_timer_msg(qor_rarodadezuva_engine::util::timers::TimeoutElapsed<es::Timeout>) override {
        return std::nullopt;
    }
};

// The returned measure encodes nothing itself: it asks the codec for the length of the whole
// response, and turns a codec error into its message text, since the hook reports failures as
// strings.
es::Machine<Ctx>::ResponseSize codec_size() {
    return [](const vs::Response<Ctx>& r) -> tessaril::Result<std::size_t, std::string> {
        auto n = Codec{}.encoded_len(r);
        if (!n) return n.error().message();
        return *n;
    };
}

TEST(SyncBft, TruncationMeasuresEachValueWithTheCodec) {
    NoIo io;
    es::Machine<Ctx>::Args args;
    args.rng = [] { return std::uint64_t{1}; };
    args.response_size = codec_size();
    es::Machine<Ctx> machine(std::move(args), io);
    std::vector<vs::RawDecidedValue<Ctx>> values;
    // The three values differ only in height and fill byte, so under protobuf they encode to equal
    // lengths and the size measured for one of them holds for the others.
    for (std::uint64_t h = 1; h <= 3; ++h) {
        vs::RawDecidedValue<Ctx> v;
        v.value_bytes = SharedBytes(Bytes(1000, static_cast<std::uint8_t>(h)));
        v.certificate.height = H(h);
        v.certificate.round = Round::some(0);
        values.push_back(v);
    }
    vs::Response<Ctx> one{vs::ValueResponse<Ctx>{H(1), {values[0]}}};
    // Measured on a response holding a single value, so the figure includes the response's own
    // fields around that value as well as its 1000 payload bytes.
    const std::size_t each = *codec_size()(one);
    EXPECT_GT(each, 1000u);
    // The limit is inclusive and values are dropped whole: exactly three measures keep all three
    // values, and one byte less loses the last.
    EXPECT_EQ(machine.truncate_values_to_size_limit(values, 3 * each).size(), 3u);
    EXPECT_EQ(machine.truncate_values_to_size_limit(values, 3 * each - 1).size(), 2u);
}

// Compiling and constructing the actor is the whole check; the test sends it no message.
TEST(SyncBft, ActorBuildsForTheChainContext) {
    es::Sync<Ctx>::Args args;
    args.response_size = codec_size();
    es::Sync<Ctx> sync(std::move(args));  // every hook instantiated
    SUCCEED();
}

}  // namespace
