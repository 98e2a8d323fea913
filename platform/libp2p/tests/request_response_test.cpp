// Request-response: both framings at and past their limits, and the
// protocol between two swarms: dialling on demand, ids, responses,
// timeouts, dropped channels, the stream cap and unsupported protocols.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "swarm_harness.hpp"
#include "tessaril/libp2p/request_response.hpp"
#include "tessaril/libp2p/yamux.hpp"

namespace tessaril::libp2p::testing {
namespace {

using namespace request_response;
using namespace boost::asio::experimental::awaitable_operators;
using runtime::Task;
using RSwarm = Swarm<request_response::Behaviour>;
using REvent = RSwarm::Event;

// Swarm a speaks this protocol in every test, and b does too unless make_pair is given another
// name.
constexpr std::string_view PROTO = "/test/rr/1";

TEST(RequestResponseCodec, FramingsAtAndPastTheirLimits) {
    runtime::Runtime rt({.worker_threads = 2});
    auto outcome = rt.block_on([&]() -> Task<void> {
        // Both codecs get the limit 8 for requests and for responses, so 8 bytes must pass and 9
        // must fail in either direction.
        const LengthPrefixedCodec lp(8, 8);
        const ReadToEndCodec rte(8, 8);
        {  // 4-byte frames: the limit itself passes, one more fails on both sides
            // Writes and reads are awaited one after the other in a single coroutine, so each
            // payload has to fit in the socket buffers. A much larger one could block the write
            // before the read begins.
            auto [a, b] = co_await socket_pair();
            CO_ASSERT(co_await lp.write_request(*a, Bytes(8, 7)));
            auto got = co_await lp.read_request(*b);
            CO_ASSERT(got);
            EXPECT_EQ(*got, Bytes(8, 7));
            auto big = co_await lp.write_response(*a, Bytes(9, 7));
            CO_ASSERT(!big);
            EXPECT_EQ(big.error().message(), "data too large");
            // The codec refuses to write 9 bytes, so the header is sent by hand to reach the
            // reader's own check. No body follows: the reader has to refuse on the length alone,
            // or it would wait for bytes that do not come.
            const Bytes header = {0, 0, 0, 9};
            CO_ASSERT(co_await a->write(header));
            auto over = co_await lp.read_response(*b);
            CO_ASSERT(!over);
            EXPECT_EQ(over.error().message(), "data too large");
        }
        {  // to the end: exactly the limit, then one past it
            auto [a, b] = co_await socket_pair();
            CO_ASSERT(co_await rte.write_request(*a, Bytes(8, 1)));
            // This framing carries no length, so the reader learns where the request ends from the
            // closed write side. The other direction stays open and carries the response below.
            CO_ASSERT(co_await a->close_write());
            auto got = co_await rte.read_request(*b);
            CO_ASSERT(got);
            EXPECT_EQ(got->size(), 8u);
            // Writing 9 bytes succeeds here, unlike with the 4-byte framing: for this codec the
            // limit shows up when the response is read.
            CO_ASSERT(co_await rte.write_response(*b, Bytes(9, 1)));
            CO_ASSERT(co_await b->close_write());
            EXPECT_FALSE(co_await rte.read_response(*a));
        }
    }());
    EXPECT_TRUE(outcome);
}

// A stream whose write side is closed takes no bytes: the read-to-end
// framing says "write zero" for a request or a response, and so does the
// 4-byte framing, which writes to the same stream.
TEST(RequestResponseCodec, WriteTakingNoBytesFailsWriteZero) {
    runtime::Runtime rt({.worker_threads = 2});
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto [a, b] = co_await socket_pair();
        auto d = yamux::Connection::make(std::move(a), yamux::Role::Dialer);
        auto l = yamux::Connection::make(std::move(b), yamux::Role::Listener);
        // The coroutine reaches d and l through this closure, so the closure is a named variable
        // that lives until the joined await below has finished.
        auto logic = [&]() -> Task<void> {
            // Closes both connections however logic ends, including an early exit. The await below
            // joins logic with both run() loops, so without the close it could keep waiting for
            // loops that have no reason to end. Being declared first, stop is destroyed last,
            // after the streams.
            struct Stop {
                std::shared_ptr<yamux::Connection> &d, &l;
                ~Stop() {
                    d->close();
                    l->close();
                }
            } stop{d, l};
            const ReadToEndCodec rte(8, 8);
            const LengthPrefixedCodec lp(8, 8);
            auto s = d->open_stream();
            CO_ASSERT(s);
            CO_ASSERT(co_await rte.write_request(**s, Bytes(3, 1)));
            // Ends the request for read_request below, and also puts this end into the state the
            // loop tests.
            CO_ASSERT(co_await (*s)->close_write());
            auto accepted = co_await l->accept_stream();
            CO_ASSERT(accepted);
            auto got = co_await rte.read_request(**accepted);
            CO_ASSERT(got);
            EXPECT_EQ(*got, Bytes(3, 1));
            CO_ASSERT(co_await (*accepted)->close_write());
            // Both ends have closed their write side by now, so the same three writes are tried on
            // each. One byte is well within the limit of 8, which means the error has to come from
            // the stream and not from a size check.
            for (Stream* stream : {static_cast<Stream*>(s->get()), static_cast<Stream*>(accepted->get())}) {
                auto req = co_await rte.write_request(*stream, Bytes(1, 2));
                CO_ASSERT(!req);
                EXPECT_EQ(req.error().message(), "write zero");
                auto resp = co_await rte.write_response(*stream, Bytes(1, 2));
                CO_ASSERT(!resp);
                EXPECT_EQ(resp.error().message(), "write zero");
                auto framed = co_await lp.write_response(*stream, Bytes(1, 2));
                CO_ASSERT(!framed);
                EXPECT_EQ(framed.error().message(), "write zero");
            }
        };
        // The two run() loops move the data while logic uses the streams, so all three have to run
        // together. The && completes when each has finished.
        co_await (d->run() && l->run() && logic());
    }());
    EXPECT_TRUE(outcome);
}

// In these tests a sends the requests and b listens and answers; addr_b is where a can reach b.
struct Pair {
    std::unique_ptr<RSwarm> a, b;
    Multiaddr addr_b;
};

// Takes one Config per side, so a test can put a short timeout or a small cap on just one of them.
// A different proto_b leaves the two without a common protocol.
Pair make_pair(runtime::Handle rt, Config ca, Config cb, std::string proto_b = std::string(PROTO)) {
    auto codec = std::make_shared<LengthPrefixedCodec>(1 << 20, 1 << 20);
    SwarmConfig sc;
    // Longer than the 30 second request timeout set below, so that an idle close does not get in
    // ahead of the failure a test waits for.
    sc.idle_connection_timeout = std::chrono::seconds(60);
    Pair p;
    p.a = std::make_unique<RSwarm>(rt, test_identity(1),
                                   request_response::Behaviour({{std::string(PROTO), ProtocolSupport::Full}}, codec, ca),
                                   sc);
    p.b = std::make_unique<RSwarm>(rt, test_identity(2),
                                   request_response::Behaviour({{proto_b, ProtocolSupport::Full}}, codec, cb), sc);
    // Port 0 lets the system pick a free port, so the address to dial has to be read back from the
    // swarm afterwards.
    TESSARIL_CHECK(p.b->listen(ma("/ip4/127.0.0.1/tcp/0")).has_value());
    p.addr_b = first_listen_addr(*p.b);
    return p;
}

// The behaviour's events are alternative 0 of the swarm event; for anything else the result is
// null. The pointer leads into e, so it must not be kept after the callback returns.
const event::Message* message(const REvent& e) {
    const auto* b = std::get_if<0>(&e);
    return b ? std::get_if<event::Message>(b) : nullptr;
}
// Same lookup as message() for any other behaviour event, with null when the event is of a
// different type.
template <class T>
const T* rr_event(const REvent& e) {
    const auto* b = std::get_if<0>(&e);
    return b ? std::get_if<T>(b) : nullptr;
}

TEST(RequestResponse, DialsOnDemandAndAnswers) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto p = make_pair(rt.handle(), {}, {});
        const PeerId pb = p.b->local_peer_id();
        // Both requests are queued before any connection exists, with the address to dial passed
        // along. Ids are handed out at once, counting from 1.
        const auto first = p.a->behaviour().send_request(pb, bytes_of("one"), {p.addr_b});
        const auto second = p.a->behaviour().send_request(pb, bytes_of("two"), {p.addr_b});
        EXPECT_EQ(first.value, 1u);
        EXPECT_EQ(second.value, 2u);
        // Keyed by request id because the two answers may arrive in either order.
        std::map<std::uint64_t, std::string> answers;
        std::vector<std::uint64_t> inbound_ids;
        int sent = 0;
        CO_ASSERT(!p.a->behaviour().is_connected(pb));
        // The callback sees the events of both swarms, with side 1 standing for b, and ends the
        // drive by returning true.
        CO_ASSERT(co_await drive(*p.a, *p.b, [&](int side, const REvent& e) {
            if (auto* m = message(e)) {
                if (side == 1) {
                    // Answering consumes the channel, but the event arrives as const, so the cast
                    // is needed to move the channel out. This relies on the event object itself
                    // not being const.
                    auto& req = std::get<event::Request>(const_cast<event::Message*>(m)->message);
                    inbound_ids.push_back(req.request_id.value);
                    Bytes echo = req.request;
                    echo.push_back('!');
                    EXPECT_TRUE(p.b->behaviour().send_response(std::move(req.channel), echo));
                } else {
                    const auto& resp = std::get<event::Response>(m->message);
                    answers[resp.request_id.value] = std::string(resp.response.begin(), resp.response.end());
                }
            }
            if (side == 1 && rr_event<event::ResponseSent>(e)) ++sent;
            if (auto* f = rr_event<event::OutboundFailure>(e)) ADD_FAILURE() << f->error.message();
            // Waits for b's two ResponseSent events as well as the answers, since the two sides
            // report independently and either may come first.
            return answers.size() == 2 && sent == 2;
        }));
        EXPECT_EQ(answers[1], "one!");
        EXPECT_EQ(answers[2], "two!");
        // Requests may reach b in either order, so the ids are sorted before they are compared.
        std::sort(inbound_ids.begin(), inbound_ids.end());
        EXPECT_EQ(inbound_ids, (std::vector<std::uint64_t>{1, 2}));
        EXPECT_TRUE(p.a->behaviour().is_connected(pb));
    }());
    EXPECT_TRUE(outcome);
}

TEST(RequestResponse, TimeoutsAndDroppedChannels) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        // Whichever side gets quick reaches its limit after 300 ms, far ahead of the other side's
        // 30 seconds, which settles who gives up first.
        const Config quick{.request_timeout = std::chrono::milliseconds(300)};
        const Config slow{.request_timeout = std::chrono::seconds(30)};
        {  // the asking side gives up first
            auto p = make_pair(rt.handle(), quick, slow);
            // Holding the channel keeps the request open. If it were dropped in the callback, the
            // request would fail as an omitted response, as the last part of this test shows, and
            // not by timeout.
            std::optional<ResponseChannel> held;
            std::optional<OutboundFailure> out_fail;
            (void)p.a->behaviour().send_request(p.b->local_peer_id(), bytes_of("wait"), {p.addr_b});
            CO_ASSERT(co_await drive(*p.a, *p.b, [&](int side, const REvent& e) {
                if (auto* m = message(e); m && side == 1)
                    held = std::move(std::get<event::Request>(const_cast<event::Message*>(m)->message).channel);
                if (auto* f = rr_event<event::OutboundFailure>(e)) out_fail = f->error;
                return out_fail.has_value();
            }));
            EXPECT_EQ(out_fail->kind, OutboundFailure::Kind::Timeout);
            EXPECT_TRUE(held);
        }
        {  // the answering side gives up first: its channel hands the answer back
            auto p = make_pair(rt.handle(), slow, quick);
            std::optional<ResponseChannel> held;
            std::optional<OutboundFailure> out_fail;
            std::optional<InboundFailure> in_fail;
            (void)p.a->behaviour().send_request(p.b->local_peer_id(), bytes_of("wait"), {p.addr_b});
            CO_ASSERT(co_await drive(*p.a, *p.b, [&](int side, const REvent& e) {
                if (auto* m = message(e); m && side == 1)
                    held = std::move(std::get<event::Request>(const_cast<event::Message*>(m)->message).channel);
                if (auto* f = rr_event<event::OutboundFailure>(e)) out_fail = f->error;
                if (auto* f = rr_event<event::InboundFailure>(e)) in_fail = f->error;
                // Both failures are needed before the checks, and the order in which the two sides
                // report them is not fixed.
                return out_fail && in_fail;
            }));
            EXPECT_EQ(in_fail->kind, InboundFailure::Kind::Timeout);
            EXPECT_EQ(out_fail->kind, OutboundFailure::Kind::Io) << "the stream was reset";
            CO_ASSERT(held);
            // The timeout has closed the channel although the test still holds it. Sending on it
            // returns the response bytes as the error, so the caller gets them back.
            EXPECT_FALSE(held->is_open());
            auto back = p.b->behaviour().send_response(std::move(*held), bytes_of("late"));
            CO_ASSERT(!back);
            EXPECT_EQ(back.error(), bytes_of("late"));

            // A channel dropped unanswered fails the request on both sides.
            (void)p.a->behaviour().send_request(p.b->local_peer_id(), bytes_of("drop"));
            // Both still hold the failures from the first request and would end the next drive at
            // its first event. The new request passes no address and builds on what the first one
            // set up.
            out_fail.reset();
            in_fail.reset();
            CO_ASSERT(co_await drive(*p.a, *p.b, [&](int, const REvent& e) {
                // The request event (and its channel) is dropped right here.
                if (auto* f = rr_event<event::OutboundFailure>(e)) out_fail = f->error;
                if (auto* f = rr_event<event::InboundFailure>(e)) in_fail = f->error;
                return out_fail && in_fail;
            }));
            // Omission rather than Timeout shows that b reacts to the dropped channel itself and
            // not to its 300 ms limit. The asking side sees the same Io failure as before.
            EXPECT_EQ(in_fail->kind, InboundFailure::Kind::ResponseOmission);
            EXPECT_EQ(out_fail->kind, OutboundFailure::Kind::Io);
        }
    }());
    EXPECT_TRUE(outcome);
}

// Responses waiting to be written to one peer are capped in bytes: one past
// the cap is handed back and its request fails inbound.
TEST(RequestResponse, CapsResponseBytesWaitingForAPeer) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        // The cap is set on b, the side that queues responses.
        auto p = make_pair(rt.handle(), {}, {.max_pending_response_bytes = 8});
        (void)p.a->behaviour().send_request(p.b->local_peer_id(), bytes_of("q"), {p.addr_b});
        // The outer optional tells whether the callback ran at all, and the inner result whether
        // the response was accepted.
        std::optional<Result<void, Bytes>> answered;
        std::optional<InboundFailure> in_fail;
        std::optional<OutboundFailure> out_fail;
        CO_ASSERT(co_await drive(*p.a, *p.b, [&](int side, const REvent& e) {
            if (auto* m = message(e); m && side == 1) {
                auto& req = std::get<event::Request>(const_cast<event::Message*>(m)->message);
                // Nine bytes against a cap of 8: a single response larger than the cap is refused
                // even when no other is waiting.
                answered = p.b->behaviour().send_response(std::move(req.channel), Bytes(9, 'x'));
            }
            if (auto* f = rr_event<event::InboundFailure>(e)) in_fail = f->error;
            if (auto* f = rr_event<event::OutboundFailure>(e)) out_fail = f->error;
            return in_fail && out_fail;
        }));
        CO_ASSERT(answered && !*answered);
        EXPECT_EQ(answered->error(), Bytes(9, 'x'));
        // The refusal is reported twice on b, as the returned bytes and as this event. For a, the
        // test asks just that the request fails, whatever the kind.
        EXPECT_EQ(in_fail->kind, InboundFailure::Kind::ResponseQueueFull);
        EXPECT_EQ(in_fail->message(), "too many response bytes are waiting for the peer");
    }());
    EXPECT_TRUE(outcome);
}

TEST(RequestResponse, StreamCapUnsupportedProtocolAndUnreachablePeer) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        {
            // The cap of one stream applies to a, the asking side.
            auto p = make_pair(rt.handle(), {.max_concurrent_streams = 1}, {});
            const PeerId pb = p.b->local_peer_id();
            // Keeps the first request unanswered, so its stream still counts against the cap when
            // the second request is made.
            std::optional<ResponseChannel> held;
            (void)p.a->behaviour().send_request(pb, bytes_of("first"), {p.addr_b});
            CO_ASSERT(co_await drive(*p.a, *p.b, [&](int side, const REvent& e) {
                if (auto* m = message(e); m && side == 1)
                    held = std::move(std::get<event::Request>(const_cast<event::Message*>(m)->message).channel);
                return held.has_value();
            }));
            // The call returns an id even though the request cannot go out; the refusal arrives
            // later as an event, while the swarms are driven.
            const auto over = p.a->behaviour().send_request(pb, bytes_of("second"));
            std::optional<event::OutboundFailure> fail;
            CO_ASSERT(co_await drive(*p.a, *p.b, [&](int, const REvent& e) {
                if (auto* f = rr_event<event::OutboundFailure>(e)) fail = *f;
                return fail.has_value();
            }));
            // Comparing ids proves that the second request failed and not the one still being
            // held.
            EXPECT_EQ(fail->request_id, over);
            EXPECT_EQ(fail->error.kind, OutboundFailure::Kind::TooManyStreams);
        }
        {
            // The address is good and b can be dialled, but b offers just /other/1, so the failure
            // comes from agreeing on a protocol and not from the dial.
            auto p = make_pair(rt.handle(), {}, {}, "/other/1");
            (void)p.a->behaviour().send_request(p.b->local_peer_id(), bytes_of("x"), {p.addr_b});
            std::optional<OutboundFailure> fail;
            CO_ASSERT(co_await drive(*p.a, *p.b, [&](int, const REvent& e) {
                if (auto* f = rr_event<event::OutboundFailure>(e)) fail = f->error;
                return fail.has_value();
            }));
            EXPECT_EQ(fail->kind, OutboundFailure::Kind::UnsupportedProtocols);
        }
        {
            auto p = make_pair(rt.handle(), {}, {});
            // An identity that neither swarm has, paired with a loopback port where nothing is
            // expected to listen, so the dial fails.
            const PeerId nobody = test_identity(9).public_key().to_peer_id();
            (void)p.a->behaviour().send_request(nobody, bytes_of("x"), {ma("/ip4/127.0.0.1/tcp/1")});
            std::optional<event::OutboundFailure> fail;
            // Only a is driven, since b plays no part in this dial.
            CO_ASSERT(co_await drive_one(*p.a, [&](const REvent& e) {
                if (auto* f = rr_event<event::OutboundFailure>(e)) fail = *f;
                return fail.has_value();
            }));
            EXPECT_EQ(fail->error.kind, OutboundFailure::Kind::DialFailure);
            // No connection was made, so the failure has no connection id to report.
            EXPECT_FALSE(fail->connection_id);
        }
    }());
    EXPECT_TRUE(outcome);
}

}  // namespace
}  // namespace tessaril::libp2p::testing
