// Yamux between our two ends, and against a remote that breaks its rules.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <vector>

#include "hostile_peer.hpp"
#include "socket_pair.hpp"
#include "tessaril/libp2p/yamux.hpp"

namespace tessaril::libp2p::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using runtime::Task;
using yamux::Connection;
using yamux::Role;

using PairBody =
    std::function<Task<void>(std::shared_ptr<Connection>, std::shared_ptr<Connection>, runtime::Handle)>;

/// Runs `body` with a dialer and a listener over one socket pair, both
/// driven until the body is done.
void with_pair(PairBody body, yamux::Config dialer_config = {}, yamux::Config listener_config = {}) {
    // The workers are real threads, so tasks that the body spawns on rt can run in parallel with
    // one another and with both run() calls.
    runtime::Runtime rt({.worker_threads = 2});
    auto out = rt.block_on([&]() -> Task<void> {
        auto [a, b] = co_await socket_pair();
        auto d = Connection::make(std::move(a), Role::Dialer, dialer_config);
        auto l = Connection::make(std::move(b), Role::Listener, listener_config);
        auto logic = [&]() -> Task<void> {
            co_await body(d, l, rt.handle());
            d->close();
            l->close();
        };
        // All three run side by side and are awaited together. The body needs both run() calls
        // active to move its frames, and the closes after the body let those calls finish.
        co_await (d->run() && l->run() && logic());
    }());
    ASSERT_TRUE(out) << out.error().message();
}

// Serves one stream, whichever is accepted next. It reads to the end before it writes anything, so
// it replies only once the opener has closed its write side. The limit 64 << 20 is 64 MiB, far
// above what the tests send.
Task<void> echo_one(std::shared_ptr<Connection> l) {
    auto s = co_await l->accept_stream();
    CO_ASSERT(s);
    auto data = co_await read_to_end(**s, 64 << 20);
    CO_ASSERT(data);
    CO_ASSERT(co_await (*s)->write(*data));
    CO_ASSERT(co_await (*s)->close_write());
}

// Opens a stream, sends seeded bytes and checks that the same bytes come back. An echo_one must be
// running on the other end, or the read here waits for a reply that nobody sends.
Task<void> send_and_check(std::shared_ptr<Connection> d, std::size_t size, std::uint32_t seed) {
    auto s = d->open_stream();
    CO_ASSERT(s);
    const Bytes sent = pattern_bytes(size, seed);
    // Writing and reading run together, so neither direction waits for the other to finish first.
    // The lambda's reference parameters point at locals of this coroutine, which stay alive until
    // the joint co_await completes.
    auto back = co_await ([](Stream& st, const Bytes& data) -> Task<Result<Bytes, TransportError>> {
        auto w = co_await st.write(data);
        if (!w) co_return w.error();
        if (auto c = co_await st.close_write(); !c) co_return c.error();
        // The empty Bytes only marks success; the caller checks that this half has no error and
        // ignores its value.
        co_return Result<Bytes, TransportError>(Bytes{});
    }(**s, sent) && read_to_end(**s, 64 << 20));
    CO_ASSERT(std::get<0>(back));
    CO_ASSERT(std::get<1>(back));
    EXPECT_TRUE(*std::get<1>(back) == sent) << "stream " << (*s)->id();
}

TEST(Yamux, EchoesMoreThanSeveralWindows) {
    with_pair([](auto d, auto l, runtime::Handle) -> Task<void> {
        // That is 3,145,745 bytes: twelve initial windows of 256 KiB plus 17 bytes. The transfer
        // can complete only if window is granted again while the write is still under way.
        co_await (send_and_check(d, 3 * 1024 * 1024 + 17, 1) && echo_one(l));
        EXPECT_EQ(d->num_streams(), 0u);
    });
}

TEST(Yamux, RunsManyStreamsAtOnceFromManyTasks) {
    with_pair([](auto d, auto l, runtime::Handle rt) -> Task<void> {
        constexpr int N = 100;
        std::vector<runtime::JoinHandle<void>> tasks;
        for (int i = 0; i < N; ++i) {
            // Each stream carries 300 KiB, more than the 256 KiB initial window, so all of them
            // need window updates. The seed differs per stream, so bytes that strayed into another
            // stream would fail the comparison.
            tasks.push_back(rt.spawn(send_and_check(d, 300 * 1024, i)));
            // Not tied to the sender spawned just before it: an echo task may take any stream, and
            // the check still holds because each sender compares its own reply.
            tasks.push_back(rt.spawn(echo_one(l)));
        }
        // Every task is joined before the body returns, since with_pair closes both connections
        // right after that.
        for (auto& t : tasks) EXPECT_TRUE(co_await t.join());
    });
}

TEST(Yamux, ResetsStreamsPastTheLimit) {
    yamux::Config eager;
    eager.max_streams = 1000;  // the dialer would stop itself at 512
    with_pair(
        [](auto d, auto l, runtime::Handle) -> Task<void> {
            // The handles are kept because dropping one resets its stream, which would free a
            // place and let the 513th stream in.
            std::vector<std::unique_ptr<yamux::YamuxStream>> open;
            for (int i = 0; i < 513; ++i) {
                auto s = d->open_stream();
                CO_ASSERT(s);
                open.push_back(std::move(*s));
            }
            std::uint8_t b;
            // The 513th stream is the one refused. Frames arrive in order, so once its reset is
            // here the listener has handled the 512 opens before it, and the count checked below
            // is settled.
            auto r = co_await open.back()->read_some({&b, 1});
            CO_ASSERT(!r);
            EXPECT_EQ(r.error().kind, TransportError::Kind::Reset);
            EXPECT_EQ(l->num_streams(), 512u);
            EXPECT_FALSE(l->is_closed());
            // The 512 admitted ones still work.
            CO_ASSERT(co_await open.front()->write(as_bytes("x")));
            auto first = co_await l->accept_stream();
            CO_ASSERT(first);
            CO_ASSERT(co_await (*first)->read_some({&b, 1}));
            EXPECT_EQ(b, 'x');
        },
        eager);
}

TEST(Yamux, DialerRefusesToOpenPastItsLimit) {
    with_pair([](auto d, auto, runtime::Handle) -> Task<void> {
        std::vector<std::unique_ptr<yamux::YamuxStream>> open;
        for (int i = 0; i < 512; ++i) open.push_back(std::move(*d->open_stream()));
        // The refusal comes back from the call itself, with no co_await, so it is decided on the
        // dialer's side without asking the listener.
        auto s = d->open_stream();
        CO_ASSERT(!s);
        EXPECT_EQ(s.error().message(), "too many streams");
        co_return;
    });
}

TEST(Yamux, DroppedStreamIsResetAtTheRemote) {
    with_pair([](auto d, auto l, runtime::Handle) -> Task<void> {
        {
            // The inner block destroys the handle without close_write(), which is what turns the
            // end of the stream into a reset.
            auto s = d->open_stream();
            CO_ASSERT(s);
            CO_ASSERT(co_await (*s)->write(as_bytes("partial")));
        }
        auto in = co_await l->accept_stream();
        CO_ASSERT(in);
        // The 7 bytes of "partial" are well under the 1024 limit, so a failure here cannot come
        // from the limit.
        auto r = co_await read_to_end(**in, 1024);
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().kind, TransportError::Kind::Reset);
    });
}

// Bits of a frame's flags field, which can be combined. The acknowledge bit, 2, appears as a plain
// number in the tests below.
constexpr std::uint16_t SYN = 1, FIN = 4, RST = 8;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

/// Runs a listener against raw frames from the other end of the socket;
/// `remote` writes and reads there while the listener runs.
void against_raw(std::function<Task<void>(TcpStream&, std::shared_ptr<Connection>)> remote) {
    runtime::Runtime rt({.worker_threads = 2});
    auto out = rt.block_on([&]() -> Task<void> {
        auto [a, b] = co_await socket_pair();
        yamux::Config config;
        config.close_linger = std::chrono::milliseconds(100);
        // The listener is the end being tested, so the raw frames play the dialer and must open
        // streams with odd ids.
        auto l = Connection::make(std::move(b), Role::Listener, config);
        auto logic = [&]() -> Task<void> {
            co_await remote(*a, l);
            l->close();
        };
        co_await (l->run() && logic());
    }());
    ASSERT_TRUE(out) << out.error().message();
}

// One rule broken: the bytes to send, and the exact text that close_reason() must then give.
struct ViolationCase {
    const char* name;
    Bytes frames;
    std::string reason;
};

TEST(Yamux, RemoteBreakingTheRulesLosesTheConnection) {
    // The arguments are type, flags, stream id and length, then an optional payload. This is a
    // window update that opens stream 1 and adds no window.
    const Bytes open1 = yamux_frame(1, SYN, 1, 0);
    // The 200 KiB and 100 KiB frames each fit in 256 KiB but together make 300 KiB, so what was
    // already received must be counted. The two oversized frames are sent without their payload,
    // so the listener has to refuse them on the header's length alone.
    const std::vector<ViolationCase> cases = {
        {"unknown version", Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: unsupported version"},
        {"unknown frame type", yamux_frame(7, 0, 1, 0), "yamux: unknown frame type"},
        {"stream opened with the listener's parity", yamux_frame(1, SYN, 2, 0),
         "yamux: stream id of the wrong parity"},
        {"stream id opened twice", concat({open1, open1}), "yamux: stream id reused"},
        {"stream frame on stream 0", yamux_frame(1, 0, 0, 5), "yamux: stream frame on stream 0"},
        {"data past the stream's window",
         concat({open1, yamux_frame(0, 0, 1, 200 * 1024, Bytes(200 * 1024, 1)),
                 yamux_frame(0, 0, 1, 100 * 1024, Bytes(100 * 1024, 2))}),
         "yamux: data past the stream's window"},
        {"one frame past a fresh stream's window", concat({open1, yamux_frame(0, 0, 1, 256 * 1024 + 1)}),
         "yamux: data past the stream's window"},
        {"one frame larger than any window", concat({open1, yamux_frame(0, 0, 1, 16 * 1024 * 1024 + 1)}),
         "yamux: data frame larger than the window"},
        {"data after the end of the stream",
         concat({open1, yamux_frame(1, FIN, 1, 0), yamux_frame(0, 0, 1, 1, Bytes{7})}),
         "yamux: data after the end of the stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        against_raw([&](TcpStream& raw, std::shared_ptr<Connection> l) -> Task<void> {
            CO_ASSERT(co_await raw.write(c.frames));
            // Ends only when the listener closes its side. Answers to earlier valid frames, such
            // as the open of stream 1, may come first, so only the last frame is checked.
            auto rest = co_await read_to_end(raw, 1 << 20);
            CO_ASSERT(rest);
            auto frames = parse_frames(*rest);
            CO_ASSERT(!frames.empty());
            // The last word is a go-away saying "protocol error".
            EXPECT_EQ(frames.back().type, 3);
            EXPECT_EQ(frames.back().length, 1u);
            auto reason = l->close_reason();
            CO_ASSERT(reason.has_value());
            EXPECT_EQ(reason->message(), c.reason);
        });
    }
}

TEST(Yamux, StreamFloodIsResetPastTheLimitAndTheConnectionStays) {
    against_raw([](TcpStream& raw, std::shared_ptr<Connection> l) -> Task<void> {
        constexpr std::uint32_t N = 2000;
        Bytes flood;
        for (std::uint32_t i = 0; i < N; ++i) {
            // Ids run 1, 3, 5 up to 3999, all odd and none repeated, so the limit is the only rule
            // this flood meets.
            auto f = yamux_frame(1, SYN, 2 * i + 1, 0);
            flood.insert(flood.end(), f.begin(), f.end());
        }
        CO_ASSERT(co_await raw.write(flood));
        // Each open gets exactly one answer of a bare 12-byte header, 24,000 bytes in all: 512
        // acknowledgements and 1,488 resets.
        Bytes answers(12 * N);
        CO_ASSERT(co_await read_exact(raw, answers));
        std::size_t acks = 0, resets = 0;
        for (const auto& f : parse_frames(answers)) {
            if (f.flags & 2) ++acks;
            if (f.flags & RST) ++resets;
        }
        EXPECT_EQ(acks, 512u);
        EXPECT_EQ(resets, N - 512);
        EXPECT_EQ(l->num_streams(), 512u);
        EXPECT_FALSE(l->is_closed());
        // Closing streams makes room again.
        CO_ASSERT(co_await raw.write(yamux_frame(1, RST, 1, 0)));
        // The id is 4001, the next odd one after 3999. The reset of stream 1 was written first, so
        // the count has dropped to 511 when this open is handled.
        CO_ASSERT(co_await raw.write(yamux_frame(1, SYN, 2 * N + 1, 0)));
        Bytes ack(12);
        CO_ASSERT(co_await read_exact(raw, ack));
        EXPECT_EQ(parse_frames(ack).front().flags, 2);
        EXPECT_EQ(parse_frames(ack).front().id, 2 * N + 1);
    });
}

TEST(Yamux, AnswersPingsAndTakesBigFrames) {
    // js sends 64 KiB data frames; the whole initial window in one go is fine too.
    const Bytes frames_in =
        concat({yamux_frame(2, SYN, 0, 0xabcdef), yamux_frame(0, SYN, 1, 256 * 1024, pattern_bytes(256 * 1024))});
    against_raw([&](TcpStream& raw, std::shared_ptr<Connection> l) -> Task<void> {
        CO_ASSERT(co_await raw.write(frames_in));
        // Two bare headers of 12 bytes: the ping's answer, then the acknowledgement of stream 1.
        Bytes answers(24);
        CO_ASSERT(co_await read_exact(raw, answers));
        auto frames = parse_frames(answers);
        CO_ASSERT(frames.size() == 2);
        EXPECT_EQ(frames[0].type, 2);
        EXPECT_EQ(frames[0].flags, 2);
        // A ping carries its value in the length field, and the answer must return it unchanged.
        EXPECT_EQ(frames[0].length, 0xabcdefu);
        auto s = co_await l->accept_stream();
        CO_ASSERT(s);
        Bytes got(256 * 1024);
        CO_ASSERT(co_await read_exact(**s, got));
        EXPECT_TRUE(got == pattern_bytes(256 * 1024));
        // Reading granted the window back, doubled for a reader that kept up.
        Bytes grant(12);
        CO_ASSERT(co_await read_exact(raw, grant));
        EXPECT_EQ(parse_frames(grant).front().type, 1);
        // 524,288 bytes: 256 KiB replaces what was read, and another 256 KiB raises the window to
        // 512 KiB.
        EXPECT_EQ(parse_frames(grant).front().length, 2u * 256 * 1024);
    });
}

}  // namespace
}  // namespace tessaril::libp2p::testing
