#pragma once
// An echo service over upgraded connections, shared by the transport tests
// and the interop test peer: every stream negotiated to ECHO_PROTOCOL gets
// back what it sent, once the sender has closed its side.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <string>

#include "tessaril/libp2p/upgrade.hpp"
#include "tessaril/runtime/mpsc.hpp"

namespace tessaril::libp2p::testing {

inline constexpr std::string_view ECHO_PROTOCOL = "/echo/1.0.0";
inline constexpr std::size_t ECHO_LIMIT = 64u << 20;

inline runtime::Task<void> echo_stream(std::unique_ptr<Stream> s) {
    std::vector<std::string> supported = {std::string(ECHO_PROTOCOL)};
    auto n = co_await negotiate_inbound(std::move(s), supported);
    if (!n) co_return;
    auto data = co_await read_to_end(*n->stream, ECHO_LIMIT);
    if (!data) co_return;
    if (!co_await n->stream->write(*data)) co_return;
    (void)co_await n->stream->close_write();  // the remote sees the end or a reset either way
    // Wait for the remote's side to be done too, so dropping it resets nothing.
    std::uint8_t b;
    (void)co_await n->stream->read_some({&b, 1});
}

inline runtime::Task<void> accept_streams(runtime::Handle rt, std::shared_ptr<MuxedConnection> muxer) {
    for (;;) {
        auto s = co_await muxer->accept_stream();
        if (!s) co_return;
        (void)rt.spawn(echo_stream(std::move(*s)));  // ends with its stream or the connection
    }
}

/// Drives `muxer` and answers its streams until the connection ends.
inline runtime::Task<void> serve_echo(runtime::Handle rt, std::shared_ptr<MuxedConnection> muxer) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (muxer->run() || accept_streams(rt, muxer));
}

/// Upgrades one accepted connection, reports the outcome ("ok <peer id>" or
/// "error <message>") on `outcomes`, and serves echo on it.
inline runtime::Task<void> serve_inbound(runtime::Handle rt, tcp::Accepted accepted, Keypair identity,
                                         UpgradeConfig config, runtime::mpsc::UnboundedSender<std::string> outcomes) {
    auto up = co_await upgrade_inbound(std::move(accepted.stream), identity, config);
    if (!up) {
        (void)outcomes.send("error " + up.error().message());
        co_return;
    }
    (void)outcomes.send("ok " + up->remote.to_base58());
    co_await serve_echo(rt, up->muxer);
}

/// Accepts connections until the listener fails, each served on its own task.
inline runtime::Task<void> accept_loop(runtime::Handle rt, tcp::Listener listener, Keypair identity,
                                       UpgradeConfig config, runtime::mpsc::UnboundedSender<std::string> outcomes) {
    for (;;) {
        auto a = co_await listener.accept();
        if (!a) co_return;
        (void)rt.spawn(serve_inbound(rt, std::move(*a), identity, config, outcomes));
    }
}

/// Sends `data` on a new echo stream and returns what came back.
inline runtime::Task<Result<Bytes, TransportError>> echo_roundtrip(std::shared_ptr<MuxedConnection> muxer,
                                                                    Bytes data) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<std::string> protocols = {std::string(ECHO_PROTOCOL)};
    auto s = co_await open_stream(muxer, protocols);
    if (!s) co_return s.error();
    auto send = [](Stream& st, const Bytes& d) -> runtime::Task<Result<void, TransportError>> {
        if (auto w = co_await st.write(d); !w) co_return w.error();
        co_return co_await st.close_write();
    };
    auto [w, back] = co_await (send(*s->stream, data) && read_to_end(*s->stream, ECHO_LIMIT));
    if (!w) co_return w.error();
    co_return back;
}

}  // namespace tessaril::libp2p::testing
