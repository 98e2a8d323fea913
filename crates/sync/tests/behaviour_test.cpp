/*
 * Checks the sync behaviour at three levels: the length-prefixed codec over an in-memory stream,
 * the id, error and default values, and two live swarms talking over loopback TCP. The codec tests
 * give each coroutine to a helper that drives it to its end on a short-lived runtime and hands
 * back its result. The swarm tests run one coroutine that selects over the requesting swarm, the
 * serving swarm and a deadline, in that order, so the index of the result tells whose event it is.
 * A swarm must be listening, and its real address known, before the other one dials it.
 */
#include "tessaril/sync/behaviour.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

#include "tessaril/runtime/runtime.hpp"
#include "tessaril/runtime/select.hpp"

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
        // Clamping to the bytes left keeps m_pos at or below the buffer size, so the subtraction
        // cannot wrap. Once the input is used up the result is 0, which is how the reader sees the
        // end: from three bytes, a four-byte read gets 3 and the next gets 0.
        const auto n = std::min(buf.size(), m_in.size() - m_pos);
        std::copy_n(m_in.begin() + static_cast<std::ptrdiff_t>(m_pos), n, buf.begin());
        m_pos += n;
        co_return n;
    }
    Task<Result<void, lp::TransportError>> write(tessaril::ByteView data) override {
        // Appending lets a frame be checked as one run of bytes, however many writes it was split
        // into.
        written.insert(written.end(), data.begin(), data.end());
        co_return Result<void, lp::TransportError>{};
    }
    Task<Result<void, lp::TransportError>> close_write() override { co_return Result<void, lp::TransportError>{}; }
    void reset() override {}
    // Tells a frame refused on its length alone from one whose payload was read first.
    std::size_t consumed() const { return m_pos; }
    Bytes written;

private:
    Bytes m_in;
    std::size_t m_pos = 0;
};

// Blocks until the task ends, so a task may refer to a stream that is a local of the caller. T is
// often a Result itself: a failure of the runtime is thrown here, while a failure of the codec
// comes back inside the value for the test to compare.
template <class T>
T run(Task<T> task) {
    tessaril::runtime::Runtime rt({.worker_threads = 1});
    auto out = rt.block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().message());
    return std::move(*out);
}

// Builds a frame whose announced length need not match its payload. frame(10, 5) announces ten
// bytes and carries five, and frame(10485761, 0) announces more than 10 MiB without allocating it.
Bytes frame(std::uint32_t announced, std::size_t actual) {
    Bytes b(4 + actual, 0xab);
    // The length is big-endian, and each cast keeps the low eight bits: 1048577 becomes 00 10 00
    // 01.
    b[0] = static_cast<std::uint8_t>(announced >> 24);
    b[1] = static_cast<std::uint8_t>(announced >> 16);
    b[2] = static_cast<std::uint8_t>(announced >> 8);
    b[3] = static_cast<std::uint8_t>(announced);
    return b;
}

// The rows sit on both sides of each limit. A frame of 1 MiB + 1 is refused as a request and
// accepted as a response, which shows that the two readers do not share one limit.
TEST(SyncCodec, ReadsFramesWithinTheirLimits) {
    const Codec codec(Config{});
    struct Case {
        const char* name;
        Bytes input;
        bool request;
        std::optional<std::size_t> payload;  // none: refused
        // Compared only when payload is empty, so accepted rows leave it blank.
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
            // The size may be read only from a successful result. ASSERT leaves the whole test, so
            // a failure here also skips the remaining rows.
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->size(), *c.payload);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            // In the oversized request the payload is there to be read, so four consumed bytes
            // prove that the length was checked first. In the oversized response it is absent, and
            // reading before checking would give the end-of-stream error instead.
            if (c.error == "data too large") {
                EXPECT_EQ(s.consumed(), 4u);  // the payload is not read
            }
        }
    }
}

TEST(SyncCodec, WritesFramesWithinTheirLimits) {
    Config config;
    // A small limit puts the boundary between 16 and 17 bytes and shows that the writer obeys the
    // configured value.
    config.max_response_size = 16;
    const Codec codec(config);
    MemStream ok({});
    ASSERT_TRUE(run(codec.write_response(ok, Bytes(16, 1))));
    // Four bytes of length and sixteen of payload.
    EXPECT_EQ(ok.written.size(), 20u);
    EXPECT_EQ(ok.written[3], 16);
    EXPECT_EQ(ok.written[0] | ok.written[1] | ok.written[2], 0);
    MemStream over({});
    auto r = run(codec.write_response(over, Bytes(17, 1)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "data too large");
    // A length sent before the refusal would leave the reader waiting for a payload that does not
    // follow.
    EXPECT_TRUE(over.written.empty());  // not even the length
}

TEST(SyncIds, TextDisplayOrderAndHash) {
    const OutboundRequestId id(17);
    EXPECT_EQ(id.to_string(), "17");
    EXPECT_EQ(id.debug(), "OutboundRequestId(\"17\")");
    EXPECT_EQ(InboundRequestId(3).debug(), "InboundRequestId(\"3\")");
    EXPECT_EQ(OutboundRequestId(17), id);
    // Ids are ordered by their decimal text, not by number: "10" sorts before "9" because '1' is
    // less than '9'. Code that walks ids in order must not expect them in the order they were
    // issued.
    EXPECT_LT(OutboundRequestId(10), OutboundRequestId(9));
    // Equal ids must also hash alike, or the set would keep both.
    std::unordered_set<OutboundRequestId> set{OutboundRequestId(5), OutboundRequestId(5)};
    EXPECT_EQ(set.size(), 1u);
}

TEST(SyncBehaviour, ProtocolNameAndErrors) {
    // The name is checked when the behaviour is made, so a bad one comes back as an error before
    // any swarm exists. The same name with a leading slash is accepted below.
    auto bad = Behaviour::make(Config{}, "rarodadezuva-sync/v1beta1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid protocol: string does not start with a forward slash");
    EXPECT_TRUE(Behaviour::make(Config{}, "/rarodadezuva-sync/v1beta1"));
    EXPECT_EQ(behaviour::Error{behaviour::Error::Kind::SendResponse}.message(), "Failed to send response");
    EXPECT_EQ(behaviour::Error{behaviour::Error::Kind::SendRequest}.message(), "Failed to send request");
    const Config c;
    EXPECT_EQ(c.request_timeout, std::chrono::seconds(10));
    EXPECT_FALSE(c.inactive_threshold);
    // The test of concurrent streams relies on this default for its figures of twenty and
    // twenty-one.
    EXPECT_EQ(c.parallel_requests, 5u);
}

}  // namespace

// ---------------------------------------------------------------- between two swarms

namespace {

// The same seed gives the same key and so the same peer id. Two swarms of one test need different
// seeds, or they could not be told apart as peers.
lp::Keypair identity(std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = seed;
    secret[29] = 0x21;
    return lp::Keypair::ed25519_from_secret(secret);
}

// Port 0 lets the system choose a free port, so the address to dial is known only from the
// NewListenAddr event. Events that come before it are dropped, which is harmless only while nobody
// has dialled yet: call this before the first dial.
lp::Multiaddr listen(lp::Swarm<Behaviour>& s) {
    (void)s.listen(*lp::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    for (;;) {
        auto e = s.poll_next();
        if (!e) continue;
        if (auto* l = std::get_if<lp::swarm_event::NewListenAddr>(&*e)) return l->address;
    }
}

TEST(SyncBehaviour, RequestAndResponseBetweenSwarms) {
    tessaril::runtime::Runtime runtime({.worker_threads = 2});
    Config config;
    // Both swarms share this limit, and the answer below is exactly 64 bytes, so it tests the
    // boundary in the writer of b and in the reader of a.
    config.max_response_size = 64;
    // The coroutine reaches its captures through this temporary lambda object. That holds because
    // the object lives to the end of the full expression and block_on returns only when the
    // coroutine is done; a task kept for later would refer to a destroyed object.
    auto outcome = runtime.block_on([&]() -> Task<void> {
        lp::SwarmConfig sc;
        // Longer than the ten seconds the loop may take, so the connection is not closed as idle
        // during the test.
        sc.idle_connection_timeout = std::chrono::seconds(30);
        lp::Swarm<Behaviour> a(runtime.handle(), identity(1), *Behaviour::make(config, "/rarodadezuva-sync/v1beta1"), sc);
        lp::Swarm<Behaviour> b(runtime.handle(), identity(2), *Behaviour::make(config, "/rarodadezuva-sync/v1beta1"), sc);
        const auto addr_b = listen(b);
        (void)a.dial(lp::DialOpts::to_peer(b.local_peer_id(), {addr_b}));
        // Sent straight after the dial, without waiting for the connection, so this also covers a
        // request made while the peer is still being reached.
        const auto id = a.behaviour().send_request(b.local_peer_id(), Bytes{1, 2, 3});
        std::optional<Bytes> answer;
        std::optional<std::string> failure;
        int answered = 0;
        // One fixed point in time for the whole loop; a timeout computed in each round would start
        // again with every event.
        const auto until = tessaril::runtime::Clock::now() + std::chrono::seconds(10);
        while (!answer && !failure) {
            auto r = co_await tessaril::runtime::select(lp::on_swarm(a), lp::on_swarm(b),
                                                        tessaril::runtime::on_deadline(until));
            // Leaves with both answer and failure empty, which the check after the loop reports as
            // "timed out".
            if (!r || r->index() == 2) break;
            if (r->index() == 1) {
                auto& e = std::get<1>(*r);
                // Alternative 0 of a swarm event is the event of the behaviour itself. The others,
                // such as connection events, are passed over.
                if (auto* m = std::get_if<0>(&e)) {
                    if (auto* msg = std::get_if<rr::event::Message>(m)) {
                        if (auto* req = std::get_if<rr::event::Request>(&msg->message)) {
                            EXPECT_EQ(req->request, (Bytes{1, 2, 3}));
                            ++answered;
                            // The channel is moved because it belongs to this one request and is
                            // used up by the answer.
                            EXPECT_TRUE(b.behaviour().send_response(std::move(req->channel), Bytes(64, 7)));
                        }
                    }
                }
            } else {
                auto& e = std::get<0>(*r);
                if (auto* m = std::get_if<0>(&e)) {
                    if (auto* msg = std::get_if<rr::event::Message>(m)) {
                        if (auto* resp = std::get_if<rr::event::Response>(&msg->message)) {
                            EXPECT_EQ(resp->request_id.value, id);
                            answer = resp->response;
                        }
                    } else if (auto* f = std::get_if<rr::event::OutboundFailure>(m)) {
                        failure = f->error.message();
                    }
                }
            }
        }
        EXPECT_EQ(answered, 1);
        EXPECT_TRUE(answer) << failure.value_or("timed out");
        // A gtest ASSERT expands to a plain return, which a coroutine does not allow, so the value
        // is guarded by an if.
        if (answer) {
            EXPECT_EQ(answer->size(), 64u);
        }
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

}  // namespace

// ---------------------------------------------------------------- streams of one connection

namespace {

// With five parallel requests a connection carries twenty value-sync
// streams at once: twenty requests held unanswered by the server are all
// received, the twenty-first fails at once, and an answered request frees
// its stream for the next one.
TEST(SyncBehaviour, TwentyConcurrentStreamsPerConnection) {
    tessaril::runtime::Runtime runtime({.worker_threads = 2});
    const Config config;
    // The counts of twenty and twenty-one below are written out for this default. ASSERT works
    // here because the test body is not a coroutine.
    ASSERT_EQ(config.parallel_requests, 5u);
    auto outcome = runtime.block_on([&]() -> Task<void> {
        lp::SwarmConfig sc;
        sc.idle_connection_timeout = std::chrono::seconds(30);
        lp::Swarm<Behaviour> a(runtime.handle(), identity(3), *Behaviour::make(config, "/rarodadezuva-sync/v1beta1"), sc);
        lp::Swarm<Behaviour> b(runtime.handle(), identity(4), *Behaviour::make(config, "/rarodadezuva-sync/v1beta1"), sc);
        const auto addr_b = listen(b);
        (void)a.dial(lp::DialOpts::to_peer(b.local_peer_id(), {addr_b}));

        std::vector<rr::ResponseChannel> held;  // the server's unanswered requests
        std::vector<std::uint64_t> failed;      // too many streams
        std::vector<std::uint64_t> answered;
        std::vector<std::string> other;         // any other failure
        bool connected = false;
        const auto until = tessaril::runtime::Clock::now() + std::chrono::seconds(20);
        // Runs both swarms until `done` holds; false at the deadline.
        auto pump = [&](auto done) -> Task<bool> {
            // The condition is tested before the swarms are polled, so one that already holds
            // returns true at once, even after the deadline.
            while (!done()) {
                auto r = co_await tessaril::runtime::select(lp::on_swarm(a), lp::on_swarm(b),
                                                            tessaril::runtime::on_deadline(until));
                if (!r || r->index() == 2) co_return false;
                if (r->index() == 0) {
                    auto& e = std::get<0>(*r);
                    // Noted from the side of a, the one that sends the requests.
                    if (std::holds_alternative<lp::swarm_event::ConnectionEstablished>(e)) connected = true;
                    if (auto* m = std::get_if<0>(&e)) {
                        if (auto* msg = std::get_if<rr::event::Message>(m)) {
                            if (auto* resp = std::get_if<rr::event::Response>(&msg->message))
                                answered.push_back(resp->request_id.value);
                        } else if (auto* f = std::get_if<rr::event::OutboundFailure>(m)) {
                            // The expected refusal is kept apart, so that an unexpected failure
                            // cannot pass for it.
                            if (f->error.kind == rr::OutboundFailure::Kind::TooManyStreams)
                                failed.push_back(f->request_id.value);
                            else
                                other.push_back(f->error.message());
                        }
                    }
                } else {
                    auto& e = std::get<1>(*r);
                    if (auto* m = std::get_if<0>(&e)) {
                        if (auto* msg = std::get_if<rr::event::Message>(m)) {
                            if (auto* req = std::get_if<rr::event::Request>(&msg->message))
                                held.push_back(std::move(req->channel));
                        } else if (auto* f = std::get_if<rr::event::InboundFailure>(m)) {
                            other.push_back(f->error.message());
                        }
                    }
                }
            }
            co_return true;
        };

        // gcc 12: each condition is a named local before its task is awaited.
        auto is_connected = [&] { return connected; };
        // The limit is per connection, so all the requests must meet one that is already up.
        auto up = pump(is_connected);
        EXPECT_TRUE(co_await std::move(up));
        std::vector<std::uint64_t> ids;
        for (int i = 0; i < 21; ++i) ids.push_back(a.behaviour().send_request(b.local_peer_id(), Bytes{1, 2, 3}));
        // Requests arrive at b and the refusal at a, in no fixed order, so the wait needs both
        // counts.
        auto is_full = [&] { return held.size() == 20 && failed.size() == 1; };
        auto full = pump(is_full);
        EXPECT_TRUE(co_await std::move(full)) << held.size() << " held, " << failed.size() << " refused";
        // The first twenty took the streams, so the one refused must be the last one sent.
        EXPECT_EQ(failed, std::vector<std::uint64_t>{ids.back()});
        // gtest evaluates the message only when the check fails, and then the list has a front
        // element.
        EXPECT_TRUE(other.empty()) << other.front();

        // Answering frees the streams: the twenty get their responses and one
        // more request goes through.
        for (auto& ch : held) EXPECT_TRUE(b.behaviour().send_response(std::move(ch), Bytes{4}));
        // The channels have been moved from but still count in size(). Without this the wait for
        // one held request would see twenty-one and run to the deadline.
        held.clear();
        auto twenty = [&] { return answered.size() == 20; };
        auto drained = pump(twenty);
        EXPECT_TRUE(co_await std::move(drained)) << answered.size() << " answered";
        const auto next = a.behaviour().send_request(b.local_peer_id(), Bytes{5});
        auto one_held = [&] { return held.size() == 1; };
        auto again = pump(one_held);
        EXPECT_TRUE(co_await std::move(again));
        for (auto& ch : held) EXPECT_TRUE(b.behaviour().send_response(std::move(ch), Bytes{6}));
        // The twenty earlier answers are still in the list, so one more makes twenty-one.
        auto all = [&] { return answered.size() == 21; };
        auto last = pump(all);
        EXPECT_TRUE(co_await std::move(last));
        if (answered.size() == 21) {
            EXPECT_EQ(answered.back(), next);
        }
        // Still the single early refusal: the later request found a free stream.
        EXPECT_EQ(failed.size(), 1u);
        EXPECT_TRUE(other.empty());
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

}  // namespace
