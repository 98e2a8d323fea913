// Yamux between our two ends, and against a remote that breaks its rules.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <vector>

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
        co_await (d->run() && l->run() && logic());
    }());
    ASSERT_TRUE(out) << out.error().message();
}

Task<void> echo_one(std::shared_ptr<Connection> l) {
    auto s = co_await l->accept_stream();
    CO_ASSERT(s);
    auto data = co_await read_to_end(**s, 64 << 20);
    CO_ASSERT(data);
    CO_ASSERT(co_await (*s)->write(*data));
    CO_ASSERT(co_await (*s)->close_write());
}

Task<void> send_and_check(std::shared_ptr<Connection> d, std::size_t size, std::uint32_t seed) {
    auto s = d->open_stream();
    CO_ASSERT(s);
    const Bytes sent = pattern_bytes(size, seed);
    auto back = co_await ([](Stream& st, const Bytes& data) -> Task<Result<Bytes, TransportError>> {
        auto w = co_await st.write(data);
        if (!w) co_return w.error();
        if (auto c = co_await st.close_write(); !c) co_return c.error();
        co_return Result<Bytes, TransportError>(Bytes{});
    }(**s, sent) && read_to_end(**s, 64 << 20));
    CO_ASSERT(std::get<0>(back));
    CO_ASSERT(std::get<1>(back));
    EXPECT_TRUE(*std::get<1>(back) == sent) << "stream " << (*s)->id();
}

TEST(Yamux, EchoesMoreThanSeveralWindows) {
    with_pair([](auto d, auto l, runtime::Handle) -> Task<void> {
        co_await (send_and_check(d, 3 * 1024 * 1024 + 17, 1) && echo_one(l));
        EXPECT_EQ(d->num_streams(), 0u);
    });
}

TEST(Yamux, RunsManyStreamsAtOnceFromManyTasks) {
    with_pair([](auto d, auto l, runtime::Handle rt) -> Task<void> {
        constexpr int N = 100;
        std::vector<runtime::JoinHandle<void>> tasks;
        for (int i = 0; i < N; ++i) {
            tasks.push_back(rt.spawn(send_and_check(d, 300 * 1024, i)));
            tasks.push_back(rt.spawn(echo_one(l)));
        }
        for (auto& t : tasks) EXPECT_TRUE(co_await t.join());
    });
}

TEST(Yamux, ResetsStreamsPastTheLimit) {
    yamux::Config eager;
    eager.max_streams = 1000;  // the dialer would stop itself at 512
    with_pair(
        [](auto d, auto l, runtime::Handle) -> Task<void> {
            std::vector<std::unique_ptr<yamux::YamuxStream>> open;
            for (int i = 0; i < 513; ++i) {
                auto s = d->open_stream();
                CO_ASSERT(s);
                open.push_back(std::move(*s));
            }
            std::uint8_t b;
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
        auto s = d->open_stream();
        CO_ASSERT(!s);
        EXPECT_EQ(s.error().message(), "too many streams");
        co_return;
    });
}

TEST(Yamux, DroppedStreamIsResetAtTheRemote) {
    with_pair([](auto d, auto l, runtime::Handle) -> Task<void> {
        {
            auto s = d->open_stream();
            CO_ASSERT(s);
            CO_ASSERT(co_await (*s)->write(as_bytes("partial")));
        }
        auto in = co_await l->accept_stream();
        CO_ASSERT(in);
        auto r = co_await read_to_end(**in, 1024);
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().kind, TransportError::Kind::Reset);
    });
}

}  // namespace
}  // namespace tessaril::libp2p::testing
