// Protocol negotiation between our dialer and listener, and a listener fed
// malformed bytes.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>
#include <vector>

#include "socket_pair.hpp"
#include "tessaril/libp2p/multistream.hpp"
#include "tessaril/multiformats/varint.hpp"

namespace tessaril::libp2p::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using runtime::Task;

// Runs the coroutine that body returns to its end. A lambda's captures live in the lambda object
// and not in the coroutine frame, so body has to stay alive until block_on returns, which holding
// it as a parameter ensures.
template <class F>
void run(F body) {
    runtime::Runtime rt({.worker_threads = 2});
    auto out = rt.block_on(body());
    ASSERT_TRUE(out) << out.error().message();
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The dialer's order decides the outcome. The listener refuses /absent/1 and accepts /echo/1, so
// /other/1 is not reached even though the listener names it first.
TEST(Multistream, DialerMovesPastRefusedProposals) {
    run([]() -> Task<void> {
        auto [a, b] = co_await socket_pair();
        std::vector<std::string> proposals = {"/absent/1", "/echo/1", "/other/1"};
        std::vector<std::string> supported = {"/other/1", "/echo/1"};
        // Both ends have to run at the same time, since each waits for the other's messages.
        // Awaiting them one after the other would hang.
        auto [dialed, listened] = co_await (multistream::dialer_select(*a, proposals) &&
                                            multistream::listener_select(*b, supported));
        EXPECT_TRUE(dialed && *dialed == "/echo/1");
        EXPECT_TRUE(listened && *listened == "/echo/1");
    });
}

TEST(Multistream, DialerFailsWhenNothingIsSupported) {
    run([]() -> Task<void> {
        auto [a, b] = co_await socket_pair();
        std::vector<std::string> proposals = {"/x/1", "/y/1"};
        std::vector<std::string> supported = {"/z/1"};
        // The listener waits for more proposals; the dialer's answer ends both.
        auto either = co_await (multistream::dialer_select(*a, proposals) ||
                                multistream::listener_select(*b, supported));
        // The || operator cancels the side that has not finished, and the index tells which one
        // did: 0 is the dialer.
        CO_ASSERT(either.index() == 0);
        auto& dialed = std::get<0>(either);
        CO_ASSERT(!(dialed));
        EXPECT_EQ(dialed.error().message(), "protocol not supported");
    });
}

TEST(Multistream, LazyDialerDataReachesTheListenerBehindTheProposal) {
    run([]() -> Task<void> {
        auto [a, b] = co_await socket_pair();
        // The lazy stream takes over the socket and is handed back without waiting for the
        // listener, which has not even started here.
        auto lazy = co_await multistream::dialer_select_lazy(std::move(a), "/echo/1");
        CO_ASSERT(lazy);
        // The payload goes out before any answer came back.
        CO_ASSERT(co_await (*lazy)->write(as_bytes("hello")));
        std::vector<std::string> supported = {"/echo/1"};
        auto chosen = co_await multistream::listener_select(*b, supported);
        CO_ASSERT(chosen);
        std::uint8_t got[5];
        // These bytes were sent right behind the proposal, so the listener must read no further
        // than the end of its own message. Anything it read ahead would be missing here.
        CO_ASSERT(co_await read_exact(*b, got));
        EXPECT_EQ(as_chars(got), "hello");
        CO_ASSERT(co_await b->write(as_bytes("world")));
        std::uint8_t back[5];
        auto r = co_await read_exact(**lazy, back);  // reads the header and echo first
        CO_ASSERT(r);
        EXPECT_EQ(as_chars(back), "world");
    });
}

TEST(Multistream, LazyDialerLearnsOfTheRefusalOnItsFirstRead) {
    run([]() -> Task<void> {
        auto [a, b] = co_await socket_pair();
        auto lazy = co_await multistream::dialer_select_lazy(std::move(a), "/absent/1");
        CO_ASSERT(lazy);
        std::vector<std::string> supported = {"/echo/1"};
        // The buffer lives in this coroutine's frame, so it lasts as long as the read that fills
        // it.
        auto first_read = [](Stream& s) -> Task<Result<std::size_t, TransportError>> {
            std::uint8_t buf[4];
            co_return co_await s.read_some(buf);
        };
        // After its refusal the listener goes on waiting for another proposal, so the read has to
        // be what ends the pair.
        auto either = co_await (first_read(**lazy) || multistream::listener_select(*b, supported));
        CO_ASSERT(either.index() == 0);
        auto& read = std::get<0>(either);
        CO_ASSERT(!(read));
        EXPECT_EQ(read.error().kind, TransportError::Kind::UnsupportedProtocols);
    });
}

// One run of the listener: all the bytes the remote sends before it closes its side, and the full
// error message expected.
struct HostileCase {
    const char* name;
    Bytes input;
    std::string error;
};

TEST(Multistream, ListenerRefusesMalformedInput) {
    const Bytes header = multistream::encode_message(multistream::PROTOCOL_ID);
    // The body is supplied in full behind the length, so a listener that missed the limit would
    // not be saved by the stream ending early.
    Bytes oversized;
    multiformats::append_varint(oversized, multistream::MAX_MESSAGE_LEN + 1);
    oversized.resize(oversized.size() + multistream::MAX_MESSAGE_LEN + 1, 'a');
    // The length 4 is right for the bytes that follow, but the last of them is 'c' where the
    // newline belongs.
    Bytes no_newline = {4, '/', 'a', 'b', 'c'};
    Bytes flood = header;
    // The <= makes one proposal more than the limit allows, each well formed and unsupported.
    for (std::size_t i = 0; i <= multistream::MAX_PROPOSALS; ++i) {
        auto m = multistream::encode_message("/nope/" + std::to_string(i));
        flood.insert(flood.end(), m.begin(), m.end());
    }
    // Cases about later messages begin with a valid header, since the listener would otherwise
    // stop at the header check. In the HTTP case 'G' is 0x47, a length of 71, but only 17 bytes
    // follow it, so the stream ends first. The bytes 85 00 spell 5 in two bytes where one would
    // do.
    const std::vector<HostileCase> cases = {
        {"HTTP instead of the header (its first byte reads as a length)", bytes_of("GET / HTTP/1.1\r\n\r\n"),
         "unexpected end of stream"},
        {"a well-framed message that is not the header", multistream::encode_message("GET / HTTP/1.1"),
         "protocol negotiation failed: unexpected multistream header"},
        {"another version's header", multistream::encode_message("/multistream/2.0.0"),
         "protocol negotiation failed: unexpected multistream header"},
        {"oversized protocol name", concat({header, oversized}), "protocol negotiation failed: message too long"},
        {"message without its newline", concat({header, no_newline}),
         "protocol negotiation failed: message does not end with a newline"},
        {"length in a non-minimal varint", concat({header, Bytes{0x85, 0x00}}),
         "protocol negotiation failed: message length is not minimal"},
        {"empty message", concat({header, Bytes{0x00}}), "protocol negotiation failed: empty message"},
        {"endless proposals", flood, "protocol negotiation failed: too many proposals"},
        {"end of stream inside a message", concat({header, Bytes{10, '/', 'a'}}), "unexpected end of stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&]() -> Task<void> {
            auto [a, b] = co_await socket_pair();
            // The listener starts only after this write returns, so each input has to fit in what
            // the sockets buffer. Closing the write side afterwards turns a wait for more bytes
            // into an end of stream.
            auto w = co_await a->write(c.input);
            EXPECT_TRUE(w);
            (void)co_await a->close_write();
            std::vector<std::string> supported = {"/echo/1"};
            auto r = co_await multistream::listener_select(*b, supported);
            CO_ASSERT(!(r));
            EXPECT_EQ(r.error().message(), c.error);
        });
    }
}

}  // namespace
}  // namespace tessaril::libp2p::testing
