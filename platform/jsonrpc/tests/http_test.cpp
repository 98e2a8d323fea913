// Calls, batches, errors and limits over HTTP.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace tessaril::jsonrpc::testing {
namespace {

class Http : public ::testing::Test {
protected:
    Harness h;
};

struct CallCase {
    const char* name;
    std::string body;
    std::string answer;  // the exact response body
};

TEST_F(Http, AnswersSingleCalls) {
    const std::vector<CallCase> cases = {
        {"result with a number id", R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[1,"a"]})",
         R"({"jsonrpc":"2.0","id":1,"result":[1,"a"]})"},
        {"string id echoed", R"({"id":"abc","jsonrpc":"2.0","method":"echo","params":{"k":null}})",
         R"({"jsonrpc":"2.0","id":"abc","result":{"k":null}})"},
        {"null id answered with null", R"({"jsonrpc":"2.0","id":null,"method":"echo","params":[]})",
         R"({"jsonrpc":"2.0","id":null,"result":[]})"},
        {"large number id kept as written", R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"absent"})",
         R"({"jsonrpc":"2.0","id":18446744073709551616,"result":true})"},
        {"params present", R"({"jsonrpc":"2.0","id":2,"method":"absent","params":[]})",
         R"({"jsonrpc":"2.0","id":2,"result":false})"},
        {"a repeated key keeps its last value", R"({"jsonrpc":"2.0","id":1,"id":7,"method":"absent"})",
         R"({"jsonrpc":"2.0","id":7,"result":true})"},
        {"raw result inserted verbatim", R"({"jsonrpc":"2.0","id":3,"method":"raw"})",
         R"({"jsonrpc":"2.0","id":3,"result":{"b":1,"a":[true,null]}})"},
        {"async method", R"({"jsonrpc":"2.0","id":4,"method":"sleep"})",
         R"({"jsonrpc":"2.0","id":4,"result":"slept"})"},
        {"blocking method", R"({"jsonrpc":"2.0","id":5,"method":"blocking_echo","params":[true]})",
         R"({"jsonrpc":"2.0","id":5,"result":[true]})"},
        {"custom code with data", R"({"jsonrpc":"2.0","id":6,"method":"fail"})",
         R"({"jsonrpc":"2.0","id":6,"error":{"code":3,"message":"execution reverted","data":"0x08c379a0"}})"},
        {"handler that throws", R"({"jsonrpc":"2.0","id":7,"method":"throws"})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Internal error"}})"},
        {"method's own invalid params", R"({"jsonrpc":"2.0","id":8,"method":"big","params":"x"})",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"invalid params: expected [n]"}})"},
        {"unknown method", R"({"jsonrpc":"2.0","id":9,"method":"nope"})",
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found"}})"},
        {"subscription over HTTP", R"({"jsonrpc":"2.0","id":10,"method":"test_subscribe","params":["ticks"]})",
         R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"subscriptions need a WebSocket connection"}})"},
    };
    HttpClient c(h.port);  // one keep-alive connection for every row
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto r = c.post(row.body);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, row.answer);
    }
}

TEST_F(Http, RefusesMalformedRequests) {
    constexpr auto INVALID = R"({"code":-32600,"message":"Invalid Request"})";
    auto parse_error = [](const std::string& text) {
        return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":")" + text +
               R"("}})";
    };
    auto invalid = [&](const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":)" + INVALID + "}"; };
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    const std::vector<CallCase> cases = {
        {"unterminated object", "{", parse_error("EOF while parsing an object at line 1 column 1")},
        {"missing value", R"({"a":})", parse_error("expected value at line 1 column 6")},
        {"trailing comma", "[1,]", parse_error("trailing comma at line 1 column 4")},
        {"bad literal", "nul", parse_error("EOF while parsing a value at line 1 column 3")},
        {"trailing characters", "{} x", parse_error("trailing characters at line 1 column 4")},
        {"empty body", "", parse_error("EOF while parsing a value at line 1 column 0")},
        {"nesting beyond the reader's limit", deep, parse_error("recursion limit exceeded at line 1 column 128")},
        {"not an object", "1", invalid("null")},
        {"wrong version", R"({"jsonrpc":"1.0","id":1,"method":"echo"})", invalid("1")},
        {"no version", R"({"id":1,"method":"echo"})", invalid("1")},
        {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":5})", invalid("1")},
        {"id of a wrong type", R"({"jsonrpc":"2.0","id":{},"method":"echo"})", invalid("null")},
        {"empty batch", "[]", invalid("null")},
    };
    HttpClient c(h.port);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto r = c.post(row.body);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, row.answer);
    }
}

std::string calls(std::size_t n) {
    std::string body = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) body += ',';
        body += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"echo","params":[)" + std::to_string(i) + "]}";
    }
    return body + "]";
}

TEST_F(Http, AnswersBatchesUpToTheLimit) {
    HttpClient c(h.port);
    auto fifty = parse(c.post(calls(50)).body);
    ASSERT_NE(fifty.as_array(), nullptr);
    ASSERT_EQ(fifty.as_array()->size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) {
        const auto& answer = (*fifty.as_array())[i];
        EXPECT_EQ(answer.find("id")->as_u64(), i);
        std::string expected = "[";
        expected += std::to_string(i);
        expected += ']';
        EXPECT_EQ(answer.find("result")->dump(), expected);
    }

    auto refused = c.post(calls(51));
    EXPECT_EQ(refused.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                            R"("message":"batch of 51 calls exceeds the limit of 50"}})");
}

TEST_F(Http, AnswersNotificationsWithNothing) {
    const std::vector<CallCase> cases = {
        {"one notification", R"({"jsonrpc":"2.0","method":"echo"})", ""},
        {"unknown method as a notification", R"({"jsonrpc":"2.0","method":"nope"})", ""},
        {"a batch of notifications", R"([{"jsonrpc":"2.0","method":"echo"},{"jsonrpc":"2.0","method":"fail"}])", ""},
        {"notifications mixed with calls and junk",
         R"([{"jsonrpc":"2.0","method":"echo"},{"jsonrpc":"2.0","id":1,"method":"echo","params":[1]},2])",
         R"([{"jsonrpc":"2.0","id":1,"result":[1]},{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}}])"},
    };
    HttpClient c(h.port);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto r = c.post(row.body);
        EXPECT_EQ(r.status, row.answer.empty() ? 204u : 200u);
        EXPECT_EQ(r.body, row.answer);
    }
}

TEST_F(Http, ReadsObjectsWithManyOrRepeatedKeys) {
    // A repeated key keeps its first position and its last value, in small
    // objects and in ones large enough to be indexed.
    auto object = [](int keys, bool repeat_first) {
        std::string text = "{";
        for (int i = 0; i < keys; ++i) text += cat(i ? "," : "", in_quotes(cat("k", std::to_string(i))), ":", std::to_string(i));
        if (repeat_first) text += R"(,"k0":"last")";
        return text + "}";
    };
    auto echo = [](const std::string& params) {
        return cat(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":)", params, "}");
    };
    auto answer = [](const std::string& result) { return cat(R"({"jsonrpc":"2.0","id":1,"result":)", result, "}"); };
    HttpClient c(h.port);
    for (int keys : {3, 40}) {
        SCOPED_TRACE(keys);
        std::string expected = object(keys, false);
        expected.replace(expected.find(":0"), 2, R"(:"last")");
        EXPECT_EQ(c.post(echo(object(keys, true))).body, answer(expected));
    }
    // Close to the body limit: 130,000 distinct keys are read in linear time.
    const std::string many = object(130000, false);
    ASSERT_LT(many.size(), 2u * 1024 * 1024 - 64);
    EXPECT_EQ(c.post(echo(many)).body, answer(many));
}

TEST_F(Http, RefusesOtherMethodsAndContentTypes) {
    HttpClient c(h.port);
    EXPECT_EQ(c.get().status, 405u);
    EXPECT_EQ(c.post(R"({"jsonrpc":"2.0","id":1,"method":"echo"})", "text/plain").status, 415u);
    EXPECT_EQ(c.post(R"({"jsonrpc":"2.0","id":1,"method":"echo"})", "").status, 415u);
    EXPECT_EQ(c.post(R"({"jsonrpc":"2.0","id":1,"method":"absent"})", "Application/JSON; charset=utf-8").status, 200u);
}

TEST_F(Http, BoundsRequestBodies) {
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"absent"})";
    const std::size_t limit = 2 * 1024 * 1024;
    std::string at_limit = call + std::string(limit - call.size(), ' ');
    ASSERT_EQ(at_limit.size(), limit);
    {
        HttpClient c(h.port);
        auto r = c.post(at_limit);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":true})");
    }
    {
        HttpClient c(h.port);
        auto r = c.post(at_limit + " ");
        EXPECT_EQ(r.status, 413u);
        EXPECT_TRUE(c.closed_by_server());
    }
}

TEST_F(Http, BoundsResponses) {
    const std::size_t limit = 16 * 1024 * 1024;
    const std::size_t envelope = std::string(R"({"jsonrpc":"2.0","id":1,"result":""})").size();
    auto big = [](std::size_t n) {
        return R"({"jsonrpc":"2.0","id":1,"method":"big","params":[)" + std::to_string(n) + "]}";
    };
    HttpClient c(h.port);
    auto at_limit = c.post(big(limit - envelope));
    EXPECT_EQ(at_limit.body.size(), limit);
    auto over = c.post(big(limit - envelope + 1));
    EXPECT_EQ(over.body, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32020,)"
                         R"("message":"response too large, the limit is 16777216 bytes"}})");

    // A batch is bounded as a whole: the answer that would carry it over the
    // limit is replaced, the others stand.
    const std::string half = R"({"jsonrpc":"2.0","id":1,"method":"big","params":[9000000]})";
    auto batch = parse(c.post("[" + half + "," + half + "]").body);
    ASSERT_NE(batch.as_array(), nullptr);
    ASSERT_EQ(batch.as_array()->size(), 2u);
    EXPECT_NE((*batch.as_array())[0].find("result"), nullptr);
    EXPECT_EQ((*batch.as_array())[1].find("error")->find("code")->as_i64(), -32020);
}

TEST(HttpBlocking, BlockingMethodsLeaveTheWorkersFree) {
    // One worker thread: if the blocking method ran on it, "open_gate" on a
    // second connection could never be served.
    Harness h({}, 1);
    std::string gate_answer;
    std::thread waiter([&] {
        HttpClient c(h.port);
        gate_answer = c.post(R"({"jsonrpc":"2.0","id":1,"method":"wait_gate"})").body;
    });
    std::this_thread::sleep_for(20ms);
    HttpClient opener(h.port);
    EXPECT_EQ(opener.post(R"({"jsonrpc":"2.0","id":2,"method":"open_gate"})").body,
              R"({"jsonrpc":"2.0","id":2,"result":true})");
    waiter.join();
    EXPECT_EQ(gate_answer, R"({"jsonrpc":"2.0","id":1,"result":true})");
}

// The bodies parsed and answered at once are bounded: a request past the
// bound waits until an earlier one is answered, while one that fits goes on.
TEST(HttpParsing, RequestsPastTheParsingBoundWait) {
    ServerOptions options;
    options.max_parsing_bytes = 300;
    Harness h(options);
    const auto padded = [](const char* method, int id, std::size_t bytes) {
        std::string text = cat(R"({"jsonrpc":"2.0","id":)", std::to_string(id), R"(,"method":")", method,
                               R"(","params":[")");
        text.append(bytes > text.size() + 3 ? bytes - text.size() - 3 : 0, 'x');
        return cat(text, "\"]}");
    };
    // 200 bytes held while the gate is shut.
    std::string held;
    std::thread holder([&] { held = HttpClient(h.port).post(padded("wait_gate", 1, 200)).body; });
    std::this_thread::sleep_for(50ms);
    // 200 more do not fit: answered only after the gate opens.
    std::chrono::steady_clock::time_point echoed_at;
    std::string echoed;
    std::thread waiter([&] {
        echoed = HttpClient(h.port).post(padded("echo", 2, 200)).body;
        echoed_at = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(100ms);
    // 90 bytes fit beside the held ones.
    const auto opened_at = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpClient(h.port).post(padded("open_gate", 3, 90)).body, R"({"jsonrpc":"2.0","id":3,"result":true})");
    holder.join();
    waiter.join();
    EXPECT_EQ(held, R"({"jsonrpc":"2.0","id":1,"result":true})");
    EXPECT_TRUE(echoed.starts_with(R"({"jsonrpc":"2.0","id":2,"result":["xxx)")) << echoed;
    EXPECT_GT(echoed_at, opened_at) << "the request past the bound waited for room";

    // A request larger than the whole bound is taken when it is alone.
    EXPECT_TRUE(HttpClient(h.port).post(padded("echo", 4, 1000)).body.starts_with(R"({"jsonrpc":"2.0","id":4,)"));
}

TEST(HttpConnections, RefusesTheConnectionBeyondTheLimit) {
    Harness h;
    asio::io_context io;
    std::vector<tcp::socket> open;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), h.port);
    for (int i = 0; i < 400; ++i) {
        open.emplace_back(io);
        open.back().connect(at);
    }
    ASSERT_TRUE(eventually([&] { return h.server.connections() == 400; }));

    HttpClient refused(h.port);
    auto r = refused.post(R"({"jsonrpc":"2.0","id":1,"method":"absent"})");
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "too many connections");

    open.pop_back();  // one place frees up
    ASSERT_TRUE(eventually([&] { return h.server.connections() == 399; }));
    HttpClient admitted(h.port);
    EXPECT_EQ(admitted.post(R"({"jsonrpc":"2.0","id":1,"method":"absent"})").status, 200u);
}

/// The bytes of a POST with a JSON body of `body.size()` bytes, as a client
/// would write them.
std::string raw_post(const std::string& body) {
    return cat("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ",
               std::to_string(body.size()), "\r\n\r\n", body);
}

/// `text` as one chunk of a chunked body.
std::string chunk(const std::string& text) {
    std::ostringstream size;
    size << std::hex << text.size();
    return cat(size.str(), "\r\n", text, "\r\n");
}

class HttpTimeouts : public ::testing::Test {
protected:
    static ServerOptions short_timeouts() {
        ServerOptions options;
        options.request_timeout = 300ms;
        options.idle_timeout = 600ms;
        return options;
    }
    Harness h{short_timeouts()};
    asio::io_context io;
};

// Clients that hold a connection without using it lose it at a time-out, so
// the connection places come free for the next client.
TEST_F(HttpTimeouts, SilentSlowAndIdleConnectionsAreClosed) {
    const tcp::endpoint at(asio::ip::address_v4::loopback(), h.port);
    std::vector<tcp::socket> silent;
    for (int i = 0; i < 399; ++i) {
        silent.emplace_back(io);
        silent.back().connect(at);
    }
    // One more sends its headers but never the body they announce.
    tcp::socket slow(io);
    slow.connect(at);
    const std::string partial =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
    asio::write(slow, asio::buffer(partial));
    ASSERT_TRUE(eventually([&] { return h.server.connections() == 400; }));
    EXPECT_EQ(HttpClient(h.port).post(R"({"jsonrpc":"2.0","id":1,"method":"absent"})").status, 503u);

    ASSERT_TRUE(eventually([&] { return h.server.connections() == 0; }))
        << "every connection that sent no whole request within the time-out is closed";
    HttpClient next(h.port);  // the 401st client
    EXPECT_EQ(next.post(R"({"jsonrpc":"2.0","id":1,"method":"absent"})").status, 200u);

    // A keep-alive connection serves requests that come within the idle
    // time-out, and is closed after it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(next.post(R"({"jsonrpc":"2.0","id":2,"method":"absent"})").status, 200u);
    const auto idle_from = std::chrono::steady_clock::now();
    EXPECT_TRUE(next.closed_by_server());
    EXPECT_GE(std::chrono::steady_clock::now() - idle_from, 500ms);
}

// A client that stops reading an answer holds the connection no longer than
// the request time-out, though part of the answer was already written.
TEST_F(HttpTimeouts, AClientThatTakesNoAnswerIsClosed) {
    tcp::socket client(io);
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), h.port));
    const std::string request = raw_post(R"({"jsonrpc":"2.0","id":1,"method":"big","params":[8000000]})");
    ASSERT_TRUE(eventually([&] { return h.server.connections() == 1; }));
    const auto from = std::chrono::steady_clock::now();
    asio::write(client, asio::buffer(request));
    ASSERT_TRUE(eventually([&] { return h.server.connections() == 0; }))
        << "the connection whose answer was never taken is closed";
    EXPECT_GE(std::chrono::steady_clock::now() - from, 300ms);
}

// A method of the blocking pool may run longer than either time-out without
// losing its connection; after its answer, the connection idles out as after
// any other.
TEST_F(HttpTimeouts, TheIdleTimeOutRunsFromAnAnswerMadeOnThePool) {
    HttpClient waiting(h.port);
    std::thread opener([&] {
        std::this_thread::sleep_for(900ms);
        (void)HttpClient(h.port).post(R"({"jsonrpc":"2.0","id":2,"method":"open_gate"})");
    });
    EXPECT_EQ(waiting.post(R"({"jsonrpc":"2.0","id":1,"method":"wait_gate"})").body,
              R"({"jsonrpc":"2.0","id":1,"result":true})");
    const auto idle_from = std::chrono::steady_clock::now();
    opener.join();
    EXPECT_TRUE(waiting.closed_by_server());
    EXPECT_GE(std::chrono::steady_clock::now() - idle_from, 500ms);
}

// However the bytes of requests fall into reads (several requests in one
// write, one request over many, a chunked body, a request and half the next),
// each is answered once, in order.
// The same for a method of the blocking pool, whose connection reads the
// next request while the pool makes the answer.
TEST(HttpFraming, EveryRequestIsAnsweredWhateverItsReads) {
    Harness h;
    for (const std::string method : {"echo", "blocking_echo"}) {
        SCOPED_TRACE(method);
        auto echo = [&](int id) {
            return cat(R"({"jsonrpc":"2.0","id":)", std::to_string(id), R"(,"method":")", method, R"(","params":[)",
                       std::to_string(id), "]}");
        };
        auto pieces = [](const std::string& text, std::size_t n) {
            std::vector<std::string> out;
            for (std::size_t at = 0; at < text.size(); at += n) out.push_back(text.substr(at, n));
            return out;
        };
        const std::string one = raw_post(echo(1));
        const std::string two = raw_post(echo(2));
        const std::string three = echo(3);
        const std::string chunked =
            cat("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                chunk(three.substr(0, 5)), chunk(three.substr(5)), "0\r\n\r\n");
        struct FramingCase {
            const char* name;
            std::vector<std::string> writes;  // each written alone, with a pause after it
            std::vector<int> ids;             // the ids answered, in order
        };
        const std::vector<FramingCase> cases = {
            {"two requests in one write", {one + two}, {1, 2}},
            {"one request over many writes", pieces(one, 7), {1}},
            {"a chunked body over two writes",
             {chunked.substr(0, chunked.size() / 2), chunked.substr(chunked.size() / 2)},
             {3}},
            {"a request and half the next", {one + two.substr(0, 40), two.substr(40)}, {1, 2}},
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            asio::io_context io;
            beast::tcp_stream client(io);
            client.socket().connect(tcp::endpoint(asio::ip::address_v4::loopback(), h.port));
            client.socket().set_option(tcp::no_delay(true));
            for (const auto& w : row.writes) {
                asio::write(client.socket(), asio::buffer(w));
                std::this_thread::sleep_for(5ms);
            }
            // The answers, read with a time-out: a request the server never
            // finishes reading fails here rather than hanging the test.
            const auto answers = run_on(io, [&]() -> asio::awaitable<std::vector<std::string>> {
                std::vector<std::string> bodies;
                beast::flat_buffer buffer;
                client.expires_after(5s);
                for (std::size_t i = 0; i < row.ids.size(); ++i) {
                    http::response<http::string_body> res;
                    auto [ec, n] = co_await http::async_read(client, buffer, res, asio::as_tuple(asio::use_awaitable));
                    if (ec) break;
                    bodies.push_back(res.body());
                }
                co_return bodies;
            }());
            std::vector<std::string> expected;
            for (int id : row.ids)
                expected.push_back(
                    cat(R"({"jsonrpc":"2.0","id":)", std::to_string(id), R"(,"result":[)", std::to_string(id), "]}"));
            EXPECT_EQ(answers, expected);
        }
    }
}

/// What a client sees of one answer: the response and whether the server
/// closed the connection after it.
struct SeenAnswer {
    unsigned status = 0;
    unsigned version = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool closed_after = false;
    friend bool operator==(const SeenAnswer&, const SeenAnswer&) = default;
};

SeenAnswer exchange_raw(std::uint16_t port, const std::string& request) {
    asio::io_context io;
    beast::tcp_stream client(io);
    client.socket().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(client.socket(), asio::buffer(request));
    return run_on(io, [&]() -> asio::awaitable<SeenAnswer> {
        SeenAnswer seen;
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        client.expires_after(10s);
        auto [ec, n] = co_await http::async_read(client, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return seen;
        const auto& res = parser.get();
        seen.status = res.result_int();
        seen.version = res.version();
        for (const auto& f : res) seen.fields.emplace_back(f.name_string(), f.value());
        seen.body = res.body();
        char byte = 0;
        client.expires_after(300ms);  // a connection kept alive stays open past this
        auto [rec, got] = co_await client.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        seen.closed_after = rec == asio::error::eof || rec == asio::error::connection_reset;
        co_return seen;
    }());
}

// A method of the blocking pool has its answer written by the pool thread
// that made it. The client must see the same answer, framed the same way, as
// from a method answered on the connection's own task: for each HTTP version
// and keep-alive choice, and for an answer too large for the socket to take
// at once, whose rest the connection writes.
TEST(HttpBlocking, AnswersWrittenFromThePoolAreFramedAsOnTheConnection) {
    Harness h;
    auto request = [](const std::string& head, const std::string& body) {
        return cat("POST / ", head, "Content-Type: application/json\r\nContent-Length: ", std::to_string(body.size()),
                   "\r\n\r\n", body);
    };
    auto call = [](const std::string& method, const std::string& params) {
        return cat(R"({"jsonrpc":"2.0","id":"q","method":")", method, R"(","params":)", params, "}");
    };
    struct FramingCase {
        const char* name;
        std::string head;  // the request line's version and the headers before the body's
        const char* inline_method;
        const char* pool_method;
        std::string params;
        bool closes;
    };
    const std::vector<FramingCase> cases = {
        {"HTTP/1.1, kept alive", "HTTP/1.1\r\nHost: x\r\n", "echo", "blocking_echo", "[1,\"two\"]", false},
        {"HTTP/1.1, Connection: close", "HTTP/1.1\r\nHost: x\r\nConnection: close\r\n", "echo", "blocking_echo", "[1]",
         true},
        {"HTTP/1.0", "HTTP/1.0\r\n", "echo", "blocking_echo", "[1]", true},
        {"HTTP/1.0, Connection: keep-alive", "HTTP/1.0\r\nConnection: keep-alive\r\n", "echo", "blocking_echo", "[1]",
         false},
        {"4 MB, more than the socket takes at once", "HTTP/1.1\r\nHost: x\r\n", "big", "blocking_big", "[4000000]",
         false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto on_connection = exchange_raw(h.port, request(row.head, call(row.inline_method, row.params)));
        const auto from_pool = exchange_raw(h.port, request(row.head, call(row.pool_method, row.params)));
        EXPECT_EQ(on_connection.status, 200u);
        EXPECT_EQ(on_connection.closed_after, row.closes);
        EXPECT_FALSE(on_connection.body.empty());
        EXPECT_TRUE(from_pool == on_connection);
    }
}

// A connection aborted while its method runs on the pool (the server
// stops) closes its socket; the answer made afterwards must go nowhere, and
// above all not into another socket that has taken the same descriptor.
TEST(HttpBlocking, AnAnswerMadeAfterItsConnectionClosedGoesNowhere) {
    Harness h;
    asio::io_context io;
    tcp::socket waiting(io);
    waiting.connect(tcp::endpoint(asio::ip::address_v4::loopback(), h.port));
    asio::write(waiting, asio::buffer(raw_post(R"({"jsonrpc":"2.0","id":1,"method":"wait_gate"})")));
    ASSERT_TRUE(eventually([&] { return h.gate_waiters.load() == 1; }));
    h.stop_server();

    // New sockets take the lowest free descriptors, the closed connection's
    // among them.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::vector<tcp::socket> fresh;
    for (int i = 0; i < 4; ++i) {
        fresh.emplace_back(io);
        fresh.back().connect(acceptor.local_endpoint());
        fresh.push_back(acceptor.accept());
    }
    h.gate.set_value();  // the method returns; its answer is made now
    std::this_thread::sleep_for(200ms);
    for (auto& s : fresh) EXPECT_EQ(s.available(), 0u);

    boost::system::error_code ec;
    char byte = 0;
    const std::size_t n = waiting.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

// A client that stops sending once its request is out still gets the
// answer made on the pool, and the connection closes after it.
TEST(HttpBlocking, AClientThatStopsSendingStillGetsItsAnswer) {
    Harness h;
    asio::io_context io;
    beast::tcp_stream client(io);
    client.socket().connect(tcp::endpoint(asio::ip::address_v4::loopback(), h.port));
    asio::write(client.socket(), asio::buffer(raw_post(R"({"jsonrpc":"2.0","id":1,"method":"wait_gate"})")));
    client.socket().shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(eventually([&] { return h.gate_waiters.load() == 1; }));
    std::this_thread::sleep_for(50ms);  // the server has seen the end of the client's bytes
    EXPECT_EQ(HttpClient(h.port).post(R"({"jsonrpc":"2.0","id":2,"method":"open_gate"})").status, 200u);
    const auto [body, closed] = run_on(io, [&]() -> asio::awaitable<std::pair<std::string, bool>> {
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        client.expires_after(10s);
        auto [ec, n] = co_await http::async_read(client, buffer, res, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::pair{ec.message(), false};
        char byte = 0;
        auto [rec, got] = co_await client.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        co_return std::pair{res.body(), rec == asio::error::eof};
    }());
    EXPECT_EQ(body, R"({"jsonrpc":"2.0","id":1,"result":true})");
    EXPECT_TRUE(closed);
}

TEST(InternalErrors, CarryNoLocalPaths) {
    struct Case {
        const char* name;
        const char* text;
        const char* told;
    };
    const Case cases[] = {
        {"a path inside the text", "IO error: While appending to file: /var/lib/t/db/000141.log: No space left",
         "IO error: While appending to file: 000141.log: No space left"},
        {"a path in quotes and one at the start", "/srv/db/LOCK: lock hold by 'current process' \"/a/b\"",
         "LOCK: lock hold by 'current process' \"b\""},
        {"a path after a parenthesis, ended by a full stop", "Corruption: bad block (in /x/y/000007.sst).",
         "Corruption: bad block (in 000007.sst)."},
        {"slashes inside words stay", "read/write failed, 1/2 done", "read/write failed, 1/2 done"},
        {"a lone slash stays", "a / b", "a / b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact_local_paths(c.text), c.told);
    }

    Harness h;
    HttpClient http(h.port);
    EXPECT_EQ(http.post(R"({"jsonrpc":"2.0","id":1,"method":"disk_full"})").body,
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"rocksdb error: IO error: No space left on )"
              R"(device: While appending to file: 000141.log: No space left on device"}})");
}

TEST(HttpListen, ParsesListenAddresses) {
    struct Row {
        const char* text;
        bool ok;
    };
    const Row rows[] = {{"127.0.0.1:8545", true}, {"0.0.0.0:0", true},   {"[::1]:8545", true},
                        {"::1:8545", false},      {"localhost:1", false}, {"127.0.0.1", false},
                        {"127.0.0.1:65536", false}, {"127.0.0.1:", false}, {"127.0.0.1:8x", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto r = parse_listen_address(row.text);
        EXPECT_EQ(static_cast<bool>(r), row.ok);
        if (!r) {
            EXPECT_EQ(r.error().message(), std::string("invalid listen address: ") + row.text);
        }
    }
    runtime::Runtime rt({.worker_threads = 1});
    auto first = Server::bind(rt.handle(), {});
    ASSERT_TRUE(first);
    auto second = Server::bind(rt.handle(), {.listen = first->local_endpoint()});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Address already in use");
}

}  // namespace
}  // namespace tessaril::jsonrpc::testing
