#pragma once
// A JSON-RPC 2.0 server over HTTP and WebSocket on one TCP port.
//
//   auto bound = jsonrpc::Server::bind(rt, {.listen = *jsonrpc::parse_listen_address("127.0.0.1:8545")});
//   if (!bound) return bound.error();                       // e.g. address in use
//   jsonrpc::ServerHandle server = std::move(*bound).start(std::move(table));
//   ...
//   server.stop();                                          // stop accepting, close every connection
//   co_await server.stopped();                              // every connection and subscription task ended
//
// A connection starts as HTTP/1.1; a request that asks for a WebSocket
// upgrade turns it into a WebSocket connection. Over HTTP each POST body is
// one call or one batch, answered in the response body; over WebSocket each
// text or binary message is one call or batch, answered by one message, and
// subscriptions push their notifications on the same connection.
//
// Refusals at the transport level:
//   body above the request limit      HTTP 413, connection closed; WebSocket: closed with 1009
//   connection beyond the limit       HTTP 503 "too many connections", closed at once
//   a method other than POST          HTTP 405; a POST without a JSON content type: HTTP 415
//   malformed HTTP                    HTTP 400, connection closed
//   a lagging subscription            WebSocket closed with 1008 "subscription lagged"
// Time-outs keep a connection from being held for free: a request that does
// not arrive whole within `request_timeout`, an answer not taken within it,
// and a keep-alive connection idle for `idle_timeout` are closed; a silent
// WebSocket is pinged and closed when nothing, not even a pong, arrives
// within `ws_ping_timeout`. No CORS headers are sent.
//
// Thread safety: ServerHandle may be used from any thread.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "tessaril/jsonrpc/error.hpp"
#include "tessaril/jsonrpc/methods.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril::jsonrpc {

namespace detail {
struct ServerState;
}

/// "ip:port" or "[ipv6]:port" with a numeric address.
[[nodiscard]] Result<boost::asio::ip::tcp::endpoint, ServerError> parse_listen_address(std::string_view text);

/// The server's limits. The defaults are those the node runs with.
struct ServerOptions {
    /// Default 127.0.0.1:0 (a port the system picks).
    boost::asio::ip::tcp::endpoint listen{boost::asio::ip::address_v4::loopback(), 0};
    /// Default 2 MiB; an HTTP body or WebSocket message above it is refused.
    std::size_t max_request_bytes = 2 * 1024 * 1024;
    /// Default 16 MiB; a larger answer is replaced by a RESPONSE_TOO_LARGE error.
    std::size_t max_response_bytes = 16 * 1024 * 1024;
    /// Default 400 simultaneous connections; the next one is refused.
    std::size_t max_connections = 400;
    /// Default 64 subscriptions on one WebSocket connection.
    std::size_t max_subscriptions_per_connection = 64;
    /// Default 1024: messages queued for one WebSocket connection before
    /// answers and notifications wait for the client to read.
    std::size_t message_buffer_capacity = 1024;
    /// Default 16 MiB: bytes queued for one WebSocket connection; past it, as
    /// past the message count, answers and notifications wait for the client
    /// to read, so large notifications cannot pile up without bound.
    std::size_t max_connection_output_bytes = 16 * 1024 * 1024;
    /// Default 8 MiB: the request bodies parsed and answered at once. A
    /// request past it waits until earlier ones are answered (one alone is
    /// always taken), so a crowd of large requests cannot multiply the memory
    /// their document trees need, which is many times their bodies'.
    std::size_t max_parsing_bytes = 8 * 1024 * 1024;
    /// Default 50 calls in one batch; a bigger batch is refused as a whole.
    std::size_t max_batch_calls = 50;
    /// Default 30 s: a request's headers and body must arrive within it, and
    /// an answer must be taken within it; otherwise the connection closes, so
    /// slow or silent clients cannot hold the connection places.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
    /// Default 60 s: a keep-alive HTTP connection with no new request for this
    /// long is closed, as HTTP servers do.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    /// Default 60 s: a WebSocket silent for half of it is pinged, and closed
    /// when nothing (no pong either) arrives within it; a notification not
    /// taken by the client within it closes the connection too.
    std::chrono::milliseconds ws_ping_timeout = std::chrono::seconds(60);
    /// Default on: small answers leave at once.
    bool tcp_no_delay = true;
};

class ServerHandle;

/// A bound listener, not yet serving.
class Server {
public:
    /// Opens and binds the listener. Call from any thread; `rt` must outlive
    /// the server's tasks (they end when it shuts down at the latest).
    [[nodiscard]] static Result<Server, ServerError> bind(runtime::Handle rt, ServerOptions options);

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

    /// The bound address (with the port the system picked for port 0).
    [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;
    /// Starts accepting connections and serving `table`.
    [[nodiscard]] ServerHandle start(MethodTable table) &&;

private:
    explicit Server(std::shared_ptr<detail::ServerState> state);
    std::shared_ptr<detail::ServerState> m_state;
};

/// The running server. Copyable; every copy controls the same server.
class ServerHandle {
public:
    ServerHandle() = default;

    [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;
    /// Asks the server to stop: the listener closes, every connection and
    /// subscription task is aborted. Returns at once; idempotent.
    void stop() const;
    /// Completes once every task of the server has ended (after stop).
    /// Safe to cancel.
    runtime::Task<void> stopped() const;
    /// Connections open right now.
    [[nodiscard]] std::size_t connections() const;

private:
    friend class Server;
    explicit ServerHandle(std::shared_ptr<detail::ServerState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::ServerState> m_state;
};

}  // namespace tessaril::jsonrpc
