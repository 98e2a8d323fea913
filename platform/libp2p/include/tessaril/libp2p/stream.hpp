#pragma once
// The byte streams the transport stack is layered from: a TCP socket, the
// Noise channel over it, and each Yamux stream over that. Every layer and
// the protocol negotiation above it is written against `Stream`, so a
// stream of any layer can be handed to any code that speaks over one.
//
// Errors come back as values (`TransportError`); an aborted task still
// unwinds with operation_aborted, as everywhere on the runtime.

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril::libp2p {

/// Why the transport, a connection upgrade or one stream failed.
struct TransportError {
    enum class Kind : std::uint8_t {
        Io,                     ///< "{detail}": the operating system's text
        UnexpectedEof,          ///< "unexpected end of stream"
        Reset,                  ///< "stream reset"
        ConnectionClosed,       ///< "connection closed"
        Negotiation,            ///< "protocol negotiation failed: {detail}"
        UnsupportedProtocols,   ///< "protocol not supported"
        Noise,                  ///< "noise: {detail}": a failed handshake or a broken frame
        WrongPeerId,            ///< "wrong peer id"
        Yamux,                  ///< "yamux: {detail}"
        TooManyStreams,         ///< "too many streams"
        MultiaddrNotSupported,  ///< "Multiaddr is not supported: {detail}" (the address as text)
        Timeout,                ///< "connection set-up timed out"
    };
    Kind kind = Kind::Io;
    std::string detail;

    [[nodiscard]] std::string message() const;
    friend bool operator==(const TransportError&, const TransportError&) = default;
};

/// A bidirectional byte stream.
///
/// One read and one write may be in progress at once (from one task each, or
/// from two branches of one task); two reads or two writes at once are not
/// allowed. Whether a stream may be used from several tasks at all is the
/// implementation's to say.
class Stream {
public:
    virtual ~Stream() = default;

    /// Reads at least one byte into `buf` (which is not empty) and returns
    /// how many; 0 once the remote closed its writing side.
    virtual runtime::Task<Result<std::size_t, TransportError>> read_some(std::span<std::uint8_t> buf) = 0;
    /// Writes all of `data`; the bytes must stay valid until it completes.
    virtual runtime::Task<Result<void, TransportError>> write(ByteView data) = 0;
    /// Closes the writing side; reading goes on.
    virtual runtime::Task<Result<void, TransportError>> close_write() = 0;
    /// Abandons the stream at once in both directions.
    virtual void reset() = 0;
};

/// Fills `buf` exactly; UnexpectedEof when the stream ends first.
runtime::Task<Result<void, TransportError>> read_exact(Stream& stream, std::span<std::uint8_t> buf);

/// Reads until the end of the stream, failing past `limit` bytes.
runtime::Task<Result<Bytes, TransportError>> read_to_end(Stream& stream, std::size_t limit);

/// A TCP socket as a Stream. The socket's executor must be the strand of the
/// task (or tasks' shared strand) that uses it.
class TcpStream final : public Stream {
public:
    explicit TcpStream(boost::asio::ip::tcp::socket socket) : m_socket(std::move(socket)) {}

    runtime::Task<Result<std::size_t, TransportError>> read_some(std::span<std::uint8_t> buf) override;
    runtime::Task<Result<void, TransportError>> write(ByteView data) override;
    runtime::Task<Result<void, TransportError>> close_write() override;
    void reset() override;

    [[nodiscard]] boost::asio::ip::tcp::socket& socket() noexcept { return m_socket; }

private:
    boost::asio::ip::tcp::socket m_socket;
};

}  // namespace tessaril::libp2p
