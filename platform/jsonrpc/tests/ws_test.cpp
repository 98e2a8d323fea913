// WebSocket calls, subscriptions, their limits, slow readers and stopping.

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace tessaril::jsonrpc::testing {
namespace {

std::string subscribe_call(int id, const std::string& kind) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"test_subscribe","params":[")" + kind +
           R"("]})";
}

std::string unsubscribe_call(int id, const std::string& sub) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"test_unsubscribe","params":[)" + sub + "]}";
}

/// Subscribes to the ticks and returns the id text.
std::string subscribe(WsClient& c) {
    auto answer = c.call(subscribe_call(1, "ticks"));
    const auto* id = answer.find("result") ? answer.find("result")->as_string() : nullptr;
    if (!id) {
        ADD_FAILURE() << "no subscription id in " << answer.dump();
        return {};
    }
    return *id;
}

std::string notification(const std::string& id, const std::string& result) {
    return R"({"jsonrpc":"2.0","method":"test_notification","params":{"subscription":")" + id + R"(","result":)" +
           result + "}}";
}

class Ws : public ::testing::Test {
protected:
    Harness h;
};

TEST_F(Ws, AnswersCallsAndBatches) {
    WsClient c(h.port);
    EXPECT_EQ(c.call(R"({"jsonrpc":"2.0","id":1,"method":"blocking_echo","params":[2]})").dump(),
              R"({"jsonrpc":"2.0","id":1,"result":[2]})");
    EXPECT_EQ(c.call(R"([{"jsonrpc":"2.0","id":1,"method":"sleep"},{"jsonrpc":"2.0","id":2,"method":"nope"}])").dump(),
              R"([{"jsonrpc":"2.0","id":1,"result":"slept"},)"
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}}])");
    EXPECT_EQ(c.call("{").dump(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error",)"
                                  R"("data":"EOF while parsing an object at line 1 column 1"}})");
}

TEST_F(Ws, DeliversNotificationsUntilUnsubscribed) {
    WsClient c(h.port);
    const std::string id = subscribe(c);
    auto parsed = SubscriptionId::from_json(json::Value(id));
    ASSERT_TRUE(parsed);
    EXPECT_LT(parsed->value, std::uint64_t{1} << 53);
    EXPECT_EQ(parsed->to_string(), id);  // lower-case, no leading zeros

    h.publish(json::Value("0xaa"));
    h.publish(json::Value(json::Value::Object{{"b", json::Value(true)}, {"a", json::Value()}}));
    EXPECT_EQ(c.read(), notification(id, R"("0xaa")"));
    EXPECT_EQ(c.read(), notification(id, R"({"b":true,"a":null})"));

    EXPECT_EQ(c.call(unsubscribe_call(2, in_quotes(id))).dump(), R"({"jsonrpc":"2.0","id":2,"result":true})");
    EXPECT_EQ(c.call(unsubscribe_call(3, in_quotes(id))).dump(), R"({"jsonrpc":"2.0","id":3,"result":false})");
    ASSERT_TRUE(eventually([&] { return h.stats(id)->ended.load(); }));
    h.publish(json::Value("0xbb"));
    // Nothing more for that id: the next message is the answer to this call.
    EXPECT_EQ(c.call(R"({"jsonrpc":"2.0","id":4,"method":"absent"})").dump(), R"({"jsonrpc":"2.0","id":4,"result":true})");
}

TEST_F(Ws, UnsubscribeAnswersFalseForForeignOrMalformedIds) {
    WsClient mine(h.port);
    WsClient other(h.port);
    const std::string id = subscribe(mine);
    const auto number = std::to_string(SubscriptionId::from_json(json::Value(id))->value);
    struct Row {
        const char* name;
        std::string params;
    };
    const std::vector<Row> rows = {
        {"unknown id", R"("0x1")"},      {"not an id", "true"},      {"upper-case prefix", "\"0X1\""},
        {"empty hex", R"("0x")"},        {"negative", "-1"},         {"object", "{}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mine.call(unsubscribe_call(1, row.params)).find("result")->dump(), "false");
    }
    EXPECT_EQ(mine.call(R"({"jsonrpc":"2.0","id":1,"method":"test_unsubscribe"})").find("result")->dump(), "false");
    // Another connection cannot end it; its owner can, also by the number.
    EXPECT_EQ(other.call(unsubscribe_call(1, in_quotes(id))).find("result")->dump(), "false");
    EXPECT_EQ(mine.call(unsubscribe_call(1, number)).find("result")->dump(), "true");
}

TEST_F(Ws, RejectedAndDroppedSubscriptionsAnswerErrors) {
    WsClient c(h.port);
    EXPECT_EQ(c.call(subscribe_call(1, "reject")).dump(),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unsupported subscription"}})");
    EXPECT_EQ(c.call(subscribe_call(2, "drop")).dump(),
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"Internal error"}})");
}

TEST_F(Ws, LimitsSubscriptionsPerConnection) {
    WsClient c(h.port);
    // Refused subscriptions leave no trace against the limit.
    for (int i = 0; i < 10; ++i) (void)c.call(subscribe_call(1, i % 2 ? "reject" : "drop"));
    std::vector<std::string> ids;
    for (int i = 0; i < 64; ++i) ids.push_back(subscribe(c));
    EXPECT_EQ(c.call(subscribe_call(65, "ticks")).dump(),
              R"({"jsonrpc":"2.0","id":65,"error":{"code":-32021,)"
              R"("message":"too many subscriptions on this connection, at most 64"}})");
    // The limit is per connection.
    WsClient other(h.port);
    EXPECT_FALSE(subscribe(other).empty());
    // An ended subscription frees its place.
    EXPECT_EQ(c.call(unsubscribe_call(2, in_quotes(ids.back()))).find("result")->dump(), "true");
    EXPECT_FALSE(subscribe(c).empty());
}

TEST_F(Ws, SubscriptionInABatchIsAnsweredBeforeItsNotifications) {
    WsClient c(h.port);
    auto answer = c.call(cat("[", subscribe_call(1, "ticks"), R"(,{"jsonrpc":"2.0","id":2,"method":"absent"}])"));
    ASSERT_NE(answer.as_array(), nullptr);
    ASSERT_EQ(answer.as_array()->size(), 2u);
    const std::string id = *(*answer.as_array())[0].find("result")->as_string();
    h.publish(json::Value("0x1"));
    EXPECT_EQ(c.read(), notification(id, R"("0x1")"));
}

TEST_F(Ws, BoundsMessages) {
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"absent"})";
    const std::size_t limit = 2 * 1024 * 1024;
    const std::string at_limit = call + std::string(limit - call.size(), ' ');
    WsClient c(h.port);
    EXPECT_EQ(c.call(at_limit).dump(), R"({"jsonrpc":"2.0","id":1,"result":true})");
    c.send(at_limit + " ");
    EXPECT_FALSE(c.read());
    EXPECT_FALSE(c.broken());  // the server closed it: no timeout
    EXPECT_EQ(c.stream().reason().code, websocket::close_code::too_big);
}

/// A WebSocket client at the byte level, for what a client library never
/// does: announce a frame above the limit and go on sending it after the
/// server has refused it. Every step times out after `IO_TIMEOUT`.
class RawWsClient {
public:
    explicit RawWsClient(std::uint16_t port) : m_stream(m_io) {
        m_handshake = io([&]() -> asio::awaitable<boost::system::error_code> {
            auto [cec] = co_await m_stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), TUPLE);
            if (cec) co_return cec;
            const std::string upgrade =
                "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
            auto [wec, w] = co_await asio::async_write(m_stream, asio::buffer(upgrade), TUPLE);
            if (wec) co_return wec;
            auto [rec, head_size] = co_await asio::async_read_until(m_stream, asio::dynamic_buffer(m_pending), "\r\n\r\n", TUPLE);
            if (!rec && !m_pending.starts_with("HTTP/1.1 101 ")) ADD_FAILURE() << "no upgrade: " << m_pending;
            m_pending.erase(0, head_size);
            co_return rec;
        }());
    }

    [[nodiscard]] boost::system::error_code handshake() const { return m_handshake; }

    boost::system::error_code send(const std::string& bytes) {
        return io([&]() -> asio::awaitable<boost::system::error_code> {
            auto [ec, n] = co_await asio::async_write(m_stream, asio::buffer(bytes), TUPLE);
            co_return ec;
        }());
    }

    /// Exactly `n` bytes, or fewer and the error that ended the stream.
    std::pair<std::string, boost::system::error_code> read(std::size_t n) {
        return io([&]() -> asio::awaitable<std::pair<std::string, boost::system::error_code>> {
            boost::system::error_code ec;
            if (m_pending.size() < n) {
                auto [rec, got] =
                    co_await asio::async_read(m_stream, asio::dynamic_buffer(m_pending), asio::transfer_exactly(n - m_pending.size()), TUPLE);
                ec = rec;
            }
            std::string out = m_pending.substr(0, n);
            m_pending.erase(0, out.size());
            co_return std::pair{std::move(out), ec};
        }());
    }

    /// Everything up to the end of the stream, and how it ended.
    std::pair<std::string, boost::system::error_code> read_to_end() {
        return io([&]() -> asio::awaitable<std::pair<std::string, boost::system::error_code>> {
            auto [ec, n] = co_await asio::async_read(m_stream, asio::dynamic_buffer(m_pending), TUPLE);
            co_return std::pair{std::exchange(m_pending, {}), ec};
        }());
    }

    /// The error the kernel holds for the socket, e.g. a reset that came
    /// after the end of the stream had been read.
    boost::system::error_code pending_error() {
        int err = 0;
        socklen_t size = sizeof err;
        if (::getsockopt(m_stream.socket().native_handle(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
        return {err, boost::system::system_category()};
    }

    void shutdown_send() {
        boost::system::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    /// A masked frame header (all-zero key, so the payload goes as it is).
    static std::string frame_header(std::uint8_t first_byte, std::uint64_t length) {
        std::string h(1, static_cast<char>(first_byte));
        const int extra = length > 0xffff ? 8 : length > 125 ? 2 : 0;
        h.push_back(static_cast<char>(0x80 | (extra == 8 ? 127 : extra == 2 ? 126 : length)));
        for (int i = extra - 1; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
        h.append(4, '\0');
        return h;
    }

private:
    static constexpr auto TUPLE = asio::as_tuple(asio::use_awaitable);

    template <class T>
    T io(asio::awaitable<T> op) {
        m_stream.expires_after(IO_TIMEOUT);
        return run_on(m_io, std::move(op));
    }

    asio::io_context m_io;
    beast::tcp_stream m_stream;
    std::string m_pending;
    boost::system::error_code m_handshake;
};

TEST(WsOversizedMessage, TheClientReadsTheRefusalBeforeTheConnectionEnds) {
    constexpr std::size_t LIMIT = 64 * 1024;
    // What the client does after it has read the server's close frame.
    struct Row {
        const char* name;
        std::size_t payload;  // bytes of the refused frame it still sends
        bool closes;          // then its own close frame and the end of its stream
        bool clean_end;       // the server reads all of it and ends with EOF, no reset
    };
    const Row rows[] = {
        {"finishes the frame and closes: drained to its end", LIMIT + 1, true, true},
        {"goes silent without closing: closed once the linger time is over", 0, false, true},
        {"goes on sending far past the limit: cut off", 64 * LIMIT, false, false},
    };
    Harness h(ServerOptions{.max_request_bytes = LIMIT});
    const std::string close_1009 = "\x88\x02\x03\xf1";
    const std::string close_1000 = RawWsClient::frame_header(0x88, 2) + "\x03\xe8";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawWsClient c(h.port);
        ASSERT_FALSE(c.handshake());
        // The server refuses the frame from its header alone.
        ASSERT_FALSE(c.send(RawWsClient::frame_header(0x81, std::max(row.payload, LIMIT + 1))));
        auto [refusal, rec] = c.read(close_1009.size());
        ASSERT_FALSE(rec) << rec.message();
        EXPECT_EQ(refusal, close_1009);

        const std::string chunk(16 * 1024, ' ');
        boost::system::error_code sec;
        for (std::size_t sent = 0; sent < row.payload && !sec; sent += chunk.size())
            sec = c.send(chunk.substr(0, std::min(chunk.size(), row.payload - sent)));
        if (row.closes && !sec) sec = c.send(close_1000);
        if (row.closes) c.shutdown_send();
        // The server's FIN came right after its close frame, so the end of
        // the stream says nothing; a reset shows in the socket's error.
        auto [rest, eec] = c.read_to_end();
        EXPECT_EQ(rest, "");
        EXPECT_TRUE(eec == asio::error::eof || (!row.clean_end && eec == asio::error::connection_reset)) << eec.message();
        ASSERT_TRUE(eventually([&] { return h.server.connections() == 0; })) << "the connection stays open";
        const auto reset = c.pending_error();
        if (row.clean_end) {
            EXPECT_FALSE(sec) << sec.message();
            EXPECT_FALSE(reset) << reset.message();
        } else {
            EXPECT_TRUE(sec || reset || eec) << "the server read on";
        }
    }
}

TEST(WsClose, AClientsCloseIsEchoedAndTheConnectionEndsWithoutLingering) {
    Harness h;
    RawWsClient c(h.port);
    ASSERT_FALSE(c.handshake());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_FALSE(c.send(RawWsClient::frame_header(0x88, 2) + "\x03\xe8"));
    auto [echo, rec] = c.read(4);
    ASSERT_FALSE(rec) << rec.message();
    EXPECT_EQ(echo, "\x88\x02\x03\xe8");
    auto [rest, eec] = c.read_to_end();  // the server ends its side first
    EXPECT_EQ(eec, asio::error::eof);
    c.shutdown_send();
    ASSERT_TRUE(eventually([&] { return h.server.connections() == 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);  // well inside the linger time
    EXPECT_FALSE(c.pending_error());
}

TEST(WsSlowReader, ClosesTheLaggingConnectionWithAReason) {
    Harness h;
    WsClient slow(h.port, 4096);
    WsClient fast(h.port);
    const std::string slow_id = subscribe(slow);
    const std::string fast_id = subscribe(fast);
    auto slow_stats = h.stats(slow_id);
    auto fast_stats = h.stats(fast_id);

    std::uint64_t fast_received = 0;
    bool fast_in_order = true;
    std::thread reader([&] {
        for (;;) {
            auto m = fast.read();
            if (!m) return;
            ++fast_received;
            if (m->find("\"end\"") != std::string::npos) return;
            fast_in_order = fast_in_order && m->find(in_quotes(std::to_string(fast_received))) != std::string::npos;
        }
    });

    // Publish until the slow client's forwarder is more than the channel's
    // capacity behind; the fast one is kept close behind the producer.
    const std::string padding(1000, 'p');
    std::uint64_t produced = 0;
    for (int round = 0; round < 400 && produced - slow_stats->sent < Harness::EVENT_CAPACITY + 512; ++round) {
        for (int i = 0; i < 256; ++i) {
            ++produced;
            h.publish(json::Value(json::Value::Array{json::Value(std::to_string(produced)), json::Value(padding)}));
        }
        ASSERT_TRUE(eventually([&] { return produced - fast_stats->sent < 1024; }));
    }
    ASSERT_GE(produced - slow_stats->sent, Harness::EVENT_CAPACITY + 512);
    EXPECT_FALSE(slow_stats->ended);  // held up in a send, not yet at its next receive
    h.publish(json::Value("end"));
    ++produced;
    reader.join();
    EXPECT_EQ(fast_received, produced);
    EXPECT_TRUE(fast_in_order);
    EXPECT_FALSE(fast_stats->lagged);

    // The slow client reads again: it gets part of what was queued for it,
    // then, once its forwarder found itself lagged at its next receive, the
    // close with its reason, so its library can reconnect.
    std::uint64_t slow_received = 0;
    while (slow.read()) ++slow_received;
    std::printf("published %llu events; the slow client got %llu before its connection closed\n",
                static_cast<unsigned long long>(produced), static_cast<unsigned long long>(slow_received));
    EXPECT_EQ(slow.error(), websocket::error::closed) << slow.error().message();
    EXPECT_EQ(slow.stream().reason().code, 1008);
    EXPECT_EQ(std::string(slow.stream().reason().reason.c_str()), "subscription lagged");
    EXPECT_TRUE(slow_stats->lagged);
    EXPECT_TRUE(slow_stats->ended);
    EXPECT_LT(slow_received, produced - Harness::EVENT_CAPACITY);
    EXPECT_EQ(h.listeners(), 1u);  // the slow forwarder left the channel
    ASSERT_TRUE(eventually([&] { return h.server.connections() == 1; }));

    // The fast one still receives.
    h.publish(json::Value("after"));
    EXPECT_EQ(fast.read(), notification(fast_id, R"("after")"));
}

// A WebSocket that answers no ping loses its connection; one whose client
// answers (as every library does while it reads) keeps it however quiet.
TEST(WsPing, SilentClientsAreClosedAnsweringOnesKept) {
    ServerOptions options;
    options.ws_ping_timeout = 400ms;
    Harness h(options);
    WsClient answering(h.port);
    const std::string id = subscribe(answering);
    RawWsClient mute(h.port);  // reads nothing, so it answers no ping
    ASSERT_FALSE(mute.handshake());
    ASSERT_TRUE(eventually([&] { return h.server.connections() == 2; }));

    std::optional<std::string> got;
    std::thread reader([&] { got = answering.read(); });
    ASSERT_TRUE(eventually([&] { return h.server.connections() == 1; })) << "the mute client is closed";
    std::this_thread::sleep_for(1200ms);  // three time-outs of silence on the answering one
    EXPECT_EQ(h.server.connections(), 1u);
    h.publish(json::Value("still here"));
    reader.join();
    EXPECT_EQ(got, notification(id, R"("still here")"));
}

// A client that stops reading is queued at most the connection's byte
// budget, however large the notifications: without it the 1024 places of the
// queue would hold a thousand of them.
TEST(WsSlowReader, QueuedBytesStayWithinTheBudget) {
    constexpr std::size_t BUDGET = 1024 * 1024;
    constexpr std::size_t EVENT_BYTES = 256 * 1024;
    constexpr int EVENTS = 200;
    ServerOptions options;
    options.max_connection_output_bytes = BUDGET;
    Harness h(options);
    WsClient paused(h.port, 4096);
    const std::string id = subscribe(paused);
    auto stats = h.stats(id);
    const std::string big(EVENT_BYTES, 'b');
    for (int i = 0; i < EVENTS; ++i) h.publish(json::Value(big));
    // The forwarder stops once the budget is used and the socket buffers
    // are full; give it time to go as far as it can.
    std::uint64_t before = 0;
    do {
        before = stats->sent;
        std::this_thread::sleep_for(300ms);
    } while (stats->sent != before);
    std::printf("a paused reader had %llu notifications of %zu bytes queued or sent\n",
                static_cast<unsigned long long>(stats->sent.load()), EVENT_BYTES);
    // The budget's four messages, one being written, and what the kernel's
    // socket buffers took; far below the 200 published.
    EXPECT_LT(stats->sent, 60u);
    EXPECT_FALSE(stats->ended);

    // Reading again, the client gets every notification in order.
    for (int i = 0; i < EVENTS; ++i) {
        auto m = paused.read();
        ASSERT_TRUE(m) << i;
        ASSERT_EQ(m->size(), notification(id, in_quotes(big)).size());
    }
}

TEST(WsStop, StopClosesOpenConnectionsAndJoins) {
    Harness h;
    WsClient ws(h.port);
    const std::string id = subscribe(ws);
    // The answer to the subscribe call can reach us before its forwarder runs;
    // one delivered notification shows it is past its start.
    h.publish(json::Value("0x1"));
    ASSERT_EQ(ws.read(), notification(id, R"("0x1")"));
    HttpClient http(h.port);
    EXPECT_EQ(http.post(R"({"jsonrpc":"2.0","id":1,"method":"absent"})").status, 200u);
    ASSERT_TRUE(eventually([&] { return h.server.connections() == 2; }));

    h.stop_server();
    EXPECT_TRUE(h.stats(id)->ended);
    EXPECT_EQ(h.server.connections(), 0u);
    EXPECT_FALSE(ws.read());
    EXPECT_FALSE(ws.broken());
    EXPECT_TRUE(http.closed_by_server());

    asio::io_context io;
    tcp::socket late(io);
    boost::system::error_code ec;
    late.connect(tcp::endpoint(asio::ip::address_v4::loopback(), h.port), ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(MethodTableNames, RefusesDuplicates) {
    MethodTable t;
    auto noop = [](const Params&, const CallContext&) -> MethodResult { return json::Value(); };
    auto forward = [](Params, PendingSubscription) -> runtime::Task<void> { co_return; };
    ASSERT_TRUE(t.register_method("a", noop));
    auto again = t.register_blocking_method("a", noop);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "method already registered: a");
    EXPECT_FALSE(t.register_subscription("s", "n", "a", forward));
    EXPECT_FALSE(t.register_subscription("s", "n", "s", forward));
    EXPECT_TRUE(t.register_subscription("s", "a", "u", forward));  // a notification may share a method's name
    EXPECT_EQ(t.names(), (std::vector<std::string>{"a", "s", "u"}));
}

}  // namespace
}  // namespace tessaril::jsonrpc::testing
