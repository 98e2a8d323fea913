// WebSocket calls, subscriptions, their limits, slow readers and stopping.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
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

TEST(WsSlowReader, EndsTheLaggingSubscriptionOnly) {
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

    // The slow client reads again: it gets what was queued for it, then
    // nothing, because its forwarder found itself lagged at its next receive.
    std::uint64_t slow_received = 0;
    for (;;) {
        ASSERT_TRUE(eventually([&] { return slow_stats->ended || slow_stats->sent > slow_received; }));
        if (slow_stats->ended && slow_received == slow_stats->sent) break;
        ASSERT_TRUE(slow.read());
        ++slow_received;
    }
    std::printf("published %llu events; the slow client got %llu before its subscription ended\n",
                static_cast<unsigned long long>(produced), static_cast<unsigned long long>(slow_received));
    EXPECT_TRUE(slow_stats->lagged);
    EXPECT_LT(slow_received, produced - Harness::EVENT_CAPACITY);
    EXPECT_EQ(h.listeners(), 1u);  // the slow forwarder left the channel

    // The rest of the slow connection is intact; the fast one still receives.
    EXPECT_EQ(slow.call(unsubscribe_call(7, in_quotes(slow_id))).dump(), R"({"jsonrpc":"2.0","id":7,"result":false})");
    h.publish(json::Value("after"));
    EXPECT_EQ(fast.read(), notification(fast_id, R"("after")"));
}

TEST(WsStop, StopClosesOpenConnectionsAndJoins) {
    Harness h;
    WsClient ws(h.port);
    const std::string id = subscribe(ws);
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
