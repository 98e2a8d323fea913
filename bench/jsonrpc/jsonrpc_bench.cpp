// JSON-RPC server throughput on loopback: a trivial method over one HTTP
// keep-alive connection and over one WebSocket, answered one call at a time
// by an in-process client, and batches of 50; and the same trivial method
// run on the blocking pool, as eth_call is, over HTTP.

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>
#include <string>

#include "tessaril/jsonrpc/server.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace tessaril;

// Starts a JSON-RPC server inside the process and drives it with a blocking client that sends one
// message and waits for its reply before sending the next, so the figures reflect round trips and
// not parallel load. Each benchmark creates its own Node and connects to the port it reports.
// Server, connection and request are set up before the loop, which leaves only the exchange in the
// timing.
constexpr std::string_view CALL = R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})";
constexpr std::string_view POOL_CALL = R"({"jsonrpc":"2.0","id":1,"method":"pool_chainId","params":[]})";

/// A server with one method answering a constant, like a chain id query.
class Node {
public:
    // The port is read between bind and start because start consumes the bound server. Both
    // methods answer the same constant, so their results differ only by where the handler runs.
    Node() : m_rt({.worker_threads = 4}) {
        jsonrpc::MethodTable table;
        (void)table.register_method("eth_chainId", [](const jsonrpc::Params&, const jsonrpc::CallContext&)
                                                       -> jsonrpc::MethodResult { return json::Value("0xb368d"); });
        (void)table.register_blocking_method("pool_chainId",
                                             [](const jsonrpc::Params&, const jsonrpc::CallContext&)
                                                 -> jsonrpc::MethodResult { return json::Value("0xb368d"); });
        auto bound = jsonrpc::Server::bind(m_rt.handle(), {});
        port = bound->local_endpoint().port();
        m_server = std::move(*bound).start(std::move(table));
    }
    ~Node() {
        // Stopping is only a request; blocking on stopped() lets the server finish while the
        // runtime can still run its tasks.
        m_server.stop();
        (void)m_rt.block_on(m_server.stopped());
    }
    std::uint16_t port = 0;

private:
    // Declared before m_server, so it is destroyed after it.
    runtime::Runtime m_rt;
    jsonrpc::ServerHandle m_server;
};

std::string batch_of(std::size_t n) {
    std::string body = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) body += ',';
        body += CALL;
    }
    body += ']';
    return body;
}

void http_calls(benchmark::State& state, const std::string& body) {
    Node node;
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), node.port));
    stream.socket().set_option(tcp::no_delay(true));
    // Kept across iterations because a read may take in bytes beyond the current response, and the
    // next read needs them.
    beast::flat_buffer buffer;
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    // Must follow the body assignment, since it sets the content length from the body.
    req.prepare_payload();
    for (auto _ : state) {
        http::write(stream, req);
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        benchmark::DoNotOptimize(res.body().data());
    }
    // One item is one HTTP exchange, so a batch of 50 calls counts once; multiply that row by 50
    // for calls per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_HttpKeepAlive(benchmark::State& state) { http_calls(state, std::string(CALL)); }
void BM_HttpBatch50(benchmark::State& state) { http_calls(state, batch_of(50)); }
void BM_HttpKeepAliveOnThePool(benchmark::State& state) { http_calls(state, std::string(POOL_CALL)); }

void BM_WebSocket(benchmark::State& state) {
    Node node;
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), node.port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    beast::flat_buffer buffer;
    for (auto _ : state) {
        ws.write(asio::buffer(CALL.data(), CALL.size()));
        ws.read(buffer);
        // Each read appends to the buffer, so without this it would grow by one reply per
        // iteration.
        buffer.consume(buffer.size());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Wall time is used because the server works on other threads, whose work the client thread's CPU
// time would miss.
BENCHMARK(BM_HttpKeepAlive)->Name("jsonrpc_http_keepalive/ours")->UseRealTime();
BENCHMARK(BM_HttpBatch50)->Name("jsonrpc_http_batch50/ours")->UseRealTime();
BENCHMARK(BM_HttpKeepAliveOnThePool)->Name("jsonrpc_http_keepalive_pool/ours")->UseRealTime();
BENCHMARK(BM_WebSocket)->Name("jsonrpc_ws/ours")->UseRealTime();
