/*
 * Turns a raw byte stream into an authenticated, multiplexed connection, then agrees on protocols
 * for single streams inside it. Both directions climb the same ladder: select Noise, shake hands,
 * select Yamux over the encrypted stream, and build a muxer. The two sides must take these steps
 * in the same order, as each step reads what the other side's step wrote. The muxer is returned
 * idle; its run() has to be driven before any stream can carry data.
 */
#include "tessaril/libp2p/upgrade.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tessaril/libp2p/multistream.hpp"
#include "tessaril/libp2p/noise.hpp"

namespace tessaril::libp2p {

namespace {

using runtime::Task;

// Each lazy select consumes the stream and returns the one to carry on with, so every step must
// use the result of the step before it. An error at any step drops the stream with this coroutine.
Task<Result<Upgraded, TransportError>> outbound(std::unique_ptr<Stream> io, Keypair identity,
                                                std::optional<PeerId> expected, yamux::Config yamux_config) {
    auto secured_io = co_await multistream::dialer_select_lazy(std::move(io), std::string(noise::PROTOCOL_ID));
    if (!secured_io) co_return secured_io.error();
    auto secure = co_await noise::handshake_initiator(std::move(*secured_io), std::move(identity), std::move(expected));
    if (!secure) co_return secure.error();
    // The muxer is chosen over the secured stream, so this negotiation is already encrypted.
    auto muxed_io = co_await multistream::dialer_select_lazy(std::move(secure->stream), std::string(yamux::PROTOCOL_ID));
    if (!muxed_io) co_return muxed_io.error();
    co_return Upgraded{std::move(secure->remote), std::move(secure->remote_key),
                       std::make_shared<yamux::Muxer>(
                           yamux::Connection::make(std::move(*muxed_io), yamux::Role::Dialer, yamux_config))};
}

Task<Result<Upgraded, TransportError>> inbound(std::unique_ptr<Stream> io, Keypair identity,
                                               yamux::Config yamux_config) {
    std::vector<std::string> security = {std::string(noise::PROTOCOL_ID)};
    // The listener's select only borrows the stream, which leaves io whole to be moved into the
    // handshake.
    if (auto r = co_await multistream::listener_select(*io, security); !r) co_return r.error();
    auto secure = co_await noise::handshake_responder(std::move(io), std::move(identity));
    if (!secure) co_return secure.error();
    std::vector<std::string> muxers = {std::string(yamux::PROTOCOL_ID)};
    if (auto r = co_await multistream::listener_select(*secure->stream, muxers); !r) co_return r.error();
    co_return Upgraded{std::move(secure->remote), std::move(secure->remote_key),
                       std::make_shared<yamux::Muxer>(
                           yamux::Connection::make(std::move(secure->stream), yamux::Role::Listener, yamux_config))};
}

// Races the work against one timer. A failure inside the work is still a finished Result at index
// 0 and passes through unchanged; only the timer's win becomes Timeout.
Task<Result<Upgraded, TransportError>> within(runtime::Duration limit, Task<Result<Upgraded, TransportError>> work) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = co_await (std::move(work) || runtime::sleep_for(limit));
    // The losing branch is cancelled and its connection dropped with it.
    if (r.index() == 1) co_return TransportError{TransportError::Kind::Timeout, {}};
    co_return std::get<0>(std::move(r));
}

Task<Result<Upgraded, TransportError>> dial_then_upgrade(Multiaddr address, Keypair identity, UpgradeConfig config) {
    auto tcp = co_await tcp::dial(address, config.tcp);
    if (!tcp) co_return tcp.error();
    // The peer id in the address, if there is one, is what the handshake is told to expect.
    co_return co_await outbound(std::move(*tcp), std::move(identity), address.peer_id(), config.yamux);
}

}  // namespace

Task<Result<Upgraded, TransportError>> upgrade_outbound(std::unique_ptr<Stream> io, Keypair identity,
                                                        std::optional<PeerId> expected, UpgradeConfig config) {
    co_return co_await within(config.setup_timeout,
                              outbound(std::move(io), std::move(identity), std::move(expected), config.yamux));
}

Task<Result<Upgraded, TransportError>> upgrade_inbound(std::unique_ptr<Stream> io, Keypair identity,
                                                       UpgradeConfig config) {
    co_return co_await within(config.setup_timeout, inbound(std::move(io), std::move(identity), config.yamux));
}

Task<Result<Upgraded, TransportError>> dial_and_upgrade(Multiaddr address, Keypair identity, UpgradeConfig config) {
    // An address with no TCP endpoint is refused before a timer or socket exists, with its text as
    // the detail.
    if (!tcp::to_endpoint(address))
        co_return TransportError{TransportError::Kind::MultiaddrNotSupported, address.to_string()};
    const auto limit = config.setup_timeout;
    co_return co_await within(limit, dial_then_upgrade(std::move(address), std::move(identity), config));
}

// Opens a stream and proposes the protocols on it. No time limit is applied here or in
// negotiate_inbound, so a caller that wants one must add it.
Task<Result<NegotiatedStream, TransportError>> open_stream(std::shared_ptr<MuxedConnection> muxer,
                                                           std::vector<std::string> protocols) {
    auto s = co_await muxer->open_stream();
    if (!s) co_return s.error();
    auto chosen = co_await multistream::dialer_select(**s, std::move(protocols));
    // When no protocol is agreed the stream is reset, so the remote gives it up too instead of
    // waiting on it.
    if (!chosen) {
        (*s)->reset();
        co_return chosen.error();
    }
    co_return NegotiatedStream{std::move(*s), std::move(*chosen)};
}

Task<Result<NegotiatedStream, TransportError>> negotiate_inbound(std::unique_ptr<Stream> stream,
                                                                 std::vector<std::string> supported) {
    // The select borrows the stream; ownership moves to the caller only together with the chosen
    // protocol.
    auto chosen = co_await multistream::listener_select(*stream, std::move(supported));
    if (!chosen) {
        stream->reset();
        co_return chosen.error();
    }
    co_return NegotiatedStream{std::move(stream), std::move(*chosen)};
}

}  // namespace tessaril::libp2p
