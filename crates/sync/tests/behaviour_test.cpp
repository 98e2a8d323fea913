#include "tessaril/sync/behaviour.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

#include "tessaril/runtime/runtime.hpp"

namespace {

using namespace qor_rarodadezuva_sync;
namespace lp = tessaril::libp2p;
using tessaril::Bytes;
using tessaril::Result;
using tessaril::runtime::Task;

/// A stream that reads from a fixed buffer and keeps what is written.
class MemStream final : public lp::Stream {
public:
    explicit MemStream(Bytes input) : m_in(std::move(input)) {}
    Task<Result<std::size_t, lp::TransportError>> read_some(std::span<std::uint8_t> buf) override {
        const auto n = std::min(buf.size(), m_in.size() - m_pos);
        std::copy_n(m_in.begin() + static_cast<std::ptrdiff_t>(m_pos), n, buf.begin());
        m_pos += n;
        co_return n;
    }
    Task<Result<void, lp::TransportError>> write(tessaril::ByteView data) override {
        written.insert(written.end(), data.begin(), data.end());
        co_return Result<void, lp::TransportError>{};
    }
    Task<Result<void, lp::TransportError>> close_write() override { co_return Result<void, lp::TransportError>{}; }
    void reset() override {}
    std::size_t consumed() const { return m_pos; }
    Bytes written;

private:
    Bytes m_in;
    std::size_t m_pos = 0;
};

template <class T>
T run(Task<T> task) {
    tessaril::runtime::Runtime rt({.worker_threads = 1});
    auto out = rt.block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().message());
    return std::move(*out);
}

Bytes frame(std::uint32_t announced, std::size_t actual) {
    Bytes b(4 + actual, 0xab);
    b[0] = static_cast<std::uint8_t>(announced >> 24);
    b[1] = static_cast<std::uint8_t>(announced >> 16);
    b[2] = static_cast<std::uint8_t>(announced >> 8);
    b[3] = static_cast<std::uint8_t>(announced);
    return b;
}

TEST(SyncCodec, ReadsFramesWithinTheirLimits) {
    const Codec codec(Config{});
    struct Case {
        const char* name;
        Bytes input;
        bool request;
        std::optional<std::size_t> payload;  // none: refused
        std::string error;
    };
    const Case cases[] = {
        {"request of exactly 1 MiB", frame(1048576, 1048576), true, 1048576, ""},
        {"request one byte over", frame(1048577, 1048577), true, std::nullopt, "data too large"},
        {"response of 1 MiB + 1 is within its own limit", frame(1048577, 1048577), false, 1048577, ""},
        {"response one byte over 10 MiB", frame(10485761, 0), false, std::nullopt, "data too large"},
        {"zero length", frame(0, 0), true, 0, ""},
        {"three bytes of the length", Bytes{0, 0, 1}, true, std::nullopt, "unexpected end of stream"},
        {"payload cut short", frame(10, 5), false, std::nullopt, "unexpected end of stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemStream s(c.input);
        auto r = run(c.request ? codec.read_request(s) : codec.read_response(s));
        if (c.payload) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->size(), *c.payload);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            if (c.error == "data too large") {
                EXPECT_EQ(s.consumed(), 4u);  // the payload is not read
            }
        }
    }
}

TEST(SyncCodec, WritesFramesWithinTheirLimits) {
    Config config;
    config.max_response_size = 16;
    const Codec codec(config);
    MemStream ok({});
    ASSERT_TRUE(run(codec.write_response(ok, Bytes(16, 1))));
    EXPECT_EQ(ok.written.size(), 20u);
    EXPECT_EQ(ok.written[3], 16);
    EXPECT_EQ(ok.written[0] | ok.written[1] | ok.written[2], 0);
    MemStream over({});
    auto r = run(codec.write_response(over, Bytes(17, 1)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "data too large");
    EXPECT_TRUE(over.written.empty());  // not even the length
}

TEST(SyncIds, TextDisplayOrderAndHash) {
    const OutboundRequestId id(17);
    EXPECT_EQ(id.to_string(), "17");
    EXPECT_EQ(id.debug(), "OutboundRequestId(\"17\")");
    EXPECT_EQ(InboundRequestId(3).debug(), "InboundRequestId(\"3\")");
    EXPECT_EQ(OutboundRequestId(17), id);
    EXPECT_LT(OutboundRequestId(10), OutboundRequestId(9));
    std::unordered_set<OutboundRequestId> set{OutboundRequestId(5), OutboundRequestId(5)};
    EXPECT_EQ(set.size(), 1u);
}

TEST(SyncBehaviour, ProtocolNameAndErrors) {
    auto bad = Behaviour::make(Config{}, "rarodadezuva-sync/v1beta1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid protocol: string does not start with a forward slash");
    EXPECT_TRUE(Behaviour::make(Config{}, "/rarodadezuva-sync/v1beta1"));
    EXPECT_EQ(behaviour::Error{behaviour::Error::Kind::SendResponse}.message(), "Failed to send response");
    EXPECT_EQ(behaviour::Error{behaviour::Error::Kind::SendRequest}.message(), "Failed to send request");
    const Config c;
    EXPECT_EQ(c.request_timeout, std::chrono::seconds(10));
    EXPECT_FALSE(c.inactive_threshold);
    EXPECT_EQ(c.parallel_requests, 5u);
}

}  // namespace
