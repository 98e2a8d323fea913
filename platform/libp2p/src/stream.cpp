/*
 * Turns stream failures into readable text, adds two read helpers that work on any Stream, and
 * implements Stream over a TCP socket. Both helpers loop over read_some and rely on a count of 0
 * meaning that the peer has ended its side, which TcpStream produces by translating Asio's eof
 * error. Failures travel back as TransportError values, and the helpers pass on what read_some
 * reports unchanged.
 */
#include "tessaril/libp2p/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace tessaril::libp2p {

namespace asio = boost::asio;
namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

// Io gives detail as it stands, some kinds put a prefix before it, and those with a fixed text
// leave it out.
std::string TransportError::message() const {
    switch (kind) {
    case Kind::Io: return detail;
    case Kind::UnexpectedEof: return "unexpected end of stream";
    case Kind::Reset: return "stream reset";
    case Kind::ConnectionClosed: return "connection closed";
    case Kind::Negotiation: return "protocol negotiation failed: " + detail;
    case Kind::UnsupportedProtocols: return "protocol not supported";
    case Kind::Noise: return "noise: " + detail;
    case Kind::WrongPeerId: return "wrong peer id";
    case Kind::Yamux: return "yamux: " + detail;
    case Kind::TooManyStreams: return "too many streams";
    case Kind::MultiaddrNotSupported: return "Multiaddr is not supported: " + detail;
    case Kind::Timeout: return "connection set-up timed out";
    }
    return detail;
}

// An empty buf succeeds without a read. If the stream ends early, the bytes already stored stay in
// buf, but the caller learns only UnexpectedEof, not how many there are.
runtime::Task<Result<void, TransportError>> read_exact(Stream& stream, std::span<std::uint8_t> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        auto n = co_await stream.read_some(buf.subspan(done));
        if (!n) co_return n.error();
        if (*n == 0) co_return TransportError{TransportError::Kind::UnexpectedEof, {}};
        done += *n;
    }
    co_return Result<void, TransportError>{};
}

runtime::Task<Result<Bytes, TransportError>> read_to_end(Stream& stream, std::size_t limit) {
    Bytes out;
    std::uint8_t chunk[16384];
    for (;;) {
        auto n = co_await stream.read_some(chunk);
        if (!n) co_return n.error();
        if (*n == 0) co_return out;
        // Checked before the append, so out never grows past limit: with limit 20000, reads of
        // 16384 and 3616 bytes fit, and one more byte is an error.
        if (out.size() + *n > limit) co_return TransportError{TransportError::Kind::Io, "data too large"};
        out.insert(out.end(), chunk, chunk + *n);
    }
}

runtime::Task<Result<std::size_t, TransportError>> TcpStream::read_some(std::span<std::uint8_t> buf) {
    auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return TransportError{TransportError::Kind::Io, ec.message()};
    co_return n;
}

runtime::Task<Result<void, TransportError>> TcpStream::write(ByteView data) {
    // async_write completes once the whole buffer is sent or an error occurs, so the count adds
    // nothing.
    auto [ec, n] = co_await asio::async_write(m_socket, asio::buffer(data.data(), data.size()), use_tuple);
    (void)n;
    if (ec) co_return TransportError{TransportError::Kind::Io, ec.message()};
    co_return Result<void, TransportError>{};
}

runtime::Task<Result<void, TransportError>> TcpStream::close_write() {
    boost::system::error_code ec;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return TransportError{TransportError::Kind::Io, ec.message()};
    co_return Result<void, TransportError>{};
}

void TcpStream::reset() {
    boost::system::error_code ec;
    m_socket.set_option(asio::socket_base::linger(true, 0), ec);  // an RST, not an orderly end
    m_socket.close(ec);
}

}  // namespace tessaril::libp2p
