#include "tessaril/jsonrpc/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "dispatch.hpp"
#include "state.hpp"
#include "tessaril/runtime/select.hpp"

namespace tessaril::jsonrpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using runtime::Task;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
/// Pause after a failed accept (descriptors exhausted, say) before the next.
constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(20);
/// How long a refused client may go on sending before the socket closes:
/// closing with unread input would reset the connection and could destroy
/// the refusal before the client reads it.
constexpr auto LINGER = std::chrono::seconds(2);
constexpr auto WS_HANDSHAKE_TIMEOUT = std::chrono::seconds(30);

/// Counts one connection against the limit for as long as it lives.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<detail::ServerState> st) : m_state(std::move(st)) {
        m_state->connections.fetch_add(1, std::memory_order_relaxed);
    }
    ConnectionSlot(ConnectionSlot&&) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (m_state) m_state->connections.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    std::shared_ptr<detail::ServerState> m_state;
};

/// Written without waiting to a connection beyond the limit, which is then
/// closed; the answer is far smaller than any socket buffer.
constexpr std::string_view TOO_MANY_CONNECTIONS =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 20\r\n"
    "Connection: close\r\n"
    "\r\n"
    "too many connections";

void refuse_connection(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    (void)socket.write_some(asio::buffer(TOO_MANY_CONNECTIONS.data(), TOO_MANY_CONNECTIONS.size()), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

bool is_json_content_type(std::string_view value) {
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    constexpr std::string_view JSON = "application/json";
    return value.size() == JSON.size() && std::equal(value.begin(), value.end(), JSON.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

http::response<http::string_body> plain_response(http::status status, unsigned version, std::string text) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain");
    res.body() = std::move(text);
    return res;
}

/// The answer to one HTTP request: a response to write, or one that the
/// pool thread that made it has already begun to write.
struct HttpAnswer {
    http::response<http::string_body> res;
    std::optional<detail::PreWritten> written;
    bool ahead = false;  // the pool writes it and tells the connection's PendingAnswer
};

http::response<http::string_body> json_response(unsigned version, std::string body) {
    http::response<http::string_body> res{http::status::ok, version};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    return res;
}

Task<HttpAnswer> answer_http(const detail::ServerState& st, const http::request<http::string_body>& req,
                             std::uint64_t connection_id, const detail::EarlyAnswer& early) {
    if (req.method() != http::verb::post) {
        auto res = plain_response(http::status::method_not_allowed, req.version(), "only POST is served");
        res.set(http::field::allow, "POST");
        co_return HttpAnswer{std::move(res), std::nullopt};
    }
    if (!is_json_content_type(req[http::field::content_type]))
        co_return HttpAnswer{plain_response(http::status::unsupported_media_type, req.version(),
                                            "the content type must be application/json"),
                             std::nullopt};
    CallContext ctx(st.rt, Transport::Http, connection_id, st.options.max_response_bytes);
    auto out = co_await detail::dispatch_body(st, req.body(), ctx, &early);
    if (out.ahead) co_return HttpAnswer{{}, std::nullopt, true};
    if (out.written) co_return HttpAnswer{{}, std::move(out.written)};
    if (out.text.empty())
        co_return HttpAnswer{http::response<http::string_body>{http::status::no_content, req.version()}, std::nullopt};
    co_return HttpAnswer{json_response(req.version(), std::move(out.text)), std::nullopt};
}

/// The transport under a WebSocket: a tcp_stream whose teardown lingers.
/// Beast tears the connection down itself once a close frame is out: after a
/// close handshake and when it refuses a message (above the size limit,
/// malformed). Its own teardown closes the socket after at most one read, so
/// a client still sending the refused message got a reset that could destroy
/// the close frame it had not yet read, and a client that went silent without
/// closing kept its connection open for good. This one stops sending, then
/// reads and discards until the client closes, LINGER passes or `drain_limit`
/// bytes have come; only then is the socket closed.
class LingeringStream {
public:
    using executor_type = beast::tcp_stream::executor_type;

    LingeringStream(beast::tcp_stream stream, std::size_t drain_limit)
        : m_next(std::move(stream)), m_drain_limit(drain_limit) {}

    executor_type get_executor() noexcept { return m_next.get_executor(); }
    beast::tcp_stream& next_layer() noexcept { return m_next; }
    const beast::tcp_stream& next_layer() const noexcept { return m_next; }
    [[nodiscard]] std::size_t drain_limit() const noexcept { return m_drain_limit; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return m_next.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return m_next.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    beast::tcp_stream m_next;
    std::size_t m_drain_limit;
};

/// The lingering teardown as a composed operation; it never completes inside
/// its initiation, and a cancellation of the read that runs it ends it.
class LingerOp {
public:
    static constexpr std::size_t CHUNK = 16384;

    LingerOp(beast::role_type role, beast::tcp_stream& stream, std::size_t limit)
        : m_role(role), m_stream(stream), m_left(limit), m_scratch(std::make_unique<char[]>(CHUNK)) {}

    template <class Self>
    void operator()(Self& self) {
        // A failed shutdown (the peer already reset) shows in the first read.
        boost::system::error_code ignored;
        if (m_role == beast::role_type::server) m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        m_stream.expires_after(LINGER);
        read_more(self);
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
        m_left -= std::min(n, m_left);
        if (!ec && m_left > 0) return read_more(self);
        // The client closed, or used up its time or its bytes: both end the
        // connection as planned.
        if (ec == asio::error::eof || ec == beast::error::timeout) ec = {};
        m_stream.close();
        self.complete(ec);
    }

private:
    template <class Self>
    void read_more(Self& self) {
        m_stream.async_read_some(asio::buffer(m_scratch.get(), std::min(CHUNK, m_left)), std::move(self));
    }

    beast::role_type m_role;
    beast::tcp_stream& m_stream;
    std::size_t m_left;
    std::unique_ptr<char[]> m_scratch;  // on the heap: the operation moves between its reads
};

/// Found by Beast's websocket::stream through argument-dependent lookup.
template <class Handler>
void async_teardown(beast::role_type role, LingeringStream& stream, Handler&& handler) {
    asio::async_compose<Handler, void(boost::system::error_code)>(
        LingerOp(role, stream.next_layer(), stream.drain_limit()), handler, stream.next_layer());
}

/// The time-outs of one HTTP connection, on one timer. Beast's own time-outs
/// arm and cancel a timer around every read and write, and each cancellation
/// queues a handler of its own through the strand: under keep-alive load, four
/// timer operations and two extra hand-offs per request. Here a phase only
/// moves the deadline. The timer wakes at the deadline, or `tick` after it was
/// armed if that comes first, so a deadline set later (never earlier than
/// `tick` from then) is never missed; it closes the socket when the deadline
/// it finds has passed, which fails the pending operation. While the deadline
/// is awaited from a pool thread (see PendingAnswer), the timer goes on
/// waking every tick.
class ConnectionDeadline {
public:
    using Clock = std::chrono::steady_clock;

    ConnectionDeadline(const asio::any_io_executor& ex, tcp::socket& socket, Clock::duration tick)
        : m_shared(std::make_shared<Shared>(ex, socket, std::max<Clock::duration>(tick, std::chrono::milliseconds(1)))) {}
    ConnectionDeadline(const ConnectionDeadline&) = delete;
    ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;
    ~ConnectionDeadline() { release(); }

    /// `d` is at least the tick.
    void expires_after(Clock::duration d) {
        Shared& s = *m_shared;
        if (!s.socket) return;
        const auto now = Clock::now();
        s.deadline->set(now + d);
        if (!s.armed) arm(m_shared, now);
    }
    void expires_never() noexcept { m_shared->deadline->set_never(); }
    /// No deadline until the thread making the answer in progress sets one
    /// (at least the tick away) in the cell.
    void expires_when_answered() {
        Shared& s = *m_shared;
        if (!s.socket) return;
        s.deadline->set_awaited();
        if (!s.armed) arm(m_shared, Clock::now());
    }
    [[nodiscard]] const std::shared_ptr<detail::DeadlineCell>& cell() const noexcept { return m_shared->deadline; }
    /// Stops watching the socket, which goes on without this deadline.
    void release() noexcept {
        if (!m_shared->socket) return;
        m_shared->socket = nullptr;
        m_shared->timer.cancel();
    }

private:
    // Shared with the pending wait, which can outlive the connection's task.
    struct Shared {
        Shared(const asio::any_io_executor& ex, tcp::socket& s, Clock::duration t)
            : timer(ex), socket(&s), deadline(std::make_shared<detail::DeadlineCell>()), tick(t) {}
        asio::steady_timer timer;
        tcp::socket* socket;  // none once released
        const std::shared_ptr<detail::DeadlineCell> deadline;
        Clock::duration tick;
        bool armed = false;
    };

    static void arm(const std::shared_ptr<Shared>& shared, Clock::time_point now) {
        Shared& s = *shared;
        s.armed = true;
        const auto d = s.deadline->read();
        s.timer.expires_at(d.kind == detail::DeadlineCell::Kind::At ? std::min(d.at, now + s.tick) : now + s.tick);
        s.timer.async_wait([shared](const boost::system::error_code&) { fired(shared); });
    }

    // On the connection's strand, as its task runs.
    static void fired(const std::shared_ptr<Shared>& shared) {
        Shared& s = *shared;
        s.armed = false;
        const auto d = s.deadline->read();
        if (!s.socket || d.kind == detail::DeadlineCell::Kind::Never) return;  // the next phase arms again
        const auto now = Clock::now();
        if (d.kind == detail::DeadlineCell::Kind::Awaited || now < d.at) {
            arm(shared, now);
            return;
        }
        boost::system::error_code ec;
        s.socket->close(ec);
    }

    std::shared_ptr<Shared> m_shared;
};

/// Reads one request into `parser`, as http::async_read does, but parses what
/// the buffer already holds before it reads: a request that came whole with
/// an earlier read completes at once, where Beast's read would queue its
/// completion through the strand.
Task<boost::system::error_code> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             http::request_parser<http::string_body>& parser) {
    boost::system::error_code ec;
    for (;;) {
        if (buffer.size() != 0) {
            ec = {};
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (!ec) {
                if (parser.is_done()) co_return ec;
                if (used != 0 && buffer.size() != 0) continue;  // the header is done: on to the body
            } else if (ec != http::error::need_more) {
                co_return ec;
            }
        }
        const std::size_t size = beast::read_size(buffer, 65536);
        if (size == 0) co_return http::error::buffer_overflow;
        beast::flat_buffer::mutable_buffers_type space;
        try {
            space = buffer.prepare(size);
        } catch (const std::length_error&) {
            co_return http::error::buffer_overflow;
        }
        auto [rec, got] = co_await stream.async_read_some(space, use_tuple);
        buffer.commit(got);
        if (rec == asio::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            ec = {};
            parser.put_eof(ec);  // a message that ends with the connection
            co_return ec;
        }
        if (rec) co_return rec;
    }
}

/// Writes `res`: first straight to the socket, which takes a small answer
/// whole at once, then, for what it did not take, with an asynchronous write.
Task<boost::system::error_code> write_response(beast::tcp_stream& stream, http::response<http::string_body>& res) {
    http::response_serializer<http::string_body> sr(res);
    boost::system::error_code ec;
    http::write(stream.socket(), sr, ec);  // the socket does not block
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wec, written] = co_await http::async_write(stream, sr, use_tuple);
        co_return wec;
    }
    co_return ec;
}

/// Writes what the pool thread that made the answer left of it.
Task<boost::system::error_code> finish_written(beast::tcp_stream& stream, const detail::PreWritten& w) {
    if (w.ec) co_return w.ec;
    const auto [head, body] = detail::unsent(w.head, w.body, w.sent);
    if (head.empty() && body.empty()) co_return boost::system::error_code{};
    const std::array<asio::const_buffer, 2> rest{asio::buffer(head), asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(stream, rest, use_tuple);
    co_return ec;
}

/// Answers with `status`, then closes after the client has stopped sending
/// (or after the linger time, or once it has sent `drain_limit` bytes).
Task<void> refuse_and_close(beast::tcp_stream& stream, http::status status, std::string text,
                            std::size_t drain_limit) {
    auto res = plain_response(status, 11, std::move(text));
    res.keep_alive(false);
    res.prepare_payload();
    stream.expires_after(LINGER);  // a small answer; a client that takes none of it is not waited for
    auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
    if (ec) co_return;
    // The connection ends either way; how the lingering ended changes nothing.
    (void)co_await asio::async_compose<decltype(use_tuple), void(boost::system::error_code)>(
        LingerOp(beast::role_type::server, stream, drain_limit), use_tuple, stream);
}

using WsStream = websocket::stream<LingeringStream>;

Task<void> ws_read_loop(const detail::ServerState& st, WsStream& ws, CallContext ctx,
                        runtime::mpsc::Sender<std::string> out) {
    beast::flat_buffer buffer;
    try {
        for (;;) {
            auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
            if (ec) break;  // closed by the client, a message above the limit (closed with 1009), or gone
            const auto data = buffer.data();
            const std::string_view body(static_cast<const char*>(data.data()), data.size());
            auto answered = co_await detail::dispatch_body(st, body, ctx);
            buffer.consume(buffer.size());
            bool queued = true;
            if (!answered.text.empty()) {
                auto queuing = detail::queue_message(out, ctx.connection()->budget, std::move(answered.text));
                queued = co_await std::move(queuing);
            }
            detail::settle(answered.answers, queued);
            if (!queued) break;
        }
    } catch (const boost::system::system_error&) {
        // Cancelled: the writer ended or the server stops.
    }
}

Task<void> ws_write_loop(WsStream& ws, runtime::mpsc::Receiver<std::string>& queue, detail::ConnectionState& conn,
                         ConnectionDeadline& deadline, std::chrono::milliseconds write_timeout) {
    try {
        for (;;) {
            if (conn.lagged.load(std::memory_order_acquire)) break;
            auto next = co_await runtime::select(runtime::on_notified(conn.lag_notifier), runtime::on_recv(queue));
            if (!next || next->index() == 0) continue;  // lagged: checked above
            std::string message = std::get<1>(std::move(*next));
            ws.text(true);
            // A client that takes no bytes for this long holds the
            // connection for nothing. Not the stream's own time-out: that
            // cannot be set while the reader waits and a ping is being written.
            deadline.expires_after(write_timeout);
            auto [ec, n] = co_await ws.async_write(asio::buffer(message), use_tuple);
            deadline.expires_never();
            conn.budget->release(message.size());
            if (ec) co_return;
        }
        // The queued messages are dropped: the client is told why the
        // connection ends, and its library reconnects. The pending read takes
        // the client's close frame; its end ends the connection.
        auto [ec] = co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error,
                                                                    "subscription lagged"),
                                            use_tuple);
        if (ec) co_return;
        co_await runtime::pending();
    } catch (const boost::system::system_error&) {
        // Cancelled: the reader ended or the server stops.
    }
}

Task<void> serve_websocket(std::shared_ptr<detail::ServerState> st, beast::tcp_stream stream,
                           http::request<http::string_body> req, std::uint64_t connection_id) {
    // A client that finishes a refused message (a little above the limit) is
    // read to its end; one that sends far more is cut off.
    WsStream ws(std::move(stream), 2 * st->options.max_request_bytes);
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = WS_HANDSHAKE_TIMEOUT;
    timeouts.idle_timeout = st->options.ws_ping_timeout;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(st->options.max_request_bytes);
    auto [ec] = co_await ws.async_accept(req, use_tuple);
    if (ec) co_return;

    auto [tx, rx] = runtime::mpsc::channel<std::string>(st->options.message_buffer_capacity);
    auto conn = std::make_shared<detail::ConnectionState>(connection_id, tx, st->options.max_connection_output_bytes);
    struct CloseOnExit {
        std::shared_ptr<detail::ConnectionState> conn;
        const detail::TaskGroup& group;
        ~CloseOnExit() { conn->close(group); }
    } close_on_exit{conn, st->group};
    CallContext ctx(st->rt, Transport::WebSocket, connection_id, st->options.max_response_bytes, conn);

    auto& socket = beast::get_lowest_layer(ws).socket();
    ConnectionDeadline write_deadline(socket.get_executor(), socket, st->options.ws_ping_timeout);
    using namespace asio::experimental::awaitable_operators;
    co_await (ws_read_loop(*st, ws, std::move(ctx), std::move(tx)) ||
              ws_write_loop(ws, rx, *conn, write_deadline, st->options.ws_ping_timeout));
}

const boost::system::error_category& http_category() {
    return http::make_error_code(http::error::end_of_stream).category();
}

Task<void> serve_connection(std::shared_ptr<detail::ServerState> st, tcp::socket accepted, ConnectionSlot slot) {
    (void)slot;  // held for the life of the connection
    // The socket moves onto this task's strand, so its timers and I/O run
    // where the task runs.
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    const auto local = accepted.local_endpoint(ec);
    if (ec) co_return;
    const auto native = accepted.release(ec);
    if (ec) co_return;
    beast::tcp_stream stream(ex);
    stream.socket().assign(local.protocol(), native, ec);
    if (ec) co_return;
    if (st->options.tcp_no_delay) stream.socket().set_option(tcp::no_delay(true), ec);
    stream.socket().non_blocking(true, ec);  // for the answer written straight to the socket
    if (ec) co_return;
    const std::uint64_t connection_id = st->rt.next_unique_id();
    ConnectionDeadline deadline(ex, stream.socket(), std::min(st->options.request_timeout, st->options.idle_timeout));
    // Revoked before the socket closes, however the task ends: a pool
    // thread may still be writing an answer when the task is aborted.
    auto lease = std::make_shared<detail::SocketLease>(stream.socket().native_handle());
    struct Revoke {
        detail::SocketLease& lease;
        ~Revoke() { lease.revoke(); }
    } revoke_on_exit{*lease};

    // For answers made on the pool while the next request is read.
    auto ahead = std::make_shared<detail::PendingAnswer>(ex, deadline.cell(), st->options.idle_timeout);
    struct StopReading {
        detail::PendingAnswer& ahead;
        ~StopReading() { ahead.reading(nullptr); }
    } stop_reading_on_exit{*ahead};

    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        if (!first && buffer.size() == 0) {
            // Between keep-alive requests: the next one must begin within
            // the idle time-out.
            deadline.expires_after(st->options.idle_timeout);
            auto [iec, got] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
            if (iec) co_return;  // closed by the client, or idle too long
            buffer.commit(got);
        }
        // From its first byte (or the connection's start) the whole request
        // must arrive within the request time-out.
        deadline.expires_after(st->options.request_timeout);
        http::request_parser<http::string_body> parser;
        parser.body_limit(st->options.max_request_bytes);
        const auto rec = co_await read_request(stream, buffer, parser);
        deadline.expires_never();
        if (rec == http::error::body_limit) {
            deadline.release();  // the refusal lingers on the stream's own timer
            co_await refuse_and_close(stream, http::status::payload_too_large,
                                      "request body too large, the limit is " +
                                          std::to_string(st->options.max_request_bytes) + " bytes",
                                      2 * st->options.max_request_bytes);
            co_return;
        }
        if (rec == http::error::end_of_stream) co_return;
        if (rec && rec.category() == http_category()) {
            deadline.release();
            co_await refuse_and_close(stream, http::status::bad_request, "malformed HTTP request",
                                      st->options.max_request_bytes);
            co_return;
        }
        if (rec) co_return;

        if (websocket::is_upgrade(parser.get())) {
            deadline.release();
            lease->revoke();
            stream.socket().non_blocking(false, ec);
            co_await serve_websocket(st, std::move(stream), parser.release(), connection_id);
            co_return;
        }
        const auto& req = parser.get();
        const bool keep_alive = req.keep_alive();
        // Until the answer is written no time-out runs: the method may take
        // long. When the pool writes it, its thread then sets the idle
        // time-out, and must find this phase begun.
        if (keep_alive) deadline.expires_when_answered();
        // A connection kept alive reads its next request while the pool
        // makes the answer, so the job's end needs to wake nobody.
        const detail::EarlyAnswer early{lease, req.version(), keep_alive, keep_alive ? ahead : nullptr};
        auto answer = co_await answer_http(*st, req, connection_id, early);
        boost::system::error_code rec_ahead;
        if (answer.ahead) {
            if (buffer.size() == 0) {
                ahead->reading(&stream.socket());
                auto [iec, got] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
                ahead->reading(nullptr);
                buffer.commit(got);
                rec_ahead = iec;
            }
            answer.written = co_await ahead->wait();
            if (!answer.written) co_return;  // no answer: the job failed outside the method, or the runtime stops
        }
        deadline.expires_after(st->options.request_timeout);
        boost::system::error_code wec;
        if (answer.written) {
            wec = co_await finish_written(stream, *answer.written);
        } else {
            answer.res.keep_alive(keep_alive);
            answer.res.prepare_payload();
            wec = co_await write_response(stream, answer.res);
        }
        deadline.expires_never();
        if (wec) co_return;
        if (!keep_alive) {
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        // The read ahead: closed by the client, or idle too long; one
        // cancelled to finish the answer is simply read again.
        if (rec_ahead && !(rec_ahead == asio::error::operation_aborted && ahead->interrupted())) co_return;
    }
}

Task<void> accept_loop(std::shared_ptr<detail::ServerState> st, tcp::acceptor acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            TESSARIL_DEBUG(detail::LOG_TARGET, "accept failed: {}", ec.message());
            co_await runtime::sleep_for(ACCEPT_BACKOFF);
            continue;
        }
        if (st->connections.load(std::memory_order_relaxed) >= st->options.max_connections) {
            refuse_connection(socket);
            continue;
        }
        (void)st->group.spawn(serve_connection(st, std::move(socket), ConnectionSlot(st)), "connection");  // closed: stopping
    }
}

}  // namespace

std::size_t detail::SocketLease::write_some(std::string_view head, std::string_view body,
                                           boost::system::error_code& ec) {
    ec = {};
    std::lock_guard lock(m_mutex);
    if (!m_open) {
        ec = asio::error::bad_descriptor;
        return 0;
    }
    std::size_t sent = 0;
    const std::size_t total = head.size() + body.size();
    while (sent < total) {
        const auto [head_left, body_left] = unsent(head, body, sent);
        iovec parts[2] = {{const_cast<char*>(head_left.data()), head_left.size()},
                          {const_cast<char*>(body_left.data()), body_left.size()}};
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = 2;
        const ssize_t n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
        break;
    }
    return sent;
}

void detail::SocketLease::revoke() noexcept {
    std::lock_guard lock(m_mutex);
    m_open = false;
}

detail::PreWritten detail::EarlyAnswer::write(std::string body) const {
    auto res = json_response(version, std::move(body));
    res.keep_alive(keep_alive);
    res.prepare_payload();
    PreWritten out;
    // The header as the asynchronous write would send it.
    http::response_serializer<http::string_body> sr(res);
    sr.split(true);
    boost::system::error_code ec;
    while (!ec && !sr.is_header_done()) {
        sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            for (const auto b : beast::buffers_range_ref(buffers))
                out.head.append(static_cast<const char*>(b.data()), b.size());
            sr.consume(beast::buffer_bytes(buffers));
        });
    }
    out.body = std::move(res.body());
    out.sent = lease->write_some(out.head, out.body, out.ec);
    return out;
}

void detail::PendingAnswer::begin() {
    std::lock_guard lock(m_mutex);
    ++m_generation;
    m_done = false;
    m_written.reset();
    m_waiter.reset();
}

Task<std::optional<detail::PreWritten>> detail::PendingAnswer::wait() {
    std::shared_ptr<runtime::detail::Waker> waiter;
    {
        std::lock_guard lock(m_mutex);
        if (!m_done) {
            waiter = std::make_shared<runtime::detail::Waker>();
            m_waiter = waiter;
        }
    }
    if (waiter) co_await waiter->async_wait(asio::use_awaitable);
    std::lock_guard lock(m_mutex);
    co_return std::exchange(m_written, std::nullopt);
}

void detail::PendingAnswer::finish(std::optional<PreWritten> written) noexcept {
    const bool whole = written && !written->ec && written->sent == written->head.size() + written->body.size();
    std::shared_ptr<runtime::detail::Waker> waiter;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_done) return;
        // Set before the answer is marked done, so the task that finds it
        // done sets its own deadline after this one. Set for an answer that
        // needs the task too: should the task never learn of it, the
        // connection still ends.
        m_deadline->set(Clock::now() + m_idle_timeout);
        m_done = true;
        m_written = std::move(written);
        waiter = std::move(m_waiter);
        generation = m_generation;
    }
    if (waiter) {
        waiter->wake();
        return;
    }
    if (whole) return;  // the next request wakes the task
    try {
        asio::post(m_strand, [self = shared_from_this(), generation] { self->interrupt(generation); });
    } catch (...) {
        // Out of memory: the idle deadline ends the read ahead.
    }
}

void detail::PendingAnswer::interrupt(std::uint64_t generation) noexcept {
    {
        std::lock_guard lock(m_mutex);
        if (generation != m_generation) return;  // a later answer is in progress
    }
    if (!m_reading) return;  // the task is past its read ahead, or gone
    m_interrupted = true;
    boost::system::error_code ec;
    m_reading->cancel(ec);
}

void detail::report_task_failure(std::string_view what, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        TESSARIL_DEBUG(detail::LOG_TARGET, "{} ended: {}", what, e.what());
    } catch (const std::exception& e) {
        TESSARIL_WARN(detail::LOG_TARGET, "{} failed: {}", what, e.what());
    } catch (...) {
        TESSARIL_WARN(detail::LOG_TARGET, "{} failed", what);
    }
}

Result<tcp::endpoint, ServerError> parse_listen_address(std::string_view text) {
    auto invalid = [&] { return ServerError{ServerError::Kind::InvalidAddress, std::string(text)}; };
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos) return invalid();  // a bare IPv6 address needs brackets
    std::uint16_t port = 0;
    auto [end, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || pec != std::errc() || end != port_text.data() + port_text.size()) return invalid();
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return invalid();
    return tcp::endpoint(address, port);
}

Server::Server(std::shared_ptr<detail::ServerState> state) : m_state(std::move(state)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Result<Server, ServerError> Server::bind(runtime::Handle rt, ServerOptions options) {
    auto st = std::make_shared<detail::ServerState>(rt, options);
    tcp::acceptor acceptor(rt.make_strand());
    boost::system::error_code ec;
    auto fail = [&] { return ServerError{ServerError::Kind::Bind, ec.message()}; };
    if (acceptor.open(options.listen.protocol(), ec); ec) return fail();
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail();
    if (acceptor.bind(options.listen, ec); ec) return fail();
    if (acceptor.listen(tcp::acceptor::max_listen_connections, ec); ec) return fail();
    st->local = acceptor.local_endpoint(ec);
    if (ec) return fail();
    st->acceptor.emplace(std::move(acceptor));
    return Server(std::move(st));
}

tcp::endpoint Server::local_endpoint() const { return m_state->local; }

ServerHandle Server::start(MethodTable table) && {
    auto st = std::move(m_state);
    st->table = std::make_shared<const MethodTable>(std::move(table));
    tcp::acceptor acceptor = std::move(*st->acceptor);
    st->acceptor.reset();
    (void)st->group.spawn(accept_loop(st, std::move(acceptor)), "accept loop");  // a fresh group is open
    return ServerHandle(st);
}

tcp::endpoint ServerHandle::local_endpoint() const { return m_state->local; }

void ServerHandle::stop() const {
    if (m_state) m_state->group.close_and_abort_all();
}

Task<void> ServerHandle::stopped() const {
    if (!m_state) co_return;
    auto st = m_state;
    co_await st->group.join();
}

std::size_t ServerHandle::connections() const {
    return m_state ? m_state->connections.load(std::memory_order_relaxed) : 0;
}

}  // namespace tessaril::jsonrpc
