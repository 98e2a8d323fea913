/*
 * Harness starts a runtime, binds the server, fills its method table and publishes the port, to
 * which the clients then connect. HttpClient and WsClient drive their own io_context from the
 * calling thread, so each request or read blocks the test until it is done. Events given to
 * publish go through a broadcast channel to the forwarder tasks, which record their progress in
 * the ForwarderStats shared through stats. The promise gate links a waiting "wait_gate" call with
 * whatever opens it, a method or the test. The handlers keep a pointer to the Harness, so it stays
 * in place until the server and runtime have stopped.
 */
#pragma once
// A server on 127.0.0.1 with a small table of test methods, and blocking
// loopback clients (HTTP, WebSocket, raw TCP) that each run on a private
// io_context with timeouts, so a fault fails a test instead of hanging it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tessaril/json/value.hpp"
#include "tessaril/jsonrpc/server.hpp"
#include "tessaril/runtime/broadcast.hpp"
#include "tessaril/runtime/runtime.hpp"
#include "tessaril/runtime/select.hpp"

namespace tessaril::jsonrpc::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Bounds the HTTP client's operations, the default WebSocket read and the wait inside "wait_gate".
constexpr auto IO_TIMEOUT = 20s;

// Runs `op` to its end on the calling thread. An exception thrown inside it is kept in the future
// and thrown again by get, so a failed connect or read surfaces in the test that made the call.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> op) {
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    // A context that has run out of work stays stopped, and a second run would return at once. The
    // operation would then not have run and get would wait without end.
    io.restart();
    io.run();
    return f.get();
}

/// Concatenation by appending (gcc 12 warns falsely on `"x" + str` chains).
template <class... P>
std::string cat(const P&... parts) {
    // The fold appends from left to right, so the parts keep their order. Numbers have to go
    // through std::to_string first.
    std::string s;
    (s.append(parts), ...);
    return s;
}
inline std::string in_quotes(const std::string& s) { return cat("\"", s, "\""); }

// Text that is not JSON marks the test as failed but does not end it; the caller goes on with a
// default Value, so lookups in the result may find nothing.
inline json::Value parse(const std::string& text) {
    auto v = json::Value::parse(text);
    if (!v) ADD_FAILURE() << "not JSON: " << text.substr(0, 200) << " (" << v.error().to_string() << ")";
    return v ? std::move(*v) : json::Value();
}

struct HttpReply {
    unsigned status = 0;
    std::string body;
    std::string content_type;
};

/// One keep-alive HTTP connection.
class HttpClient {
public:
    explicit HttpClient(std::uint16_t port) : m_stream(m_io) {
        // The coroutine reads its captures through the temporary closure, which lives until the
        // end of this full expression. That is long enough because run_on returns only after the
        // coroutine has finished.
        run_on(m_io, [&]() -> asio::awaitable<void> {
            m_stream.expires_after(IO_TIMEOUT);
            co_await m_stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
        }());
    }

    HttpReply post(std::string body, std::string content_type = "application/json") {
        return run_on(m_io, [&]() -> asio::awaitable<HttpReply> {
            http::request<http::string_body> req{http::verb::post, "/", 11};
            req.set(http::field::host, "127.0.0.1");
            // An empty content type leaves the header out altogether, which is how a test sends a
            // request without one.
            if (!content_type.empty()) req.set(http::field::content_type, content_type);
            req.body() = std::move(body);
            // Derives Content-Length from the body, so it has to come after the body is set.
            req.prepare_payload();
            co_return co_await exchange(req);
        }());
    }

    HttpReply get() {
        return run_on(m_io, [&]() -> asio::awaitable<HttpReply> {
            http::request<http::string_body> req{http::verb::get, "/", 11};
            req.set(http::field::host, "127.0.0.1");
            co_return co_await exchange(req);
        }());
    }

    /// True when the server has closed the connection (a read sees its end).
    bool closed_by_server() {
        // A byte that arrives, or the time-out, gives false. The read bypasses m_buffer and
        // swallows the byte it gets, so use this as the last step on a connection.
        return run_on(m_io, [&]() -> asio::awaitable<bool> {
            m_stream.expires_after(IO_TIMEOUT);
            char byte = 0;
            auto [ec, n] = co_await m_stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
            co_return ec == asio::error::eof || ec == asio::error::connection_reset;
        }());
    }

private:
    asio::awaitable<HttpReply> exchange(http::request<http::string_body>& req) {
        // One deadline covers both the write and the read of the answer.
        m_stream.expires_after(IO_TIMEOUT);
        co_await http::async_write(m_stream, req, asio::use_awaitable);
        http::response_parser<http::string_body> parser;
        // Beast's default limit for a response is 8 MB, less than the 16 MiB answers the tests ask
        // for.
        parser.body_limit(64 * 1024 * 1024);
        // The buffer belongs to the client, not to this call, since a read can take in bytes past
        // the end of this answer that the next one needs.
        co_await http::async_read(m_stream, m_buffer, parser, asio::use_awaitable);
        auto& res = parser.get();
        co_return HttpReply{res.result_int(), res.body(), std::string(res[http::field::content_type])};
    }

    // Declared first because the stream is built on it and has to be destroyed before it.
    asio::io_context m_io;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
};

/// One WebSocket connection. Reads time out after `IO_TIMEOUT` of silence
/// unless given a shorter wait.
class WsClient {
public:
    /// `receive_buffer` > 0 shrinks the client's socket buffer, so a client
    /// that stops reading backs up into the server quickly.
    explicit WsClient(std::uint16_t port, int receive_buffer = 0) : m_ws(m_io) {
        run_on(m_io, [&]() -> asio::awaitable<void> {
            auto& sock = beast::get_lowest_layer(m_ws);
            // Opened by hand so that the buffer size can be set before connecting, when TCP
            // settles its window scaling.
            sock.open(tcp::v4());
            if (receive_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
            co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
            co_await m_ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
        }());
        m_ws.read_message_max(64 * 1024 * 1024);
    }

    void send(const std::string& text) {
        run_on(m_io, [&]() -> asio::awaitable<void> {
            m_ws.text(true);
            co_await m_ws.async_write(asio::buffer(text), asio::use_awaitable);
        }());
    }

    /// The next message, or nullopt after `wait` without one (or when the
    /// connection ended; see `error`).
    std::optional<std::string> read(std::chrono::milliseconds wait = IO_TIMEOUT) {
        std::optional<std::string> out;
        bool done = false;
        // A plain callback instead of run_on, because the wait must be able to give up while the
        // read is still pending.
        m_ws.async_read(m_buffer, [&](boost::system::error_code ec, std::size_t) {
            done = true;
            m_error = ec;
            if (!ec) out = beast::buffers_to_string(m_buffer.data());
            m_buffer.consume(m_buffer.size());
        });
        m_io.restart();
        m_io.run_for(wait);
        if (!done) {
            // Abandon the read; the stream is only closed after this.
            beast::get_lowest_layer(m_ws).cancel();
            m_io.restart();
            // The callback refers to `out` and `done` on this stack frame, so it has to run before
            // the function returns. The cancelled read completes with operation_aborted, which is
            // then what error() reports.
            m_io.run();
            m_broken = true;
        }
        return out;
    }

    // Returns the next message whatever its id, so a notification already on its way would be
    // taken for the answer.
    json::Value call(const std::string& text) {
        send(text);
        auto r = read();
        if (!r) {
            ADD_FAILURE() << "no answer to " << text;
            return {};
        }
        return parse(*r);
    }

    // The outcome of the latest read; a successful read clears it. A failed send throws instead.
    [[nodiscard]] boost::system::error_code error() const { return m_error; }
    [[nodiscard]] bool broken() const { return m_broken; }
    websocket::stream<tcp::socket>& stream() { return m_ws; }

private:
    asio::io_context m_io;
    websocket::stream<tcp::socket> m_ws;
    beast::flat_buffer m_buffer;
    boost::system::error_code m_error;
    bool m_broken = false;
};

/// Per-subscription counters kept by the test forwarder.
struct ForwarderStats {
    // Written by forwarder tasks on the runtime's threads and read by the test's thread, hence the
    // atomics.
    std::atomic<std::uint64_t> sent{0};
    std::atomic<bool> lagged{false};
    std::atomic<bool> ended{false};
};

/// A server with the test methods; `events` feeds the "test_subscribe"
/// forwarders as the node's watcher feeds its subscriptions.
class Harness {
public:
    explicit Harness(ServerOptions options = {}, std::size_t workers = 4)
        : m_rt({.worker_threads = workers}) {
        // The channel has to exist before table() runs, since the subscription handler copies the
        // sender. The receiver made here ends with the constructor.
        auto [tx, rx] = runtime::broadcast::channel<json::Value>(EVENT_CAPACITY);
        m_events.emplace(std::move(tx));
        auto bound = Server::bind(m_rt.handle(), options);
        if (!bound) throw std::runtime_error(bound.error().message());
        port = bound->local_endpoint().port();
        server = std::move(*bound).start(table());
    }
    // The handlers and forwarders use this object's members, so the server's tasks are waited for
    // before those are destroyed. The wait itself needs a live runtime, so shutdown comes last.
    // After stop_server this stops the server a second time.
    ~Harness() {
        server.stop();
        (void)m_rt.block_on(server.stopped());
        m_rt.shutdown();
    }

    static constexpr std::size_t EVENT_CAPACITY = 4096;

    /// Publishes one event to every live forwarder.
    void publish(json::Value v) { (void)m_events->send(std::move(v)); }
    [[nodiscard]] std::size_t listeners() const { return m_events->receiver_count(); }

    // Whoever asks first, test or forwarder, creates the entry, and both then share it. Entries
    // stay for the life of the Harness, so counters can be read after a subscription has ended.
    std::shared_ptr<ForwarderStats> stats(const std::string& id) {
        std::lock_guard lock(m_mutex);
        auto& s = m_stats[id];
        if (!s) s = std::make_shared<ForwarderStats>();
        return s;
    }

    void stop_server() {
        server.stop();
        auto r = m_rt.block_on(server.stopped());
        ASSERT_TRUE(r);
    }

    runtime::Runtime& rt() { return m_rt; }

    std::uint16_t port = 0;
    ServerHandle server;
    std::promise<void> gate;
    // Shared so that several "wait_gate" calls can wait at once; it is made from `gate` and so
    // must be declared after it.
    std::shared_future<void> gate_opened{gate.get_future().share()};
    std::atomic<int> gate_waiters{0};  ///< "wait_gate" calls that have begun to wait

private:
    MethodTable table();

    runtime::Runtime m_rt;
    std::optional<runtime::broadcast::Sender<json::Value>> m_events;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<ForwarderStats>> m_stats;
};

inline MethodTable Harness::table() {
    MethodTable t;
    // A refused registration fails the test, but the rest of the table is still built.
    auto ok = [](auto r) { EXPECT_TRUE(r); };
    ok(t.register_method("echo", [](const Params& p, const CallContext&) -> MethodResult { return p.value(); }));
    ok(t.register_method("absent", [](const Params& p, const CallContext&) -> MethodResult {
        return json::Value(p.is_absent());
    }));
    ok(t.register_method("fail", [](const Params&, const CallContext&) -> MethodResult {
        return ErrorObject{3, "execution reverted", json::Value("0x08c379a0")};
    }));
    // A storage failure as RocksDB words it, with the node's file paths.
    ok(t.register_method("disk_full", [](const Params&, const CallContext&) -> MethodResult {
        return ErrorObject::internal(
            "rocksdb error: IO error: No space left on device: While appending to file: "
            "/var/lib/tessaril/db/000141.log: No space left on device");
    }));
    ok(t.register_method("throws", [](const Params&, const CallContext&) -> MethodResult {
        throw std::runtime_error("handler bug");
    }));
    ok(t.register_method("raw", [](const Params&, const CallContext&) -> MethodResult {
        // The keys are out of alphabetical order, so a result that was parsed and sorted on the
        // way would show.
        return RawJson{R"({"b":1,"a":[true,null]})"};
    }));
    // ["x", n]: a string of n bytes, for the response limit.
    ok(t.register_method("big", [](const Params& p, const CallContext&) -> MethodResult {
        const auto* a = p.value().as_array();
        // Takes exactly one unsigned number: [5] gives "xxxxx", while "x" and [] are refused.
        if (!a || a->size() != 1 || !(*a)[0].as_u64()) return ErrorObject::invalid_params("invalid params: expected [n]");
        return json::Value(std::string(*(*a)[0].as_u64(), 'x'));
    }));
    ok(t.register_async_method("sleep", [](Params, CallContext) -> runtime::Task<MethodResult> {
        co_await runtime::sleep_for(5ms);
        co_return json::Value("slept");
    }));
    // Waits (on the blocking pool) until "open_gate" runs on another connection.
    ok(t.register_blocking_method("wait_gate", [this](const Params&, const CallContext&) -> MethodResult {
        // Counted before the wait, so a test that sees 1 knows the method is already running. The
        // answer is false if the gate stays shut for IO_TIMEOUT.
        gate_waiters.fetch_add(1);
        return json::Value(gate_opened.wait_for(IO_TIMEOUT) == std::future_status::ready);
    }));
    ok(t.register_method("open_gate", [this](const Params&, const CallContext&) -> MethodResult {
        // A promise can be set once; a second opening on the same Harness throws.
        gate.set_value();
        return json::Value(true);
    }));
    ok(t.register_blocking_method("blocking_echo", [](const Params& p, const CallContext&) -> MethodResult {
        return p.value();
    }));
    // Must answer exactly as "big" does, since a test compares the two.
    ok(t.register_blocking_method("blocking_big", [](const Params& p, const CallContext&) -> MethodResult {
        const auto* a = p.value().as_array();
        if (!a || a->size() != 1 || !(*a)[0].as_u64()) return ErrorObject::invalid_params("invalid params: expected [n]");
        return json::Value(std::string(*(*a)[0].as_u64(), 'x'));
    }));
    // ["ticks"] forwards every event; ["reject"] refuses; ["drop"] never answers.
    auto events = *m_events;
    ok(t.register_subscription(
        "test_subscribe", "test_notification", "test_unsubscribe",
        [this, events](Params p, PendingSubscription pending) -> runtime::Task<void> {
            const auto* a = p.value().as_array();
            // Null when the parameters are not an array, are empty or start with something other
            // than a string; all of these are rejected below. A string other than "reject" and
            // "drop" is treated as "ticks".
            const json::Text* kind = a && !a->empty() ? (*a)[0].as_string() : nullptr;
            if (!kind || *kind == "reject") {
                std::move(pending).reject(ErrorObject::invalid_params("unsupported subscription"));
                co_return;
            }
            if (*kind == "drop") co_return;
            // Subscribed before accepting, so an event published as soon as the client learns its
            // subscription id is not missed.
            auto rx = events.subscribe();
            auto sink = co_await std::move(pending).accept();
            if (!sink) co_return;
            auto st = stats(sink->id().to_string());
            struct Ended {  // also when the task is aborted
                ForwarderStats& s;
                ~Ended() { s.ended = true; }
            } ended{*st};
            // `ended` was declared after `st`, so it is destroyed first and its flag is set while
            // the counters still exist.
            for (;;) {
                // The order of the arguments fixes the index: 0 means the subscription closed, 1
                // carries the event or a receive error.
                auto r = co_await runtime::select(runtime::on_notified(sink->closed()), runtime::on_recv(rx));
                if (!r || r->index() == 0) break;
                auto& ev = std::get<1>(*r);
                if (!ev) {
                    // A forwarder that fell behind tells the client before it ends; another
                    // receive error ends it without a word.
                    st->lagged = ev.error().kind == runtime::RecvError::Kind::Lagged;
                    if (st->lagged) sink->lagged();
                    break;
                }
                if (!co_await sink->send(*ev)) break;
                // Reached only after a successful send, so an event the sink refused is not
                // counted.
                ++st->sent;
            }
        }));
    return t;
}

/// Polls `cond` every millisecond for up to `limit`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last check, for a condition that came true during the final sleep. It also means `cond`
    // runs at least once, even with a limit of zero.
    return cond();
}

}  // namespace tessaril::jsonrpc::testing
